// Background downloads that survive a kill, a changed file, dropped connections and 503s.
#include "sync/DownloadManager.h"

#include "platform/BackgroundTaskStore.h"
#include "platform/DataRoot.h"
#include "platform/HttpSession.h"
#include "platform/MainQueue.h"
#include "platform/Log.h"
#include "platform/ManualScheduler.h"

#include "support/ItemDownload.h"
#include "support/BackgroundStoreBytes.h"
#include "support/FakeMediaFile.h"
#include "support/ChildProcess.h"
#include "support/DownloadObservation.h"
#include "support/FakeQuroServer.h"
#include "support/FakeReachability.h"
#include "support/PollUntil.h"
#include "support/RecordingPage.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quro {
namespace {

namespace fs = std::filesystem;
using testing::FakeMediaFile;
using testing::registerChildMain;
using testing::startChild;
using testing::FakeQuroServer;
using testing::partialBytes;
using testing::requestedOffsets;
using testing::RecordingPage;
using testing::TestDataRoot;
using testing::kSessionIdentifier;
using testing::kTarget;

// Each test gets its own data root, fake server and recording page. The helpers inspect the
// scripts sent to the page, the partial bodies left in tmp and the task records kept in the
// session's store.
class BackgroundDownloadResumeTest : public ::testing::Test {
protected:
    std::string url() const { return server.baseUrl() + "/Items/7/Download"; }
    // The target's first character is dropped before the target is joined under the data root's
    // Documents directory.
    fs::path destination() const { return root.path() / "Documents" / kTarget.substr(1); }

    /// Whether the page was sent a script of the download's end.
    bool hasReport() const {
        const auto scripts = page.scripts();
        return std::any_of(scripts.begin(), scripts.end(),
                           [](const auto& script) { return script.starts_with("if(window.onBackgroundDownload"); });
    }
    // Gives pollUntil's default patience. False means no script reporting the download's end
    // reached the page in that time.
    bool waitForReport() {
        return testing::pollUntil([&] { return hasReport(); });
    }
    // Success needs exactly one complete script and no failed script, so a download reported twice
    // also fails this check.
    bool reportedSuccess() const {
        const auto scripts = page.scripts();
        return std::count_if(scripts.begin(), scripts.end(),
                             [](const auto& s) { return s.starts_with("if(window.onBackgroundDownloadComplete)"); }) == 1 &&
               std::none_of(scripts.begin(), scripts.end(),
                            [](const auto& s) { return s.starts_with("if(window.onBackgroundDownloadFailed)"); });
    }

    /// Nothing of the download is left but its file in Documents. The session lets go of its body
    /// file and record once the report has returned, on its own queue, so they may go just after.
    void expectNothingPartialLeft() {
        // Any record still in the session's task store counts as left behind.
        const auto kept = [] { return !platform::BackgroundTaskStore(kSessionIdentifier).load().empty(); };
        // The poll's result is not checked here; the two expectations that follow say which of the
        // two remained.
        testing::pollUntil([&] { return partialBytes() == 0 && !kept(); }, std::chrono::seconds(30));
        EXPECT_EQ(partialBytes(), 0) << "a partial body was left in tmp";
        EXPECT_FALSE(kept()) << "the task is still kept";
    }

