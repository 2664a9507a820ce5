/*
 * Drives the application's web host end to end under a real GTK display. Each test gets a fresh
 * data root whose www folder holds a small page, a MyMainViewController built over that folder in
 * SetUp, and, through launch(), an AppDelegate whose web server serves the page. Tests pump the
 * main loop with MainQueue::runUntil until the page's title, a notification count or a captured
 * log line shows the expected outcome, and they read page state back through evaluate as JSON
 * text. The fixture's appHostLoadedCount is the shared signal that a page told the host it is
 * ready. Order matters: the page is written before the host is built, the host before launch, and
 * TearDown drops the delegate before the host it points to.
 */
#include "webhost/AppDelegate.h"
#include "webhost/MyMainViewController.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include "QuroKitModel/OfflineAction.h"
#include "QuroKitModel/OfflineDataController.h"
#include "platform/AppIdentity.h"
#include "platform/Keychain.h"
#include "platform/KeychainFile.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "connection/AppSettings.h"
#include "platform/ManualScheduler.h"
#include "support/FakeDisplayMonitors.h"
#include "support/FakeQuroServer.h"
#include "support/FakeReachability.h"
#include "support/LoopbackListener.h"
#include "support/PageScripts.h"
#include "support/PrivateBus.h"
#include "support/RecordingProxy.h"
#include "support/RawHttpClient.h"
#include "support/RealInput.h"
#include "support/ScopedEnvironment.h"
#include "support/SilentPagePlayback.h"
#include "support/TestDataRoot.h"

#include "support/RecordingCasting.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>
#include <sstream>
#include <vector>
#include <string>
#include <type_traits>
#include <thread>
#include <unistd.h>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;

// Generous: the first web content process of a run starts slowly under Xvfb.
constexpr auto kPageTimeout = 60s;

/// Reports its query, asks for the app version, and once answered shows both in its title and
/// tells the host it is ready.
constexpr const char* kTestPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title></title></head><body><script>
window.AppHost = {init: {resolveAppVersion: function (version) {
  document.title = 'version:' + version + '|' + location.search;
  window.webkit.messageHandlers.appHostLoaded.postMessage({});
}}};
window.webkit.messageHandlers.deviceInfo.postMessage({command: 'getAppVersion'});
</script></body></html>
)";

// Answers "" both before launch, when there is no web view, and while WebKit has no title yet, so
// title comparisons never meet a null pointer.
std::string titleOf(MyMainViewController& host) {
    const char* title = host.wkWebView() ? webkit_web_view_get_title(host.wkWebView()) : nullptr;
    return title ? title : "";
}

/// No accelerometer on this machine.
class NoMotion : public platform::DeviceMotion {
public:
    // Reports no accelerometer, and start and stop do nothing, so no motion update is ever
    // delivered to the host.
    bool isDeviceMotionAvailable() const override { return false; }
    void startDeviceMotionUpdates(Handler) override {}
    void stopDeviceMotionUpdates() override {}
};

/// One application start per test: a fresh data root with our test page as the web client,
/// the server's base port free, the host of its own.
class WebHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // gtk_init_check returns false when no display can be opened; the ASSERT stops the test in
        // SetUp before any widget is made.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run the gui tests under xvfb-run";
        // A keychain backed by a file in this test's own data root, so stored secrets do not carry
        // from one test to the next; TearDown clears the shared pointer again.
        platform::Keychain::setShared(std::make_shared<platform::KeychainFile>(platform::DataRoot::keychainFile()));
        std::filesystem::create_directories(www());
        // The temporary ofstream is flushed and closed at the end of the statement, so the page is
        // on disk before the host below is constructed. Tests that need another page overwrite
        // index.html before they call launch.
        std::ofstream(www() / "index.html") << kTestPage;
        // Counts every appHostLoaded notification; the token is kept in appHostLoaded_ so the
        // observation is held until the fixture goes.
        appHostLoaded_ = platform::NotificationCenter::defaultCenter().observe(
            std::string(kApphostLoadedNotification), [this](const platform::Notification&) { ++appHostLoadedCount; });
        // The first option is the folder the host serves from. Tests that want the bundled page
        // rebuild host with default Options, and the load-timeout test passes &clock in the second
        // place.
        host = std::make_unique<MyMainViewController>(MyMainViewController::Options{www(), nullptr, {}, {}, nullptr, {}, {}, {}, {}, nullptr, {}, {}});
    }

    /// The result of `script` in the page, as JSON text.
    std::optional<std::string> evaluate(const std::string& script) {
        // Strings come back with their JSON quotes, as "\"ran\"", and numbers bare, as "2", which
        // is why expected values in these tests carry escaped quotes.
        return testing::evaluateInPage(*host, script, kPageTimeout);
    }

    void TearDown() override {
        // The delegate was given host.get() as a raw pointer, so it is destroyed first; resetting
        // host first would leave the delegate pointing at a freed controller.
        delegate.reset();
        host.reset();
        // Clears the keychain set in SetUp so it does not outlive the data root its file lives in.
        platform::Keychain::setShared(nullptr);
    }

    // Creates the AppDelegate over the current host and starts it with launchOptions; null
    // scheduler, reachability, monitors and motion leave those to AppDelegate's own handling.
    // Because it asserts inside a void helper, a failed launch only returns from launch, and the
    // calling test carries on, usually failing at its next wait.
    void launch(LaunchOptions launchOptions = {}, platform::Scheduler* scheduler = nullptr,
                std::shared_ptr<platform::Reachability> reachability = nullptr, std::function<void()> startSync = {},
                platform::DisplayMonitors* monitors = nullptr, platform::DeviceMotion* motion = nullptr) {
        // The HeldLoopbackPort temporary holds a free port only until the end of this statement,
        // so the port is released again before the server binds it.
        const std::uint16_t basePort = testing::HeldLoopbackPort().port();
        delegate = std::make_unique<AppDelegate>(
            AppDelegate::Options{basePort, launchOptions, host.get(), scheduler, std::move(reachability),
                                 std::move(startSync), {}, {}, monitors, motion, {}, {}, {}});
        // A false result here is a failed launch; the every-port-taken test reaches that path
        // through run() instead.
        ASSERT_TRUE(delegate->application(nullptr, launchOptions));
        ASSERT_NE(delegate->webServer(), nullptr);
        // Both checks come after application(), the call that starts the server.
        ASSERT_TRUE(delegate->webServer()->isRunning());
    }

    bool waitForTitle(const std::string& title) {
        // Re-reads the title after each main-loop turn; false once kPageTimeout passes without a
        // match.
        return MainQueue::runUntil([&] { return titleOf(*host) == title; }, kPageTimeout);
    }

    std::filesystem::path www() const { return dataRoot.path() / "www"; }
    // The version as the test page writes it into its title after "version:".
    std::string version() const { return std::string(platform::kAppVersion); }

    // Declared first, so it is destroyed last, after the host, the delegate and the log capture
    // that may still use files under it.
    testing::TestDataRoot dataRoot;
    // Captures log lines for the whole test; tests search them with contains or list them with
    // messages.
    platform::ScopedLogCapture logs;
    // What a test hands the host and the application: declared before them, so that it outlives
    // them until TearDown.
    platform::ManualScheduler clock;
    // Its list is what launch hands the delegate as its monitors; the window-size test rewrites
    // the list before each launch.
    testing::FakeDisplayMonitors monitors;
    NoMotion motion;
    std::unique_ptr<MyMainViewController> host;
    std::unique_ptr<AppDelegate> delegate;
    // Raised by the SetUp observer; tests compare it with exact counts, so an extra ready message
    // from any page shows up as a failure.
    int appHostLoadedCount = 0;

private:
    // Keeps the SetUp observation alive for the fixture's lifetime; only SetUp touches it.
    platform::ObserverToken appHostLoaded_;
};

TEST_F(WebHostTest, OurPagePostsAMessageAndReceivesTheAnsweringScript) {
    launch();
    const auto port = delegate->webServer()->port();
    // With default launch options the start URL ends in a bare "?", and location.search of such a
    // URL is empty, so the expected title is "version:" + version() + "|" with nothing after the
    // bar.
    EXPECT_EQ(host->startURL(), "http://localhost:" + std::to_string(port) + "/index.html?");
    ASSERT_TRUE(waitForTitle("version:" + version() + "|")) << "title: " << titleOf(*host);
    // The page posts appHostLoaded once, after the native answer to getAppVersion has called
    // resolveAppVersion; exactly one notification is expected.
    EXPECT_TRUE(MainQueue::runUntil([&] { return appHostLoadedCount == 1; }, kPageTimeout));

    // The names form an ordered list: the checks pin its size and a few positions, so adding or
    // reordering a handler shifts these indices.
    const auto names = host->registeredMessageNames();
    ASSERT_EQ(names.size(), 38u);
    EXPECT_EQ(names.front(), "appHostLoaded");
    EXPECT_EQ(names[14], "deviceInfo");
    EXPECT_EQ(names[17], "setPlayerFullscreen");
    EXPECT_EQ(names[23], "setVideoHasNext");
    EXPECT_EQ(names[36], "localDatabase");
    EXPECT_EQ(names.back(), "trustDecisions");
}

