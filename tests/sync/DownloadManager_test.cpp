/*
 * Tests of DownloadManager that run each download against a FakeQuroServer and watch the scripts a
 * RecordingPage receives. The fixture's start() registers a completion that stores only its first
 * answer in a promise, along with whether the path still counted as queued at that moment. wait()
 * polls that future and advances the manual retry clock whenever something is scheduled on it.
 * drain() then syncs the session's delegate queue, so scripts sent after the completion are also
 * seen. Assertions cover the bytes under root/Documents, the parsed script arguments, the files
 * left in tmp and isDownloadInQueueForLocalPath before, during and after a batch.
 */
#include "sync/DownloadManager.h"

#include "connection/AppSettings.h"
#include "platform/AtomicFile.h"
#include "platform/DataRoot.h"
#include "platform/Json.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"

#include "support/CommaNumericLocale.h"
#include "support/FakeQuroServer.h"
#include "support/FakeReachability.h"
#include "support/FileBytes.h"
#include "support/PollUntil.h"
#include "support/RecordingPage.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

namespace quro {
namespace {

namespace fs = std::filesystem;
using testing::FakeQuroServer;
using testing::FakeReply;
using testing::fileReply;
using testing::RecordingPage;
using testing::TestDataRoot;

// Upper bound for wait() and for MainQueue::runUntil; reaching it turns a hung download into a
// test failure instead of a stalled run.
constexpr auto kNeverReported = std::chrono::seconds(60);

// 1 MiB plus 29 bytes (1048605), each byte computed from its index, so a shifted or cut copy
// differs from it. For example, byte 11 is (11*167 + 11/11) & 0xff = 1838 & 0xff = 46.
std::string payload() {
    std::string bytes((1u << 20) + 29, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 167 + i / 11) & 0xff);
    return bytes;
}

/// The JSON argument of "if(window.F){window.F(<json>);}", or none for another script.
std::optional<json::Value> argumentOf(const std::string& script, const std::string& function) {
    // For function "F" the script must look exactly like "if(window.F){window.F(<json>);}". The
    // JSON is the text between the prefix and the suffix. Any other shape, including a call to
    // another function, gives nullopt.
    const auto prefix = "if(window." + function + "){window." + function + "(";
    const std::string suffix = ");}";
    if (!script.starts_with(prefix) || !script.ends_with(suffix))
        return std::nullopt;
    return json::Value::parse(script.substr(prefix.size(), script.size() - prefix.size() - suffix.size()));
}

// Default values are what wait() returns when the deadline passes, so the later expectations fail
// instead of reading a missing value.
struct Outcome {
    bool success = false;
    std::string path;
    /// What `isDownloadInQueueForLocalPath` answered for the path while the completion ran.
    bool queuedDuringReport = false;
};

class DownloadManagerTest : public ::testing::Test {
protected:
    /// A download whose completion records what it got; a second call fails the test.
    struct Request {
        // Held through shared_ptr so the completion lambda keeps the promise and the counter
        // alive, and the Request itself can be copied into std::optional or returned by value.
        std::shared_ptr<std::promise<Outcome>> reported = std::make_shared<std::promise<Outcome>>();
        std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
        std::future<Outcome> outcome = reported->get_future();
    };

    Request start(const std::string& url, const std::string& target, bool background) {
        Request request;
        manager->startDownloadFromUri(url, target, background,
                                      [manager = manager.get(), reported = request.reported, calls = request.calls](
                                          bool success, const std::string& path) {
                                          // fetch_add returns the previous count, so only the
                                          // first call sets the promise. A second set_value would
                                          // throw. Later calls only raise the count, which tests
                                          // read to prove a completion never ran or ran once.
                                          if (calls->fetch_add(1) == 0)
                                              reported->set_value({success, path, manager->isDownloadInQueueForLocalPath(path)});
                                      });
        return request;
    }

