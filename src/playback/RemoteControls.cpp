/*
 * Mirrors playback on the desktop's media controls and turns their commands back into player or
 * page actions. The display state (title, times, cover, queue place) arrives either from the
 * page's media session or from the native player's events, which fill fields under `mutex_` and
 * then call `updateNowPlayingWithCurrentItem`. Every change ends in `publishLocked`, which builds
 * one controls state from those fields and posts it to the main queue, where `controls_` shows it.
 * Covers load asynchronously into a small cache, and the queue of a stopped audio playback is kept
 * so that a later "play" can start it again.
 */
#include "playback/RemoteControls.h"

#include "QuroKitModel/MediaItem.h"
#include "connection/ItemFavoritesManager.h"
#include "platform/MainQueue.h"
#include "playback/NowPlayingArtwork.h"
#include "playback/RemotePlayer.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quro {
namespace {

// At most this many covers stay cached; it covers the shown cover and the prefetched next ones.
constexpr std::size_t kImageCacheCountLimit = 15;

// Lowercases ASCII letters only; every other byte, including those of multi-byte characters, is
// kept as it is.
std::string lowercasedAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return text;
}

// Whole milliseconds as the display takes them; values the page cannot mean (negative, not
// finite, beyond any media) show as 0.
std::int64_t wholeMilliseconds(double milliseconds) {
    // The negated test also catches NaN, which fails every comparison; a valid value is truncated,
    // so 1234.9 gives 1234.
    if (!(milliseconds >= 0) || milliseconds > 1e15)
        return 0;
    return static_cast<std::int64_t>(milliseconds);
}

} // namespace

std::shared_ptr<RemoteControls> RemoteControls::make(Dependencies dependencies) {
    // `shared_from_this` and `weak_from_this` work only for an object owned by a shared pointer,
    // so instances come from here.
    auto controls = std::make_shared<RemoteControls>(std::move(dependencies));
    if (controls->dependencies_.makeControls) {
        using Command = platform::MediaControls::Command;
        // The handlers live inside `controls_`, which this object owns, so they capture it weakly;
        // a strong capture would keep it alive for ever, and a command arriving after its end is
        // dropped.
        const std::weak_ptr<RemoteControls> weak = controls;
        platform::MediaControls::Handlers handlers;
        handlers.command = [weak](Command command) {
            if (auto self = weak.lock())
                self->handleCommand(command);
        };
        // The controls give microseconds, and `handleSeek` takes milliseconds: 2,500,000 µs
        // becomes 2500 ms.
        handlers.seek = [weak](std::int64_t offsetUs) {
            if (auto self = weak.lock(); self && self->commandsEnabled())
                self->handleSeek(static_cast<double>(offsetUs) / 1000.0);
        };
        // Microseconds to seconds, which `handleSetPosition` turns into milliseconds again:
        // 2,500,000 µs becomes 2.5 s, then 2500 ms.
        handlers.setPosition = [weak](const std::string&, std::int64_t positionUs) {
            if (auto self = weak.lock(); self && self->commandsEnabled())
                self->handleSetPosition(static_cast<double>(positionUs) / 1e6);
        };
        handlers.setShuffle = [weak](bool shuffle) {
            if (auto self = weak.lock(); self && self->commandsEnabled())
                self->handleShuffleChange(shuffle ? ShuffleType::items : ShuffleType::off);
        };
        handlers.setLoopStatus = [weak](platform::LoopStatus loop) {
            auto self = weak.lock();
            if (!self || !self->likeCommandEnabled())
                return;
            // Track loop repeats one entry, playlist loop repeats all, and any other status turns
            // repeating off.
            self->handleRepeatModeCommand(loop == platform::LoopStatus::track      ? RepeatType::one
                                          : loop == platform::LoopStatus::playlist ? RepeatType::all
                                                                                   : RepeatType::off);
        };
        controls->controls_ = controls->dependencies_.makeControls(std::move(handlers));
    }
    // Commands start enabled, and the first publish goes out from here.
    controls->registerRemoteControlEventHandlers();
    return controls;
}