TEST_F(WebHostTest, OurOriginGoesDirectWhileAServerIsReachedThroughTheEnvironmentsProxy) {
    // Records every request a client sends through it as a proxy; it must see none for our own
    // origin.
    testing::RecordingProxy recording;
    std::uint16_t deadPort = 0;
    {
        // Opened and closed in its own scope, so its port is known and nothing listens there while
        // the loop runs.
        testing::LoopbackListener closed;
        deadPort = closed.port();
    }
    // A proxy that cannot be reached makes any proxied request fail, and one that records shows
    // any proxied request; a loopback fetch must succeed past the first and leave the second
    // empty.
    const std::vector<std::pair<std::string, std::string>> proxies = {
        {"proxy at a dead port", "http://127.0.0.1:" + std::to_string(deadPort)},
        {"recording proxy", recording.uri()},
    };
    for (const auto& [name, uri] : proxies) {
        SCOPED_TRACE(name);
        // Scoped per iteration, so each proxy is set only while its own host and delegate are
        // built, and the next iteration starts from the restored environment.
        testing::ScopedEnvironment environment;
        environment.set("http_proxy", uri);
        // Both spellings are cleared so that only the host's own rule can exempt loopback from the
        // proxy.
        environment.set("no_proxy", std::nullopt);
        environment.set("NO_PROXY", std::nullopt);
        // The delegate holds the old host's pointer, so it goes before the host is replaced.
        delegate.reset();
        host = std::make_unique<MyMainViewController>(
            MyMainViewController::Options{www(), nullptr, {}, {}, nullptr, {}, {}, {}, {}, nullptr, {}, {}});
        launch();
        ASSERT_TRUE(waitForTitle("version:" + version() + "|")) << "title: " << titleOf(*host);
        // The fetch uses the IPv6 loopback literal and the server's actual port. The trailing 0
        // makes the evaluated value a number rather than the fetch's promise, and the title
        // carries the outcome once the promise settles.
        evaluate("fetch('http://[::1]:" + std::to_string(delegate->webServer()->port()) +
                 "/index.html', {mode: 'no-cors'}).then(function(){document.title = 'ipv6:answered';},"
                 " function(){document.title = 'ipv6:failed';}); 0");
        EXPECT_TRUE(waitForTitle("ipv6:answered")) << "title: " << titleOf(*host);
    }
    // gtest evaluates the streamed message only when the check fails, so front() is only read from
    // a non-empty list.
    EXPECT_TRUE(recording.requestLines().empty()) << recording.requestLines().front();

    // A server by its name still goes through the proxy.
    evaluate("fetch('http://quro-server.test:8096/quro/System/Info/Public', {mode: 'no-cors'}).catch(function(){}); 0");
    // The last iteration's host, built with the recording proxy set, is still running, so the
    // request to a named server must show up at the recording proxy.
    ASSERT_TRUE(MainQueue::runUntil([&] { return !recording.requestLines().empty(); }, kPageTimeout));
    // rfind with position 0 is a starts-with check: the request line must begin with GET and the
    // absolute URL, the form a client sends through a proxy.
    EXPECT_EQ(recording.requestLines()[0].rfind("GET http://quro-server.test:8096/quro/System/Info/Public ", 0), 0u)
        << recording.requestLines()[0];
}

TEST_F(WebHostTest, TheLaunchStartsThePlatformServicesInOrderAfterTheServer) {
    // A reachability monitor the test changes by hand; launch hands it to the delegate.
    auto reachability = testing::FakeReachability::make();
    int changes = 0;
    auto observer = platform::NotificationCenter::defaultCenter().observe(
        std::string(platform::kReachabilityChangedNotification), [&](const platform::Notification&) { ++changes; });
    // The manual clock becomes the delegate's scheduler, so timed launch work runs only when the
    // test advances it.
    launch({}, &clock, reachability);
    EXPECT_EQ(delegate->orientationLock(), AppDelegate::kAllOrientations);

    std::vector<std::string> order;
    // Rebuilds the start order from log lines: "Started http daemon" stands for the server, and
    // each "Not available in this build: X" contributes X, so the expected vector lists the
    // unavailable services and the server in the order they were logged.
    for (const auto& message : logs.sink().messages()) {
        if (message.starts_with("Started http daemon"))
            order.push_back("server");
        else if (message.starts_with("Not available in this build: "))
            order.push_back(message.substr(std::string_view("Not available in this build: ").size()));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Voice requests", "server", "Casting", "Audio-session reactions",
                                               "The car screen"}));

    // One change after launch must reach the notification exactly once, which shows the notifier
    // was started by launch.
    reachability->change(platform::ReachableViaWiFi);
    EXPECT_EQ(changes, 1) << "the reachability notifier runs after the launch";

    // Registration for remote notifications is timed 7000 ms after launch on the manual clock: at
    // 6999 ms nothing about it is logged, the last millisecond makes it run, and here it logs a
    // failure.
    clock.advance(std::chrono::milliseconds(6999));
    EXPECT_FALSE(logs.sink().contains("remote notifications"));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(logs.sink().contains("Failed to register for remote notifications with error: "));
}

/// What a block of code writes to standard error (file descriptor 2).
class CapturedStandardError {
public:
    // Opens an anonymous temporary file and keeps a duplicate of the real descriptor 2 so that it
    // can be put back; stdio's buffer is flushed before the switch so that earlier output is not
    // captured.
    CapturedStandardError() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        std::fflush(stderr);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    // Puts descriptor 2 back unless text() already did, then closes the temporary file.
    ~CapturedStandardError() {
        restore();
        std::fclose(file_);
    }
    // Copies are deleted because two owners would each restore and close the same saved descriptor
    // and file.
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;

    // Restores descriptor 2 first, so anything written afterwards goes to the real standard error,
    // then reads the whole file from its start in 4096-byte chunks until fread returns 0.
    std::string text() {
        restore();
        std::string content;
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            content.append(buffer, count);
        return content;
    }

private:
    // Idempotent: saved_ becomes -1 after the first restore, so the destructor after text() does
    // nothing more here.
    void restore() {
        if (saved_ < 0)
            return;
        // Pushes what stdio still buffers into the temporary file before descriptor 2 is switched
        // back.
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    std::FILE* file_;
    // The duplicate of the real descriptor 2, or -1 once it has been restored.
    int saved_;
};

/// Closes the first message dialog that shows, as its user would, keeping its text.
struct DialogCloser {
    // Set only by poll, to the first dialog's text; empty means no dialog came.
    std::optional<std::string> text;
    // Counted from when the closer is made, not from when polling starts.
    std::chrono::steady_clock::time_point giveUp = std::chrono::steady_clock::now() + kPageTimeout;

    // Called by a GLib timeout with the closer's address. It scans the top-level windows for a
    // visible message dialog, stores its primary and secondary text joined by a newline, and
    // answers the dialog with GTK_RESPONSE_CLOSE, as a user's Close would. For example, a primary
    // "Quro cannot start" and a secondary reason give "Quro cannot start\n" followed by the
    // reason, which the test searches for. It returns G_SOURCE_CONTINUE to poll again until a
    // dialog is found or giveUp passes.
    static gboolean poll(gpointer data) {
        auto& closer = *static_cast<DialogCloser*>(data);
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
            if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data)))
                continue;
            gchar* primary = nullptr;
            gchar* secondary = nullptr;
            g_object_get(item->data, "text", &primary, "secondary-text", &secondary, nullptr);
            // Null properties become empty strings, so the newline separator is always present.
            closer.text = std::string(primary ? primary : "") + "\n" + (secondary ? secondary : "");
            g_free(primary);
            g_free(secondary);
            gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CLOSE);
            break;
        }
        // Frees only the list; gtk_window_list_toplevels adds no references to the windows in it.
        g_list_free(windows);
        // Once text is set the source removes itself, so the dialog is answered only once.
        if (closer.text)
            return G_SOURCE_REMOVE;
        if (std::chrono::steady_clock::now() < closer.giveUp)
            return G_SOURCE_CONTINUE;
        // No dialog came: end the run so that the test can fail.
        if (GApplication* application = g_application_get_default())
            g_application_quit(application);
        return G_SOURCE_REMOVE;
    }
};

