// The protocol of a media source. No record field has this type and it is never coded.
#pragma once

#include <cstdint>
#include <optional>

namespace quro {

enum class MediaProtocol : int {
    file = 0,
    http = 1,
    rtmp = 2,
    rtsp = 3,
    udp = 4,
    rtp = 5,
};

/// 0 to 5 give the case of that number; any other integer gives none.
std::optional<MediaProtocol> mediaProtocol(std::int64_t rawValue);

inline int rawValue(MediaProtocol protocol) { return static_cast<int>(protocol); }

} // namespace quro
