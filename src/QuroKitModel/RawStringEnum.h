// Enumerations whose cases travel as fixed strings (the playback report enumerations).
//
// An enumeration with cases 0, 1, 2, ... opts in by specialising `RawStrings<E>`:
//     template <> struct RawStrings<PlayMethod> {
//         static constexpr std::string_view typeName = "PlayMethod";
//         static constexpr std::array<std::string_view, 3> names = {"Transcode", ...};
//         static constexpr std::array<std::string_view, 3> rawValues = {"transcode", ...};
//     };
// It then has `fromRawValue<E>(text)`, `rawValue(e)`, `caseName(e)` and its JSON coding: written as
// its raw string; read from exactly one of the raw strings (case-sensitive); any other string fails
// with dataCorrupted, any other JSON kind with typeMismatch.
#pragma once

#include "QuroKitModel/NamedCase.h"
#include "platform/Json.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quro {

template <class E> struct RawStrings;

template <class E>
concept RawStringEnum = std::is_enum_v<E> && requires {
    RawStrings<E>::typeName;
    RawStrings<E>::names;
    RawStrings<E>::rawValues;
};

/// The case whose raw string is exactly `raw`, or none.
template <RawStringEnum E> std::optional<E> fromRawValue(std::string_view raw) {
    return detail::caseNamed<E>(RawStrings<E>::rawValues, raw);
}

template <RawStringEnum E> constexpr std::string_view rawValue(E value) {
    return RawStrings<E>::rawValues.at(static_cast<std::size_t>(value));
}

/// The case as printed, for example "TimeUpdate".
template <RawStringEnum E> constexpr std::string_view caseName(E value) {
    return RawStrings<E>::names.at(static_cast<std::size_t>(value));
}

namespace json {

template <RawStringEnum E> struct Coder<E> {
    static E decode(const Decoder& decoder) {
        return detail::decodeNamedCase<E>(decoder, RawStrings<E>::rawValues, RawStrings<E>::typeName);
    }
    static void encode(Encoder& encoder, E value) { encoder.set(std::string(rawValue(value))); }
};

} // namespace json
} // namespace quro