    TestDataRoot root;
    FakeQuroServer server;
    RecordingPage page;
};

/// The child: downloads its one argument, the URL, until it is killed.
[[noreturn]] void downloadInChild(const std::vector<std::string>& arguments) {
    // The child gets a manager with no page, so it reports to nothing. Its partial body and task
    // record on disk are what the parent reads after the kill.
    auto manager = DownloadManager::make({});
    manager->startDownloadFromUri(arguments.at(0), kTarget, true, {});
    // The child blocks in pause until a signal; the parent ends it with SIGKILL.
    for (;;)
        ::pause();
}
// The name "download" is what the tests pass to startChild to run this function in a child
// process.
const bool downloadChildRegistered = registerChildMain("download", downloadInChild);

struct KillCase {
    const char* name;
    /// The server's file changes while no process downloads it.
    bool fileChanges;
};

TEST_F(BackgroundDownloadResumeTest, ADownloadKilledHalfWayContinuesAfterARestartAndLandsWhole) {
    // 256 << 20 = 268435456 bytes, so kHalf is 134217728.
    constexpr std::int64_t kSize = std::int64_t{256} << 20;
    constexpr std::int64_t kHalf = kSize / 2;
    // A download that would leave the disk with less than the session keeps free is held, and
    // the test would wait out its patience: say at once that the machine lacks room.
    const auto needed = platform::HttpSessionConfiguration::kDefaultFreeSpaceReserve + 2 * kSize;
    // The room needed is the session's free-space reserve plus the file counted twice.
    ASSERT_GE(fs::space(root.path()).available, needed)
        << "the disk of " << root.path() << " needs " << needed << " bytes free for this test";
    // Each case gets a fresh data root and server, so one case's task records, partial files and
    // request log never reach the next case.
    for (const auto& killCase : {KillCase{"same file", false}, KillCase{"the file changed", true}}) {
        SCOPED_TRACE(killCase.name);
        TestDataRoot caseRoot;
        FakeQuroServer caseServer;
        page.clear();
        // The second argument shows up in the file's validator: 11 gives the "media-11" that is
        // checked in If-Range below.
        auto file = FakeMediaFile::make(kSize, 11);
        const auto path = std::string("/Items/7/Download");
        file->serveOn(caseServer, path);
        const auto caseUrl = caseServer.baseUrl() + path;
        // The answer stalls at kHalf until release, so the kill lands mid-body at a known point.
        file->holdAt(kHalf);

        const pid_t child = startChild("download", {caseUrl});
        ASSERT_NE(child, -1);
        // Not asserted yet, because the child must be killed and reaped even if it never reached
        // the hold.
        const bool held = file->waitUntilHeld(std::chrono::seconds(120));
        // Every byte sent is in the child's partial file before the kill.
        testing::pollUntil([] { return partialBytes() >= kHalf; }, std::chrono::seconds(30));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The stalled answer is released before the asserts, so a failing case does not leave the
        // server stuck.
        file->release();
        ASSERT_TRUE(held) << "the download never reached half";
        ASSERT_TRUE(WIFSIGNALED(status));
        const auto sentBeforeKill = file->bytesSent();
        // The restarted client still sends the old validator (checked below). The server therefore
        // sends the whole changed file, and fetchedAfterRestart must equal kSize.
        if (killCase.fileChanges)
            file->change(12);

        // A manager in this process restores the task that the killed child left in the store.
        auto manager = DownloadManager::make([this] { return &page; });
        manager->restoreBackgroundDownloads();
        ASSERT_TRUE(waitForReport());
        // An empty sync on the delegate queue waits until the work already queued there has run,
        // so the report's aftermath is done before the checks.
        manager->backgroundSession()->delegateQueue().sync([] {});

        EXPECT_TRUE(reportedSuccess()) << page.scripts().front();
        const auto offsets = requestedOffsets(caseServer, path);
        // Two requests: the child's first one with no Range (-1), and one after the restart.
        ASSERT_EQ(offsets.size(), 2u);
        EXPECT_EQ(offsets[0], -1);
        // The restart resumes from what reached disk, which is at most kHalf and within 8 MiB
        // below it. With kHalf at 134217728, the offset lies in (125829120, 134217728].
        EXPECT_GT(offsets[1], kHalf - (std::int64_t{8} << 20)) << "the restart fetched much again";
        EXPECT_LE(offsets[1], kHalf);
        const auto resumed = caseServer.requests().back();
        EXPECT_EQ(resumed.header("If-Range"), "\"media-11\"");
        const auto fetchedAfterRestart = file->bytesSent() - sentBeforeKill;
        // For the same file, the server sends only the rest, kSize minus the resumed offset. For a
        // changed file, it sends all kSize bytes.
        EXPECT_EQ(fetchedAfterRestart, killCase.fileChanges ? kSize : kSize - offsets[1]);
        EXPECT_TRUE(file->matches(caseRoot.path() / "Documents" / kTarget.substr(1)))
            << "the file in Documents is not the server's current file";
        expectNothingPartialLeft();
        manager.reset();
    }
}

struct FaultCase {
    const char* name;
    std::vector<FakeMediaFile::Step> steps;
    /// The range offsets the client sends, -1 for none.
    std::vector<std::int64_t> offsets;
    /// The waits before the tries, in ms: doubling while no byte arrives, from 1 s again after one did.
    std::vector<int> waits;
    bool succeeds;
};

TEST_F(BackgroundDownloadResumeTest, ResetsAnd503sMidBodyAreRetriedWithBackoffAndEndInAWholeFile) {
    // The retry pauses run on a manual clock, so the test measures them exactly by advancing it
    // instead of waiting.
    platform::ScopedManualScheduler clock;
    constexpr std::int64_t kMiB = 1 << 20;
    // Trace of the first case. The first answer is cut after 3 MiB, so after 1 s the next try asks
    // from 3 MiB. That try's 503 brings no byte, so the pause doubles to 2 s. The next answer
    // brings 2 MiB, so the pause falls back to 1 s and the offset moves to 5 MiB. One more 503 and
    // a 2 s pause come before the whole rest arrives.
    const std::vector<FaultCase> cases = {
        {"resets and 503s between them",
         {{0, 3 * kMiB}, {503, -1}, {0, 2 * kMiB}, {503, -1}, {0, -1}},
         {-1, 3 * kMiB, 3 * kMiB, 5 * kMiB, 5 * kMiB},
         {1000, 2000, 1000, 2000},
         true},
        {"a 503 before any byte", {{503, -1}, {0, -1}}, {-1, -1}, {1000}, true},
        {"503s for as long as they come, the pause doubling",
         {{0, kMiB}, {503, -1}, {503, -1}, {503, -1}, {503, -1}, {503, -1}},
         {-1, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB},
         {1000, 2000, 4000, 8000, 16000, 32000},
         true},
    };
    int index = 0;
    for (const auto& faultCase : cases) {
        SCOPED_TRACE(faultCase.name);
        page.clear();
        // A distinct file and path per case keep each case's requested offsets apart on the shared
        // server.
        auto file = FakeMediaFile::make(8 * kMiB, 20 + index);
        const auto path = "/Items/fault" + std::to_string(index++) + "/Download";
        file->serveOn(server, path);
        file->script(faultCase.steps);
        auto manager = DownloadManager::make([this] { return &page; });
        std::promise<bool> reported;
        std::atomic<int> calls{0};
        // Only the first call fulfils the promise. A second report therefore shows up in calls,
        // instead of making set_value throw.
        manager->startDownloadFromUri(server.baseUrl() + path, kTarget, true, [&](bool success, const std::string&) {
            if (calls++ == 0)
                reported.set_value(success);
        });
        auto outcome = reported.get_future();
        std::vector<int> waits;
        // The loop polls every 5 ms. Whenever a pause is scheduled, it advances the clock until
        // the pause fires, then records how far the clock moved.
        while (outcome.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            if (clock.scheduler().pendingCount() > 0) {
                const auto before = clock.scheduler().now();
                // Up to the try the pause waits for: its answer may bring the next pause at once.
                const auto asked = server.requestCount();
                // Stopping at the first new request keeps the next pause, which that try's answer
                // may schedule at once, out of this measurement. Waits are measured in 250 ms
                // steps.
                while (clock.scheduler().pendingCount() > 0 && server.requestCount() == asked)
                    clock.scheduler().advance(std::chrono::milliseconds(250));
                waits.push_back(static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock.scheduler().now() - before).count()));
            }
        }
        manager->backgroundSession()->delegateQueue().sync([] {});

