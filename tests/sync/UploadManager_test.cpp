/*
 * Tests the upload manager against a fake HTTP server, a page that records the scripts it is sent,
 * and a fake reachability monitor. A test stages a file, starts an upload with a server URL, and
 * pumps the main queue until the manager's active count is zero. It then checks the POSTs the
 * server recorded, the captured log lines, whether staged copies were deleted, and the last
 * progress script the page heard. All tests share one settings object, and changing its keys
 * during a test changes what the manager does. Metered-network tests hand the manager a gate on
 * the fake monitor and take it back at the end.
 */
#include "sync/UploadManager.h"

#include "platform/BackgroundTaskStore.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/SqliteDatabase.h"
#include "platform/UrlComponents.h"
#include "support/FakeQuroServer.h"
#include "support/FakeReachability.h"
#include "support/RecordingPage.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

namespace quro {
namespace {

namespace fs = std::filesystem;

class UploadManagerTest : public ::testing::Test {
protected:
    // Progress reporting is switched on before the manager exists, so every test starts with
    // reports reaching `page`. The manager gets the page through a lambda that answers its address
    // on each call.
    UploadManagerTest() {
        settings.setValue("cameraUploadProgressEnabled", "true");
        manager = UploadManager::make([this] { return &page; }, root.path() / "staging");
    }
    // An empty block synced onto each delegate queue returns only after the work queued there
    // before it has run. Tests can therefore end right after waitUntilIdle without scripts still
    // on their way.
    ~UploadManagerTest() override {
        // An upload is out of the table before its last progress script reaches the page.
        manager->backgroundUploadSession()->delegateQueue().sync([] {});
        manager->uploadSession()->delegateQueue().sync([] {});
    }

    // The stream truncates an existing file, so this also rewrites a file in place, as the
    // stale-source test does. Binary mode keeps the bytes exact for the body comparisons.
    fs::path writeFile(const fs::path& file, const std::string& contents) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << contents;
        return file;
    }

    // The "image/jpeg" given here is the Content-Type the resend test expects on the second POST.
    LocalFileInfo photo(const std::string& name) { return LocalFileInfo{name, "Album/" + name, "Camera Roll", "image/jpeg", {}}; }

    // Answers runUntil's own result, so a count that never reaches zero fails the caller's ASSERT
    // instead of hanging.
    bool waitUntilIdle() {
        return platform::MainQueue::runUntil([&] { return manager->activeCount() == 0; });
    }

    /// The POSTs the server received for `path`.
    std::vector<testing::RecordedRequest> posts(const std::string& path) const {
        // The path is compared without its query, so every "/up?Name=..." POST counts under "/up".
        // Tests compare the size with how many sends they expect.
        std::vector<testing::RecordedRequest> found;
        for (auto& request : server.requests())
            if (request.method == "POST" && request.path == path)
                found.push_back(std::move(request));
        return found;
    }

    /// A gate on its own center, watching `monitor`, given to the manager.
    std::shared_ptr<MeteredNetworkGate> gateOnFakeMonitor() {
        // The notifier is started before the gate exists, so the gate hears every later
        // setMetered. The gate is shared, so the test can read heldCount while the manager uses
        // it.
        monitor->startNotifier();
        auto gate = std::make_shared<MeteredNetworkGate>(monitor, center);
        manager->setMeteredNetworkGate(gate);
        return gate;
    }

    // Declared before `monitor`, whose initializer takes it; members are built in declaration
    // order.
    platform::NotificationCenter center;
    std::shared_ptr<testing::FakeReachability> monitor = testing::FakeReachability::make(center);
    testing::TestDataRoot root;
    // Collects the log lines that the tests search with contains and count with messages.
    platform::ScopedLogCapture logs;
    testing::FakeQuroServer server;
    testing::RecordingPage page;
    AppSettings settings;
    std::shared_ptr<UploadManager> manager;
};

// A percent is always written with a decimal point: 37.5 for 3 of 8, 100.0 rather than 100. An
// infinite or NaN percent comes out as 0.0, while the two counts pass through unchanged.
TEST_F(UploadManagerTest, ProgressScriptsWriteThePercentAsADecimalLiteral) {
    struct Case {
        std::size_t all, completed;
        double percent;
        const char* script;
    };
    const Case cases[] = {
        {0, 0, 0.0, "if(window.CameraUpload){window.CameraUpload.onProgress(0, 0, 0.0);}"},
        {8, 3, 37.5, "if(window.CameraUpload){window.CameraUpload.onProgress(8, 3, 37.5);}"},
        {4, 4, 100.0, "if(window.CameraUpload){window.CameraUpload.onProgress(4, 4, 100.0);}"},
        {1, 0, std::numeric_limits<double>::infinity(), "if(window.CameraUpload){window.CameraUpload.onProgress(1, 0, 0.0);}"},
        {1, 0, std::nan(""), "if(window.CameraUpload){window.CameraUpload.onProgress(1, 0, 0.0);}"},
    };
    // SCOPED_TRACE labels a failure with the expected script, so the failing case can be told
    // apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(UploadManager::progressScript(c.all, c.completed, c.percent), c.script);
    }
}