    /// Moves the retry clock on whenever the background session waits to try again.
    Outcome wait(Request& request) {
        // Checks every 5 ms. Each time the retry scheduler has pending work it jumps a minute, so
        // a background retry that waits on that clock fires at once instead of after real time.
        const auto deadline = std::chrono::steady_clock::now() + kNeverReported;
        while (request.outcome.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the download never reported";
                // An empty Outcome after ADD_FAILURE lets the test go on and report every failing
                // expectation.
                return {};
            }
            if (retryClock.scheduler().pendingCount() > 0)
                retryClock.scheduler().advance(std::chrono::minutes(1));
        }
        return request.outcome.get();
    }

    /// Returns once everything queued so far on the session's delegate queue (reports, scripts)
    /// has run.
    void drain(bool background) {
        (background ? manager->backgroundSession() : manager->downloadSession())->delegateQueue().sync([] {});
    }

    /// How many download tasks the session still holds unfinished.
    std::size_t unfinishedDownloads(bool background) {
        // Blocks until the session calls back. Of the three task lists only the download tasks are
        // counted.
        std::promise<std::size_t> listed;
        (background ? manager->backgroundSession() : manager->downloadSession())
            ->getTasksWithCompletionHandler([&listed](auto, auto, auto downloadTasks) { listed.set_value(downloadTasks.size()); });
        return listed.get_future().get();
    }

    fs::path documents() const { return root.path() / "Documents"; }

    // Matches on the "if(window.F)" prefix only, so "LocalSync" also catches the
    // "window.LocalSync.onProgress" scripts.
    std::vector<std::string> scriptsCalling(const std::string& function) const {
        std::vector<std::string> found;
        for (const auto& script : page.scripts())
            if (script.starts_with("if(window." + function + ")"))
                found.push_back(script);
        return found;
    }

    // Members are destroyed in reverse order. The manager is declared last, so it goes first,
    // before the page its getter returns and before the server, the data root and the clock.
    platform::ScopedManualScheduler retryClock;
    TestDataRoot root;
    FakeQuroServer server;
    RecordingPage page;
    // The getter captures this and hands out the fixture's own page; every script the manager
    // sends lands in page.scripts().
    std::shared_ptr<DownloadManager> manager = DownloadManager::make([this] { return &page; });
};

// function is the page callback the finished download must call. earlierFile, when set, is written
// at the destination first, so the case checks replacement.
struct SuccessCase {
    const char* name;
    bool background;
    std::string target;
    std::string function;
    std::optional<std::string> earlierFile;
};

