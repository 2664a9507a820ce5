/*
 * Tests ApiClient's playback reporting. ThrottleProbe overrides reportPlaybackProgress to record
 * which events reportPlaybackProgressThrottled lets through, with nothing sent. The
 * PlaybackReports tests post to a FakeQuroServer and read log lines. Reports go out one at a time
 * in the order made, each waiting until the one before is answered or has had reportTurnLimit on
 * the scheduler's clock. Waiting progress is capped and the excess dropped, stops always wait
 * their turn, and ReportTurn::atOnce skips the wait. Replies and failures are logged and not
 * retried.
 */
#include "connection/ApiClient.h"

#include "platform/Log.h"
#include "platform/ManualScheduler.h"
#include "support/FakeQuroServer.h"
#include "support/PlaybackReportTesting.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace quro {
namespace {

using namespace std::chrono_literals;
using testing::FakeQuroServer;
using testing::FakeReply;
using testing::linesStartingWith;
using testing::progressReport;
using testing::stopReport;
using testing::waitForLines;

// One tick is 100 ns, so a millisecond is 10000 ticks.
constexpr Ticks kTicksPerMs = 10000;

/// Notes what the throttle lets through instead of sending it.
class ThrottleProbe : public ApiClient {
public:
    ThrottleProbe() : ApiClient(testing::reportingServerInfo(), testing::reportingDeviceInfo()) {}
    // Records the event instead of sending it, so the throttle's choice can be checked right after
    // each call.
    void reportPlaybackProgress(const PlaybackProgressInfo& info) override { passed.push_back(info.EventName); }
    std::vector<ProgressEvent> passed;
};

// after moves the manual clock before the report is made; positionMs is converted to ticks with
// kTicksPerMs.
struct Step {
    std::chrono::milliseconds after; // clock moved before the report
    ProgressEvent event;
    std::optional<Ticks> positionMs;
    bool sent;
};

struct ThrottleCase {
    std::string name;
    std::vector<Step> steps;
};

// A time update passes when it is the first, when 10000 ms have passed since the last one that
// passed, or when its position differs by 10000 ms or more from the last passed position plus the
// time since. For example, 1000 at 0 ms gives 10999 expected at 9999 ms; 20998 is 9999 off and is
// dropped, while 20999 passes. Positions 0 or none never count as a jump. Any other event passes
// and clears the time, so the next time update passes.
TEST(ProgressThrottle, SendsTimeUpdatesAboutEveryTenSecondsAndSeeksAndOtherEventsAtOnce) {
    using E = ProgressEvent;
    const std::vector<ThrottleCase> cases = {
        {"first time update of a client", {{0ms, E::TimeUpdate, 1000, true}}},
        {"steady playback after 5 s", {{0ms, E::TimeUpdate, 1000, true}, {5000ms, E::TimeUpdate, 6000, false}}},
        {"seek of 20 s after 5 s", {{0ms, E::TimeUpdate, 1000, true}, {5000ms, E::TimeUpdate, 26000, true}}},
        {"seek back of 20 s", {{0ms, E::TimeUpdate, 30000, true}, {1000ms, E::TimeUpdate, 11000, true}}},
        {"9999 ms later, steady", {{0ms, E::TimeUpdate, 1000, true}, {9999ms, E::TimeUpdate, 10999, false}}},
        {"9999 ms later, drift 9999", {{0ms, E::TimeUpdate, 1000, true}, {9999ms, E::TimeUpdate, 20998, false}}},
        {"9999 ms later, drift 10000", {{0ms, E::TimeUpdate, 1000, true}, {9999ms, E::TimeUpdate, 20999, true}}},
        {"10000 ms later, steady", {{0ms, E::TimeUpdate, 1000, true}, {10000ms, E::TimeUpdate, 11000, true}}},
        {"position 0 soon after a far one",
         {{0ms, E::TimeUpdate, 600000, true}, {1000ms, E::TimeUpdate, 0, false}, {8999ms, E::TimeUpdate, std::nullopt, false}}},
        {"no position after ten seconds",
         {{0ms, E::TimeUpdate, 1000, true}, {10000ms, E::TimeUpdate, std::nullopt, true}}},
        {"pause, then an immediate time update",
         {{0ms, E::TimeUpdate, 1000, true}, {100ms, E::Pause, 1100, true}, {100ms, E::TimeUpdate, 1200, true},
          {100ms, E::TimeUpdate, 1300, false}}},
        {"every other event goes at once",
         {{0ms, E::VolumeChange, std::nullopt, true}, {0ms, E::Unpause, std::nullopt, true},
          {0ms, E::StateChange, std::nullopt, true}, {0ms, E::PlaybackRateChange, 5, true}}},
        {"a dropped report leaves the reference as it was",
         {{0ms, E::TimeUpdate, 1000, true}, {4000ms, E::TimeUpdate, 5000, false}, {4000ms, E::TimeUpdate, 9000, false},
          {2001ms, E::TimeUpdate, 11001, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedManualScheduler clock;
        ThrottleProbe client;
        std::vector<ProgressEvent> expected;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            clock.scheduler().advance(step.after);
            const std::optional<Ticks> ticks =
                step.positionMs ? std::optional(*step.positionMs * kTicksPerMs) : std::nullopt;
            client.reportPlaybackProgressThrottled(progressReport("item-1", step.event, ticks));
            if (step.sent)
                expected.push_back(step.event);
            ASSERT_EQ(client.passed, expected) << "after step " << i;
        }
    }
}

// Only the whole-millisecond part of the position is kept: 99999 ticks is 9 ms and 123456789 is
// 12345 ms. A time update records the clock's time, and the Pause event clears it.
TEST(ProgressThrottle, KeepsWholeMillisecondsAndForgetsTheTimeAfterOtherEvents) {
    platform::ScopedManualScheduler clock;
    ThrottleProbe client;
    EXPECT_EQ(client.lastPlaybackProgressReport(), std::nullopt);
    EXPECT_EQ(client.lastPlaybackProgressReportTicks(), 0);

    clock.scheduler().advance(3s);
    client.reportPlaybackProgressThrottled(progressReport("item-1", ProgressEvent::TimeUpdate, 99999));
    EXPECT_EQ(client.lastPlaybackProgressReportTicks(), 9);
    EXPECT_EQ(client.lastPlaybackProgressReport(), clock.scheduler().now());

    client.reportPlaybackProgressThrottled(progressReport("item-1", ProgressEvent::Pause, 123456789));
    EXPECT_EQ(client.lastPlaybackProgressReportTicks(), 12345);
    EXPECT_EQ(client.lastPlaybackProgressReport(), std::nullopt);
}

class PlaybackReports : public ::testing::Test {
protected:
    // Each report needs an address to build its URL, so it is set before every test.
    void SetUp() override { client->setServerAddress(server.baseUrl()); }

    // Counts the "Getting response from" lines for one path. These are logged when a request to
    // that path starts, before any answer.
    std::size_t postsTo(const std::string& path) {
        return linesStartingWith(logs.sink(), "Getting response from " + server.baseUrl() + "/quro/" + path + "?");
    }

    platform::ScopedLogCapture logs;
    FakeQuroServer server;
    std::shared_ptr<ApiClient> client =
        std::make_shared<ApiClient>(testing::reportingServerInfo(), testing::reportingDeviceInfo());
};

// At 9 s the position moved exactly 9 s, so the report is dropped. At 10 s the second one passes,
// and the server then counts two requests.
TEST_F(PlaybackReports, TwoProgressReportsWithinTenSecondsSendOne) {
    platform::ScopedManualScheduler clock;
    server.route("POST", "/quro/Sessions/Playing/Progress", FakeReply(204));

    client->reportPlaybackProgressThrottled(progressReport("item-1", ProgressEvent::TimeUpdate, 10000 * kTicksPerMs));
    clock.scheduler().advance(9s);
    client->reportPlaybackProgressThrottled(progressReport("item-1", ProgressEvent::TimeUpdate, 19000 * kTicksPerMs));
    ASSERT_TRUE(waitForLines(logs.sink(), "reportPlaybackProgress event TimeUpdate response: 204"));
    EXPECT_EQ(postsTo("Sessions/Playing/Progress"), 1u);

    clock.scheduler().advance(1s);
    client->reportPlaybackProgressThrottled(progressReport("item-1", ProgressEvent::TimeUpdate, 20000 * kTicksPerMs));

    ASSERT_TRUE(waitForLines(logs.sink(), "reportPlaybackProgress event TimeUpdate response: 204", 2));
    EXPECT_EQ(server.requestCount(), 2u);
}

// A slow server takes a track's reports in the order they were made: each arrives only once the
// one before it was answered.
TEST_F(PlaybackReports, EachReportReachesTheServerOnceTheOneBeforeItWasAnswered) {
    std::mutex mutex;
    std::vector<std::string> seen;
    const auto note = [&](std::string line) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(line));
    };
    for (const std::string path : {"/quro/Sessions/Playing", "/quro/Sessions/Playing/Progress", "/quro/Sessions/Playing/Stopped"})
        server.routeHandler("POST", path, [&, path](const httplib::Request& request, httplib::Response& response) {
            auto name = path.substr(path.rfind('/') + 1);
            if (name == "Progress")
                name += " " + json::parse(request.body).value("EventName", std::string());
            note("arrived " + name);
            std::this_thread::sleep_for(300ms);
            note("answered " + name);
            response.status = 204;
        });

    client->reportPlaybackStart(progressReport("item-1"));
    client->reportPlaybackProgress(progressReport("item-1", ProgressEvent::Pause));
    client->reportPlaybackProgress(progressReport("item-1", ProgressEvent::Unpause));
    client->reportPlaybackStopped(stopReport("item-1"));
    client->reportPlaybackProgress(progressReport("item-1", ProgressEvent::TimeUpdate));

    ASSERT_TRUE(waitForLines(logs.sink(), "reportPlaybackProgress event TimeUpdate response: 204"));
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"arrived Playing", "answered Playing", "arrived Progress pause",
                                              "answered Progress pause", "arrived Progress unpause",
                                              "answered Progress unpause", "arrived Stopped", "answered Stopped",
                                              "arrived Progress timeupdate", "answered Progress timeupdate"}));
}

