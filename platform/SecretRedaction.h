// Masking of secrets in text bound for the log.
//
// A secret key is one of api_key, apikey, access_token, accesstoken, connectaccesstoken, token,
// x-quro-token, password, pw, pushtoken, push_token, registrationtoken, fcmtoken, devicetoken,
// compared without regard to ASCII letter case. Four rules run in this order, each over the text
// the one before left:
//  1. JSON members: "Key" : "value" keeps everything but the value's text (escapes included),
//     which becomes ***. A value without its closing quote is left alone.
//  2. Header parameters: Key="value" becomes Key="***".
//  3. Query items and plain text: Key=value becomes Key=***; the value is the longest run without
//     & # ' " , ; or white space, and at least one character.
//  4. Header lines: Key: value becomes Key: ***, white space around the colon kept; a value that
//     starts with a quote is left alone; the value ends at , ; or white space.
// In rules 2 to 4 a key starts at a word boundary: at the start of the text or after a character
// that is not an ASCII letter, digit or "_". White space is space, tab, line feed, vertical tab,
// form feed and carriage return.
//
// The scanner runs in time linear in the text's length and in constant stack: a line of any length
// is safe to mask. Callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quro::platform {

std::string redactSecrets(std::string_view text);

} // namespace quro::platform