RemoteControls::RemoteControls(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {
    imageCache_.setCountLimit(kImageCacheCountLimit);
}

RemoteControls::~RemoteControls() = default;

void RemoteControls::setPlayer(const std::shared_ptr<Player>& player) {
    {
        std::lock_guard lock(mutex_);
        // The same player again (each page request makes the native player current) still plays
        // its video.
        if (player_.lock() != player)
            nativeVideo_.reset();
        player_ = player;
        stopped_.reset();
    }
    // The delegate is added outside the lock; a new player forgets the native video and the
    // stopped playback, as neither is its own.
    if (player)
        player->addDelegate(shared_from_this());
}

void RemoteControls::setPlaybackContext(const std::optional<std::string>& context) {
    std::lock_guard lock(mutex_);
    currentPlaybackContext_ = context;
}

std::shared_ptr<Player> RemoteControls::currentPlayer() const {
    std::lock_guard lock(mutex_);
    return player_.lock();
}

// ---- the page's media session ----

void RemoteControls::updateMediaSession(const MediaSessionUpdate& update) {
    // A page session means something plays: commands are enabled again and any stopped playback is
    // forgotten.
    registerRemoteControlEventHandlers();
    {
        std::lock_guard lock(mutex_);
        paused_ = update.paused;
    }
    updateNowPlayingInfo(update.artist, update.title, update.album, update.duration, update.currentTime,
                         update.coverUrl, update.paused);
}

void RemoteControls::hideMediaSession() {
    unregisterRemoteControlEventHandlers();
    clearNowPlayingInfo();
}

void RemoteControls::setVideoHasNext(const std::string& itemId, bool hasNext) {
    std::lock_guard lock(mutex_);
    // Kept even when it names another item; `videoHasNextLocked` uses it only for the video that
    // plays, and only then does the display change.
    videoNext_ = VideoNext{itemId, hasNext};
    if (nativeVideo_ == itemId)
        publishLocked();
}

// ---- the display ----

void RemoteControls::updateNowPlayingInfo(const std::optional<std::string>& artist, const std::string& title,
                                          const std::string& album, double durationMs, double currentTimeMs,
                                          const std::string& coverUrl, bool paused, std::int64_t queueIndex,
                                          std::int64_t queueCount) {
    NowPlaying info;
    info.artist = artist;
    info.title = title;
    info.album = album;
    info.durationMs = wholeMilliseconds(durationMs);
    info.elapsedMs = wholeMilliseconds(currentTimeMs);
    // The display knows only playing at normal speed or paused; the real speed goes out as
    // `speed_`.
    info.rate = paused ? 0.0 : 1.0;
    // The queue place is kept only when it lies inside the queue: index 3 of 3 entries is dropped,
    // and the next and previous buttons are then not limited by it.
    if (queueIndex >= 0 && queueIndex < queueCount) {
        info.queueIndex = queueIndex;
        info.queueCount = queueCount;
    }
    bool load = false;
    {
        std::lock_guard lock(mutex_);
        // A new cover is shown at once from the cache, or the old one is cleared and a load
        // begins, except for an empty address; the same address as before starts no second load.
        if (coverUrl != coverImageUrl_) {
            if (auto cached = imageCache_.objectForKey(coverUrl)) {
                coverImage_ = *cached;
            } else {
                coverImage_.reset();
                load = !coverUrl.empty();
            }
            coverImageUrl_ = coverUrl;
        }
        info.artwork = coverImage_;
        nowPlaying_ = std::move(info);
        publishLocked();
    }
    // Started outside the lock, as the loader's callback takes the lock itself in `artworkLoaded`.
    if (load)
        startArtworkLoad(coverUrl);
}

void RemoteControls::updateNowPlayingWithCurrentItem() {
    std::shared_ptr<MediaItem> item;
    double duration = 0;
    double position = 0;
    bool paused = false;
    std::int64_t index = 0;
    std::int64_t count = 0;
    {
        // The fields are copied under the lock and the display updated after it is released,
        // because `updateNowPlayingInfo` locks again; without a current item nothing changes.
        std::lock_guard lock(mutex_);
        if (!currentItem_)
            return;
        item = currentItem_;
        duration = duration_;
        position = position_;
        paused = paused_;
        index = currentQueueIndex_;
        count = currentQueueCount_;
    }
    updateNowPlayingInfo(item->artist(), item->title(), item->album(), duration, position, item->coverUrl(), paused,
                         index, count);
}

void RemoteControls::clearNowPlayingInfo() {
    std::lock_guard lock(mutex_);
    nowPlaying_.reset();
    coverImage_.reset();
    // With the address forgotten, the next update with any cover takes it from the cache or loads
    // it again.
    coverImageUrl_.clear();
    publishLocked();
}

void RemoteControls::startArtworkLoad(const std::string& coverUrl) {
    const auto load = dependencies_.loadImage ? dependencies_.loadImage : ArtworkLoader(&NowPlayingArtwork::load);
    // The answer comes back later and possibly after this object is gone; it is then dropped.
    load(coverUrl, [weak = weak_from_this(), coverUrl](std::optional<std::string> artUrl) {
        if (auto self = weak.lock())
            self->artworkLoaded(coverUrl, artUrl);
    });
}

void RemoteControls::artworkLoaded(const std::string& coverUrl, const std::optional<std::string>& artUrl) {
    std::lock_guard lock(mutex_);
    // A later update may have moved on to another cover: this image is no longer the one shown.
    if (coverUrl != coverImageUrl_)
        return;
    coverImage_ = artUrl;
    // A failed load (no address) is not cached, so the same cover is tried again when it is next
    // shown.
    if (artUrl)
        imageCache_.setObject(*artUrl, coverUrl);
    if (nowPlaying_)
        nowPlaying_->artwork = artUrl;
    publishLocked();
}

void RemoteControls::prefetch(const std::string& coverUrl) {
    {
        std::lock_guard lock(mutex_);
        // Prefetching only fills the cache and never changes the display; a cover already cached
        // or without an address is skipped.
        if (coverUrl.empty() || imageCache_.objectForKey(coverUrl))
            return;
    }
    const auto load = dependencies_.loadImage ? dependencies_.loadImage : ArtworkLoader(&NowPlayingArtwork::load);
    load(coverUrl, [weak = weak_from_this(), coverUrl](std::optional<std::string> artUrl) {
        auto self = weak.lock();
        if (!self || !artUrl)
            return;
        std::lock_guard lock(self->mutex_);
        self->imageCache_.setObject(*artUrl, coverUrl);
    });
}

// Must run with `mutex_` held, as it reads the shared state; without controls it sends nothing.
void RemoteControls::publishLocked() {
    if (!dependencies_.makeControls)
        return;
    platform::MediaControlsState state;
    if (nowPlaying_) {
        const auto& shown = *nowPlaying_;
        // The track id changes when this key does: another queue entry or other title, album or
        // artist. The first entry shown gets number 1, and the same entry published again keeps
        // its id.
        const std::string key = (currentItem_ ? currentItem_->playlistItemId() : std::string()) + '\n' + shown.title +
                                '\n' + shown.album + '\n' + shown.artist.value_or("");
        if (key != shownEntryKey_) {
            shownEntryKey_ = key;
            ++shownEntryNumber_;
        }
        platform::NowPlayingInfo info;
        info.trackId = "/org/quro/client/track/" + std::to_string(shownEntryNumber_);
        info.title = shown.title;
        info.album = shown.album;
        info.artist = shown.artist;
        // An unknown or zero duration sends no length at all.
        if (shown.durationMs > 0)
            info.lengthUs = shown.durationMs * 1000;
        info.artUrl = shown.artwork;
        // The liked state is shown only while car commands are offered.
        if (carCommandsEnabled_)
            info.liked = likeActive_;
        state.nowPlaying = std::move(info);
        state.status = shown.rate == 0.0 ? platform::PlaybackStatus::paused : platform::PlaybackStatus::playing;
        state.positionUs = shown.elapsedMs * 1000;
        state.rate = speed_;
    }
    state.shuffle = shuffleType_ != ShuffleType::off;
    state.loop = repeatType_ == RepeatType::one   ? platform::LoopStatus::track
                 : repeatType_ == RepeatType::all ? platform::LoopStatus::playlist
                                                  : platform::LoopStatus::none;
    // All five commands follow the registration; "play" is offered also while a stopped playback
    // waits, as it starts that again.
    state.canGoNext = state.canGoPrevious = state.canPlay = state.canPause = state.canSeek = registeredForCommands_;
    state.canPlay = state.canPlay || stopped_.has_value();
    if (nativeVideo_) {
        // Previous always does something: the episode before, or the start of this one.
        state.canGoNext = state.canGoNext && videoHasNextLocked();
    } else if (nowPlaying_ && nowPlaying_->queueIndex && nowPlaying_->queueCount) {
        // Going past either end of the native queue plays nothing, yet the player would resume first.
        state.canGoNext = state.canGoNext && *nowPlaying_->queueIndex + 1 < *nowPlaying_->queueCount;
        state.canGoPrevious = state.canGoPrevious && *nowPlaying_->queueIndex > 0;
    }
    // The state is copied into the task, so the main queue shows what was true when it was built;
    // the task does nothing once this object or its controls are gone.
    auto show = [weak = weak_from_this(), state] {
        if (auto self = weak.lock(); self && self->controls_)
            self->controls_->publish(state);
    };
    if (dependencies_.postToMain)
        dependencies_.postToMain(std::move(show));
    else
        platform::MainQueue::async(std::move(show));
}

// ---- commands ----

bool RemoteControls::isCarPlay() const {
    std::lock_guard lock(mutex_);
    return isCarPlayLocked();
}

bool RemoteControls::isCarPlayLocked() const {
    // Car commands come either from the desktop dependency or from a playback context of "carplay"
    // in any ASCII case.
    return dependencies_.desktopOffersCarCommands ||
           (currentPlaybackContext_ && lowercasedAscii(*currentPlaybackContext_) == "carplay");
}

void RemoteControls::registerRemoteControlEventHandlers() {
    std::lock_guard lock(mutex_);
    // Something plays: "play" is its command now.
    stopped_.reset();
    // Publishes only when the flag changes; re-registering while already enabled sends nothing
    // here.
    if (!registeredForCommands_) {
        registeredForCommands_ = true;
        publishLocked();
    }
    registerCarPlayEventHandlersLocked();
}

void RemoteControls::registerCarPlayEventHandlers() {
    std::lock_guard lock(mutex_);
    registerCarPlayEventHandlersLocked();
}

void RemoteControls::registerCarPlayEventHandlersLocked() {
    const bool enabled = isCarPlayLocked();
    // A change of the car flag changes the liked field and the favourite command, so it is
    // published.
    if (enabled != carCommandsEnabled_) {
        carCommandsEnabled_ = enabled;
        publishLocked();
    }
}

void RemoteControls::unregisterRemoteControlEventHandlers() {
    std::lock_guard lock(mutex_);
    // Both flags go off together, so the favourite command is disabled too until commands are
    // registered again.
    if (!registeredForCommands_)
        return;
    registeredForCommands_ = false;
    carCommandsEnabled_ = false;
    publishLocked();
}

void RemoteControls::handleCommand(platform::MediaControls::Command command) {
    using Command = platform::MediaControls::Command;
    // While commands are disabled only "play" does anything: it restarts the remembered stopped
    // playback; every other command is dropped.
    if (!commandsEnabled()) {
        if (command == Command::play)
            playStoppedAgain();
        return;
    }
    switch (command) {
    case Command::playPause:
        handlePlayPause();
        break;
    case Command::play:
        handlePlay();
        break;
    case Command::pause:
        handlePause();
        break;
    case Command::stop:
        handleStop();
        break;
    case Command::next:
        handleNextTrack();
        break;
    case Command::previous:
        handlePreviousTrack();
        break;
    case Command::toggleFavorite:
        // The favourite toggle works only with car commands on; raise needs its dependency.
        if (likeCommandEnabled())
            handleLikeCommand();
        break;
    case Command::raise:
        if (dependencies_.raise)
            dependencies_.raise();
        break;
    }
}

void RemoteControls::handlePlayPause() {
    // Every player command does nothing without a current player.
    if (auto player = currentPlayer())
        player->playPause();
}

void RemoteControls::handlePlay() {
    if (auto player = currentPlayer())
        player->unpause();
}

void RemoteControls::handlePause() {
    if (auto player = currentPlayer())
        player->pause();
}

void RemoteControls::handleNextTrack() {
    // For a native video the page chooses the next or previous episode; otherwise the player moves
    // in its queue.
    if (sendToPageForVideo("nextTrack"))
        return;
    if (auto player = currentPlayer())
        player->nextTrack();
}

void RemoteControls::handlePreviousTrack() {
    if (sendToPageForVideo("previousTrack"))
        return;
    if (auto player = currentPlayer())
        player->prevTrack();
}

bool RemoteControls::sendToPageForVideo(const std::string& remoteEvent) {
    // The page is locked before `mutex_` is taken, and the script is sent after the lock is
    // released. Answers whether the event was dealt with, so that the player then does nothing.
    auto page = dependencies_.page.lock();
    {
        std::lock_guard lock(mutex_);
        if (!nativeVideo_ || !page)
            return false;
        // Not offered: nothing to play, and the player's own next would only unpause the video.
        if (remoteEvent == "nextTrack" && !videoHasNextLocked())
            return true;
    }
    page->respondToWebview(RemotePlayer::remoteEventScript(remoteEvent));
    return true;
}

bool RemoteControls::videoHasNextLocked() const {
    // The page's hint counts only when it names the very video that plays.
    return nativeVideo_ && videoNext_ && videoNext_->itemId == *nativeVideo_ && videoNext_->hasNext;
}

void RemoteControls::handleSetPosition(double positionSeconds) {
    // Seconds from the controls, milliseconds for the player.
    if (auto player = currentPlayer())
        player->setPosition(NumberObject(positionSeconds * 1000.0));
}

void RemoteControls::playStoppedAgain() {
    std::optional<Stopped> stopped;
    {
        std::lock_guard lock(mutex_);
        // The stopped playback is taken once: a second "play" without a new stop does nothing. The
        // publish withdraws the extra "play" offer.
        stopped = std::exchange(stopped_, std::nullopt);
        if (stopped)
            publishLocked();
    }
    auto player = currentPlayer();
    if (!stopped || !player)
        return;
    // From the start of the entry that was playing, as a stopped player starts again.
    player->playAudio(stopped->items, false, stopped->source, stopped->index, 0);
}

void RemoteControls::rememberStopped(std::int64_t index) {
    // The player is asked outside the lock; only its audio queue is remembered.
    auto player = currentPlayer();
    // A video is the page's to start again, with its own choices.
    if (!player || player->currentMediaType() != 0)
        return;
    const auto source = player->currentMediaSource();
    std::lock_guard lock(mutex_);
    // Nothing is kept without a current item or when the index lies outside the queue; the queue
    // is copied, as `endPlayback` clears it right after.
    if (!currentItem_ || index < 0 || index >= static_cast<std::int64_t>(queue_.size()))
        return;
    stopped_ = Stopped{queue_, static_cast<std::int32_t>(index), source};
}

void RemoteControls::handleStop() {
    if (auto player = currentPlayer())
        player->stop(NumberObject(false));
}

void RemoteControls::handleSeek(double offsetMs) {
    if (auto player = currentPlayer())
        player->seekRelative(NumberObject(offsetMs));
}

void RemoteControls::handleShuffleChange(ShuffleType type) {
    auto player = currentPlayer();
    if (!player)
        return;
    // Any shuffle type but off turns shuffling on and is stored as collections.
    const bool on = type != ShuffleType::off;
    player->setShuffleOn(on);
    std::lock_guard lock(mutex_);
    shuffleType_ = on ? ShuffleType::collections : ShuffleType::off;
    publishLocked();
}

void RemoteControls::handleLikeCommand() {
    std::shared_ptr<MediaItem> item;
    bool active = false;
    {
        std::lock_guard lock(mutex_);
        item = currentItem_;
        // The request asks for the opposite of the liked state read here; the completion then
        // shows what the server answered.
        active = likeActive_;
    }
    if (!item)
        return;
    auto completion = [weak = weak_from_this()](bool isFavorite) {
        auto self = weak.lock();
        if (!self)
            return;
        std::lock_guard lock(self->mutex_);
        self->likeActive_ = isFavorite;
        self->publishLocked();
    };
    if (dependencies_.setFavorite)
        dependencies_.setFavorite(item->serverId(), item->itemId(), !active, std::move(completion));
    else
        ItemFavoritesManager::setItemFavoriteWithServerId(item->serverId(), item->itemId(), !active,
                                                          std::move(completion));
}

void RemoteControls::handleRepeatModeCommand(RepeatType type) {
    auto player = currentPlayer();
    if (!player)
        return;
    // The player's mode names; `repeatType_` changes only when the player reports a mode through
    // `onRepeatModeChanged`.
    switch (type) {
    case RepeatType::off:
        player->setRepeatMode("RepeatNone");
        break;
    case RepeatType::one:
        player->setRepeatMode("RepeatOne");
        break;
    case RepeatType::all:
        player->setRepeatMode("RepeatAll");
        break;
    }
}

void RemoteControls::queryFavorite(const std::shared_ptr<MediaItem>& item) {
    auto completion = [weak = weak_from_this(), item](bool isFavorite) {
        auto self = weak.lock();
        if (!self)
            return;
        std::lock_guard lock(self->mutex_);
        // The answer belongs to the item asked about; a later file has its own question.
        if (self->currentItem_ != item)
            return;
        self->likeActive_ = isFavorite;
        self->publishLocked();
    };
    if (dependencies_.isFavorite)
        dependencies_.isFavorite(item->serverId(), item->itemId(), std::move(completion));
    else
        ItemFavoritesManager::isItemFavoriteWithServerId(item->serverId(), item->itemId(), std::move(completion));
}

// ---- the native player's events ----

void RemoteControls::playbackDidPause() {
    {
        std::lock_guard lock(mutex_);
        // Shown paused at once, unlike an unpause, which waits for the next time update.
        paused_ = true;
    }
    updateNowPlayingWithCurrentItem();
}

// Shown playing from the next time update, which comes once the engine's clock runs again.
void RemoteControls::playbackDidUnpause() {
    std::lock_guard lock(mutex_);
    paused_ = false;
}

void RemoteControls::onDurationChanged(double duration) {
    {
        std::lock_guard lock(mutex_);
        duration_ = duration;
    }
    updateNowPlayingWithCurrentItem();
}

// Every time update sets the display's position afresh: between updates the desktop runs it on with
// its own clock, which goes on while the engine's stands (its output starting, a stall), so it is
// taken back to the engine's each time.
void RemoteControls::onTimeUpdate(double position, double, double) {
    {
        std::lock_guard lock(mutex_);
        position_ = position;
    }
    updateNowPlayingWithCurrentItem();
}

void RemoteControls::onPlaybackRateChanged(double rate) {
    {
        std::lock_guard lock(mutex_);
        // A rate that is not positive (or is NaN) or has not changed publishes nothing.
        if (!(rate > 0) || rate == speed_)
            return;
        speed_ = rate;
    }
    // From the latest position, so that the desktop's clock runs on from where the media is.
    updateNowPlayingWithCurrentItem();
}

void RemoteControls::fileWillStart(const std::shared_ptr<MediaItem>&, const std::optional<std::string>&) {
    // The player's own current entry, not the argument, as the display follows the queue.
    auto player = currentPlayer();
    // Its video is native only for a local player with media type 1; an item without one gives an
    // empty id.
    auto item = player ? player->currentMediaItem() : nullptr;
    const bool video = player && player->isLocalPlayer() && player->currentMediaType() == 1;
    {
        std::lock_guard lock(mutex_);
        currentItem_ = item;
        // Not liked until `queryFavorite` answers for this item.
        likeActive_ = false;
        if (video)
            nativeVideo_ = item ? item->itemId() : std::string();
        else
            nativeVideo_.reset();
    }
    registerRemoteControlEventHandlers();
    registerCarPlayEventHandlers();
    {
        std::lock_guard lock(mutex_);
        paused_ = false;
        // The file before's position is not this file's.
        position_ = 0;
    }
    // One display update after both registrations, with the new item at position 0 and playing.
    updateNowPlayingWithCurrentItem();
    // The favourite is asked for only while the command to change it is offered.
    if (item && likeCommandEnabled())
        queryFavorite(item);
}

void RemoteControls::playlistPositionChanged(std::int32_t index) {
    std::int64_t left = 0;
    {
        std::lock_guard lock(mutex_);
        // The index left is kept: a negative position ends playback and remembers that entry, so
        // going from 4 to -1 remembers 4.
        left = std::exchange(currentQueueIndex_, index);
    }
    if (index < 0) {
        if (currentItem())
            endPlayback(left);
        return;
    }
    updateNowPlayingWithCurrentItem();
    auto player = currentPlayer();
    // The maximum index is skipped because adding one to it would overflow.
    if (!player || index == std::numeric_limits<std::int32_t>::max())
        return;
    // The next entry's cover is loaded ahead, so it shows at once when that entry starts.
    if (auto next = player->getItemAtPosition(index + 1))
        prefetch(next->coverUrl());
}

void RemoteControls::onPlaylistChanged(const std::vector<std::shared_ptr<MediaItem>>& items) {
    {
        std::lock_guard lock(mutex_);
        currentQueueCount_ = static_cast<std::int64_t>(items.size());
        queue_ = items;
    }
    updateNowPlayingWithCurrentItem();
}

void RemoteControls::onRepeatModeChanged(const std::string& mode) {
    const auto lowered = lowercasedAscii(mode);
    std::lock_guard lock(mutex_);
    // Compared in any ASCII case; a mode that is neither "RepeatOne" nor "RepeatAll" counts as
    // off.
    repeatType_ = lowered == "repeatone" ? RepeatType::one : lowered == "repeatall" ? RepeatType::all : RepeatType::off;
    publishLocked();
}

void RemoteControls::shutdown() {
    std::int64_t index = 0;
    {
        std::lock_guard lock(mutex_);
        index = currentQueueIndex_;
    }
    endPlayback(index);
}

void RemoteControls::endPlayback(std::int64_t index) {
    // Runs first, while the queue, the item and the index still hold the playback that ends.
    rememberStopped(index);
    unregisterRemoteControlEventHandlers();
    // The display and commands go away before the fields reset; afterwards the display is cleared
    // and published once more.
    clearNowPlayingInfo();
    {
        std::lock_guard lock(mutex_);
        currentItem_.reset();
        paused_ = false;
        speed_ = 1.0;
        position_ = 0;
        duration_ = 0;
        currentQueueIndex_ = 0;
        currentQueueCount_ = 0;
        queue_.clear();
        nativeVideo_.reset();
    }
    clearNowPlayingInfo();
}

// ---- state ----

std::optional<RemoteControls::NowPlaying> RemoteControls::nowPlaying() const {
    std::lock_guard lock(mutex_);
    return nowPlaying_;
}

bool RemoteControls::commandsEnabled() const {
    std::lock_guard lock(mutex_);
    return registeredForCommands_;
}

bool RemoteControls::likeCommandEnabled() const {
    std::lock_guard lock(mutex_);
    // Favourites need both general and car commands.
    return registeredForCommands_ && carCommandsEnabled_;
}

bool RemoteControls::likeActive() const {
    std::lock_guard lock(mutex_);
    return likeActive_;
}

RemoteControls::ShuffleType RemoteControls::shuffleType() const {
    std::lock_guard lock(mutex_);
    return shuffleType_;
}

RemoteControls::RepeatType RemoteControls::repeatType() const {
    std::lock_guard lock(mutex_);
    return repeatType_;
}

bool RemoteControls::paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

std::shared_ptr<MediaItem> RemoteControls::currentItem() const {
    std::lock_guard lock(mutex_);
    return currentItem_;
}

} // namespace quro