// While the server holds its answer, the reports made meanwhile wait, but not without bound:
// progress beyond the most that wait is dropped; a stop still waits its turn.
TEST_F(PlaybackReports, ProgressBeyondTheMostThatWaitIsDroppedWhileAStopStillWaits) {
    std::mutex mutex;
    std::condition_variable released;
    bool answer = false;
    server.routeHandler("POST", "/quro/Sessions/Playing", [&](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return answer; });
        response.status = 204;
    });
    for (const char* path : {"/quro/Sessions/Playing/Progress", "/quro/Sessions/Playing/Stopped"})
        server.route("POST", path, FakeReply(204));

    client->reportPlaybackStart(progressReport("item-1"));
    for (int count = 0; count < 40; ++count)
        client->reportPlaybackProgress(progressReport("item-1", ProgressEvent::TimeUpdate, count * 1000 * kTicksPerMs));
    client->reportPlaybackStopped(stopReport("item-1"));
    EXPECT_EQ(linesStartingWith(logs.sink(), "reportPlaybackProgress dropped: "), 8u);
    {
        std::lock_guard lock(mutex);
        answer = true;
    }
    released.notify_all();

    ASSERT_TRUE(waitForLines(logs.sink(), "reportPlaybackStopped response: 204"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 34u);
    EXPECT_EQ(requests.front().path, "/quro/Sessions/Playing");
    EXPECT_EQ(requests.back().path, "/quro/Sessions/Playing/Stopped");
}