        EXPECT_EQ(outcome.get(), faultCase.succeeds);
        // Exactly one report, even for a download that was retried many times.
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(requestedOffsets(server, path), faultCase.offsets);
        EXPECT_EQ(waits, faultCase.waits);
        if (faultCase.succeeds) {
            EXPECT_TRUE(file->matches(destination()));
        }
        expectNothingPartialLeft();
    }
}

TEST_F(BackgroundDownloadResumeTest, ACancelWithResumeDataContinuesUnderTheSameDownloadAndReportsOnce) {
    constexpr std::int64_t kSize = std::int64_t{8} << 20;
    auto file = FakeMediaFile::make(kSize, 31);
    file->serveOn(server, "/Items/8/Download");
    // The answer stalls at a quarter, 2 MiB of the 8 MiB, so the task is mid-body when it is
    // cancelled.
    file->holdAt(kSize / 4);
    auto manager = DownloadManager::make([this] { return &page; });
    std::promise<bool> reported;
    std::atomic<int> calls{0};
    manager->startDownloadFromUri(server.baseUrl() + "/Items/8/Download", kTarget, true, [&](bool success, const std::string&) {
        if (calls++ == 0)
            reported.set_value(success);
    });
    ASSERT_TRUE(file->waitUntilHeld(std::chrono::seconds(30)));
    ASSERT_TRUE(testing::pollUntil([] { return partialBytes() >= kSize / 4; }));
    std::promise<std::shared_ptr<platform::HttpTask>> listed;
    // The third list holds the download tasks. An empty list yields null, so the assert below
    // fails instead of the test going on without a task.
    manager->backgroundSession()->getTasksWithCompletionHandler([&](auto, auto, auto downloads) {
        listed.set_value(downloads.empty() ? nullptr : downloads.front());
    });
    auto task = listed.get_future().get();
    ASSERT_NE(task, nullptr);
    std::promise<std::optional<std::string>> produced;
    // Cancelling this way should produce resume data. The manager is expected to go on from it
    // under the same download, with one report and a second request from 2 MiB.
    task->cancelByProducingResumeData([&](std::optional<std::string> data) { produced.set_value(std::move(data)); });
    const auto resumeData = produced.get_future().get();
    // Released only after the cancel, so the cancel met a running transfer.
    file->release();

    auto outcome = reported.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    manager->backgroundSession()->delegateQueue().sync([] {});
    EXPECT_TRUE(resumeData.has_value());
    EXPECT_TRUE(outcome.get());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(reportedSuccess());
    // kSize / 4 = 2097152 bytes.
    EXPECT_EQ(requestedOffsets(server, "/Items/8/Download"), (std::vector<std::int64_t>{-1, kSize / 4}));
    EXPECT_TRUE(file->matches(destination()));
    expectNothingPartialLeft();
}

