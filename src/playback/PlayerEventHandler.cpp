/*
 * Follows one player's events for the page and the server: it forwards each event to the page's
 * event delegate and, for audio only, reports playback start, throttled progress and stop through
 * the item's ApiClient. All state sits behind mutex_, and the handlers call one another under it
 * on the same thread. A file runs from fileWillStart through fileDidLoad, which sends the start
 * report and starts the progress timer, to an end, a stop, a replacement or a move to another
 * entry. startedItem_ ties each stop to a start the server heard, and fileOpen_, fileLoaded_ and
 * openFileReported_ keep one file from being reported stopped twice. While ended_ is set, start,
 * progress and stop reports are skipped.
 */
#include "playback/PlayerEventHandler.h"

#include "QuroKitModel/MediaItem.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "QuroKitModel/PlaybackStopInfo.h"
#include "connection/ApiClient.h"
#include "connection/AppSettings.h"
#include "connection/ConnectionManager.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/PathResolver.h"
#include "platform/UrlComponents.h"
#include "playback/Player.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace quro {

namespace {

std::string lowercased(std::string_view text) {
    std::string lower(text);
    // Passing each byte as unsigned char keeps values above 127 within tolower's defined input.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clips to the text's length, so a text shorter than the prefix simply fails to match.
    return text.substr(0, prefix.size()) == prefix;
}

/// Milliseconds as ticks; 0 before the start (no report places the play before its file) and when
/// the product does not fit.
Ticks ticksFromMs(std::int64_t ms) {
    Ticks ticks = 0;
    if (ms < 0)
        return 0;
    if (__builtin_mul_overflow(ms, PlayerEventHandler::ticksPerMillisecond, &ticks))
        return 0;
    return ticks;
}

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

RepeatMode repeatModeFromText(const std::string& mode) {
    // "RepeatOne" and "RepeatAll" are recognised in any case; every other text counts as
    // RepeatNone.
    const auto lower = lowercased(mode);
    if (lower == "repeatone")
        return RepeatMode::RepeatOne;
    if (lower == "repeatall")
        return RepeatMode::RepeatAll;
    return RepeatMode::RepeatNone;
}

/// The value of the first query item of `url` named `wanted` (lowercase) in any case. Names and
/// values are percent-decoded; a malformed escape anywhere in the query makes the URL unreadable.
std::optional<std::string> queryValue(const std::string& url, const std::string& wanted) {
    // The whole address must parse before its query is read by hand.
    if (!platform::UrlComponents::parse(url))
        return std::nullopt;
    const auto questionMark = url.find('?');
    if (questionMark == std::string::npos)
        return std::nullopt;
    const auto fragment = url.find('#', questionMark);
    // The query runs from after '?' up to '#' or the end: for "a?x=1#f" it is "x=1".
    const std::string_view query =
        std::string_view(url).substr(questionMark + 1, fragment == std::string::npos ? std::string::npos
                                                                                     : fragment - questionMark - 1);
    // An empty outer value means no item matched; an empty inner value means the first match had
    // no '=', which gives none without looking further.
    std::optional<std::optional<std::string>> found;
    std::size_t start = 0;
    // Using <= visits a final empty item after a trailing '&'. Decoding goes on after a match, so
    // a bad escape later in the query still makes the result none.
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const auto item = query.substr(start, end - start);
        const auto equals = item.find('=');
        const auto name = platform::PathResolver::percentDecode(item.substr(0, equals));
        if (!name)
            return std::nullopt;
        std::optional<std::string> value;
        if (equals != std::string_view::npos) {
            value = platform::PathResolver::percentDecode(item.substr(equals + 1));
            if (!value)
                return std::nullopt;
        }
        // Names are compared after decoding and folding, and only the first match counts:
        // "?PlaySessionId=a&playsessionid=b" gives "a".
        if (!found && lowercased(*name) == wanted)
            found = value;
        start = end + 1;
    }
    return found ? *found : std::nullopt;
}

} // namespace

