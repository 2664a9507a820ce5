/*
 * Formats and parses doubles with std::to_chars and std::from_chars, which ignore the locale.
 */
#include "platform/NumberText.h"

#include <charconv>
#include <system_error>

namespace quro::platform {

namespace {

template <class... Format> std::string written(double value, Format... format) {
    // Fixed notation of the largest doubles takes over 300 digits.
    char text[400];
    const auto result = std::to_chars(text, text + sizeof text, value, format...);
    // Output that does not fit the buffer, such as a fixed number asked for hundreds of decimals,
    // gives an empty string.
    if (result.ec != std::errc())
        return {};
    return std::string(text, result.ptr);
}

} // namespace

std::string generalNumberText(double value, int significantDigits) {
    return written(value, std::chars_format::general, significantDigits);
}

std::string fixedNumberText(double value, int decimals) {
    return written(value, std::chars_format::fixed, decimals);
}

std::optional<double> parseNumberText(std::string_view text) {
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // Leftover characters fail the parse, as does a value beyond double's range such as "1e999".
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace quro::platform