/// A gate on its own center, watching a fake monitor; the gate's listeners post to the main queue.
struct MeteredGate {
    // The main thread is marked before the notifier starts, because the gate's listeners post to
    // the main queue.
    MeteredGate() {
        platform::MainQueue::markMainThread();
        monitor->startNotifier();
    }
    platform::NotificationCenter center;
    // Member order matters: center is declared first because monitor and gate are built from it.
    std::shared_ptr<testing::FakeReachability> monitor = testing::FakeReachability::make(center);
    std::shared_ptr<MeteredNetworkGate> gate = std::make_shared<MeteredNetworkGate>(monitor, center);
};

// 1 << 20 = 1048576 bytes. The server stalls there, and a "stopped" child turns the connection
// metered once it has that much.
constexpr std::int64_t kMeteredCut = std::int64_t{1} << 20;

/// The child: downloads its first argument with the connection metered, so that the download waits
/// at the gate ("held"), or stops there once a part arrived ("stopped"), until it is killed.
[[noreturn]] void downloadMeteredInChild(const std::vector<std::string>& arguments) {
    // "held" starts metered, so the download waits at the gate before its first byte. "stopped"
    // starts unmetered and turns metered once 1 MiB is in the partial file.
    const bool stopsMidway = arguments.at(1) == "stopped";
    MeteredGate metered;
    metered.monitor->setMetered(!stopsMidway);
    auto manager = DownloadManager::make({});
    manager->setMeteredNetworkGate(metered.gate);
    manager->startDownloadFromUri(arguments.at(0), kTarget, true, {});
    if (stopsMidway) {
        platform::MainQueue::runUntil([] { return partialBytes() >= kMeteredCut; }, std::chrono::seconds(60));
        metered.monitor->setMetered(true);
    }
    // Told by a file, so that the parent reads the session's store only once the child wrote it.
    // A stopped task's record goes once its report has run, which may be just after the hold.
    if (platform::MainQueue::runUntil([&] { return metered.gate->heldCount() == 1; }, std::chrono::seconds(60))) {
        manager->backgroundSession()->delegateQueue().sync([] {});
        // The parent polls for this file under its own data root, at the same path.
        std::ofstream(platform::DataRoot::path() / "held") << "held";
    }
    for (;;)
        ::pause();
}
const bool downloadMeteredChildRegistered = registerChildMain("download-metered", downloadMeteredInChild);

struct HeldCase {
    const char* name;
    const char* mode;
    /// The offsets asked for after the restart.
    std::vector<std::int64_t> offsets;
};

