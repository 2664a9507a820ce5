#include "playback/MediaType.h"

namespace quro {

// This is the inverse of rawValue: 0 gives audio, 1 gives video, and 2 or -1 give none.
std::optional<MediaType> mediaTypeFromRawValue(std::int64_t rawValue) {
    switch (rawValue) {
    case 0:
        return MediaType::audio;
    case 1:
        return MediaType::video;
    default:
        return std::nullopt;
    }
}

} // namespace quro