std::shared_ptr<PlayerEventHandler> PlayerEventHandler::make(std::weak_ptr<JSPlayerEventDelegate> jsEventDelegate,
                                                             std::weak_ptr<VideoPresenterDelegate> videoPresenterDelegate,
                                                             Options options) {
    std::shared_ptr<PlayerEventHandler> handler(
        new PlayerEventHandler(std::move(jsEventDelegate), std::move(videoPresenterDelegate), std::move(options)));
    // Observation starts only once a shared_ptr owns the handler, because weak_from_this is empty
    // inside the constructor.
    handler->observeApplicationActivation();
    return handler;
}

// Without options, the handler uses the default notification center and the shared
// ConnectionManager, which is reached through the source on every client lookup.
PlayerEventHandler::PlayerEventHandler(std::weak_ptr<JSPlayerEventDelegate> jsEventDelegate,
                                       std::weak_ptr<VideoPresenterDelegate> videoPresenterDelegate, Options options)
    : jsEventDelegate_(std::move(jsEventDelegate))
    , videoPresenterDelegate_(std::move(videoPresenterDelegate))
    , center_(options.center ? *options.center : platform::NotificationCenter::defaultCenter())
    , connectionManager_(options.connectionManager ? std::move(options.connectionManager)
                                                   : ConnectionManagerSource(&ConnectionManager::sharedInstance)) {}

PlayerEventHandler::~PlayerEventHandler() {
    progressTimer_.cancel();
}

void PlayerEventHandler::observeApplicationActivation() {
    // The closure holds the handler weakly, so the observation does not keep it alive.
    activationObserver_ = center_.observe(std::string(applicationDidBecomeActiveNotification),
                                          [weak = weak_from_this()](const platform::Notification&) {
                                              if (auto self = weak.lock())
                                                  self->handleAppDidBecomeActive();
                                          });
}

std::shared_ptr<JSPlayerEventDelegate> PlayerEventHandler::page() const {
    return jsEventDelegate_.lock();
}

std::shared_ptr<ApiClient> PlayerEventHandler::apiClientFor(const std::string& serverId) const {
    return connectionManager_().apiClient(serverId);
}

void PlayerEventHandler::markSyncDue() {
    // A fresh settings object is used on each call; this runs wherever a file ends, stops, is
    // replaced, the entry changes, or the player shuts down.
    AppSettings().setSyncActive(true);
}

std::optional<std::int64_t> PlayerEventHandler::currentMediaType() const {
    Lock lock(mutex_);
    return currentMediaType_;
}

void PlayerEventHandler::setCurrentMediaType(std::int64_t currentMediaType) {
    Lock lock(mutex_);
    // This runs before currentMediaType_ changes, because onPlaybackStopped reports only while the
    // stored type is still audio (0).
    if (currentMediaType != currentMediaType_ && currentItem_) {
        // The entry belongs to the playback of the other kind. An audio entry's stop is reported
        // now: its file's end comes after the switch, when the new kind no longer reports it. A
        // video entry, never reported, must not become the first entry of the audio's reports.
        onPlaybackStopped(false);
        currentItem_ = nullptr;
    }
    currentMediaType_ = currentMediaType;
    if (auto js = page())
        js->setClient(currentMediaType == 0 ? 1 : 0);
}

void PlayerEventHandler::setPlayer(const std::shared_ptr<Player>& player) {
    Lock lock(mutex_);
    player_ = player;
}

std::shared_ptr<Player> PlayerEventHandler::player() const {
    Lock lock(mutex_);
    return player_;
}

std::int32_t PlayerEventHandler::currentPlaylistPos() const {
    Lock lock(mutex_);
    return currentPlaylistPos_;
}

std::shared_ptr<MediaItem> PlayerEventHandler::currentItem() const {
    Lock lock(mutex_);
    return currentItem_;
}

std::int64_t PlayerEventHandler::currentPositionMs() const {
    Lock lock(mutex_);
    return currentPositionMs_;
}

RepeatMode PlayerEventHandler::currentRepeatMode() const {
    Lock lock(mutex_);
    return currentRepeatMode_;
}

