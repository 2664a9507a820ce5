#include "sync/SafeFileName.h"

#include <glib.h>

#include <algorithm>

namespace quro {

namespace {

constexpr std::size_t kLongestExtension = 32;

bool isKeptAsciiCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Bytes taken by the UTF-8 character at `text[at]`; 1 for a byte that starts no valid character.
std::size_t characterLength(std::string_view text, std::size_t at) {
    const auto length = static_cast<std::size_t>(g_utf8_skip[static_cast<unsigned char>(text[at])]);
    if (length == 1 || at + length > text.size())
        return 1;
    if (g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(length)) >= 0x110000)
        return 1;
    return length;
}

// Letters, digits and combining marks of every script; the rest of Unicode is punctuation,
// symbols, spaces and invisible controls, which the ASCII rule already turns into "_".
bool isKeptCharacter(gunichar c) { return g_unichar_isalnum(c) || g_unichar_ismark(c); }

// "." and ".." would name the folder itself or its parent; longer runs of dots are replaced too
// so that the rule stays simple to state.
std::string withoutDotOnlyName(std::string name) {
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; }))
        std::fill(name.begin(), name.end(), '_');
    return name;
}

// Where the last extension begins (its dot); the end of the name when it has none. A leading dot
// starts no extension.
std::size_t extensionStart(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kLongestExtension)
        return name.size();
    return dot;
}

} // namespace

std::string sanitizedComponent(std::string_view name) {
    std::string result;
    result.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const auto c = static_cast<unsigned char>(name[at]);
        if (c < 0x80) {
            result.push_back(isKeptAsciiCharacter(c) ? static_cast<char>(c) : '_');
            ++at;
            continue;
        }
        const auto length = characterLength(name, at);
        if (length > 1 && isKeptCharacter(g_utf8_get_char(name.data() + at)))
            result.append(name.substr(at, length));
        else
            result.push_back('_');
        at += length;
    }
    return withoutDotOnlyName(boundedComponent(result));
}

std::string confinedComponent(std::string_view name) {
    std::string result(name);
    std::replace(result.begin(), result.end(), '/', '_');
    std::replace(result.begin(), result.end(), '\0', '_');
    return withoutDotOnlyName(std::move(result));
}

std::string truncatedToBytes(std::string_view text, std::size_t maximumBytes) {
    if (text.size() <= maximumBytes)
        return std::string(text);
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto length = characterLength(text, at);
        if (at + length > maximumBytes)
            break;
        at += length;
        end = at;
    }
    return std::string(text.substr(0, end));
}

std::string boundedComponent(std::string_view name) {
    if (name.size() <= kMaximumNameBytes)
        return std::string(name);
    const auto dot = extensionStart(name);
    const auto extension = name.substr(dot);
    return truncatedToBytes(name.substr(0, dot), kMaximumNameBytes - extension.size()) + std::string(extension);
}

std::string withMarkBeforeExtension(std::string_view fileName, std::string_view mark) {
    const auto dot = extensionStart(fileName);
    const auto tail = "_" + std::string(mark) + std::string(fileName.substr(dot));
    const auto room = kMaximumNameBytes > tail.size() ? kMaximumNameBytes - tail.size() : 0;
    return boundedComponent(truncatedToBytes(fileName.substr(0, dot), room) + tail);
}

} // namespace quro
