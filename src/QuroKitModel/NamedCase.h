// Shared reading of the enumerations that JSON and archives carry by name.
#pragma once

#include "platform/Json.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quro::detail {

template <class Enum, std::size_t N>
std::optional<Enum> caseNamed(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name)
            return static_cast<Enum>(i);
    return std::nullopt;
}

/// Reads a name; a string that is not one fails without echoing it, since a newer server's value
/// could be anything and error texts reach the log.
template <class Enum, std::size_t N>
Enum decodeNamedCase(const json::Decoder& decoder, const std::array<std::string_view, N>& names,
                     std::string_view typeName) {
    const auto text = decoder.decode<std::string>();
    if (auto found = caseNamed<Enum>(names, text))
        return *found;
    decoder.fail(json::DecodingError::Kind::dataCorrupted,
                 "cannot initialize " + std::string(typeName) + " from a string that is not one of its names");
}

} // namespace quro::detail