bool PlayerEventHandler::hasProgressTimer() const {
    Lock lock(mutex_);
    // True from the moment a creation is queued on the main queue, before the timer exists.
    return progressTimerPending_ || progressTimer_.isActive();
}

void PlayerEventHandler::handleAppDidBecomeActive() {
    Lock lock(mutex_);
    // Resends the queue and current position to the page on reactivation; nothing is sent without
    // media, with an empty queue, or with an index outside the queue.
    if (!player_ || !player_->hasMedia())
        return;
    const auto queue = player_->getCurrentQueue();
    if (queue.empty())
        return;
    const auto index = player_->getCurrentPlaylistIndex();
    if (!fitsInt32(index) || index < 0 || static_cast<std::size_t>(index) >= queue.size())
        return;
    onPlaylistChanged(queue);
    // If the entry at this index differs from currentItem_, the call also reports the old entry's
    // stop.
    playlistPositionChanged(static_cast<std::int32_t>(index));
}

std::optional<std::string> PlayerEventHandler::playSessionIdForItem(const MediaItem& item) {
    const auto path = item.path();
    // Any path starting with "http" in any case, https included, counts as remote.
    if (startsWith(lowercased(path), "http")) {
        // The player opens one for an entry played again, whatever session its address named.
        if (auto opened = item.openedPlaySessionId())
            return opened;
        return queryValue(path, "playsessionid");
    }
    // A local path carries no address to read. When the item has no local session id, none is
    // returned and the item gets no start, progress or stop report.
    return item.localPlaySessionId();
}

std::string PlayerEventHandler::mediaSourceIdForItem(const MediaItem& item, const std::string& queueSourceId) {
    const auto path = item.path();
    // Only a remote address can name its own media source: a query holding MediaSourceId=abc gives
    // "abc" whatever the queue's source is.
    if (startsWith(lowercased(path), "http"))
        if (auto own = queryValue(path, "mediasourceid"))
            return *own;
    return queueSourceId;
}

std::vector<QueueItem> PlayerEventHandler::nowPlayingQueue(const std::vector<std::shared_ptr<MediaItem>>& entries) {
    std::vector<QueueItem> queue;
    queue.reserve(entries.size());
    // A null entry still takes its slot with an empty id; the third entry gets "playlistItem2",
    // matching positions counted from 0.
    for (std::size_t index = 0; index < entries.size(); ++index)
        queue.emplace_back(entries[index] ? entries[index]->itemId() : std::string(),
                           "playlistItem" + std::to_string(index));
    return queue;
}

std::optional<PlayerEventHandler::ProgressReport> PlayerEventHandler::makeProgressInfo() {
    Lock lock(mutex_);
    // Only audio is reported, and nothing while ended_ is set.
    if (currentMediaType_ != 0 || ended_)
        return std::nullopt;
    // Falls back to the player's current item and keeps it as currentItem_, so later reports name
    // the same entry.
    if (!currentItem_)
        currentItem_ = player_ ? player_->currentMediaItem() : nullptr;
    const auto source = player_ ? player_->currentMediaSource() : nullptr;
    if (!player_ || !currentItem_ || !source || !source->Id()) {
        log("onPlaybackStarted missing required information for progress reporting!", logCategory);
        return std::nullopt;
    }
    const auto playSessionId = playSessionIdForItem(*currentItem_);
    if (!playSessionId)
        return std::nullopt;
    PlaybackProgressInfo info(true, currentItem_->itemId(), mediaSourceIdForItem(*currentItem_, *source->Id()),
                              !player_->isPlaying(), currentPlaylistPos_,
                              static_cast<std::int64_t>(player_->getCurrentQueue().size()), false, *playSessionId,
                              currentRepeatMode_, std::nullopt);
    // Uses the position stored by the last time update or start, not the player's live one.
    info.PositionTicks = ticksFromMs(currentPositionMs_);
    // serverId picks the ApiClient that the report goes through.
    return ProgressReport{std::move(info), currentItem_->serverId()};
}