// The first report, with no tasks at all, sends zeros rather than nothing.
TEST_F(UploadManagerTest, AReportWithoutTasksSendsZerosAndNothingWhenDisabled) {
    manager->reportProgress();
    settings.setValue("cameraUploadProgressEnabled", "false");
    // The page is cleared after switching off, so only the second reportProgress call is checked
    // here.
    page.clear();
    manager->reportProgress();
    EXPECT_TRUE(page.scripts().empty());
    settings.setValue("cameraUploadProgressEnabled", "true");
    // The switch itself sends a report.
    EXPECT_EQ(page.scripts(), std::vector<std::string>{"if(window.CameraUpload){window.CameraUpload.onProgress(0, 0, 0.0);}"});
}

// Three uploads end: one staged inside the staging root, one outside it, and one whose path enters
// the staging root and leaves it again through "..". Only the first copy may be deleted.
TEST_F(UploadManagerTest, AnEndedUploadDeletesItsStagedCopyButNeverAFileOutsideTheStagingFolder) {
    server.route("POST", "/up", testing::FakeReply(201));
    const auto inside = writeFile(manager->stagingRoot() / "abc" / "IMG_1.JPG", "inside");
    const auto outside = writeFile(root.path() / "elsewhere" / "IMG_2.JPG", "outside");
    const auto sneaky = writeFile(root.path() / "escape.jpg", "escape");
    manager->upload("s1", photo("IMG_1.JPG"), inside, server.baseUrl() + "/up?Name=IMG_1.JPG", false);
    manager->upload("s1", photo("IMG_2.JPG"), outside, server.baseUrl() + "/up?Name=IMG_2.JPG", true);
    // This path begins with the staging root as text, but its ".." step names a file outside it,
    // which must survive.
    manager->upload("s1", photo("escape.jpg"), manager->stagingRoot() / ".." / "escape.jpg",
                    server.baseUrl() + "/up?Name=escape.jpg", false);
    ASSERT_TRUE(waitUntilIdle());
    // The copy goes right after the entry, on the session's queue.
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return !fs::exists(inside.parent_path()); }));
    // A file outside is sent as it is, and kept.
    EXPECT_TRUE(fs::exists(outside));
    // The ".." path is the same file as `sneaky`, so its survival shows the path was not taken as
    // inside.
    EXPECT_TRUE(fs::exists(sneaky));
    // All three uploads succeed, whether or not their file is removed afterwards.
    for (const char* name : {"IMG_1.JPG", "IMG_2.JPG", "escape.jpg"})
        EXPECT_TRUE(logs.sink().contains(std::string("Upload task SUCCEEDED for file ") + name)) << name;
}

