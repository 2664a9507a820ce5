// The native player's play queue, transport, queries and shutdown.
#include "playback/NativeMpvPlayer.h"

#include "QuroKitModel/MediaItem.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "playback/MpvMediaAddress.h"
#include "playback/PlayerArguments.h"
#include "playback/MpvLibrary.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace quro {
namespace {

// Builds the decimal text used both in engine property paths and in playlist command arguments;
// for example, index 2 gives the path "playlist/2/filename".
std::string indexText(std::int64_t index) {
    return std::to_string(index);
}

} // namespace

// ---- queries ----

std::string NativeMpvPlayer::fileAt(std::int64_t index, bool* found) const {
    // Reads the engine's filename for the entry and passes it through requestedAddress, so the
    // result can be looked up among the itemsMetadata_ keys that appendItems writes. `found` must
    // point to a flag. It is false, and the result is empty, when the engine has no entry at that
    // index.
    const auto file = readString("playlist/" + indexText(index) + "/filename");
    *found = file.has_value();
    return file ? requestedAddress(*file) : std::string();
}

// Gives null when there is no engine, when the engine has no entry at the index, or when the
// entry's address has no metadata. The engine is read before stateMutex_ is taken, so the lock
// covers only the map lookup.
std::shared_ptr<MediaItem> NativeMpvPlayer::getItemAtPosition(std::int32_t index) const {
    if (!isInitialized_)
        return nullptr;
    bool found = false;
    const auto file = fileAt(index, &found);
    if (!found)
        return nullptr;
    std::lock_guard lock(stateMutex_);
    const auto item = itemsMetadata_.find(file);
    return item == itemsMetadata_.end() ? nullptr : item->second;
}

std::shared_ptr<MediaItem> NativeMpvPlayer::currentMediaItem() const {
    // With no engine, the answer comes from stoppedQueue_. shutdownEngine fills it only while the
    // shutdown listeners run, so at any other time this gives null. An index outside the saved
    // items also gives null.
    if (!isInitialized_) {
        std::lock_guard lock(stateMutex_);
        if (!stoppedQueue_ || stoppedQueue_->index < 0 ||
            stoppedQueue_->index >= static_cast<std::int64_t>(stoppedQueue_->items.size()))
            return nullptr;
        return stoppedQueue_->items[static_cast<std::size_t>(stoppedQueue_->index)];
    }
    // A missing or negative playlist-pos means the engine has no current entry.
    const auto position = readInt64("playlist-pos");
    if (!position || *position < 0)
        return nullptr;
    return getItemAtPosition(static_cast<std::int32_t>(*position));
}

std::vector<std::shared_ptr<MediaItem>> NativeMpvPlayer::getCurrentQueue() const {
    std::vector<std::shared_ptr<MediaItem>> items;
    // Like currentMediaItem, with no engine this answers only from the queue saved for the
    // shutdown listeners, and otherwise gives an empty list.
    if (!isInitialized_) {
        std::lock_guard lock(stateMutex_);
        return stoppedQueue_ ? stoppedQueue_->items : items;
    }
    // Entries whose address has no metadata are skipped. The result can therefore be shorter than
    // playlist-count, and its positions then no longer match the engine's indexes.
    const auto count = readInt64("playlist-count").value_or(0);
    for (std::int64_t index = 0; index < count; ++index)
        if (auto item = getItemAtPosition(static_cast<std::int32_t>(index)))
            items.push_back(std::move(item));
    return items;
}

std::int64_t NativeMpvPlayer::getCurrentPlaylistIndex() const {
    if (!isInitialized_) {
        std::lock_guard lock(stateMutex_);
        return stoppedQueue_ ? stoppedQueue_->index : -1;
    }
    return readInt64("playlist-pos").value_or(-1);
}

bool NativeMpvPlayer::isPlaying() const {
    if (!isInitialized_)
        return false;
    // Comparing the optional with false holds only when the flag was read and is false, so an
    // unreadable core-idle counts as not playing.
    return readFlag("core-idle") == false;
}

bool NativeMpvPlayer::hasMedia() const {
    if (!isInitialized_)
        return false;
    // An unreadable idle-active counts as idle, so it reports no media.
    return !readFlag("idle-active").value_or(true);
}

bool NativeMpvPlayer::hasMedia(std::int64_t mediaType) const {
    return hasMedia() && mediaType == currentMediaType_;
}