void PlayerEventHandler::onPlaybackStarted() {
    Lock lock(mutex_);
    // The start report carries the player's live position rather than whatever was stored before
    // this file.
    currentPositionMs_ = player_ ? player_->getCurrentStreamPosition() : 0;
    auto report = makeProgressInfo();
    if (!report)
        return;
    // The queue goes with the start only when the entry at position 0 starts.
    if (player_ && currentPlaylistPos_ == 0)
        report->info.NowPlayingQueue = nowPlayingQueue(player_->getCurrentQueue());
    // Its stop follows, even one that finds no client either and is logged as lost.
    startedItem_ = currentItem_;
    const auto client = apiClientFor(report->serverId);
    if (!client) {
        log("onPlaybackStarted Failed to get ApiClient for item!", logCategory);
        return;
    }
    client->reportPlaybackStart(report->info);
    // Starts only after a start report is sent; a running or queued timer is left as it is.
    startProgressTimer();
}

void PlayerEventHandler::reportPlaybackProgress(ProgressEvent event) {
    Lock lock(mutex_);
    // Progress follows its file's start: the engine unpauses a queue handed over before it loads.
    if (!fileLoaded_)
        return;
    auto report = makeProgressInfo();
    if (!report)
        return;
    // Sent throttled, unlike the start and stop reports.
    report->info.EventName = event;
    const auto client = apiClientFor(report->serverId);
    if (!client) {
        log("reportPlaybackProgress Failed to get ApiClient for item!", logCategory);
        return;
    }
    client->reportPlaybackProgressThrottled(report->info);
}

void PlayerEventHandler::onPlaybackStopped(bool includeQueue) {
    Lock lock(mutex_);
    if (currentMediaType_ != 0 || ended_)
        return;
    if (!currentItem_)
        currentItem_ = player_ ? player_->currentMediaItem() : nullptr;
    const auto source = player_ ? player_->currentMediaSource() : nullptr;
    if (!player_ || !currentItem_ || !source || !source->Id()) {
        log("onPlaybackStopped missing required information for progress reporting!", logCategory);
        return;
    }
    const auto playSessionId = playSessionIdForItem(*currentItem_);
    if (!playSessionId)
        return;
    // Only onPlaybackStarted sets startedItem_, so only an entry whose start was reported gets a
    // stop.
    if (currentItem_ != startedItem_) {
        // The server never heard this play start: it hears nothing of it.
        stopProgressTimer();
        currentItem_ = nullptr;
        return;
    }
    const auto queue = player_->getCurrentQueue();
    PlaybackStopInfo info(currentPlaylistPos_, static_cast<std::int64_t>(queue.size()), currentItem_->itemId(),
                          mediaSourceIdForItem(*currentItem_, *source->Id()), *playSessionId);
    info.PositionTicks = ticksFromMs(currentPositionMs_);
    // includeQueue is true only when called from shutdown.
    if (includeQueue)
        info.NowPlayingQueue = nowPlayingQueue(queue);
    const auto client = apiClientFor(currentItem_->serverId());
    if (!client) {
        log("onPlaybackStopped Failed to get ApiClient for item!", logCategory);
        return;
    }
    client->reportPlaybackStopped(info);
    stopProgressTimer();
    startedItem_ = nullptr;
    currentItem_ = nullptr;
}

