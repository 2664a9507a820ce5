/*
 * Maps between the page's two player objects, their raw numbers and media types; any media type
 * other than audio goes to the video player.
 */
#include "playback/JSPlayerClient.h"

namespace quro {

std::optional<JSPlayerClient> jsPlayerClientFromRawValue(std::int64_t rawValue) {
    switch (rawValue) {
    case 0:
        return JSPlayerClient::videoPlayer;
    case 1:
        return JSPlayerClient::audioPlayer;
    default:
        return std::nullopt;
    }
}

std::string_view pageObjectName(JSPlayerClient client) {
    return client == JSPlayerClient::audioPlayer ? "MpvAudioPlayer" : "MpvVideoPlayer";
}

JSPlayerClient jsPlayerClientFor(MediaType type) {
    return type == MediaType::audio ? JSPlayerClient::audioPlayer : JSPlayerClient::videoPlayer;
}

} // namespace quro
