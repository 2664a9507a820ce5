// What a player is playing, as players report it in `currentMediaType` and set it on their
// listeners: an audio queue or one video.
#pragma once

#include <cstdint>
#include <optional>

namespace quro {

enum class MediaType : std::int64_t {
    audio = 0,
    video = 1,
};

/// 0 and 1 give their case; any other number gives none.
std::optional<MediaType> mediaTypeFromRawValue(std::int64_t rawValue);

constexpr std::int64_t rawValue(MediaType type) {
    return static_cast<std::int64_t>(type);
}

} // namespace quro