// A server that holds its answer to a report, silent or trickling it byte by byte, delays the
// next report by the report's time on the scheduler's clock, and no more; the report is then
// ended, unanswered.
TEST_F(PlaybackReports, AReportTheServerDoesNotAnswerLetsTheNextGoAfterItsTime) {
    const struct {
        const char* name;
        FakeReply reply;
    } servers[] = {
        {"silent", FakeReply(204).withDelay(1h)},
        {"trickling", FakeReply(200, std::string(100000, 'x')).withContentType("application/octet-stream").trickling(50ms)},
    };
    for (const auto& c : servers) {
        SCOPED_TRACE(c.name);
        FakeQuroServer slow;
        slow.route("POST", "/quro/Sessions/Playing", c.reply);
        slow.route("POST", "/quro/Sessions/Playing/Stopped", FakeReply(204));
        platform::ScopedLogCapture captured;
        platform::ScopedManualScheduler clock;
        auto reporting = std::make_shared<ApiClient>(testing::reportingServerInfo(), testing::reportingDeviceInfo());
        reporting->setServerAddress(slow.baseUrl());
        const auto stopsSent = [&] {
            return linesStartingWith(captured.sink(),
                                     "Getting response from " + slow.baseUrl() + "/quro/Sessions/Playing/Stopped?");
        };

        reporting->reportPlaybackStart(progressReport("item-1"));
        reporting->reportPlaybackStopped(stopReport("item-1"));
        // runUntil pumps the main queue until the start has reached the server, so the clock below
        // counts from its turn.
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return slow.requestCount() == 1; }, 30s));
        clock.scheduler().advance(ApiClient::reportTurnLimit - 1ms);
        EXPECT_EQ(stopsSent(), 0u) << "the stop waits for the start";
        clock.scheduler().advance(1ms);
        EXPECT_EQ(stopsSent(), 1u) << "the stop goes once the start has had its time";
        EXPECT_TRUE(waitForLines(captured.sink(), "reportPlaybackStopped response: 204"));
        EXPECT_EQ(linesStartingWith(captured.sink(), "A playback report has had no answer for 10 s"), 1u);
        EXPECT_TRUE(waitForLines(captured.sink(), "reportPlaybackStart response: nil")) << "ended with its turn";
    }
}

