/*
 * Reads fields of the page's message bodies leniently and percent-encodes URLs. Each reader goes
 * through safeObjectForKey, so a body that is not an object, a missing key and JSON null all give
 * the reader's empty value. Both integer readers share one template that truncates and clamps
 * instead of failing.
 */
#include "webhost/BridgeHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace quro {

const json::Value* safeObjectForKey(const json::Value& dictionary, std::string_view key) {
    if (!dictionary.is_object())
        return nullptr;
    const auto found = dictionary.find(key);
    if (found == dictionary.end() || found->is_null())
        return nullptr;
    return &*found;
}

// Example: 1, -3 and 0.5 are true; 0, 0.0, the text "true" and [] are false.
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

template <class Integer> Integer integerForKey(const json::Value& dictionary, std::string_view key) {
    const auto* value = safeObjectForKey(dictionary, key);
    if (!value)
        return 0;
    if (value->is_boolean())
        return value->get<bool>() ? 1 : 0;
    // Unsigned values are read as uint64 so that those above the int64 range do not wrap; they can
    // only overflow upward, so only the maximum is checked. Signed values are clamped: 5000000000
    // read as int32 gives 2147483647.
    if (value->is_number_integer()) {
        if (value->is_number_unsigned())
            return value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())
                       ? std::numeric_limits<Integer>::max()
                       : static_cast<Integer>(value->get<std::uint64_t>());
        return static_cast<Integer>(std::clamp<std::int64_t>(value->get<std::int64_t>(), std::numeric_limits<Integer>::min(),
                                                             std::numeric_limits<Integer>::max()));
    }
    if (value->is_number_float()) {
        // Truncates toward zero before the range checks: 3.9 gives 3, -2.7 gives -2, and 1e20 read
        // as int32 gives the maximum. The comparisons are made in double before casting, which
        // keeps out-of-range casts away, including int64's maximum, which rounds to 2^63 as a
        // double.
        const double number = std::trunc(value->get<double>());
        if (std::isnan(number))
            return 0;
        if (number <= static_cast<double>(std::numeric_limits<Integer>::min()))
            return std::numeric_limits<Integer>::min();
        if (number >= static_cast<double>(std::numeric_limits<Integer>::max()))
            return std::numeric_limits<Integer>::max();
        return static_cast<Integer>(number);
    }
    return 0;
}

} // namespace

bool flagForKey(const json::Value& dictionary, std::string_view key) {
    return flagValue(safeObjectForKey(dictionary, key));
}

std::int32_t int32ForKey(const json::Value& dictionary, std::string_view key) {
    return integerForKey<std::int32_t>(dictionary, key);
}

std::int64_t int64ForKey(const json::Value& dictionary, std::string_view key) {
    return integerForKey<std::int64_t>(dictionary, key);
}

std::optional<std::string> textForKey(const json::Value& dictionary, std::string_view key) {
    const auto* value = safeObjectForKey(dictionary, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::string> jsonTextForKey(const json::Value& dictionary, std::string_view key) {
    const auto* value = safeObjectForKey(dictionary, key);
    if (!value)
        return std::nullopt;
    // Example: a posted list ["a",1] comes back as its JSON text, while the string "x" is returned
    // without quotes.
    return value->is_string() ? value->get<std::string>() : json::serialize(*value);
}

namespace {

bool isLegalInURL(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("-_.!~*'();/?:@&=+$,#%").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

// Works byte by byte, so a UTF-8 character gives one escape per byte: "é" becomes "%C3%A9".
// Example: "a b#c#d" becomes "a%20b#c%23d".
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
            // Four bytes hold the "%", two hex digits and the terminator.
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        }
    }
    return encoded;
}

} // namespace quro
