/*
 * Escapes text for a terminal by walking it one character at a time. ASCII bytes are checked
 * directly, other bytes are decoded with GLib's UTF-8 validator, and the character count is capped
 * with an ellipsis.
 */
#include "TerminalText.h"

#include <glib.h>

#include <cstdio>

namespace quro {
namespace {

std::string escaped(const char* form, unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, form, value);
    return text;
}

/// Characters that change the direction of what follows (so a name can reorder the rest of the
/// line) or break the line without being a line feed.
bool movesText(gunichar character) {
    return character == 0x061C || character == 0x200E || character == 0x200F ||
           (character >= 0x202A && character <= 0x202E) || (character >= 0x2066 && character <= 0x2069) ||
           character == 0x2028 || character == 0x2029;
}

} // namespace

std::string terminalText(std::string_view text, std::size_t maxCharacters) {
    std::string result;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    // Each pass consumes one character: an ASCII byte, one undecodable byte, or one whole UTF-8
    // sequence. The ellipsis is added only if bytes remain when the limit is reached, so a text of
    // exactly maxCharacters characters comes back without it.
    for (std::size_t characters = 0; at < end; ++characters) {
        if (characters == maxCharacters) {
            result += "\u2026";
            break;
        }
        const auto byte = static_cast<unsigned char>(*at);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F)
                result += escaped("\\x%02x", byte);
            else if (byte == '\\')
                result += "\\\\";
            else
                result += *at;
            ++at;
            continue;
        }
        const gunichar character = g_utf8_get_char_validated(at, end - at);
        // -1 marks an invalid sequence and -2 one cut off by the end of the text. Either way only
        // the lead byte is escaped and decoding resumes at the next byte, so a lone trailing 0xC3
        // becomes \xc3.
        if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) {
            result += escaped("\\x%02x", byte);
            ++at;
            continue;
        }
        const char* next = g_utf8_next_char(at);
        if ((character >= 0x80 && character <= 0x9F) || movesText(character))
            result += escaped("\\u%04x", character);
        else
            result.append(at, next);
        at = next;
    }
    return result;
}

} // namespace quro
