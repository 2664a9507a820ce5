// A player with no media of its own: something else plays (the page's own web player, a cast
// receiver) and this player only forwards transport operations to it. It has no engine, no queue
// and no listeners: every operation here does nothing or answers a constant, and a subclass
// overrides the operations it forwards, plus following the device volume (RemotePlayerControl).
#pragma once

#include "playback/Player.h"
#include "playback/RemotePlayerControl.h"

namespace quro {

class ForwardingPlayer : public Player, public RemotePlayerControl {
public:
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

    /// Whatever plays elsewhere is taken to be playing.
    bool isPlaying() const override { return true; }
    bool hasMedia() const override { return false; }
    bool hasMedia(std::int64_t) const override { return false; }

    void execute(const std::string&, const json::Value&) override {}

    void enableVideo() override {}
    void disableVideo() override {}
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
};

} // namespace quro
