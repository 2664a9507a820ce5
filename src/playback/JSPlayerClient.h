// Which of the page's two player objects receives the script calls of the page-event writer.
#pragma once

#include "playback/MediaType.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quro {

enum class JSPlayerClient : std::int64_t {
    videoPlayer = 0,
    audioPlayer = 1,
};

/// 0 and 1 give their case; any other number gives none.
std::optional<JSPlayerClient> jsPlayerClientFromRawValue(std::int64_t rawValue);

constexpr std::int64_t rawValue(JSPlayerClient client) {
    return static_cast<std::int64_t>(client);
}

/// The page global the calls go to: "MpvVideoPlayer" or "MpvAudioPlayer".
std::string_view pageObjectName(JSPlayerClient client);

/// The client that follows a media type: an audio queue goes to the page's audio player, a video to
/// its video player.
JSPlayerClient jsPlayerClientFor(MediaType type);

} // namespace quro