TEST_F(DownloadManagerTest, AFinishedDownloadLandsByteExactAtItsTargetAndIsReported) {
    const auto body = payload();
    server.route("GET", "/Items/1/Download", fileReply(body));
    const std::vector<SuccessCase> cases = {
        {"background, new folders, text outside ASCII", true, "/Music/Caf\xc3\xa9/Track\xe2\x80\xa8one.flac",
         "onBackgroundDownloadComplete", std::nullopt},
        {"foreground over an earlier file", false, "/images/item_Primary_0", "onFileTransferComplete", "an older picture"},
    };
    for (const auto& successCase : cases) {
        SCOPED_TRACE(successCase.name);
        page.clear();
        // A target's leading "/" is dropped and the rest is placed under Documents, e.g.
        // "/images/item_Primary_0" becomes root/Documents/images/item_Primary_0.
        const auto destination = documents() / successCase.target.substr(1);
        if (successCase.earlierFile) {
            fs::create_directories(destination.parent_path());
            std::ofstream(destination, std::ios::binary) << *successCase.earlierFile;
        }
        const auto url = server.baseUrl() + "/Items/1/Download?api_key=k";
        EXPECT_FALSE(manager->isDownloadInQueueForLocalPath(successCase.target));

        auto request = start(url, successCase.target, successCase.background);
        const auto outcome = wait(request);
        drain(successCase.background);

        EXPECT_TRUE(outcome.success);
        EXPECT_EQ(outcome.path, successCase.target);
        // The path still counts as queued while its own completion runs; the batch ends only after
        // the report.
        EXPECT_TRUE(outcome.queuedDuringReport);
        EXPECT_FALSE(manager->isDownloadInQueueForLocalPath(successCase.target)) << "the batch did not end";
        EXPECT_TRUE(testing::fileBytes(destination) == body) << "the file at the target is not the body";
        const auto scripts = page.scripts();
        ASSERT_EQ(scripts.size(), 1u);
        const auto argument = argumentOf(scripts[0], successCase.function);
        ASSERT_TRUE(argument) << scripts[0];
        EXPECT_EQ(*argument, (json::Value{{"url", url}, {"path", successCase.target}}));
        // The target holds multi-byte UTF-8, yet argumentOf must parse the original path back, so
        // that text has to be escaped inside the JSON.
        EXPECT_TRUE(std::all_of(scripts[0].begin(), scripts[0].end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            << "text outside ASCII reached the script unescaped";
    }
}

// A sync pass asks right after it started a download, before the session has listed its tasks:
// the download must count as queued then, or the pass fails its row.
TEST_F(DownloadManagerTest, ADownloadIsInTheQueueFromTheMomentItIsAskedFor) {
    server.route("GET", "/Items/1/Download", fileReply("the bytes"));
    for (const bool background : {true, false}) {
        SCOPED_TRACE(background ? "background" : "foreground");
        const std::string target = background ? "/Video/asked.mkv" : "/images/asked";
        std::promise<void> listed;
        auto& queue = (background ? manager->backgroundSession() : manager->downloadSession())->delegateQueue();
        // Occupies the delegate queue until listed is set, so the session cannot list the new task
        // before the query below.
        queue.async([held = listed.get_future().share()] { held.wait(); });

        auto request = start(server.baseUrl() + "/Items/1/Download", target, background);
        EXPECT_TRUE(manager->isDownloadInQueueForLocalPath(target)) << "asked for, not yet listed";
        // Only the exact path counts; a longer path that begins with the target does not.
        EXPECT_FALSE(manager->isDownloadInQueueForLocalPath(target + ".other"));
        listed.set_value();

        EXPECT_TRUE(wait(request).success);
        drain(background);
        EXPECT_FALSE(manager->isDownloadInQueueForLocalPath(target)) << "the batch did not end";
    }
}

TEST_F(DownloadManagerTest, OnAMeteredConnectionADownloadKeptToUnmeteredNetworksWaitsUntilItIsNot) {
    server.route("GET", "/Items/1/Download", fileReply("the bytes"));
    server.route("GET", "/Items/2/Download", fileReply("the bytes"));
    platform::NotificationCenter center;
    const auto monitor = testing::FakeReachability::make(center);
    monitor->startNotifier();
    // The gate reads metered state from the fake monitor and its changes from this test's
    // notification center.
    const auto gate = std::make_shared<MeteredNetworkGate>(monitor, center);
    manager->setMeteredNetworkGate(gate);
    const struct {
        const char* name;
        std::optional<std::string> syncOnlyOnWifi;
        bool waits;
    } cases[] = {
        {"setting absent", std::nullopt, true},
        {"on any network", "false", false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.syncOnlyOnWifi)
            AppSettings().setValue("syncOnlyOnWifi", *c.syncOnlyOnWifi);
        else
            AppSettings().removeValue("syncOnlyOnWifi");
        // Metered before each start, so the gate decides while the network is metered.
        monitor->setMetered(true);
        const auto requestsBefore = server.requests().size();
        const std::string target = "/Video/metered-" + std::to_string(++index) + ".mkv";
        auto request = start(server.baseUrl() + "/Items/" + std::to_string(index) + "/Download?api_key=k", target, true);
        if (c.waits) {
            // The session lists its tasks on its own thread before the manager decides.
            ASSERT_TRUE(platform::MainQueue::runUntil([&] { return gate->heldCount() == 1; }, kNeverReported))
                << "the task was not started";
            EXPECT_TRUE(manager->isDownloadInQueueForLocalPath(target)) << "one download for its URL, waiting";
            EXPECT_EQ(server.requests().size(), requestsBefore) << "nothing went over the metered connection";
            // Unmetered again, the held task runs; exactly one request then reaches the server, as
            // checked below.
            monitor->setMetered(false);
        }
        const auto outcome = wait(request);
        drain(true);
        EXPECT_TRUE(outcome.success);
        EXPECT_EQ(testing::fileBytes(documents() / target.substr(1)), "the bytes");
        EXPECT_EQ(server.requests().size(), requestsBefore + 1);
    }
    // The gate listens on this test's center, which goes first.
    manager->setMeteredNetworkGate(nullptr);
}

struct FailureCase {
    const char* name;
    FakeReply reply;
    std::string error;
    /// A media download; a 5xx or a lost connection only pauses one (tests/sync/DownloadOutage_test.cpp).
    bool background;
};

TEST_F(DownloadManagerTest, AFailedDownloadReportsNoWithTheReasonAndWritesNothing) {
    // The first case is a background download, so a 404 fails it outright. The error names the
    // file by its last path component and adds the status. A dropped connection instead reports
    // the platform's own message.
    const std::vector<FailureCase> cases = {
        {"not found", fileReply("no such item", 404), "Server side error occurred trying to dowload file S01E01.mkv ---- 404", true},
        {"server error", fileReply("", 500), "Server side error occurred trying to dowload file S01E01.mkv ---- 500", false},
        {"connection lost", fileReply(std::string(4096, 'x')).dropping(), "The network connection was lost.", false},
    };
    const std::string target = "/TV/Video/Show/S01E01.mkv";
    for (const auto& failureCase : cases) {
        SCOPED_TRACE(failureCase.name);
        page.clear();
        server.route("GET", "/Items/2/Download", failureCase.reply);
        const auto url = server.baseUrl() + "/Items/2/Download";

        auto request = start(url, target, failureCase.background);
        const auto outcome = wait(request);
        drain(failureCase.background);

        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.path, target);
        EXPECT_FALSE(manager->isDownloadInQueueForLocalPath(target));
        EXPECT_FALSE(fs::exists(documents() / target.substr(1)));
        std::error_code ignored;
        // Nothing may stay in the data root's tmp folder after a failure.
        EXPECT_TRUE(fs::is_empty(root.path() / "tmp", ignored)) << "the body file was left behind";
        ASSERT_EQ(page.scripts().size(), 1u);
        const auto argument = argumentOf(page.scripts()[0], "onBackgroundDownloadFailed");
        ASSERT_TRUE(argument) << page.scripts()[0];
        EXPECT_EQ(*argument, (json::Value{{"url", url}, {"path", target}, {"error", failureCase.error}}));
    }
}

TEST_F(DownloadManagerTest, OnlyAWholeBodyCountsAsAFinishedDownload) {
    struct StatusCase {
        const char* name;
        int status;
        bool asksForRange;
        bool finished;
    };
    const std::vector<StatusCase> cases = {
        {"200", 200, false, true},
        {"206 for a range asked for", 206, true, true},
        {"206 nobody asked for", 206, false, false},
        {"204 no content", 204, false, false},
        {"304 not modified", 304, false, false},
        {"302 without Location", 302, false, false},
        {"300 without Location", 300, false, false},
    };
    const std::string target = "/Video/status.mkv";
    const auto destination = documents() / target.substr(1);
    // Each case gets its own URL, so the routes and requests of different statuses stay apart.
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        page.clear();
        fs::create_directories(destination.parent_path());
        // An earlier file at the target shows whether a reply that does not count replaced it.
        std::ofstream(destination, std::ios::binary) << "the earlier file";
        const auto path = "/Items/" + std::to_string(index) + "/Download";
        // 204 and 304 carry no body by definition: an empty file would replace the earlier one.
        server.route("GET", path, fileReply(c.status == 204 || c.status == 304 ? "" : "new body", c.status));
        const auto url = server.baseUrl() + path;
        if (c.asksForRange) {
            // A task of an earlier run that continues by range; the manager adopts it.
            platform::HttpRequest ranged(url);
            ranged.setValue("bytes=0-", "Range");
            manager->backgroundSession()->downloadTask(ranged);
        }

        auto request = start(url, target, true);
        const auto outcome = wait(request);
        drain(true);

        EXPECT_EQ(outcome.success, c.finished);
        EXPECT_EQ(testing::fileBytes(destination), c.finished ? "new body" : "the earlier file");
        ASSERT_EQ(page.scripts().size(), 1u);
        if (c.finished) {
            EXPECT_TRUE(argumentOf(page.scripts()[0], "onBackgroundDownloadComplete")) << page.scripts()[0];
        } else {
            const auto argument = argumentOf(page.scripts()[0], "onBackgroundDownloadFailed");
            ASSERT_TRUE(argument) << page.scripts()[0];
            // The error for a reply that does not count gives the file name and the status, e.g.
            // "... file status.mkv ---- 204".
            EXPECT_EQ(argument->at("error"), "No file received trying to dowload file status.mkv ---- " + std::to_string(c.status));
        }
    }
}

