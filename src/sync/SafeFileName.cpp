#include "sync/SafeFileName.h"

#include <algorithm>

namespace quro {

namespace {

bool isKeptCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes taken by the UTF-8 character at `text[at]`; 1 for a byte that starts no valid character.
std::size_t characterLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    if (at + length > text.size())
        return 1;
    for (std::size_t i = 1; i < length; ++i)
        if (!isContinuationByte(static_cast<unsigned char>(text[at + i])))
            return 1;
    return length;
}

// "." and ".." would name the folder itself or its parent; longer runs of dots are replaced too
// so that the rule stays simple to state.
std::string withoutDotOnlyName(std::string name) {
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; }))
        std::fill(name.begin(), name.end(), '_');
    return name;
}

} // namespace

std::string sanitizedComponent(std::string_view name) {
    std::string result;
    result.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const auto c = static_cast<unsigned char>(name[at]);
        if (isKeptCharacter(c)) {
            result.push_back(static_cast<char>(c));
            ++at;
        } else {
            result.push_back('_');
            at += characterLength(name, at);
        }
    }
    return withoutDotOnlyName(std::move(result));
}

std::string confinedComponent(std::string_view name) {
    std::string result(name);
    std::replace(result.begin(), result.end(), '/', '_');
    std::replace(result.begin(), result.end(), '\0', '_');
    return withoutDotOnlyName(std::move(result));
}

} // namespace quro
