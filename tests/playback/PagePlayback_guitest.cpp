// The page plays a video as a user's page would: its "playVideo" message starts the native player,
// the picture shows in the window under the transparent page, the page hears the player's events
// and its "sendMpvCommand" pauses.
#include "playback/MpvClientOGLView.h"
#include "playback/MpvFatalError.h"
#include "playback/NativeMpvPlayer.h"
#include "playback/LocalJsPlayerEventHandler.h"
#include "playback/LocalPlayerEventHandler.h"
#include "playback/PlaybackManager.h"

#include "platform/DataRoot.h"
#include "platform/Keychain.h"
#include "platform/Json.h"
#include "platform/KeychainFile.h"
#include "platform/MainQueue.h"
#include "platform/NumberText.h"
#include "platform/ProcessLocale.h"
#include "support/FakeDisplayMonitors.h"
#include "support/FakeMediaLibrary.h"
#include "support/RawHttpClient.h"
#include "support/ScopedEnvironment.h"
#include "support/TestDataRoot.h"
#include "support/VideoTesting.h"
#include "webhost/AppDelegate.h"
#include "webhost/ExternalDisplay.h"
#include "webhost/JsLiteral.h"
#include "webhost/MyMainViewController.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <clocale>
#include <fstream>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;

// Upper bound for each wait on the main queue. Each wait spans starting the player and its events
// crossing the page bridge.
constexpr auto kTimeout = 60s;

/// Records the names of the player object's calls, and their first argument, in its title.
constexpr const char* kPlayerPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ready</title></head><body><script>
var heard = [];
window.MpvVideoPlayer = new Proxy({}, {get: function (target, name) {
  return function (first) { heard.push(name + ':' + first); document.title = heard.join('|'); };
}});
window.webkit.messageHandlers.playVideo.postMessage({path: CLIP, isLocal: true, itemId: 'red',
  startPosMs: 0, videoStreamIndex: 0, audioStreamIndex: -1, subtitleStreamIndex: -1});
</script></body></html>
)";

/// Posts the body the web client builds for a server's video, and records in its title the last
/// time position (in milliseconds) the player reports and whether the file loaded.
constexpr const char* kStreamPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ready</title></head><body><script>
var loaded = false, time = -1;
window.MpvVideoPlayer = new Proxy({}, {get: function (target, name) {
  return function (first, second) {
    if (name === 'onEvent' && first === 'file-loaded') loaded = true;
    if (name === 'onPropertyChange' && first === 'time-pos' && typeof second === 'number') time = second;
    document.title = 'loaded=' + loaded + ' time=' + time;
  };
}});
window.webkit.messageHandlers.playVideo.postMessage(BODY);
</script></body></html>
)";

/// Plays the clip and records in its title how many times (time-pos, duration) it heard as one
/// finite number each, how many came otherwise (a decimal comma splits a number in two), and the
/// last time position.
constexpr const char* kTimesPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ready</title></head><body><script>
var good = 0, bad = 0, last = -1;
window.MpvVideoPlayer = new Proxy({}, {get: function (target, name) {
  return function (first, second) {
    if (name !== 'onPropertyChange' || (first !== 'time-pos' && first !== 'duration')) return;
    if (arguments.length === 2 && typeof second === 'number' && isFinite(second)) {
      ++good;
      if (first === 'time-pos') last = second;
    } else {
      ++bad;
    }
    document.title = 'good=' + good + ' bad=' + bad + ' last=' + last;
  };
}});
window.webkit.messageHandlers.playVideo.postMessage({path: CLIP, isLocal: true, itemId: 'red',
  startPosMs: 0, videoStreamIndex: 0, audioStreamIndex: -1, subtitleStreamIndex: -1});
</script></body></html>
)";