TEST_F(DownloadManagerTest, AFinishedBodyIsOnTheDiskBeforeItTakesItsNameAndTheNameAfter) {
    const auto body = payload();
    server.route("GET", "/Items/8/Download", fileReply(body));
    const auto destination = documents() / "Video/flushed.mkv";
    struct Flush {
        fs::path path;
        bool wholeBody;
        bool atDestination;
    };
    std::mutex mutex;
    std::vector<Flush> flushes;
    // Records every flushed path. It also notes whether that path was a file holding the whole
    // body, and whether the destination existed yet at that flush.
    platform::setSyncObserverForTesting([&](const fs::path& path) {
        std::lock_guard lock(mutex);
        flushes.push_back({path, !fs::is_directory(path) && testing::fileBytes(path) == body, fs::exists(destination)});
    });

    auto request = start(server.baseUrl() + "/Items/8/Download", "/Video/flushed.mkv", true);
    const auto outcome = wait(request);
    drain(true);
    platform::setSyncObserverForTesting({});

    EXPECT_TRUE(outcome.success);
    std::lock_guard lock(mutex);
    // The first whole-body flush must come before the destination exists. After it there must be a
    // flush of the destination's folder taken once the file is in place.
    const auto bodyFlushed = std::find_if(flushes.begin(), flushes.end(), [](const Flush& f) { return f.wholeBody; });
    ASSERT_NE(bodyFlushed, flushes.end()) << "the body was never flushed";
    EXPECT_FALSE(bodyFlushed->atDestination) << "the body was flushed only after it took its name";
    EXPECT_TRUE(std::any_of(bodyFlushed, flushes.end(),
                            [&](const Flush& f) { return f.path == destination.parent_path() && f.atDestination; }))
        << "the folder was not flushed after the rename";
}

