/*
 * Turns the page's media-session script messages into calls on a shared MediaSession, reading each
 * body field by field with forgiving defaults. Without a session every message is ignored, and
 * unknown names are dropped.
 */
#include "webhost/MediaSessionMessageHandler.h"

#include "webhost/BridgeHelpers.h"

#include <cmath>

namespace quro {
namespace {

// A missing key, a non-number or a non-finite value such as NaN or infinity all read as 0, so a
// bad field never reaches the media controls as NaN.
double millisecondsForKey(const json::Value& body, std::string_view key) {
    const auto* value = safeObjectForKey(body, key);
    if (!value || !value->is_number())
        return 0;
    const double number = value->get<double>();
    return std::isfinite(number) ? number : 0;
}

} // namespace

MediaSessionMessageHandler::MediaSessionMessageHandler(std::shared_ptr<MediaSession> session)
    : session_(std::move(session)) {}

MediaSessionUpdate MediaSessionMessageHandler::updateFromBody(const json::Value& body) {
    MediaSessionUpdate update;
    // Only the artist stays optional; title, album and cover URL fall back to an empty string when
    // absent or not text.
    update.artist = textForKey(body, "artist");
    update.title = textForKey(body, "title").value_or("");
    update.album = textForKey(body, "album").value_or("");
    update.duration = millisecondsForKey(body, "duration");
    update.currentTime = millisecondsForKey(body, "currentTime");
    update.coverUrl = textForKey(body, "coverUrl").value_or("");
    update.paused = flagForKey(body, "paused");
    return update;
}

void MediaSessionMessageHandler::userContentController(const ScriptMessage& message) {
    if (!session_)
        return;
    if (message.name == "updateMediaSession")
        session_->updateMediaSession(updateFromBody(message.body));
    else if (message.name == "hideMediaSession")
        session_->hideMediaSession();
    else if (message.name == "setVideoHasNext") {
        // A body without a text "itemId" is ignored, so the next-episode state is only ever set
        // for a named item.
        if (const auto itemId = textForKey(message.body, "itemId"))
            session_->setVideoHasNext(*itemId, flagForKey(message.body, "hasNext"));
    }
}

} // namespace quro
