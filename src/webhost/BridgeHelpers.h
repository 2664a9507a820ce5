// Small readers and writers shared by the page's message handlers.
#pragma once

#include "platform/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

/// The value under `key` of a message body; null when the body is not an object, the key is
/// missing, or its value is JSON null.
const json::Value* safeObjectForKey(const json::Value& dictionary, std::string_view key);

/// A flag of a message body as the page's bridge hands it over: true for a true boolean or a
/// non-zero number; false for everything else (missing, null, text, lists, objects).
bool flagValue(const json::Value* value);

/// Body readers as the page's messages are read: a missing or null key, or a value of another kind,
/// gives false, 0 or none. A flag is true for true or a non-zero number; a number is truncated
/// toward zero and clamped to the integer's range.
bool flagForKey(const json::Value& dictionary, std::string_view key);
std::int32_t int32ForKey(const json::Value& dictionary, std::string_view key);
std::int64_t int64ForKey(const json::Value& dictionary, std::string_view key);
std::optional<std::string> textForKey(const json::Value& dictionary, std::string_view key);
/// A text as it is; any other value as its JSON text (a page may post a list where a JSON text of
/// the list is expected).
std::optional<std::string> jsonTextForKey(const json::Value& dictionary, std::string_view key);

/// Percent-encodes, as UTF-8, every character not legal in a URL (space, quotes, <, >, [, ], \,
/// ^, `, {, |, }, controls and everything outside ASCII), leaving legal characters and "%" as they
/// are; then keeps the first "#" as the fragment mark and writes every later one as "%23".
std::string URLEncodedString(std::string_view text);

} // namespace quro