// Builds a host view controller whose page is kPlayerPage, with the clip's path in place of CLIP.
// Its playback factory wires the native mpv player, the page's event handler and a PlaybackManager
// to that host. Each test then starts an AppDelegate and runs the main queue until the page's
// title or the window shows the expected result.
class PagePlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // gtk_init_check fails without a display, so the test stops here with a hint instead of
        // failing later inside GTK.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run the gui tests under xvfb-run";
        // Turns any mpv fatal error into a test failure. TearDown puts the previous handler back.
        previousHandler = setMpvFatalErrorHandler([](const std::string& name, const std::string& reason) {
            ADD_FAILURE() << name << ": " << reason;
        });
        // Installs a file-backed keychain as the shared one; TearDown sets it back to null.
        platform::Keychain::setShared(std::make_shared<platform::KeychainFile>(platform::DataRoot::keychainFile()));
        std::filesystem::create_directories(platform::DataRoot::documents());
        const auto clip = platform::DataRoot::documents() / "red.y4m";
        // 750 frames: at 25 frames per second the clip lasts 30 s, as the German-locale test
        // relies on.
        testing::writeRedClip(clip, 750);
        std::filesystem::create_directories(dataRoot.path() / "www");
        std::string page = kPlayerPage;
        // CLIP is replaced by a JavaScript string literal of the path, so the path lands in the
        // script as one quoted string.
        page.replace(page.find("CLIP"), 4, jsStringLiteral(clip.string()));
        std::ofstream(dataRoot.path() / "www" / "index.html") << page;

        MyMainViewController::Options options;
        options.wwwFolder = dataRoot.path() / "www";
        // The host calls this factory with itself. It is wrapped in a shared_ptr with a no-op
        // deleter because the unique_ptr below owns the host, and the player's dependencies must
        // not delete it.
        options.makePlayback = [this](MyMainViewController& host) -> std::shared_ptr<PagePlayback> {
            borrowedHost = std::shared_ptr<MyMainViewController>(&host, [](MyMainViewController*) {});
            NativeMpvPlayer::Dependencies native;
            // A null audio output lets the player run without a sound device.
            native.engineOptions.audioOutput = "null";
            native.videoPresenter = borrowedHost;
            // Each surface the player asks for is a new OpenGL view placed in the host under the
            // page. The lambda holds the host by reference, so it relies on the host outliving the
            // player.
            native.surfaceFactory = [&host] {
                auto view = MpvClientOGLView::create();
                host.placePlayerView(view->widget());
                return std::shared_ptr<MpvVideoSurface>(view);
            };
            // Kept on the fixture so the page's event handler stays reachable alongside the
            // manager.
            pageEvents = std::make_shared<LocalJsPlayerEventHandler>(borrowedHost);
            PlaybackManager::Dependencies dependencies;
            dependencies.localPlayer = NativeMpvPlayer::create(std::move(native));
            dependencies.eventHandler = LocalPlayerEventHandler::forHost(pageEvents, borrowedHost);
            dependencies.webViewDelegate = borrowedHost;
            // Kept on the fixture so tests and TearDown can reach the local player through the
            // manager.
            manager = std::make_shared<PlaybackManager>(std::move(dependencies));
            return manager;
        };
        host = std::make_unique<MyMainViewController>(std::move(options));
    }

    void TearDown() override {
        // Destroys the player, waiting up to 10 s for it to report uninitialized, while the host
        // it presents into still exists.
        if (manager && manager->localPlayer()->isInitialized()) {
            manager->sendCommand(PlayerCommand::destroyPlayer, std::nullopt);
            MainQueue::runUntil([&] { return !manager->localPlayer()->isInitialized(); }, 10s);
        }
        // Runs queued main-queue work before the delegate and host are released.
        MainQueue::drain();
        // The delegate goes before the host because it was given host.get() as a raw pointer.
        delegate.reset();
        host.reset();
        platform::Keychain::setShared(nullptr);
        setMpvFatalErrorHandler(previousHandler);
    }

    // The page's title is the only channel back from its scripts. This returns empty when there is
    // no web view or no title yet.
    std::string title() const {
        const char* text = host->wkWebView() ? webkit_web_view_get_title(host->wkWebView()) : nullptr;
        return text ? text : "";
    }

    testing::TestDataRoot dataRoot;
    std::shared_ptr<MyMainViewController> borrowedHost;
    std::shared_ptr<LocalJsPlayerEventHandler> pageEvents;
    std::shared_ptr<PlaybackManager> manager;
    /// Declared before the application that is handed them, so that they outlive it until TearDown.
    testing::FakeDisplayMonitors monitors;
    std::unique_ptr<MyMainViewController> host;
    std::unique_ptr<AppDelegate> delegate;
    MpvFatalErrorHandler previousHandler;
};

