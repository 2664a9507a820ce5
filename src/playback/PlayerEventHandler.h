// The listener that connects the current player to the page and to the server.
//
//     auto handler = PlayerEventHandler::make(writer, presenter);
//     player->addDelegate(handler);
//     handler->setPlayer(player);
//
// Every player event becomes one or two calls on the page-event writer (`JSPlayerEventDelegate`):
//     time update          "time-pos" (number)          duration / sub-delay / rate  "duration" / "sub-delay" / "speed"
//     cache range          onCacheUpdateWithStart       pause / unpause              "pause" true / false
//     waiting for data     "paused-for-cache" true / false (the page only; nothing is reported)
//     file loaded          event "file-loaded"          file ended / error           event "ended" / "error"
//     file will start      event "start-file"           shutdown                     event "shutdown"
//     stop asked for       event "stopped"                load refused                 event "error"
//     position changed     "playlistItemId" (text), "playlist-pos" (number)
//     repeat mode changed  "repeat-mode" (text, as received; only when the mode really changed)
//     volume               notifyVolumeChange(level)    queue changed / entry removed / moved
//
// While an audio queue plays (`currentMediaType` 0), playback start, progress and stop reports go
// to the item's server through `ConnectionManager::apiClient(serverId)`: a start report when a file
// has loaded (with the whole queue as NowPlayingQueue when the position is 0), progress on pause,
// unpause, repeat-mode change, time updates (throttled by the client) and every `progressInterval`
// from the start report until a stop report is handed over, and a stop report when a file ends or
// fails, at shutdown (with the queue), when a stop is asked for or a new queue or video replaces
// the queue (before the engine empties it) and when the position moves to another entry: that
// stop names the entry left, with its own index and position, and the end of its file, which the
// engine tells after the move, reports nothing more. A video is
// never reported. An entry is reported only with a play session id (`playSessionIdForItem`), and
// stopped only after its start was reported: an entry left before its file loaded (skipped fast)
// is reported neither started nor stopped, so no stop takes the position the file left told late.
// Items played from downloads ("local:" ids) go to the same client, which keeps them offline.
// Every report's position is the player's (its clock for the file it plays); one before the
// file's start is reported as 0.
//
// When the application ends, `reportStoppedAtEnd` reports what the player has loaded, video or
// audio, stopped where it is at that moment, sent at once, behind no report on its way; from then
// on nothing more is reported.
//
// After a file ends or fails, at shutdown and when the position moves to another entry, the
// setting "syncActive" is set. When a video file has loaded, the video presenter attaches the
// player's view on the main queue. On `applicationDidBecomeActiveNotification` the queue and the
// position are sent to the page again.
//
// Threads: listener calls arrive on the player's event thread, the progress timer and the
// notification on the main thread. One re-entrant lock serialises every operation, so the steps
// of each keep their order. The view attachment, the timer's creation and (in the subclass) screen
// mirroring run on the main queue. The timer is made on `platform::Scheduler::shared()`; at most
// one exists, and a stop report cancels also a creation still waiting on the main queue.
//
// Log lines go to category "PlayerEventHandler".
#pragma once

#include "QuroKitModel/PlaybackProgressInfo.h"
#include "QuroKitModel/ProgressEvent.h"
#include "QuroKitModel/QueueItem.h"
#include "QuroKitModel/RepeatMode.h"
#include "interfaces/VideoPresenterDelegate.h"
#include "platform/NotificationCenter.h"
#include "platform/Scheduler.h"
#include "playback/JSPlayerEventDelegate.h"
#include "playback/PlayerEventDelegate.h"
#include "webhost/AppDelegate.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

class ApiClient;
class ConnectionManager;
class MediaItem;
class Player;

/// Where a player event handler finds its services.
struct PlayerEventHandlerOptions {
    using ConnectionManagerSource = std::function<ConnectionManager&()>;
    /// Null: the default center. Must outlive the handler.
    platform::NotificationCenter* center = nullptr;
    /// Empty: `ConnectionManager::sharedInstance`.
    ConnectionManagerSource connectionManager;
};