// A session lists a task from the moment it is made, and `upload` enters it in its table just
// after. Here the background session's store is kept busy, so that `upload` stays in between, and
// the session's list of its tasks is answered then.
TEST_F(UploadManagerTest, AListAnsweredWhileAnUploadIsEnteringItsTaskLeavesThatTaskToTheUpload) {
    server.route("POST", "/up", testing::FakeReply(201));
    const auto copy = writeFile(manager->stagingRoot() / "c" / "IMG_3.JPG", "three");
    const auto session = manager->backgroundUploadSession();
    // The list the manager asked for at its start has been answered.
    session->delegateQueue().sync([] {});
    // Asks the session for its tasks, then syncs its delegate queue, so the handler has filled
    // `listed` before it is answered.
    const auto listUploads = [&] {
        std::vector<std::shared_ptr<platform::HttpTask>> listed;
        session->getTasksWithCompletionHandler([&](auto, std::vector<std::shared_ptr<platform::HttpTask>> uploads, auto) {
            listed = std::move(uploads);
        });
        session->delegateQueue().sync([] {});
        return listed;
    };
    // BEGIN IMMEDIATE takes the write lock on the same SQLite file as the session's task store and
    // holds it until COMMIT. The upload cannot finish entering its task while the lock is held.
    platform::SqliteDatabase store(platform::BackgroundTaskStore::fileFor(*session->configuration().identifier));
    store.execute("BEGIN IMMEDIATE");
    // The upload blocks on that lock, so it runs on its own thread while this one keeps pumping
    // the main queue.
    std::thread uploading([&] {
        manager->upload("s1", photo("IMG_3.JPG"), copy, server.baseUrl() + "/up?Name=IMG_3.JPG", true);
    });
    std::vector<std::shared_ptr<platform::HttpTask>> listed;
    // Polls until the session lists the task, which happens while the other thread is still inside
    // upload.
    const bool made = platform::MainQueue::runUntil([&] {
        listed = listUploads();
        return !listed.empty();
    });
    if (made) {
        // The manager is told of this task as one found at start. It must leave it suspended for
        // the upload that is about to claim it.
        manager->attachExistingTasks(*session, listed);
        EXPECT_EQ(listed.front()->state(), platform::HttpTask::State::suspended)
            << "the upload's own task was taken for one of an earlier run";
    }
    // COMMIT comes before join, or the uploading thread would wait forever. join comes before
    // ASSERT_TRUE(made), because leaving scope with a joinable std::thread calls std::terminate.
    store.execute("COMMIT");
    uploading.join();
    ASSERT_TRUE(made);

    ASSERT_TRUE(waitUntilIdle()) << "the upload's end was lost";
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return !fs::exists(copy); })) << "the copy was kept";
    // One POST and one success line: the task was neither dropped nor sent twice.
    EXPECT_EQ(posts("/up").size(), 1u);
    const auto messages = logs.sink().messages("UploadManager");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Upload task SUCCEEDED for file IMG_3.JPG"), 1);
}

// The copy went whole, but the file it was made from was written again since: the server holds
// an older version, so the upload is not done.
TEST_F(UploadManagerTest, AnUploadWhoseFileChangedSinceItWasCopiedIsNotDone) {
    server.route("POST", "/up", testing::FakeReply(201));
    struct Case {
        const char* name;
        const char* writtenSince;
        UploadManager::Outcome outcome;
        const char* log;
        const char* lastProgress;
    };
    // All three copies are whole. "grown" differs in size, while "VERSION 1" has the same nine
    // bytes as "version 1", so only the modification time can tell that case apart. Both changed
    // cases end stale and leave the page at zeros.
    const Case cases[] = {
        {"as copied", nullptr, UploadManager::Outcome::sent, "Upload task SUCCEEDED for file as copied",
         "if(window.CameraUpload){window.CameraUpload.onProgress(1, 1, 100.0);}"},
        {"grown", "version 1 and more", UploadManager::Outcome::stale,
         "Upload task FAILED for file grown with error: the file changed after its upload began",
         "if(window.CameraUpload){window.CameraUpload.onProgress(0, 0, 0.0);}"},
        {"same size", "VERSION 1", UploadManager::Outcome::stale,
         "Upload task FAILED for file same size with error: the file changed after its upload began",
         "if(window.CameraUpload){window.CameraUpload.onProgress(0, 0, 0.0);}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = writeFile(root.path() / "Pictures" / c.name, "version 1");
        const auto copy = writeFile(manager->stagingRoot() / c.name / "copy.jpg", "version 1");
        struct stat status {};
        ASSERT_EQ(::stat(source.c_str(), &status), 0);
        // The modification time is given in nanoseconds. For example, tv_sec 12 and tv_nsec 5 give
        // 12'000'000'005.
        const UploadManager::Source staged{source, status.st_size,
                                           static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                                               status.st_mtim.tv_nsec};
        // After the rewrite, both times are set to the next whole second. That is later than the
        // recorded time even on a file system whose clock kept the same second.
        if (c.writtenSince) {
            writeFile(source, c.writtenSince);
            // However coarse the file system's clock: the time moves too.
            const timespec later[2] = {{status.st_mtim.tv_sec + 1, 0}, {status.st_mtim.tv_sec + 1, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), later, 0), 0);
        }
        // The outcome arrives from another thread, so `heard` is read and written under this
        // mutex.
        std::mutex mutex;
        std::optional<UploadManager::Outcome> heard;
        // The names hold spaces, so they are percent-encoded before going into the query.
        manager->upload("s1", photo(c.name), copy, server.baseUrl() + "/up?Name=" + platform::UrlComponents::percentEncodeQueryComponent(c.name),
                        false, staged, [&](UploadManager::Outcome outcome) {
                            std::lock_guard lock(mutex);
                            heard = outcome;
                        });
        ASSERT_TRUE(platform::MainQueue::runUntil([&] {
            std::lock_guard lock(mutex);
            return heard.has_value();
        }));
        EXPECT_EQ(*heard, c.outcome);
        EXPECT_TRUE(logs.sink().contains(c.log));
        ASSERT_TRUE(waitUntilIdle());
        // The copy is deleted in every case, stale ones included.
        EXPECT_TRUE(platform::MainQueue::runUntil([&] { return !fs::exists(copy); }));
        // The last script is read only after waiting, because scripts for the end can still be
        // arriving after the count reaches zero.
        EXPECT_TRUE(platform::MainQueue::runUntil([&] { return page.scripts().back() == c.lastProgress; }))
            << page.scripts().back();
    }
}