std::int64_t NativeMpvPlayer::getCurrentStreamPosition() const {
    if (!isInitialized_)
        return 0;
    std::shared_lock lock(engineMutex_);
    double seconds = 0;
    // Without a handle this takes the error path with MPV_ERROR_UNINITIALIZED. An error is printed
    // and gives 0.
    const int result =
        mpv_ ? libmpv().mpv_get_property(mpv_, "playback-time", MPV_FORMAT_DOUBLE, &seconds) : MPV_ERROR_UNINITIALIZED;
    if (result < 0) {
        std::printf("%s mpv API error: %s\n", "-[NativeMpvPlayer getCurrentStreamPosition]", libmpv().mpv_error_string(result));
        std::fflush(stdout);
        return 0;
    }
    // Negative times are raised to 0, and seconds become milliseconds truncated toward zero; for
    // example, 12.3456 s gives 12345.
    return static_cast<std::int64_t>(std::max(seconds, 0.0) * 1000);
}

// ---- queue changes ----

void NativeMpvPlayer::announceQueue() {
    // The queue is read once, and the same list goes to every listener.
    const auto items = getCurrentQueue();
    delegates_.forEach([&](PlayerEventDelegate& listener) { listener.onPlaylistChanged(items); });
}

void NativeMpvPlayer::queueItems(const std::vector<std::shared_ptr<MediaItem>>& items, bool next) {
    if (next)
        queueItemsNext(items);
    else
        queueItems(items);
}

// Returns how many loads succeeded; queueItemsNext moves exactly that many entries. Null items and
// items without a playable address are skipped without counting. The metadata is keyed by address,
// so a repeated address keeps the later item.
std::int64_t NativeMpvPlayer::appendItems(const std::vector<std::shared_ptr<MediaItem>>& items) {
    std::int64_t appended = 0;
    for (const auto& item : items) {
        // Only files inside Documents and web streams reach the engine.
        const auto address = item ? playableAddress(item->path(), platform::DataRoot::documents()) : std::nullopt;
        if (!address)
            continue;
        const auto& path = *address;
        {
            std::lock_guard lock(stateMutex_);
            itemsMetadata_[path] = item;
        }
        if (loadOrReport({path, "append", {}}))
            ++appended;
    }
    return appended;
}

void NativeMpvPlayer::queueItems(const std::vector<std::shared_ptr<MediaItem>>& items) {
    // The items are copied into the task because it may run after this call returns.
    whenInitialized([items](NativeMpvPlayer& self) {
        self.appendItems(items);
        self.announceQueue();
    });
}

void NativeMpvPlayer::queueItemsNext(const std::vector<std::shared_ptr<MediaItem>>& items) {
    whenInitialized([items](NativeMpvPlayer& self) {
        // Read here, in request order. "playlist-pos-1" is -1 without a current entry.
        const auto count = self.readInt64("playlist-count").value_or(0);
        const auto position = self.readInt64("playlist-pos-1").value_or(0);
        const auto appended = self.appendItems(items);
        // The current entry is the last one, or there is none: the items stay at the end.
        if (position > 0 && position < count) {
            for (std::int64_t moved = 0; moved < appended; ++moved)
                self.movePlaylistItemFromIndex(static_cast<std::int32_t>(count + moved),
                                               static_cast<std::int32_t>(position + moved));
        }
        self.announceQueue();
    });
}

void NativeMpvPlayer::removeFromPlaylistAtIndex(std::int32_t index) {
    whenInitialized([index](NativeMpvPlayer& self) {
        bool found = false;
        // The address and metadata are taken before playlist-remove, because afterwards this index
        // names the next entry.
        const auto file = self.fileAt(index, &found);
        if (!found)
            return;
        std::shared_ptr<MediaItem> removed;
        {
            std::lock_guard lock(self.stateMutex_);
            // Metadata is keyed by address, so erasing it also drops it for any other queue entry
            // with the same address.
            if (const auto item = self.itemsMetadata_.find(file); item != self.itemsMetadata_.end()) {
                removed = item->second;
                self.itemsMetadata_.erase(item);
            }
        }
        self.command({"playlist-remove", indexText(index)});
        self.forgetUnusedRelayAddresses();
        // Listeners get the new queue before the removal notice, and the removal notice only when
        // metadata existed.
        self.announceQueue();
        if (removed)
            self.delegates_.forEach([&](PlayerEventDelegate& listener) { listener.onPlaylistItemRemoved(removed); });
    });
}

void NativeMpvPlayer::movePlaylistItemFromIndex(std::int32_t from, std::int32_t to) {
    whenInitialized([from, to](NativeMpvPlayer& self) {
        // The engine puts the moved entry before its target entry.
        const std::int64_t target = to > from ? std::int64_t{to} + 1 : to;
        // Read before the move, since afterwards `from` names another entry.
        const auto moved = self.getItemAtPosition(from);
        self.command({"playlist-move", indexText(from), indexText(target)});
        self.announceQueue();
        if (moved) {
            const auto playlistItemId = moved->playlistItemId();
            self.delegates_.forEach(
                [&](PlayerEventDelegate& listener) { listener.onPlaylistItemMoved(playlistItemId, to); });
        }
    });
}