class PlayerEventHandler : public PlayerEventDelegate, public std::enable_shared_from_this<PlayerEventHandler> {
public:
    static constexpr std::string_view logCategory = "PlayerEventHandler";
    /// Posted on the default center (any object) when the application becomes active.
    static constexpr std::string_view applicationDidBecomeActiveNotification = kApplicationDidBecomeActiveNotification;
    static constexpr std::chrono::seconds progressInterval{10};
    static constexpr std::int64_t ticksPerMillisecond = 10000;

    using ConnectionManagerSource = PlayerEventHandlerOptions::ConnectionManagerSource;
    using Options = PlayerEventHandlerOptions;

    /// A progress report and the server it goes to.
    struct ProgressReport {
        PlaybackProgressInfo info;
        std::string serverId;
    };

    /// The handler, observing the activation notification. Both delegates are held weakly; a page
    /// call or view attachment whose delegate is gone is skipped, and the steps after it still run.
    static std::shared_ptr<PlayerEventHandler> make(std::weak_ptr<JSPlayerEventDelegate> jsEventDelegate,
                                                    std::weak_ptr<VideoPresenterDelegate> videoPresenterDelegate,
                                                    Options options = {});
    ~PlayerEventHandler() override;
    PlayerEventHandler(const PlayerEventHandler&) = delete;
    PlayerEventHandler& operator=(const PlayerEventHandler&) = delete;

    /// Starts at 1 (video). Setting it also points the page-event writer at the page's audio
    /// player (0) or video player (any other value). Setting another kind ends the current entry:
    /// an audio entry is reported stopped, and no entry is carried into the new kind's reports.
    std::optional<std::int64_t> currentMediaType() const override;
    void setCurrentMediaType(std::int64_t currentMediaType) override;

    /// Only stores the player (owned); the handler is not added to its listeners, nothing is reset.
    void setPlayer(const std::shared_ptr<Player>& player) override;
    std::shared_ptr<Player> player() const;

    /// When the player has media and a non-empty queue whose current index lies inside it: sends
    /// the queue (`onPlaylistChanged`) and then the position (`playlistPositionChanged`).
    virtual void handleAppDidBecomeActive();

    /// The start report: takes the player's position, builds the record, adds the queue at
    /// position 0, sends it and starts the progress timer.
    virtual void onPlaybackStarted();
    /// The stop report of the current entry (with the queue when `includeQueue`); once it is handed
    /// to the client the timer stops and the current entry is forgotten.
    virtual void onPlaybackStopped(bool includeQueue);
    /// The application ends: the loaded entry of the player, a video too, is reported stopped at
    /// the player's position now, with its play session, and no report follows it, whatever the
    /// player does next. `answered` runs once, on any thread: when the server has answered or the
    /// report failed, or at once when there was nothing to report (nothing loaded, its stop
    /// already reported, no play session, no client for its server). Answers whether a report
    /// went.
    bool reportStoppedAtEnd(std::function<void()> answered);
    /// A progress report with `event`, through the client's throttle.
    virtual void reportPlaybackProgress(ProgressEvent event);
    /// The record of the current audio entry, or none (a video, missing data, no play session id).
    virtual std::optional<ProgressReport> makeProgressInfo();
    /// Makes the repeating progress timer on the main queue unless one exists or is on its way.
    virtual void startProgressTimer();

    void onTimeUpdate(double position, double remaining, double percent) override;
    void onCacheUpdateStart(double start, double end) override;
    void onDurationChanged(double duration) override;
    void onSubtitleDelayChanged(double delay) override;
    void onPlaybackRateChanged(double rate) override;
    void fileDidLoad() override;
    void playbackRestarted() override;
    void fileDidEnd() override;
    void fileDidEndWithErrorCode(std::int32_t code) override;
    /// The page hears an error; nothing is reported, as nothing started.
    void loadWasRefused(std::int32_t code) override;
    void fileDidEndWithError(std::int32_t code, const std::string& reason) override;
    void fileWillStart(const std::shared_ptr<MediaItem>& item, const std::optional<std::string>& posterUrl) override;
    void playbackDidPause() override;
    void playbackDidUnpause() override;
    void waitingForDataChanged(bool waiting) override;
    void playlistPositionChanged(std::int32_t index) override;
    void shutdown() override;
    void playbackWillStop() override;
    void playbackWillBeReplaced() override;
    void onVolumeChanged(std::int64_t level, std::int64_t maximum) override;
    void onRepeatModeChanged(const std::string& mode) override;
    void onPlaylistChanged(const std::vector<std::shared_ptr<MediaItem>>& items) override;
    void onPlaylistItemRemoved(const std::shared_ptr<MediaItem>& item) override;
    void onPlaylistItemMoved(const std::string& playlistItemId, std::int64_t newIndex) override;