TEST_F(WebHostTest, ALaunchWithEveryPortTakenSaysWhyAndEndsWithAFailureStatus) {
    // The server never tries past 65535, so from this base these six ports are all it has.
    constexpr std::uint16_t basePort = 65530;
    // Each held port stays bound until the vector goes at the end of the test.
    std::vector<std::unique_ptr<testing::HeldLoopbackPort>> held;
    // The counter is 32-bit so that the loop can end: a 16-bit port would wrap from 65535 to 0 and
    // the condition would stay true.
    for (std::uint32_t port = basePort; port <= 65535; ++port) {
        try {
            held.push_back(std::make_unique<testing::HeldLoopbackPort>(static_cast<std::uint16_t>(port)));
        } catch (const std::runtime_error&) {
            // Another program holds it: taken all the same.
        }
    }
    testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt); // an instance of its own
    // Built directly rather than through launch(), because run() must be the call that fails and
    // returns a status.
    delegate = std::make_unique<AppDelegate>(
        AppDelegate::Options{basePort, {}, host.get(), nullptr, testing::FakeReachability::make(), {}, {}, {}, nullptr, nullptr, {}, {}, {}});

    DialogCloser closer;
    // Polls every 50 ms inside the main loop that run() drives; closer lives on this stack frame
    // longer than the source, which removes itself after a dialog or after giveUp.
    g_timeout_add(50, &DialogCloser::poll, &closer);
    // Made after the closer and the timeout, so only what the run writes is captured, and read
    // right after run returns.
    CapturedStandardError standardError;
    const int status = delegate->run("quro");
    const std::string written = standardError.text();

    // The failure shows in three places with the same reason: the dialog, standard error prefixed
    // with the program name passed to run, and the log.
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(delegate->launchFailed());
    const std::string reason = "Every port from 65530 to 65535 is taken on the loopback interface";
    ASSERT_TRUE(closer.text) << "no dialog was shown";
    EXPECT_NE(closer.text->find("Quro cannot start\n" + reason), std::string::npos) << *closer.text;
    EXPECT_NE(written.find("quro: cannot start: " + reason), std::string::npos) << written;
    EXPECT_TRUE(logs.sink().contains("Launch failed: " + reason));
    // None of the services that launch would otherwise log starts after the failure.
    EXPECT_FALSE(logs.sink().contains("Not available in this build: Casting")) << "no service starts";
}

TEST_F(WebHostTest, AQuickActionLaunchLoadsTheStartURLWithItsStartParameterOnce) {
    // The start parameter is percent-encoded into the query: "/" becomes %2F and the space %20, so
    // "play/item 1" gives start=play%2Fitem%201.
    launch(LaunchOptions{"play/item 1"});
    const auto port = delegate->webServer()->port();
    const std::string startURL = "http://localhost:" + std::to_string(port) + "/index.html?start=play%2Fitem%201";
    EXPECT_EQ(host->startURL(), startURL);
    ASSERT_TRUE(waitForTitle("version:" + version() + "|?start=play%2Fitem%201")) << "title: " << titleOf(*host);

    // Changing the port afterwards must not rebuild the start URL, and the web view must still
    // show the first one.
    host->setServerPort(port + 1);
    EXPECT_EQ(host->startURL(), startURL) << "the start URL is made once per process";
    EXPECT_EQ(webkit_web_view_get_uri(host->wkWebView()), startURL);
}

TEST_F(WebHostTest, TheBundledPageOffersWhatTheNativeSideCallsAndShowsWhoWeAre) {
    // Default Options give no www folder of the test's, so the host loads its bundled page
    // instead.
    host = std::make_unique<MyMainViewController>(MyMainViewController::Options{});
    launch();
    ASSERT_TRUE(MainQueue::runUntil([&] { return appHostLoadedCount == 1; }, kPageTimeout));
    // The page fills the appVersion element once it is ready; the comparison includes the JSON
    // quotes that evaluate returns.
    ASSERT_TRUE(MainQueue::runUntil(
        [&] { return evaluate("document.getElementById('appVersion').textContent") == "\"" + version() + "\""; },
        kPageTimeout));

    // Lists the page functions and objects the native side calls; only playbackManager, the eighth
    // entry, is expected to be an object, and the other thirteen functions. JSON.stringify makes
    // the result a JSON string inside the JSON text evaluate returns, hence the doubly escaped
    // quotes below.
    const auto offered = evaluate(R"(JSON.stringify([
        typeof AppHost.init.resolveDeviceName, typeof AppHost.onNativeEvent, typeof AppHost.resolveFcmToken,
        typeof AppCloseHandler.onAppClose, typeof ConnectionManager.handleMessageReceived,
        typeof AppShortcuts.execute, typeof require('appRouter').showItem, typeof require('playbackManager'),
        typeof handleOpenURL, typeof fileExistsResult, typeof onWolStatus, typeof ServerDiscovery.onServersFound,
        typeof ItemRepositoryCallback.getLibarytemTypesCallback, typeof MpvVideoPlayer.onEvent]))");
    EXPECT_EQ(offered, R"("[\"function\",\"function\",\"function\",\"function\",\"function\",\"function\",)"
                       R"(\"function\",\"object\",\"function\",\"function\",\"function\",\"function\",)"
                       R"(\"function\",\"function\"]")");

    // respondToWebview runs the script in the page; reading it back shows that the page lets
    // navigator.connection be written.
    host->respondToWebview("navigator.connection.type = 'wifi'; navigator.connection.downlinkMax = Infinity;");
    EXPECT_EQ(evaluate("navigator.connection.type + ' ' + navigator.connection.downlinkMax"), "\"wifi Infinity\"");
    // The device id element must hold something other than a lone ellipsis.
    EXPECT_NE(evaluate("document.getElementById('deviceId').textContent"), "\"\u2026\"");
}

TEST_F(WebHostTest, TheMediaKeysEntryOutlivesTheEnginesCollectionOfUnheldObjects) {
    host = std::make_unique<MyMainViewController>(MyMainViewController::Options{});
    launch();
    // The bundled page marks its body with the ready class once it is set up.
    ASSERT_TRUE(testing::waitForPage(*host, "document.body.classList.contains('ready')", kPageTimeout));
    // Enough garbage that the engine collects what nothing holds, wrappers of its own objects too.
    for (int round = 0; round < 20; ++round)
        evaluate("(function(){var a=[];for(var i=0;i<20000;i++){a.push({i:i,s:'x'+i,b:new ArrayBuffer(256)});}"
                 "return a.length;})()");
    // Each round allocates 20000 objects, each with a 256-byte ArrayBuffer, about 5 MB of buffers,
    // so about 100 MB over the 20 rounds; the handler must still be a function afterwards.
    EXPECT_EQ(evaluate("typeof navigator.mediaSession.onRemoteEvent"), "\"function\"");
}

/// What a script for `entry` calls (or, for an assignment, writes to), as a page expression.
std::string calleeOf(const PageEntryPoint& entry, std::string_view name) {
    // Replaces the path's first '*' with name. A module entry becomes a require call of the part
    // before the first dot, so "appRouter.showItem" becomes "require('appRouter').showItem"; other
    // reaches return the path as it is.
    std::string path(entry.path);
    if (const auto star = path.find('*'); star != std::string::npos)
        path.replace(star, 1, name);
    if (entry.reach == PageReach::module) {
        const auto dot = path.find('.');
        return "require('" + path.substr(0, dot) + "')" + path.substr(dot);
    }
    return path;
}

TEST_F(WebHostTest, EveryEntryPointTheNativeSideCallsRunsInTheBundledPageWithoutAScriptError) {
    host = std::make_unique<MyMainViewController>(MyMainViewController::Options{});
    launch();
    ASSERT_TRUE(MainQueue::runUntil([&] { return appHostLoadedCount == 1; }, kPageTimeout));
    ASSERT_TRUE(testing::waitForPage(*host, "document.body.classList.contains('ready')", kPageTimeout));

    // For an unstarred path the single empty name stands for the path itself; a starred path is
    // tried once per whitespace-separated word of entry->names.
    for (const auto* entry : pageEntry::kAll) {
        std::vector<std::string> names{""};
        if (entry->path.find('*') != std::string_view::npos) {
            names.clear();
            std::istringstream words{std::string(entry->names)};
            for (std::string word; words >> word;)
                names.push_back(word);
        }
        // Only a starred entry whose names are empty can leave the list empty.
        ASSERT_FALSE(names.empty()) << entry->path << ": a named entry lists the names the page offers";
        for (const auto& name : names) {
            const std::string callee = calleeOf(*entry, name);
            SCOPED_TRACE(callee + "(" + std::string(entry->example) + ")");
            const bool assignment = entry->reach == PageReach::assignment;
            // An assignment writes a property, so only its holder, the callee up to its last dot,
            // must exist as an object; any other entry must itself be a function. The try turns a
            // missing global's ReferenceError into its text, so the failure shows it.
            const std::string kind = assignment ? "typeof " + callee.substr(0, callee.rfind('.'))
                                                : "typeof " + callee;
            EXPECT_EQ(evaluate("(function(){try{return " + kind + ";}catch(e){return String(e);}})()"),
                      assignment ? R"("object")" : R"("function")");
            // A named entry's script is optional; "missing" is run in its place and throws, so the
            // expectation fails with the error text instead of passing quietly.
            const auto script = name.empty() ? pageScript(*entry, {entry->example})
                                             : pageScript(*entry, name, {entry->example}).value_or("missing");
            // Each script runs with the entry's example argument; "ran" means it finished without
            // throwing synchronously.
            EXPECT_EQ(evaluate("(function(){try{" + script + "return 'ran';}catch(e){return String(e);}})()"),
                      "\"ran\"");
        }
    }
    // Errors of listeners and of deferred work come back as "errorHandler" messages.
    evaluate("setTimeout(function () { setTimeout(function () { window.entryPointsSettled = true; }, 0); }, 0); 0");
    // Two nested zero timeouts let work deferred by the scripts, and work that this work defers,
    // run first.
    ASSERT_TRUE(testing::waitForPage(*host, "window.entryPointsSettled", kPageTimeout));
    // Drains the host's queue so that error messages posted by the page are handled and logged
    // before the log is searched.
    MainQueue::drain();
    for (const auto& message : logs.sink().messages())
        EXPECT_EQ(message.find("Javascript Error"), std::string::npos) << message;
}