// ---- transport ----

void NativeMpvPlayer::playAtIndex(const NumberObject& index) {
    whenInitialized([position = index.longLongValue()](NativeMpvPlayer& self) {
        self.setPropertyNow("playlist-pos", position);
        // Only once the engine has left the entry: a load let go before would stream it.
        self.releaseWaitingLoads();
    });
}

void NativeMpvPlayer::playPause() {
    // "cycle pause" toggles the engine's pause flag.
    whenInitialized([](NativeMpvPlayer& self) { self.commandOrEnd({"cycle", "pause"}); });
}

void NativeMpvPlayer::pause() {
    setProperty("pause", true);
}

void NativeMpvPlayer::unpause() {
    setProperty("pause", false);
}

void NativeMpvPlayer::nextTrack() {
    // Anything not playing, including a player without an engine, is asked to unpause first, so
    // skipping from a paused state resumes playback.
    if (!isPlaying())
        unpause();
    whenInitialized([](NativeMpvPlayer& self) {
        // Beyond the queue's ends the engine stays where it is: the waiting load is still the one to play.
        if (self.command({"playlist-next"}) >= 0)
            self.releaseWaitingLoads();
    });
}

void NativeMpvPlayer::prevTrack() {
    if (!isPlaying())
        unpause();
    whenInitialized([](NativeMpvPlayer& self) {
        // Beyond the queue's ends the engine stays where it is: the waiting load is still the one to play.
        if (self.command({"playlist-prev"}) >= 0)
            self.releaseWaitingLoads();
    });
}

void NativeMpvPlayer::seek(const std::string& offset) {
    whenInitialized([offset](NativeMpvPlayer& self) {
        // The offset is in seconds and is relative to the current time; seeking is skipped while
        // the stream is being recorded.
        if (!self.isStreamRecording())
            self.command({"seek", offset, "relative+exact"});
    });
}

void NativeMpvPlayer::seekRelative(const NumberObject& offset) {
    // Milliseconds become whole seconds by integer division truncating toward zero: 1500 gives
    // "1", -1500 gives "-1", 999 gives "0".
    seek(std::to_string(offset.longLongValue() / 1000));
}

void NativeMpvPlayer::setPosition(const NumberObject& position) {
    // Converted before scheduling, with the same truncation as seekRelative, and set as an
    // absolute time-pos.
    const std::int64_t seconds = position.longLongValue() / 1000;
    whenInitialized([seconds](NativeMpvPlayer& self) {
        if (!self.isStreamRecording())
            self.setProperty("time-pos", seconds);
    });
}

void NativeMpvPlayer::setShuffleOn(bool on) {
    whenInitialized([on](NativeMpvPlayer& self) {
        std::shared_lock lock(self.engineMutex_);
        // Without a handle the request is dropped; the command's result is not checked.
        if (self.mpv_)
            libmpv().mpv_command_string(self.mpv_, on ? "playlist-shuffle" : "playlist-unshuffle");
    });
}

void NativeMpvPlayer::setRepeatMode(const std::string& mode) {
    const RepeatMode repeat = repeatModeFromText(mode);
    whenInitialized([repeat](NativeMpvPlayer& self) {
        std::shared_lock lock(self.engineMutex_);
        if (!self.mpv_)
            return;
        // RepeatOne and RepeatAll each set only their own loop property; only RepeatNone resets
        // both.
        switch (repeat) {
        case RepeatMode::RepeatOne:
            libmpv().mpv_set_property_string(self.mpv_, "loop-file", "inf");
            break;
        case RepeatMode::RepeatAll:
            libmpv().mpv_set_property_string(self.mpv_, "loop-playlist", "inf");
            break;
        case RepeatMode::RepeatNone:
            libmpv().mpv_set_property_string(self.mpv_, "loop-file", "no");
            libmpv().mpv_set_property_string(self.mpv_, "loop-playlist", "no");
            break;
        }
    });
}