/// The progress scripts of a page whose uploads have all ended: one done of one, or nothing at
/// all once the done ones were cleared.
const std::set<std::string> kIdleProgress = {"if(window.CameraUpload){window.CameraUpload.onProgress(1, 1, 100.0);}",
                                             "if(window.CameraUpload){window.CameraUpload.onProgress(0, 0, 0.0);}"};

/// A page that takes its time over the first script the test's own thread sends it counting a
/// running upload: it waits, up to a while, for a script of the upload's end to come past.
class SlowFirstProgressPage : public testing::RecordingPage {
public:
    using RecordingPage::respondToWebview;
    // The script is recorded after any hold, and waiters are woken only after recording, so their
    // predicate sees the new script.
    void respondToWebview(const std::string& script) override {
        holdIfFirstRunningCount(script);
        RecordingPage::respondToWebview(script);
        // Taken between the recording and the wake-up: a holder that has just looked waits for it.
        { std::lock_guard lock(mutex_); }
        overtaken_.notify_all();
    }

private:
    // Holds at most once, only on the thread that built the page, and only for a script whose
    // counts are one upload and none done. It waits up to 2 s for an idle script from the
    // session's thread to be recorded first. The wait releases `mutex_`, so that other thread can
    // get through.
    void holdIfFirstRunningCount(const std::string& script) {
        std::unique_lock lock(mutex_);
        if (held_ || std::this_thread::get_id() != slowThread_ ||
            !script.starts_with("if(window.CameraUpload){window.CameraUpload.onProgress(1, 0, "))
            return;
        held_ = true;
        overtaken_.wait_for(lock, std::chrono::seconds(2), [&] {
            return std::ranges::any_of(scripts(), [](const auto& earlier) { return kIdleProgress.contains(earlier); });
        });
    }

    // Captured at construction, which happens on the test's own thread.
    const std::thread::id slowThread_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable overtaken_;
    bool held_ = false;
};

// An upload's start reports on the caller's thread while its end reports on the session's: the
// page is left with the count of the end.
TEST_F(UploadManagerTest, TheLastProgressThePageHearsIsTheLatestCount) {
    // The answer comes while the start's report is on its way.
    server.route("POST", "/up", testing::FakeReply(201).withDelay(std::chrono::milliseconds(200)));
    // A second manager with its own page and staging folder, so the fixture's page and manager
    // play no part in this test.
    SlowFirstProgressPage slowPage;
    auto reporting = UploadManager::make([&] { return &slowPage; }, root.path() / "slow-staging");
    const auto copy = writeFile(reporting->stagingRoot() / "a" / "one.jpg", "1");
    std::atomic<bool> ended = false;
    reporting->upload("s1", photo("one.jpg"), copy, server.baseUrl() + "/up?Name=one.jpg", false, std::nullopt,
                      [&](UploadManager::Outcome) { ended = true; });
    // Waits for both the callback and a zero count, since each can come before the other.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return ended.load() && reporting->activeCount() == 0; }));
    // Drains both delegate queues so every end script has reached the page before it is read.
    reporting->uploadSession()->delegateQueue().sync([] {});
    reporting->backgroundUploadSession()->delegateQueue().sync([] {});

    const auto scripts = slowPage.scripts();
    ASSERT_FALSE(scripts.empty());
    // The held running-count script is recorded after the end's idle one. The page ends idle only
    // if an idle count still reaches it after that.
    EXPECT_TRUE(kIdleProgress.contains(scripts.back())) << "the page is left counting a running upload: " << scripts.back();
}

