/*
 * Turns player commands into scripts for the page: each control sends a named remote event to the
 * page's media session entry, and device volume changes are sent as a level to the page's playback
 * manager. Volume observing needs start before changes arrive.
 */
#include "playback/RemotePlayer.h"

#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

namespace quro {

RemotePlayer::RemotePlayer(std::shared_ptr<WebViewMessageDelegate> webViewDelegate,
                           std::shared_ptr<platform::SystemVolume> systemVolume)
    : webViewDelegate_(std::move(webViewDelegate)), systemVolume_(std::move(systemVolume)) {}

std::string RemotePlayer::remoteEventScript(const std::string& eventName) {
    // The event name goes in as an escaped string literal, so quotes in it cannot break the
    // script; the second argument is always a script null.
    return pageScript(pageEntry::mediaSessionRemoteEvent, {jsStringLiteral(eventName), "null"});
}

std::string RemotePlayer::volumeScript(std::int64_t level) {
    return pageScript(pageEntry::playbackManagerSetVolume, {std::to_string(level)});
}

void RemotePlayer::playPause() { sendRemoteEvent("playPause"); }
void RemotePlayer::pause() { sendRemoteEvent("pause"); }
// The page's event for unpausing is named "play".
void RemotePlayer::unpause() { sendRemoteEvent("play"); }
void RemotePlayer::nextTrack() { sendRemoteEvent("nextTrack"); }
void RemotePlayer::prevTrack() { sendRemoteEvent("previousTrack"); }

void RemotePlayer::startVolumeObserving() {
    // The observer is made once and kept after stop, so a later start restarts the same one; it
    // holds this object weakly.
    if (!volumeObserver_)
        volumeObserver_ = std::make_unique<DeviceVolumeObserver>(weak_from_this(), systemVolume_);
    volumeObserver_->start();
}

void RemotePlayer::stopVolumeObserving() {
    if (volumeObserver_)
        volumeObserver_->stop();
}

// Only the new level is sent; the second value is ignored.
void RemotePlayer::onVolumeChanged(std::int64_t level, std::int64_t) { sendVolume(level); }

void RemotePlayer::sendRemoteEvent(const std::string& eventName) {
    // With no page delegate, the event is dropped.
    if (webViewDelegate_)
        webViewDelegate_->respondToWebview(remoteEventScript(eventName));
}

void RemotePlayer::sendVolume(std::int64_t level) {
    if (webViewDelegate_)
        webViewDelegate_->respondToWebview(volumeScript(level));
}

} // namespace quro
