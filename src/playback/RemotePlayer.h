// The page player: the player that is current while the page plays media with its own web player.
//
// It has no engine and no queue. Transport operations go back to the page as media-session remote
// events, and while it observes the volume every change of the system output volume reaches the
// page's playback manager. Every other operation does nothing or answers a constant.
//
// Threads: transport operations may be called from any thread (scripts are queued on the page
// channel, which evaluates them on the main queue); volume changes arrive on the volume observer's
// thread. `startVolumeObserving` and `stopVolumeObserving` are called by the playback manager on
// the main thread.
#pragma once

#include "interfaces/WebViewMessageDelegate.h"
#include "platform/SystemVolume.h"
#include "playback/DeviceVolumeObserver.h"
#include "playback/ForwardingPlayer.h"
#include "playback/VolumeChangeDelegate.h"

#include <memory>
#include <string>

namespace quro {

class RemotePlayer : public ForwardingPlayer,
                     public VolumeChangeDelegate,
                     public std::enable_shared_from_this<RemotePlayer> {
public:
    /// `webViewDelegate` may be null: the player then sends nothing. It is held strongly.
    explicit RemotePlayer(std::shared_ptr<WebViewMessageDelegate> webViewDelegate,
                          std::shared_ptr<platform::SystemVolume> systemVolume = platform::SystemVolume::shared());

    /// "if(navigator.mediaSession)navigator.mediaSession.onRemoteEvent('<event>', null);"
    static std::string remoteEventScript(const std::string& eventName);
    /// "require(['playbackManager'], function(playbackManager){playbackManager.setVolume(<level>);});"
    static std::string volumeScript(std::int64_t level);

    void playPause() override;
    void pause() override;
    void unpause() override;
    void nextTrack() override;
    void prevTrack() override;
    /// The first call makes the volume observer (this player as its listener); then starts it.
    void startVolumeObserving() override;
    /// Stops the observer when there is one; it is kept for a later start.
    void stopVolumeObserving() override;

    /// Sends the volume script with `level`; `maximum` is not used.
    void onVolumeChanged(std::int64_t level, std::int64_t maximum) override;

private:
    void sendRemoteEvent(const std::string& eventName);
    void sendVolume(std::int64_t level);

    const std::shared_ptr<WebViewMessageDelegate> webViewDelegate_;
    const std::shared_ptr<platform::SystemVolume> systemVolume_;
    std::unique_ptr<DeviceVolumeObserver> volumeObserver_;
};

} // namespace quro