TEST_F(DownloadManagerTest, TwoRequestsForOneUrlShareOneTaskAndOnlyTheFirstCompletionIsCalled) {
    server.route("GET", "/Items/3/Download", fileReply("subtitle text"));
    const auto url = server.baseUrl() + "/Items/3/Download";
    std::optional<Request> first, second;
    // Both answers are queued before the transfer can report.
    manager->downloadSession()->delegateQueue().sync([&] {
        first = start(url, "/a.srt", false);
        second = start(url, "/b.srt", false);
    });

    EXPECT_TRUE(wait(*first).success);
    drain(false);

    EXPECT_EQ(server.requestCount(), 1u);
    // The second request joins the first one's task. Its completion never runs and its target,
    // b.srt, is never written.
    EXPECT_EQ(second->calls->load(), 0);
    EXPECT_EQ(first->calls->load(), 1);
    EXPECT_EQ(testing::fileBytes(documents() / "a.srt"), "subtitle text");
    EXPECT_FALSE(fs::exists(documents() / "b.srt"));
    EXPECT_EQ(scriptsCalling("onFileTransferComplete").size(), 1u);
}

struct BesideCase {
    const char* name;
    /// The other download's session has not listed it yet when the target completes (the two
    /// sessions' queues run apart, so a busy machine can bring this about).
    bool stillStarting;
};