TEST_F(PagePlaybackTest, ThePagesPlayVideoShowsThePictureUnderThePageAndItsCommandsReachThePlayer) {
    const std::uint16_t basePort = testing::HeldLoopbackPort().port();
    // Options are positional: only the port and the host are set here, and the monitor list,
    // ninth, is left null.
    delegate = std::make_unique<AppDelegate>(AppDelegate::Options{basePort, {}, host.get(), nullptr, nullptr, {}, {}, {}, nullptr, nullptr, {}, {}, {}});
    ASSERT_TRUE(delegate->application(nullptr, {}));

    // kPlayerPage appends "onEvent:file-loaded" to its title once the player reports the file
    // loaded.
    ASSERT_TRUE(MainQueue::runUntil([&] { return title().find("onEvent:file-loaded") != std::string::npos; }, kTimeout))
        << title();
    // The centre pixel turns red only once the clip's frames show through the transparent page.
    EXPECT_TRUE(MainQueue::runUntil([&] { const auto pixel = testing::centrePixel(delegate->window());
        return pixel && pixel->isRed(); }, kTimeout))
        << "the video shows through the transparent page";
    EXPECT_TRUE(manager->localPlayer()->isPlaying());

    // Posts a pause through the page's sendMpvCommand handler, as the page's own script would. The
    // trailing 0 makes the script's value a plain number.
    webkit_web_view_evaluate_javascript(host->wkWebView(),
                                        "window.webkit.messageHandlers.sendMpvCommand.postMessage({command: 'pause'}); 0",
                                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(MainQueue::runUntil([&] { return !manager->localPlayer()->isPlaying(); }, kTimeout))
        << "the page's pause reaches the player";
    const auto heard = title();
    // The last pause event recorded must come after file-loaded in the title's history.
    EXPECT_LT(heard.find("onEvent:file-loaded"), heard.rfind("onEvent:pause")) << heard;
}

// With a second monitor the video plays in the window there; once the player has shut down that
// window is gone and the monitor is the desktop's again.
TEST_F(PagePlaybackTest, AfterPlaybackTheSecondMonitorsWindowIsGone) {
    // Two fake monitors, so the application has a second one for the video's window.
    monitors.list = {testing::FakeDisplayMonitors::monitor(0), testing::FakeDisplayMonitors::monitor(1)};
    const std::uint16_t basePort = testing::HeldLoopbackPort().port();
    delegate = std::make_unique<AppDelegate>(
        AppDelegate::Options{basePort, {}, host.get(), nullptr, nullptr, {}, {}, {}, &monitors, nullptr, {}, {}, {}});
    ASSERT_TRUE(delegate->application(nullptr, {}));

    ASSERT_TRUE(MainQueue::runUntil([&] { return title().find("onEvent:file-loaded") != std::string::npos; }, kTimeout))
        << title();
    ExternalDisplay* display = delegate->externalDisplay();
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(MainQueue::runUntil([&] { return display->isShown(); }, kTimeout))
        << "the video plays in the second monitor's window";
    // The top-level of the external window's container is the GTK window whose visibility shows
    // whether the second monitor is in use.
    GtkWidget* external = display->externalWindow() ? display->externalWindow()->container() : nullptr;
    ASSERT_NE(external, nullptr);
    external = gtk_widget_get_toplevel(external);
    EXPECT_TRUE(gtk_widget_get_visible(external));

    // Shuts the player down the same way TearDown does, then expects both the display's state and
    // the GTK window to be hidden.
    manager->sendCommand(PlayerCommand::destroyPlayer, std::nullopt);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !manager->localPlayer()->isInitialized(); }, kTimeout));
    EXPECT_TRUE(MainQueue::runUntil([&] { return !display->isShown() && !gtk_widget_get_visible(external); }, kTimeout))
        << "the second monitor's window is hidden after the shutdown";
}

