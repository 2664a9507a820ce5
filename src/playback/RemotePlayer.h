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
#include "playback/Player.h"
#include "playback/RemotePlayerControl.h"
#include "playback/VolumeChangeDelegate.h"

#include <memory>
#include <string>

namespace quro {

class RemotePlayer : public Player,
                     public RemotePlayerControl,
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

    void playVideo(const std::optional<std::string>&, bool, const std::optional<std::string>&,
                   const std::optional<std::string>&, const std::optional<std::string>&, bool, std::int64_t,
                   std::int32_t, std::int32_t, std::int32_t, const std::optional<std::string>&) override {}
    void playAudio(const std::vector<std::shared_ptr<MediaItem>>&, bool, const std::shared_ptr<MediaSourceInfo>&,
                   std::int32_t, std::int64_t) override {}

    bool isInitialized() const override { return true; }
    bool isLocalPlayer() const override { return false; }
    GtkWidget* view() const override { return nullptr; }
    /// Video, as the page's own player counts.
    std::int64_t currentMediaType() const override { return 1; }
    std::shared_ptr<MediaItem> currentMediaItem() const override { return nullptr; }
    std::shared_ptr<MediaSourceInfo> currentMediaSource() const override { return nullptr; }

    void addDelegate(const std::shared_ptr<PlayerEventDelegate>&) override {}
    void removeDelegate(const std::shared_ptr<PlayerEventDelegate>&) override {}

    bool isPlaying() const override { return true; }
    bool hasMedia() const override { return false; }
    bool hasMedia(std::int64_t) const override { return false; }

    void execute(const std::string&, const json::Value&) override {}

    void enableVideo() override {}
    void disableVideo() override {}
    void playPause() override;
    void pause() override;
    void unpause() override;
    void nextTrack() override;
    void prevTrack() override;
    void zoomUnzoom() override {}
    void stop(const NumberObject&) override {}
    void setPosition(const NumberObject&) override {}
    void seekRelative(const NumberObject&) override {}
    void seek(const std::string&) override {}
    std::int64_t getCurrentStreamPosition() const override { return 0; }

    std::vector<std::shared_ptr<MediaItem>> getCurrentQueue() const override { return {}; }
    void queueItems(const std::vector<std::shared_ptr<MediaItem>>&, bool) override {}
    void removeFromPlaylistAtIndex(std::int32_t) override {}
    void movePlaylistItemFromIndex(std::int32_t, std::int32_t) override {}
    std::shared_ptr<MediaItem> getItemAtPosition(std::int32_t) const override { return nullptr; }
    std::int64_t getCurrentPlaylistIndex() const override { return 0; }
    void setShuffleOn(bool) override {}
    void setRepeatMode(const std::string&) override {}

    bool setAspectRatio(const std::string&) override { return false; }
    void setSubtitleStreamIndex(const NumberObject&) override {}
    void setAudioStreamIndex(const NumberObject&) override {}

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
