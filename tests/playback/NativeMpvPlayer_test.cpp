/*
 * Exercises NativeMpvPlayer in two ways: against a live engine with null video and audio outputs,
 * generated WAV files and local fake servers, and through scripted subclasses that are handed mpv
 * events built by hand. RecordingListener turns every delegate callback into a short text and
 * counts the calls made outside the queue labelled "org.quro.client.mpv". Tests wait for text
 * prefixes, each search starting where the last match was found, so the order of events is
 * checked. The fixture installs a fatal-error handler that throws and restores the earlier handler
 * afterwards. The tests cover start and shutdown, playlist edits, repeat modes, log masking,
 * sealed engine options, TLS trust, the relay for hand-trusted servers, and how property-change,
 * cache-state and end-of-file events are translated.
 */
#include "playback/NativeMpvPlayer.h"

#include "QuroKitModel/MediaItem.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "connection/CertificateManager.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "playback/MpvFatalError.h"
#include "support/PlayerTesting.h"
#include "support/TestAudio.h"
#include "support/FakeQuroServer.h"
#include "support/FakeSystemVolume.h"
#include "support/PrivateLoopback.h"
#include "support/RawHttpClient.h"
#include "support/ScopedEnvironment.h"
#include "support/TestCertificates.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quro {
namespace {

using namespace std::chrono_literals;

using testing::MpvFailure;
using testing::number;
using testing::titles;
using testing::writeWav;

/// Records listener calls as short texts, and whether each came on the player's queue.
class RecordingListener : public PlayerEventDelegate {
public:
    // The player scales the values before the call, so the texts carry milliseconds: the event
    // tests expect a playback time of 2.5 s with 7.5 s remaining and 25 percent to be recorded as
    // "time:2500,7500,25".
    void onTimeUpdate(double position, double remaining, double percent) override {
        record("time:" + number(position) + "," + number(remaining) + "," + number(percent));
    }
    // Start and end of the seekable range around the position, in milliseconds. "cache:0,0" stands
    // for no range that holds the position.
    void onCacheUpdateStart(double start, double end) override { record("cache:" + number(start) + "," + number(end)); }
    void onDurationChanged(double duration) override { record("duration:" + number(duration)); }
    // The delay arrives in milliseconds. The event tests show that 62.5 ms becomes 63 and -62.5 ms
    // becomes -63.
    void onSubtitleDelayChanged(double delay) override { record("subDelay:" + number(delay)); }
    void onPlaybackRateChanged(double rate) override { record("rate:" + number(rate)); }
    void fileDidLoad() override { record("didLoad"); }
    void fileDidEnd() override { record("didEnd"); }
    // The only place an error end is recorded. fileDidEndWithError reaches the event list through
    // this method.
    void fileDidEndWithErrorCode(std::int32_t code) override { record("didEndWithError:" + std::to_string(code)); }
    // The reason is stored before the code is recorded, and recording wakes the waiters. So a test
    // that has seen "didEndWithError:" always finds the matching reason already in reasons().
    void fileDidEndWithError(std::int32_t code, const std::string& reason) override {
        {
            std::lock_guard lock(mutex_);
            reasons_.push_back(reason);
        }
        fileDidEndWithErrorCode(code);
    }
    // The optional second argument is ignored. Only the title, or "none" for a null item, goes
    // into the text.
    void fileWillStart(const std::shared_ptr<MediaItem>& item, const std::optional<std::string>&) override {
        record("willStart:" + (item ? item->title() : std::string("none")));
    }
    void playbackDidPause() override { record("pause"); }
    void playbackDidUnpause() override { record("unpause"); }
    void waitingForDataChanged(bool waiting) override { record(waiting ? "waiting" : "notWaiting"); }
    void shutdown() override { record("shutdown"); }
    void playlistPositionChanged(std::int32_t index) override { record("playlistPos:" + std::to_string(index)); }
    void onPlaylistChanged(const std::vector<std::shared_ptr<MediaItem>>& items) override {
        record("playlist:" + std::to_string(items.size()));
    }
    void onRepeatModeChanged(const std::string& mode) override { record("repeat:" + mode); }
    void onPlaylistItemMoved(const std::string& playlistItemId, std::int64_t newIndex) override {
        record("moved:" + playlistItemId + ">" + std::to_string(newIndex));
    }
    void onPlaylistItemRemoved(const std::shared_ptr<MediaItem>& item) override {
        record("removed:" + (item ? item->title() : std::string("none")));
    }

    // Returns a copy taken under the lock, so the caller may read it while the engine queue keeps
    // recording.
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Tests expect zero: any callback made off the engine queue, including one from a thread with
    // no SerialQueue, adds one.
    int callsOffQueue() const {
        std::lock_guard lock(mutex_);
        return offQueue_;
    }
    // Positions restart at zero after this, so waitFor with its default start only sees events
    // recorded afterwards. The off-queue count is kept and keeps growing.
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        reasons_.clear();
    }
    /// Why each file that ended with an error could not play.
    std::vector<std::string> reasons() const {
        std::lock_guard lock(mutex_);
        return reasons_;
    }

