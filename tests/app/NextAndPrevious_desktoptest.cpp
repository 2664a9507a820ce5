// Next and previous from the desktop (playerctl, as the media keys and the shell's controls) on
// what the application plays: on an episode they play the episode after it and, in its first
// seconds, the one before; later, and on a film, previous starts it again; and where next has
// nothing to play, the desktop is told so.
#include "app/DesktopApplication.h"
#include "support/DesktopMediaControls.h"
#include "support/FakeMediaLibrary.h"
#include "support/FakeQuroServer.h"
#include "support/VideoTesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quro {
namespace {

using platform::MainQueue;
using testing::RunningApplication;
using testing::WindowManager;

/// Runs playerctl on the application's player, named as the bus names it.
std::optional<std::string> playerctlOnTheApplication(const std::vector<std::string>& arguments) {
    const auto name = testing::mprisPlayerName();
    if (!name)
        return std::nullopt;
    std::vector<std::string> command{"playerctl", "--player=" + name->substr(std::string("org.mpris.MediaPlayer2.").size())};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return testing::output(command);
}

/// How many times `server` was asked for the playback of `itemId`.
std::size_t playbacksAsked(const testing::FakeQuroServer& server, const std::string& itemId) {
    const auto requests = server.requests();
    return static_cast<std::size_t>(std::ranges::count_if(requests, [&](const auto& request) {
        return request.path.ends_with("/Items/" + itemId + "/PlaybackInfo");
    }));
}

/// What the desktop's controls show, for the failure messages.
std::string shown() {
    const auto flag = [](const char* name) {
        const auto value = testing::mprisPlayerFlag(name);
        return value ? (*value ? "true" : "false") : "unread";
    };
    return "title " + testing::mprisPlayerTitle().value_or("(none)") + ", position " +
           std::to_string(testing::mprisPlayerPositionMs().value_or(-1)) + " ms, CanGoNext " + flag("CanGoNext") +
           ", CanGoPrevious " + flag("CanGoPrevious");
}

class NextAndPreviousTest : public testing::DesktopTest<> {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DesktopTest::SetUp());
        ASSERT_TRUE(windowManager.manages(testing::kTimeout));
        application.emplace(root.path(), std::vector<std::string>{});
        ASSERT_TRUE(application->started());
        window = application->window();
        ASSERT_TRUE(window) << application->standardError();
        ASSERT_TRUE(application->offersCarScreen()) << application->standardError();
        ASSERT_TRUE(testing::signIn(*window, server, library)) << application->standardError();
    }

    void TearDown() override {
        if (application && application->started() && !application->ended()) {
            application->signalItsGroup(SIGTERM);
            EXPECT_TRUE(application->waitForEnd()) << application->written();
        }
    }

    ::testing::AssertionResult play(const std::string& itemId) {
        return testing::playThroughItsLink(*application, *window, server, library, itemId);
    }

    /// The controls show `title` playing, at most `belowMs` in.
    static bool showsPlaying(const std::string& title, std::int64_t belowMs = INT64_MAX) {
        return MainQueue::runUntil(
            [&] {
                return testing::mprisPlayerTitle() == title &&
                       testing::mprisPlayerPositionMs().value_or(INT64_MAX) < belowMs;
            },
            testing::kTimeout);
    }

    /// Moves the shown video to `seconds` from the desktop and waits until the controls show it.
    static bool movedTo(int seconds) {
        return playerctlOnTheApplication({"position", std::to_string(seconds)}) &&
               MainQueue::runUntil([&] { return testing::mprisPlayerPositionMs().value_or(0) >= seconds * 1000; },
                                   testing::kTimeout);
    }

    testing::FakeQuroServer server;
    testing::FakeMediaLibrary library{server, [this] {
        testing::FakeMediaLibrary::Options options;
        options.mediaFile = root.path() / "clip.y4m";
        testing::writeSolidClip(*options.mediaFile, 64, 48, 1500, 120, 128, 128); // a minute
        return options;
    }()};
    WindowManager windowManager;
    std::optional<RunningApplication> application;
    std::optional<std::string> window;
};

TEST_F(NextAndPreviousTest, OnAFilmNextIsNotOfferedAndPreviousStartsItAgain) {
    ASSERT_TRUE(play("movie-1")) << application->standardError();
    ASSERT_TRUE(showsPlaying("Blue Harbour")) << shown();
    EXPECT_EQ(testing::mprisPlayerFlag("CanGoNext"), false) << shown();
    EXPECT_EQ(testing::mprisPlayerFlag("CanGoPrevious"), true) << shown();
    ASSERT_TRUE(movedTo(20)) << shown();
    ASSERT_TRUE(playerctlOnTheApplication({"previous"}));
    EXPECT_TRUE(showsPlaying("Blue Harbour", 10000)) << "the film starts again: " << shown();
}

TEST_F(NextAndPreviousTest, OnAnEpisodeNextAndPreviousPlayTheEpisodesBesideItOrStartItAgain) {
    // The last episode of the first season: next goes on into the second.
    ASSERT_TRUE(play("episode-1-3")) << application->standardError();
    ASSERT_TRUE(showsPlaying("Shift 3")) << shown();
    ASSERT_TRUE(MainQueue::runUntil([] { return testing::mprisPlayerFlag("CanGoNext") == true; }, testing::kTimeout))
        << "the episode after it is not offered: " << shown();
    ASSERT_TRUE(playerctlOnTheApplication({"next"}));
    ASSERT_TRUE(MainQueue::runUntil([&] { return playbacksAsked(server, "episode-2-1") > 0; }, testing::kTimeout))
        << "next did not play the episode after it: " << shown();
    ASSERT_TRUE(showsPlaying("Shift 1")) << shown();

    // In the first seconds of an episode, previous plays the one before it. Paused at its start,
    // however slowly this machine plays.
    ASSERT_TRUE(playerctlOnTheApplication({"pause"}));
    ASSERT_TRUE(playerctlOnTheApplication({"position", "0"}));
    ASSERT_TRUE(MainQueue::runUntil([] { return testing::mprisPlayerPositionMs().value_or(INT64_MAX) < 1000; },
                                    testing::kTimeout))
        << shown();
    const auto asked = playbacksAsked(server, "episode-1-3");
    ASSERT_TRUE(playerctlOnTheApplication({"previous"}));
    ASSERT_TRUE(MainQueue::runUntil([&] { return playbacksAsked(server, "episode-1-3") > asked; }, testing::kTimeout))
        << "previous did not play the episode before it: " << shown();
    ASSERT_TRUE(showsPlaying("Shift 3")) << shown();

    // Later, previous starts this one again.
    ASSERT_TRUE(movedTo(20)) << shown();
    ASSERT_TRUE(playerctlOnTheApplication({"previous"}));
    EXPECT_TRUE(showsPlaying("Shift 3", 10000)) << "the episode starts again: " << shown();
    EXPECT_EQ(playbacksAsked(server, "episode-1-2"), 0u) << "not the episode before it";
}

} // namespace
} // namespace quro
