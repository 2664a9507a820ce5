// The application stopped while a film plays, its web engine's processes with it, then continued,
// as a frozen session or a machine that slept leaves it, the sound server stopped with it or not:
// the film's sound comes back where the film stands and stays, and the desktop's media controls go
// on from there, not from where it would be had it played through the standstill.
#include "app/DesktopApplication.h"
#include "support/DesktopMediaControls.h"
#include "support/FakeMediaLibrary.h"
#include "support/FakeQuroServer.h"
#include "support/SinkListener.h"
#include "support/SoundingClip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;
using testing::RunningApplication;
using testing::WindowManager;

std::int64_t msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

struct Standstill {
    const char* what;
    bool soundServerToo;
    /// Long enough for the sound server's backlog, or its debt to a stream that stood still, to
    /// outlast the restart's start, as a frozen session or a sleep is.
    std::chrono::milliseconds length;
};

void PrintTo(const Standstill& standstill, std::ostream* out) { *out << standstill.what; }

class StandstillTest : public testing::DesktopTest<::testing::TestWithParam<Standstill>> {};

TEST_P(StandstillTest, TheFilmsSoundAndTheMediaControlsGoOnFromWhereTheFilmStands) {
    const char* soundServer = std::getenv("QURO_TEST_SOUND_SERVER_PID");
    if (!std::getenv("PULSE_SERVER") || !soundServer)
        GTEST_SKIP() << "no sound server of the tests' own to listen to";
    testing::FakeQuroServer server;
    testing::FakeMediaLibrary::Options options;
    options.mediaFile = root.path() / "film.mkv";
    if (!testing::writeSoundingClip(*options.mediaFile, 120))
        GTEST_SKIP() << "this engine cannot write a film with sound";
    testing::FakeMediaLibrary library(server, options);
    testing::SinkListener listener;
    ASSERT_TRUE(listener.listening()) << "the sound server's monitor cannot be recorded";
    WindowManager windowManager;
    ASSERT_TRUE(windowManager.manages(testing::kTimeout));
    RunningApplication application(root.path(), {});
    ASSERT_TRUE(application.started());
    const auto window = application.window();
    ASSERT_TRUE(window) << application.standardError();
    ASSERT_TRUE(application.offersCarScreen()) << application.standardError();
    ASSERT_TRUE(testing::signIn(*window, server, library)) << application.standardError();

    const auto playing = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing::playThroughItsLink(application, *window, server, library, "movie-1"))
        << application.standardError();
    std::optional<std::int64_t> before;
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            before = testing::mprisPlayerPositionMs();
            return before && *before >= 2000 && listener.soundSince(playing);
        },
        testing::kTimeout))
        << "the controls never showed the film playing with its sound (they showed "
        << (before ? std::to_string(*before) + " ms" : std::string("nothing")) << "; the sound was "
        << (listener.soundSince(playing) ? "heard" : "never heard") << ")\n" << application.standardError();

    const auto stop = [&](int signal) {
        application.signalItsGroup(signal);
        if (GetParam().soundServerToo)
            ::kill(static_cast<pid_t>(std::atoll(soundServer)), signal);
    };
    const auto stoppedAt = std::chrono::steady_clock::now();
    stop(SIGSTOP);
    const std::int64_t standstillMs = GetParam().length.count();
    std::this_thread::sleep_for(GetParam().length);
    const auto continuedAt = std::chrono::steady_clock::now();
    stop(SIGCONT);

    // The film went on only while the application ran; two seconds of leeway for the whole
    // seconds the controls are told and for the reads. Its sound is heard again within a second
    // and a half: a new output alone, for one, stays silent for seconds while the picture goes on.
    std::optional<std::int64_t> shown;
    std::int64_t played = 0;
    std::optional<std::chrono::steady_clock::time_point> heard;
    const bool shownRight = MainQueue::runUntil(
        [&] {
            shown = testing::mprisPlayerPositionMs();
            played = msSince(stoppedAt) - standstillMs;
            heard = listener.soundSince(continuedAt);
            return heard && shown && *shown <= *before + played + 2000;
        },
        20s);
    ASSERT_TRUE(heard) << "the film went on without its sound\n" << application.standardError();
    ASSERT_TRUE(shown) << "no media controls show the film\n" << application.standardError();
    EXPECT_TRUE(shownRight) << "the controls show " << *shown << " ms, " << *shown - *before - played
                            << " ms more than the film played\n" << application.standardError();
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(*heard - continuedAt);
    EXPECT_LE(silent.count(), 1500) << "the film went on " << silent.count() << " ms without its sound\n"
                                    << application.standardError();

    // And the sound stays: an output that answers the server's call for all the stalled stream
    // missed with silence plays a few seconds of the film, then that silence for about as long as
    // the standstill, while picture and controls run on. A loaded machine may drop a moment.
    const auto from = *heard + 3s;
    const auto to = *heard + 18s;
    std::optional<double> sounding;
    ASSERT_TRUE(MainQueue::runUntil([&] { return (sounding = listener.soundingShare(from, to)).has_value(); },
                                    testing::kTimeout));
    EXPECT_GE(*sounding, 0.8) << "the film's sound was heard " << *sounding * 100
                              << " % of the 15 s after its first 3\n" << application.standardError();
    application.signalItsGroup(SIGTERM);
    EXPECT_TRUE(application.waitForEnd()) << application.written();
}

INSTANTIATE_TEST_SUITE_P(Standstills, StandstillTest,
                         ::testing::Values(Standstill{"TheApplication", false, 60s},
                                           Standstill{"TheApplicationAndTheSoundServer", true, 40s}),
                         [](const auto& info) { return std::string(info.param.what); });

} // namespace
} // namespace quro