// Removing a server from "cameraUploadServers" cancels only that server's running upload and
// deletes its copy, while the other server's slow upload goes on to succeed.
TEST_F(UploadManagerTest, RemovingAServerCancelsOnlyItsUploads) {
    server.route("POST", "/slow", testing::FakeReply(204).withDelay(std::chrono::seconds(3)));
    server.route("POST", "/fail", testing::FakeReply(500));
    settings.setValue("cameraUploadServers", "s1,s2");
    const auto first = writeFile(manager->stagingRoot() / "a" / "one.jpg", "1");
    const auto second = writeFile(manager->stagingRoot() / "b" / "two.jpg", "2");
    manager->upload("s1", photo("one.jpg"), first, server.baseUrl() + "/slow?Name=one.jpg", false);
    // The dot is percent-encoded in the URL, yet the log lines name two.jpg, from the file info.
    manager->upload("s2", photo("two.jpg"), second, server.baseUrl() + "/slow?Name=two%2Ejpg", false);
    settings.setValue("cameraUploadServers", "s1");
    // At most one, because the cancelled upload for s2 leaves the count while the 3 s reply for s1
    // is still pending.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return manager->activeCount() <= 1; }));
    EXPECT_TRUE(logs.sink().contains("Canceling upload task for two.jpg"));
    EXPECT_TRUE(logs.sink().contains("Upload task FAILED for file two.jpg with error: "));
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return !fs::exists(second); }));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(logs.sink().contains("Upload task SUCCEEDED for file one.jpg"));

    const auto third = writeFile(manager->stagingRoot() / "c" / "three.jpg", "3");
    // A 500 reply is logged with its status, and the copy is deleted just as for a success.
    manager->upload("s1", photo("three.jpg"), third, server.baseUrl() + "/fail?Name=three.jpg", false);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(logs.sink().contains("Upload task FAILED for file three.jpg with response: 500"));
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return !fs::exists(third); }));
}

// Both sessions are made while a server is listed, and removing the key must invalidate each of
// them once: exactly two lines.
TEST_F(UploadManagerTest, EmptyingTheServerListLogsThatBothSessionsBecameInvalid) {
    settings.setValue("cameraUploadServers", "s1");
    manager->backgroundUploadSession();
    manager->uploadSession();
    settings.removeValue("cameraUploadServers");
    const auto invalidated = [&] {
        const auto lines = logs.sink().messages("UploadManager");
        return std::count(lines.begin(), lines.end(), "URLSession became invalid");
    };
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return invalidated() == 2; }));
}