TEST_F(BackgroundDownloadResumeTest, ADownloadHeldForAMeteredConnectionGoesOnThroughTheGateAtTheNextStart) {
    const HeldCase cases[] = {
        {"held before its first byte", "held", {-1}},
        {"stopped when the connection turned metered", "stopped", {kMeteredCut}},
    };
    int index = 0;
    for (const auto& held : cases) {
        SCOPED_TRACE(held.name);
        TestDataRoot caseRoot;
        FakeQuroServer caseServer;
        page.clear();
        auto file = FakeMediaFile::make(std::int64_t{4} << 20, 95 + index++);
        const std::string path = "/Items/held/Download";
        file->serveOn(caseServer, path);
        file->holdAt(kMeteredCut);
        // An empty shared_ptr with a deleter releases the stalled answer when the iteration ends,
        // including when a failed assert leaves it early.
        const std::shared_ptr<void> releaseHold(nullptr, [file](void*) { file->release(); });

        const pid_t child = startChild("download-metered", {caseServer.baseUrl() + path, held.mode});
        ASSERT_NE(child, -1);
        const bool stopsMidway = std::string(held.mode) == "stopped";
        // Not asserted until the child has been killed and reaped.
        const bool heldInChild =
            testing::pollUntil([] { return fs::exists(platform::DataRoot::path() / "held"); }, std::chrono::seconds(60));
        ::kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        file->release();
        ASSERT_TRUE(heldInChild) << "the child's download never waited at the gate";
        // The killed child's store holds its one task, suspended and under the target. In
        // "stopped" mode it also holds at least the 1 MiB it had received.
        const auto records = platform::BackgroundTaskStore(kSessionIdentifier).load();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].state, platform::BackgroundTaskRecord::State::suspended);
        EXPECT_EQ(records[0].taskDescription, kTarget);
        if (stopsMidway) {
            EXPECT_GE(records[0].bytesReceived, kMeteredCut);
        }
        // Requests made before the restart are counted, so only the restart's offsets are
        // compared: -1 for a download that never began, kMeteredCut for one resuming from its
        // bytes.
        const auto askedBefore = requestedOffsets(caseServer, path).size();

        // No setMetered call here, so the restored download is expected to pass the new gate.
        MeteredGate metered;
        auto manager = DownloadManager::make([this] { return &page; });
        manager->setMeteredNetworkGate(metered.gate);
        manager->restoreBackgroundDownloads();
        ASSERT_TRUE(waitForReport()) << "the held download never went on";
        manager->backgroundSession()->delegateQueue().sync([] {});

        EXPECT_TRUE(reportedSuccess());
        const auto offsets = requestedOffsets(caseServer, path);
        EXPECT_EQ(std::vector<std::int64_t>(offsets.begin() + static_cast<std::ptrdiff_t>(askedBefore), offsets.end()),
                  held.offsets);
        EXPECT_TRUE(file->matches(caseRoot.path() / "Documents" / kTarget.substr(1)));
        expectNothingPartialLeft();
        manager->setMeteredNetworkGate(nullptr);
        manager.reset();
    }
}

struct RunningCase {
    const char* name;
    bool background;
    /// Background downloads go on from the bytes they had; the others begin again.
    std::vector<std::int64_t> offsets;
};

TEST_F(BackgroundDownloadResumeTest, ADownloadRunningWhenTheConnectionTurnsMeteredIsHeldAndLandsWholeWhenUnmetered) {
    constexpr std::int64_t kSize = std::int64_t{8} << 20;
    const RunningCase cases[] = {
        {"background", true, {-1, kSize / 4}},
        {"foreground", false, {-1, -1}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "/Items/" + std::to_string(++index) + "/Download";
        auto file = FakeMediaFile::make(kSize, 50 + index);
        file->serveOn(server, path);
        // The answer stalls at 2 MiB, so the connection turns metered mid-body.
        file->holdAt(kSize / 4);
        // The stalled answer ends however the case ends, so that the server can stop.
        const std::shared_ptr<void> releaseHold(nullptr, [file](void*) { file->release(); });
        MeteredGate metered;
        auto manager = DownloadManager::make([this] { return &page; });
        manager->setMeteredNetworkGate(metered.gate);
        std::promise<bool> reported;
        std::atomic<int> calls{0};
        manager->startDownloadFromUri(server.baseUrl() + path, kTarget, c.background, [&](bool success, const std::string&) {
            if (calls++ == 0)
                reported.set_value(success);
        });
        ASSERT_TRUE(file->waitUntilHeld(std::chrono::seconds(30)));
        // Only the background case waits for its bytes on disk, since only it resumes from them.
        if (c.background) {
            ASSERT_TRUE(testing::pollUntil([] { return partialBytes() >= kSize / 4; }));
        }

        metered.monitor->setMetered(true);
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return metered.gate->heldCount() == 1; }, std::chrono::seconds(30)))
            << "the running download went on over the metered connection";
        // A download held at the gate still counts as queued for its local path.
        EXPECT_TRUE(manager->isDownloadInQueueForLocalPath(kTarget));
        file->release();
        // The stalled answer ends; nothing asks again while the connection is metered.
        (c.background ? manager->backgroundSession() : manager->downloadSession())->delegateQueue().sync([] {});
        EXPECT_EQ(requestedOffsets(server, path).size(), 1u);
        // Holding a download does not report it; the only report comes after the connection is
        // unmetered again.
        EXPECT_EQ(calls.load(), 0) << "the held download was reported";

        metered.monitor->setMetered(false);
        auto outcome = reported.get_future();
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        (c.background ? manager->backgroundSession() : manager->downloadSession())->delegateQueue().sync([] {});
        EXPECT_TRUE(outcome.get());
        EXPECT_EQ(calls.load(), 1);
        // Background: -1, then 2 MiB. Foreground: -1 twice, fetching the whole file again.
        EXPECT_EQ(requestedOffsets(server, path), c.offsets);
        EXPECT_TRUE(file->matches(destination()));
        expectNothingPartialLeft();
        manager->setMeteredNetworkGate(nullptr);
    }
}

