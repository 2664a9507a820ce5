// Outside text and values written into a script for the page.
//
//     host.respondToWebview("if(window.AppHost)window.AppHost.init.resolveDeviceName(" +
//                           jsStringLiteral(name) + ");");
//
// Every value that comes from outside (the page, a server, the network, the user, the machine)
// goes through one of these, never through string pasting: the result is one JavaScript
// expression that reads back as exactly the value given, whatever it holds.
#pragma once

#include "platform/Json.h"

#include <string>
#include <string_view>

namespace quro {

/// A double-quoted JavaScript string literal of `text`, in plain ASCII: quotes, backslashes and
/// control characters are escaped, every character outside ASCII is written as \uXXXX (so U+2028
/// and U+2029, which end a line in older engines, cannot break the script), "<" is written as
/// \u003c (so "</script>" and "<!--" stay inert if the script ever lands in HTML), NUL as \u0000,
/// and each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string jsStringLiteral(std::string_view text);

/// `value` as a JavaScript expression (compact JSON, valid JavaScript since ES2019), with the same
/// escaping of its strings as `jsStringLiteral`. Throws std::invalid_argument for a NaN or an
/// infinity, which JSON cannot carry, instead of writing null. Any nesting depth is written in
/// constant call stack.
std::string jsJsonLiteral(const json::Value& value);

/// `value` as a JavaScript number, shortest round-trip form and never after the locale; NaN and the
/// infinities in JavaScript's own spelling.
std::string jsNumberLiteral(double value);

/// Whether `name` is a plain JavaScript identifier ([A-Za-z_$][A-Za-z0-9_$]*), the only kind of
/// page function name that is pasted into a script.
bool isPlainJavaScriptIdentifier(std::string_view name);

} // namespace quro
