// The page's player messages: "setPlaybackMode", "playVideo", "sendMpvCommand", "playAudio",
// "queueItems", "removeFromPlaylist" and "movePlaylistItem", read from their bodies and handed to
// playback. Main thread, as every script message.
#pragma once

#include "interfaces/PagePlayback.h"
#include "webhost/ScriptMessage.h"

#include <memory>
#include <string_view>

namespace quro {

class PlaybackMessageHandler : public ScriptMessageHandler {
public:
    explicit PlaybackMessageHandler(std::shared_ptr<PagePlayback> playback);

    /// The names this handler answers, in registration order.
    static constexpr std::string_view messageNames[] = {"setPlaybackMode", "playVideo",  "sendMpvCommand",
                                                        "playAudio",       "queueItems", "removeFromPlaylist",
                                                        "movePlaylistItem"};

    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

private:
    void playVideo(const json::Value& body);
    void playAudio(const json::Value& body);

    const std::shared_ptr<PagePlayback> playback_;
};

} // namespace quro