bool PlayerEventHandler::reportStoppedAtEnd(std::function<void()> answered) {
    Lock lock(mutex_);
    const bool wasEnded = ended_;
    // Set before anything else, so a second call, or any later audio report, is skipped even when
    // this call finds nothing to report.
    ended_ = true;
    stopProgressTimer();
    // Every report of the loaded file ends with its load (a stop asked for, the file's end, a move
    // to another entry), so a loaded file has not been reported stopped yet.
    const bool audio = currentMediaType_ == 0;
    std::shared_ptr<MediaItem> entry;
    // An entry counts only on the first call and once a file has loaded: audio prefers the tracked
    // entry, while video always asks the player.
    if (player_ && !wasEnded && fileLoaded_)
        entry = audio && currentItem_ ? currentItem_ : player_->currentMediaItem();
    const auto source = entry ? player_->currentMediaSource() : nullptr;
    const auto playSessionId = source && source->Id() ? playSessionIdForItem(*entry) : std::nullopt;
    const auto client = playSessionId ? apiClientFor(entry->serverId()) : nullptr;
    // With no entry, source id, session or client, the caller is answered at once, and false tells
    // it that no report was sent.
    if (!client) {
        if (answered)
            answered();
        return false;
    }
    const auto queue = player_->getCurrentQueue();
    PlaybackStopInfo info(currentPlaylistPos_, static_cast<std::int64_t>(queue.size()), entry->itemId(),
                          mediaSourceIdForItem(*entry, *source->Id()), *playSessionId);
    // Unlike onPlaybackStopped, this takes the player's live position and also reports video.
    info.PositionTicks = ticksFromMs(player_->getCurrentStreamPosition());
    if (audio)
        info.NowPlayingQueue = nowPlayingQueue(queue);
    // answered goes to the client with the report, which is sent with ReportTurn::atOnce.
    client->reportPlaybackStopped(info, std::move(answered), ApiClient::ReportTurn::atOnce);
    startedItem_ = nullptr;
    currentItem_ = nullptr;
    fileLoaded_ = false;
    return true;
}

void PlayerEventHandler::startProgressTimer() {
    Lock lock(mutex_);
    // At most one timer exists: a pending creation or an active timer makes this a no-op.
    if (progressTimerPending_ || progressTimer_.isActive())
        return;
    progressTimerPending_ = true;
    // stopProgressTimer also bumps the generation, so a stale closure returns. For start (1), stop
    // (2), start (3), the first closure sees 3 and returns, and the second creates the timer.
    const auto generation = ++progressTimerGeneration_;
    platform::MainQueue::async([weak = weak_from_this(), generation] {
        const auto self = weak.lock();
        if (!self)
            return;
        Lock lock(self->mutex_);
        // A stop report that came first has withdrawn this creation.
        if (!self->progressTimerPending_ || self->progressTimerGeneration_ != generation)
            return;
        self->progressTimerPending_ = false;
        // The repeating closure also holds the handler weakly and does nothing once the handler is
        // gone.
        self->progressTimer_ = platform::Scheduler::shared().scheduleRepeating(
            std::chrono::duration_cast<std::chrono::milliseconds>(progressInterval), [weak] {
                if (const auto handler = weak.lock())
                    handler->onProgressTimer();
            });
    });
}

void PlayerEventHandler::stopProgressTimer() {
    // Takes no lock itself; each caller already holds mutex_.
    progressTimer_.cancel();
    progressTimer_ = {};
    progressTimerPending_ = false;
    ++progressTimerGeneration_;
}

void PlayerEventHandler::onProgressTimer() {
    reportPlaybackProgress(ProgressEvent::TimeUpdate);
}

void PlayerEventHandler::onTimeUpdate(double position, double, double) {
    Lock lock(mutex_);
    // The page gets the raw value, fractions included.
    if (auto js = page())
        js->onPropertyChange("time-pos", NumberObject(position));
    reportPlaybackProgress(ProgressEvent::TimeUpdate);
    // A position that is no whole number of ms within 64 bits leaves the last good one.
    if (std::isfinite(position) && position > -9.2e18 && position < 9.2e18)
        currentPositionMs_ = static_cast<std::int64_t>(position);
}

void PlayerEventHandler::onCacheUpdateStart(double start, double end) {
    if (auto js = page())
        js->onCacheUpdateWithStart(start, end);
}

void PlayerEventHandler::onDurationChanged(double duration) {
    if (auto js = page())
        js->onPropertyChange("duration", NumberObject(duration));
}

void PlayerEventHandler::onSubtitleDelayChanged(double delay) {
    if (auto js = page())
        js->onPropertyChange("sub-delay", NumberObject(delay));
}