TEST_F(WebHostTest, ServerMarkupShowsAsTextWithItsEmphasisAndNothingInItRuns) {
    host = std::make_unique<MyMainViewController>(MyMainViewController::Options{});
    launch();
    ASSERT_TRUE(testing::waitForPage(*host, "document.body.classList.contains('ready')", kPageTimeout));
    // Each case gives server text and the innerHTML expected after dom.markup renders it into a
    // paragraph: emphasis and line breaks survive bare, attributes go, other elements keep only
    // their text, and plain angle brackets and ampersands come back escaped.
    const struct {
        const char* name;
        const char* overview;
        const char* shown;
    } cases[] = {
        {"emphasis and breaks", "expected <b>anything</b> to <i>grow</i>.<br>Then <em>more</em>",
         "expected <b>anything</b> to <i>grow</i>.<br>Then <em>more</em>"},
        {"attributes are dropped", R"(<b onclick="window.ran = 1" style="color:red" class="x">bold</b>)", "<b>bold</b>"},
        {"scripts and styles vanish", "a<script>window.ran = 1</script><style>p{}</style>b", "ab"},
        {"other elements keep only their text",
         R"(<a href="javascript:window.ran=1">link</a> <img src="x" onerror="window.ran=1"><iframe src="about:blank"></iframe>)",
         "link "},
        {"paragraphs become line breaks", "<p>one</p><p>two</p>", "one<br>two"},
        {"plain text with angle brackets", "3 < 4 && 5 > 2", "3 &lt; 4 &amp;&amp; 5 &gt; 2"},
        {"no overview", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // jsStringLiteral embeds the case text as a script string literal; the paragraph is
        // removed after its innerHTML is read, so cases do not see each other's output.
        const auto shown = evaluate("(function () { var p = document.createElement('p'); document.body.appendChild(p);"
                                    " p.appendChild(require('dom').markup(" + jsStringLiteral(c.overview) + "));"
                                    " var html = p.innerHTML; p.remove(); return html; })()");
        // dump() turns the expected HTML into the same quoted JSON text that evaluate returns.
        EXPECT_EQ(shown, json::Value(c.shown).dump());
    }
    // Anything that would have run had a moment to do so.
    evaluate("setTimeout(function () { window.markupSettled = true; }, 50); 0");
    // Waits 50 ms of page time, so an onerror or link handler in the markup could have fired
    // before window.ran is checked.
    ASSERT_TRUE(testing::waitForPage(*host, "window.markupSettled", kPageTimeout));
    EXPECT_EQ(evaluate("typeof window.ran"), "\"undefined\"");
}

TEST_F(WebHostTest, ClosingTheWindowRunsTheBundledPagesCloseHookBeforeTheWindowGoes) {
    host = std::make_unique<MyMainViewController>(MyMainViewController::Options{});
    launch();
    ASSERT_TRUE(MainQueue::runUntil([&] { return appHostLoadedCount == 1; }, kPageTimeout));
    // The page follows a downloaded video that has played a minute: only the page keeps its
    // position, as an offline action, and only once told that the application closes.
    const std::string itemId = "local:movie-on-disk";
    // Starts reporting a local item at 61000 ms; nothing is kept yet, as the check below shows.
    ASSERT_EQ(evaluate("(function () { var reports = require('reports');"
                       " reports.begin({item: {Id: " + jsStringLiteral(itemId) + ", ServerId: 'server-of-the-download'},"
                       " local: true, positionMs: 61000}); reports.opening(); reports.started(); return 1; })()"),
              "1");
    // kept reads the offline actions for the download's server inside performAndWait, so the read
    // happens on the store's own context and is finished when kept returns.
    auto& store = OfflineDataController::shared();
    const auto kept = [&] {
        std::vector<std::shared_ptr<OfflineAction>> actions;
        store.performAndWait([&] { actions = store.getOfflineActions("server-of-the-download"); });
        return actions;
    };
    ASSERT_TRUE(kept().empty());
    // Handed to the destroy handler by address; it lives on this stack frame, and the test waits
    // for destroyed before it ends.
    struct Closing {
        std::function<std::vector<std::shared_ptr<OfflineAction>>()> kept;
        bool destroyed = false;
        std::vector<std::shared_ptr<OfflineAction>> keptBefore;
    } closing{kept, false, {}};
    // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK.
    // Reading kept inside the destroy signal records what was stored while the window still
    // existed.
    g_signal_connect(delegate->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto& state = *static_cast<Closing*>(data);
                         state.destroyed = true;
                         state.keptBefore = state.kept();
                     }),
                     &closing);

    // As the window manager's close button does.
    gtk_window_close(GTK_WINDOW(delegate->window()));
    ASSERT_TRUE(MainQueue::runUntil([&] { return closing.destroyed; }, kPageTimeout));
    // One action proves the close hook wrote before the window was destroyed.
    ASSERT_EQ(closing.keptBefore.size(), 1u) << "the page ran its close hook while the window was still there";
    EXPECT_EQ(closing.keptBefore[0]->itemId(), itemId);
    // Positions are kept in ticks, 10000 per millisecond: 61000 ms × 10000 = 610000000.
    EXPECT_EQ(closing.keptBefore[0]->positionTicks(), 61000.0 * 10000);
    // The delegate forgets its window once the window is destroyed.
    EXPECT_EQ(delegate->window(), nullptr);
    EXPECT_FALSE(logs.sink().contains("The page did not answer the close in time"));
}

TEST_F(WebHostTest, TheCertificateQuestionIsAModalDialogOfTheMainWindowAnsweredByItsKeys) {
    launch();
    ASSERT_TRUE(MainQueue::runUntil([&] { return appHostLoadedCount == 1; }, kPageTimeout));
    struct Case {
        const char* name;
        guint key;
        /// The response whose button the person moved the focus to first, if any.
        std::optional<GtkResponseType> focusedFirst;
        bool accepted;
    };
    // Trust is never the answer a hurried Return gives: it takes choosing OK.
    const Case cases[] = {
        {"Return", GDK_KEY_Return, std::nullopt, false},
        {"Escape", GDK_KEY_Escape, std::nullopt, false},
        {"Return on OK", GDK_KEY_Return, GTK_RESPONSE_OK, true},
    };
    // Each row asks anew and presses one key. The first two rows press on whatever has the focus,
    // Cancel by default; only the third moves the focus to OK first and so accepts.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::optional<bool> answer;
        // The answer arrives through the callback once the dialog is answered; answer stays empty
        // until then.
        host->askTrustWithDialog("Trust Certificate", "Subject: /CN=quro-home", [&](bool accepted) { answer = accepted; });
        GtkWindow* dialog = nullptr;
        // The last visible dialog among the top-level windows is taken as the question.
        GList* windows = gtk_window_list_toplevels();
        for (GList* at = windows; at; at = at->next)
            if (GTK_IS_DIALOG(at->data) && gtk_widget_get_visible(GTK_WIDGET(at->data)))
                dialog = GTK_WINDOW(at->data);
        g_list_free(windows);
        ASSERT_NE(dialog, nullptr) << "no dialog shows the question";
        EXPECT_EQ(gtk_window_get_transient_for(dialog), GTK_WINDOW(delegate->window())) << "it belongs to the main window";
        EXPECT_TRUE(gtk_window_get_modal(dialog));
        EXPECT_EQ(gtk_window_get_type_hint(dialog), GDK_WINDOW_TYPE_HINT_DIALOG);
        EXPECT_FALSE(gtk_window_get_resizable(dialog)) << "nothing to maximise";
        EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(dialog));

        // Cancel must have the focus before anything is pressed, so a plain Return declines.
        EXPECT_EQ(gtk_window_get_focus(dialog), gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL))
            << "the safe answer has the focus";
        if (row.focusedFirst)
            gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), *row.focusedFirst));
        // The key where the focus is, as a person types it.
        GtkWidget* focused = gtk_window_get_focus(dialog);
        // Falls back to the dialog itself when no widget has the focus.
        testing::pressKey(focused ? focused : GTK_WIDGET(dialog), row.key);
        ASSERT_TRUE(MainQueue::runUntil([&] { return answer.has_value(); }, kPageTimeout));
        EXPECT_EQ(*answer, row.accepted);
    }
}

TEST_F(WebHostTest, ScriptsFromAnotherThreadRunInTheOrderSentAndNoneWithoutAWebView) {
    bool called = false;
    // Before launch the host has no web view, so the script and its callback are dropped.
    host->respondToWebview("1", [&](const auto&, const auto&) { called = true; });
    // drain runs everything queued and returns true here, and still no callback has run.
    EXPECT_TRUE(MainQueue::drain());
    EXPECT_FALSE(called) << "no web view yet: the script is dropped";

    launch();
    ASSERT_TRUE(waitForTitle("version:" + version() + "|"));
    evaluate("window.order = [];");
    // Fifty scripts are sent from a second thread, each pushing its index; the thread is joined
    // before the page is read, so all were queued by then.
    std::thread sender([&] {
        for (int index = 0; index < 50; ++index)
            host->respondToWebview("window.order.push(" + std::to_string(index) + ");");
    });
    sender.join();
    // The expected text is the JSON string "0,1,…,49": an opening quote, the indices joined by
    // commas, and a closing quote.
    std::string expected = "\"0";
    for (int index = 1; index < 50; ++index)
        expected += "," + std::to_string(index);
    expected += "\"";
    EXPECT_EQ(evaluate("window.order.join(',')"), expected);
}

