/*
 * Text helpers for the connection layer. JSONEscapedString first requires isUTF8Text to accept the
 * input, then builds a JSON string literal with jsonStringLiteral and strips quote characters from
 * it with removeAll. isUTF8Text relies on GLib's validator, splitting the input around NUL bytes.
 * decimalText serves the integer case of setIfPresent.
 */
#include "connection/QuroKitUtils.h"

#include <algorithm>
#include <glib.h>

namespace quro {

namespace {

constexpr std::string_view kRemovedCharacters[] = {
    "\"", "'", "\u2018", "\u2019", "\u201C", "\u201D",
};

// Rebuilds the text in one pass, copying the spans between matches. The search resumes after each
// match, so matches never overlap: removing "'" from "a'b'" gives "ab".
void removeAll(std::string& text, std::string_view removed) {
    std::string result;
    result.reserve(text.size());
    for (size_t start = 0;;) {
        const size_t found = text.find(removed, start);
        result.append(text, start, found == std::string::npos ? std::string::npos : found - start);
        if (found == std::string::npos)
            break;
        start = found + removed.size();
    }
    text = std::move(result);
}

/// The JSON string literal of `text`, quotes included, as the platform's encoder writes it.
std::string jsonStringLiteral(std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string literal = "\"";
    literal.reserve(text.size() + 2);
    // Works byte by byte. Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so they reach
    // the default branch and pass unchanged.
    for (const char character : text) {
        switch (character) {
        case '"':
            literal += "\\\"";
            break;
        case '\\':
            literal += "\\\\";
            break;
        case '/':
            literal += "\\/";
            break;
        case '\b':
            literal += "\\b";
            break;
        case '\f':
            literal += "\\f";
            break;
        case '\n':
            literal += "\\n";
            break;
        case '\r':
            literal += "\\r";
            break;
        case '\t':
            literal += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(character) < 0x20) {
                literal += "\\u00";
                literal += kHexDigits[static_cast<unsigned char>(character) >> 4];
                literal += kHexDigits[static_cast<unsigned char>(character) & 0xF];
            } else {
                literal += character;
            }
        }
    }
    literal += '"';
    return literal;
}

} // namespace

std::optional<std::string> JSONEscapedString(std::string_view text) {
    if (!isUTF8Text(text))
        return std::nullopt;
    std::string result = jsonStringLiteral(text);
    for (const auto removed : kRemovedCharacters)
        removeAll(result, removed);
    return result;
}

bool isUTF8Text(std::string_view bytes) {
    // With a length, g_utf8_validate refuses NUL; so each run between NULs is checked alone.
    while (!bytes.empty()) {
        // end is the index of the next NUL, or the remaining length when there is none. A
        // zero-length run between adjacent NULs needs no check.
        const auto end = std::min(bytes.find('\0'), bytes.size());
        if (end > 0 && !g_utf8_validate(bytes.data(), static_cast<gssize>(end), nullptr))
            return false;
        // Drops the run and its NUL. On the last run, end equals the size, and the min keeps the
        // removal in range: "a\0b" checks "a", then "b", then stops.
        bytes.remove_prefix(std::min(end + 1, bytes.size()));
    }
    return true;
}

std::string decimalText(std::int64_t value) {
    return std::to_string(value);
}

} // namespace quro