void NativeMpvPlayer::stop(const NumberObject& destroy) {
    const bool destroyAfterwards = destroy.boolValue();
    // Told in request order, with or without an engine, while the queue is still what played; a
    // stop that ends the engine is told by its shutdown.
    if (!destroyAfterwards)
        queue_->async([weak = weak_from_this()] {
            // The weak reference lets a player that is already destroyed skip the notice.
            if (auto self = weak.lock())
                self->delegates_.forEach([](PlayerEventDelegate& listener) { listener.playbackWillStop(); });
        });
    whenInitialized([destroyAfterwards](NativeMpvPlayer& self) {
        // The shutdown report tells what was playing before the stop emptied the queue.
        std::optional<StoppedQueue> stopped;
        if (destroyAfterwards)
            stopped = self.currentQueueState();
        // Waiting loads are let go before the engine stops.
        self.releaseWaitingLoads();
        self.commandOrEnd({"stop"});
        self.openedStream_.clear();
        self.forgetUnusedRelayAddresses();
        {
            std::lock_guard lock(self.stateMutex_);
            // All address metadata is dropped, so queries return nothing until items are queued
            // again.
            self.itemsMetadata_.clear();
        }
        // At once, so that a play request queued after this one finds no engine and sets one up.
        if (destroyAfterwards)
            self.shutdownEngine(nullptr, std::move(stopped));
    });
    enableAutomaticDimming();
}

// ---- ending the engine ----

void NativeMpvPlayer::destroyPlayer() {
    // Shutdown runs later, on queue_, through handleShutdown.
    handleShutdown();
}

void NativeMpvPlayer::destroyPlayerAsync() {
    whenInitialized([](NativeMpvPlayer& self) {
        // Video is turned off before "quit".
        self.commandOrEnd({"set", "vid", "no"});
        self.commandOrEnd({"quit"});
        // Not left to the engine's shutdown event: work queued before that event would find a
        // quitting engine.
        self.shutdownEngine();
    });
}

void NativeMpvPlayer::handleShutdown() {
    queue_->async([weak = weak_from_this()] {
        // The weak reference skips the shutdown when the player is already gone.
        if (auto self = weak.lock())
            self->shutdownEngine();
    });
}

NativeMpvPlayer::StoppedQueue NativeMpvPlayer::currentQueueState() const {
    return StoppedQueue{getCurrentQueue(), getCurrentPlaylistIndex()};
}

// A non-null `engine` limits the shutdown to that handle: a stale request for an earlier engine
// returns without doing anything. Null always proceeds.
void NativeMpvPlayer::shutdownEngine(mpv_handle* engine, std::optional<StoppedQueue> stopped) {
    std::shared_ptr<MpvVideoSurface> surface;
    {
        std::shared_lock lock(engineMutex_);
        if (engine && mpv_ != engine)
            return;
        surface = glView_;
    }
    std::unique_lock<std::mutex> uninitLock;
    if (surface)
        uninitLock = std::unique_lock(surface->uninitLock());
    // Checked under the uninit lock, so when a second shutdown reaches this point after the first
    // has finished, it returns here.
    if (!isInitialized_)
        return;
    if (!stopped)
        stopped = currentQueueState();
    releaseWaitingLoads();
    // The recorder lets go of the engine before it is destroyed.
    if (auto recorder = std::exchange(streamRecord_, nullptr))
        recorder->uninitStreamRecord();
    volumeObserver_->stop();
    {
        std::shared_lock readLock(engineMutex_);
        libmpv().mpv_set_property_string(mpv_, "vid", "no");
    }
    if (surface) {
        surface->stopRedrawing();
        // Runs synchronously on the main queue, so the render context is freed before the handle
        // is destroyed below.
        platform::MainQueue::sync([surface] { surface->freeRenderContext(); });
    }
    {
        std::unique_lock lock(engineMutex_);
        // The wakeup callback is detached before mpv_terminate_destroy, under the exclusive lock,
        // so no reader holds the handle while it is destroyed.
        libmpv().mpv_set_wakeup_callback(mpv_, nullptr, nullptr);
        libmpv().mpv_terminate_destroy(mpv_);
        mpv_ = nullptr;
        // Cleared with the handle: until here the engine is this one, and a set-up queued behind
        // the shutdown makes the next one.
        isInitialized_ = false;
    }
    openedStream_.clear();
    forgetUnusedRelayAddresses();
    {
        std::lock_guard lock(stateMutex_);
        // The saved queue is visible to currentMediaItem and getCurrentQueue only while the
        // shutdown listeners run; it is reset right after them.
        stoppedQueue_ = std::move(stopped);
    }
    std::printf("MPV Event: shutdown\n");
    std::fflush(stdout);
    delegates_.forEach([](PlayerEventDelegate& listener) { listener.shutdown(); });
    {
        std::lock_guard lock(stateMutex_);
        stoppedQueue_.reset();
    }
    // Released before the surface's removal is posted to the main queue.
    if (uninitLock.owns_lock())
        uninitLock.unlock();
    platform::MainQueue::async([surface] {
        if (surface)
            surface->removeFromSuperview();
    });
    enableAutomaticDimming();
}

} // namespace quro
