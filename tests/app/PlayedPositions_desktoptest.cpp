// Where the play stands, as the server is told it and as the desktop's media controls show it,
// while the application plays an album of short tracks and the episodes of a show beside a real
// sound server: each start where its own file starts, a stop where the controls stood, and a
// pause shown where the play paused, not at a whole second.
#include "app/DesktopApplication.h"
#include "support/DesktopMediaControls.h"
#include "support/FakeMediaLibrary.h"
#include "support/FakeQuroServer.h"
#include "support/SoundingClip.h"
#include "support/TestAudio.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;
using testing::RunningApplication;
using testing::WindowManager;

/// One report as the server took it.
struct Told {
    std::string kind; // "start", "progress" or "stop"
    std::string itemId;
    std::string event;
    std::int64_t positionMs = -1;
};

std::vector<Told> reportsTold(const testing::FakeQuroServer& server) {
    std::vector<Told> told;
    for (const auto& request : server.requests()) {
        const std::string_view path = request.path;
        const char* kind = path.ends_with("/Sessions/Playing")            ? "start"
                           : path.ends_with("/Sessions/Playing/Progress") ? "progress"
                           : path.ends_with("/Sessions/Playing/Stopped")  ? "stop"
                                                                          : nullptr;
        if (request.method != "POST" || !kind)
            continue;
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object())
            continue;
        Told report{kind, body.value("ItemId", ""), body.value("EventName", "")};
        if (body.contains("PositionTicks") && body["PositionTicks"].is_number())
            report.positionMs = body["PositionTicks"].get<std::int64_t>() / 10000;
        told.push_back(std::move(report));
    }
    return told;
}

/// The `nth` report (from 1) that `matches`, once the server has it.
std::optional<Told> waitForReport(const testing::FakeQuroServer& server, const std::function<bool(const Told&)>& matches,
                                  int nth = 1) {
    std::optional<Told> found;
    MainQueue::runUntil(
        [&] {
            int seen = 0;
            for (const auto& report : reportsTold(server))
                if (matches(report) && ++seen == nth)
                    found = report;
            return found.has_value();
        },
        testing::kTimeout);
    return found;
}

std::function<bool(const Told&)> reportOf(const std::string& kind, const std::string& itemId,
                                          const std::string& event = {}) {
    return [=](const Told& report) {
        return report.kind == kind && report.itemId == itemId && (event.empty() || report.event == event);
    };
}

/// Waits until the desktop's media controls show at least `ms` while they say `status`.
bool controlsReach(std::int64_t ms, const std::string& status = "Playing") {
    return MainQueue::runUntil(
        [&] { return testing::mprisPlayerStatus() == status && testing::mprisPlayerPositionMs().value_or(0) >= ms; },
        testing::kTimeout);
}

// Starts are told from just past their own file's start: before it, the sound server's buffer
// can put the engine's time, and the position the page heard last is the file before's.
constexpr std::int64_t kStartLeewayMs = 1000;
// A stop is told at the engine's last time update before it, the controls' position at the
// engine's last one plus the time since.
constexpr std::int64_t kStopLeewayMs = 400;

class PlayedPositionsTest : public testing::DesktopTest<> {};