void PlayerEventHandler::onPlaybackRateChanged(double rate) {
    if (auto js = page())
        js->onPropertyChange("speed", NumberObject(rate));
}

void PlayerEventHandler::fileDidLoad() {
    Lock lock(mutex_);
    fileLoaded_ = true;
    // Only video gets its view attached, on the main queue, through a presenter that is held
    // weakly.
    if (currentMediaType_ == 1)
        platform::MainQueue::async([presenter = videoPresenterDelegate_] {
            if (const auto target = presenter.lock())
                target->attachPlayerView();
        });
    if (auto js = page())
        js->onEvent("file-loaded");
    // The start report follows the page's event, with fileLoaded_ already set so that progress can
    // flow.
    onPlaybackStarted();
}

// The first picture after a load (or a seek) is ready: until then the page says the video is on its way.
void PlayerEventHandler::playbackRestarted() {
    Lock lock(mutex_);
    if (auto js = page())
        js->onEvent("playback-restart");
}

void PlayerEventHandler::fileDidEnd() {
    Lock lock(mutex_);
    if (auto js = page())
        js->onEvent("ended");
    // The end sends a stop unless one already went out for this file.
    markSyncDue();
    reportEndOfOpenFile();
}

void PlayerEventHandler::fileDidEndWithErrorCode(std::int32_t) {
    Lock lock(mutex_);
    if (auto js = page())
        js->onEvent("error");
    markSyncDue();
    reportEndOfOpenFile();
}

void PlayerEventHandler::loadWasRefused(std::int32_t) {
    // Unlike the error ends, this only tells the page "error": no sync is marked and no stop is
    // reported.
    if (auto js = page())
        js->onEvent("error");
}

void PlayerEventHandler::reportEndOfOpenFile() {
    // reportStopBeforeEnd sets openFileReported_ while a file is open. For example, after
    // playbackWillStop and then fileDidEnd, only the first sends a stop, and the flags are cleared
    // either way.
    const bool reported = fileOpen_ && openFileReported_;
    fileOpen_ = false;
    fileLoaded_ = false;
    openFileReported_ = false;
    if (!reported)
        onPlaybackStopped(false);
}

void PlayerEventHandler::fileDidEndWithError(std::int32_t, const std::string& reason) {
    Lock lock(mutex_);
    if (auto js = page())
        js->onError(reason);
    markSyncDue();
    reportEndOfOpenFile();
}

void PlayerEventHandler::fileWillStart(const std::shared_ptr<MediaItem>&, const std::optional<std::string>&) {
    Lock lock(mutex_);
    // A new file opens with nothing loaded and no stop yet reported for it.
    fileOpen_ = true;
    fileLoaded_ = false;
    openFileReported_ = false;
    if (auto js = page())
        js->onEvent("start-file");
    if (!player_)
        return;
    const auto index = player_->getCurrentPlaylistIndex();
    // This runs only when the index is unchanged: a different file at the same index then still
    // updates currentItem_ and reports the old entry's stop.
    if (index == currentPlaylistPos_ && fitsInt32(index))
        playlistPositionChanged(static_cast<std::int32_t>(index));
}

void PlayerEventHandler::playbackDidPause() {
    Lock lock(mutex_);
    if (auto js = page())
        js->onPropertyChange("pause", true);
    reportPlaybackProgress(ProgressEvent::Pause);
}

void PlayerEventHandler::playbackDidUnpause() {
    Lock lock(mutex_);
    if (auto js = page())
        js->onPropertyChange("pause", false);
    reportPlaybackProgress(ProgressEvent::Unpause);
}

void PlayerEventHandler::waitingForDataChanged(bool waiting) {
    Lock lock(mutex_);
    if (auto js = page())
        js->onPropertyChange("paused-for-cache", waiting);
}

