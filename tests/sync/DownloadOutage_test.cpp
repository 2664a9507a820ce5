// Media downloads through an outage: a server that goes away mid-body, comes back or restarts, is
// asked again by range with a pause that grows to a minute, for as long as it takes; an answer
// that will not change ends the download with its reason. The page hears each state.
#include "sync/DownloadManager.h"

#include "platform/BackgroundTaskStore.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/ManualScheduler.h"

#include "support/DownloadObservation.h"
#include "support/FakeMediaFile.h"
#include "support/FakeQuroServer.h"
#include "support/ItemDownload.h"
#include "support/PollUntil.h"
#include "support/RecordingPage.h"
#include "support/TcpForwarder.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace quro {
namespace {

namespace fs = std::filesystem;
using testing::FakeMediaFile;
using testing::FakeQuroServer;
using testing::itemStatesSent;
using testing::ItemDownload;
using testing::partialBytes;
using testing::RecordingPage;
using testing::sawItemState;
using testing::requestedOffsets;
using testing::TcpForwarder;
using testing::TestDataRoot;
using testing::kMiB;
using testing::kPath;
using testing::kSessionIdentifier;
using testing::kTarget;

/// The waits the session announced ("Trying <url> again in <ms> ms ..."), in order.
std::vector<int> announcedWaits(platform::ScopedLogCapture& logs) {
    // Keeps only HttpSession lines that start with "Trying " and contain " again in ". Any other
    // log line adds nothing, so the vector counts announced retries one for one.
    std::vector<int> waits;
    for (const auto& line : logs.sink().messages("HttpSession")) {
        // The offset plus 10 skips the ten characters of " again in ", and stoi reads the digits
        // up to the next non-digit. For "Trying u again in 4000 ms ..." it pushes 4000.
        const auto at = line.find(" again in ");
        if (line.starts_with("Trying ") && at != std::string::npos)
            waits.push_back(std::stoi(line.substr(at + 10)));
    }
    return waits;
}

/// Once the session announced its `count`-th wait, lets the clock run through it; answers how
/// long it was.
int waitThrough(platform::ManualScheduler& clock, platform::ScopedLogCapture& logs, std::size_t count) {
    // The clock is manual, so a retry only fires once the test advances it. This waits until the
    // count-th wait is both announced and scheduled, so advancing cannot run before the session
    // has queued its task. count starts at 1.
    EXPECT_TRUE(testing::pollUntil([&] { return announcedWaits(logs).size() >= count && clock.pendingCount() > 0; }));
    const auto waits = announcedWaits(logs);
    // If the poll timed out short of count waits, -1 is returned and the clock is left alone.
    if (waits.size() < count)
        return -1;
    // Advancing by exactly the announced wait lets that one retry fire and no later one.
    clock.advance(std::chrono::milliseconds(waits[count - 1]));
    return waits[count - 1];
}

// One case per pass of the outage test's loop, named for SCOPED_TRACE.
struct OutageCase {
    const char* name;
    /// The server is started again (on another port, behind the same address) while away.
    bool restarts;
};

// The 8 MiB body is held at 3 MiB so the outage falls mid-body with bytes already on disk. The
// test then checks that the resumed download asks only for the rest.
TEST(DownloadOutage, ADownloadThroughAnOutageOrAServerRestartLandsWholeFetchingNoByteTwice) {
    constexpr std::int64_t kSize = 8 * kMiB;
    constexpr std::int64_t kCut = 3 * kMiB;
    int index = 0;
    // Each pass gets its own root, page, clock, log capture and server. index gives the file a
    // different number per case: 70, then 71.
    for (const auto& outage : {OutageCase{"away a few seconds", false}, OutageCase{"restarted", true}}) {
        SCOPED_TRACE(outage.name);
        TestDataRoot root;
        RecordingPage page;
        platform::ScopedManualScheduler clock;
        platform::ScopedLogCapture logs;
        auto file = FakeMediaFile::make(kSize, 70 + index++);
        auto server = std::make_unique<FakeQuroServer>();
        file->serveOn(*server, kPath);
        // The client talks to the forwarder, not the server, so the test can cut and restore the
        // connection and point it at a new port while the URL stays the same.
        TcpForwarder forwarder(server->port());
        file->holdAt(kCut);
        // The null shared_ptr's deleter releases the hold when the pass ends. This also runs when
        // an ASSERT leaves early, so the server is never left holding the body.
        const std::shared_ptr<void> releaseHold(nullptr, [file](void*) { file->release(); });

        ItemDownload download(page);
        download.start(forwarder.baseUrl() + kPath, kTarget);
        // Both the server's hold and the client's partial file must reach the cut before the
        // outage starts.
        ASSERT_TRUE(file->waitUntilHeld(std::chrono::seconds(30)));
        ASSERT_TRUE(testing::pollUntil([] { return partialBytes() >= kCut; }));

        // The forwarder goes away before the hold is released, so the rest of the body cannot
        // reach the client and the transfer breaks at the cut.
        forwarder.goAway();
        file->release();
        if (outage.restarts) {
            // Reassigning the unique_ptr destroys the old server. The new one serves the same
            // file, and the forwarder is redirected to its port.
            server = std::make_unique<FakeQuroServer>();
            file->serveOn(*server, kPath);
            forwarder.setTarget(server->port());
        }
        std::vector<int> waits;
        // The first two waits run while the server is still away, so both retries fail.
        for (std::size_t away = 1; away <= 2; ++away)
            waits.push_back(waitThrough(clock.scheduler(), logs, away));
        // A third wait must be announced and scheduled while away. Only then does comeBack happen,
        // so the third retry is the one that succeeds.
        ASSERT_TRUE(testing::pollUntil([&] { return announcedWaits(logs).size() == 3 && clock.scheduler().pendingCount() > 0; }));
        // The session announces a wait before its delegate queue tells the page.
        EXPECT_TRUE(testing::pollUntil([&] { return sawItemState(page, "retrying", "The connection to the server was lost"); }));
        // The first retry state comes from the broken body, and the later one from the refused
        // reconnect.
        EXPECT_TRUE(testing::pollUntil([&] { return sawItemState(page, "retrying", "The server did not answer"); }));
        EXPECT_FALSE(download.ended()) << "the outage ended the download";
        EXPECT_GE(partialBytes(), kCut) << "the partial file was dropped";

        forwarder.comeBack();
        waits.push_back(waitThrough(clock.scheduler(), logs, 3));
        // Real time, not the manual clock, bounds how long the resumed transfer may take.
        ASSERT_EQ(download.outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // An empty sync on the delegate queue drains callbacks already queued, so the page's final
        // states are in before they are read.
        download.manager->backgroundSession()->delegateQueue().sync([] {});

        EXPECT_TRUE(download.outcome.get());
        EXPECT_EQ(download.calls.load(), 1);
        // Each wait doubles the last: 1000, 2000, 4000.
        EXPECT_EQ(waits, (std::vector<int>{1000, 2000, 4000}));
        // Without a restart the same server saw the first request, recorded as -1, and then the
        // resume at the cut. A restarted server only ever saw the resume.
        const auto expectedOffsets = outage.restarts ? std::vector<std::int64_t>{kCut} : std::vector<std::int64_t>{-1, kCut};
        EXPECT_EQ(requestedOffsets(*server, kPath), expectedOffsets);
        // Bytes served in total equal the file size, so nothing before the cut was sent twice.
        EXPECT_EQ(file->bytesSent(), kSize) << "bytes were fetched again";
        EXPECT_TRUE(file->matches(root.path() / "Documents" / kTarget.substr(1)));
        const auto states = itemStatesSent(page);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().value("state", ""), "done");
        EXPECT_EQ(partialBytes(), 0);
        EXPECT_TRUE(platform::BackgroundTaskStore(kSessionIdentifier).load().empty());
    }
}

// The server is away from the start, so no attempt reaches it. Waits double from 1000 until 64000
// would exceed the cap, then stay at 60000.
TEST(DownloadOutage, AServerAwayIsAskedAgainWithAPauseGrowingToAMinuteAndASyncPassAsksAtOnce) {
    TestDataRoot root;
    RecordingPage page;
    platform::ScopedManualScheduler clock;
    platform::ScopedLogCapture logs;
    auto file = FakeMediaFile::make(2 * kMiB, 80);
    FakeQuroServer server;
    file->serveOn(server, kPath);
    TcpForwarder forwarder(server.port());
    forwarder.goAway();

    ItemDownload download(page);
    download.start(forwarder.baseUrl() + kPath, kTarget);
    std::vector<int> waits;
    for (std::size_t attempt = 1; attempt <= 8; ++attempt)
        waits.push_back(waitThrough(clock.scheduler(), logs, attempt));
    EXPECT_EQ(waits, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
    // A ninth wait is pending but never run. The download is left waiting so the page's state can
    // be read.
    ASSERT_TRUE(testing::pollUntil([&] { return announcedWaits(logs).size() == 9 && clock.scheduler().pendingCount() > 0; }));
    const auto waiting = itemStatesSent(page).back();
    EXPECT_EQ(waiting.value("state", ""), "retrying");
    EXPECT_EQ(waiting.value("reason", ""), "The server did not answer");
    // "since" must be a positive integer; no fixed clock is given here, so only its sign is
    // checked.
    EXPECT_TRUE(waiting.contains("since") && waiting["since"].is_number_integer() && waiting["since"].get<std::int64_t>() > 0);
    EXPECT_FALSE(download.ended());

    // The server is back; a sync pass asks at once, with no wait left to run on the clock.
    forwarder.comeBack();
    // No clock advance follows, so success here proves the sync pass starts a request without
    // waiting out the pending 60000 ms.
    download.manager->retryWaitingDownloads();
    ASSERT_EQ(download.outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(download.outcome.get());
    // Only one request ever reached the server, because every earlier attempt stopped at the
    // forwarder.
    EXPECT_EQ(requestedOffsets(server, kPath), std::vector<std::int64_t>{-1});
    EXPECT_TRUE(file->matches(root.path() / "Documents" / kTarget.substr(1)));
}

// One case per pass of the cancel test's loop.
struct CancelCase {
    const char* name;
    /// The server went away, so that the download waits to try again.
    bool waiting;
};

// Cancelling must leave no partial file, stored task, target file, item state or page report, in
// flight or while a retry is pending.
TEST(DownloadOutage, ADownloadWhoseItemIsDeletedStopsAndLeavesNothingBehind) {
    constexpr std::int64_t kCut = kMiB;
    int index = 0;
    for (const auto& cancel : {CancelCase{"in flight", false}, CancelCase{"waiting to try again", true}}) {
        SCOPED_TRACE(cancel.name);
        TestDataRoot root;
        RecordingPage page;
        platform::ScopedManualScheduler clock;
        // index gives each case a different number, 85 then 86.
        auto file = FakeMediaFile::make(4 * kMiB, 85 + index++);
        FakeQuroServer server;
        file->serveOn(server, kPath);
        TcpForwarder forwarder(server.port());
        file->holdAt(kCut);
        const std::shared_ptr<void> releaseHold(nullptr, [file](void*) { file->release(); });

        ItemDownload download(page);
        download.start(forwarder.baseUrl() + kPath, kTarget);
        ASSERT_TRUE(file->waitUntilHeld(std::chrono::seconds(30)));
        ASSERT_TRUE(testing::pollUntil([] { return partialBytes() >= kCut; }));
        // In the waiting case the drop must have scheduled a retry before the cancel, so the
        // cancel meets a download that has no request open.
        if (cancel.waiting) {
            forwarder.goAway();
            ASSERT_TRUE(testing::pollUntil([&] { return clock.scheduler().pendingCount() > 0; }));
        }

        download.manager->cancelDownloadForLocalPath(kTarget);
        // The hold is released only after the cancel, so the held bytes cannot finish the download
        // first.
        file->release();
        ASSERT_TRUE(testing::pollUntil([&] { return !download.manager->isDownloadInQueueForLocalPath(kTarget); }));
        download.manager->backgroundSession()->delegateQueue().sync([] {});

        EXPECT_FALSE(download.ended()) << "the cancelled download was reported";
        EXPECT_EQ(partialBytes(), 0) << "the partial file was left";
        EXPECT_TRUE(platform::BackgroundTaskStore(kSessionIdentifier).load().empty());
        EXPECT_FALSE(fs::exists(root.path() / "Documents" / kTarget.substr(1)));
        EXPECT_TRUE(download.manager->itemStates().list().empty());
        // No script to the page's onBackgroundDownload handler may appear, even one sent before
        // the cancel.
        for (const auto& script : page.scripts())
            EXPECT_FALSE(script.starts_with("if(window.onBackgroundDownload")) << script;
        // Two minutes is past the longest possible wait of 60000 ms, so any retry left scheduled
        // would fire now and show up as a second request.
        clock.scheduler().advance(std::chrono::minutes(2));
        download.manager->backgroundSession()->delegateQueue().sync([] {});
        EXPECT_EQ(requestedOffsets(server, kPath), std::vector<std::int64_t>{-1}) << "the cancelled download asked again";
    }
}

// One case per pass of the final-answer test's loop: the steps the file follows, the waits the
// session must announce, and the reason the page must get.
struct EndCase {
    const char* name;
    std::vector<FakeMediaFile::Step> steps;
    std::vector<int> waits;
    std::string reason;
};

// The first case expects one retry before the final answer; the 403 case expects none. No
// forwarder is used; the file's scripted steps shape each answer.
TEST(DownloadOutage, AnAnswerThatWillNotChangeEndsTheDownloadWithItsReason) {
    const std::vector<EndCase> cases = {
        {"a 404 after a dropped connection", {{0, kMiB}, {404, -1}}, {1000}, "The server no longer has this file (HTTP 404)"},
        {"a 403 at once", {{403, -1}}, {}, "The server refused the download; signing in again may help (HTTP 403)"},
    };
    int index = 0;
    for (const auto& end : cases) {
        SCOPED_TRACE(end.name);
        TestDataRoot root;
        RecordingPage page;
        platform::ScopedManualScheduler clock;
        platform::ScopedLogCapture logs;
        // index gives each case a different number, 90 then 91.
        auto file = FakeMediaFile::make(4 * kMiB, 90 + index++);
        FakeQuroServer server;
        file->serveOn(server, kPath);
        file->script(end.steps);

        ItemDownload download(page);
        download.start(server.baseUrl() + kPath, kTarget);
        // Each expected wait is run through so the next request happens. The exact list is checked
        // afterwards, so an extra retry would fail.
        for (std::size_t wait = 1; wait <= end.waits.size(); ++wait)
            waitThrough(clock.scheduler(), logs, wait);
        ASSERT_EQ(download.outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        download.manager->backgroundSession()->delegateQueue().sync([] {});

        EXPECT_FALSE(download.outcome.get());
        EXPECT_EQ(announcedWaits(logs), end.waits);
        const auto states = itemStatesSent(page);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().value("state", ""), "failed");
        EXPECT_EQ(states.back().value("reason", ""), end.reason);
        EXPECT_FALSE(fs::exists(root.path() / "Documents" / kTarget.substr(1)));
        EXPECT_EQ(partialBytes(), 0) << "the partial file was left";
        EXPECT_TRUE(platform::BackgroundTaskStore(kSessionIdentifier).load().empty());
    }
}

} // namespace
} // namespace quro