TEST_F(WebHostTest, MessagesFromAnotherOriginAreIgnored) {
    launch();
    ASSERT_TRUE(waitForTitle("version:" + version() + "|"));
    ASSERT_TRUE(MainQueue::runUntil([&] { return appHostLoadedCount == 1; }, kPageTimeout));

    // The same page, now as if served by someone else.
    webkit_web_view_load_html(host->wkWebView(), kTestPage, "http://example.com/");
    // The page's deviceInfo request now comes from another origin and the log shows it ignored, so
    // no version answer comes, the title stays empty and appHostLoadedCount stays at 1.
    ASSERT_TRUE(MainQueue::runUntil(
        [&] { return logs.sink().contains("Script message \"deviceInfo\" from http://example.com/ ignored"); },
        kPageTimeout));
    EXPECT_EQ(titleOf(*host), "");
    EXPECT_EQ(appHostLoadedCount, 1);
}

/// Tries every road to the native side from inside a frame, then tells the page what happened.
constexpr const char* kForeignFrame = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body><script>
var tried = [];
function attempt(road, post) {
  try { post(); tried.push(road + ':posted'); } catch (e) { tried.push(road + ':' + e.name); }
}
attempt('own', function () { window.webkit.messageHandlers.appHostLoaded.postMessage({}); });
attempt('top', function () { top.webkit.messageHandlers.appHostLoaded.postMessage({}); });
attempt('event', function () {
  top.document.dispatchEvent(new CustomEvent('quro-script-message',
      {detail: JSON.stringify({name: 'appHostLoaded', body: {}})}));
});
parent.postMessage(tried.join(), '*');
</script></body></html>
)";

TEST_F(WebHostTest, AFrameOfAnotherOriginInsideOurPageReachesNoHandler) {
    // A second HTTP server, on another origin, serves the frame page.
    testing::FakeQuroServer other;
    other.route("GET", "/frame", testing::FakeReply(200, kForeignFrame).withContentType("text/html"));
    // Our page puts that server's frame in an iframe. When the frame reports back, the page writes
    // the report into its title and posts appHostLoaded itself, which makes the count 1.
    std::ofstream(www() / "index.html") << R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title></title></head><body><script>
window.addEventListener('message', function (event) {
  document.title = 'frame:' + event.data;
  window.webkit.messageHandlers.appHostLoaded.postMessage({});
});
</script><iframe src=")" + other.baseUrl() + R"(/frame"></iframe></body></html>)";
    launch();
    // The frame's own messageHandlers object has no appHostLoaded, so calling postMessage on it
    // throws a TypeError, and reaching into the top window or its document from another origin
    // throws a SecurityError.
    ASSERT_TRUE(waitForTitle("frame:own:TypeError,top:SecurityError,event:SecurityError")) << titleOf(*host);
    ASSERT_EQ(other.requests().size(), 1u) << "the frame was served by the other origin";

    // The page's own messages still pass; one sent after the frame's attempts arrives after them.
    EXPECT_EQ(evaluate("typeof window.webkit.messageHandlers.appHostLoaded.postMessage"), "\"function\"");
    evaluate("window.webkit.messageHandlers.appHostLoaded.postMessage({}); 0");
    // The page's own second message raises the count to exactly 2, so none of the frame's attempts
    // got through.
    ASSERT_TRUE(MainQueue::runUntil([&] { return appHostLoadedCount >= 2; }, kPageTimeout));
    EXPECT_EQ(appHostLoadedCount, 2);
    // Registered handlers such as fileSystem exist on the page's messageHandlers; unregistered
    // names stay undefined.
    EXPECT_EQ(evaluate("[typeof webkit.messageHandlers.fileSystem, typeof webkit.messageHandlers.x].join()"),
              "\"object,undefined\"");
}

TEST_F(WebHostTest, ThePageNeitherBouncesNorShowsScrollBarsWhateverItsOwnStyle) {
    std::ofstream(www() / "index.html")
        << "<!DOCTYPE html><html style=\"overscroll-behavior: auto; scrollbar-width: auto\">"
           "<head><title>styled</title></head><body style=\"height: 5000px\"></body></html>";
    launch();
    ASSERT_TRUE(waitForTitle("styled"));
    // The page asks for auto on both properties, yet the computed values are none, so the host's
    // styling overrides the page's.
    EXPECT_EQ(evaluate("var style = getComputedStyle(document.documentElement);"
                       "[style.overscrollBehaviorX, style.overscrollBehaviorY, style.scrollbarWidth].join()"),
              "\"none,none,none\"");
}

TEST_F(WebHostTest, AMessageBodyNestedPastTheLimitIsRefusedAndTheNextOneServed) {
    launch();
    ASSERT_TRUE(waitForTitle("version:" + version() + "|"));
    ASSERT_TRUE(MainQueue::runUntil([&] { return appHostLoadedCount == 1; }, kPageTimeout));

    // deep starts one level deep and is wrapped 300 times, giving 301 nested objects, past the
    // 256-level limit; the plain request right after it must still be answered.
    evaluate("var deep = {command: 'getAppVersion'};"
             "for (var i = 0; i < 300; ++i) deep = {command: 'getAppVersion', inner: deep};"
             "window.webkit.messageHandlers.deviceInfo.postMessage(deep);"
             "window.webkit.messageHandlers.deviceInfo.postMessage({command: 'getAppVersion'});");
    // The answer to the second request calls resolveAppVersion, which posts appHostLoaded again
    // and takes the count to 2; the refused body produced no answer.
    ASSERT_TRUE(MainQueue::runUntil([&] { return appHostLoadedCount == 2; }, kPageTimeout));
    // The page still evaluates scripts after the refusal.
    EXPECT_TRUE(evaluate("1"));
    EXPECT_EQ(appHostLoadedCount, 2);
    EXPECT_TRUE(logs.sink().contains("Refused a message body: dataCorrupted: the given data nests deeper than 256 levels"));
}

TEST_F(WebHostTest, TwoPastesInARowPasteOnce) {
    launch();
    ASSERT_TRUE(waitForTitle("version:" + version() + "|"));
    // Puts known text on the clipboard for the paste.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "pasted", -1);
    // The web view must hold the keyboard focus and the field the page's focus for the paste to
    // land in the field.
    gtk_widget_grab_focus(GTK_WIDGET(host->wkWebView()));
    evaluate("document.body.insertAdjacentHTML('beforeend', '<input id=field>'); "
             "document.getElementById('field').focus();");

    ::testing::internal::CaptureStdout();
    // The second paste, right after the first, is refused and announces itself on standard output,
    // which is why stdout is captured around both calls.
    EXPECT_TRUE(host->myWebview()->paste());
    EXPECT_FALSE(host->myWebview()->paste());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("[MyWebview] Preventing double-paste\n"), std::string::npos) << printed;

    const auto field = [&] { return evaluate("document.getElementById('field').value"); };
    ASSERT_TRUE(MainQueue::runUntil([&] { return field() != "\"\""; }, kPageTimeout));
    // The field holds "pasted" once, not twice.
    EXPECT_EQ(field(), "\"pasted\"");
}

/// Records what the native side hands it: items shown, URLs opened, events, the network.
constexpr const char* kRecordingPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>recording</title></head><body><script>
window.shown = []; window.opened = []; window.events = [];
Object.defineProperty(navigator, 'connection', {value: {}, writable: true});
window.require = function (names, callback) {
  callback({showItem: function (itemId, serverId) { shown.push(itemId + '|' + serverId); }});
};
window.handleOpenURL = function (url) { opened.push(url); };
window.AppHost = {onNativeEvent: function (name) { events.push(name); },
                  onNetworkChanged: function () { events.push('network'); }};
window.AppCloseHandler = {onAppClose: function () { events.push('close'); }};
window.AppShortcuts = {execute: function (id) { events.push('shortcut:' + id); }};
window.webkit.messageHandlers.appHostLoaded.postMessage({});
</script></body></html>
)";