TEST_F(BackgroundDownloadResumeTest, ADownloadOfAnEarlierRunWaitsForAnUnmeteredConnectionBeforeItContinues) {
    auto file = FakeMediaFile::make(std::int64_t{4} << 20, 43);
    file->serveOn(server, "/Items/7/Download");
    file->holdAt(std::int64_t{1} << 20);
    const pid_t child = startChild("download", {url()});
    ASSERT_NE(child, -1);
    const bool held = file->waitUntilHeld(std::chrono::seconds(60));
    ::kill(child, SIGKILL);
    // Not checked, because the assert on held follows either way.
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(held);
    file->release();

    MeteredGate metered;
    // Metered before the restore, so the restored task is held at once and sends nothing, and the
    // single request stays the child's.
    metered.monitor->setMetered(true);
    auto manager = DownloadManager::make([this] { return &page; });
    manager->setMeteredNetworkGate(metered.gate);
    manager->restoreBackgroundDownloads();
    manager->backgroundSession()->delegateQueue().sync([] {});
    EXPECT_EQ(metered.gate->heldCount(), 1u) << "the restored download went on over the metered connection";
    EXPECT_TRUE(manager->isDownloadInQueueForLocalPath(kTarget));
    EXPECT_EQ(requestedOffsets(server, "/Items/7/Download").size(), 1u);

    metered.monitor->setMetered(false);
    ASSERT_TRUE(waitForReport());
    EXPECT_TRUE(reportedSuccess());
    // One request more, from the bytes the earlier run had flushed (few, so possibly none).
    EXPECT_EQ(requestedOffsets(server, "/Items/7/Download").size(), 2u);
    EXPECT_TRUE(file->matches(destination()));
    expectNothingPartialLeft();
    manager->setMeteredNetworkGate(nullptr);
}

