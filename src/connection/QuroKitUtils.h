// Small text utilities shared by the connection layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quro {

/// `text` encoded as a JSON string value the way the platform's JSON encoder writes it
/// (backslash, double quote and control characters escaped, "/" written as "\/"), then with
/// every U+0022 removed (the enclosing pair and any inner one; the escaping backslash stays),
/// then every U+0027, U+2018, U+2019, U+201C and U+201D. None when `text` is not valid UTF-8.
std::optional<std::string> JSONEscapedString(std::string_view text);

/// True when `bytes` decode as UTF-8 text; NUL counts as a character.
bool isUTF8Text(std::string_view bytes);

/// The decimal text of `value`, with a leading "-" when negative.
std::string decimalText(std::int64_t value);

/// Writes `value` under `key` when it holds one, replacing an entry of that key; an absent value
/// leaves `dictionary` as it was. Into a dictionary of texts an integer goes as its decimal
/// text; other numbers and booleans must be turned into text by the caller.
template <typename Dictionary, typename Value>
void setIfPresent(Dictionary& dictionary, const std::string& key, const std::optional<Value>& value) {
    if (!value)
        return;
    using Entry = std::remove_cvref_t<decltype(dictionary[key])>;
    if constexpr (std::is_same_v<Entry, std::string> && std::is_integral_v<Value>) {
        static_assert(!std::is_same_v<Value, bool> && !std::is_same_v<Value, char>,
                      "write booleans and characters into a text dictionary explicitly");
        dictionary[key] = decimalText(static_cast<std::int64_t>(*value));
    } else {
        static_assert(!(std::is_same_v<Entry, std::string> && std::is_arithmetic_v<Value>),
                      "a number would be stored as a character; convert it to text first");
        dictionary[key] = *value;
    }
}

} // namespace quro