TEST_F(WebHostTest, ItemLinksWaitForThePageAndEveryOpenedURLReachesItsHandler) {
    std::ofstream(www() / "index.html") << kRecordingPage;
    launch();
    const std::string early = "quro://Items?ItemId=early%201&ServerId=s1";
    // Opened before the page has loaded; the item is shown only after the page is ready.
    ASSERT_TRUE(delegate->openURL(early));
    // An empty URL is refused.
    EXPECT_FALSE(delegate->openURL(""));
    ASSERT_TRUE(MainQueue::runUntil([&] { return appHostLoadedCount == 1; }, kPageTimeout));
    // showItem receives the decoded item id and the server id: "early%201" arrives as "early 1"
    // and is recorded as "early 1|s1".
    EXPECT_TRUE(MainQueue::runUntil([&] { return evaluate("shown.join()") == "\"early 1|s1\""; }, kPageTimeout));
    EXPECT_TRUE(delegate->appHostLoaded());

    // Handed on after the finished navigation, once the page says it is ready.
    ASSERT_TRUE(MainQueue::runUntil([&] { return host->pageLoaded() && host->urls().empty(); }, kPageTimeout));
    // The recording page's handleOpenURL is called only after deviceready, which the test fires by
    // hand.
    evaluate("document.dispatchEvent(new Event('deviceready'));");
    EXPECT_EQ(evaluate("opened.join()"), "\"" + early + "\"");

    const std::string later = "quro://items?itemid=later&serverid=s2";
    ASSERT_TRUE(delegate->openURL(later));
    // Lower-case query keys are accepted too, and a loaded page shows the item without waiting.
    EXPECT_EQ(evaluate("shown.join()"), "\"early 1|s1,later|s2\"") << "a loaded page shows the item at once";
    EXPECT_TRUE(host->urls().empty()) << "handed to the loaded page, not kept for the next navigation";
    evaluate("document.dispatchEvent(new Event('deviceready'));");
    EXPECT_EQ(evaluate("opened[opened.length - 1]"), "\"" + later + "\"") << "its listener is in the page already";
}

/// Records every URL its handleOpenURL is given; "deviceready" stays fired, as in the bundled page.
constexpr const char* kOpenedURLsPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>opened</title></head><body><script>
window.opened = [];
window.handleOpenURL = function (url) { opened.push(url); };
var addListener = document.addEventListener;
document.addEventListener = function (type, listener, options) {
  if (type === 'deviceready') { setTimeout(function () { listener.call(document, new Event(type)); }, 0); return; }
  return addListener.call(document, type, listener, options);
};
window.webkit.messageHandlers.appHostLoaded.postMessage({});
</script></body></html>
)";

/// Runs the application binary with `arguments`, without a display, so that it can only hand over
/// to the running instance; answers its exit status, none when it did not end in time.
std::optional<int> startSecondInstance(const std::vector<std::string>& arguments) {
    // QURO_BINARY names the application binary; the argument list ends with a null, as
    // g_spawn_async expects.
    std::vector<const char*> argv{QURO_BINARY};
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    // Without DISPLAY and WAYLAND_DISPLAY the child cannot open a window.
    gchar** environment = g_environ_unsetenv(g_get_environ(), "DISPLAY");
    environment = g_environ_unsetenv(environment, "WAYLAND_DISPLAY");
    GPid pid = 0;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the watch below to reap; the environment copy
    // is freed right after, since the child has its own.
    const bool spawned = g_spawn_async(nullptr, const_cast<gchar**>(argv.data()), environment,
                                       G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr);
    g_strfreev(environment);
    if (!spawned)
        return std::nullopt;
    std::optional<int> status;
    // The watch stores the exit code, or -1 when the child did not exit normally, into status.
    g_child_watch_add(pid, +[](GPid, gint waitStatus, gpointer data) {
        *static_cast<std::optional<int>*>(data) = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    }, &status);
    // On timeout the child is killed and the loop run again, so that the watch, which writes into
    // this frame's status, fires before the function returns.
    if (!MainQueue::runUntil([&] { return status.has_value(); }, kPageTimeout)) {
        ::kill(pid, SIGKILL);
        MainQueue::runUntil([&] { return status.has_value(); }, kPageTimeout);
        return std::nullopt;
    }
    // Frees the process handle once the child has been reaped.
    g_spawn_close_pid(pid);
    return status;
}

TEST_F(WebHostTest, ALinkHandedToTheRunningInstanceBringsItsMinimisedWindowUp) {
    gchar* windowManager = g_find_program_in_path("openbox");
    if (!windowManager)
        GTEST_SKIP() << "minimising needs a window manager (openbox)";
    g_free(windowManager);
    // A window manager of its own on this display, so that minimising means something.
    const char* managerArgv[] = {"openbox", "--sm-disable", nullptr};
    GPid manager = 0;
    // The window manager starts without session management and silenced; it is terminated and
    // reaped after run returns.
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(managerArgv), nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                          G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, &manager, nullptr));
    std::ofstream(www() / "index.html") << kOpenedURLsPage;
    // A session bus of the test's own, so that the second instance finds this run and no other.
    testing::PrivateBus bus(dataRoot.path() / "bus", {});
    testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // Built directly rather than through launch(), because run() must drive the main loop that the
    // scenario below runs inside.
    delegate = std::make_unique<AppDelegate>(AppDelegate::Options{testing::HeldLoopbackPort().port(), {}, host.get(), nullptr,
                                                                  testing::FakeReachability::make(), {}, {}, {}, nullptr,
                                                                  nullptr, {}, {}, {}});
    struct Seen {
        bool minimised = false;
        std::optional<int> secondStatus;
        bool opened = false;
        bool shown = false;
    } seen;
    using Self = std::remove_pointer_t<decltype(this)>;
    // A captureless callback cannot capture this, so the fixture and the results travel to it
    // through this struct; both live on this frame past run().
    struct Scenario {
        Self* test;
        Seen* seen;
    } scenario{this, &seen};
    // Runs once the main loop of run() is going, and the nested runUntil calls turn that loop from
    // inside the callback. Whatever happens, it quits the application at the end, so run() returns
    // and the results can be checked.
    g_idle_add(+[](gpointer data) -> gboolean {
        auto& held = *static_cast<Scenario*>(data);
        Self* test = held.test;
        Seen& seen = *held.seen;
        const std::string link = "quro://items?itemid=X&serverid=S";
        if (MainQueue::runUntil([&] { return test->host->pageLoaded(); }, kPageTimeout)) {
            GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(test->host->wkWebView()));
            const auto minimised = [window] {
                GdkWindow* native = gtk_widget_get_window(window);
                return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED);
            };
            // The window manager may still be starting: ask until it obliges.
            seen.minimised = MainQueue::runUntil([&] {
                // Asks again each time the 500 ms inner wait passes without the iconified state.
                gtk_window_iconify(GTK_WINDOW(window));
                return MainQueue::runUntil(minimised, std::chrono::milliseconds(500));
            }, kPageTimeout);
            if (seen.minimised) {
                // The second instance gets the same data folder and the link; status 0 means it
                // handed the link over and ended.
                seen.secondStatus = startSecondInstance({"--data-dir", test->dataRoot.path().string(), link});
                seen.opened = MainQueue::runUntil(
                    [&] { return test->evaluate("opened.join(' ')").value_or("").find(link) != std::string::npos; },
                    kPageTimeout);
                // The window must leave the minimised state after the link arrives.
                seen.shown = MainQueue::runUntil([&] { return !minimised(); }, kPageTimeout);
            }
        }
        g_application_quit(g_application_get_default());
        return G_SOURCE_REMOVE;
    }, &scenario);
    delegate->run("quro", {});
    ::kill(manager, SIGTERM);
    ::waitpid(manager, nullptr, 0);
    g_spawn_close_pid(manager);

    ASSERT_TRUE(seen.minimised) << "the window manager minimised the window";
    EXPECT_EQ(seen.secondStatus, 0) << "the second start handed over to the running one";
    EXPECT_TRUE(seen.opened);
    EXPECT_TRUE(seen.shown) << "the window came up for the link";
}

TEST_F(WebHostTest, URLsOfTheFirstStartAllOpenInOrderAndASecondStartsURLOpensInTheLoadedPageAtOnce) {
    std::ofstream(www() / "index.html") << kOpenedURLsPage;
    testing::PrivateBus bus(dataRoot.path() / "bus", {});
    testing::ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    delegate = std::make_unique<AppDelegate>(AppDelegate::Options{testing::HeldLoopbackPort().port(), {}, host.get(), nullptr,
                                                                  testing::FakeReachability::make(), {}, {}, {}, nullptr,
                                                                  nullptr, {}, {}, {}});
    // Three URLs for the first start, two item links and one plain http URL; all must reach
    // handleOpenURL in this order.
    const std::vector<std::string> first{"quro://items?itemid=a&serverid=s", "quro://items?itemid=b&serverid=s",
                                         "http://127.0.0.1/c"};
    const std::string second = "quro://items?itemid=X&serverid=S";
    struct Seen {
        std::optional<std::string> atFirst, atSecond;
        std::optional<int> secondStatus;
        std::vector<std::string> kept;
    } seen;
    using Self = std::remove_pointer_t<decltype(this)>;
    struct Scenario {
        Self* test;
        Seen* seen;
        std::string second;
    } scenario{this, &seen, second};
    g_idle_add(+[](gpointer data) -> gboolean {
        auto& held = *static_cast<Scenario*>(data);
        Self* test = held.test;
        Seen* seen = held.seen;
        const std::string& second = held.second;
        auto opened = [test] { return test->evaluate("opened.join(' ')").value_or(""); };
        // opened() returns JSON text, so an empty list reads as a pair of quotes; the wait is for
        // the page and for its first URL.
        if (MainQueue::runUntil([&] { return test->host->pageLoaded() && opened() != "\"\""; }, kPageTimeout)) {
            // The http URL ends in "/c" and comes last, so its arrival means all three are in.
            MainQueue::runUntil([&] { return opened().find("/c") != std::string::npos; }, kPageTimeout);
            seen->atFirst = opened();
            seen->secondStatus = startSecondInstance({"--data-dir", test->dataRoot.path().string(), second});
            MainQueue::runUntil([&] { return opened().find(second) != std::string::npos; }, kPageTimeout);
            seen->atSecond = opened();
            // The host's waiting list, read while the page is loaded, must be empty.
            seen->kept = test->host->urls();
        }
        g_application_quit(g_application_get_default());
        return G_SOURCE_REMOVE;
    }, &scenario);
    delegate->run("quro", first);

    EXPECT_EQ(seen.atFirst, "\"" + first[0] + " " + first[1] + " " + first[2] + "\"") << "every URL, in order";
    EXPECT_EQ(seen.secondStatus, 0) << "the second start handed over to the running one";
    EXPECT_EQ(seen.atSecond, "\"" + first[0] + " " + first[1] + " " + first[2] + " " + second + "\"")
        << "the loaded page has it at once";
    EXPECT_TRUE(seen.kept.empty()) << "nothing waits for a later navigation";
}

