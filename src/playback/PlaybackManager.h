// Owns the players and decides which one is current: the native player for the whole life of the
// process, and a new remote player (the page player, or the Cast player) on every
// switch away from the device. It is also where playback starts: the page's video and audio
// requests, and the audio queues of the car screen, voice requests and the watch.
//
//     auto manager = std::make_shared<PlaybackManager>(dependencies);
//     manager->setPlaybackIsLocal(true, std::nullopt);
//     manager->playVideo(url, false, itemId, itemJson, sourceJson, false, 0, 0, 1, -1, std::nullopt);
//
// Threads. The page's requests and `setPlaybackIsLocal` come from the main thread; `sendCommand`
// and `player()` may be called from any thread. `playMusicQueue` builds its queue and starts it on
// the queue on which the API client answers. Player observers are called on the switching thread
// with the observer table locked: an observer never waits on the main queue.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "interfaces/PagePlayback.h"
#include "interfaces/VideoPresenterDelegate.h"
#include "interfaces/WebViewMessageDelegate.h"
#include "platform/AudioSession.h"
#include "playback/Player.h"
#include "playback/PlayerCommand.h"
#include "playback/PlayerCommandArg.h"
#include "playback/PlayerEventDelegate.h"
#include "playback/PlaybackSuggestions.h"
#include "playback/RemoteControls.h"
#include "playback/RemotePlayerControl.h"
#include "playback/VolumeController.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quro {

class ApiClient;
class ConnectionManager;
class OfflineDataController;

/// The player ids that change how the media controls behave; any other id is none.
enum class PlaybackContext { chromecast, carplay };
std::optional<PlaybackContext> playbackContextFromId(const std::optional<std::string>& playerId);

/// A remote player seen both as a `Player` and as its volume following.
struct RemotePlayerHandle {
    std::shared_ptr<Player> player;
    std::shared_ptr<RemotePlayerControl> control;

    template <class T> static RemotePlayerHandle of(const std::shared_ptr<T>& remote) { return {remote, remote}; }
};

class PlaybackManager : public PagePlayback, public std::enable_shared_from_this<PlaybackManager> {
public:
    using RemotePlayerFactory = std::function<RemotePlayerHandle(std::shared_ptr<WebViewMessageDelegate> page)>;
    using ImageUrlProvider = std::function<std::optional<std::string>(const BaseItemDto& item, ApiClient& apiClient)>;
    using PlayerObserver = std::function<void(const std::shared_ptr<Player>& old, const std::shared_ptr<Player>& now)>;
    using Completion = std::function<void(bool success)>;

    struct Dependencies {
        /// Listens to the native player and follows every switch; may be null.
        std::shared_ptr<PlayerEventDelegate> eventHandler;
        /// The page channel, held weakly.
        std::weak_ptr<WebViewMessageDelegate> webViewDelegate;
        /// Shows the native player's view.
        std::weak_ptr<VideoPresenterDelegate> videoPresenter;
        /// Takes the native player's volume requests.
        std::shared_ptr<VolumeController> volumeController;
        /// Null: a native player on libmpv showing its view through `videoPresenter`.
        std::shared_ptr<Player> localPlayer;
        /// Empty: the page player (`RemotePlayer`).
        RemotePlayerFactory makePagePlayer;
        /// Empty: a `ChromecastPlayer` on the shared cast session.
        RemotePlayerFactory makeCastPlayer;
        /// The media controls that follow every switch; null: controls that show nothing.
        std::shared_ptr<RemoteControls> remoteControls;
        /// Null: nothing is donated (and nothing looked up for it).
        std::shared_ptr<PlaybackSuggestions> suggestions;
        /// The artwork address of a library item (the library source's); empty: no cover.
        ImageUrlProvider imageUrl;
        /// Null: the shared instances.
        OfflineDataController* offlineStore = nullptr;
        ConnectionManager* connectionManager = nullptr;
        platform::AudioSession* audioSession = nullptr;
    };

    explicit PlaybackManager(Dependencies dependencies);
    ~PlaybackManager() override;
    PlaybackManager(const PlaybackManager&) = delete;
    PlaybackManager& operator=(const PlaybackManager&) = delete;

    // ---- the current player ----

    std::shared_ptr<Player> player() const;
    /// Makes `player` current and tells the observers (old, new) when it changed.
    void setPlayer(std::shared_ptr<Player> player);
    std::size_t addPlayerObserver(PlayerObserver observer);
    void removePlayerObserver(std::size_t id);