TEST_F(BackgroundDownloadResumeTest, ABodyWholeBeforeTheEndIsHandedOverAtTheNextStartAndThenTheEventsHandlerRuns) {
    platform::MainQueue::markMainThread();
    // The handler is one for the process: what sessions of earlier tests posted for it runs first.
    ASSERT_TRUE(platform::MainQueue::drain());
    // What a process killed between the body's arrival and its hand-over leaves.
    const auto partial = platform::DataRoot::tmp() / (platform::BackgroundTaskStore::partialPrefixFor(kSessionIdentifier) + "Ab12Cd");
    // 14 bytes, matching bytesReceived below: "the whole body" is 14 characters.
    std::ofstream(partial, std::ios::binary) << "the whole body";
    {
        platform::BackgroundTaskStore store(kSessionIdentifier);
        platform::BackgroundTaskRecord record;
        record.url = url();
        record.taskDescription = kTarget;
        record.partialFile = partial;
        record.bytesReceived = 14;
        // Stored as downloaded with status 200, so the body is complete. The restore should hand
        // it over without any request, and requestCount stays 0.
        record.state = platform::BackgroundTaskRecord::State::downloaded;
        record.statusCode = 200;
        ASSERT_NE(store.add(record), 0);
    }
    std::optional<bool> landedBeforeHandler;
    // The handler records whether the file was already in Documents when it ran. The expected true
    // means the hand-over comes first, then the handler.
    DownloadManager::setBackgroundCompletionHandler([&] { landedBeforeHandler = fs::exists(destination()); });

    auto manager = DownloadManager::make([this] { return &page; });
    manager->restoreBackgroundDownloads();
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return landedBeforeHandler.has_value(); }, std::chrono::seconds(30)));

    EXPECT_EQ(landedBeforeHandler, true);
    EXPECT_TRUE(reportedSuccess());
    std::ifstream in(destination(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the whole body");
    EXPECT_EQ(server.requestCount(), 0u);
    expectNothingPartialLeft();
}

struct RestoredCase {
    const char* name;
    /// Bytes of the partial file kept by the previous run, and the validator it came with.
    std::int64_t received;
    std::string validator;
    std::vector<std::int64_t> offsets;
    /// Body bytes the server sends after the restart.
    std::int64_t fetched;
};

TEST_F(BackgroundDownloadResumeTest, ARestoredDownloadContinuesOnlyWhatStillFitsTheServersFile) {
    constexpr std::int64_t kSize = std::int64_t{4} << 20;
    // With kSize at 4 MiB: the same validator resumes at 2 MiB and fetches 2 MiB. An older
    // validator asks from 2 MiB but gets all 4 MiB back. A partial 10 bytes longer than the file
    // asks from kSize + 10, gets a 416, and a second request with no range fetches all 4 MiB.
    const std::vector<RestoredCase> cases = {
        {"same file", kSize / 2, "\"media-51\"", {kSize / 2}, kSize / 2},
        {"the file changed: 200 instead of 206", kSize / 2, "\"media-50\"", {kSize / 2}, kSize},
        {"past the file's end: 416", kSize + 10, "\"media-51\"", {kSize + 10, -1}, kSize},
    };
    int index = 0;
    for (const auto& restored : cases) {
        SCOPED_TRACE(restored.name);
        TestDataRoot caseRoot;
        page.clear();
        // Every case serves the same content, so "media-51" matches its validator and "media-50"
        // does not.
        auto file = FakeMediaFile::make(kSize, 51);
        const auto path = "/Items/restored" + std::to_string(index++) + "/Download";
        file->serveOn(server, path);
        const auto partial = platform::DataRoot::tmp() /
                             (platform::BackgroundTaskStore::partialPrefixFor(kSessionIdentifier) + "Zz9876");
        {
            // received may exceed kSize, so the file's content fills only the first kSize bytes
            // and the 10 bytes past the end stay zero.
            std::vector<char> bytes(static_cast<std::size_t>(restored.received));
            file->fill(0, bytes.data(), std::min<std::size_t>(bytes.size(), kSize));
            std::ofstream(partial, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            platform::BackgroundTaskStore store(kSessionIdentifier);
            platform::BackgroundTaskRecord record;
            record.url = server.baseUrl() + path;
            record.taskDescription = kTarget;
            record.partialFile = partial;
            record.bytesReceived = restored.received;
            record.validator = restored.validator;
            // Stored as running rather than downloaded, so the restore has to fetch the rest.
            record.state = platform::BackgroundTaskRecord::State::running;
            ASSERT_NE(store.add(record), 0);
        }

        auto manager = DownloadManager::make([this] { return &page; });
        manager->restoreBackgroundDownloads();
        ASSERT_TRUE(waitForReport());
        manager->backgroundSession()->delegateQueue().sync([] {});

        EXPECT_TRUE(reportedSuccess());
        EXPECT_EQ(requestedOffsets(server, path), restored.offsets);
        EXPECT_EQ(file->bytesSent(), restored.fetched);
        EXPECT_TRUE(file->matches(caseRoot.path() / "Documents" / kTarget.substr(1)));
        expectNothingPartialLeft();
    }
}

TEST_F(BackgroundDownloadResumeTest, ARestoredDownloadIsInTheQueueBeforeTheFirstSyncPass) {
    auto file = FakeMediaFile::make(std::int64_t{4} << 20, 41);
    file->serveOn(server, "/Items/7/Download");
    file->holdAt(std::int64_t{1} << 20);
    const pid_t child = startChild("download", {url()});
    ASSERT_NE(child, -1);
    const bool held = file->waitUntilHeld(std::chrono::seconds(60));
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(held);
    // Held again, so that the restored download is still running when asked about.
    file->holdAt(std::int64_t{2} << 20);

    auto manager = DownloadManager::make([this] { return &page; });
    // Before the restore, the manager knows nothing of the earlier run's task.
    EXPECT_FALSE(manager->isDownloadInQueueForLocalPath(kTarget));
    manager->restoreBackgroundDownloads();
    manager->backgroundSession()->delegateQueue().sync([] {});
    EXPECT_TRUE(manager->isDownloadInQueueForLocalPath(kTarget));
    // Released only once it is held, so that it always goes on the same way: its connection is
    // cut there and it tries again by range after a wait on the main context's clock.
    ASSERT_TRUE(file->waitUntilHeld(std::chrono::seconds(60)));
    file->release();
    // The retry's wait runs on the main context's clock, so the main queue is marked and run here
    // until the report arrives.
    platform::MainQueue::markMainThread();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return hasReport(); }, std::chrono::seconds(120)));
    EXPECT_TRUE(reportedSuccess());
}

// The store's raw bytes, searched below for the query and for the token.
std::string storeBytes() {
    return testing::backgroundStoreBytes(kSessionIdentifier);
}