TEST_F(WebHostTest, AFailedLoadIsNoFinishedNavigationAndLeavesThePageAndTheOpenedURLWaiting) {
    std::ofstream(www() / "index.html") << kRecordingPage;
    int navigationsFinished = 0;
    // Counts finished navigations; the first load makes the count 1.
    auto finished = platform::NotificationCenter::defaultCenter().observe(
        std::string(kWebViewNavigationFinishedNotification), [&](const platform::Notification&) { ++navigationsFinished; });
    launch();
    ASSERT_TRUE(MainQueue::runUntil([&] { return appHostLoadedCount == 1 && host->pageLoaded(); }, kPageTimeout));
    ASSERT_EQ(navigationsFinished, 1);

    const std::string opened = "quro://items?itemid=waiting&serverid=s1";
    // Given to the already loaded page at once, as the empty urls() check below shows.
    host->applicationLaunchedWithUrl(opened);
    // Nothing listens there any more.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::HeldLoopbackPort().port()) + "/index.html";
    // The port was free when the temporary HeldLoopbackPort let it go, so the load fails before
    // any answer.
    host->loadURL(nowhere);
    ASSERT_TRUE(MainQueue::runUntil(
        [&] { return logs.sink().contains("webView:didFailProvisionalNavigation:withError:---====="); }, kPageTimeout));
    // Runs any work the failure queued before the counts are read.
    ASSERT_TRUE(MainQueue::drain());
    EXPECT_EQ(navigationsFinished, 1) << "the failed load did not finish a navigation";
    EXPECT_TRUE(host->urls().empty()) << "the loaded page had the opened URL at once";
    EXPECT_EQ(titleOf(*host), "recording") << "no error page took the page's place";

    // The URL handed over earlier is still waiting in the page for deviceready.
    evaluate("document.dispatchEvent(new Event('deviceready'));");
    EXPECT_EQ(evaluate("opened.join()"), "\"" + opened + "\"") << "and the page still holds it";
}

TEST_F(WebHostTest, ALoadWithoutAnAnswerIsStoppedAfterTwentySecondsOnTheHostsClock) {
    // Both the host and the delegate get the manual clock, so the load timeout fires only when the
    // test advances it.
    host = std::make_unique<MyMainViewController>(
        MyMainViewController::Options{www(), &clock, {}, {}, nullptr, {}, {}, {}, {}, nullptr, {}, {}});
    launch({}, &clock);
    const std::string loaded = "version:" + version() + "|";
    ASSERT_TRUE(waitForTitle(loaded));

    // Takes the connection into its backlog and never answers.
    testing::LoopbackListener silent;
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/index.html";
    host->loadURL(url);
    // Counts the host's log lines for a started provisional navigation; 2 means the initial page
    // load and this one.
    const auto started = [&] {
        const auto lines = logs.sink().messages("MyMainViewController");
        return std::count(lines.begin(), lines.end(), "webView:didStartProvisionalNavigation:");
    };
    ASSERT_TRUE(MainQueue::runUntil([&] { return started() == 2; }, kPageTimeout)) << "the second load started";
    // One millisecond short of kLoadTimeout nothing times out; the last millisecond stops the
    // load, logged with its URL and "20 s", and WebKit then reports the failed navigation.
    clock.advance(MyMainViewController::kLoadTimeout - std::chrono::milliseconds(1));
    EXPECT_FALSE(logs.sink().contains("timed out"));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(logs.sink().contains("Loading " + url + " timed out after 20 s"));
    EXPECT_TRUE(MainQueue::runUntil(
        [&] { return logs.sink().contains("webView:didFailProvisionalNavigation:withError:---====="); }, kPageTimeout));
    // The stopped load does not replace the page already shown.
    EXPECT_EQ(titleOf(*host), loaded) << "the page that was shown stays";
}

TEST_F(WebHostTest, LifecycleEventsAndTheNetworkReachThePage) {
    std::ofstream(www() / "index.html") << kRecordingPage;
    auto reachability = testing::FakeReachability::make();
    // The monitor reports WiFi before launch, and the page is told wifi with a downlinkMax of 600.
    reachability->change(platform::ReachableViaWiFi);
    launch({}, nullptr, reachability);
    ASSERT_TRUE(MainQueue::runUntil([&] { return appHostLoadedCount == 1; }, kPageTimeout));
    EXPECT_TRUE(MainQueue::runUntil(
        [&] { return evaluate("navigator.connection.type + ' ' + navigator.connection.downlinkMax") == "\"wifi 600\""; },
        kPageTimeout));

    // Clears what launch produced, so only the steps below are recorded.
    evaluate("events = [];");
    // The last status seen starts at not reachable, whatever the monitor said at launch.
    reachability->change(platform::ReachableViaWWAN);
    reachability->change(platform::ReachableViaWWAN);
    // Traced from the not-reachable start: the first WWAN is a change and posts network, the
    // second is the same status and posts nothing, and NotReachable is a change again; three calls
    // give two network events.
    reachability->change(platform::NotReachable);
    delegate->applicationDidBecomeActive();
    delegate->performActionForShortcutItem("library");
    // Becoming active, a shortcut and termination reach the page as resume, shortcut:library and
    // close, in call order.
    delegate->applicationWillTerminate();
    EXPECT_EQ(evaluate("events.join()"), "\"network,network,resume,shortcut:library,close\"");
}

TEST_F(WebHostTest, ABackgroundFetchCallsThePageAndStartsOneSyncRunWhenOneWasAskedFor) {
    // The page asks for periodic fetches with onFetch as its callback and finishes each fetch at
    // once with result true.
    std::ofstream(www() / "index.html") << R"(<!DOCTYPE html><html><head><title>fetching</title></head><body><script>
window.fetched = 0;
window.onFetch = function () {
  fetched++;
  window.webkit.messageHandlers.backgroundFetch.postMessage({command: 'finish', result: true});
};
window.webkit.messageHandlers.backgroundFetch.postMessage(
  {command: 'configure', callback: 'onFetch', failureCallback: 'onNoFetch'});
window.webkit.messageHandlers.appHostLoaded.postMessage({});
</script></body></html>)";
    int syncRuns = 0;
    launch({}, &clock, nullptr, [&] { ++syncRuns; });
    ASSERT_TRUE(MainQueue::runUntil([&] { return appHostLoadedCount == 1; }, kPageTimeout));

    // Lets the configure request be handled before the clock is advanced.
    ASSERT_TRUE(MainQueue::drain()) << "the page's request for periodic fetches is queued";
    std::vector<BackgroundFetchResult> results;
    // One interval on the manual clock runs the periodic fetch: fetched becomes 1, but with
    // syncing not asked for, no sync run starts.
    clock.advance(AppDelegate::kBackgroundFetchInterval);
    EXPECT_EQ(syncRuns, 0) << "nobody asked for a sync run";
    // Turns syncing on before an explicit fetch; that fetch calls the page again, starts one sync
    // run and clears the setting.
    AppSettings().setSyncActive(true);
    delegate->performFetchWithCompletionHandler([&](BackgroundFetchResult result) { results.push_back(result); });
    ASSERT_TRUE(MainQueue::runUntil([&] { return results.size() == 1; }, kPageTimeout));
    EXPECT_EQ(results.front(), BackgroundFetchResult::NewData);
    EXPECT_EQ(evaluate("fetched"), "2") << "the periodic fetch and the one asked for";
    EXPECT_EQ(syncRuns, 1);
    EXPECT_FALSE(AppSettings().getSyncActive());

    // With the setting cleared, a further fetch starts no sync run.
    delegate->performFetchWithCompletionHandler([](BackgroundFetchResult) {});
    EXPECT_EQ(syncRuns, 1) << "the setting was cleared";
}

TEST_F(WebHostTest, APageWhoseContentProcessEndedIsLoadedAgain) {
    launch();
    const std::string loaded = "version:" + version() + "|";
    ASSERT_TRUE(waitForTitle(loaded));

    // Ends the page's web content process from outside; the host logs the end and its reason, then
    // reloads the page, which sets the same title again.
    webkit_web_view_terminate_web_process(host->wkWebView());
    ASSERT_TRUE(MainQueue::runUntil(
        [&] { return logs.sink().contains("WKWebView Process Terminated. Attempting to Recover."); }, kPageTimeout));
    EXPECT_TRUE(logs.sink().contains("The page's web process ended: it was ended"))
        << "the log says why, so that a crash is told from an end";
    EXPECT_TRUE(waitForTitle(loaded)) << "title: " << titleOf(*host);
}

