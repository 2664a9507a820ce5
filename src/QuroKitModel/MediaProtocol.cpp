/*
 * Maps a raw integer onto a MediaProtocol case, or none outside 0 to 5.
 */
#include "QuroKitModel/MediaProtocol.h"

namespace quro {

std::optional<MediaProtocol> mediaProtocol(std::int64_t rawValue) {
    if (rawValue >= 0 && rawValue <= 5)
        return static_cast<MediaProtocol>(rawValue);
    return std::nullopt;
}

} // namespace quro