// The page's first action on a started movie resumes it; the server's stream must hold that spot.
TEST_F(PagePlaybackTest, AResumedStreamOfTheServerShowsItsPictureAndItsTimeAdvances) {
    // A separate clip under the data root, which the fake server serves as the library's first
    // movie.
    const auto clip = dataRoot.path() / "stream-red.y4m";
    testing::writeRedClip(clip, 750);
    testing::FakeQuroServer server;
    testing::FakeMediaLibrary::Options libraryOptions;
    libraryOptions.mediaFile = clip;
    testing::FakeMediaLibrary library(server, libraryOptions);

    // The address and body as the web client's player builds them for resuming a server's video.
    const auto item = library.item(testing::FakeMediaLibrary::kFirstMovieId);
    const auto& source = item["MediaSources"][0];
    // The address follows the web client's pattern: /quro/Videos/<Id>/stream.<Container> with
    // static=true, the media source id, a device id and the library's access token.
    const std::string address = server.baseUrl() + "/quro/Videos/" + item["Id"].get<std::string>() + "/stream." +
                                source["Container"].get<std::string>() + "?static=true&MediaSourceId=" +
                                source["Id"].get<std::string>() + "&DeviceId=page-device&api_key=" +
                                testing::FakeMediaLibrary::kAccessToken;
    // Ticks count 100 ns, so 10000 make a millisecond. For example, 600000000 ticks give a
    // resumeMs of 60000.
    const std::int64_t resumeMs = item["UserData"]["PlaybackPositionTicks"].get<std::int64_t>() / 10000;
    // itemJson and mediaSourceJson are sent as serialized strings, not nested objects, matching
    // the web client's body.
    const json::Value body = {{"path", address},
                              {"isLocal", false},
                              {"itemId", item["Id"]},
                              {"itemJson", json::serialize(item)},
                              {"mediaSourceJson", json::serialize(source)},
                              {"isTranscoding", false},
                              {"startPosMs", resumeMs},
                              {"videoStreamIndex", 0},
                              {"audioStreamIndex", source["DefaultAudioStreamIndex"]},
                              {"subtitleStreamIndex", -1},
                              {"posterUrl", ""}};
    std::string page = kStreamPage;
    // The serialized JSON replaces BODY and is read by the script as an object literal.
    page.replace(page.find("BODY"), 4, json::serialize(body));
    std::ofstream(dataRoot.path() / "www" / "index.html") << page;

    const std::uint16_t basePort = testing::HeldLoopbackPort().port();
    delegate = std::make_unique<AppDelegate>(AppDelegate::Options{basePort, {}, host.get(), nullptr, nullptr, {}, {}, {}, nullptr, nullptr, {}, {}, {}});
    ASSERT_TRUE(delegate->application(nullptr, {}));

    EXPECT_TRUE(MainQueue::runUntil([&] { const auto pixel = testing::centrePixel(delegate->window());
        return pixel && pixel->isRed(); }, kTimeout))
        << "the streamed video shows through the page; " << title();
    // Reads the number after "time=" in the title, or -1 before the page has written one. atof
    // stops at the end of the number.
    const auto timeOf = [&] {
        const auto heard = title();
        const auto at = heard.find("time=");
        return at == std::string::npos ? -1.0 : std::atof(heard.c_str() + at + 5);
    };
    // Playback must start at the resume point and advance at least a second. With resumeMs 60000,
    // this waits for 61000.
    EXPECT_TRUE(MainQueue::runUntil([&] { return timeOf() >= resumeMs + 1000.0; }, kTimeout))
        << "the streamed video's time advances from " << resumeMs << " ms; " << title();
    EXPECT_NE(title().find("loaded=true"), std::string::npos) << title();
}