std::shared_ptr<ApiClient> knownServer(std::string id, std::string address, std::optional<std::string> token) {
    ServerInfo info;
    // Id copies id before id is moved into Name; the other order would leave Id with a moved-from,
    // unspecified value.
    info.Id = id;
    info.Name = std::move(id);
    info.RemoteAddress = std::move(address);
    info.AccessToken = std::move(token);
    return std::make_shared<ApiClient>(info, DeviceInfo("device-1", "Quro"));
}

struct TokenCase {
    const char* name;
    /// A signed-in server has an address on the download's scheme, host and port.
    bool serverKnown;
};

TEST_F(BackgroundDownloadResumeTest, AKilledDownloadKeepsNoTokenOnDiskAndSendsItAgainAfterARestart) {
    constexpr std::int64_t kSize = std::int64_t{16} << 20;
    constexpr std::int64_t kHalf = kSize / 2;
    const std::string token = "5be1f0c2d3a4e5f60718293a4b5c6d7e";
    const std::string path = "/quro/Sync/JobItems/5/File";
    // The token travels in the query as api_key. The store must keep the rest of the query, but
    // never the token.
    const std::string query = "api_key=" + token + "&Static=true";
    for (const auto& tokenCase : {TokenCase{"known server", true}, TokenCase{"no known server", false}}) {
        SCOPED_TRACE(tokenCase.name);
        TestDataRoot caseRoot;
        FakeQuroServer caseServer;
        page.clear();
        auto file = FakeMediaFile::make(kSize, 61);
        file->serveOn(caseServer, path);
        const auto caseUrl = caseServer.baseUrl() + path + "?" + query;
        file->holdAt(kHalf);

        const pid_t child = startChild("download", {caseUrl});
        ASSERT_NE(child, -1);
        const bool held = file->waitUntilHeld(std::chrono::seconds(60));
        testing::pollUntil([] { return partialBytes() >= kHalf; }, std::chrono::seconds(30));
        ::kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, nullptr, 0), child);
        file->release();
        ASSERT_TRUE(held) << "the download never reached half";
        const auto left = storeBytes();
        EXPECT_NE(left.find("Static=true"), std::string::npos) << "the killed run kept no task";
        EXPECT_EQ(left.find(token), std::string::npos) << "the token was kept on the disk";
        // With no known server the retry goes out without the token, and the server is scripted to
        // answer it with 401, so the download fails.
        if (!tokenCase.serverKnown)
            file->script({{401, -1}});

        // The same host on another port, and a signed-out server on the download's own address.
        std::vector<std::shared_ptr<ApiClient>> servers = {
            knownServer("other", "http://127.0.0.1:1/quro", "other-servers-token"),
            knownServer("signed-out", caseServer.baseUrl(), std::nullopt),
        };
        // This address has the /quro path and a trailing slash, yet it shares the download's
        // scheme, host and port, so its token is used.
        if (tokenCase.serverKnown)
            servers.push_back(knownServer("own", caseServer.baseUrl() + "/quro/", token));
        // The log is captured to check what the manager wrote about finding a server again.
        platform::ScopedLogCapture capture;
        auto manager = DownloadManager::make([this] { return &page; }, [servers] { return servers; });
        manager->restoreBackgroundDownloads();
        ASSERT_TRUE(waitForReport());
        manager->backgroundSession()->delegateQueue().sync([] {});

        const auto requests = caseServer.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].query, query);
        EXPECT_TRUE(requests[1].header("Range").has_value());
        // A known server's token is put back into api_key; otherwise api_key goes out empty.
        EXPECT_EQ(requests[1].query, tokenCase.serverKnown ? query : "api_key=&Static=true");
        EXPECT_EQ(storeBytes().find(token), std::string::npos);
        if (tokenCase.serverKnown) {
            EXPECT_TRUE(reportedSuccess());
            EXPECT_TRUE(file->matches(caseRoot.path() / "Documents" / kTarget.substr(1)));
            EXPECT_FALSE(capture.sink().contains("No signed-in server"));
        } else {
            EXPECT_FALSE(reportedSuccess());
            EXPECT_TRUE(capture.sink().contains("No signed-in server for the download of " + caseServer.baseUrl() + path +
                                                " found again"));
            // None of the manager's log lines shows the query that once carried the token.
            for (const auto& line : capture.sink().messages("DownloadManager"))
                EXPECT_EQ(line.find("Static=true"), std::string::npos) << line;
        }
        expectNothingPartialLeft();
        manager.reset();
    }
}

} // namespace
} // namespace quro
