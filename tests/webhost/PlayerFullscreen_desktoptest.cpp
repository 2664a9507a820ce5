// The video player goes fullscreen as people expect of one, on a desktop whose window manager
// grants the window's state: the key "f", F11, a double click on the picture and the control in
// the player's bar toggle it; Escape leaves fullscreen before it leaves the player; the page's
// status-bar wish still makes the window fullscreen, and the control shows what the window is.
#include "platform/Json.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "support/FakeDiscoveredServers.h"
#include "support/FakeMediaLibrary.h"
#include "support/PageScripts.h"
#include "support/RealInput.h"
#include "support/SilentPagePlayback.h"
#include "support/WindowManager.h"
#include "webhost/AppDelegate.h"
#include "webhost/MyMainViewController.h"
#include "webhost/PageHostTest.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quro {
namespace {

using platform::MainQueue;

class PlayerFullscreenTest : public testing::PageHostTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PageHostTest::SetUp());
        ASSERT_TRUE(windowManager.manages(kTimeout));
        MyMainViewController::Options options;
        options.makePlayback = [this](MyMainViewController&) { return playback; };
        startApplication(std::move(options), {.clock = &clock, .discoveryPort = network.port()});
    }

    void playAVideo() {
        ASSERT_NO_FATAL_FAILURE(addServerAndSignIn(server.baseUrl(), library.options().password));
        playTheVideoAgain();
    }

    void playTheVideoAgain() {
        // As a person clicks: once the details have drawn, with their main action focused (back
        // from the player, the page draws them again, and a button of the earlier drawing goes).
        ASSERT_TRUE(goTo("#/item/movie-1", "document.activeElement && document.activeElement.id === 'playButton'"));
        // Counted before the click: the page may ask for the video before its player shows.
        const auto asked = playback->videos;
        ASSERT_TRUE(testing::clickInPage(*host, "#playButton", kTimeout));
        ASSERT_TRUE(waitFor("!document.getElementById('videoControls').hidden"));
        // As the native player tells of a started video, and only once the page has asked for it
        // (the player shows while the play session still opens): the page stops waiting for it to
        // start, and the video's stop is reported and draws the details again.
        ASSERT_TRUE(MainQueue::runUntil([&] { return playback->videos > asked; }, kTimeout));
        host->respondToWebview("MpvVideoPlayer.onEvent('file-loaded'); MpvVideoPlayer.onEvent('playback-restart');");
    }

    GtkWidget* view() const { return GTK_WIDGET(host->wkWebView()); }

    bool windowIsFullscreen() const {
        GdkWindow* window = gtk_widget_get_window(delegate->window());
        return window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }

    /// The window reaches `fullscreen` as the window manager grants it, and the player's control
    /// says so.
    void expectWindow(bool fullscreen) {
        EXPECT_TRUE(MainQueue::runUntil([&] { return windowIsFullscreen() == fullscreen; }, kTimeout))
            << (fullscreen ? "fullscreen" : "windowed");
        EXPECT_TRUE(waitFor(std::string("document.getElementById('videoFullscreen').getAttribute('aria-label') === ") +
                            (fullscreen ? "'Leave fullscreen'" : "'Fullscreen'")))
            << evaluate("document.getElementById('videoFullscreen').getAttribute('aria-label')").value_or("");
    }

    /// A point on the picture, away from the player's bars.
    std::pair<double, double> pictureCentre() {
        const auto size = json::parse(evaluate("[innerWidth, innerHeight]").value_or("[0,0]"));
        return {size[0].get<double>() / 2, size[1].get<double>() / 2};
    }

    testing::WindowManager windowManager;
    platform::ManualScheduler clock;
    testing::FakeQuroServer server;
    testing::FakeMediaLibrary library{server};
    testing::FakeServers network{std::vector<std::string>{}};
    /// Takes the page's playback requests and plays nothing (the page's player shows all the same);
    /// counts the videos asked for.
    struct CountedPlayback : testing::SilentPagePlayback {
        int videos = 0;
        void playVideo(const std::optional<std::string>&, bool, const std::optional<std::string>&,
                       const std::optional<std::string>&, const std::optional<std::string>&, bool, std::int64_t,
                       std::int32_t, std::int32_t, std::int32_t, const std::optional<std::string>&) override {
            ++videos;
        }
    };
    std::shared_ptr<CountedPlayback> playback = std::make_shared<CountedPlayback>();
};

TEST_F(PlayerFullscreenTest, EachWayTogglesTheWindowsFullscreenAndTheControlShowsIt) {
    playAVideo();
    EXPECT_FALSE(windowIsFullscreen());
    EXPECT_EQ(evaluate("document.querySelector('#videoBottom #videoFullscreen').dataset.tip"), "\"Fullscreen (F)\"")
        << "in the player's bar, with the page-drawn tip of its neighbours";
    const struct {
        const char* way;
        std::function<void()> toggle;
    } ways[] = {
        {"the key f", [&] { testing::pressKey(view(), GDK_KEY_f); }},
        {"F11", [&] { testing::pressKey(view(), GDK_KEY_F11); }},
        {"a double click on the picture",
         [&] {
             // A click elsewhere first: the two that follow are a double click of their own, not
             // the third and fourth of the double click before.
             const auto [x, y] = pictureCentre();
             testing::clickButton(view(), 1, x / 4, y);
             testing::clickButton(view(), 1, x, y);
             testing::clickButton(view(), 1, x, y);
         }},
        {"the control", [&] { ASSERT_TRUE(testing::clickInPage(*host, "#videoFullscreen", kTimeout)); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        way.toggle();
        expectWindow(true);
        way.toggle();
        expectWindow(false);
        EXPECT_EQ(evaluate("!document.getElementById('videoControls').hidden"), "true") << "the player stays";
    }
}

TEST_F(PlayerFullscreenTest, EscapeLeavesFullscreenBeforeItLeavesThePlayer) {
    playAVideo();
    testing::pressKey(view(), GDK_KEY_f);
    expectWindow(true);
    testing::pressKey(view(), GDK_KEY_Escape);
    expectWindow(false);
    EXPECT_EQ(evaluate("QuroApp.player.state.mode"), "\"video\"") << "the first Escape leaves fullscreen only";
    testing::pressKey(view(), GDK_KEY_Escape);
    EXPECT_TRUE(waitFor("!QuroApp.player.state.mode && document.getElementById('videoControls').hidden"));
    EXPECT_FALSE(windowIsFullscreen());

    // Leaving the player in fullscreen gives the window back.
    playTheVideoAgain();
    testing::pressKey(view(), GDK_KEY_f);
    expectWindow(true);
    ASSERT_TRUE(testing::clickInPage(*host, "#videoStop", kTimeout));
    EXPECT_TRUE(MainQueue::runUntil([&] { return !windowIsFullscreen(); }, kTimeout));
}

TEST_F(PlayerFullscreenTest, ThePagesStatusBarWishStillMakesTheWindowFullscreenAndTheControlShowsIt) {
    playAVideo();
    host->userContentController(ScriptMessage{"setStatusBarHidden", json::parse(R"({"hidden":true})"), {}});
    expectWindow(true);
    host->userContentController(ScriptMessage{"setStatusBarHidden", json::parse(R"({"hidden":false})"), {}});
    expectWindow(false);
}

} // namespace
} // namespace quro