TEST_F(WebHostTest, TheStatusBarMessagesSetTheWindowsPresentation) {
    // The host's view is put in a window of the test's own; these messages need no launch.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), host->view());
    const auto prefersDark = [] {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark != FALSE;
    };
    // The dark theme preference is on before any message.
    EXPECT_TRUE(prefersDark());
    // Steps run in order and each depends on the state the previous one left: hidden accepts a
    // truthy 1, isLightStatusBar gives style 0, an empty body shows the bar again, and a null
    // color goes back to style 1. The dark preference follows style 1 at each step.
    const struct {
        const char* message;
        const char* body;
        bool hidden;
        std::int64_t style;
    } steps[] = {
        {"setStatusBarHidden", R"({"hidden":true})", true, 1},
        {"setStatusBarHidden", R"({"hidden":1})", true, 1},
        {"setStatusBarColor", R"({"color":"#fff","isLightStatusBar":true})", true, 0},
        {"setStatusBarHidden", R"({})", false, 0},
        {"setStatusBarColor", R"({"color":null})", false, 1},
    };
    for (const auto& c : steps) {
        SCOPED_TRACE(std::string(c.message) + " " + c.body);
        // Delivered as if the page had posted the message, with the parsed JSON body.
        host->userContentController(ScriptMessage{c.message, json::parse(c.body), {}});
        EXPECT_EQ(host->prefersStatusBarHidden(), c.hidden);
        EXPECT_EQ(host->preferredStatusBarStyle(), c.style);
        EXPECT_EQ(prefersDark(), c.style == 1);
    }
    gtk_widget_destroy(window);
}

TEST_F(WebHostTest, TheOrientationMessagesLockOnlyForAVideoAndUnlockWithoutMotion) {
    // Plays whatever kind of media the test says; the host asks it what plays.
    auto playback = std::make_shared<testing::SilentPagePlayback>();
    // Starts as the kind whose lock keeps every orientation; it is set to 1 before the second lock
    // request.
    playback->mediaType = 0;
    // The seventh option is a factory the host calls for its playback object; it returns the
    // shared fake, so the test can change mediaType between messages.
    host = std::make_unique<MyMainViewController>(MyMainViewController::Options{
        www(), nullptr, {}, {}, nullptr, {}, [playback](MyMainViewController&) { return playback; }, {}, {}, nullptr, {}, {}});
    // NoMotion reports no accelerometer, so unlocking cannot follow the device, and the log says
    // motion is not available.
    launch({}, nullptr, nullptr, {}, &monitors, &motion);

    host->userContentController(ScriptMessage{"lockOrientation", json::Value::object(), {}});
    EXPECT_EQ(delegate->orientationLock(), 30u) << "audio keeps every orientation";
    playback->mediaType = 1;
    host->userContentController(ScriptMessage{"lockOrientation", json::Value::object(), {}});
    EXPECT_EQ(delegate->orientationLock(), 24u);
    host->userContentController(ScriptMessage{"unlockOrientation", json::Value::object(), {}});
    EXPECT_EQ(delegate->orientationLock(), 30u);
    EXPECT_TRUE(logs.sink().contains("device motion not available"));
}

TEST_F(WebHostTest, TheWindowOpensAtItsUsualSizeOrNoLargerThanASmallerFirstMonitor) {
    struct Row {
        std::optional<std::pair<int, int>> monitor; ///< none: no monitor is known
        int width, height;
    };
    // The usual size is 1280×800, and the first monitor caps each side on its own: 1280×720 keeps
    // the width and takes 720, 1024×900 takes 1024 and keeps 800, and with no monitor the usual
    // size stands.
    const Row rows[] = {
        {std::pair(1920, 1080), 1280, 800},
        {std::pair(800, 600), 800, 600},
        {std::pair(1280, 720), 1280, 720},
        {std::pair(1024, 900), 1024, 800},
        {std::nullopt, 1280, 800},
    };
    for (const auto& row : rows) {
        // Each row gets a new host and delegate; the delegate goes first because it holds the
        // host's pointer.
        delegate.reset();
        host = std::make_unique<MyMainViewController>(
            MyMainViewController::Options{www(), nullptr, {}, {}, nullptr, {}, {}, {}, {}, nullptr, {}, {}});
        monitors.list.clear();
        if (row.monitor) {
            auto monitor = testing::FakeDisplayMonitors::monitor(0);
            monitor.width = row.monitor->first;
            monitor.height = row.monitor->second;
            monitors.list.push_back(monitor);
        }
        launch({}, nullptr, nullptr, {}, &monitors, &motion);
        int width = 0, height = 0;
        // Reads the default size the delegate gave its window at launch.
        gtk_window_get_default_size(GTK_WINDOW(delegate->window()), &width, &height);
        EXPECT_EQ(std::pair(width, height), std::pair(row.width, row.height))
            << (row.monitor ? std::to_string(row.monitor->first) + "x" + std::to_string(row.monitor->second) : "none");
    }
}

TEST_F(WebHostTest, ASecondMonitorShowsTheVideoInItsOwnWindowUntilItGoesAway) {
    launch({}, nullptr, nullptr, {}, &monitors, &motion);
    GtkWidget* video = gtk_drawing_area_new();
    // Takes a reference of the test's own, so moving the view between windows cannot destroy it;
    // the reference is dropped at the end.
    g_object_ref_sink(video);
    host->placePlayerView(video);
    host->attachPlayerView();
    GtkWidget* mainWindow = delegate->window();
    EXPECT_EQ(gtk_widget_get_toplevel(video), mainWindow);
    // In the main window the video pauses when the application goes to the background.
    EXPECT_TRUE(host->shouldPauseOnEnterBackground(video));

    // A second monitor moves the video into a separate, visible window once the queued work runs.
    monitors.connect(testing::FakeDisplayMonitors::monitor(1));
    ASSERT_TRUE(MainQueue::drain());
    GtkWidget* external = gtk_widget_get_toplevel(video);
    ASSERT_TRUE(GTK_IS_WINDOW(external));
    EXPECT_NE(external, mainWindow);
    EXPECT_TRUE(gtk_widget_get_visible(external));
    EXPECT_TRUE(gtk_widget_get_visible(video));
    EXPECT_FALSE(host->shouldPauseOnEnterBackground(video)) << "a minimised page keeps the external video playing";

    // The page's own detach hides the video; its next attach brings it back to the same window.
    host->detachPlayerView();
    ASSERT_TRUE(MainQueue::drain());
    EXPECT_FALSE(gtk_widget_get_visible(video));
    host->attachPlayerView();
    ASSERT_TRUE(MainQueue::drain());
    EXPECT_EQ(gtk_widget_get_toplevel(video), external);
    EXPECT_TRUE(gtk_widget_get_visible(external));

    // Removing the monitor brings the video back into the main window, and pausing in the
    // background applies again.
    monitors.disconnect(testing::FakeDisplayMonitors::monitor(1));
    ASSERT_TRUE(MainQueue::drain());
    EXPECT_EQ(gtk_widget_get_toplevel(video), mainWindow);
    EXPECT_TRUE(gtk_widget_get_visible(video));
    EXPECT_TRUE(host->shouldPauseOnEnterBackground(video));
    g_object_unref(video);
}

TEST_F(WebHostTest, CastingIsSetUpAtLaunchAndFollowsThePageAndTheLifecycle) {
    const std::uint16_t basePort = testing::HeldLoopbackPort().port();
    auto casting = std::make_shared<testing::RecordingCasting>();
    // Sent before any delegate exists, so there is no casting object to reach.
    host->userContentController({"getDevices", nullptr, ""});
    // The twelfth option is a factory for the casting object; after application() the host holds
    // the object it returned.
    delegate = std::make_unique<AppDelegate>(AppDelegate::Options{
        basePort, {}, host.get(), nullptr, testing::FakeReachability::make(), {}, {}, {}, nullptr, nullptr, {},
        [casting] { return casting; }, {}});
    ASSERT_TRUE(delegate->application(nullptr, {}));
    EXPECT_EQ(host->casting(), casting);
    EXPECT_TRUE(casting->calls.empty()) << "a message before the set-up goes nowhere";
    host->userContentController({"getDevices", nullptr, ""});
    host->userContentController({"setMute", {{"mute", true}}, ""});
    delegate->applicationDidBecomeActive();
    delegate->applicationWillTerminate();
    // Each later message and lifecycle call maps to one recorded call: getDevices to
    // broadcastDeviceList(), setMute with true to mute(true), becoming active to
    // refreshDeviceList(), and termination to endSessionAndDisconnect(true).
    EXPECT_EQ(casting->calls, (std::vector<std::string>{"broadcastDeviceList()", "mute(true)", "refreshDeviceList()",
                                                        "endSessionAndDisconnect(true)"}));
}

} // namespace
} // namespace quro