    /// Called at the end of `shutdown`; does nothing here.
    virtual void onShutdown();

    /// For a path beginning with "http" (any case): the session the player opened for the entry
    /// (for an entry played again, it replaces the one its address named); without one, the value
    /// of the URL's first query item named "playsessionid" (any case), or none when the URL does
    /// not parse, has no such item or the item no value. For any other path: the entry's
    /// `localPlaySessionId`.
    static std::optional<std::string> playSessionIdForItem(const MediaItem& item);

    /// The source a report names: the URL's "mediasourceid" query item (any case) for a path
    /// beginning with "http", as each queued entry carries its own; otherwise, or without one,
    /// `queueSourceId`, the source the queue was started with.
    static std::string mediaSourceIdForItem(const MediaItem& item, const std::string& queueSourceId);

    /// One queue item per entry: the entry's item id and "playlistItem" + its index.
    static std::vector<QueueItem> nowPlayingQueue(const std::vector<std::shared_ptr<MediaItem>>& entries);

    // State, for inspection.
    std::int32_t currentPlaylistPos() const;
    std::shared_ptr<MediaItem> currentItem() const;
    std::int64_t currentPositionMs() const;
    RepeatMode currentRepeatMode() const;
    /// A progress timer runs or its creation waits on the main queue.
    bool hasProgressTimer() const;

protected:
    PlayerEventHandler(std::weak_ptr<JSPlayerEventDelegate> jsEventDelegate,
                       std::weak_ptr<VideoPresenterDelegate> videoPresenterDelegate, Options options);

    /// Starts observing the activation notification; the factories call it once the handler is
    /// shared.
    void observeApplicationActivation();

    using Lock = std::lock_guard<std::recursive_mutex>;
    mutable std::recursive_mutex mutex_;

private:
    void onProgressTimer();
    std::shared_ptr<JSPlayerEventDelegate> page() const;
    std::shared_ptr<ApiClient> apiClientFor(const std::string& serverId) const;
    void markSyncDue();
    void stopProgressTimer();
    /// The stop of the open file's entry, unless it was reported already.
    void reportEndOfOpenFile();
    /// Reports the current entry stopped now, ahead of its file's end, and forgets it.
    void reportStopBeforeEnd();

    const std::weak_ptr<JSPlayerEventDelegate> jsEventDelegate_;
    const std::weak_ptr<VideoPresenterDelegate> videoPresenterDelegate_;
    platform::NotificationCenter& center_;
    const ConnectionManagerSource connectionManager_;

    std::shared_ptr<Player> player_;
    std::int32_t currentPlaylistPos_ = 0;
    std::shared_ptr<MediaItem> currentItem_;
    std::int64_t currentPositionMs_ = 0;
    RepeatMode currentRepeatMode_ = RepeatMode::RepeatNone;
    platform::TimerHandle progressTimer_;
    bool progressTimerPending_ = false;
    std::uint64_t progressTimerGeneration_ = 0;
    std::int64_t currentMediaType_ = 1;
    /// Between a file's start and its end.
    bool fileOpen_ = false;
    /// The open file's entry was reported stopped before its end (the position moved away, or a
    /// stop was asked for): its end reports nothing more.
    bool openFileReported_ = false;
    /// From a file's load to its end or stop report.
    bool fileLoaded_ = false;
    /// The entry whose start was reported last, until its stop is reported.
    std::shared_ptr<MediaItem> startedItem_;
    /// Set by `reportStoppedAtEnd`: nothing is reported any more.
    bool ended_ = false;

    platform::ObserverToken activationObserver_;
};

} // namespace quro
