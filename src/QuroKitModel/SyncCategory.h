// Which items of a folder a sync job covers.
#pragma once

#include "platform/Json.h"

#include <cstdint>
#include <optional>

namespace quro {

enum class SyncCategory : std::uint8_t {
    Latest = 0,
    NextUp = 1,
    Resume = 2,
};

/// 0 to 2 give their category; any other number gives none.
std::optional<SyncCategory> syncCategoryFromRawValue(std::uint8_t rawValue);
constexpr std::uint8_t rawValue(SyncCategory category) {
    return static_cast<std::uint8_t>(category);
}

namespace json {

/// One number, 0 to 2; any other number fails with dataCorrupted, any other value with
/// typeMismatch. Written as its number.
template <> struct Coder<SyncCategory> {
    static SyncCategory decode(const Decoder& decoder);
    static void encode(Encoder& encoder, SyncCategory category) { encoder.set(rawValue(category)); }
};

} // namespace json
} // namespace quro