void PlayerEventHandler::playlistPositionChanged(std::int32_t index) {
    Lock lock(mutex_);
    const auto entry = player_ ? player_->getItemAtPosition(index) : nullptr;
    // With no tracked entry, no stop is sent; a null entry at the index still replaces the tracked
    // one.
    if (currentItem_ && entry != currentItem_) {
        // Told before the end of the file left: the stop names that entry at its own index.
        markSyncDue();
        reportStopBeforeEnd();
        // The next entry's position starts at 0 until a start or time update sets it.
        currentPositionMs_ = 0;
    }
    currentPlaylistPos_ = index;
    currentItem_ = entry;
    const auto js = page();
    if (entry && js)
        js->onPropertyChange("playlistItemId", entry->playlistItemId());
    if (js)
        js->onPropertyChange("playlist-pos", NumberObject(index));
}

void PlayerEventHandler::shutdown() {
    Lock lock(mutex_);
    if (auto js = page())
        js->onEvent("shutdown");
    markSyncDue();
    // The only stop report that carries the queue.
    onPlaybackStopped(true);
    fileOpen_ = false;
    fileLoaded_ = false;
    openFileReported_ = false;
    // Position, entry and repeat mode start over for whatever plays next.
    currentPlaylistPos_ = 0;
    currentItem_ = nullptr;
    currentRepeatMode_ = RepeatMode::RepeatNone;
    // onShutdown does nothing here and runs last, after the state is reset.
    onShutdown();
}

void PlayerEventHandler::onShutdown() {}

void PlayerEventHandler::playbackWillStop() {
    Lock lock(mutex_);
    // A stop is reported only when an entry is tracked, but the page always hears "stopped".
    if (currentItem_) {
        markSyncDue();
        reportStopBeforeEnd();
    }
    if (auto js = page())
        js->onEvent("stopped");
}

void PlayerEventHandler::playbackWillBeReplaced() {
    Lock lock(mutex_);
    // The replaced file's end is never heard: what it would have done is done here.
    if (currentItem_ || fileOpen_)
        markSyncDue();
    if (currentItem_)
        reportStopBeforeEnd();
}

// Clears currentItem_ and fileLoaded_ even when no stop was sent, so nothing more is reported for
// that entry.
void PlayerEventHandler::reportStopBeforeEnd() {
    onPlaybackStopped(false);
    currentItem_ = nullptr;
    fileLoaded_ = false;
    // With no file open there is no later end to guard, so the flag stays false.
    openFileReported_ = fileOpen_;
}

void PlayerEventHandler::onVolumeChanged(std::int64_t level, std::int64_t) {
    if (auto js = page())
        js->notifyVolumeChange(level);
}

void PlayerEventHandler::onRepeatModeChanged(const std::string& mode) {
    Lock lock(mutex_);
    const auto repeatMode = repeatModeFromText(mode);
    // Compared after case folding, so "repeatall" after "RepeatAll" is no change, and an unknown
    // text counts as RepeatNone.
    if (repeatMode == currentRepeatMode_)
        return;
    // The page gets the text as received, not a normalised name.
    if (auto js = page())
        js->onPropertyChange("repeat-mode", mode);
    reportPlaybackProgress(ProgressEvent::RepeatModeChange);
    currentRepeatMode_ = repeatMode;
}

void PlayerEventHandler::onPlaylistChanged(const std::vector<std::shared_ptr<MediaItem>>& items) {
    Lock lock(mutex_);
    const auto js = page();
    // The page first gets the current entry's id, then the whole list.
    if (player_)
        if (const auto current = player_->currentMediaItem(); current && js)
            js->onPropertyChange("playlistItemId", current->playlistItemId());
    if (js)
        js->onPlaylistChanged(items);
}

void PlayerEventHandler::onPlaylistItemRemoved(const std::shared_ptr<MediaItem>& item) {
    if (!item)
        return;
    if (auto js = page())
        js->onPlaylistItemRemovedWithPlaylistItemId(item->playlistItemId());
}

void PlayerEventHandler::onPlaylistItemMoved(const std::string& playlistItemId, std::int64_t newIndex) {
    if (auto js = page())
        js->onPlaylistItemMovedWithPlaylistItemId(playlistItemId, newIndex);
}

} // namespace quro