// A server that trickles its answers a byte at a time, each before the idle time-out, holds no
// more than the connection of the report on its way, however long playback reports to it: each
// report is ended once it has had its time.
TEST_F(PlaybackReports, ATricklingServerHoldsTheConnectionOfOneReportAtATime) {
    platform::ScopedManualScheduler clock;
    struct Connections {
        std::mutex mutex;
        int open = 0;
        bool finished = false;
    };
    const auto connections = std::make_shared<Connections>();
    server.routeHandler("POST", "/quro/Sessions/Playing/Progress",
                        [connections](const httplib::Request&, httplib::Response& response) {
                            {
                                std::lock_guard lock(connections->mutex);
                                ++connections->open;
                            }
                            response.set_chunked_content_provider(
                                "application/octet-stream",
                                [connections](std::size_t, httplib::DataSink& sink) {
                                    std::this_thread::sleep_for(20ms);
                                    std::lock_guard lock(connections->mutex);
                                    // A byte at a time, for as long as the client listens.
                                    return !connections->finished && sink.write("x", 1);
                                },
                                [connections](bool) {
                                    std::lock_guard lock(connections->mutex);
                                    --connections->open;
                                });
                        });
    const auto open = [&] {
        std::lock_guard lock(connections->mutex);
        return connections->open;
    };
    // The server ends what it still trickles before it stops.
    const struct Finishing {
        std::shared_ptr<Connections> connections;
        ~Finishing() {
            std::lock_guard lock(connections->mutex);
            connections->finished = true;
        }
    } finishing{connections};

    for (std::size_t index = 0; index < 6; ++index) {
        SCOPED_TRACE(index);
        client->reportPlaybackProgress(progressReport("item-1", ProgressEvent::TimeUpdate, index * 10000 * kTicksPerMs));
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return server.requestCount() == index + 1; }, 30s));
        EXPECT_TRUE(platform::MainQueue::runUntil([&] { return open() == 1; }, 30s))
            << open() << " report connections open";
        clock.scheduler().advance(ApiClient::reportTurnLimit);
    }
    // The sixth report was also given its full turn, so no connection stays open.
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return open() == 0; }, 30s)) << "the last one ended with its turn";
}