// With "cameraUploadOnlyOnWifi" absent, an upload on a metered network waits at the gate until the
// network is unmetered. With "false", it goes at once. Either way it is sent exactly once.
TEST_F(UploadManagerTest, OnAMeteredConnectionAnUploadKeptToUnmeteredNetworksWaitsAndThenGoesOnce) {
    server.route("POST", "/up", testing::FakeReply(201));
    const auto gate = gateOnFakeMonitor();
    const struct {
        const char* name;
        std::optional<std::string> cameraUploadOnlyOnWifi;
        bool waits;
    } cases[] = {
        {"setting absent", std::nullopt, true},
        {"on any network", "false", false},
    };
    // The index gives each case a unique name and the total number of POSTs expected by its end.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cameraUploadOnlyOnWifi)
            settings.setValue("cameraUploadOnlyOnWifi", *c.cameraUploadOnlyOnWifi);
        else
            settings.removeValue("cameraUploadOnlyOnWifi");
        // Metered before each upload, so the second case's upload also starts on a metered
        // network.
        monitor->setMetered(true);
        const std::string name = "IMG_" + std::to_string(++index) + ".JPG";
        const auto staged = writeFile(manager->stagingRoot() / name / name, "photo " + name);
        manager->upload("s1", photo(name), staged, server.baseUrl() + "/up?Name=" + name, false);
        if (c.waits) {
            // Decided on the session's queue; the session's late list of its tasks may hold it once more.
            ASSERT_TRUE(platform::MainQueue::runUntil([&] { return gate->heldCount() >= 1; }));
            // Only the POSTs of earlier cases, so this waiting upload sent nothing yet.
            EXPECT_EQ(posts("/up").size(), static_cast<std::size_t>(index - 1)) << "sent over the metered connection";
            EXPECT_EQ(manager->activeCount(), 1u);
            EXPECT_TRUE(fs::exists(staged));
            monitor->setMetered(false);
        }
        ASSERT_TRUE(waitUntilIdle());
        // Leaves the monitor unmetered whichever case ran.
        monitor->setMetered(false);
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !fs::exists(staged); }));
        const auto sent = posts("/up");
        // Exactly `index` POSTs: the released upload was neither sent again nor lost.
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(index)) << "the upload went more than once, or not at all";
        EXPECT_EQ(sent.back().body, "photo " + name);
        EXPECT_TRUE(logs.sink().contains("Upload task SUCCEEDED for file " + name));
    }
    // Takes the gate back so the manager no longer holds it past this test.
    manager->setMeteredNetworkGate(nullptr);
}

// An upload that is running when the network turns metered is stopped and held without a failure.
// Once the network is unmetered, it is sent again whole from its copy that was kept.
TEST_F(UploadManagerTest, AnUploadRunningWhenTheConnectionTurnsMeteredStopsAndIsSentAgainFromItsCopyWhenUnmetered) {
    // The first POST gets no answer until the test ends; the next one is taken.
    struct FirstStalls {
        std::mutex mutex;
        std::condition_variable released;
        bool ending = false;
        int count = 0;
    };
    // The handler and the releasing deleter both own this state, so it lives as long as either
    // needs it.
    const auto stall = std::make_shared<FirstStalls>();
    // Lets the stalled answer end however the test ends, so that the server can stop.
    const std::shared_ptr<void> releaseStall(nullptr, [stall](void*) {
        {
            std::lock_guard lock(stall->mutex);
            stall->ending = true;
        }
        stall->released.notify_all();
    });
    server.routeHandler("POST", "/up", [stall](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(stall->mutex);
        // Only the first POST waits; later ones answer 201 at once.
        if (stall->count++ == 0)
            stall->released.wait(lock, [&] { return stall->ending; });
        response.status = 201;
    });
    const auto gate = gateOnFakeMonitor();
    settings.removeValue("cameraUploadOnlyOnWifi");
    settings.setValue("cameraUploadServers", "s1");
    const std::string body(256 * 1024, 'p');
    const auto staged = writeFile(manager->stagingRoot() / "a" / "IMG_9.JPG", body);
    manager->upload("s1", photo("IMG_9.JPG"), staged, server.baseUrl() + "/up?Name=IMG_9.JPG", true);
    // Waits until the server has recorded the first POST, whose handler then stalls.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return posts("/up").size() == 1; }));

    // Turning metered while that POST stalls must make the gate stop the running upload and hold
    // it.
    monitor->setMetered(true);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return gate->heldCount() >= 1; })) << "the running upload went on";
    EXPECT_TRUE(logs.sink().contains("The network is metered, stopping the upload of IMG_9.JPG"));
    // The copy must stay, because the resend reads from it.
    EXPECT_TRUE(fs::exists(staged)) << "the copy to send again was deleted";
    EXPECT_EQ(manager->activeCount(), 1u);
    EXPECT_FALSE(logs.sink().contains("Upload task FAILED for file IMG_9.JPG"));

    // Unmetered again, the held upload must be sent a second time.
    monitor->setMetered(false);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return !fs::exists(staged); }));
    const auto sent = posts("/up");
    ASSERT_EQ(sent.size(), 2u);
    // The second POST carries the whole 256 KiB copy and keeps the photo's Content-Type.
    EXPECT_EQ(sent.back().body, body);
    EXPECT_EQ(sent.back().header("Content-Type"), "image/jpeg");
    EXPECT_TRUE(logs.sink().contains("Upload task SUCCEEDED for file IMG_9.JPG"));
    manager->setMeteredNetworkGate(nullptr);
}

} // namespace
} // namespace quro
