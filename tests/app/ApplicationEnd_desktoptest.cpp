// The application as a person ends it on a desktop: a session bus with a keyring (so the car
// screen, the media controls and every other service start), a window manager, and the window
// closed through it, the session or a terminal asking it to end (signalling its whole process
// group, the web engine's processes with it), or the application quitting by itself once the page
// has loaded. A video that plays meanwhile is reported stopped where it was.
#include "app/DesktopApplication.h"
#include "platform/Json.h"
#include "platform/LoopbackWebServer.h"
#include "support/FakeMediaLibrary.h"
#include "support/FakeQuroServer.h"
#include "support/PrivateLoopback.h"
#include "support/VideoTesting.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;
using testing::output;
using testing::RunningApplication;
using testing::WindowManager;

/// What the C library's allocator and the sanitizers write when the process ends badly.
const std::vector<std::string> kAllocatorComplaints = {"malloc",          "free(): ",        "double free",
                                                       "corrupted",       "AddressSanitizer", "LeakSanitizer",
                                                       "runtime error:", "Aborted"};

/// bySignal: once every service started, to its process alone; byTheGroupWhileStarting: to its
/// whole process group as soon as its window shows, while the web engine still starts its processes.
enum class Asked { byNobody, byTheWindowManager, bySignal, byTheGroupWhileStarting };

struct Ending {
    const char* how;
    std::vector<std::string> arguments;
    /// Who asks it to end once its window shows; nobody: the application quits by itself.
    Asked asked;
    /// The signal, when one asks.
    int signal;
    /// What its standard output says before it ends, if anything.
    const char* printed;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.how; }

using ApplicationEndTest = testing::DesktopTest<::testing::TestWithParam<Ending>>;

