// A player whose state a test sets directly; it plays nothing and counts what it was asked.
// Changes asked from another thread (the API client's queue starts audio queues) are made on the
// main thread, where the test reads the state, while the asking thread waits.
#pragma once

#include "QuroKitModel/MediaItem.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "playback/Player.h"
#include "platform/MainQueue.h"
#include "playback/PlayerEventDelegateTable.h"

#include <functional>

namespace quro::testing {

// All state is in public fields that tests write and read directly on the main thread. Every
// override that changes state goes through onMainThread, so each write lands on the thread where
// the test reads. The queries read the fields without a lock.
class FakePlayer : public Player {
public:
    // State the queries answer from.
    bool playing = true;
    // When false, isPlaying and both hasMedia overloads answer false whatever `playing` and
    // `mediaType` hold; stop clears it.
    bool media = true;
    std::int64_t mediaType = 0;
    bool initialized = true;
    bool local = true;
    // Counters that enableVideo, disableVideo and restartSound raise by one per call; nothing
    // resets them.
    int videoEnabled = 0;
    int videoDisabled = 0;
    int soundRestarts = 0;
    std::int64_t positionMs = 0;
    // nextTrack and prevTrack move this without bounds. With a queue of two at index 1, nextTrack
    // gives 2, and currentMediaItem then answers null.
    std::int64_t playlistIndex = 0;
    std::vector<std::shared_ptr<MediaItem>> queue;
    // currentMediaSource hands out this same pointer on every call until a test replaces it.
    std::shared_ptr<MediaSourceInfo> source = std::make_shared<MediaSourceInfo>("source-1", std::nullopt);

    PlayerEventDelegateTable listeners;

    void playVideo(const std::optional<std::string>&, bool, const std::optional<std::string>&,
                   const std::optional<std::string>&, const std::optional<std::string>&, bool, std::int64_t,
                   std::int32_t, std::int32_t, std::int32_t, const std::optional<std::string>&) override {}
    void playAudio(const std::vector<std::shared_ptr<MediaItem>>& items, bool, const std::shared_ptr<MediaSourceInfo>&,
                   std::int32_t atStartIndex, std::int64_t atStartPosMs) override {
        // The lambda captures `items` and the start values by reference. That holds because
        // onMainThread returns only after the change has run.
        onMainThread([&] {
            queue = items;
            playlistIndex = atStartIndex;
            positionMs = atStartPosMs;
        });
    }

    bool isInitialized() const override { return initialized; }
    bool isLocalPlayer() const override { return local; }
    GtkWidget* view() const override { return nullptr; }
    std::int64_t currentMediaType() const override { return mediaType; }
    // Goes through getItemAtPosition, so an index outside the queue yields null rather than an
    // out-of-range read.
    std::shared_ptr<MediaItem> currentMediaItem() const override { return getItemAtPosition(static_cast<std::int32_t>(playlistIndex)); }
    std::shared_ptr<MediaSourceInfo> currentMediaSource() const override { return source; }
    void addDelegate(const std::shared_ptr<PlayerEventDelegate>& listener) override { listeners.add(listener); }
    void removeDelegate(const std::shared_ptr<PlayerEventDelegate>& listener) override { listeners.remove(listener); }
    bool isPlaying() const override { return media && playing; }
    bool hasMedia() const override { return media; }
    bool hasMedia(std::int64_t type) const override { return media && type == mediaType; }
    void execute(const std::string&, const json::Value&) override {}
    void enableVideo() override { onMainThread([&] { ++videoEnabled; }); }
    void disableVideo() override { onMainThread([&] { ++videoDisabled; }); }
    void restartSound() override { onMainThread([&] { ++soundRestarts; }); }
    void playPause() override { onMainThread([&] { playing = !playing; }); }
    void pause() override { onMainThread([&] { playing = false; }); }
    void unpause() override { onMainThread([&] { playing = true; }); }
    void nextTrack() override { onMainThread([&] { ++playlistIndex; }); }
    void prevTrack() override { onMainThread([&] { --playlistIndex; }); }
    void zoomUnzoom() override {}
    // The argument is ignored. Only `media` goes false, so `queue`, `positionMs` and
    // `playlistIndex` stay as they were.
    void stop(const NumberObject&) override { onMainThread([&] { media = false; }); }
    void setPosition(const NumberObject& position) override { onMainThread([&] { positionMs = position.longLongValue(); }); }
    // Adds the offset with no clamp, so a large negative offset leaves `positionMs` below zero.
    void seekRelative(const NumberObject& offset) override { onMainThread([&] { positionMs += offset.longLongValue(); }); }
    void seek(const std::string&) override {}
    std::int64_t getCurrentStreamPosition() const override { return positionMs; }
    std::vector<std::shared_ptr<MediaItem>> getCurrentQueue() const override { return queue; }
    // Appends after what is queued already; the flag is ignored.
    void queueItems(const std::vector<std::shared_ptr<MediaItem>>& items, bool) override {
        onMainThread([&] { queue.insert(queue.end(), items.begin(), items.end()); });
    }
    void removeFromPlaylistAtIndex(std::int32_t) override {}
    void movePlaylistItemFromIndex(std::int32_t, std::int32_t) override {}
    // A negative index, or one at or past the queue's size, gives nullptr.
    std::shared_ptr<MediaItem> getItemAtPosition(std::int32_t index) const override {
        return index >= 0 && static_cast<std::size_t>(index) < queue.size() ? queue[static_cast<std::size_t>(index)] : nullptr;
    }
    std::int64_t getCurrentPlaylistIndex() const override { return playlistIndex; }
    void setShuffleOn(bool) override {}
    void setRepeatMode(const std::string&) override {}
    bool setAspectRatio(const std::string&) override { return false; }
    void setSubtitleStreamIndex(const NumberObject&) override {}
    void setAudioStreamIndex(const NumberObject&) override {}

private:
    // Already on the main thread, the change runs at once in place; from any other thread it is
    // handed to the main queue and the caller blocks until it is done.
    static void onMainThread(const std::function<void()>& change) {
        if (platform::MainQueue::isMainThread())
            change();
        else
            platform::MainQueue::sync(change);
    }
};

} // namespace quro::testing