TEST_F(DownloadManagerTest, ATargetCompletedInTheCurrentBatchIsNotDownloadedAgain) {
    server.route("GET", "/Items/4/Download", fileReply("first copy"));
    const auto url = server.baseUrl() + "/Items/4/Download";
    const std::vector<BesideCase> cases = {
        {"beside a download that runs", false},
        {"beside a download its session has not listed yet", true},
    };
    for (const auto& besideCase : cases) {
        SCOPED_TRACE(besideCase.name);
        FakeQuroServer held;
        // A ten-minute delay keeps this download, and so the batch, open for the whole case.
        held.route("GET", "/slow", fileReply("late").withDelay(std::chrono::minutes(10)));
        const auto requestsBefore = server.requestCount();
        std::promise<void> listed;
        // Its session lists the slow download only once this returns.
        if (besideCase.stillStarting)
            manager->downloadSession()->delegateQueue().async([waiting = listed.get_future().share()] { waiting.wait(); });

        // A foreground download, which a stopped server ends (a background one would wait for it).
        auto slow = start(held.baseUrl() + "/slow", "/slow.bin", false);
        if (!besideCase.stillStarting) {
            // In the running case, the slow request must already have reached its server before
            // the other download starts.
            EXPECT_TRUE(testing::pollUntil([&] { return held.requestCount() == 1; })) << "the slow download never ran";
        }
        auto done = start(url, "/done.bin", true);
        EXPECT_TRUE(wait(done).success);
        drain(true);
        // A finished target stays queued while another download of the batch is still active.
        EXPECT_TRUE(manager->isDownloadInQueueForLocalPath("/done.bin")) << "the batch ended while a download was active";
        EXPECT_TRUE(manager->isDownloadInQueueForLocalPath("/slow.bin"));

        // Asking again for a target already done in this batch neither starts a task nor calls the
        // completion.
        auto again = start(url, "/done.bin", true);
        drain(true);
        EXPECT_EQ(again.calls->load(), 0);
        // A repeat would still be running here, or its request would have reached the server.
        EXPECT_EQ(unfinishedDownloads(true), 0u);
        EXPECT_EQ(server.requestCount(), requestsBefore + 1);

        listed.set_value();
        // Stopping the held server ends the foreground download with a failure. After both
        // sessions drain, the batch is over and neither path counts as queued.
        held.stop();
        EXPECT_FALSE(wait(slow).success);
        drain(false);
        drain(true);
        EXPECT_FALSE(manager->isDownloadInQueueForLocalPath("/done.bin"));
        EXPECT_FALSE(manager->isDownloadInQueueForLocalPath("/slow.bin"));
    }
}

struct ProgressCase {
    const char* name;
    bool enabled;
    bool background;
    bool expectsScripts;
};

TEST_F(DownloadManagerTest, ProgressOfBackgroundDownloadsGoesToThePageOnlyWhenTheSettingAsksForIt) {
    // A locale whose decimal separator is a comma. The regex accepts only digits and a dot, so the
    // percentage must be written without the locale.
    testing::CommaNumericLocale comma;
    server.route("GET", "/Items/5/Download", fileReply(payload()));
    // Three numbers, e.g. "onProgress(1, 1, 57.3)". The third, at most 100, may have a fraction;
    // the first must be 1.
    const std::regex shape(R"(if\(window\.LocalSync\)\{window\.LocalSync\.onProgress\((\d+), (\d+), (\d+(\.\d+)?)\);\})");
    const std::vector<ProgressCase> cases = {
        {"enabled, background", true, true, true},
        {"enabled, foreground", true, false, false},
        {"unset, background", false, true, false},
    };
    for (const auto& progressCase : cases) {
        SCOPED_TRACE(progressCase.name);
        page.clear();
        if (progressCase.enabled)
            AppSettings().setValue("downloadProgressEnabled", "true");
        else
            AppSettings().removeValue("downloadProgressEnabled");

        auto request = start(server.baseUrl() + "/Items/5/Download", "/progress.bin", progressCase.background);
        EXPECT_TRUE(wait(request).success);
        drain(progressCase.background);

        const auto progress = scriptsCalling("LocalSync");
        if (!progressCase.expectsScripts) {
            EXPECT_TRUE(progress.empty());
            continue;
        }
        ASSERT_FALSE(progress.empty());
        for (const auto& script : progress) {
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(script, parts, shape)) << script;
            EXPECT_EQ(parts[1], "1") << script;
            EXPECT_LE(std::stod(parts[3]), 100.0) << script;
        }
        // The last progress script always reports 100 percent.
        EXPECT_EQ(progress.back(), "if(window.LocalSync){window.LocalSync.onProgress(1, 1, 100);}");
    }
}