/// Starts as the application starts on a German desktop: the environment says de_DE.UTF-8 before
/// the locale is taken and GTK starts.
class GermanDesktopPagePlaybackTest : public PagePlaybackTest {
protected:
    // Sets the German locale before the base SetUp, so GTK and the engine start under it.
    void SetUp() override {
        // The returned name is copied into a string because later setlocale calls may overwrite
        // the buffer it points to.
        previousLocale = std::setlocale(LC_ALL, nullptr);
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
            GTEST_SKIP() << "no German locale on this machine (scripts/setup makes one)";
        // Unsetting LC_ALL and LC_NUMERIC leaves LANG to decide, as on a desktop where only LANG
        // is set.
        environment.set("LC_ALL", std::nullopt);
        environment.set("LC_NUMERIC", std::nullopt);
        environment.set("LANG", "de_DE.UTF-8");
        // Applies the application's own locale setup; the test's last check expects LC_NUMERIC to
        // read "C" afterwards.
        platform::useDesktopLocaleWithPlainNumbers();
        PagePlaybackTest::SetUp();
    }

    void TearDown() override {
        // The base teardown runs first, then the locale is restored, reversing SetUp's order.
        PagePlaybackTest::TearDown();
        std::setlocale(LC_ALL, previousLocale.c_str());
    }

    testing::ScopedEnvironment environment;
    std::string previousLocale;
};

TEST_F(GermanDesktopPagePlaybackTest, ThePageHearsTheTimesOfAPlayingClipAsNumbersWithAPoint) {
    // Reuses the clip the base SetUp wrote; only the page is replaced.
    const auto clip = platform::DataRoot::documents() / "red.y4m";
    std::string page = kTimesPage;
    page.replace(page.find("CLIP"), 4, jsStringLiteral(clip.string()));
    std::ofstream(dataRoot.path() / "www" / "index.html") << page;
    const std::uint16_t basePort = testing::HeldLoopbackPort().port();
    delegate = std::make_unique<AppDelegate>(AppDelegate::Options{basePort, {}, host.get(), nullptr, nullptr, {}, {}, {}, nullptr, nullptr, {}, {}, {}});
    ASSERT_TRUE(delegate->application(nullptr, {}));

    // Reads "name=value" from the title. The appended space ends the last field, and
    // parseNumberText gives the number, or -1 when the field is missing or unparseable. For
    // example, from "good=7 bad=0 last=1240", field("last") gives 1240.
    const auto field = [&](const std::string& name) {
        const auto heard = title() + " ";
        const auto at = heard.find(name + "=");
        if (at == std::string::npos)
            return -1.0;
        const auto begin = at + name.size() + 1;
        return platform::parseNumberText(std::string_view(heard).substr(begin, heard.find(' ', begin) - begin))
            .value_or(-1.0);
    };
    // The engine started under the German locale, and its times reach the page while it plays.
    ASSERT_TRUE(MainQueue::runUntil([&] { return field("good") >= 5 && field("last") > 0; }, kTimeout))
        << title();
    // A decimal comma would reach the page as two arguments, which the page counts as bad.
    EXPECT_EQ(field("bad"), 0) << title();
    // The clip lasts 30 s (750 frames at 25 per second); its times are in milliseconds.
    EXPECT_GE(field("last"), 0.0) << title();
    EXPECT_LE(field("last"), 30000.0) << title();
    // The numeric category is still "C" after startup and playback, although LANG names the German
    // locale.
    EXPECT_EQ(std::string(std::setlocale(LC_NUMERIC, nullptr)), "C");
}

} // namespace
} // namespace quro
