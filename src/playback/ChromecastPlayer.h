// The player while casting: the receiver application plays, so this player only turns transport
// operations into commands (ChromecastMessage) for it, sent on the session's channel. Everything
// else does nothing or answers a constant; it never calls listeners.
//
// Commands carry the credentials of the most recently used server's client (the primary one);
// without one nothing is sent. The session sends them only to the receiver the page picked.
//
// Threads: main thread (the page's messages, the media controls, the playback manager).
#pragma once

#include "playback/ChromecastMessage.h"
#include "playback/Player.h"
#include "playback/RemotePlayerControl.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quro {

class ApiClient;
class ChromecastSession;

class ChromecastPlayer : public Player, public RemotePlayerControl {
public:
    struct Dependencies {
        /// Empty: the shared connection manager's primary client.
        std::function<std::shared_ptr<ApiClient>()> primaryApiClient;
        /// Empty: ChromecastSession::sharedManager().
        std::function<std::shared_ptr<ChromecastSession>()> session;
    };

    ChromecastPlayer();
    explicit ChromecastPlayer(Dependencies dependencies);

    /// The command as it would be sent now; none without a client.
    std::optional<ChromecastMessage> message(const std::string& command,
                                             const std::optional<std::pair<std::string, std::int64_t>>& option) const;
    /// Builds, encodes and hands the command to the session. An encoding failure logs
    /// "Failed to encode Chromecast message <message, token masked>".
    void send(const std::string& command, const std::optional<std::pair<std::string, std::int64_t>>& option = std::nullopt);

    void playVideo(const std::optional<std::string>&, bool, const std::optional<std::string>&,
                   const std::optional<std::string>&, const std::optional<std::string>&, bool, std::int64_t,
                   std::int32_t, std::int32_t, std::int32_t, const std::optional<std::string>&) override {}
    void playAudio(const std::vector<std::shared_ptr<MediaItem>>&, bool, const std::shared_ptr<MediaSourceInfo>&,
                   std::int32_t, std::int64_t) override {}

    bool isInitialized() const override { return true; }
    bool isLocalPlayer() const override { return false; }
    GtkWidget* view() const override { return nullptr; }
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
    void playPause() override { send("PlayPause"); }
    void pause() override { send("Pause"); }
    void unpause() override { send("Unpause"); }
    void nextTrack() override { send("NextTrack"); }
    void prevTrack() override { send("PreviousTrack"); }
    void zoomUnzoom() override {}
    void stop(const NumberObject&) override { send("stop"); }
    /// "Seek" with "position" in whole seconds, truncated toward zero.
    void setPosition(const NumberObject& position) override;
    /// "SeekRelative" with "offset" as given.
    void seekRelative(const NumberObject& offset) override;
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

    /// The receiver's volume follows the page's own messages, not the device's.
    void startVolumeObserving() override {}
    void stopVolumeObserving() override {}

private:
    std::shared_ptr<ChromecastSession> session() const;

    Dependencies dependencies_;
};

} // namespace quro