TEST_F(DownloadManagerTest, ProgressOfWritesReachesThePageAFewTimesASecondAndTheEndAlways) {
    platform::ScopedManualScheduler clock;
    AppSettings().setValue("downloadProgressEnabled", "true");
    server.route("GET", "/Items/9/Download", fileReply(payload()));
    const std::string finalReport = "if(window.LocalSync){window.LocalSync.onProgress(1, 1, 100);}";
    struct Step {
        const char* name;
        std::chrono::milliseconds advance;
        std::size_t scripts; // writes reported, then the end
    };
    // The clock carries over between steps. Step 1 ends 1 ms short of kWriteProgressInterval after
    // step 0, so no write is reported. Step 2 adds that 1 ms, reaching the interval, so a write is
    // reported again. The final report counts in every step.
    const std::vector<Step> steps = {
        {"the first write and the end", std::chrono::milliseconds(0), 2},
        {"within the interval only the end", DownloadManager::kWriteProgressInterval - std::chrono::milliseconds(1), 1},
        {"after the interval a write again", std::chrono::milliseconds(1), 2},
    };
    for (std::size_t index = 0; index < steps.size(); ++index) {
        SCOPED_TRACE(steps[index].name);
        page.clear();
        clock.scheduler().advance(steps[index].advance);

        auto request = start(server.baseUrl() + "/Items/9/Download", "/progress-" + std::to_string(index) + ".bin", true);
        EXPECT_TRUE(wait(request).success);
        drain(true);

        const auto progress = scriptsCalling("LocalSync");
        EXPECT_EQ(progress.size(), steps[index].scripts);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), finalReport);
    }
    // Cleared so the setting does not leak into other tests.
    AppSettings().removeValue("downloadProgressEnabled");
}

TEST_F(DownloadManagerTest, ATargetThatWouldLeaveDocumentsIsRefusedBeforeAnythingIsRequested) {
    server.route("GET", "/Items/6/Download", fileReply("payload"));
    fs::create_directories(documents());
    fs::create_directories(root.path() / "outside");
    fs::create_directory_symlink(root.path() / "outside", documents() / "link");
    // Targets cover relative and rooted "..", a climb two folders up, a symlink out of Documents
    // and the Documents root itself. The last one holds a NUL byte, kept by giving the length 9
    // explicitly.
    const std::vector<std::string> targets = {"../escaped.bin", "/../escaped.bin", "/Music/../../escaped.bin",
                                              "/link/escaped.bin", "/", std::string("/nul\0.bin", 9)};
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        page.clear();
        auto request = start(server.baseUrl() + "/Items/6/Download", target, true);
        const auto outcome = wait(request);
        drain(true);

        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.path, target);
        ASSERT_EQ(page.scripts().size(), 1u);
        const auto argument = argumentOf(page.scripts()[0], "onBackgroundDownloadFailed");
        ASSERT_TRUE(argument) << page.scripts()[0];
        EXPECT_TRUE(argument->at("error").get<std::string>().starts_with("Target path refused, outside Documents"));
    }
    // Every target is refused before any request goes out.
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(root.path() / "escaped.bin"));
    // Nothing was written through the symlink either.
    EXPECT_TRUE(fs::is_empty(root.path() / "outside"));
}

} // namespace
} // namespace quro