// The stop at the application's end waits behind no report: it goes at once, with the starts and
// stops that wait, while the server holds the report on its way; the progress that waits is dropped.
TEST_F(PlaybackReports, TheStopAtTheEndGoesAtOnceWhileTheServerHoldsTheReportBefore) {
    platform::ScopedManualScheduler clock;
    server.route("POST", "/quro/Sessions/Playing", FakeReply(204).withDelay(1h));
    server.route("POST", "/quro/Sessions/Playing/Progress", FakeReply(204));
    server.route("POST", "/quro/Sessions/Playing/Stopped", FakeReply(204));

    client->reportPlaybackStart(progressReport("item-1"));
    client->reportPlaybackProgress(progressReport("item-1", ProgressEvent::Pause));
    client->reportPlaybackStopped(stopReport("item-1"));
    client->reportPlaybackStart(progressReport("item-2"));
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return server.requestCount() == 1; }, 30s));
    std::atomic<bool> answered = false;
    client->reportPlaybackStopped(stopReport("item-2"), [&] { answered = true; }, ApiClient::ReportTurn::atOnce);
    EXPECT_EQ(postsTo("Sessions/Playing/Progress"), 0u);
    EXPECT_EQ(postsTo("Sessions/Playing/Stopped"), 2u);
    EXPECT_EQ(postsTo("Sessions/Playing"), 2u);
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return answered.load(); }, 30s));
    clock.scheduler().advance(ApiClient::reportTurnLimit);
    EXPECT_EQ(postsTo("Sessions/Playing/Progress"), 0u) << "dropped for good";
}

// The cases show a text body logged as its text, the 500 answer logged as nil, and the empty 204
// answer logged by its status.
TEST_F(PlaybackReports, RepliesAreLoggedWithTheirTextOrNil) {
    server.route("POST", "/quro/Sessions/Playing", FakeReply(200, "started").withContentType("text/plain"));
    server.route("POST", "/quro/Sessions/Playing/Stopped", FakeReply(500));
    server.route("POST", "/quro/Sessions/Playing/Progress", FakeReply(204));

    client->reportPlaybackStart(progressReport("item-1"));
    client->reportPlaybackStopped(stopReport("item-1"));
    client->reportPlaybackProgress(progressReport("item-1", ProgressEvent::Pause));

    EXPECT_TRUE(waitForLines(logs.sink(), "reportPlaybackStart response: started"));
    EXPECT_TRUE(waitForLines(logs.sink(), "reportPlaybackStopped response: nil"));
    EXPECT_TRUE(waitForLines(logs.sink(), "reportPlaybackProgress event Pause response: 204"));
}

TEST_F(PlaybackReports, ReportsThatCannotBeSentAreLoggedAndLost) {
    auto unencodable = progressReport("item-1", ProgressEvent::TimeUpdate, 5);
    // A NaN rate cannot be encoded as JSON, so serializing fails, the error is logged with the
    // report's description, and nothing is sent.
    unencodable.PlaybackRate = std::numeric_limits<double>::quiet_NaN();
    client->reportPlaybackStart(unencodable);
    client->reportPlaybackProgress(unencodable);
    EXPECT_EQ(linesStartingWith(logs.sink(), "Error: reportPlaybackStart error serializing PlaybackProgressInfo "
                                             "PlaybackProgressInfo(ItemId: item-1"),
              1u);
    EXPECT_EQ(linesStartingWith(logs.sink(), "Error: reportPlaybackProgress error serializing PlaybackProgressInfo "), 1u);

    // This client never gets an address, so each report kind logs "invalid url" once, and no
    // request starts, even after the main queue is drained.
    auto offline = std::make_shared<ApiClient>(testing::reportingServerInfo(), testing::reportingDeviceInfo());
    offline->reportPlaybackStart(progressReport("item-1"));
    offline->reportPlaybackStopped(stopReport("item-1"));
    offline->reportPlaybackProgress(progressReport("item-1"));
    const auto lines = logs.sink().messages("ApiClient");
    for (const std::string name : {"reportPlaybackStart", "reportPlaybackStopped", "reportPlaybackProgress"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error: " + name + " invalid url"), 1) << name;
    EXPECT_EQ(linesStartingWith(logs.sink(), "Getting response from"), 0u);
    platform::MainQueue::drain();
    EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace
} // namespace quro
