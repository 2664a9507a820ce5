#include "webhost/BridgeHelpers.h"

#include <cstdint>
#include <cstdio>

namespace quro {

const json::Value* safeObjectForKey(const json::Value& dictionary, std::string_view key) {
    if (!dictionary.is_object())
        return nullptr;
    const auto found = dictionary.find(key);
    if (found == dictionary.end() || found->is_null())
        return nullptr;
    return &*found;
}

bool flagValue(const json::Value* value) {
    if (!value)
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_number_integer())
        return value->get<std::int64_t>() != 0;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>() != 0;
    if (value->is_number_float())
        return value->get<double>() != 0.0;
    return false;
}

namespace {

bool isLegalInURL(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("-_.!~*'();/?:@&=+$,#%").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

std::string URLEncodedString(std::string_view text) {
    std::string encoded;
    bool fragmentSeen = false;
    for (const unsigned char c : text) {
        if (c == '#') {
            encoded += fragmentSeen ? "%23" : "#";
            fragmentSeen = true;
        } else if (isLegalInURL(c)) {
            encoded += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        }
    }
    return encoded;
}

} // namespace quro
