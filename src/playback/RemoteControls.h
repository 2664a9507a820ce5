// The desktop's now-playing display and media keys for whichever player is current: it shows what
// plays and turns the user's commands (play, pause, next, previous, position, shuffle, repeat,
// like) into calls on the current player.
//
// It learns what plays in two ways: as a listener of the native player, and, for the page's own
// player and Cast, through the page's "updateMediaSession" and "hideMediaSession" (MediaSession).
// The playback manager makes the one instance and tells it the current player and context.
//
// The display is a `platform::MediaControls` (MPRIS on the session bus). What it shows:
//  - title, album, artist (only when the artist is text), the duration and the elapsed time in
//    whole milliseconds, playing or paused, the native player's speed, and the queue position when
//    0 <= index < count (next and previous are offered only where the queue goes on); the native
//    player's elapsed time is its own clock, told afresh at each of its time updates and 0 when a
//    file starts;
//  - for the native player's video, next only where the page said it plays an episode after it,
//    and previous always (the episode before, or the start of this one);
//  - nothing (stopped) once the native player has no current entry: after a stop from anywhere,
//    or at the end of its queue;
//  - artwork only as a local file (NowPlayingArtwork): a server's address never reaches the bus;
//  - a track id "/org/quro/client/track/N", N counting the entries shown, so no item id or
//    address reaches the bus either.
// Next and previous on the native player's video go to the page (`Dependencies::page`), which knows
// the series, as the remote events of its own player; every other command reaches the player.
// Commands reach the player only while they are installed: from creation, at every
// "updateMediaSession" and at every native file start, until "hideMediaSession" or the native
// player's shutdown. Once the native player stopped an audio queue (from anywhere), "play" starts
// the entry that was playing again from its start, in the same queue, until something else plays. The like and repeat commands are installed for the car screen, and, where
// `Dependencies::desktopOffersCarCommands` holds, always with the others.
//
// Threads. Page messages and commands arrive on the main thread, listener calls on the native
// player's queue, artwork and favourite answers on background queues. All state is under one lock;
// the player and the favourites are never called with it held. Each change is handed to the display
// on the main queue (posted, never waited for), in the order the changes were made.
#pragma once

#include "interfaces/MediaSession.h"
#include "interfaces/WebViewMessageDelegate.h"
#include "platform/MediaControls.h"
#include "platform/MemoryCache.h"
#include "playback/Player.h"
#include "playback/PlayerEventDelegate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quro {