TEST_P(ApplicationEndTest, EndsWithStatusZeroAndNothingFromTheAllocator) {
    const auto& ending = GetParam();
    WindowManager windowManager;
    ASSERT_TRUE(windowManager.manages(testing::kTimeout));
    RunningApplication application(root.path(), ending.arguments);
    ASSERT_TRUE(application.started());
    if (ending.asked != Asked::byNobody) {
        const auto window = application.window();
        ASSERT_TRUE(window) << application.standardError();
        switch (ending.asked) {
        case Asked::byTheGroupWhileStarting:
            application.signalItsGroup(ending.signal);
            break;
        case Asked::bySignal:
            ASSERT_TRUE(application.offersCarScreen()) << application.standardError();
            application.sendSignal(ending.signal);
            break;
        case Asked::byTheWindowManager:
            ASSERT_TRUE(application.offersCarScreen()) << application.standardError();
            ASSERT_TRUE(testing::closeThroughWindowManager(*window)) << application.written();
            break;
        case Asked::byNobody:
            break;
        }
    }
    ASSERT_TRUE(application.waitForEnd()) << "still running\n" << application.written();

    const auto errors = application.standardError();
    EXPECT_EQ(application.status(), 0) << errors;
    for (const auto& complaint : kAllocatorComplaints)
        EXPECT_EQ(errors.find(complaint), std::string::npos) << complaint << " in:\n" << errors;
    if (ending.printed) {
        EXPECT_NE(application.standardOutput().find(ending.printed), std::string::npos)
            << application.standardOutput();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ApplicationEndTest,
    ::testing::Values(Ending{"ClosedByTheWindowManager", {}, Asked::byTheWindowManager, 0, nullptr},
                      Ending{"EndedByTheSession", {}, Asked::bySignal, SIGTERM, nullptr},
                      Ending{"InterruptedInATerminal", {}, Asked::bySignal, SIGINT, nullptr},
                      Ending{"ItsTerminalClosed", {}, Asked::bySignal, SIGHUP, nullptr},
                      Ending{"EndedByTheSessionWhileStarting", {}, Asked::byTheGroupWhileStarting, SIGTERM, nullptr},
                      Ending{"InterruptedInATerminalWhileStarting", {}, Asked::byTheGroupWhileStarting, SIGINT, nullptr},
                      Ending{"QuitOnceThePageLoaded", {"--exit-after-load"}, Asked::byNobody, 0, "appHostLoaded "}),
    [](const auto& info) { return std::string(info.param.how); });

using ApplicationEndWithoutPortTest = testing::DesktopTest<::testing::TestWithParam<int>>;

// With every port it may serve its page on held by another account, the application says it cannot
// start in a dialog over its window, which holds the window's close request back: the session's
// or the terminal's signal still ends it.
TEST_P(ApplicationEndWithoutPortTest, EndsOnTheSignalWhileItSaysItCannotStart) {
    // Below the ports the kernel hands out, which earlier connections may still hold.
    constexpr std::uint16_t kBase = 23100;
    quro::testing::PortsHeldByAnotherAccount held(AF_INET, kBase, kBase + platform::LoopbackWebServer::kMaxStartAttempts - 1);
    if (!held.why().empty())
        GTEST_SKIP() << held.why();
    WindowManager windowManager;
    ASSERT_TRUE(windowManager.manages(testing::kTimeout));
    RunningApplication application(root.path(), {"--http-port", std::to_string(kBase)});
    ASSERT_TRUE(application.started());
    ASSERT_TRUE(application.window()) << application.standardError();
    ASSERT_TRUE(MainQueue::runUntil(
        [&] { return application.ended() || application.standardError().find("quro: cannot start:") != std::string::npos; },
        testing::kTimeout));
    ASSERT_FALSE(application.ended()) << "it ended by itself\n" << application.written();

    application.signalItsGroup(GetParam());
    ASSERT_TRUE(application.waitForEnd()) << "still running\n" << application.written();
    EXPECT_EQ(application.status(), 1) << application.standardError();
}

INSTANTIATE_TEST_SUITE_P(Signals, ApplicationEndWithoutPortTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

/// A way of ending the application while a video plays: a signal to its process group, or none
/// for Alt+F4 through the window manager.
struct EndingWhilePlaying {
    const char* how;
    int signal;
};

void PrintTo(const EndingWhilePlaying& ending, std::ostream* out) { *out << ending.how; }

using ApplicationEndWhilePlayingTest = testing::DesktopTest<::testing::TestWithParam<EndingWhilePlaying>>;

/// The bodies of the playback reports of `itemId` the server received at `path`, in order.
std::vector<json::Value> reports(const testing::FakeQuroServer& server, const std::string& path,
                                 const std::string& itemId) {
    std::vector<json::Value> found;
    for (const auto& request : server.requests()) {
        if (request.method != "POST" || request.path != path)
            continue;
        auto body = json::parse(request.body);
        if (body.is_object() && body.value("ItemId", std::string()) == itemId)
            found.push_back(std::move(body));
    }
    return found;
}

constexpr std::int64_t kTicksPerMs = 10000;

TEST_P(ApplicationEndWhilePlayingTest, TheVideoIsReportedStoppedWhereItWasWithItsPlaySession) {
    const auto& ending = GetParam();
    testing::FakeQuroServer server;
    testing::FakeMediaLibrary::Options options;
    options.mediaFile = root.path() / "clip.y4m";
    testing::writeSolidClip(*options.mediaFile, 64, 48, 1500, 120, 128, 128); // a minute
    testing::FakeMediaLibrary library(server, options);
    WindowManager windowManager;
    ASSERT_TRUE(windowManager.manages(testing::kTimeout));
    RunningApplication application(root.path(), {});
    ASSERT_TRUE(application.started());
    const auto window = application.window();
    ASSERT_TRUE(window) << application.standardError();
    ASSERT_TRUE(application.offersCarScreen()) << application.standardError();
    ASSERT_TRUE(testing::signIn(*window, server, library)) << application.standardError();

    // As a link opened from elsewhere shows it: the movie's details, their Play focused.
    const std::string movie = "movie-1";
    ASSERT_TRUE(testing::playThroughItsLink(application, *window, server, library, movie))
        << application.standardError();
    // The page reports progress about every 10 s: the one after the first tells where the video
    // was, a moment ago.
    const char* const progress = "/quro/Sessions/Playing/Progress";
    std::int64_t heardTicks = 0;
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            const auto all = reports(server, progress, movie);
            heardTicks = all.empty() ? 0 : all.back().value("PositionTicks", std::int64_t{0});
            return heardTicks >= 5000 * kTicksPerMs;
        },
        testing::kTimeout))
        << "the video never played on\n" << application.standardError();
    const auto heardAt = std::chrono::steady_clock::now();

    if (ending.signal)
        application.signalItsGroup(ending.signal);
    else
        ASSERT_TRUE(testing::closeThroughWindowManager(*window)) << application.written();
    const auto askedAfterMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - heardAt).count();
    ASSERT_TRUE(application.waitForEnd()) << "still running\n" << application.written();
    EXPECT_EQ(application.status(), 0) << application.standardError();

    const auto stops = reports(server, "/quro/Sessions/Playing/Stopped", movie);
    ASSERT_EQ(stops.size(), 1u) << "one stop, whoever sends it\n" << application.standardError();
    const auto& stop = stops.front();
    const auto sessions = library.playSessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions.begin()->second, movie);
    EXPECT_EQ(stop.value("PlaySessionId", std::string()), sessions.begin()->first);
    EXPECT_EQ(stop.value("MediaSourceId", std::string()), movie);
    // Where the video was when the application was asked to end, give or take a second; the
    // page's progress tells a position up to a second behind the player's.
    const auto stoppedTicks = stop.value("PositionTicks", std::int64_t{0});
    EXPECT_GE(stoppedTicks, heardTicks - 1000 * kTicksPerMs);
    EXPECT_LE(stoppedTicks, heardTicks + (askedAfterMs + 2000) * kTicksPerMs);
}

INSTANTIATE_TEST_SUITE_P(Endings, ApplicationEndWhilePlayingTest,
                         ::testing::Values(EndingWhilePlaying{"ClosedByTheWindowManager", 0},
                                           EndingWhilePlaying{"EndedByTheSession", SIGTERM},
                                           EndingWhilePlaying{"InterruptedInATerminal", SIGINT},
                                           EndingWhilePlaying{"ItsTerminalClosed", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.how); });

} // namespace
} // namespace quro
