// The page's media-session messages: "updateMediaSession" (what its own player shows),
// "hideMediaSession" and "setVideoHasNext" ({"itemId": text, "hasNext": flag}: whether the native
// player's video has an episode to play next), read from their bodies and handed to playback's
// media controls. Main thread.
#pragma once

#include "interfaces/MediaSession.h"
#include "webhost/ScriptMessage.h"

#include <memory>

namespace quro {

class MediaSessionMessageHandler : public ScriptMessageHandler {
public:
    explicit MediaSessionMessageHandler(std::shared_ptr<MediaSession> session);

    /// Reads "artist" (text only), "title" and "album" (text, else ""), "duration" and
    /// "currentTime" (numbers in ms, else 0), "coverUrl" (text, else "") and "paused" (flag).
    static MediaSessionUpdate updateFromBody(const json::Value& body);

    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

private:
    const std::shared_ptr<MediaSession> session_;
};

} // namespace quro