class RemoteControls : public PlayerEventDelegate,
                       public MediaSession,
                       public std::enable_shared_from_this<RemoteControls> {
public:
    using ArtworkLoader = std::function<void(const std::string& coverUrl,
                                             std::function<void(std::optional<std::string> artUrl)> completion)>;
    using FavoriteCompletion = std::function<void(bool isFavorite)>;
    using FavoriteQuery = std::function<void(const std::string& serverId, const std::string& itemId,
                                             FavoriteCompletion completion)>;
    using FavoriteChange = std::function<void(const std::string& serverId, const std::string& itemId,
                                              bool isFavorite, FavoriteCompletion completion)>;
    using ControlsFactory =
        std::function<std::unique_ptr<platform::MediaControls>(platform::MediaControls::Handlers handlers)>;

    struct Dependencies {
        /// Called once, on the main thread, by `make`; empty: nothing is shown.
        ControlsFactory makeControls;
        /// Empty: NowPlayingArtwork::load.
        ArtworkLoader loadImage;
        /// Empty: ItemFavoritesManager.
        FavoriteQuery isFavorite;
        FavoriteChange setFavorite;
        /// Runs display updates on the main thread; empty: MainQueue::async.
        std::function<void(std::function<void()>)> postToMain;
        /// Shows the application's window (the desktop's "raise"); empty: nothing.
        std::function<void()> raise;
        /// The page, where next and previous go while the native player plays a video; none: to
        /// the player, whose queue holds the video alone.
        std::weak_ptr<WebViewMessageDelegate> page;
        /// The desktop's controls show the like and repeat commands too, not only for the car.
        bool desktopOffersCarCommands = false;
    };

    enum class ShuffleType { off, items, collections };
    enum class RepeatType { off, one, all };

    /// What the display holds, in the units the desktop is told.
    struct NowPlaying {
        std::optional<std::string> artist;
        std::string title;
        std::string album;
        std::int64_t durationMs = 0;
        std::int64_t elapsedMs = 0;
        /// 0.0 when paused, 1.0 otherwise.
        double rate = 0;
        std::optional<std::int64_t> queueIndex;
        std::optional<std::int64_t> queueCount;
        /// "file://" URL.
        std::optional<std::string> artwork;
    };

    /// Installs the commands; main thread.
    static std::shared_ptr<RemoteControls> make(Dependencies dependencies);
    explicit RemoteControls(Dependencies dependencies);
    ~RemoteControls() override;
    RemoteControls(const RemoteControls&) = delete;
    RemoteControls& operator=(const RemoteControls&) = delete;

    /// Follows `player` (held weakly) and listens to it.
    void setPlayer(const std::shared_ptr<Player>& player) override;
    void setPlaybackContext(const std::optional<std::string>& context);

    // ---- MediaSession (the page) ----
    void updateMediaSession(const MediaSessionUpdate& update) override;
    void hideMediaSession() override;
    void setVideoHasNext(const std::string& itemId, bool hasNext) override;

    // ---- the display ----
    void updateNowPlayingInfo(const std::optional<std::string>& artist, const std::string& title,
                              const std::string& album, double durationMs, double currentTimeMs,
                              const std::string& coverUrl, bool paused, std::int64_t queueIndex = 0,
                              std::int64_t queueCount = 0);
    /// With the native player's current item only.
    void updateNowPlayingWithCurrentItem();
    void clearNowPlayingInfo();

    // ---- commands ----
    bool isCarPlay() const;
    void registerRemoteControlEventHandlers();
    void registerCarPlayEventHandlers();
    void unregisterRemoteControlEventHandlers();
    void handlePlayPause();
    void handlePlay();
    void handlePause();
    void handleNextTrack();
    void handlePreviousTrack();
    void handleSetPosition(double positionSeconds);
    /// Moves by an offset in ms (the desktop's seek).
    void handleSeek(double offsetMs);
    /// Stops playback, keeping the player (the desktop's stop).
    void handleStop();
    void handleShuffleChange(ShuffleType type);
    void handleLikeCommand();
    void handleRepeatModeCommand(RepeatType type);

    // ---- PlayerEventDelegate (the native player) ----
    void playbackDidPause() override;
    void playbackDidUnpause() override;
    void onDurationChanged(double duration) override;
    void onTimeUpdate(double position, double remaining, double percent) override;
    void onPlaybackRateChanged(double rate) override;
    void fileWillStart(const std::shared_ptr<MediaItem>& item, const std::optional<std::string>& posterUrl) override;
    /// With no current entry any more (`index` below 0: a stop, or the end of the queue), what the
    /// native player showed goes, as at its shutdown.
    void playlistPositionChanged(std::int32_t index) override;
    void onPlaylistChanged(const std::vector<std::shared_ptr<MediaItem>>& items) override;
    void onRepeatModeChanged(const std::string& mode) override;
    void shutdown() override;

    // ---- state, for the owner and tests ----
    std::optional<NowPlaying> nowPlaying() const;
    bool commandsEnabled() const;
    bool likeCommandEnabled() const;
    bool likeActive() const;
    ShuffleType shuffleType() const;
    RepeatType repeatType() const;
    bool paused() const;
    std::shared_ptr<MediaItem> currentItem() const;

private:
    void startArtworkLoad(const std::string& coverUrl);
    void artworkLoaded(const std::string& coverUrl, const std::optional<std::string>& artUrl);
    void prefetch(const std::string& coverUrl);
    void queryFavorite(const std::shared_ptr<MediaItem>& item);
    void handleCommand(platform::MediaControls::Command command);
    /// Sends `remoteEvent` to the page while the native player plays a video; answers whether it did.
    bool sendToPageForVideo(const std::string& remoteEvent);
    /// The page found an episode after the native player's video; lock held.
    bool videoHasNextLocked() const;
    std::shared_ptr<Player> currentPlayer() const;
    bool isCarPlayLocked() const;
    void registerCarPlayEventHandlersLocked();
    /// Hands the state to the display; lock held.
    void publishLocked();
    /// What the native player showed goes, the queue kept for "play" when the entry at `index`
    /// of an audio queue was playing.
    void endPlayback(std::int64_t index);
    void rememberStopped(std::int64_t index);
    /// "play" while nothing plays: the stopped audio queue again, from the start of its entry.
    void playStoppedAgain();

    const Dependencies dependencies_;
    std::unique_ptr<platform::MediaControls> controls_; ///< main thread only

    mutable std::mutex mutex_;
    bool paused_ = false;
    std::weak_ptr<Player> player_;
    std::shared_ptr<MediaItem> currentItem_;
    std::string coverImageUrl_;
    std::optional<std::string> coverImage_;
    platform::MemoryCache<std::string, std::string> imageCache_;
    std::optional<std::string> currentPlaybackContext_;
    double position_ = 0;
    double duration_ = 0;
    std::int64_t currentQueueIndex_ = 0;
    std::int64_t currentQueueCount_ = 0;
    /// The native player's queue as last announced.
    std::vector<std::shared_ptr<MediaItem>> queue_;
    /// The item id of the video the native player plays; none for an audio queue or nothing.
    std::optional<std::string> nativeVideo_;
    struct VideoNext {
        std::string itemId;
        bool hasNext = false;
    };
    /// The page's last word on a video's next; it holds for the video of that item alone.
    std::optional<VideoNext> videoNext_;
    struct Stopped {
        std::vector<std::shared_ptr<MediaItem>> items;
        std::int32_t index = 0;
        std::shared_ptr<MediaSourceInfo> source;
    };
    /// What played until the native player stopped, while nothing else has played since.
    std::optional<Stopped> stopped_;
    /// The native player's speed; the page's sessions play at 1.0.
    double speed_ = 1.0;
    bool registeredForCommands_ = false;
    bool carCommandsEnabled_ = false;
    bool likeActive_ = false;
    std::optional<bool> likeKnown_;
    ShuffleType shuffleType_ = ShuffleType::off;
    RepeatType repeatType_ = RepeatType::off;
    std::optional<NowPlaying> nowPlaying_;
    /// What the display was last told, to number entries: a change of these starts a new track id.
    std::string shownEntryKey_;
    std::int64_t shownEntryNumber_ = 0;
};

} // namespace quro