TEST_F(PlayedPositionsTest, TheServerIsToldWhereEachFileStandsAsTheMediaControlsShowIt) {
    if (!std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "no sound server of the tests' own to play to";
    testing::FakeQuroServer server;
    testing::FakeMediaLibrary::Options options;
    options.audioFile = root.path() / "track.wav";
    testing::writeWav(*options.audioFile, 10);
    options.mediaFile = root.path() / "episode.mkv";
    if (!testing::writeSoundingClip(*options.mediaFile, 30))
        GTEST_SKIP() << "this engine cannot write a film with sound";
    testing::FakeMediaLibrary library(server, options);
    WindowManager windowManager;
    ASSERT_TRUE(windowManager.manages(testing::kTimeout));
    RunningApplication application(root.path(), {});
    ASSERT_TRUE(application.started());
    const auto window = application.window();
    ASSERT_TRUE(window) << application.standardError();
    ASSERT_TRUE(application.offersCarScreen()) << application.standardError();
    ASSERT_TRUE(testing::signIn(*window, server, library)) << application.standardError();

    // The album's first track, stopped from the desktop where its controls stand.
    ASSERT_TRUE(testing::playThroughItsLink(application, *window, server, library, library.kAlbumId, "track-1"))
        << application.standardError();
    const auto firstStart = waitForReport(server, reportOf("start", "track-1"));
    ASSERT_TRUE(firstStart) << application.standardError();
    EXPECT_GE(firstStart->positionMs, 0);
    EXPECT_LE(firstStart->positionMs, kStartLeewayMs);
    ASSERT_TRUE(controlsReach(3000)) << application.standardError();
    const auto shownAt = std::chrono::steady_clock::now();
    const auto shownAtStop = testing::mprisPlayerPositionMs();
    ASSERT_TRUE(testing::mprisPlayerCall("Stop"));
    ASSERT_TRUE(shownAtStop);
    const auto stop = waitForReport(server, reportOf("stop", "track-1"));
    ASSERT_TRUE(stop) << application.standardError();
    // The track played on while the stop went its way.
    const auto stopTookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shownAt).count();
    EXPECT_GE(stop->positionMs, *shownAtStop - kStopLeewayMs) << "told behind where the controls stood";
    EXPECT_LE(stop->positionMs, *shownAtStop + stopTookMs + kStopLeewayMs) << "told ahead of where the controls stood";

    // Played again from the desktop, from its start, once the controls show the stop, then paused.
    ASSERT_TRUE(MainQueue::runUntil([&] { return testing::mprisPlayerStatus() == "Stopped"; }, testing::kTimeout));
    ASSERT_TRUE(testing::mprisPlayerCall("Play"));
    const auto againStart = waitForReport(server, reportOf("start", "track-1"), 2);
    ASSERT_TRUE(againStart) << application.standardError();
    EXPECT_GE(againStart->positionMs, 0);
    EXPECT_LE(againStart->positionMs, kStartLeewayMs);
    ASSERT_TRUE(controlsReach(2000)) << application.standardError();
    ASSERT_TRUE(testing::mprisPlayerCall("Pause"));
    const auto pause = waitForReport(server, reportOf("progress", "track-1", "pause"));
    ASSERT_TRUE(pause) << application.standardError();
    ASSERT_TRUE(MainQueue::runUntil([&] { return testing::mprisPlayerStatus() == "Paused"; }, testing::kTimeout));
    const auto shownPaused = testing::mprisPlayerPositionMs();
    ASSERT_TRUE(shownPaused);
    EXPECT_NEAR(*shownPaused, pause->positionMs, 250) << "paused elsewhere than the server was told";
    EXPECT_NE(*shownPaused % 1000, 0) << "shown at a whole second, not where the play paused";

    // The next track starts at its own start.
    ASSERT_TRUE(testing::mprisPlayerCall("Play"));
    ASSERT_TRUE(testing::mprisPlayerCall("Next"));
    const auto nextStart = waitForReport(server, reportOf("start", "track-2"));
    ASSERT_TRUE(nextStart) << application.standardError();
    EXPECT_GE(nextStart->positionMs, 0);
    EXPECT_LE(nextStart->positionMs, kStartLeewayMs);
    ASSERT_TRUE(testing::mprisPlayerCall("Stop"));
    ASSERT_TRUE(waitForReport(server, reportOf("stop", "track-2")));

    // An episode played for a few seconds, then the next one, which the page plays and reports.
    ASSERT_TRUE(testing::playThroughItsLink(application, *window, server, library, "episode-1-1"))
        << application.standardError();
    ASSERT_TRUE(waitForReport(server, reportOf("start", "episode-1-1"))) << application.standardError();
    ASSERT_TRUE(controlsReach(4000)) << application.standardError();
    ASSERT_TRUE(testing::focusWindow(*window));
    ASSERT_TRUE(testing::output({"xdotool", "key", "--clearmodifiers", "n"}));
    const auto episodeStart = waitForReport(server, reportOf("start", "episode-1-2"));
    ASSERT_TRUE(episodeStart) << application.standardError();
    EXPECT_GE(episodeStart->positionMs, 0);
    EXPECT_LE(episodeStart->positionMs, kStartLeewayMs) << "the next episode started where the one before stood";

    application.signalItsGroup(SIGTERM);
    EXPECT_TRUE(application.waitForEnd()) << application.written();
}

} // namespace
} // namespace quro
