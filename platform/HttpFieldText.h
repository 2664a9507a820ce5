// Reading the values of HTTP header fields: optional white space around them, and the plain
// non-negative decimals that ranges, ages and lifetimes are written in.
//
// Threads: pure functions, any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quro::platform {

/// The text without the spaces and tabs around it.
inline std::string_view trimmedFieldValue(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

/// Digits only, the whole text, fitting a signed 64-bit value; none otherwise.
inline std::optional<std::int64_t> nonNegativeDecimal(std::string_view text) {
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || rest != end || text.empty() || value < 0)
        return std::nullopt;
    return value;
}

} // namespace quro::platform