    /// Waits until some event starts with `prefix` at or after position `from`; answers its
    /// position, or none after a generous limit.
    std::optional<std::size_t> waitFor(const std::string& prefix, std::size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::optional<std::size_t> found;
        changed_.wait_for(lock, 30s, [&] {
            for (std::size_t i = from; i < events_.size(); ++i)
                if (events_[i].rfind(prefix, 0) == 0) {
                    found = i;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    // The current queue is read before the lock is taken. A null queue counts as off-queue, just
    // like a queue with another label.
    void record(std::string event) {
        const auto* queue = platform::SerialQueue::current();
        std::lock_guard lock(mutex_);
        if (!queue || queue->label() != "org.quro.client.mpv")
            ++offQueue_;
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    // Mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    // Notified after every recorded event. waitFor is its only waiter.
    std::condition_variable changed_;
    std::vector<std::string> reasons_;
    std::vector<std::string> events_;
    // Counts calls outside the engine queue. clear() does not reset it.
    int offQueue_ = 0;
};

class NativeMpvPlayerTest : public ::testing::Test {
protected:
    // The replacement handler turns a fatal engine error into an MpvFailure exception that carries
    // the name and the reason. The earlier handler is kept so TearDown can put it back. The
    // documents folder is created because wavItem writes its tones there.
    void SetUp() override {
        previousHandler = setMpvFatalErrorHandler([](const std::string& name, const std::string& reason) {
            throw MpvFailure(name + ": " + reason);
        });
        std::filesystem::create_directories(platform::DataRoot::documents());
    }
    // Restores the handler even when a test installed its own, because previousHandler was saved
    // before any test body ran.
    void TearDown() override { setMpvFatalErrorHandler(previousHandler); }

    // Null outputs let the engine play without any video or sound device. Every player built here
    // shares the fixture's fake system volume, set to 0.5.
    NativeMpvPlayer::Dependencies dependencies() {
        NativeMpvPlayer::Dependencies result;
        result.engineOptions.videoOutput = "null";
        result.engineOptions.audioOutput = "null";
        result.systemVolume = systemVolume;
        return result;
    }

    /// Sets the engine up and waits until the queue has done it.
    static void setUp(NativeMpvPlayer& player) {
        player.initMpv();
        player.queue().sync([] {});
    }

    // The last MediaItem argument, "entry-<name>", is the playlist entry id that shows up in
    // "moved:" events. The title is `name`.
    std::shared_ptr<MediaItem> wavItem(const std::string& name, double seconds) {
        const auto path = platform::DataRoot::documents() / (name + ".wav");
        writeWav(path, seconds);
        return std::make_shared<MediaItem>(path.string(), name, "", "", "", "server", name, "entry-" + name);
    }

    // Members are built in declaration order, so the data root exists before any of the members
    // that follow it.
    testing::TestDataRoot dataRoot;
    std::shared_ptr<testing::FakeSystemVolume> systemVolume = std::make_shared<testing::FakeSystemVolume>(0.5f);
    // Shared with each player through addDelegate. Tests read it from their own thread.
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    MpvFatalErrorHandler previousHandler;
};

// One 3 s tone is played from start to end. Each wait starts at the previous match, so willStart,
// didLoad, duration, time, pause, unpause, didEnd and shutdown must arrive in that order.
TEST_F(NativeMpvPlayerTest, PlaysAFileAndReportsItsEventsInOrderOnTheEngineQueue) {
    auto player = NativeMpvPlayer::create(dependencies());
    player->addDelegate(listener);
    setUp(*player);
    ASSERT_TRUE(player->isInitialized());

    // With `false` the items are appended. Later tests pass `true` to insert after the current
    // entry.
    player->queueItems({wavItem("tone", 3.0)}, false);
    player->playAtIndex(NumberObject(0));

    const auto willStart = listener->waitFor("willStart:");
    ASSERT_TRUE(willStart);
    EXPECT_EQ(listener->events()[*willStart], "willStart:tone");
    const auto didLoad = listener->waitFor("didLoad", *willStart);
    ASSERT_TRUE(didLoad);
    const auto duration = listener->waitFor("duration:", *didLoad);
    ASSERT_TRUE(duration);
    // The 3 s tone is reported as 3000, in milliseconds.
    EXPECT_EQ(listener->events()[*duration], "duration:3000");
    // Searched from didLoad, not from the duration, so time and duration events may come in either
    // order.
    const auto firstTime = listener->waitFor("time:", *didLoad);
    ASSERT_TRUE(firstTime);

    player->pause();
    const auto paused = listener->waitFor("pause", *firstTime);
    ASSERT_TRUE(paused);
    // A paused player still holds its file: hasMedia stays true while isPlaying is false.
    EXPECT_TRUE(player->hasMedia());
    EXPECT_FALSE(player->isPlaying());
    player->unpause();
    const auto unpaused = listener->waitFor("unpause", *paused);
    ASSERT_TRUE(unpaused);
    const auto ended = listener->waitFor("didEnd", *unpaused);
    ASSERT_TRUE(ended);
    // The last position heard is kept after the file has ended.
    EXPECT_GT(player->positionMs(), 0);

    // Once shutdown has been heard, the engine handle is gone and the player reports that it is
    // not initialized.
    player->destroyPlayer();
    ASSERT_TRUE(listener->waitFor("shutdown", *ended));
    EXPECT_FALSE(player->isInitialized());
    EXPECT_EQ(player->mpv(), nullptr);
    EXPECT_EQ(listener->callsOffQueue(), 0);
}

// After a synchronous shutdown the queries give their defaults, and a second initMpv yields an
// engine that plays again. That second engine is then shut down through the asynchronous path.
TEST_F(NativeMpvPlayerTest, SetsTheEngineUpAgainAfterAShutdown) {
    auto player = NativeMpvPlayer::create(dependencies());
    player->addDelegate(listener);
    setUp(*player);
    player->destroyPlayer();
    ASSERT_TRUE(listener->waitFor("shutdown"));
    EXPECT_FALSE(player->isInitialized());
    // Defaults without an engine: position 0 and playlist index -1.
    EXPECT_EQ(player->getCurrentStreamPosition(), 0);
    EXPECT_EQ(player->getCurrentPlaylistIndex(), -1);

    setUp(*player);
    ASSERT_TRUE(player->isInitialized());
    player->queueItems({wavItem("again", 2.0)}, false);
    player->playAtIndex(NumberObject(0));
    const auto loaded = listener->waitFor("didLoad");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(player->getCurrentPlaylistIndex(), 0);
    ASSERT_NE(player->currentMediaItem(), nullptr);
    EXPECT_EQ(player->currentMediaItem()->title(), "again");

    // Through the engine's own quit and shutdown event.
    player->destroyPlayerAsync();
    // Searched from the load, so this can only be the second engine's shutdown.
    ASSERT_TRUE(listener->waitFor("shutdown", *loaded));
    EXPECT_FALSE(player->isInitialized());
    EXPECT_EQ(listener->callsOffQueue(), 0);
}

// Five 30 s entries, long enough that none ends during the test, with q2 made current. Three items
// are then queued next, followed by moves and removals that check positions and events.
TEST_F(NativeMpvPlayerTest, ItemsQueuedNextLandRightAfterTheCurrentEntryInTheirOrder) {
    auto player = NativeMpvPlayer::create(dependencies());
    player->addDelegate(listener);
    setUp(*player);
    std::vector<std::shared_ptr<MediaItem>> queue;
    for (const char* name : {"q1", "q2", "q3", "q4", "q5"})
        queue.push_back(wavItem(name, 30.0));
    // Paused first, so the entries do not play on while the test arranges the queue.
    player->pause();
    player->queueItems(queue, false);
    // An idle engine may start the first appended entry on its own: let that settle first.
    player->playAtIndex(NumberObject(0));
    const auto first = listener->waitFor("didLoad");
    ASSERT_TRUE(first);
    // Waiting for playlistPos:1 and then for a didLoad after it makes sure q2, not q1, is the file
    // that loaded.
    player->playAtIndex(NumberObject(1));
    const auto second = listener->waitFor("playlistPos:1", *first);
    ASSERT_TRUE(second);
    ASSERT_TRUE(listener->waitFor("didLoad", *second));
    ASSERT_EQ(player->getCurrentPlaylistIndex(), 1);

    listener->clear();
    // The current index is 1, so the first inserted item goes to index 2. The expected order is
    // q1, q2, n1, n2, n3, q3, q4, q5.
    player->queueItems({wavItem("n1", 1.0), wavItem("n2", 1.0), wavItem("n3", 1.0)}, true);
    // Each move is its own request, queued after the appending block; the last one ends the change.
    ASSERT_TRUE(listener->waitFor("moved:entry-n3"));
    EXPECT_EQ(titles(player->getCurrentQueue()),
              (std::vector<std::string>{"q1", "q2", "n1", "n2", "n3", "q3", "q4", "q5"}));
    std::vector<std::string> moves;
    for (const auto& event : listener->events())
        if (event.rfind("moved:", 0) == 0)
            moves.push_back(event);
    // Each move is reported as entry id and new index, one per item in queue order, each index one
    // after the last: 2, 3, 4.
    EXPECT_EQ(moves, (std::vector<std::string>{"moved:entry-n1>2", "moved:entry-n2>3", "moved:entry-n3>4"}));

    listener->clear();
    // q1 moves from index 0 to index 3, and the event names its new index.
    player->movePlaylistItemFromIndex(0, 3);
    ASSERT_TRUE(listener->waitFor("moved:entry-q1>3"));
    // Index 7 is the last of the eight entries, q5.
    player->removeFromPlaylistAtIndex(7);
    ASSERT_TRUE(listener->waitFor("removed:q5"));
    // Index 42 is past the end. No event is awaited, and the list checked below still has seven
    // entries, so nothing was removed.
    player->removeFromPlaylistAtIndex(42);
    // Moving q1 back to index 0 restores the earlier order, without q5.
    player->movePlaylistItemFromIndex(3, 0);
    ASSERT_TRUE(listener->waitFor("moved:entry-q1>0"));
    EXPECT_EQ(titles(player->getCurrentQueue()),
              (std::vector<std::string>{"q1", "q2", "n1", "n2", "n3", "q3", "q4"}));

    // stop with `true` shuts the engine down, and the queue is empty afterwards.
    player->stop(NumberObject(true));
    ASSERT_TRUE(listener->waitFor("shutdown"));
    // Once the listeners have heard of the shutdown.
    player->queue().sync([] {});
    EXPECT_FALSE(player->isInitialized());
    EXPECT_TRUE(player->getCurrentQueue().empty());
}

// Queueing next with no current entry appends. This holds for an empty queue and for a queue whose
// entries were never played. The current index stays -1.
TEST_F(NativeMpvPlayerTest, ItemsQueuedNextWithoutACurrentEntryAreAppendedInTheirOrder) {
    auto player = NativeMpvPlayer::create(dependencies());
    player->addDelegate(listener);
    setUp(*player);

    // An empty queue.
    player->queueItems({wavItem("n0", 1.0), wavItem("n1", 1.0), wavItem("n2", 1.0)}, true);
    // onPlaylistChanged reports the size. Three items in an empty queue give "playlist:3".
    ASSERT_TRUE(listener->waitFor("playlist:3"));
    // Moves, when requested, are queued behind the append: let them run.
    player->queue().sync([] {});
    EXPECT_EQ(titles(player->getCurrentQueue()), (std::vector<std::string>{"n0", "n1", "n2"}));
    // Queueing alone starts nothing: no entry is current.
    ASSERT_EQ(player->getCurrentPlaylistIndex(), -1);

    // Entries, but none of them current.
    const auto from = listener->events().size();
    player->queueItems({wavItem("m0", 1.0), wavItem("m1", 1.0)}, true);
    ASSERT_TRUE(listener->waitFor("playlist:5", from));
    player->queue().sync([] {});
    // With no current entry, the new items land after all existing ones, in their own order.
    EXPECT_EQ(titles(player->getCurrentQueue()), (std::vector<std::string>{"n0", "n1", "n2", "m0", "m1"}));

    player->destroyPlayer();
    ASSERT_TRUE(listener->waitFor("shutdown"));
}

/// Stands for the server-reporting listener: at shutdown it reads what the player says was playing.
class QueueAtShutdownListener : public PlayerEventDelegate {
public:
    // Weak, so the listener does not keep the player alive. A null lock() means nothing is
    // recorded.
    std::weak_ptr<NativeMpvPlayer> player;
    std::mutex mutex;
    std::optional<std::vector<std::string>> queue;
    std::string current;
    // -2 differs from the -1 default, so a report that never came cannot pass for one.
    std::int64_t index = -2;

    // Reads the player's queries from inside the shutdown callback. The lock guards the fields the
    // test thread reads afterwards.
    void shutdown() override {
        const auto owner = player.lock();
        if (!owner)
            return;
        std::lock_guard lock(mutex);
        queue = titles(owner->getCurrentQueue());
        const auto item = owner->currentMediaItem();
        current = item ? item->title() : "none";
        index = owner->getCurrentPlaylistIndex();
    }
};

// For each of the three shutdown paths, a listener that queries the player during its shutdown
// callback must still see the queue that was playing: s1, s2, s3 with s2 current at index 1. Once
// the queue has drained, the same queries give their defaults.
TEST_F(NativeMpvPlayerTest, TheShutdownReportFindsTheQueueThatWasPlaying) {
    struct Case {
        std::string label;
        std::function<void(NativeMpvPlayer&)> shutDown;
    };
    const std::vector<Case> cases = {
        {"destroyPlayer", [](NativeMpvPlayer& player) { player.destroyPlayer(); }},
        {"destroyPlayerAsync", [](NativeMpvPlayer& player) { player.destroyPlayerAsync(); }},
        {"stop, destroying", [](NativeMpvPlayer& player) { player.stop(NumberObject(true)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto player = NativeMpvPlayer::create(dependencies());
        auto recorder = std::make_shared<QueueAtShutdownListener>();
        recorder->player = player;
        auto events = std::make_shared<RecordingListener>();
        player->addDelegate(recorder);
        player->addDelegate(events);
        setUp(*player);
        player->queueItems({wavItem("s1", 30.0), wavItem("s2", 30.0), wavItem("s3", 30.0)}, false);
        // Index 1, not 0, so a reported index cannot match the default position by chance.
        player->playAtIndex(NumberObject(1));
        ASSERT_TRUE(events->waitFor("playlistPos:1"));
        ASSERT_TRUE(events->waitFor("didLoad"));

        c.shutDown(*player);
        ASSERT_TRUE(events->waitFor("shutdown"));
        {
            std::lock_guard lock(recorder->mutex);
            ASSERT_TRUE(recorder->queue);
            EXPECT_EQ(*recorder->queue, (std::vector<std::string>{"s1", "s2", "s3"}));
            EXPECT_EQ(recorder->current, "s2");
            EXPECT_EQ(recorder->index, 1);
        }
        // Afterwards the queries answer their defaults again.
        player->queue().sync([] {});
        EXPECT_TRUE(player->getCurrentQueue().empty());
        EXPECT_EQ(player->currentMediaItem(), nullptr);
        EXPECT_EQ(player->getCurrentPlaylistIndex(), -1);
    }
}

// A play request made right after each kind of shutdown request, without waiting, must be heard
// after that shutdown and must run on a fresh engine that loads the new file and takes commands.
TEST_F(NativeMpvPlayerTest, APlayRequestRightAfterAShutdownRequestGetsANewEngineWithItsFile) {
    // The files are written to the documents folder, and the play requests name them by file name
    // only.
    writeWav(platform::DataRoot::documents() / "first.wav", 30.0);
    writeWav(platform::DataRoot::documents() / "second.wav", 30.0);
    struct Case {
        std::string label;
        std::function<void(NativeMpvPlayer&)> shutDown;
    };
    const std::vector<Case> cases = {
        {"destroyPlayer", [](NativeMpvPlayer& player) { player.destroyPlayer(); }},
        {"destroyPlayerAsync", [](NativeMpvPlayer& player) { player.destroyPlayerAsync(); }},
        {"stop, destroying", [](NativeMpvPlayer& player) { player.stop(NumberObject(true)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto player = NativeMpvPlayer::create(dependencies());
        auto events = std::make_shared<RecordingListener>();
        player->addDelegate(events);
        // The JSON item's Name is what currentMediaItem()->title() later answers, "second".
        player->playVideo("first.wav", true, "1", R"({"Id":"1","ServerId":"s","Name":"first"})", std::nullopt, false, 0, 0, -1, -2,
                          std::nullopt);
        const auto first = events->waitFor("didLoad");
        ASSERT_TRUE(first);

        // No wait between the shutdown request and the next play: both are requested back to back.
        c.shutDown(*player);
        player->playVideo("second.wav", true, "2", R"({"Id":"2","ServerId":"s","Name":"second"})", std::nullopt, false, 0, 0, -1,
                          -2, std::nullopt);
        const auto shutdown = events->waitFor("shutdown", *first);
        ASSERT_TRUE(shutdown);
        // willStart:second must come after the shutdown, so the second file did not start on the
        // engine that was being shut down.
        const auto started = events->waitFor("willStart:second", *shutdown);
        // On failure, prints every recorded event.
        ASSERT_TRUE(started) << ::testing::PrintToString(events->events());
        ASSERT_TRUE(events->waitFor("didLoad", *started));
        EXPECT_TRUE(player->isInitialized());
        ASSERT_NE(player->currentMediaItem(), nullptr);
        EXPECT_EQ(player->currentMediaItem()->title(), "second");
        // The new engine takes commands.
        player->pause();
        ASSERT_TRUE(events->waitFor("pause", *started));
        player->destroyPlayer();
        ASSERT_TRUE(events->waitFor("shutdown", *started));
        // Counted over both engines, since the listener lives through the whole case.
        EXPECT_EQ(events->callsOffQueue(), 0);
    }
}

/// A web address nothing answers at, with a key in its query.
constexpr const char* kRefusedStream = "http://127.0.0.1:9/Videos/1/stream.mkv?api_key=SECRETKEY";

// A load that fails on a refused address makes the engine log an error that includes the address.
// Both stdout and the captured log lines must omit the key from the query, and the engine's line
// must still reach the log layer.
TEST_F(NativeMpvPlayerTest, EngineLogLinesGoThroughTheLogLayerWithSecretsMasked) {
    auto player = NativeMpvPlayer::create(dependencies());
    player->addDelegate(listener);
    platform::ScopedLogCapture capture;
    ::testing::internal::CaptureStdout();
    // No initMpv here: playVideo is expected to bring the engine up itself.
    player->playVideo(kRefusedStream, false, std::nullopt, std::nullopt, std::nullopt, false, 0, 0, -1, -2,
                      std::nullopt);
    const bool ended = listener->waitFor("didEndWithError:").has_value();
    player->destroyPlayer();
    const bool shutDown = listener->waitFor("shutdown").has_value();
    // Taken before any assertion, so a failed ASSERT does not return with stdout still captured.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(shutDown);

    EXPECT_EQ(printed.find("SECRETKEY"), std::string::npos) << printed;
    const auto messages = capture.sink().messages();
    // The line must start with the message and the address up to its path, so only the query part
    // may differ from the original address.
    const auto engineLine = std::find_if(messages.begin(), messages.end(), [](const std::string& message) {
        return message.rfind("[stream] error: Failed to open http://127.0.0.1:9/Videos/1/stream.mkv", 0) == 0;
    });
    ASSERT_NE(engineLine, messages.end()) << ::testing::PrintToString(messages);
    EXPECT_FALSE(capture.sink().contains("SECRETKEY"));
}

// The engine is checked in two ways: it never runs a stub downloader placed on the search path,
// and every sealed option reads back "no" from the engine. The named options are also checked to
// be among those sealed.
TEST_F(NativeMpvPlayerTest, TheEngineReadsNoConfigurationAndRunsNoScriptsOrDownloader) {
    // A downloader on the search path that leaves a mark when it is run.
    const auto bin = dataRoot.path() / "bin";
    const auto mark = dataRoot.path() / "downloader-ran";
    std::filesystem::create_directories(bin);
    for (const char* name : {"yt-dlp", "yt-dlp_x86", "youtube-dl"}) {
        std::ofstream script(bin / name);
        // Each stub creates the mark file and exits 1, so a single run of any of them is seen.
        script << "#!/bin/sh\ntouch '" << mark.string() << "'\nexit 1\n";
        script.close();
        // owner_all includes the owner's execute bit, which the shell stubs need.
        std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    }
    testing::ScopedEnvironment environment;
    // The stub folder goes in front of the search path. If PATH is unset, a small default is used.
    environment.set("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));

    auto player = NativeMpvPlayer::create(dependencies());
    player->addDelegate(listener);
    player->playVideo(kRefusedStream, false, std::nullopt, std::nullopt, std::nullopt, false, 0, 0, -1, -2,
                      std::nullopt);
    ASSERT_TRUE(listener->waitFor("didEndWithError:"));
    // The downloader hook would run on the failed load, before the engine ends the file.
    EXPECT_FALSE(std::filesystem::exists(mark));

    // The "options/" prefix reads the option's value as set, not a runtime state. mpv_free
    // releases the string that mpv_get_property_string allocated.
    for (const auto& [name, value] : MpvEngineOptions::sealedOptions()) {
        SCOPED_TRACE(name);
        char* read = mpv_get_property_string(player->mpv(), ("options/" + name).c_str());
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::string(read), "no");
        mpv_free(read);
    }
    // Every option named here must be sealed, so the loop above checks each of them.
    for (const std::string name : {"ytdl", "config", "load-scripts", "input-default-bindings", "input-vo-keyboard",
                                   "osc", "load-stats-overlay", "load-osd-console"}) {
        SCOPED_TRACE(name);
        const auto& sealed = MpvEngineOptions::sealedOptions();
        EXPECT_NE(std::find_if(sealed.begin(), sealed.end(), [&](const auto& option) { return option.first == name; }),
                  sealed.end());
    }
    player->destroyPlayer();
    ASSERT_TRUE(listener->waitFor("shutdown"));
}

// Repeat modes are reported from the engine's loop settings, not from the requested text: a
// playlist loop leaves a file loop in place, unknown text clears both, and names are matched
// case-insensitively.
TEST_F(NativeMpvPlayerTest, RepeatModesAreReportedFromTheEngineLoopSettings) {
    auto player = NativeMpvPlayer::create(dependencies());
    player->addDelegate(listener);
    setUp(*player);

    player->setRepeatMode("RepeatOne");
    const auto one = listener->waitFor("repeat:RepeatOne");
    ASSERT_TRUE(one);
    // Looping the playlist does not end looping the file.
    player->setRepeatMode("RepeatAll");
    // Searched from one past the previous match, so this is the next repeat notice.
    const auto stillOne = listener->waitFor("repeat:", *one + 1);
    ASSERT_TRUE(stillOne);
    // RepeatAll requested while the file still loops is reported as RepeatOne.
    EXPECT_EQ(listener->events()[*stillOne], "repeat:RepeatOne");
    // Any unrecognised text gives RepeatNone.
    player->setRepeatMode("anything else");
    const auto none = listener->waitFor("repeat:RepeatNone", *stillOne + 1);
    ASSERT_TRUE(none);
    // "REPEATALL" gives RepeatAll, so matching ignores letter case.
    player->setRepeatMode("REPEATALL");
    ASSERT_TRUE(listener->waitFor("repeat:RepeatAll", *none + 1));

    player->destroyPlayer();
    ASSERT_TRUE(listener->waitFor("shutdown"));
    EXPECT_EQ(listener->callsOffQueue(), 0);
}

TEST_F(NativeMpvPlayerTest, ARefusedSetUpStepPrintsTheEngineErrorAndEndsThroughTheFatalHandler) {
    auto options = dependencies();
    // An unknown suboption on the video output makes the engine refuse a set-up step.
    options.engineOptions.videoOutput = "null:no-such-suboption=1";
    auto player = NativeMpvPlayer::create(options);
    // The set-up runs on the player's queue: the handler keeps what it was told, then ends the task.
    std::mutex mutex;
    std::string failure;
    // Replaces the handler from SetUp. TearDown still restores the one saved before it. Throwing
    // ends the queued set-up task.
    setMpvFatalErrorHandler([&](const std::string& name, const std::string& reason) {
        {
            std::lock_guard lock(mutex);
            failure = name + ": " + reason;
        }
        throw MpvFailure(name);
    });
    ::testing::internal::CaptureStdout();
    // The sync in setUp returns once the failed task has ended.
    setUp(*player);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    std::lock_guard lock(mutex);
    // The handler receives a reason starting "MPV API error: ", while the text printed to stdout
    // starts with lowercase "mpv API error: ".
    EXPECT_EQ(failure.rfind("MPV API error: ", 0), 0u) << failure;
    EXPECT_NE(printed.find("mpv API error: "), std::string::npos) << printed;
    EXPECT_FALSE(player->isInitialized());
}

TEST_F(NativeMpvPlayerTest, UnknownOperationsByNameAreLoggedWithTheLookedUpName) {
    auto player = NativeMpvPlayer::create(dependencies());
    struct Case {
        std::string name;
        json::Value argument;
        std::optional<std::string> logged;
    };
    // An operation name is looked up with ":" appended when the argument is non-null. So "stop"
    // with null and "playPause" with 1 are unknown, while "stop" with true and "playPause" with
    // null are found. Only unknown lookups log, once each, naming the looked-up form.
    const std::vector<Case> cases = {
        {"stop", nullptr, "ERROR: Method 'stop' not defined for NativeMpvPlayer"},
        {"playAtIndex", nullptr, "ERROR: Method 'playAtIndex' not defined for NativeMpvPlayer"},
        {"playPause", 1, "ERROR: Method 'playPause:' not defined for NativeMpvPlayer"},
        {"noSuchOperation", "x", "ERROR: Method 'noSuchOperation:' not defined for NativeMpvPlayer"},
        {"setVolume", nullptr, "ERROR: Method 'setVolume' not defined for NativeMpvPlayer"},
        {"enableEmbeddedSubtitleTrack", 1, "ERROR: Method 'enableEmbeddedSubtitleTrack:' not defined for NativeMpvPlayer"},
        {"stop", true, std::nullopt},
        {"playPause", nullptr, std::nullopt},
        {"seek", "-10", std::nullopt},
        {"setRepeatMode", "RepeatAll", std::nullopt},
        {"destroyPlayer", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.argument.dump());
        // A fresh capture per case, so only that call's messages are compared.
        platform::ScopedLogCapture capture;
        player->execute(c.name, c.argument);
        const auto messages = capture.sink().messages();
        if (c.logged)
            EXPECT_EQ(messages, std::vector<std::string>{*c.logged});
        else
            EXPECT_TRUE(messages.empty());
    }
}

/// A player whose engine's properties a test may read.
class ReadablePlayer : public NativeMpvPlayer {
public:
    using NativeMpvPlayer::NativeMpvPlayer;
    using NativeMpvPlayer::readDouble;
    using NativeMpvPlayer::readInt64;
};

// setSubtitleClearance takes the share of the view covered at the bottom and lifts sub-pos by it,
// while the margin stays at the player's base. Values out of range are refused and logged, values
// of other types are ignored, and no argument is an unknown operation.
TEST_F(NativeMpvPlayerTest, TheSubtitleClearanceFromThePageMovesSubtitlesAndAnythingButAShareIsRefused) {
    auto player = std::make_shared<ReadablePlayer>(dependencies());
    setUp(*player);
    // Syncs first because the change made by execute runs on the engine queue.
    const auto position = [&] {
        player->queue().sync([] {});
        return player->readDouble("sub-pos");
    };
    player->queue().sync([] {});
    // 22 is the margin set by the player, checked before any clearance is given.
    ASSERT_EQ(player->readInt64("sub-margin-y"), 22) << "the player's base margin, whatever the engine's own";
    ASSERT_EQ(position(), 100);
    player->execute("setSubtitleClearance", 0.125);
    // A share of 0.125 takes 12.5 from 100: the expected 87.5 is read back as 88.
    EXPECT_EQ(position(), 88) << "a bar over an eighth of the view";

    struct Case {
        const char* label;
        json::Value argument;
        std::vector<std::string> logged;
    };
    // Every case must leave the position at 88. Negative shares and shares above the view are
    // logged with their value, and a flag is refused and logged as 1. Text and objects are ignored
    // without any log, and a null argument becomes an unknown-operation log without the colon.
    const std::vector<Case> cases = {
        {"below nothing", -0.25, {"Refused subtitle clearance -0.25"}},
        {"more than the view", 2, {"Refused subtitle clearance 2"}},
        {"a flag", true, {"Refused subtitle clearance 1"}},
        {"a text", "0.5", {}},
        {"an object", json::Value{{"share", 0.5}}, {}},
        {"none", nullptr, {"ERROR: Method 'setSubtitleClearance' not defined for NativeMpvPlayer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        platform::ScopedLogCapture capture;
        player->execute("setSubtitleClearance", c.argument);
        EXPECT_EQ(position(), 88) << "unchanged";
        EXPECT_EQ(capture.sink().messages(), c.logged);
    }

    player->execute("setSubtitleClearance", 0);
    // A zero share gives back the base position of 100, and the margin stays at 22.
    EXPECT_EQ(position(), 100) << "hidden controls give the bottom back";
    EXPECT_EQ(player->readInt64("sub-margin-y"), 22);
    player->destroyPlayer();
    // Lets the queued shutdown finish before the player goes out of scope.
    player->queue().sync([] {});
}

/// A player whose engine refuses the load of any address ending in "refused", as an engine that
/// reads the load's arguments otherwise would.
class RefusingLoadPlayer : public NativeMpvPlayer {
public:
    using NativeMpvPlayer::NativeMpvPlayer;

protected:
    // Refuses any address ending in "refused.wav" with MPV_ERROR_INVALID_PARAMETER, without
    // reaching the engine. Every other request goes to the base load.
    int load(const MpvLoad& request) const override {
        if (request.url.ends_with("refused.wav"))
            return MPV_ERROR_INVALID_PARAMETER;
        return NativeMpvPlayer::load(request);
    }
};

// An entry whose load is refused must be heard as an error end carrying the returned code. The
// next entry must play after it, and a refused entry must also be reported when it comes from
// queueItems.
TEST_F(NativeMpvPlayerTest, ALoadTheEngineRefusesIsHeardAsAnErrorAndThePlayerGoesOn) {
    auto player = std::make_shared<RefusingLoadPlayer>(dependencies());
    player->addDelegate(listener);
    setUp(*player);
    // The code from RefusingLoadPlayer::load is expected unchanged in the event.
    const std::string refused = "didEndWithError:" + std::to_string(MPV_ERROR_INVALID_PARAMETER);

    player->playAudio({wavItem("refused", 2.0), wavItem("next", 2.0)}, true,
                      std::make_shared<MediaSourceInfo>("next", std::nullopt), 0, 0);
    const auto heard = listener->waitFor(refused);
    ASSERT_TRUE(heard);
    const auto started = listener->waitFor("willStart:", *heard);
    // willStart is searched from the error, so "next" started after the refused entry ended.
    ASSERT_TRUE(started) << "the entry after the refused one plays";
    EXPECT_EQ(listener->events()[*started], "willStart:next");

    listener->clear();
    player->queueItems({wavItem("refused", 2.0)}, false);
    // The same refusal through queueItems, with no playAudio call.
    ASSERT_TRUE(listener->waitFor(refused)) << "a refused entry of a queued list";

    player->destroyPlayer();
    ASSERT_TRUE(listener->waitFor("shutdown"));
}

// An audio output that cannot start makes the entry end with MPV_ERROR_AO_INIT_FAILED after
// exactly one retry. Two willStart events and two stream fetches are heard, and nothing more is
// fetched, even at shutdown.
TEST_F(NativeMpvPlayerTest, WithoutAWorkingAudioOutputAnEntryIsRetriedOnceThenFailsAndNothingMoreIsFetched) {
    // A sound server that is not there: the engine's audio output cannot start.
    testing::ScopedEnvironment environment;
    // Points the sound server at a socket path that does not exist, so the output's start fails.
    environment.set("PULSE_SERVER", "unix:" + (dataRoot.path() / "no-sound-server").string());
    const auto tone = dataRoot.path() / "tone.wav";
    writeWav(tone, 1.0);
    std::stringstream body;
    // The whole WAV file, served unchanged by the fake server.
    body << std::ifstream(tone, std::ios::binary).rdbuf();
    testing::FakeQuroServer server;
    server.route("GET", "/Audio/1/stream.wav", testing::FakeReply(200, body.str()).withContentType("audio/wav"));
    // Counts only the requests for the entry's stream path.
    const auto streamRequests = [&] {
        const auto requests = server.requests();
        return std::count_if(requests.begin(), requests.end(),
                             [](const testing::RecordedRequest& request) { return request.path == "/Audio/1/stream.wav"; });
    };

    auto options = dependencies();
    // Overrides the fixture's null audio output, which would always start.
    options.engineOptions.audioOutput = "pulse";
    auto player = NativeMpvPlayer::create(options);
    player->addDelegate(listener);
    setUp(*player);
    player->playAudio({std::make_shared<MediaItem>(server.baseUrl() + "/Audio/1/stream.wav", "song", "", "", "",
                                                   "server", "song", "entry-song")},
                      false, std::make_shared<MediaSourceInfo>("song", std::nullopt), 0, 0);

    const auto failed = listener->waitFor("didEndWithError:");
    ASSERT_TRUE(failed) << "the retry of the entry was retried again";
    EXPECT_EQ(listener->events()[*failed], "didEndWithError:" + std::to_string(MPV_ERROR_AO_INIT_FAILED));
    player->queue().sync([] {});
    // Once the queue has drained, no file remains loaded.
    EXPECT_FALSE(player->hasMedia());
    EXPECT_EQ(streamRequests(), 2) << "the entry and its one retry";
    const auto events = listener->events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& event) {
                  return event.rfind("willStart:", 0) == 0;
              }),
              2);
    player->destroyPlayer();
    ASSERT_TRUE(listener->waitFor("shutdown"));
    // Still two after the shutdown: nothing fetched the entry again.
    EXPECT_EQ(streamRequests(), 2);
}

// For self-signed certificates with each form of naming, a stream is played only after the
// certificate is trusted for the exact host in the address, 127.0.0.1. Being undecided or trusted
// for another host is refused.
TEST_F(NativeMpvPlayerTest, AStreamPlaysFromAServerTrustedForItsHostAndFromNoOther) {
    const auto tone = dataRoot.path() / "tone.wav";
    writeWav(tone, 1.0);
    std::stringstream body;
    body << std::ifstream(tone, std::ios::binary).rdbuf();
    struct Server {
        const char* name;
        testing::TestIdentity identity;
    };
    // Self-signed certificates are often made for the server's own name and reached by address.
    const Server servers[] = {
        {"named for its address", testing::makeSelfSigned(testing::kLoopbackNames)},
        {"named for another host", testing::makeSelfSigned({"DNS:quro-home.local"})},
        {"a common name only", testing::makeSelfSigned({}, nullptr, "quro-home.local")},
        {"its address as the common name only", testing::makeSelfSigned({}, nullptr, "127.0.0.1")},
        {"no host name at all", testing::makeSelfSigned({})},
    };
    struct Case {
        const char* name;
        const char* trustedHost;
        const char* outcome;
    };
    // In this order: decisions accumulate.
    const Case cases[] = {
        {"undecided", nullptr, "refused"},
        {"trusted for another host", "localhost", "refused"},
        {"trusted for its host", "127.0.0.1", "played"},
    };
    for (const auto& s : servers) {
        SCOPED_TRACE(s.name);
        testing::FakeQuroServer server(testing::FakeQuroServer::TlsIdentity{s.identity, {}});
        server.route("GET", "/Audio/1/stream.wav", testing::FakeReply(200, body.str()).withContentType("audio/wav"));
        const platform::Certificate certificate(s.identity.certificate.get());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Trust is only added, never taken back between cases, so the last case keeps the
            // earlier decision for localhost as well.
            if (c.trustedHost)
                CertificateManager::defaultManager().setTrustStatus(CertificateManager::trusted, certificate, c.trustedHost);
            auto player = NativeMpvPlayer::create(dependencies());
            player->addDelegate(listener);
            // Only initMpv, with no sync. The later requests go on the same player.
            player->initMpv();
            listener->clear();
            player->queueItems({std::make_shared<MediaItem>(server.baseUrl() + "/Audio/1/stream.wav", "stream", "", "",
                                                            "", "server", "stream", "entry-stream")},
                               false);
            player->playAtIndex(NumberObject(0));
            // The prefix "didEnd" also matches "didEndWithError:", so this waits for either
            // ending.
            const auto ended = listener->waitFor("didEnd");
            ASSERT_TRUE(ended);
            const auto events = listener->events();
            const bool loaded = std::find(events.begin(), events.end(), "didLoad") != events.end();
            // "played" needs a load and a plain end. Any error end, or an end without a load,
            // counts as refused.
            EXPECT_EQ(loaded && events[*ended] == "didEnd" ? "played" : "refused", std::string(c.outcome));
            player->destroyPlayer();
            ASSERT_TRUE(listener->waitFor("shutdown", *ended));
        }
        // Rejects the certificate for both hosts so the trust store does not carry this server's
        // decisions on.
        for (const char* host : {"localhost", "127.0.0.1"})
            CertificateManager::defaultManager().setTrustStatus(CertificateManager::rejected, certificate, host);
    }
}

// Each way a stream fails must end with one error and a reason that names the cause: a different
// certificate at the trusted address, HTTP 404 from the trusted server, or a generic "could not be
// played" for plain HTTP sent to a TLS port.
TEST_F(NativeMpvPlayerTest, AStreamThatCannotOpenEndsWithTheReasonAPersonReads) {
    const auto tone = dataRoot.path() / "tone.wav";
    writeWav(tone, 1.0);
    std::stringstream body;
    body << std::ifstream(tone, std::ios::binary).rdbuf();
    // Trusted, and named in no form the engine's TLS layer checks.
    const auto trusted = testing::makeSelfSigned({}, nullptr, "127.0.0.1");
    // Trusted for the host of every address below.
    CertificateManager::defaultManager().setTrustStatus(CertificateManager::trusted,
                                                        platform::Certificate(trusted.certificate.get()), "127.0.0.1");
    testing::FakeQuroServer trustedServer(testing::FakeQuroServer::TlsIdentity{trusted, {}});
    trustedServer.route("GET", "/Audio/1/stream.wav", testing::FakeReply(200, body.str()).withContentType("audio/wav"));
    // The same names and another key: what anyone who takes over the address can show.
    testing::FakeQuroServer impostor(
        testing::FakeQuroServer::TlsIdentity{testing::makeSelfSigned({}, nullptr, "127.0.0.1"), {}});
    impostor.route("GET", "/Audio/1/stream.wav", testing::FakeReply(200, body.str()).withContentType("audio/wav"));
    struct Case {
        const char* name;
        std::string address;
        const char* reasonPart;
    };
    const Case cases[] = {
        {"another certificate at the trusted host", impostor.baseUrl() + "/Audio/1/stream.wav",
         "showed a certificate other than the one trusted for it"},
        {"a stream the trusted server lacks", trustedServer.baseUrl() + "/Audio/2/stream.wav", "answered HTTP 404"},
        {"a plain server without the stream", "http://127.0.0.1:" + std::to_string(trustedServer.port()) + "/none",
         "could not be played"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto player = NativeMpvPlayer::create(dependencies());
        player->addDelegate(listener);
        player->initMpv();
        listener->clear();
        player->queueItems(
            {std::make_shared<MediaItem>(c.address, "stream", "", "", "", "server", "stream", "entry-stream")}, false);
        player->playAtIndex(NumberObject(0));
        // The "didEnd" prefix also matches an error end, and the next line requires the error
        // form.
        const auto ended = listener->waitFor("didEnd");
        ASSERT_TRUE(ended);
        EXPECT_EQ(listener->events()[*ended].rfind("didEndWithError:", 0), 0u);
        const auto reasons = listener->reasons();
        // clear() also empties reasons, so exactly one reason belongs to this case's file.
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_NE(reasons.front().find(c.reasonPart), std::string::npos) << reasons.front();
        player->destroyPlayer();
        ASSERT_TRUE(listener->waitFor("shutdown", *ended));
    }
    // Rejects the trusted certificate again, since the default manager is shared.
    CertificateManager::defaultManager().setTrustStatus(CertificateManager::rejected,
                                                        platform::Certificate(trusted.certificate.get()), "127.0.0.1");
}

/// A player whose engine the test may read: which addresses its loads go through.
class ReadableEnginePlayer : public NativeMpvPlayer {
public:
    using NativeMpvPlayer::NativeMpvPlayer;
    using NativeMpvPlayer::readString;
};

/// The status the relay answers for its address `relayed` ("http://127.0.0.1:PORT/relay/TOKEN").
int relayStatus(const std::string& relayed, std::optional<std::string> range = std::nullopt) {
    const auto afterHost = relayed.find(':', 7);
    const auto path = relayed.find('/', afterHost);
    testing::RawHttpRequest request;
    request.target = relayed.substr(path);
    if (range)
        request.headers.emplace_back("Range", *range);
    return testing::sendRawHttp(static_cast<std::uint16_t>(std::stoi(relayed.substr(afterHost + 1, path - afterHost - 1))),
                                request)
        .status;
}

/// A server whose certificate the engine cannot check and the user trusted: it plays through the
/// relay. Its tone is `seconds` long.
class TrustedRelayedServer {
public:
    // Serves the same tone at two paths and trusts the certificate for 127.0.0.1. The destructor
    // rejects it again.
    TrustedRelayedServer(const std::filesystem::path& folder, double seconds) {
        const auto tone = folder / "relayed-tone.wav";
        writeWav(tone, seconds);
        std::stringstream body;
        body << std::ifstream(tone, std::ios::binary).rdbuf();
        for (const char* path : {"/Audio/1/stream.wav", "/Audio/2/stream.wav"})
            server.route("GET", path, testing::FakeReply(200, body.str()).withContentType("audio/wav"));
        CertificateManager::defaultManager().setTrustStatus(CertificateManager::trusted,
                                                            platform::Certificate(identity.certificate.get()), "127.0.0.1");
    }
    ~TrustedRelayedServer() {
        CertificateManager::defaultManager().setTrustStatus(CertificateManager::rejected,
                                                            platform::Certificate(identity.certificate.get()), "127.0.0.1");
    }
    // The item id "item-<n>" is what openPlaySession sees, and "entry-relayed-<n>" is the playlist
    // entry id.
    std::shared_ptr<MediaItem> entry(const std::string& number) const {
        return std::make_shared<MediaItem>(server.baseUrl() + "/Audio/" + number + "/stream.wav", "relayed-" + number,
                                           "", "", "", "server", "item-" + number, "entry-relayed-" + number);
    }

    // Named only by a common name, the form the reasons test calls unchecked by the engine's TLS
    // layer. Declared before `server`, which is built from it.
    testing::TestIdentity identity = testing::makeSelfSigned({}, nullptr, "127.0.0.1");
    testing::FakeQuroServer server{testing::FakeQuroServer::TlsIdentity{identity, {}}};
};

// A failure of the relay that no file's end took (here a request of its own) is not the reason a
// later file that never went through the relay could not play.
TEST_F(NativeMpvPlayerTest, ARelayFailureIsNotTheReasonOfAFileThatWasNotRelayed) {
    // The first file plays through the relay. The test then makes the relay fail with a request of
    // its own, an out-of-range Range that gets 416. A later plain-HTTP file that fails must give
    // the generic reason and not mention 416.
    TrustedRelayedServer relayed(dataRoot.path(), 1.0);
    auto player = std::make_shared<ReadableEnginePlayer>(dependencies());
    player->addDelegate(listener);
    setUp(*player);
    player->queueItems({relayed.entry("1")}, false);
    player->playAtIndex(NumberObject(0));
    const auto ended = listener->waitFor("didEnd");
    ASSERT_TRUE(ended);
    ASSERT_EQ(listener->events()[*ended], "didEnd") << "played through the relay";
    // The engine's queue holds a loopback HTTP address instead of the server's TLS address, which
    // shows the entry goes through the relay.
    const auto relayAddress = player->readString("playlist/0/filename").value_or("");
    ASSERT_EQ(relayAddress.rfind("http://127.0.0.1:", 0), 0u) << relayAddress;
    EXPECT_EQ(relayStatus(relayAddress, "bytes=99999999-"), 416) << "the relay's failure, left untaken";

    listener->clear();
    // Plain HTTP to the TLS server's port, appended after the relayed entry as index 1. It is
    // never relayed.
    player->queueItems({std::make_shared<MediaItem>("http://127.0.0.1:" + std::to_string(relayed.server.port()) + "/none",
                                                    "plain", "", "", "", "server", "plain", "entry-plain")},
                       false);
    player->playAtIndex(NumberObject(1));
    ASSERT_TRUE(listener->waitFor("didEndWithError:"));
    const auto reasons = listener->reasons();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_NE(reasons.front().find("could not be played"), std::string::npos) << reasons.front();
    EXPECT_EQ(reasons.front().find("416"), std::string::npos) << reasons.front();
    player->destroyPlayer();
    ASSERT_TRUE(listener->waitFor("shutdown"));
}

// Another account that holds 127.0.0.1 on every port the relay could take keeps it from starting:
// the message says so instead of blaming the server's certificate.
TEST_F(NativeMpvPlayerTest, AStreamWhoseRelayCannotStartSaysSo) {
    std::vector<std::string> reasons;
    // The body runs only where a private loopback can be set up. Otherwise the returned text says
    // why, and the test is skipped below.
    const auto why = testing::runOnPrivateLoopback([&] {
        TrustedRelayedServer relayed(dataRoot.path(), 1.0);
        // Narrows the ports the relay can take to 40000 through 40007, then holds all of them
        // under another account. An empty why() means holding them worked.
        testing::setEphemeralPorts(40000, 40007);
        testing::PortsHeldByAnotherAccount holder(AF_INET, 40000, 40007);
        ASSERT_EQ(holder.why(), "");
        auto player = NativeMpvPlayer::create(dependencies());
        player->addDelegate(listener);
        setUp(*player);
        player->queueItems({relayed.entry("1")}, false);
        player->playAtIndex(NumberObject(0));
        // A failed ASSERT here only leaves the lambda. The checks on `reasons` below then fail.
        ASSERT_TRUE(listener->waitFor("didEndWithError:"));
        reasons = listener->reasons();
        player->destroyPlayer();
        ASSERT_TRUE(listener->waitFor("shutdown"));
    });
    if (!why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(reasons.size(), 1u);
    // The reason must start with the relay's message, not with one about the server's certificate.
    EXPECT_EQ(reasons.front().rfind("The relay for streams of hand-trusted servers could not start: ", 0), 0u)
        << reasons.front();
}

// The relay serves an entry's addresses while the engine's queue holds it, and the address the
// current file streams from (in its play session) while it plays, so that seeks still reach the
// server; an entry removed or a queue replaced leaves nothing served behind.
TEST_F(NativeMpvPlayerTest, TheRelayServesAnEntrysAddressesOnlyWhileItIsQueuedOrPlays) {
    // With two relayed entries queued and the first playing, the test checks that a removed
    // entry's address answers 404 while the playing entry and its play-session stream still answer
    // ranges with 206, and that replacing the queue leaves both at 404.
    TrustedRelayedServer relayed(dataRoot.path(), 30.0);
    auto options = dependencies();
    // Answers at once with a session id built from the item id, so the current file streams from
    // an address of its own.
    options.openPlaySession = [](const MediaItem& entry, std::function<void(std::optional<std::string>)> done) {
        done("ps-" + entry.itemId());
    };
    auto player = std::make_shared<ReadableEnginePlayer>(options);
    player->addDelegate(listener);
    setUp(*player);
    player->queueItems({relayed.entry("1"), relayed.entry("2")}, false);
    player->playAtIndex(NumberObject(0));
    ASSERT_TRUE(listener->waitFor("didLoad"));
    // The queued address, the address actually streamed, and the next entry's address must all be
    // relay addresses on loopback.
    const auto queued = player->readString("playlist/0/filename").value_or("");
    const auto streamed = player->readString("stream-open-filename").value_or("");
    const auto next = player->readString("playlist/1/filename").value_or("");
    for (const auto* address : {&queued, &streamed, &next})
        ASSERT_EQ(address->rfind("http://127.0.0.1:", 0), 0u) << *address;
    ASSERT_NE(streamed, queued) << "the current file streams in its play session";

    player->removeFromPlaylistAtIndex(1);
    // Lets the removal run on the queue before the relay is asked.
    player->queue().sync([] {});
    EXPECT_EQ(relayStatus(next), 404) << "the removed entry";
    EXPECT_EQ(relayStatus(queued, "bytes=1000-1999"), 206) << "the entry that plays";
    EXPECT_EQ(relayStatus(streamed, "bytes=1000-1999"), 206) << "a seek of the file that plays";

    listener->clear();
    // A local file replaces the whole queue.
    player->playAudio({wavItem("local", 2.0)}, true, std::make_shared<MediaSourceInfo>("local", std::nullopt), 0, 0);
    ASSERT_TRUE(listener->waitFor("didLoad"));
    EXPECT_EQ(relayStatus(queued), 404) << "the replaced queue's entry";
    EXPECT_EQ(relayStatus(streamed), 404) << "the stream of the file that played";
    player->destroyPlayer();
    ASSERT_TRUE(listener->waitFor("shutdown"));
}

/// A player whose engine reads come from a table, so that constructed events can be handled
/// without an engine.
class ScriptedPlayer : public NativeMpvPlayer {
public:
    using NativeMpvPlayer::NativeMpvPlayer;
    // Tables read by the overridden property reads. A missing name reads as none, and 64-bit
    // integer reads always answer none.
    std::map<std::string, double> doubles;
    std::map<std::string, std::string> strings;

protected:
    std::optional<double> readDouble(const std::string& name) const override {
        const auto found = doubles.find(name);
        return found == doubles.end() ? std::nullopt : std::optional<double>(found->second);
    }
    std::optional<std::string> readString(const std::string& name) const override {
        const auto found = strings.find(name);
        return found == strings.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    std::optional<std::int64_t> readInt64(const std::string&) const override { return std::nullopt; }
};

class NativeMpvPlayerEventTest : public NativeMpvPlayerTest {
protected:
    // No initMpv: handleEvent is called straight from the test thread, so these calls run off the
    // engine queue and callsOffQueue is not checked here.
    void SetUp() override {
        NativeMpvPlayerTest::SetUp();
        player = std::make_shared<ScriptedPlayer>(dependencies());
        player->addDelegate(listener);
    }

    // Wraps the property in a property-change event that points at the caller's copy. The events
    // are read right after handleEvent returns, so the expected calls must happen during
    // handleEvent.
    std::vector<std::string> handle(mpv_event_property property) {
        listener->clear();
        mpv_event event{};
        event.event_id = MPV_EVENT_PROPERTY_CHANGE;
        event.data = &property;
        player->handleEvent(event);
        return listener->events();
    }

    std::shared_ptr<ScriptedPlayer> player;
};

// Each case shows how one property change maps to listener calls. A value in another format,
// time-pos, no value, and eof-reached all produce nothing.
TEST_F(NativeMpvPlayerEventTest, PropertyChangesBecomeListenerCalls) {
    struct Case {
        std::string label;
        const char* name;
        mpv_format format;
        double doubleValue = 0;
        int flagValue = 0;
        std::int64_t intValue = 0;
        std::map<std::string, double> doubles = {};
        std::map<std::string, std::string> strings = {};
        std::vector<std::string> expected = {};
    };
    const std::vector<Case> cases = {
        // Audio the output still holds puts the engine's time before the file's start.
        {"position before the start", "playback-time", MPV_FORMAT_DOUBLE, -0.33, 0, 0, {{"time-remaining", 6.33}}, {},
         {"time:0,6330,0"}},
        {"position", "playback-time", MPV_FORMAT_DOUBLE, 2.5, 0, 0, {{"time-remaining", 7.5}, {"percent-pos", 25}}, {},
         {"time:2500,7500,25"}},
        {"position without remaining", "playback-time", MPV_FORMAT_DOUBLE, 1, 0, 0, {}, {}, {"time:1000,0,0"}},
        {"position of another format", "playback-time", MPV_FORMAT_INT64, 0, 0, 3, {}, {}, {}},
        {"the engine's unclamped time", "time-pos", MPV_FORMAT_DOUBLE, 2.5, 0, 0, {}, {}, {}},
        {"no value", "duration", MPV_FORMAT_NONE, 0, 0, 0, {}, {}, {}},
        {"duration", "duration", MPV_FORMAT_DOUBLE, 12.5, 0, 0, {}, {}, {"duration:12500"}},
        {"pause", "pause", MPV_FORMAT_FLAG, 0, 1, 0, {}, {}, {"pause"}},
        {"unpause", "pause", MPV_FORMAT_FLAG, 0, 0, 0, {}, {}, {"unpause"}},
        // A stream that stalls: the engine stops to wait for data, without a pause of its own.
        {"waiting for data", "paused-for-cache", MPV_FORMAT_FLAG, 0, 1, 0, {}, {}, {"waiting"}},
        {"data flows again", "paused-for-cache", MPV_FORMAT_FLAG, 0, 0, 0, {}, {}, {"notWaiting"}},
        {"waiting of another format", "paused-for-cache", MPV_FORMAT_INT64, 0, 0, 1, {}, {}, {}},
        {"playlist position", "playlist-pos", MPV_FORMAT_INT64, 0, 0, 3, {}, {}, {"playlistPos:3"}},
        {"sub delay rounds half up", "sub-delay", MPV_FORMAT_DOUBLE, 0.0625, 0, 0, {}, {}, {"subDelay:63"}},
        {"sub delay rounds half down", "sub-delay", MPV_FORMAT_DOUBLE, -0.0625, 0, 0, {}, {}, {"subDelay:-63"}},
        {"sub delay of another format", "sub-delay", MPV_FORMAT_INT64, 0, 0, 1, {}, {}, {}},
        {"speed", "speed", MPV_FORMAT_DOUBLE, 1.5, 0, 0, {}, {}, {"rate:1.5"}},
        {"eof reached", "eof-reached", MPV_FORMAT_FLAG, 0, 1, 0, {}, {}, {}},
    };
    // Scripted reads are replaced per case, so tables left over from an earlier case cannot leak
    // in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        player->doubles = c.doubles;
        player->strings = c.strings;
        // Local copies, because property.data needs a non-const pointer that lasts through the
        // call. For MPV_FORMAT_NONE, data stays null.
        double doubleValue = c.doubleValue;
        int flagValue = c.flagValue;
        std::int64_t intValue = c.intValue;
        mpv_event_property property{};
        property.name = c.name;
        property.format = c.format;
        if (c.format == MPV_FORMAT_DOUBLE)
            property.data = &doubleValue;
        else if (c.format == MPV_FORMAT_FLAG)
            property.data = &flagValue;
        else if (c.format == MPV_FORMAT_INT64)
            property.data = &intValue;
        EXPECT_EQ(handle(property), c.expected);
    }
}

TEST_F(NativeMpvPlayerEventTest, TheRepeatModeFollowsTheLoopValuesTheNoticesCarried) {
    // The engine drops a notice whose value changed back before it was sent: what it holds now
    // may differ from what it last told, and the mode must follow what it told.
    player->strings = {{"loop-file", "inf"}, {"loop-playlist", "inf"}};
    struct Step {
        const char* name;
        const char* value;
        const char* expected;
    };
    const std::vector<Step> steps = {
        {"loop-playlist", "inf", "repeat:RepeatAll"}, {"loop-file", "inf", "repeat:RepeatOne"},
        {"loop-file", "no", "repeat:RepeatAll"},      {"loop-playlist", "no", "repeat:RepeatNone"},
        {"loop-file", "5", "repeat:RepeatOne"},       {"loop-file", nullptr, "repeat:RepeatNone"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.name) + " " + (step.value ? step.value : "(not text)"));
        // The string keeps the bytes alive. The property's data is the address of a char*, as
        // MPV_FORMAT_STRING expects.
        std::string text = step.value ? step.value : "";
        char* pointer = text.data();
        int flag = 1;
        mpv_event_property property{step.name, step.value ? MPV_FORMAT_STRING : MPV_FORMAT_FLAG,
                                    step.value ? static_cast<void*>(&pointer) : &flag};
        EXPECT_EQ(handle(property), std::vector<std::string>{step.expected});
    }
}

// The position is kept even with no listener attached. 1.0009 s is 1000.9 ms and is kept as 1000,
// so the fraction is dropped rather than rounded up. -0.3 s is kept as 0.
TEST_F(NativeMpvPlayerEventTest, APositionIsKeptInWholeMillisecondsNeverBelowZeroEvenWithoutListeners) {
    player->removeDelegate(listener);
    double seconds = 1.0009;
    mpv_event_property property{"playback-time", MPV_FORMAT_DOUBLE, &seconds};
    handle(property);
    EXPECT_EQ(player->positionMs(), 1000);
    double negative = -0.3;
    mpv_event_property beforeTheStart{"playback-time", MPV_FORMAT_DOUBLE, &negative};
    handle(beforeTheStart);
    EXPECT_EQ(player->positionMs(), 0);
    EXPECT_TRUE(listener->events().empty());
}

/// Builds engine node trees that stay alive with the builder.
class Nodes {
public:
    // Scalar nodes own no storage and are returned by value.
    mpv_node number(double value) {
        mpv_node node{};
        node.format = MPV_FORMAT_DOUBLE;
        node.u.double_ = value;
        return node;
    }
    mpv_node flag(bool value) {
        mpv_node node{};
        node.format = MPV_FORMAT_FLAG;
        node.u.flag = value;
        return node;
    }
    mpv_node text(const std::string& value) {
        mpv_node node{};
        node.format = MPV_FORMAT_STRING;
        node.u.string = keep(value);
        return node;
    }
    // Keys and values are copied into vectors held by the builder, and the list points at their
    // data. Each vector is filled before its data is taken and is never resized afterwards, so the
    // pointers stay valid.
    mpv_node map(const std::vector<std::pair<std::string, mpv_node>>& entries) {
        auto& list = lists_.emplace_back();
        auto& values = values_.emplace_back();
        auto& keys = keys_.emplace_back();
        for (const auto& [key, value] : entries) {
            keys.push_back(keep(key));
            values.push_back(value);
        }
        list.num = static_cast<int>(entries.size());
        list.values = values.data();
        list.keys = keys.data();
        mpv_node node{};
        node.format = MPV_FORMAT_NODE_MAP;
        node.u.list = &list;
        return node;
    }
    mpv_node array(const std::vector<mpv_node>& elements) {
        auto& list = lists_.emplace_back();
        auto& values = values_.emplace_back(elements);
        list.num = static_cast<int>(elements.size());
        list.values = values.data();
        list.keys = nullptr;
        mpv_node node{};
        node.format = MPV_FORMAT_NODE_ARRAY;
        node.u.list = &list;
        return node;
    }
    // A seekable range as the engine gives it: a map with "start" and "end" in seconds.
    mpv_node range(double start, double end) { return map({{"start", number(start)}, {"end", number(end)}}); }

private:
    // Copies the text with a terminating zero. A deque's emplace_back leaves earlier elements in
    // place, so earlier pointers stay valid as more texts are kept.
    char* keep(const std::string& value) {
        auto& stored = texts_.emplace_back(value.begin(), value.end());
        stored.push_back('\0');
        return stored.data();
    }
    std::deque<std::vector<char>> texts_;
    std::deque<mpv_node_list> lists_;
    std::deque<std::vector<mpv_node>> values_;
    std::deque<std::vector<char*>> keys_;
};

// The cache state must report the seekable range that holds time-pos, in milliseconds. No range,
// or none that holds the position, gives 0,0. A state that is not a map, ranges that are not an
// array, or any range that is not a map gives nothing, even when a later range would hold the
// position.
TEST_F(NativeMpvPlayerEventTest, TheCacheStateReportsTheSeekableRangeAroundThePosition) {
    // Outlives every case, since the case nodes point into it.
    Nodes nodes;
    struct Case {
        std::string label;
        mpv_node state;
        double timePos;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"not a map", nodes.number(3), 1, {}},
        {"no seekable ranges", nodes.map({{"eof", nodes.flag(true)}}), 1, {"cache:0,0"}},
        {"empty ranges", nodes.map({{"seekable-ranges", nodes.array({})}}), 1, {"cache:0,0"}},
        {"ranges not an array", nodes.map({{"seekable-ranges", nodes.text("x")}}), 1, {}},
        {"inside the range", nodes.map({{"eof", nodes.flag(false)}, {"seekable-ranges", nodes.array({nodes.range(0, 10)})}}),
         5, {"cache:0,10000"}},
        {"second range", nodes.map({{"seekable-ranges", nodes.array({nodes.range(0, 4), nodes.range(6, 10.5)})}}), 8,
         {"cache:6000,10500"}},
        {"outside every range", nodes.map({{"seekable-ranges", nodes.array({nodes.range(0, 4), nodes.range(6, 10)})}}),
         20, {"cache:0,0"}},
        {"between ranges", nodes.map({{"seekable-ranges", nodes.array({nodes.range(0, 4), nodes.range(6, 10)})}}), 5,
         {"cache:0,0"}},
        {"a range that is not a map", nodes.map({{"seekable-ranges", nodes.array({nodes.number(1), nodes.range(0, 10)})}}),
         5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The position is read through the scripted double table, not from the event.
        player->doubles = {{"time-pos", c.timePos}};
        // A copy, because the property's data needs a non-const pointer.
        mpv_node state = c.state;
        EXPECT_EQ(handle({"demuxer-cache-state", MPV_FORMAT_NODE, &state}), c.expected);
    }
}

// EOF and STOP end plainly, while ERROR ends with the engine's error code. An audio-output failure
// is not retried when its entry is gone from the playlist.
TEST_F(NativeMpvPlayerEventTest, EndOfFileReportsTheEndOrTheEngineError) {
    struct Case {
        mpv_end_file_reason reason;
        int error;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {MPV_END_FILE_REASON_EOF, 0, {"didEnd"}},
        {MPV_END_FILE_REASON_STOP, 0, {"didEnd"}},
        {MPV_END_FILE_REASON_ERROR, MPV_ERROR_LOADING_FAILED, {"didEndWithError:-13"}},
        // The ended entry is no longer in the engine's playlist: no retry.
        {MPV_END_FILE_REASON_ERROR, MPV_ERROR_AO_INIT_FAILED, {"didEndWithError:-14"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.reason) + " " + std::to_string(c.error));
        listener->clear();
        mpv_event_end_file end{};
        end.reason = c.reason;
        end.error = c.error;
        // No playlist was ever loaded into the scripted player, so id 7 matches no entry.
        end.playlist_entry_id = 7;
        mpv_event event{};
        event.event_id = MPV_EVENT_END_FILE;
        event.data = &end;
        player->handleEvent(event);
        EXPECT_EQ(listener->events(), c.expected);
    }
}

} // namespace
} // namespace quro