    std::shared_ptr<Player> localPlayer() const { return localPlayer_; }
    const std::shared_ptr<RemoteControls>& remoteControls() const { return remoteControls_; }
    std::shared_ptr<Player> remotePlayer() const;
    /// The id given to the last switch, as given.
    std::optional<std::string> playbackContextId() const;

    /// Local: the native player becomes current and the remote player stops following the volume.
    /// Remote: "destroyPlayer" goes to the current player, then a new remote player (Cast for
    /// "chromecast" in any case, else the page player) becomes current and follows the volume.
    /// Either way the media controls then follow the current player, with `playerId` as context.
    void setPlaybackIsLocal(bool isLocal, const std::optional<std::string>& playerId) override;

    /// Calls the current player's operation that carries the command out (`playerCommandCall`).
    void sendCommand(PlayerCommand command, const std::optional<PlayerCommandArg>& argument);

    // ---- starting playback ----

    void playVideo(const std::optional<std::string>& url, bool isLocal, const std::optional<std::string>& itemId,
                   const std::optional<std::string>& itemJson, const std::optional<std::string>& mediaSourceJson,
                   bool isTranscoding, std::int64_t atStartPosMs, std::int32_t videoStreamIndex,
                   std::int32_t audioStreamIndex, std::int32_t subtitleStreamIndex,
                   const std::optional<std::string>& posterUrl) override;

    /// Logs "Failed to decode items for playback." and plays nothing when the entries or the media
    /// source cannot be read, or there are no entries.
    void playAudio(const std::optional<std::string>& items, bool isLocal,
                   const std::optional<std::string>& mediaSourceJson, std::int32_t atStartIndex,
                   std::int64_t atStartPosMs) override;

    /// Plays library items of one server as an audio queue on the native player. Items without a
    /// stream address are skipped; `completion` hears false when none is left. `unused` is kept
    /// for the callers' shape.
    void playMusicQueue(const std::shared_ptr<ApiClient>& apiClient, const std::vector<std::shared_ptr<BaseItemDto>>& items,
                        std::int64_t startIndex, std::int64_t unused, Completion completion);

    /// The downloaded file's URL under Documents, else the server's universal audio address
    /// (none without a token or an address).
    std::optional<std::string> audioUrlForItem(ApiClient& apiClient, const BaseItemDto& item,
                                               std::optional<std::int64_t> maxBitrate);

    std::int64_t uniquePlaylistNumber() const { return uniquePlaylistNumber_.load(); }

    // ---- PagePlayback: the current player's operations ----
    void execute(const std::string& name, const json::Value& argument) override;
    void queueItems(const std::vector<std::shared_ptr<MediaItem>>& items, bool next) override;
    void removeFromPlaylistAtIndex(std::int32_t index) override;
    void movePlaylistItemFromIndex(std::int32_t from, std::int32_t to) override;
    std::int64_t currentMediaType() const override;

private:
    struct SharedSource {
        std::shared_ptr<MediaSourceInfo> source;
    };

    void startAudioSession(platform::AudioSession::Category category);
    void startAudioPlayback(const std::vector<std::shared_ptr<MediaItem>>& items, bool isLocal,
                            const std::shared_ptr<MediaSourceInfo>& mediaSource, std::int32_t atStartIndex,
                            std::int64_t atStartPosMs, bool donate);
    std::shared_ptr<MediaItem> mediaItemFromItem(BaseItemDto& item, ApiClient& apiClient,
                                                 std::optional<std::int64_t> bitrate, SharedSource& shared);
    RemotePlayerHandle makeRemotePlayer(const std::optional<std::string>& playerId);
    void donateItem(const std::shared_ptr<BaseItemDto>& item);
    void donateAudioQueue(const std::vector<std::shared_ptr<MediaItem>>& items, std::int32_t atStartIndex);

    OfflineDataController& offlineStore() const;
    ConnectionManager& connectionManager() const;

    Dependencies dependencies_;
    const std::shared_ptr<Player> localPlayer_;
    const std::shared_ptr<RemoteControls> remoteControls_;

    mutable std::mutex mutex_;
    std::shared_ptr<Player> player_;
    RemotePlayerHandle remotePlayer_;
    std::optional<std::string> playbackContextId_;

    std::mutex observersMutex_;
    std::map<std::size_t, PlayerObserver> observers_;
    std::size_t nextObserverId_ = 1;

    std::atomic<std::int64_t> uniquePlaylistNumber_{0};
};

/// The text that stands for an item's JSON when the item cannot be encoded.
std::string fallbackItemJson(const BaseItemDto& item);

} // namespace quro
