// The bundled web client used as a person would, in the real web view against the fake media
// server: add the server, sign in, browse to a movie, play it, download it and play it offline,
// sign out. What the page hands to the native side is checked where it arrives; downloads run the
// application's real sync pass behind the page.
#include "webhost/AppDelegate.h"
#include "webhost/MyMainViewController.h"

#include "QuroKitModel/OfflineAction.h"
#include "QuroKitModel/OfflineDataController.h"
#include "companions/PlaybackIntentHandler.h"
#include "connection/AppSettings.h"
#include "connection/ConnectionManager.h"
#include "connection/KeychainHelper.h"
#include "connection/NativeCredentialsManager.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "playback/JSPlayerClient.h"
#include "playback/LocalJsPlayerEventHandler.h"
#include "playback/NumberObject.h"
#include "playback/PlayerEventHandler.h"
#include "support/FakeDiscoveredServers.h"
#include "support/FakeMediaLibrary.h"
#include "support/OfflineStoreTesting.h"
#include "support/RealInput.h"
#include "support/RawHttpClient.h"
#include "support/SilentPagePlayback.h"
#include "support/TcpForwarder.h"
#include "support/TestAudio.h"
#include "support/TestDataRoot.h"
#include "sync/DownloadManager.h"
#include "sync/LocalAssetManager.h"
#include "sync/NativeSync.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"
#include "webhost/PageHostTest.h"
#include "support/FileBytes.h"
#include "support/InflatingBody.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;

/// What the fake server sends for every stream and synced file.
constexpr std::string_view kFilmBytes = "the bytes of a film";

// The media file holds kFilmBytes and lives under this test's data root. The ofstream is a
// temporary, closed at the end of its statement, so the file is complete before the options go to
// a library that serves it.
testing::FakeMediaLibrary::Options servingMedia(const testing::TestDataRoot& root) {
    testing::FakeMediaLibrary::Options options;
    options.mediaFile = root.path() / "served-media.bin";
    std::ofstream(*options.mediaFile, std::ios::binary) << kFilmBytes;
    return options;
}

// The discovery reply carries this MAC, and the Wake-on-LAN test expects it in the native
// handler's log line.
constexpr const char* kMacAddress = "00:11:22:aa:bb:cc";

/// The fake server as it answers a discovery on the local network.
std::string discoveryReply(const testing::FakeQuroServer& server, const testing::FakeMediaLibrary& library) {
    // The fixture's FakeServers answers discovery with this text; Name and Address are what the
    // list of found servers shows, and MacAddress is what makes the known server wakeable.
    return json::Value({{"Address", server.baseUrl()}, {"Id", library.options().serverId},
                        {"Name", "Fake Quro on the shelf"}, {"MacAddress", kMacAddress}})
        .dump();
}

/// "HH:MM" of `msSince1970` in local time, as a person reads the moment a retry began; "HH:MM:SS"
/// `withSeconds`.
std::string clockTime(std::int64_t msSince1970, bool withSeconds = false) {
    // Integer division drops the milliseconds. localtime_r renders in the machine's time zone, as
    // the page does, so expected texts built here match what the page shows.
    const std::time_t seconds = static_cast<std::time_t>(msSince1970 / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    // Room for "HH:MM:SS" and its terminating NUL, 9 bytes, with some to spare.
    char text[12];
    if (withSeconds)
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    else
        std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}

/// Keeps the page's word on which video's Next plays an episode, as it arrived.
class VideoNextRecorder : public MediaSession {
public:
    // Each call to setVideoHasNext, in order of arrival, with the item id and whether it has a
    // next episode.
    std::vector<std::pair<std::string, bool>> words;

    void updateMediaSession(const MediaSessionUpdate&) override {}
    void hideMediaSession() override {}
    void setVideoHasNext(const std::string& itemId, bool hasNext) override { words.emplace_back(itemId, hasNext); }
};

/// Keeps what the page asks of playback, as the bodies arrived.
class PlaybackRecorder : public testing::SilentPagePlayback {
public:
    std::vector<json::Value> videos;
    std::vector<json::Value> audios;
    std::vector<std::pair<std::string, json::Value>> commands;
    /// How many commands had come when each video was asked for.
    std::vector<std::size_t> commandsBeforeVideo;

    // Every argument is kept as JSON so tests can compare bodies. An absent optional is stored as
    // "", which is why a local play's posterUrl compares equal to "".
    void playVideo(const std::optional<std::string>& url, bool isLocal, const std::optional<std::string>& itemId,
                   const std::optional<std::string>& itemJson, const std::optional<std::string>& mediaSourceJson,
                   bool isTranscoding, std::int64_t startPosMs, std::int32_t videoStreamIndex,
                   std::int32_t audioStreamIndex, std::int32_t subtitleStreamIndex,
                   const std::optional<std::string>& posterUrl) override {
        // Recorded before the video itself, so commandsBeforeVideo[n] is the number of commands
        // that had come before video n was asked for.
        commandsBeforeVideo.push_back(commands.size());
        videos.push_back({{"path", url.value_or("")},
                          {"isLocal", isLocal},
                          {"itemId", itemId.value_or("")},
                          {"itemJson", itemJson.value_or("")},
                          {"mediaSourceJson", mediaSourceJson.value_or("")},
                          {"isTranscoding", isTranscoding},
                          {"startPosMs", startPosMs},
                          {"videoStreamIndex", videoStreamIndex},
                          {"audioStreamIndex", audioStreamIndex},
                          {"subtitleStreamIndex", subtitleStreamIndex},
                          {"posterUrl", posterUrl.value_or("")}});
    }
    void playAudio(const std::optional<std::string>& items, bool isLocal,
                   const std::optional<std::string>& mediaSourceJson, std::int32_t atStartIndex,
                   std::int64_t atStartPosMs) override {
        audios.push_back({{"items", items.value_or("")},
                          {"isLocal", isLocal},
                          {"mediaSourceJson", mediaSourceJson.value_or("")},
                          {"startIndex", atStartIndex},
                          {"startPosMs", atStartPosMs}});
    }
    void execute(const std::string& name, const json::Value& argument) override { commands.emplace_back(name, argument); }
    /// The commands a person gave, without the subtitle placement that follows the controls.
    std::vector<std::pair<std::string, json::Value>> personsCommands() const {
        std::vector<std::pair<std::string, json::Value>> result;
        for (const auto& command : commands)
            if (command.first != "setSubtitleClearance")
                result.push_back(command);
        return result;
    }
    /// The share of the view's height the subtitles were last told to keep clear; none before.
    std::optional<double> subtitleClearance() const {
        // Walks from the latest command back, skipping any clearance whose argument is not a
        // number, so the answer is the placement last in force.
        for (auto at = commands.rbegin(); at != commands.rend(); ++at)
            if (at->first == "setSubtitleClearance" && at->second.is_number())
                return at->second.get<double>();
        return std::nullopt;
    }
};

// Each test starts the real application in its web view with a recording playback and media
// session, a test server with a media library, and a discovery answer that names that server.
class WebClientTest : public testing::PageHostTest {
protected:
    void SetUp() override {
        // The base set-up must succeed before an application can be started on it; a fatal failure
        // there stops the test here.
        ASSERT_NO_FATAL_FAILURE(PageHostTest::SetUp());
        launch(testing::HeldLoopbackPort().port());
    }

    /// Starts the application as the user does, its loopback server from `basePort`.
    void launch(std::uint16_t basePort) {
        MyMainViewController::Options options;
        // Every playback the application makes is this one recorder, so tests read all play
        // requests in one place, also across restarts.
        options.makePlayback = [this](MyMainViewController&) { return playback; };
        options.makeMediaSession = [this](MyMainViewController&) { return videoNext; };
        // Records the item first, then does what the application's own deletion does, so tests see
        // which items were deleted and the files really go.
        options.deleteLocalFiles = [this](const std::shared_ptr<LocalItem>& item) {
            deletedFiles.push_back(item->itemId());
            // As the application does: a download under way would put the file back.
            if (const auto& path = item->localPath())
                downloads->cancelDownloadForLocalPath(*path);
            LocalAssetManager::deleteLocalFiles(item, OfflineDataController::shared());
        };
        // Timers run on the ManualScheduler, so tests move time by hand, and discovery goes to the
        // FakeServers port instead of the network.
        startApplication(std::move(options), {.basePort = basePort, .clock = &clock, .discoveryPort = network.port()});
    }

    // Sync messages the page posted, in order of arrival; tests look for startSync and itemStates
    // among them.
    void heardSyncMessage(const ScriptMessage& message) override { syncMessages.push_back(message.body); }
    void startingSyncRun() override { ++syncRunsStarted; }
    // Alerts are stored under alertsMutex, which the code that reads them takes too.
    void alerted(const std::string& text) override {
        std::lock_guard lock(alertsMutex);
        alerts.push_back(text);
    }

    /// Quits the application and starts it again, its loopback server from the port its page was
    /// served from.
    void restart() {
        // Read while the application still runs, so the restarted page is served from the same
        // origin and finds the storage it left there.
        const std::uint16_t basePort = delegate->webServer()->port();
        quitApplication();
        launch(basePort);
    }

    /// Lets `ms` milliseconds pass in the page, past events that might still come.
    bool letPass(int ms) {
        // Measured with the page's own clock, so the wait also lets the page's timers and events
        // run. Returns false when waitFor gives up first.
        evaluate("window.passFrom = performance.now(); 0");
        return waitFor("performance.now() - window.passFrom > " + std::to_string(ms));
    }

    /// Presses `press` on the video playing: it plays `plays`, or with none starts the video
    /// again and plays no other one. Then stops the player.
    void expectPressPlays(const std::function<void()>& press, const char* plays) {
        // Counts taken before the press, so only what the press brings is compared.
        const auto videos = playback->videos.size();
        const auto commands = playback->personsCommands().size();
        press();
        if (plays) {
            ASSERT_TRUE(MainQueue::runUntil([&] { return playback->videos.size() > videos; }, kTimeout));
            EXPECT_EQ(playback->videos.back()["itemId"], plays);
        } else {
            // With nothing to play the press must start the video again: the first new command of
            // a person is setPosition 0, and half a second more shows that no video followed.
            ASSERT_TRUE(MainQueue::runUntil([&] { return playback->personsCommands().size() > commands; }, kTimeout));
            EXPECT_EQ(playback->personsCommands().back(), (std::pair<std::string, json::Value>{"setPosition", 0}));
            EXPECT_TRUE(letPass(500));
            EXPECT_EQ(playback->videos.size(), videos) << "no other video";
        }
        // Stopped and hidden, so the next case starts with no player open.
        evaluate("QuroApp.player.stop(); 0");
        ASSERT_TRUE(waitFor("document.getElementById('videoControls').hidden"));
    }

    /// Answers every request for the user's items with `reply`, after `delay`.
    void answerItemsWith(const json::Value& reply, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        // The page is served from loopback and reads the server from another origin, so the reply
        // allows any origin or the page could not read it.
        server.route("GET", std::string("/quro/Users/") + testing::FakeMediaLibrary::kUserId + "/Items",
                     testing::FakeReply(200, json::serialize(reply))
                         .withHeader("Access-Control-Allow-Origin", "*")
                         .withContentType("application/json")
                         .withDelay(delay));
    }

    /// From the first start to the libraries of the signed-in user, on this test's server or the
    /// one at `address`.
    void addServerAndSignIn(const std::string& address = {}) {
        // An empty address means this test's own server; the password always comes from the
        // library's options.
        PageHostTest::addServerAndSignIn(address.empty() ? server.baseUrl() : address, library.options().password);
    }

    /// The server answers `views` with one library again: Retry on the problem shown shows it.
    void retryOnceTheLibrariesAnswer(const std::string& views) {
        // One library instead of the usual three marks that the view shown is the retried answer
        // and not an earlier one.
        server.route("GET", views,
                     testing::FakeReply(200, R"({"Items":[{"Id":"lib-movies","Name":"Movies","Type":"CollectionFolder",)"
                                             R"("CollectionType":"movies"}],"TotalRecordCount":1})")
                         .withHeader("Access-Control-Allow-Origin", "*")
                         .withContentType("application/json"));
        click(".problem button.retry");
        ASSERT_TRUE(waitFor("document.querySelectorAll('#libraries .library').length === 1"));
        EXPECT_EQ(evaluate("!!document.querySelector('.problem')"), "false");
    }

    /// Downloads `itemId` as a person does, from its details page through the real sync pass;
    /// answers its file, which lands at `localPath` under Documents.
    std::filesystem::path downloadFromDetails(const std::string& itemId, const std::string& localPath) {
        // jsStringLiteral keeps the id one quoted string inside the script, whatever characters it
        // holds.
        evaluate("location.hash = " + jsStringLiteral("#/item/" + itemId) + "; 0");
        click("#downloadButton");
        // localPath starts with "/", and filesystem's operator/ would take it as absolute and drop
        // the Documents prefix, so the slash is cut first.
        const auto file = dataRoot.path() / "Documents" / localPath.substr(1);
        // Done only when the store marks the item Completed and its file exists, since the row can
        // be written before the file lands.
        EXPECT_TRUE(MainQueue::runUntil([&] { return downloaded({itemId}) && std::filesystem::exists(file); }, kTimeout))
            << itemId << " was not downloaded";
        return file;
    }

    static OfflineDataController& store() { return OfflineDataController::shared(); }

    /// Every one of `itemIds` is downloaded. The folder that holds them counts for nothing: it is
    /// stored as downloaded as soon as the first of them arrives.
    bool downloaded(const std::vector<std::string>& itemIds) {
        // all_of over an empty list is true, so callers always name the items they wait for.
        return std::ranges::all_of(itemIds, [&](const std::string& id) {
            const auto row = store().getLocalItem(library.options().serverId, id);
            return row && row->status() == SyncJobStatus::Completed;
        });
    }

    /// The offline actions the store keeps for `serverId`.
    static std::vector<std::shared_ptr<OfflineAction>> keptOffline(const std::string& serverId) {
        std::vector<std::shared_ptr<OfflineAction>> actions;
        // The actions are read inside performAndWait, the store's call for running work on it and
        // waiting for the result.
        store().performAndWait([&] { actions = store().getOfflineActions(serverId); });
        return actions;
    }

    /// Plays `itemId` from its details, as a person does; the engine starts its file.
    void playFromDetails(LocalJsPlayerEventHandler& engine, const std::string& itemId) {
        const auto before = playback->videos.size();
        ASSERT_TRUE(goTo("#/item/" + itemId, "document.getElementById('playButton')"));
        click("#playButton");
        ASSERT_TRUE(MainQueue::runUntil([&] { return playback->videos.size() > before; }, kTimeout));
        // The three engine events, in this order, tell the page the video started, loaded and
        // shows pictures; tests that check a playing player need all three.
        engine.onEvent("start-file");
        engine.onEvent("file-loaded");
        engine.onEvent("playback-restart");
    }

    /// Plays `itemId` from its details until the player stands at 0:22.
    void playTo22Seconds(LocalJsPlayerEventHandler& engine, const std::string& itemId) {
        ASSERT_NO_FATAL_FAILURE(playFromDetails(engine, itemId));
        // 22000 ms reads 0:22; stop reports then carry 22000 × 10000 = 220000000 ticks, the figure
        // later tests compare.
        engine.onPropertyChange("time-pos", NumberObject(22000.0));
        ASSERT_TRUE(waitFor("document.getElementById('videoTime').textContent.indexOf('0:22') === 0"));
    }

    /// Closes the window as the window manager's close button does; true once it is gone.
    bool closeWindow() {
        // gtk_window_close asks the window to close as its close button does, so the application's
        // own closing runs in full.
        gtk_window_close(GTK_WINDOW(delegate->window()));
        // The delegate's window is null once it has gone.
        return MainQueue::runUntil([&] { return delegate->window() == nullptr; }, kTimeout);
    }

    /// Hands the page the native side's list of item states, as the native side does.
    void reportItemStates(const json::Value& states) {
        // Calls the page's LocalSync.onItemStates with the list, as a report from the native side
        // would.
        host->respondToWebview("LocalSync.onItemStates(" + json::serialize(states) + ");");
    }

    /// Presses and releases `keyval` on the keyboard, as the window system delivers it to the web view.
    void pressKey(guint keyval) {
        // The view takes the focus first so the synthetic key goes to it.
        GtkWidget* view = GTK_WIDGET(host->wkWebView());
        gtk_widget_grab_focus(view);
        GdkDisplay* display = gtk_widget_get_display(view);
        for (const auto type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* event = gdk_event_new(type);
            // The event holds its own reference to the window, released by gdk_event_free together
            // with the rest of the event.
            event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
            // Marked as sent by a program rather than by the window system itself.
            event->key.send_event = TRUE;
            event->key.time = GDK_CURRENT_TIME;
            event->key.keyval = keyval;
            // The text a key types, as the window system hands it with the event (input methods read it).
            gchar text[8] = {};
            // gdk_keyval_to_unicode gives 0 for keys with no character; those and control
            // characters below 0x20 carry empty text, so only printable keys type something.
            if (const gunichar character = gdk_keyval_to_unicode(keyval); character >= 0x20)
                event->key.length = g_unichar_to_utf8(character, text);
            // Copied, because gdk_event_free frees the event's string.
            event->key.string = g_strdup(text);
            GdkKeymapKey* keys = nullptr;
            gint count = 0;
            // The keymap supplies the hardware keycode and group of the first key that produces
            // the keyval; a keyval with no key leaves both at 0.
            if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) &&
                count > 0) {
                event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
                event->key.group = static_cast<guint8>(keys[0].group);
            }
            g_free(keys);
            // A device from the display's seat, so the event passes as one from the keyboard.
            gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
            gtk_widget_event(view, event);
            gdk_event_free(event);
        }
    }

    /// Where the pointer meets the element `selector` finds in the web view: `across` percent of its
    /// width from its left edge, halfway down; none when there is no such element.
    std::optional<std::pair<double, double>> pointOf(const std::string& selector, int across = 50) {
        // The point is worked out in the page. The script gives null when the selector finds
        // nothing, and value_or("null") covers an evaluation that returned nothing, so both end as
        // nullopt.
        const auto at = json::parse(evaluate("(function(){var node = document.querySelector(" + jsStringLiteral(selector) +
                                             "); if (!node) return null; var box = node.getBoundingClientRect();"
                                             "return [box.left + box.width * " + std::to_string(across) +
                                             " / 100, box.top + box.height / 2];})()")
                                        .value_or("null"));
        if (!at.is_array())
            return std::nullopt;
        return std::pair{at[0].get<double>(), at[1].get<double>()};
    }

    /// The native side still knows the one server, without its token.
    bool signedOutNatively() {
        // Exactly one server, without AccessToken or UserId, still at this test's address: known,
        // but signed out.
        const auto servers = storedCredentials()["Servers"];
        return servers.size() == 1 && !servers[0].contains("AccessToken") && !servers[0].contains("UserId") &&
               servers[0].value("ManualAddress", std::string()) == server.baseUrl();
    }

    json::Value storedCredentials() {
        // Read from the keychain entry the native credentials manager uses; a null value when
        // nothing is stored yet.
        const auto text = KeychainHelper::getValueForKey(NativeCredentialsManager::credentialsKey);
        return text ? json::parse(*text) : json::Value();
    }

    // Order matters: dataRoot belongs to PageHostTest, whose members are built before these, so
    // servingMedia can use its path. server is built before library, which is given it, and both
    // before network, whose discovery reply reads them.
    platform::ScopedLogCapture logs;
    /// The application's clock (push registration, background fetches).
    platform::ManualScheduler clock;
    testing::FakeQuroServer server;
    testing::FakeMediaLibrary library{server, servingMedia(dataRoot)};
    testing::FakeServers network{{discoveryReply(server, library)}};
    std::shared_ptr<PlaybackRecorder> playback = std::make_shared<PlaybackRecorder>();
    std::shared_ptr<VideoNextRecorder> videoNext = std::make_shared<VideoNextRecorder>();
    std::vector<json::Value> syncMessages;
    /// Sync runs the application started (not those the page asked for).
    int syncRunsStarted = 0;
    std::vector<std::string> deletedFiles;
    std::mutex alertsMutex;
    std::vector<std::string> alerts;
};

// The first sign-in, as a person does it: a wrong password refused in words, then the right one,
// checked at the server, in the native credentials and in what the page shows and sends.
TEST_F(WebClientTest, AWrongPasswordIsRefusedAndTheRightOneSignsInAndReachesTheNativeSide) {
    ASSERT_TRUE(waitFor("location.hash === '#/connect'"));
    // A person reads this application's name; servers are told the client's fixed one (below).
    EXPECT_TRUE(waitFor("document.getElementById('appName').textContent === 'Quro for Linux'")) << text("#appName");
    // Typed without a scheme: the page has to assume one.
    type("#serverAddress", "127.0.0.1:" + std::to_string(server.port()));
    submit("#addServerForm");
    ASSERT_TRUE(waitFor("location.hash.indexOf('#/signin/') === 0")) << text("#connectStatus");

    // A wrong password must be refused with words and leave the person where they are.
    signIn("not the password");
    ASSERT_TRUE(waitFor("document.getElementById('signInStatus').textContent.indexOf('Wrong') === 0"));
    // text() returns the element's text as JSON, hence the quotes in every expected text.
    EXPECT_EQ(text("#signInStatus"), "\"Wrong user name or password.\"");
    EXPECT_EQ(evaluate("location.hash.indexOf('#/signin/')"), "0") << "still asking";

    signIn(library.options().password);
    // The three libraries, in the library's own order.
    ASSERT_TRUE(waitFor("document.querySelectorAll('#libraries .library').length === 3")) << text("#signInStatus");
    EXPECT_EQ(text("#libraries"), "\"MoviesShowsMusic\"");

    // Keeps the last sign-in request, the one that was accepted.
    std::optional<testing::RecordedRequest> signInRequest;
    for (const auto& request : server.requests())
        if (request.method == "POST" && request.path == "/quro/Users/AuthenticateByName")
            signInRequest = request;
    ASSERT_TRUE(signInRequest);
    // The body carries the user name and password from the library's options, under these two keys
    // only.
    EXPECT_EQ(json::parse(signInRequest->body), json::parse(R"({"Username":"alice","Pw":"wonderland"})"));
    const auto authorization = signInRequest->header("X-Quro-Authorization").value_or("");
    // The header names the device with the client name servers know, and no token yet: it still
    // ends with an empty Token=.
    EXPECT_EQ(authorization.rfind("Corvandel Device=", 0), 0u) << authorization;
    EXPECT_NE(authorization.find(",Client=Quro for iOS,"), std::string::npos) << authorization;
    EXPECT_EQ(authorization.substr(authorization.size() - 7), ",Token=") << "no token before signing in";

    // The native side knows the server, its address and token, for sync and the companions.
    ASSERT_TRUE(MainQueue::runUntil([&] { return !storedCredentials().is_null(); }, kTimeout));
    // Read once the native side holds the sign-in, which reaches it after the page has it.
    const auto credentials = storedCredentials();
    ASSERT_EQ(credentials["Servers"].size(), 1u) << credentials.dump();
    const auto& known = credentials["Servers"][0];
    EXPECT_EQ(known["Id"], library.options().serverId);
    EXPECT_EQ(known["AccessToken"], testing::FakeMediaLibrary::kAccessToken);
    EXPECT_EQ(known["UserId"], testing::FakeMediaLibrary::kUserId);
    EXPECT_EQ(known["ManualAddress"], server.baseUrl());
    EXPECT_EQ(known["LastConnectionMode"], 3);
    EXPECT_TRUE(known["DateLastAccessed"].is_number());
    EXPECT_EQ(known["UserName"], "alice") << "the user's name survives a page that lost its storage";

    // Every request the page made carries the token in its header only, never in a query.
    for (const auto& request : server.requests())
        EXPECT_EQ(request.query.find(testing::FakeMediaLibrary::kAccessToken), std::string::npos)
            << "the page's own requests carry the token in the header only: " << request.path;

    // The about list shows this application's own name, and no part of the page shows the client
    // name sent to servers.
    EXPECT_TRUE(goTo("#/settings", "Array.prototype.some.call(document.querySelectorAll('dl.about dd'),"
                                   " function (dd) { return dd.textContent === 'Quro for Linux'; })"));
    EXPECT_EQ(evaluate("document.body.textContent.indexOf('Quro for iOS')"), "-1");
}

// A server found on the network is added and signed in to, then woken from the known-server list
// through the native Wake-on-LAN handler; a failed send reported back turns the status into an
// error.
TEST_F(WebClientTest, AServerFoundOnTheNetworkIsAddedAndAKnownOneWithAMacAddressIsWoken) {
    ASSERT_TRUE(waitFor("location.hash === '#/connect'"));
    // Discovery runs by itself once the connect view opens; one answer gives one entry.
    ASSERT_TRUE(waitFor("document.querySelectorAll('#foundServers .server').length === 1"));
    ASSERT_FALSE(network.requests.empty());
    // The probe sent is ServerDiscovery's request text.
    EXPECT_EQ(network.requests.front(), ServerDiscovery::request);
    EXPECT_EQ(text("#foundServers .server-name"), "\"Fake Quro on the shelf\"");
    EXPECT_EQ(text("#foundServers .server-address"), "\"" + server.baseUrl() + "\"");
    EXPECT_EQ(evaluate("document.querySelectorAll('#knownServers .server').length"), "0");

    // Adding a found server leads to its sign-in, as a typed address does.
    click("#foundServers .server button.primary"); // "Add"
    ASSERT_TRUE(waitFor("location.hash.indexOf('#/signin/') === 0")) << text("#connectStatus");
    signIn(library.options().password);
    ASSERT_TRUE(waitFor("document.querySelectorAll('#libraries .library').length === 3")) << text("#signInStatus");
    ASSERT_TRUE(MainQueue::runUntil([&] { return storedCredentials()["Servers"].size() == 1; }, kTimeout));
    const auto known = storedCredentials()["Servers"][0];
    EXPECT_EQ(known["Id"], library.options().serverId);
    // Found on the network, the address is kept as LocalAddress.
    EXPECT_EQ(known["LocalAddress"], server.baseUrl());
    EXPECT_EQ(known["LastConnectionMode"], 1) << "found on the local network";

    // Back on connect, the signed-in server is known and has a wake control, since discovery gave
    // its MAC.
    ASSERT_TRUE(goTo("#/connect", "document.querySelectorAll('#knownServers .server').length === 1"));
    click("#knownServers .server button.wake");
    ASSERT_TRUE(waitFor("document.getElementById('connectStatus').textContent.indexOf('Wake-up') === 0"))
        << text("#connectStatus");
    // The status names the server and says the signal went.
    EXPECT_EQ(text("#connectStatus"), "\"Wake-up signal sent to Fake Quro. It may take a minute to start.\"");
    EXPECT_EQ(evaluate("document.getElementById('connectStatus').classList.contains('error')"), "false");
    // The native handler sent the magic packet for the server's MAC address (here to loopback).
    EXPECT_EQ(logs.sink().messages("WakeOnLan"),
              std::vector<std::string>{std::string("WOL packet sent to Broadcast Address: 127.0.0.1 MAC Address: ") +
                                       kMacAddress});

    // The native side's answer for a failed send, in the shape the handler's script passes; the
    // page must switch to its error message.
    host->respondToWebview(std::string("onWolStatus({\"MacAddress\":\"") + kMacAddress + "\",\"Port\":9,\"success\":false});");
    ASSERT_TRUE(waitFor("document.getElementById('connectStatus').classList.contains('error')"));
    EXPECT_EQ(text("#connectStatus"), "\"The wake-up signal could not be sent to Fake Quro.\"");
}

// Each wrong address gets its own message and keeps the person on the connect view: another
// scheme, a server that answers with a web page instead of the expected reply, and a port nobody
// answers on.
TEST_F(WebClientTest, AnAddressThatIsNoServerGetsAClearMessage) {
    // Another server answers the status address with HTML instead of the JSON the page expects.
    testing::FakeQuroServer other;
    other.route("GET", "/quro/system/info/public", testing::FakeReply(200, "<html>router</html>").withContentType("text/html"));
    // The third address uses a port taken from HeldLoopbackPort for the length of this
    // declaration, so nothing listens there afterwards.
    const struct {
        std::string address;
        std::string message;
    } cases[] = {
        {"ftp://example.com", "Only http and https addresses can be used."},
        {other.baseUrl(), "The address answers, but not as a Quro server."},
        {"http://127.0.0.1:" + std::to_string(testing::HeldLoopbackPort().port()), "No server answers at that address."},
    };
    ASSERT_TRUE(waitFor("location.hash === '#/connect'"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // Cleared so each address's message is its own and not the last one left standing.
        evaluate("document.getElementById('connectStatus').textContent = ''; 0");
        type("#serverAddress", c.address);
        submit("#addServerForm");
        ASSERT_TRUE(waitFor("document.getElementById('connectStatus').classList.contains('error')"));
        EXPECT_EQ(text("#connectStatus"), "\"" + c.message + "\"");
        // Every refusal keeps the person on the connect view.
        EXPECT_EQ(evaluate("location.hash"), "\"#/connect\"");
    }
}

// A library opened from the start view takes its name from there, with no request for the library
// itself; loaded straight at its address it has to ask, and asks once.
TEST_F(WebClientTest, ALibraryOpenedFromTheStartViewTakesItsNameFromItAndIsAskedForOnlyWhenOpenedByAddress) {
    // Counts reads of the library item itself, which the page needs only to learn its name.
    const auto libraryReads = [&] {
        int reads = 0;
        for (const auto& request : server.requests())
            reads += request.method == "GET" && request.path.ends_with("/Items/lib-movies");
        return reads;
    };
    addServerAndSignIn();
    click("#libraries .library[data-id='lib-movies']");
    ASSERT_TRUE(waitFor("document.querySelector(\".tile[data-id='movie-0']\")"));
    EXPECT_EQ(text(".view-head h1"), "\"Movies\"");
    // Opened from the start view, the name comes from the list already shown.
    EXPECT_EQ(libraryReads(), 0) << "the start view already named it";

    // Reloaded on the library's address, no start view has listed it.
    evaluate("window.beforeReload = true; 0");
    // A mark set before the reload is missing from the new document, so the waits below cannot be
    // met by the old page.
    webkit_web_view_reload(host->wkWebView());
    ASSERT_TRUE(waitFor("!window.beforeReload && document.body.classList.contains('ready') && "
                        "document.querySelector(\".tile[data-id='movie-0']\")"));
    ASSERT_TRUE(waitFor("document.querySelector('.view-head h1').textContent === 'Movies'"));
    // Opened by address after the reload, the library is read exactly once.
    EXPECT_EQ(libraryReads(), 1);
}

// A library whose first page takes 1.5 s says it waits; left before its answer, that answer must
// draw nothing into the view that replaced it, whether or not the waiting message had shown.
TEST_F(WebClientTest, ALibraryWhoseFirstPageIsSlowSaysItWaitsAndLeavesNothingBehindWhenLeftBeforeIt) {
    addServerAndSignIn();
    // One movie in a page of its own, answered after 1.5 s.
    json::Value firstPage = json::Value::object();
    firstPage["Items"] = json::Value::array({library.item("movie-0")});
    firstPage["TotalRecordCount"] = 1;
    firstPage["StartIndex"] = 0;
    answerItemsWith(firstPage, std::chrono::milliseconds(1500));
    // Counts quro-grid-ready events, which a grid fires once its first page is drawn.
    evaluate("window.gridsReady = 0; window.addEventListener('quro-grid-ready', function () { window.gridsReady++; }); 0");

    click("#libraries .library[data-id='lib-movies']");
    // While the answer waits, the view says Loading….
    ASSERT_TRUE(waitFor("document.querySelector('.grid-view') && "
                        "document.querySelector('.message[role=status]').textContent === 'Loading\\u2026'"))
        << "a slow library says that it waits";
    ASSERT_TRUE(goTo("#/settings", "document.body.dataset.view === 'settings'"));
    // The settings view as it stands, to compare with after the slow answer has come.
    const auto settings = evaluate("document.getElementById('view').innerHTML");
    // Past the slow answer.
    ASSERT_TRUE(letPass(2000));
    EXPECT_EQ(evaluate("window.gridsReady"), "0");
    // The late answer drew nothing into the view that replaced the library.
    EXPECT_EQ(evaluate("document.getElementById('view').innerHTML"), settings) << "the left library added nothing";

    // Opened again and left before its answer, and before the moment it would say that it waits.
    evaluate("location.hash = '#/library/lib-movies?type=movies'; setTimeout(function () { location.hash = '#/settings'; }, 20); 0");
    // The second try left after 20 ms, before the waiting message and well before the 1.5 s
    // answer.
    ASSERT_TRUE(waitFor("location.hash === '#/settings' && document.body.dataset.view === 'settings'"));
    ASSERT_TRUE(letPass(2000));
    EXPECT_EQ(evaluate("!!document.querySelector('.grid-view')"), "false") << "a library left before its answer must not show later";
    EXPECT_EQ(evaluate("window.gridsReady"), "0");
}

// A link the page itself follows changes the view before its click returns; back, forward and hash
// changes render each view once, and a view that sends the page elsewhere while it is built leaves
// only the new view shown.
TEST_F(WebClientTest, ThePagesOwnLinksChangeTheViewAtOnceAndEveryOtherRoadRendersItOnce) {
    addServerAndSignIn();
    // Records the name of each view the page announces, in order.
    evaluate("window.views = []; window.addEventListener('quro-view', function (event) {"
             "  window.views.push(event.detail.name); }); 0");

    // Both halves run in one script, so the view and hash read are those the click left before the
    // page could handle any other event.
    EXPECT_EQ(evaluate("document.querySelector(\"#libraries .library[data-id='lib-movies']\").click();"
                       "document.body.dataset.view + ' ' + location.hash"),
              "\"library #/library/lib-movies?type=movies\"")
        << "a click on a link shows its view before the click returns";
    evaluate("history.back(); 0");
    ASSERT_TRUE(waitFor("document.body.dataset.view === 'home'"));
    ASSERT_TRUE(goTo("#/settings", "document.body.dataset.view === 'settings'"));
    evaluate("history.back(); 0");
    ASSERT_TRUE(waitFor("document.body.dataset.view === 'home'"));
    ASSERT_TRUE(letPass(300)) << "past the events that might still come for the last change";
    // Four changes, four renders: the click's view is not rendered again when its hashchange
    // arrives.
    EXPECT_EQ(evaluate("window.views.join(' ')"), "\"library home settings home\"");

    // A view that sends the page elsewhere while it is being made.
    evaluate("window.views = []; window.left = [];"
             "QuroApp.router.define('elsewhere', function () {"
             "  QuroApp.router.go('search');"
             "  return { leave: function () { window.left.push('elsewhere'); } };"
             "}); 0");
    // A route that sends the page to search while it is being built, and counts its own leave.
    ASSERT_TRUE(goTo("#/elsewhere", "document.body.dataset.view === 'search'"));
    ASSERT_TRUE(letPass(300));
    // Only search is announced, and elsewhere, which never showed, is still told it was left.
    EXPECT_EQ(evaluate("window.views.join(' ') + ' | ' + window.left.join(' ') + ' | ' + location.hash"),
              "\"search | elsewhere | #/search\"")
        << "the view it went to is the one shown, and the one it left is told so";
}

// Alt+arrows, the mouse's back and forward buttons, Backspace and Shift+Backspace, and the page's
// back control all move through history; in a text field Backspace edits instead.
TEST_F(WebClientTest, TheKeysAndMouseButtonsOfADesktopBrowserGoBackAndForward) {
    addServerAndSignIn();
    click("#libraries .library[data-id='lib-movies']");
    click(".tile[data-id='movie-1']");
    ASSERT_TRUE(waitFor("document.getElementById('itemName')"));
    // What the page hears of mouse buttons: the back and forward buttons stay the host's.
    evaluate("window.buttonsHeard = 0; ['mousedown', 'mouseup', 'auxclick', 'click'].forEach(function (name) {"
             "  document.addEventListener(name, function () { window.buttonsHeard++; }, true); }); 0");
    // Counted in the capture phase, so nothing inside the page can hide an event from the count.
    auto* view = GTK_WIDGET(host->wkWebView());
    // The steps alternate back and forward between the library and the item.
    const struct {
        const char* way;
        std::function<void()> act;
        const char* view;
    } steps[] = {
        {"Alt+Left", [&] { testing::pressKey(view, GDK_KEY_Left, GDK_MOD1_MASK); }, "library"},
        {"Alt+Right", [&] { testing::pressKey(view, GDK_KEY_Right, GDK_MOD1_MASK); }, "item"},
        {"the mouse's back button", [&] { testing::clickButton(view, 8, 300, 300); }, "library"},
        {"the mouse's forward button", [&] { testing::clickButton(view, 9, 300, 300); }, "item"},
        {"Backspace", [&] { testing::pressKey(view, GDK_KEY_BackSpace); }, "library"},
        {"Shift+Backspace", [&] { testing::pressKey(view, GDK_KEY_BackSpace, GDK_SHIFT_MASK); }, "item"},
        {"the back control", [&] { click("#backButton"); }, "library"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.way);
        step.act();
        ASSERT_TRUE(waitFor("document.body.dataset.view === '" + std::string(step.view) + "'"));
    }
    // The fixture's click() on the back control is the one event heard, so the mouse's back and
    // forward buttons reached no listener of the page.
    EXPECT_EQ(evaluate("window.buttonsHeard"), "1") << "only the back control's click";
    EXPECT_EQ(evaluate("location.hash"), "\"#/library/lib-movies?type=movies\"");

    // In a text field Backspace edits the text.
    click("#topBar .nav[data-view='search']");
    // Opening search puts the focus in its input, where the keys below land.
    ASSERT_TRUE(waitFor("document.activeElement === document.getElementById('searchInput')"));
    testing::pressKey(view, GDK_KEY_n);
    testing::pressKey(view, GDK_KEY_o);
    testing::pressKey(view, GDK_KEY_BackSpace);
    // Backspace removed the o instead of going back.
    ASSERT_TRUE(waitFor("document.getElementById('searchInput').value === 'n'"));
    ASSERT_TRUE(letPass(300));
    // Still search, past the time a late navigation would take.
    EXPECT_EQ(evaluate("document.body.dataset.view"), "\"search\"");
}

// Loaded straight onto an item, the page has no history entry of its own before it; its back
// control must still lead home, without the new document being taken for a crash and reloaded.
TEST_F(WebClientTest, TheBackControlOfAViewThePageOpenedFirstLeadsHome) {
    addServerAndSignIn();
    // The page loaded again straight onto an item: no entry of its own lies before it.
    const auto page = json::parse(evaluate("location.href.split('#')[0]").value_or("\"\"")).get<std::string>();
    // The added query makes this a new document load rather than a hash change, so history holds
    // nothing of this page before the item.
    webkit_web_view_load_uri(host->wkWebView(), (page + (page.find('?') == std::string::npos ? "?" : "&") +
                                                 "again=1#/item/movie-1").c_str());
    ASSERT_TRUE(waitFor("location.search.indexOf('again') >= 0 && document.getElementById('itemName') && "
                        "document.activeElement.id === 'playButton'"));
    click("#backButton");
    // Log lines about the web view's navigations and crashes, printed only when the wait fails.
    const auto navigations = [&] {
        std::string lines;
        for (const auto& message : logs.sink().messages())
            if (message.find("webView:") != std::string::npos || message.find("crash") != std::string::npos ||
                message.find("Terminated") != std::string::npos)
                lines += message + "\n";
        return lines;
    };
    ASSERT_TRUE(waitFor("document.body.dataset.view === 'home'"))
        << evaluate("location.href + ' ' + JSON.stringify(history.state) + ' ' + document.body.dataset.view").value_or("")
        << "\n" << navigations();
    // The back control led to the home view.
    EXPECT_EQ(evaluate("location.hash"), "\"#/home\"");
    EXPECT_TRUE(waitFor("document.querySelectorAll('#libraries .library').length === 3"));
    EXPECT_FALSE(logs.sink().contains("WkWebView crash detected, recovering... "))
        << "the new page, without its title while it loaded, was taken for a crash and reloaded";
}

// A grid of 400 movies moves by End, Home and the page keys, keeping the focused tile in view;
// Return opens a tile and plays from its details, and Alt+Left back finds the same tile focused at
// the same scroll offset.
TEST_F(WebClientTest, TheGridMovesByTheKeysAndGoingBackToItFindsItsPlaceAndFocusAgain) {
    testing::FakeQuroServer big;
    // A second server with a library of 400 movies, so the grid spans many pages of items.
    testing::FakeMediaLibrary::Options options = servingMedia(dataRoot);
    options.movieCount = 400;
    testing::FakeMediaLibrary bigLibrary(big, options);
    addServerAndSignIn(big.baseUrl());
    click("#libraries .library[data-id='lib-movies']");
    ASSERT_TRUE(waitFor("document.querySelector(\".tile[data-id='movie-0'] img[src]\")"));
    auto* view = GTK_WIDGET(host->wkWebView());
    // The focused element's id as JSON text, "null" when it has none.
    const auto focusedId = [&] { return evaluate("document.activeElement.dataset.id || null").value_or(""); };
    const std::string scroller = "document.querySelector('.grid-scroller')";
    // True when the focused tile lies wholly inside the scroller's box.
    const std::string inView = "(function(){var t=document.activeElement.getBoundingClientRect(),"
                               "s=" + scroller + ".getBoundingClientRect();return t.top>=s.top&&t.bottom<=s.bottom;})()";

    // End goes to the last tile and scrolls to the bottom, within a pixel.
    testing::pressKey(view, GDK_KEY_End);
    ASSERT_TRUE(waitFor("document.activeElement.dataset.id === 'movie-399'")) << focusedId();
    EXPECT_EQ(evaluate(inView), "true");
    EXPECT_EQ(evaluate(scroller + ".scrollTop + " + scroller + ".clientHeight >= " + scroller + ".scrollHeight - 1"), "true");
    testing::pressKey(view, GDK_KEY_Home);
    ASSERT_TRUE(waitFor("document.activeElement.dataset.id === 'movie-0'")) << focusedId();
    EXPECT_EQ(evaluate(scroller + ".scrollTop"), "0");
    // Page Down moves to another tile and scrolls away from the top.
    testing::pressKey(view, GDK_KEY_Page_Down);
    ASSERT_TRUE(waitFor("document.activeElement.dataset.id !== 'movie-0' && document.activeElement.classList.contains('tile')"));
    EXPECT_EQ(evaluate(inView), "true");
    EXPECT_EQ(evaluate(scroller + ".scrollTop > 0"), "true");
    testing::pressKey(view, GDK_KEY_Page_Up);
    ASSERT_TRUE(waitFor("document.activeElement.dataset.id === 'movie-0'")) << focusedId();

    // A tile far down (past the first page of items), opened with Return; Return there plays.
    // Each key is waited for: the page takes them in its own time.
    testing::pressKey(view, GDK_KEY_End);
    // Each key is awaited before the next, as the comment above says.
    ASSERT_TRUE(waitFor("document.activeElement.dataset.id === 'movie-399'")) << focusedId();
    // Two Page Ups from the end, each confirmed by the focused id changing.
    for (int page = 0; page < 2; ++page) {
        const auto before = focusedId();
        testing::pressKey(view, GDK_KEY_Page_Up);
        ASSERT_TRUE(waitFor("document.activeElement.classList.contains('tile') && "
                            "JSON.stringify(document.activeElement.dataset.id) !== " + jsStringLiteral(before)));
    }
    // movie-N: the digits start at index 6. Between 100 and 390, the tile lies past the first page
    // of items yet away from the end.
    const auto chosen = json::parse(focusedId()).get<std::string>();
    ASSERT_LT(std::stoi(chosen.substr(6)), 390) << chosen;
    ASSERT_GE(std::stoi(chosen.substr(6)), 100) << chosen;
    // The scroll offset before opening, compared when coming back.
    const auto top = evaluate(scroller + ".scrollTop");
    // Return opens the tile's details, where the play button takes the focus and a second Return
    // plays.
    testing::pressKey(view, GDK_KEY_Return);
    ASSERT_TRUE(waitFor("location.hash === '#/item/" + chosen + "' && document.getElementById('itemName')"));
    ASSERT_TRUE(waitFor("document.activeElement.id === 'playButton'"));
    testing::pressKey(view, GDK_KEY_Return);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout));
    EXPECT_EQ(playback->videos.front()["itemId"], chosen);
    ASSERT_TRUE(waitFor("!document.getElementById('videoControls').hidden"));
    // Escape closes the player and, as the next check shows, nothing else.
    testing::pressKey(view, GDK_KEY_Escape);
    ASSERT_TRUE(waitFor("document.getElementById('videoControls').hidden")) << "Escape closes the player";
    EXPECT_EQ(evaluate("location.hash"), "\"#/item/" + chosen + "\"") << "and only the player";

    // Alt+Left returns to the grid, which must focus the same tile at the same offset.
    testing::pressKey(view, GDK_KEY_Left, GDK_MOD1_MASK);
    ASSERT_TRUE(waitFor("document.body.dataset.view === 'library' && document.activeElement.dataset.id === '" + chosen + "'"))
        << focusedId();
    EXPECT_EQ(evaluate(scroller + ".scrollTop"), top);
    EXPECT_EQ(evaluate(inView), "true");

    // Opened afresh from the start view, the library starts at its top.
    click("#topBar .nav[data-view='home']");
    // A fresh open from the start view does not reuse the place kept for going back.
    click("#libraries .library[data-id='lib-movies']");
    ASSERT_TRUE(waitFor("document.querySelector(\".tile[data-id='movie-0']\")"));
    EXPECT_EQ(evaluate(scroller + ".scrollTop"), "0");
}

// With the audio bar and its queue panel open, Escape closes only the panel: the item and the bar
// stay.
TEST_F(WebClientTest, EscapeClosesAnOpenPanelAndLeavesTheViewWhereItIs) {
    addServerAndSignIn();
    evaluate("location.hash = '#/item/album-0'; 0");
    // The first track starts the audio bar.
    click("#tracks .track:nth-child(1)");
    ASSERT_TRUE(waitFor("!document.getElementById('audioBar').hidden"));
    click("#audioBar button[aria-label='Queue']");
    ASSERT_TRUE(waitFor("!document.querySelector('.queue-panel').hidden"));
    testing::pressKey(GTK_WIDGET(host->wkWebView()), GDK_KEY_Escape);
    ASSERT_TRUE(waitFor("document.querySelector('.queue-panel').hidden"));
    // The item stays and the audio bar stays shown.
    EXPECT_EQ(evaluate("location.hash + ' ' + document.getElementById('audioBar').hidden"), "\"#/item/album-0 false\"");
}

// Errors say what happened in words and offer what helps: Retry when trying again can work,
// another server, and the downloads once something is downloaded; a missing item offers no Retry.
TEST_F(WebClientTest, AnErrorSaysWhatHappenedAndOffersWhatCanBeDone) {
    addServerAndSignIn();
    const std::string views = std::string("/quro/Users/") + testing::FakeMediaLibrary::kUserId + "/Views";
    // An empty reply whose connection is dropped, as from a server that went away.
    testing::FakeReply silent(200, "");
    silent.dropConnection = true;
    server.route("GET", views, silent);
    const auto buttons = [&] {
        return evaluate("Array.prototype.map.call(document.querySelectorAll('.problem button'), function (b) {"
                        "  return b.textContent; }).join(', ')").value_or("");
    };

    // Settings first, so home renders afresh and asks for its libraries.
    ASSERT_TRUE(goTo("#/settings", "document.body.dataset.view === 'settings'"));
    ASSERT_TRUE(goTo("#/home", "document.querySelector('.problem button.choose-server')"));
    EXPECT_EQ(text(".problem .problem-text"), "\"Fake Quro does not answer. It may be off, or out of reach from this network.\"");
    ASSERT_TRUE(letPass(500)) << "past the answer about downloads";
    EXPECT_EQ(buttons(), "\"Retry, Choose another server\"") << "nothing is downloaded";

    // Something downloaded: the error offers it.
    auto& store = OfflineDataController::shared();
    // A downloaded item in the offline store gives the error a third choice.
    testing::addLocalItem(store, library.options().serverId, {.id = "movie-2", .type = "Movie", .name = "Kept"});
    store.saveContext();
    // Counted so the check below sees Retry ask the server again.
    const auto asked = server.requestCount();
    click(".problem button.retry");
    ASSERT_TRUE(waitFor("document.querySelector('.problem button.to-downloads')"));
    EXPECT_GT(server.requestCount(), asked) << "Retry asked the server again";
    EXPECT_EQ(buttons(), "\"Retry, Choose another server, Play downloads\"");

    // The server answers again: Retry shows the view.
    ASSERT_NO_FATAL_FAILURE(retryOnceTheLibrariesAnswer(views));

    // A missing item is said to be missing; trying again would not help.
    ASSERT_TRUE(goTo("#/item/does-not-exist", "document.querySelector('.problem button.choose-server')"));
    // A missing item offers no Retry, only another server and the downloads, and keeps the back
    // control.
    EXPECT_EQ(text(".problem .problem-text"), "\"This item is not on Fake Quro: it may have been removed.\"");
    ASSERT_TRUE(waitFor("document.querySelector('.problem button.to-downloads')"));
    EXPECT_EQ(buttons(), "\"Choose another server, Play downloads\"");
    EXPECT_EQ(evaluate("!!document.getElementById('backButton')"), "true");
    click(".problem button.choose-server");
    EXPECT_TRUE(waitFor("location.hash === '#/connect'"));
}

// A reply that decodes past the page's 64 MiB ceiling is refused in words, and the page still
// works once the server answers sensibly.
TEST_F(WebClientTest, AReplyThatInflatesPastTheCeilingIsRefusedAndThePageStaysUsable) {
    addServerAndSignIn();
    const std::string views = std::string("/quro/Users/") + testing::FakeMediaLibrary::kUserId + "/Views";
    // About 80 KB on the wire, 80 MiB once decoded: past the page's 64 MiB, far below
    // what would strain the machine if the page read it whole.
    server.route("GET", views,
                 testing::gzipReply(testing::gzipOfZeros(std::uint64_t{80} << 20))
                     .withHeader("Access-Control-Allow-Origin", "*"));
    // Settings first, so home asks again and meets the inflated reply.
    ASSERT_TRUE(goTo("#/settings", "document.body.dataset.view === 'settings'"));
    ASSERT_TRUE(goTo("#/home", "document.querySelector('.problem .problem-text')"));
    EXPECT_EQ(text(".problem .problem-text"), "\"Fake Quro sent an answer too large to read.\"");

    // The page answers as before: once the server answers sensibly, Retry shows the view.
    ASSERT_NO_FATAL_FAILURE(retryOnceTheLibrariesAnswer(views));
}

// Pictures come through the page's reader too: a picture that inflates far past its ceiling is
// given up as it passes it, several at once, and the web process takes in about the ceiling of
// each instead of the whole.
TEST_F(WebClientTest, PicturesThatInflatePastTheCeilingAreGivenUpAndTheWebProcessStaysSmall) {
    // Three tiles' pictures that decode to 256 MiB each are given up by the page's reader once
    // they pass its ceiling, so no picture shows, and the web process stays far below taking a
    // whole one in.
    addServerAndSignIn();
    // About 256 KB on the wire, 256 MiB once decoded, for each of the library's three movies: the
    // start of a JPEG and zeros, which its decoder skips as bytes before the next marker, so an image
    // element would take the picture whole, finding no fault while it comes.
    constexpr std::uint64_t kInflated = std::uint64_t{256} << 20;
    // One compressed body shared by the three routes.
    const auto gzip = std::make_shared<const std::string>(testing::gzipOfZeros(kInflated, std::string("\xff\xd8", 2)));
    std::vector<std::shared_ptr<testing::OversizedBody>> bodies;
    // Each movie's picture trickles from a route of its own with its own OversizedBody, which
    // records what was written and whether the client dropped it.
    for (const std::string id : {"movie-0", "movie-1", "movie-2"}) {
        bodies.push_back(std::make_shared<testing::OversizedBody>());
        testing::routeSlowGzip(server, "/quro/Items/" + id + "/Images/Primary", "image/jpeg", gzip, bodies.back());
    }
    // Linux keeps 15 characters of a process name, so "WebKitWebProcess" is found as
    // "WebKitWebProces".
    const auto webProcesses = testing::descendantsNamed("WebKitWebProces");
    // Memory is judged only when every web process's resident size can be read and its peak reset;
    // otherwise only the pictures themselves are checked.
    const bool measured = testing::kResidentSizeIsTheProgramsOwn && !webProcesses.empty() &&
                          std::ranges::all_of(webProcesses, [](const std::string& pid) {
                              return testing::resetPeakResidentBytes(pid) && testing::peakResidentBytes(pid);
                          });
    const auto resident = [&] {
        std::uint64_t total = 0;
        for (const auto& pid : webProcesses)
            total += testing::peakResidentBytes(pid).value_or(0);
        return total;
    };
    // The peak before any picture is asked for.
    const auto resting = measured ? resident() : 0;

    click("#libraries .library[data-id='lib-movies']");
    // Every body ends, dropped or finished, before any check.
    ASSERT_TRUE(MainQueue::runUntil(
        [&] { return std::ranges::all_of(bodies, [](const auto& body) { return body->dropped || body->finished; }); },
        kTimeout))
        << "every tile asks for its picture";
    for (const auto& body : bodies) {
        EXPECT_TRUE(body->dropped) << "the picture was given up";
        // Given up before half of its 256 MiB was sent.
        EXPECT_LT(body->written, body->total / 2);
    }
    ASSERT_TRUE(waitFor("document.querySelectorAll('.grid-spacer .tile').length === 3 &&"
                        "!document.querySelector('.grid-spacer .tile-picture img')"))
        << "no picture shows";
    if (measured) {
        const auto peak = resident();
        // The peak may rise by less than half of one picture's decoded size.
        EXPECT_LT(peak, resting + kInflated / 2) << "resting " << (resting >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
    }

    // The page answers as before.
    ASSERT_TRUE(goTo("#/settings", "document.body.dataset.view === 'settings'"));
    // Navigation still works after the pictures were given up.
    ASSERT_TRUE(goTo("#/item/movie-1", "document.getElementById('playButton')"));
}

// A reply whose body trickles in ends at the time-out, as one whose headers never come: the view
// says so and offers Retry, and the report queued behind a trickling one goes on.
TEST_F(WebClientTest, ABodyThatTricklesInEndsAtTheTimeOutAndWhatWaitsBehindItGoesOn) {
    // A reply body that trickles is cut at the page's time-out like one whose headers never come,
    // with the slow message and Retry; a report queued behind a trickling one still goes once that
    // one times out.
    addServerAndSignIn();
    // The page's reply time-out set to 8 s through its api module, short enough for a test.
    evaluate("require('api').timing.replyMs = 8000; 0");
    // Two hundred bytes at one a second.
    const auto trickle = testing::FakeReply(200, std::string(200, ' '))
                             .withContentType("application/octet-stream")
                             .withHeader("Access-Control-Allow-Origin", "*")
                             .trickling(1s);
    // 200 bytes at one a second would take 200 s, far past the time-out.
    const std::string views = std::string("/quro/Users/") + testing::FakeMediaLibrary::kUserId + "/Views";
    server.route("GET", views, trickle);
    ASSERT_TRUE(goTo("#/settings", "document.body.dataset.view === 'settings'"));
    evaluate("window.askedAt = performance.now(); 0");
    ASSERT_TRUE(goTo("#/home", "document.querySelector('.problem .problem-text')"));
    EXPECT_EQ(text(".problem .problem-text"), "\"Fake Quro is too slow to answer. Try again in a moment.\"");
    // The problem shows only once 8 s have passed.
    EXPECT_EQ(evaluate("performance.now() - window.askedAt >= 8000"), "true") << "not before the time-out";
    ASSERT_NO_FATAL_FAILURE(retryOnceTheLibrariesAnswer(views));

    // The server's reports go one after another: a start that trickles holds the stop behind it
    // until its time-out.
    server.route("POST", "/quro/Sessions/Playing", trickle);
    // The start report trickles too, so the stop waits behind it.
    const auto heard = [&](const std::string& path) {
        return std::ranges::any_of(server.requests(), [&](const testing::RecordedRequest& request) {
            return request.method == "POST" && request.path == path;
        });
    };
    // Shares the host without owning it: the handler wants a shared_ptr, and the fixture keeps the
    // host's lifetime.
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    LocalJsPlayerEventHandler engine(page);
    ASSERT_NO_FATAL_FAILURE(playFromDetails(engine, "movie-1"));
    ASSERT_TRUE(MainQueue::runUntil([&] { return heard("/quro/Sessions/Playing"); }, kTimeout));
    // Paused, then stopped from the control; the stop must still reach the server.
    engine.onPropertyChange("pause", true);
    click("#videoStop");
    ASSERT_TRUE(waitFor("document.getElementById('videoControls').hidden"));
    EXPECT_TRUE(MainQueue::runUntil([&] { return heard("/quro/Sessions/Playing/Stopped"); }, kTimeout))
        << "the stop reaches the server";
}

// A server that takes the connection and then says nothing: a view that waits for it says within
// seconds that it is slow to answer, and at the time-out what happened, with Retry.
TEST_F(WebClientTest, AServerThatStopsAnsweringIsSaidToBeSlowAndEndsWithRetry) {
    // A server that holds the connection without answering: the details and the start view each
    // say within seconds that it is slow, then at the 12 s time-out give the problem with Retry.
    addServerAndSignIn();
    // A 12 s time-out, and replies held 50 s, past it.
    evaluate("require('api').timing.replyMs = 12000; 0");
    const std::string user = std::string("/quro/Users/") + testing::FakeMediaLibrary::kUserId;
    const auto frozen = testing::FakeReply(200, "{}").withHeader("Access-Control-Allow-Origin", "*").withDelay(50s);
    const struct {
        const char* view;
        std::string hash;
        std::string path;
    } cases[] = {
        {"the details", "#/item/movie-1", user + "/Items/movie-1"},
        {"the start view", "#/home", user + "/Views"},
    };
    for (const auto& frozenView : cases) {
        SCOPED_TRACE(frozenView.view);
        server.route("GET", frozenView.path, frozen);
        ASSERT_TRUE(goTo("#/settings", "document.body.dataset.view === 'settings'"));
        // What the view says, as it says it.
        evaluate("if (window.watch) { window.watch.disconnect(); }"
                 "window.slowSign = null; window.askedAt = performance.now();"
                 "window.watch = new MutationObserver(function () {"
                 "  var sign = document.querySelector('.message.slow');"
                 "  if (sign && !window.slowSign) { window.slowSign = { at: performance.now(), text: sign.textContent }; }"
                 "});"
                 "window.watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });"
                 "location.hash = " + jsStringLiteral(frozenView.hash) + "; 0");
        // Retry shows once the time-out passed.
        ASSERT_TRUE(waitFor("!!document.querySelector('.problem button.retry')"));
        EXPECT_EQ(text(".problem .problem-text"), "\"Fake Quro is too slow to answer. Try again in a moment.\"");
        EXPECT_EQ(evaluate("window.slowSign && window.slowSign.text"), "\"Fake Quro is slow to answer. Still waiting\u2026\"");
        // The slow sign came before the 12 s time-out.
        EXPECT_EQ(evaluate("!!window.slowSign && window.slowSign.at - window.askedAt < 12000"), "true")
            << "said before the time-out";
        // The slow sign gave way to the problem.
        EXPECT_EQ(evaluate("!!document.querySelector('.message.slow')"), "false") << "the sign gives way to the problem";
    }
    // The server answers again: Retry shows the start view.
    ASSERT_NO_FATAL_FAILURE(retryOnceTheLibrariesAnswer(user + "/Views"));
}

// Every control the page draws has a name with letters, and the player's text keeps a 4.5 contrast
// over a white picture.
TEST_F(WebClientTest, EveryControlIsNamedAndThePlayersTextStaysReadableOverABrightPicture) {
    addServerAndSignIn();
    evaluate("location.hash = '#/item/movie-0'; 0");
    click("#playButton");
    ASSERT_TRUE(waitFor("!document.getElementById('videoControls').hidden"));
    // 120000 ms and 16000 ms read as 2:00 and 0:16.
    host->respondToWebview("MpvVideoPlayer.onPropertyChange('duration', 120000);"
                           "MpvVideoPlayer.onPropertyChange('time-pos', 16000);");
    ASSERT_TRUE(waitFor("document.getElementById('videoTime').textContent === '0:16 / 2:00'"));

    // Every control of the page, the player's included, has a name in words.
    EXPECT_EQ(evaluate("Array.prototype.filter.call(document.querySelectorAll('button, select, input, a[href]'),"
                       "  function (control) {"
                       "    var named = control.getAttribute('aria-label') || (control.labels && control.labels.length ?"
                       "      control.labels[0].textContent : control.textContent);"
                       "    return !/[A-Za-z]/.test(named || '');"
                       "  }).map(function (control) { return control.outerHTML; })"),
              "[]");
    // Any control whose name, from aria-label, its label's text or its own text, holds no letter
    // was listed by the check above. The delay control's group carries the words for assistive
    // tools, and the same words are shown beside it.
    EXPECT_EQ(evaluate("document.getElementById('subtitleDelay').closest('[role=group]').getAttribute('aria-label')"),
              "\"Subtitle delay\"");
    EXPECT_EQ(evaluate("document.getElementById('subtitleDelay').parentNode.textContent.indexOf('Subtitle delay')"), "0")
        << "it says so where it is seen";

    // The time, the title, the delay and a control over a white picture: the contrast of their
    // text on what is behind it.
    const auto contrast = evaluate(
        "(function(){"
        "  function rgba(text) { var p = text.match(/[\\d.]+/g).map(Number); if (p.length < 4) p.push(1); return p; }"
        "  function level(c) { c /= 255; return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4); }"
        "  function luminance(p) { return 0.2126 * level(p[0]) + 0.7152 * level(p[1]) + 0.0722 * level(p[2]); }"
        "  var worst = 99;"
        "  ['#videoTime', '.video-title', '#subtitleDelay', '#videoStop'].forEach(function (selector) {"
        "    var node = document.querySelector(selector), text = rgba(getComputedStyle(node).color);"
        "    var back = [255, 255, 255];"
        "    for (var at = node; at && at !== document.body; at = at.parentElement) {"
        "      var b = rgba(getComputedStyle(at).backgroundColor);"
        "      if (b[3] > 0) { back = back.map(function (v, i) { return b[i] * b[3] + v * (1 - b[3]); }); break; }"
        "    }"
        "    var l1 = luminance(text), l2 = luminance(back);"
        "    worst = Math.min(worst, (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05));"
        "  });"
        "  return worst;"
        "})()");
    // Each text's colour is measured against the first ancestor background with any opacity,
    // blended over white by its alpha, and rated by the relative-luminance ratio (L1 + 0.05) / (L2
    // + 0.05): white on black gives 21. The worst of the four is returned.
    ASSERT_TRUE(contrast);
    EXPECT_GE(std::stod(*contrast), 4.5);
}

// The subtitles are told to keep clear of the control bar's share of the view's height, which
// grows in a smaller window, and drop to 0 when idle controls fade.
TEST_F(WebClientTest, SubtitlesRiseClearOfTheShownControlsAtAnyWindowSizeAndGoBackDownWhenTheyHide) {
    addServerAndSignIn();
    evaluate("location.hash = '#/item/movie-0'; 0");
    click("#playButton");
    ASSERT_TRUE(waitFor("!document.getElementById('videoControls').hidden"));
    // The engine has the file: the controls may fade from now on.
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout));
    host->respondToWebview("MpvVideoPlayer.onEvent('file-loaded'); MpvVideoPlayer.onEvent('playback-restart');");
    // The share of the view's height the shown control bar covers, from its top edge down.
    const auto barShare = [&] {
        // The share from the bar's top edge to the bottom of the view, rounded to thousandths.
        const auto share = evaluate("Math.round((innerHeight - document.getElementById('videoBottom')"
                                    "  .getBoundingClientRect().top) / innerHeight * 1000) / 1000");
        return share ? json::parse(*share).get<double>() : -1.0;
    };
    // Compared exactly with the last clearance the player was told, retried until the page
    // settles.
    const auto toldAfterSettling = [&](double expected) {
        return MainQueue::runUntil([&] { return playback->subtitleClearance() == expected; }, kTimeout);
    };
    const double wide = barShare();
    // The bar covers a real share of the view.
    ASSERT_GT(wide, 0.05);
    EXPECT_TRUE(toldAfterSettling(wide)) << playback->subtitleClearance().value_or(-1);
    // The engine drops what comes before it exists: the placement follows the video's start.
    ASSERT_EQ(playback->commandsBeforeVideo.size(), 1u);
    // Some clearance came after the video was asked for, counting from the index
    // commandsBeforeVideo kept.
    EXPECT_TRUE(std::any_of(playback->commands.begin() + playback->commandsBeforeVideo[0], playback->commands.end(),
                            [](const auto& command) { return command.first == "setSubtitleClearance"; }));

    // A smaller window: the same bar takes a larger share of it.
    gtk_window_resize(GTK_WINDOW(delegate->window()), 640, 400);
    // The window was resized to 640×400; the page sees 400 once the resize reaches it.
    ASSERT_TRUE(waitFor("window.innerHeight === 400"));
    ASSERT_TRUE(letPass(200)) << "the bar settles at its new width";
    const double small = barShare();
    EXPECT_GT(small, wide);
    EXPECT_TRUE(toldAfterSettling(small)) << playback->subtitleClearance().value_or(-1);

    // Idle controls fade away and give the bottom back; the mouse brings both back.
    ASSERT_TRUE(waitFor("document.getElementById('videoControls').classList.contains('idle')"));
    // Idle controls give the whole height back: clearance 0.
    EXPECT_TRUE(toldAfterSettling(0)) << playback->subtitleClearance().value_or(-1);
    auto* view = GTK_WIDGET(host->wkWebView());
    // Moving the pointer over the picture wakes the controls, and with them the clearance.
    testing::moveMouse(view, 300, 200);
    ASSERT_TRUE(waitFor("!document.getElementById('videoControls').classList.contains('idle')"));
    EXPECT_TRUE(toldAfterSettling(small)) << playback->subtitleClearance().value_or(-1);
}

// A player control's tip shows its name, and the key where there is one, while the pointer rests
// on it, covering no control and staying inside the window; away from the controls it goes.
TEST_F(WebClientTest, APlayerControlsTipShowsWhereThePointerRestsWithoutCoveringItOrAnyOtherControl) {
    addServerAndSignIn();
    evaluate("location.hash = '#/item/movie-0'; 0");
    click("#playButton");
    ASSERT_TRUE(waitFor("!document.getElementById('videoControls').hidden"));
    // The engine has the film: a player still starting gives up after a while, and a slow run of
    // this test would outlast it.
    host->respondToWebview("MpvVideoPlayer.onEvent('file-loaded'); MpvVideoPlayer.onEvent('playback-restart');");
    // No title attribute, which would make the web view show its own tooltip under the pointer.
    EXPECT_EQ(evaluate("document.querySelectorAll('#videoControls [title], #audioBar [title]').length"), "0")
        << "no browser tooltip, which would sit on what is under the pointer";

    auto* view = GTK_WIDGET(host->wkWebView());
    // Lists every visible player control whose box overlaps the tip, and "outside" when the tip
    // leaves the window.
    const auto tipCovers = "(function(){"
                           "  var tip = document.getElementById('playerTip').getBoundingClientRect();"
                           "  var covered = Array.prototype.filter.call("
                           "    document.querySelectorAll('#videoControls button, #videoControls select, #videoControls input'),"
                           "    function (control) {"
                           "      if (!control.getClientRects().length) return false;"
                           "      var box = control.getBoundingClientRect();"
                           "      return box.left < tip.right && tip.left < box.right && box.top < tip.bottom && tip.top < box.bottom;"
                           "    }).map(function (control) { return control.id || control.getAttribute('aria-label'); });"
                           "  if (tip.top < 0 || tip.bottom > innerHeight || tip.left < 0 || tip.right > innerWidth) covered.push('outside');"
                           "  return covered;"
                           "})()";
    const struct {
        const char* id;
        const char* tip;
    } controls[] = {
        {"videoStop", "Stop"},
        {"videoSkipForward", "Forward 10 s (→)"},
        {"videoBack", "Back (Esc)"},
        {"videoSpeed", "Speed"},
    };
    for (const auto& control : controls) {
        SCOPED_TRACE(control.id);
        const std::string node = "document.getElementById('" + std::string(control.id) + "')";
        // From the picture, away from every control: no tip there.
        testing::moveMouse(view, 300, 250);
        // Each control starts from a hidden tip, so its own tip is seen appear.
        ASSERT_TRUE(waitFor("document.getElementById('playerTip').hidden"));
        // The bar may still settle as the film starts: a pointer that missed the control goes to
        // where it is now.
        bool resting = false;
        // Up to the time-out, the pointer goes to the control's current centre and has 3 s to
        // hover, again if the bar moved under it.
        for (const auto deadline = std::chrono::steady_clock::now() + kTimeout;
             !resting && std::chrono::steady_clock::now() < deadline;) {
            const auto centre = json::parse(evaluate("(function(){var box = " + node + ".getBoundingClientRect();"
                                                     "return [box.left + box.width / 2, box.top + box.height / 2];})()")
                                                .value_or("null"));
            ASSERT_TRUE(centre.is_array());
            testing::moveMouse(view, centre[0].get<double>(), centre[1].get<double>());
            resting = testing::waitForPage(*host, node + ".matches(':hover')", std::chrono::seconds(3));
        }
        ASSERT_TRUE(resting) << "the pointer rests on it";
        ASSERT_TRUE(waitFor("!document.getElementById('playerTip').hidden && "
                            "document.getElementById('playerTip').textContent === " + jsStringLiteral(control.tip)))
            << text("#playerTip");
        // The shown tip covers no control.
        EXPECT_EQ(evaluate(tipCovers), "[]");
    }

    // Away from the controls, the tip goes.
    testing::moveMouse(view, 300, 250);
    EXPECT_TRUE(waitFor("document.getElementById('playerTip').hidden"));
}

// In a 420-pixel window the top bar's links stay whole, no link carries a tooltip, held Alt shows
// their keys, and the signed-in label is a link to the servers.
TEST_F(WebClientTest, TheTopBarStaysWholeInANarrowWindowAndNamesItsKeysWithoutCoveringTheView) {
    addServerAndSignIn();
    gtk_window_resize(GTK_WINDOW(delegate->window()), 420, 700);
    ASSERT_TRUE(waitFor("window.innerWidth === 420"));
    // Lists top-bar links that run past the window or cut their own text.
    EXPECT_EQ(evaluate("Array.prototype.filter.call(document.querySelectorAll('#topBar .brand, #topBar .nav'),"
                       "  function (link) { return link.getBoundingClientRect().right > window.innerWidth ||"
                       "    link.scrollWidth > link.clientWidth; }).map(function (link) { return link.textContent; })"),
              "[]");
    EXPECT_EQ(evaluate("document.querySelectorAll('#topBar .nav[title], #topBar .brand[title]').length"), "0")
        << "no tooltip over the view";

    // The keys show beside the links while Alt is held.
    auto* view = GTK_WIDGET(host->wkWebView());
    gtk_widget_grab_focus(view);
    // Alt alone is pressed; the release carries Alt's own modifier state, as the window system
    // sends it.
    testing::detail::sendKeyEvent(view, GDK_KEY_PRESS, GDK_KEY_Alt_L, GdkModifierType(0));
    ASSERT_TRUE(waitFor("document.body.classList.contains('show-keys')"));
    EXPECT_EQ(evaluate("getComputedStyle(document.querySelector('#topBar .nav .key-hint')).display"), "\"inline\"");
    testing::detail::sendKeyEvent(view, GDK_KEY_RELEASE, GDK_KEY_Alt_L, GDK_MOD1_MASK);
    ASSERT_TRUE(waitFor("!document.body.classList.contains('show-keys')"));

    // Who is signed in where is a link, to the servers.
    EXPECT_EQ(evaluate("document.getElementById('serverLabel').tagName"), "\"A\"");
    // The label joins the user and the server's name with a middle dot.
    EXPECT_EQ(text("#serverLabel"), "\"alice \u00b7 Fake Quro\"");
    click("#serverLabel");
    EXPECT_TRUE(waitFor("location.hash === '#/connect'"));
}

// A grid that scrolls, beside a scroll bar that takes 24 px, still keeps every tile 16 px from
// both edges.
TEST_F(WebClientTest, ALibraryGridFitsBesideAScrollBarThatTakesRoom) {
    addServerAndSignIn();
    // A page of 100 movies out of 400: enough rows for the grid to scroll.
    json::Value page = json::Value::object();
    // Copies of one movie under new ids, 100 of a reported 400, so the grid has rows to scroll.
    page["Items"] = json::Value::array();
    for (int index = 0; index < 100; ++index) {
        json::Value item = library.item("movie-0");
        item["Id"] = "many-" + std::to_string(index);
        page["Items"].push_back(item);
    }
    page["TotalRecordCount"] = 400;
    page["StartIndex"] = 0;
    answerItemsWith(page);
    // A desktop without overlay scroll bars: the bar takes room beside the tiles.
    evaluate("var style = document.createElement('style');"
             "style.textContent = '.grid-scroller::-webkit-scrollbar { width: 24px; background: #333; }';"
             "document.head.appendChild(style); 0");

    // The pictures of the first screen start once it is drawn, which re-lays the grid, so the
    // check waits for that.
    click("#libraries .library[data-id='lib-movies']");
    // The pictures of the first screen start once it is drawn, and the grid is laid out again then.
    ASSERT_TRUE(waitFor("document.querySelector('.grid-spacer .tile') &&"
                        "!document.querySelector('.grid-spacer .tile-picture[data-src]')"))
        << "the first screen is drawn";
    const auto scroller = "document.querySelector('.grid-scroller')";
    // offsetWidth minus clientWidth is the bar's width, 24.
    EXPECT_EQ(evaluate(std::string(scroller) + ".offsetWidth - " + scroller + ".clientWidth"), "24")
        << "the scroll bar takes room";
    // Each tile keeps 16 px from the spacer's edges, the bar's side included.
    EXPECT_EQ(evaluate("var spacer = document.querySelector('.grid-spacer').getBoundingClientRect();"
                       "Array.prototype.every.call(document.querySelectorAll('.grid-spacer .tile'), function (tile) {"
                       "  var box = tile.getBoundingClientRect();"
                       "  return box.left - spacer.left >= 16 && spacer.right - box.right >= 16; })"),
              "true")
        << "the tiles keep their margin on both sides, the scroll bar's side too";
}

// Browsing to a movie and playing it hands the native player the stream in its play session, the
// item, the chosen tracks and the resume position; the player's controls then speak to it by
// command name.
TEST_F(WebClientTest, BrowsingToAMovieAndPlayingItHandsTheNativePlayerTheStreamAndTheChosenTracks) {
    addServerAndSignIn();
    // Counts img elements with a src at the first grid-ready only.
    evaluate("window.addEventListener('quro-grid-ready', function () {"
             "  window.picturesWithTheFirstScreen = document.querySelectorAll('.grid-spacer img[src]').length;"
             "}, { once: true }); 0");
    click("#libraries .library[data-id='lib-movies']");
    ASSERT_TRUE(waitFor("document.querySelector(\".tile[data-id='movie-0'] img[src]\")"));
    // 0: pictures start after the first screen is drawn.
    EXPECT_EQ(evaluate("window.picturesWithTheFirstScreen"), "0") << "pictures load once the first screen is drawn";
    EXPECT_EQ(evaluate("document.querySelectorAll('.grid-spacer .tile').length"), "3");
    // A blob: URL shows the page fetched the picture through its own reader.
    EXPECT_EQ(evaluate("document.querySelector(\".tile[data-id='movie-0'] img\").src.indexOf('blob:')"), "0")
        << "a picture reaches its element through the page's reader";
    const auto pictures = server.requests();
    EXPECT_TRUE(std::ranges::any_of(pictures, [](const testing::RecordedRequest& request) {
        // maxHeight comes first and the tag follows it in the query.
        return request.path == "/quro/Items/movie-0/Images/Primary" &&
               std::regex_match(request.query, std::regex("maxHeight=\\d+&tag=tag-movie-0&.*"));
    })) << "pictures are sized to the tile";
    int gridPages = 0;
    // Each grid page asks for ProductionYear and not for MediaSources.
    for (const auto& request : server.requests())
        if (request.method == "GET" && request.query.find("ParentId=lib-movies") != std::string::npos) {
            SCOPED_TRACE(request.query);
            ++gridPages;
            EXPECT_NE(request.query.find("ProductionYear"), std::string::npos);
            EXPECT_EQ(request.query.find("MediaSources"), std::string::npos) << "a grid page asks only for what tiles show";
        }
    EXPECT_GT(gridPages, 0);

    click(".tile[data-id='movie-0']");
    ASSERT_TRUE(waitFor("document.getElementById('audioTrack')"));
    EXPECT_EQ(text("#itemName"), "\"The Red Planet\"");
    // The overview's markup is kept as markup.
    EXPECT_EQ(evaluate("document.getElementById('itemOverview').innerHTML"),
              "\"A crew lands where nobody expected <b>anything</b> to grow.\"")
        << "the server's emphasis shows as emphasis";
    EXPECT_EQ(evaluate("Array.prototype.map.call(document.querySelectorAll('#audioTrack option'), function (o) {"
                       "return o.value + '=' + o.textContent; }).join('|')"),
              "\"1=English AAC stereo|2=Deutsch AC3 5.1\"");
    // Chosen on the selects directly before playing.
    evaluate("document.getElementById('audioTrack').value = '2'; document.getElementById('subtitleTrack').value = '3'; 0");
    click("#itemActions button.primary"); // "Resume from 20:00"

    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout));
    const auto& body = playback->videos.front();
    // The device id as JSON text, parsed where the path is built.
    const std::string deviceId = evaluate("QuroApp.session.device.deviceId").value_or("\"\"");
    // The stream plays in the play session the server opened for it.
    const auto sessions = library.playSessions();
    // Exactly one play session, for movie-0.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions.begin()->second, "movie-0");
    // The stream URL: static, the media source, the device, the session, and the token as api_key.
    EXPECT_EQ(body["path"], server.baseUrl() + "/quro/Videos/movie-0/stream.mkv?static=true&MediaSourceId=movie-0&DeviceId=" +
                                json::parse(deviceId).get<std::string>() + "&PlaySessionId=" + sessions.begin()->first +
                                "&api_key=" + testing::FakeMediaLibrary::kAccessToken);
    EXPECT_EQ(body["isLocal"], false);
    EXPECT_EQ(body["itemId"], "movie-0");
    EXPECT_EQ(json::parse(body["itemJson"].get<std::string>()), library.item("movie-0"));
    EXPECT_EQ(json::parse(body["mediaSourceJson"].get<std::string>()), library.item("movie-0")["MediaSources"][0]);
    EXPECT_EQ(body["isTranscoding"], false);
    // 20 minutes, the position saved for the user.
    EXPECT_EQ(body["startPosMs"], 20 * 60 * 1000) << "resumes where the user stopped";
    EXPECT_EQ(body["videoStreamIndex"], 0);
    EXPECT_EQ(body["audioStreamIndex"], 2);
    EXPECT_EQ(body["subtitleStreamIndex"], 3);
    const auto poster = body["posterUrl"].get<std::string>();
    EXPECT_EQ(poster.rfind(server.baseUrl() + "/quro/Items/movie-0/Images/Primary?", 0), 0u) << poster;
    // The poster carries no token.
    EXPECT_EQ(poster.find("api_key"), std::string::npos);

    // The controls over the video speak to the player by name.
    ASSERT_TRUE(waitFor("!document.getElementById('videoControls').hidden"));
    host->respondToWebview("MpvVideoPlayer.onPropertyChange('duration', 6120000);"
                           "MpvVideoPlayer.onPropertyChange('time-pos', 1201500);");
    // 6120000 and 1201500 ms read as 1:42:00 and 20:01.
    ASSERT_TRUE(waitFor("document.getElementById('videoTime').textContent === '20:01 / 1:42:00'"));
    click("#videoPlayPause");
    // Keys sent as DOM events: ArrowRight skips forward, Escape stops.
    evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight', bubbles: true})); 0");
    evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); 0");
    ASSERT_TRUE(MainQueue::runUntil([&] { return playback->personsCommands().size() >= 3; }, kTimeout));
    const auto commands = playback->personsCommands();
    // playPause with no argument.
    EXPECT_EQ(commands[0], (std::pair<std::string, json::Value>{"playPause", json::Value()}));
    EXPECT_EQ(commands[1], (std::pair<std::string, json::Value>{"seekRelative", 10000}))
        << "the skip forward of a first start";
    EXPECT_EQ(commands[2], (std::pair<std::string, json::Value>{"stop", false}));
    EXPECT_TRUE(waitFor("document.getElementById('videoControls').hidden"));
}

// A video that fails to open, with the engine's reason or without one, leaves the player, shows no
// empty picture, and says why in a toast.
TEST_F(WebClientTest, AVideoThatCannotOpenLeavesThePlayerAndSaysWhy) {
    addServerAndSignIn();
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    // Writes engine events and errors into the page through the host's message delegate.
    LocalJsPlayerEventHandler writer(page);
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* said;
    };
    const Case cases[] = {
        {"with the player's reason",
         [&] { writer.onError("The server at 10.0.0.2 showed a certificate other than the one trusted for it."); },
         "The server at 10.0.0.2 showed a certificate other than the one trusted for it."},
        {"without one", [&] { writer.onEvent("error"); }, "This could not be played."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(goTo("#/item/movie-0", "document.getElementById('playButton')"));
        click("#playButton");
        ASSERT_TRUE(waitFor("!document.getElementById('videoControls').hidden"));
        // The engine starts the file and then fails.
        writer.onEvent("start-file");
        c.fail();
        ASSERT_TRUE(waitFor("!document.body.classList.contains('video-playing')"));
        // offsetParent is null only for an element that is not rendered.
        EXPECT_EQ(evaluate("document.getElementById('videoControls').offsetParent === null"), "true")
            << "no empty picture is left behind";
        EXPECT_EQ(evaluate("document.getElementById('toast').hidden"), "false");
        EXPECT_EQ(text("#toast"), "\"" + std::string(c.said) + "\"");
        // Back home before the next case plays.
        evaluate("location.hash = '#/'; 0");
    }
}

// The engine tells a stopped video's end after the stop: a video asked for in between keeps its
// player, which only its own end closes.
TEST_F(WebClientTest, OnlyTheEndOfTheVideoPlayingClosesItsPlayer) {
    // The engine reports a stopped video's end only after the stop, so an end that arrives after a
    // new video was asked for must leave the new player open; only that video's own end closes it.
    addServerAndSignIn();
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    LocalJsPlayerEventHandler engine(page);
    // The player is open and shown.
    const auto playing = "document.body.classList.contains('video-playing') &&"
                         " !document.getElementById('videoControls').hidden";
    // Clicks Resume when the details offer it, else Play, and waits for the nth video.
    const auto play = [&](std::size_t videos) {
        click("#resumeButton, #playButton");
        ASSERT_TRUE(MainQueue::runUntil([&] { return playback->videos.size() == videos; }, kTimeout));
    };
    ASSERT_TRUE(goTo("#/item/movie-1", "document.getElementById('playButton')"));
    ASSERT_NO_FATAL_FAILURE(play(1));
    engine.onEvent("start-file");
    engine.onEvent("file-loaded");
    engine.onEvent("playback-restart");
    click("#videoStop");
    engine.onEvent("stopped");
    ASSERT_TRUE(waitFor("document.getElementById('videoControls').hidden"));

    ASSERT_NO_FATAL_FAILURE(play(2));
    engine.onEvent("ended"); // the stopped one's
    engine.onEvent("start-file");
    engine.onEvent("file-loaded");
    engine.onEvent("playback-restart");
    // The first video's late end left the new player open.
    EXPECT_EQ(evaluate(playing), "true");
    evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); 0");
    EXPECT_TRUE(waitFor("document.getElementById('videoControls').hidden")) << "Escape still leaves it";
    // Two stops, one for each player.
    EXPECT_EQ(playback->personsCommands(), (std::vector<std::pair<std::string, json::Value>>{{"stop", false}, {"stop", false}}));
    engine.onEvent("stopped");

    ASSERT_NO_FATAL_FAILURE(play(3));
    engine.onEvent("ended"); // the second one's
    engine.onEvent("start-file");
    engine.onEvent("file-loaded");
    engine.onEvent("playback-restart");
    EXPECT_EQ(evaluate(playing), "true");
    // The video's own end closes it.
    engine.onEvent("ended");
    EXPECT_TRUE(waitFor("document.getElementById('videoControls').hidden")) << "its own end closes it";
}

// A server's stream that ends well before the video's length was cut off, and the engine tells
// that as any end: the page says so, and offers no next episode. An item link opened over a video
// player (one whose stream no longer comes, say) shows its item, ending that player as Back does.
TEST_F(WebClientTest, AStreamCutOffIsSaidAndALinkOpenedOverThePlayerShowsItsItem) {
    // Played to its end, a film or episode closes quietly and an episode offers the next; ended
    // early it is reported cut off with no offer. An item link opened over a playing video shows
    // its item and ends the player.
    addServerAndSignIn();
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    LocalJsPlayerEventHandler engine(page);
    const auto play = [&](const std::string& itemId) {
        ASSERT_NO_FATAL_FAILURE(playFromDetails(engine, itemId));
        ASSERT_TRUE(waitFor("!document.getElementById('videoControls').hidden"));
    };
    // The toast that reports a cut stream.
    const std::string cutOffSaid = "!document.getElementById('toast').hidden && "
                                   "document.getElementById('toast').textContent === 'The server stopped sending this video.'";
    struct Case {
        const char* what;
        const char* item;
        double durationMs; // as the engine tells it; 0: the server's length holds
        double positionMs; // where the engine ends
        bool cutOff;
    };
    const Case cases[] = {
        {"a film at its end", "movie-1", 10 * 60000, 10 * 60000 - 400, false},
        {"a film cut off", "movie-1", 10 * 60000, 4 * 60000, true},
        {"an episode at its end", "episode-1-1", 0, 44 * 60000 - 500, false},
        {"an episode cut off", "episode-1-1", 0, 20 * 60000, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        evaluate("document.getElementById('toast').hidden = true; 0");
        ASSERT_NO_FATAL_FAILURE(play(row.item));
        // With no duration from the engine the page goes by the server's length.
        if (row.durationMs > 0)
            engine.onPropertyChange("duration", NumberObject(row.durationMs));
        engine.onPropertyChange("time-pos", NumberObject(row.positionMs));
        engine.onEvent("ended");
        ASSERT_TRUE(waitFor("document.getElementById('videoControls').hidden"));
        EXPECT_EQ(evaluate(cutOffSaid), row.cutOff ? "true" : "false");
        // An episode ended whole offers the next one, a cut one does not.
        if (std::string_view(row.item).starts_with("episode")) {
            if (row.cutOff) {
                ASSERT_TRUE(letPass(300));
                EXPECT_EQ(evaluate("document.getElementById('nextEpisode').hidden"), "true");
            } else {
                ASSERT_TRUE(waitFor("!document.getElementById('nextEpisode').hidden"));
                click("#nextEpisodeClose");
            }
        }
    }

    // A video left playing at 4:00.
    ASSERT_NO_FATAL_FAILURE(play("movie-1"));
    engine.onPropertyChange("time-pos", NumberObject(4 * 60000.0));
    // Stops a person's commands asked for, counted before and after the link.
    const auto stops = [&] { return std::ranges::count(playback->personsCommands(), std::pair<std::string, json::Value>{"stop", false}); };
    const auto stopsBefore = stops();
    // Blurred so the focus checked below comes from the link's view.
    evaluate("document.activeElement && document.activeElement.blur(); 0");
    ASSERT_TRUE(delegate->openURL("quro://items?itemid=movie-2&serverid=" + library.options().serverId));
    ASSERT_TRUE(waitFor("location.hash === '#/item/movie-2' && document.getElementById('playButton') &&"
                        "document.getElementById('videoControls').hidden"));
    // The link ended the player with one stop.
    EXPECT_EQ(stops(), stopsBefore + 1);
    EXPECT_EQ(evaluate("document.activeElement.id"), "\"playButton\"") << "Return plays what the link brought";
}

// A person clicks every control of the player, over a video and in the audio bar, while the engine
// tells the position several times a second, so that a press and its release straddle an update.
TEST_F(WebClientTest, EveryControlOfThePlayerAnswersEveryRealClickWhileThePositionMoves) {
    // Every control of the video player and the audio bar takes a real click whose press and
    // release straddle a position update, twice in a row, and each sends its command; the stop
    // controls end their player.
    addServerAndSignIn();
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    LocalJsPlayerEventHandler engine(page);
    std::int64_t positionMs = 60000;
    // Each call moves the position one second and tells the page.
    std::function<void()> tellPosition = [&] {
        positionMs += 1000;
        engine.onPropertyChange("time-pos", NumberObject(positionMs));
    };
    // Removes the GLib timeout when the test ends. Declared after tellPosition, it is destroyed
    // first, so the callback never runs on a destroyed function.
    struct Ticking {
        guint source;
        ~Ticking() { g_source_remove(source); }
    } ticking{g_timeout_add(
        200,
        +[](gpointer tell) -> gboolean {
            (*static_cast<std::function<void()>*>(tell))();
            // Every 200 ms: the + turns the captureless lambda into the plain function pointer
            // GLib takes, and G_SOURCE_CONTINUE keeps it running.
            return G_SOURCE_CONTINUE;
        },
        &tellPosition)};
    auto* view = GTK_WIDGET(host->wkWebView());

    // One control: its selector, where along it the click lands, the command it must send and the
    // argument expected.
    struct Control {
        const char* selector;
        int across; // where along it the click lands, in percent of its width
        const char* command; // none: it changes only the page
        json::Value argument; // null: none, or where the click landed
    };
    // One player: its item, how it is started, the engine's client for it, its bar and time, its
    // controls and the controls that end it.
    struct Player {
        const char* name;
        const char* item;
        const char* play;
        JSPlayerClient client;
        const char* bar;
        const char* time;
        std::vector<Control> controls;
        std::vector<const char*> enders;
    };
    const Player players[] = {
        {"video",
         "movie-1",
         "#playButton",
         JSPlayerClient::videoPlayer,
         "videoControls",
         "#videoTime",
         {{"#videoPlayPause", 50, "playPause", nullptr},
          {"#videoSkipBack", 50, "seekRelative", -10000},
          {"#videoSkipForward", 50, "seekRelative", 10000},
          // A film: Previous starts it again, and Next, with nothing to play, takes no click.
          {"#videoControls button[aria-label='Previous']", 50, "setPosition", 0},
          {"#videoControls button[aria-label='Subtitles earlier']", 50, "incrementSubtitleOffset", -100},
          {"#videoControls button[aria-label='Subtitles later']", 50, "incrementSubtitleOffset", 100},
          {"#videoSeek", 75, "setPosition", nullptr}},
         {"#videoStop", "#videoBack"}},
        {"audio",
         "album-0",
         "#playAlbum",
         JSPlayerClient::audioPlayer,
         "audioBar",
         "#audioBar .time",
         {{"#audioPlayPause", 50, "playPause", nullptr},
          {"#audioBar button[aria-label='Previous']", 50, "prevTrack", nullptr},
          {"#audioBar button[aria-label='Next']", 50, "nextTrack", nullptr},
          {"#audioBar button[aria-label='Queue']", 50, nullptr, nullptr},
          {"#audioSeek", 75, "setPosition", nullptr}},
         {"#audioStop"}},
    };
    for (const auto& player : players) {
        SCOPED_TRACE(player.name);
        const std::string bar = std::string("document.getElementById('") + player.bar + "')";
        // Opens the item, plays it, points the engine at this player and sends loaded, restart and
        // a 600000 ms duration, so the time reads "/ 10:00".
        const auto start = [&] {
            const auto asked = [&] { return playback->videos.size() + playback->audios.size(); };
            const auto askedBefore = asked();
            ASSERT_TRUE(goTo(std::string("#/item/") + player.item, std::string("document.querySelector('") +
                                                                       player.play + "')"));
            click(player.play);
            ASSERT_TRUE(MainQueue::runUntil([&] { return asked() > askedBefore; }, kTimeout));
            engine.setClient(rawValue(player.client));
            engine.onEvent("file-loaded");
            engine.onEvent("playback-restart");
            engine.onPropertyChange("duration", NumberObject(std::int64_t{600000}));
            ASSERT_TRUE(waitFor("!" + bar + ".hidden && /\\/ 10:00$/.test(document.querySelector('" + player.time +
                                "').textContent)"));
        };
        // Presses on the control, lets the page show a new position, releases: the page must take
        // the press and the release as one click of that control.
        const auto clickAcrossAnUpdate = [&](const std::string& selector, int across) {
            // The pointer must hover before the press, and one-shot capture listeners note each
            // event's target. After the press a position update must change the shown time, and
            // the release must still make a click on the control.
            const auto point = pointOf(selector, across);
            ASSERT_TRUE(point) << selector;
            const auto [x, y] = *point;
            const std::string control = "document.querySelector(" + jsStringLiteral(selector) + ")";
            testing::moveMouse(view, x, y);
            ASSERT_TRUE(waitFor(control + ".matches(':hover')"));
            evaluate("window.heardMouse = {};"
                     "['mousedown', 'mouseup', 'click'].forEach(function (name) {"
                     "  document.addEventListener(name, function (event) { window.heardMouse[name] = event.target; },"
                     "    { capture: true, once: true }); }); 0");
            testing::pressButton(view, 1, x, y);
            ASSERT_TRUE(waitFor("window.heardMouse.mousedown && " + control + ".contains(window.heardMouse.mousedown)"));
            const std::string time = std::string("document.querySelector('") + player.time + "').textContent";
            const auto shown = evaluate(time).value_or("");
            tellPosition();
            ASSERT_TRUE(waitFor(time + " !== " + shown));
            testing::releaseButton(view, 1, x, y);
            ASSERT_TRUE(waitFor("window.heardMouse.mouseup"));
            EXPECT_EQ(evaluate("!!window.heardMouse.click && " + control + ".contains(window.heardMouse.click)"), "true")
                << selector << " heard no click";
        };
        // An empty pair when nothing arrived; the EXPECT has already failed then.
        const auto nextCommand = [&](std::size_t before) {
            EXPECT_TRUE(MainQueue::runUntil([&] { return playback->personsCommands().size() > before; }, kTimeout));
            const auto commands = playback->personsCommands();
            return commands.size() > before ? commands[before] : std::pair<std::string, json::Value>{};
        };

        ASSERT_NO_FATAL_FAILURE(start());
        // Each control is clicked in two rounds, so a control that answers only once fails.
        for (int round = 1; round <= 2; ++round)
            for (const auto& row : player.controls) {
                SCOPED_TRACE(std::string(row.selector) + ", round " + std::to_string(round));
                const auto before = playback->personsCommands().size();
                ASSERT_NO_FATAL_FAILURE(clickAcrossAnUpdate(row.selector, row.across));
                if (!row.command)
                    continue;
                const auto [name, argument] = nextCommand(before);
                EXPECT_EQ(name, row.command);
                // Three quarters of a ten-minute bar.
                if (name == "setPosition" && row.argument.is_null()) {
                    // Three quarters along a bar of ten minutes, give or take the thumb.
                    EXPECT_NEAR(argument.is_number() ? argument.get<double>() : 0.0, 450000.0, 30000.0);
                } else {
                    EXPECT_EQ(argument, row.argument);
                }
            }

        // The controls that end the player, each on a player of its own.
        for (const char* selector : player.enders) {
            // A new player starts whenever the bar is hidden, so each ender meets an open one.
            SCOPED_TRACE(selector);
            if (evaluate(bar + ".hidden") == "true") {
                ASSERT_NO_FATAL_FAILURE(start());
            }
            const auto before = playback->personsCommands().size();
            ASSERT_NO_FATAL_FAILURE(clickAcrossAnUpdate(selector, 50));
            EXPECT_EQ(nextCommand(before), (std::pair<std::string, json::Value>{"stop", false}));
            EXPECT_TRUE(waitFor(bar + ".hidden"));
        }
    }
}

// A person picks from a menu of the player with the mouse, in the menu the web view opens, and
// goes on with the keys.
TEST_F(WebClientTest, AfterAChoiceFromAPlayersMenuOrEscapeTheKeysWorkAsBeforeIt) {
    // A choice from a player's menu, made in the menu the web view opens, or the menu left with
    // Escape, sends its command or nothing, and afterwards Space and Right are the player's keys
    // again and do not reopen the menu.
    addServerAndSignIn();
    // The web view's menus as they open; the test picks in them as a person does in the popup.
    struct Menus {
        // Menus shown so far, and a reference to the latest one.
        int opened = 0;
        WebKitOptionMenu* shown = nullptr;
        gulong handler = 0;
        WebKitWebView* view = nullptr;
        // The handler is disconnected and the last menu released when the test ends.
        ~Menus() {
            g_signal_handler_disconnect(view, handler);
            if (shown)
                g_object_unref(shown);
        }
    } menus;
    menus.view = host->wkWebView();
    menus.handler = g_signal_connect(
        menus.view, "show-option-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle*, gpointer data) -> gboolean {
            auto& menus = *static_cast<Menus*>(data);
            ++menus.opened;
            if (menus.shown)
                g_object_unref(menus.shown);
            menus.shown = WEBKIT_OPTION_MENU(g_object_ref(menu));
            // TRUE claims the signal, so the web view opens no popup of its own and the test
            // drives the menu.
            return TRUE;
        }),
        &menus);
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    LocalJsPlayerEventHandler engine(page);
    ASSERT_TRUE(goTo("#/item/movie-0", "document.getElementById('playButton')"));
    click("#playButton");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout));
    engine.onEvent("file-loaded");
    engine.onEvent("playback-restart");
    ASSERT_TRUE(waitFor("!document.getElementById('videoControls').hidden"));
    auto* view = GTK_WIDGET(host->wkWebView());

    const struct {
        const char* id;
        const char* command;
        bool numeric;
    } rows[] = {
        {"videoAudioTrack", "setAudioStreamIndex", true},
        {"videoSubtitleTrack", "setSubtitleStreamIndex", true},
        {"videoSpeed", "setPlaybackRate", true},
        {"videoAspect", "setAspectRatio", false},
    };
    // The list left with a choice, or with Escape, which closes it choosing nothing.
    for (const bool choose : {true, false})
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.id) + (choose ? " chosen" : " left with Escape"));
        const std::string menu = std::string("document.getElementById('") + row.id + "')";
        // The entry after the one shown.
        const int pick = std::stoi(evaluate("(" + menu + ".selectedIndex + 1) % " + menu + ".options.length").value_or("0"));
        const auto value = json::parse(evaluate(menu + ".options[" + std::to_string(pick) + "].value").value_or("null"));
        ASSERT_TRUE(value.is_string());
        const auto point = pointOf(std::string("#") + row.id);
        ASSERT_TRUE(point);
        const int openedBefore = menus.opened;
        testing::moveMouse(view, point->first, point->second);
        testing::clickButton(view, 1, point->first, point->second);
        ASSERT_TRUE(MainQueue::runUntil([&] { return menus.opened > openedBefore; }, kTimeout)) << "the menu opens";
        const auto before = playback->personsCommands().size();
        if (choose) {
            // Activating and then closing the menu, as a choice in the popup does.
            webkit_option_menu_activate_item(menus.shown, static_cast<guint>(pick));
            webkit_option_menu_close(menus.shown);
            ASSERT_TRUE(MainQueue::runUntil([&] { return playback->personsCommands().size() > before; }, kTimeout));
            const auto chosen = playback->personsCommands()[before];
            EXPECT_EQ(chosen.first, row.command);
            // Numeric menus send the value as a number, the aspect menu as text.
            EXPECT_EQ(chosen.second, row.numeric ? json::parse(value.get<std::string>()) : value);
        } else {
            webkit_option_menu_close(menus.shown);
        }

        // Space and the arrows are the player's again; the menu stays shut.
        const struct {
            // Space plays or pauses and Right skips 10 s.
            guint key;
            std::pair<std::string, json::Value> command;
        } keys[] = {{GDK_KEY_space, {"playPause", json::Value()}}, {GDK_KEY_Right, {"seekRelative", 10000}}};
        for (const auto& key : keys) {
            const auto keyBefore = playback->personsCommands().size();
            const int openedAfterChoice = menus.opened;
            pressKey(key.key);
            // Waits for either a command or the menu opening again, so a key that reopens the menu
            // fails at once.
            ASSERT_TRUE(MainQueue::runUntil(
                [&] { return playback->personsCommands().size() > keyBefore || menus.opened > openedAfterChoice; },
                kTimeout));
            EXPECT_EQ(menus.opened, openedAfterChoice) << "the key opened the menu again";
            ASSERT_GT(playback->personsCommands().size(), keyBefore);
            EXPECT_EQ(playback->personsCommands()[keyBefore], key.command);
        }
        // The menu no longer holds the focus.
        EXPECT_EQ(evaluate(menu + " !== document.activeElement"), "true");
        if (!choose) {
            // Escape chose nothing: only the keys' two commands came.
            EXPECT_EQ(playback->personsCommands().size(), before + std::size(keys)) << "the menu chose nothing";
        }
    }
}

// With a server that takes seconds to answer, Play shows at once what starts and that it is on its
// way, for as long as it takes; the server then hears the reports in order, each once it answered
// the one before.
TEST_F(WebClientTest, ASlowServersVideoShowsAtOnceThatItStartsAndTheServerHearsItsReportsInOrder) {
    // With the play session's answer held, Play shows at once a starting line with the title, for
    // as long as it waits; the line stays over black until the first picture, and the server hears
    // start, progress and stop each after answering the one before.
    addServerAndSignIn();
    // The play session's answer waits until the test lets it go.
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        std::vector<std::pair<std::string, int>> reports; // each with how many were answered before it came
        int answered = 0;
    };
    // Shared with the server's handler threads, which keep it alive as long as they run.
    const auto held = std::make_shared<Held>();
    const json::Value opened = {{"MediaSources", library.item("movie-1")["MediaSources"]}, {"PlaySessionId", "slow-session"}};
    // The play session's answer waits until released, or at most the time-out.
    server.routeHandler("POST", "/quro/Items/movie-1/PlaybackInfo",
                        [held, body = json::serialize(opened)](const httplib::Request&, httplib::Response& response) {
                            std::unique_lock lock(held->mutex);
                            held->changed.wait_for(lock, kTimeout, [&] { return held->released; });
                            response.set_header("Access-Control-Allow-Origin", "*");
                            response.set_content(body, "application/json");
                        });
    // Each report notes how many had been answered when it arrived, then takes 3 s to answer; a
    // report sent before the one before it was answered would note a smaller count.
    for (const std::string path : {"/quro/Sessions/Playing", "/quro/Sessions/Playing/Progress",
                                   "/quro/Sessions/Playing/Stopped"})
        server.routeHandler("POST", path, [held, path](const httplib::Request&, httplib::Response& response) {
            {
                std::lock_guard lock(held->mutex);
                held->reports.emplace_back(path, held->answered);
            }
            std::this_thread::sleep_for(3s);
            std::lock_guard lock(held->mutex);
            ++held->answered;
            response.status = 204;
            response.set_header("Access-Control-Allow-Origin", "*");
        });
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    LocalJsPlayerEventHandler engine(page);

    ASSERT_TRUE(goTo("#/item/movie-1", "document.getElementById('playButton')"));
    evaluate("window.playedAt = performance.now(); 0");
    click("#playButton");
    // Holds only with the controls shown and awake and the starting line visible; its value is the
    // title.
    const auto startingShows = "(function(){"
                               "  var controls = document.getElementById('videoControls');"
                               "  var starting = document.getElementById('videoStarting');"
                               "  return !controls.hidden && !controls.classList.contains('idle') &&"
                               "    starting.offsetParent !== null && /Starting/.test(starting.textContent) &&"
                               "    document.querySelector('.video-title').textContent;"
                               "})()";
    ASSERT_TRUE(waitFor(startingShows));
    EXPECT_EQ(evaluate(startingShows), json::serialize(library.item("movie-1")["Name"]));
    // Longer than the controls of a playing video stay without the mouse.
    ASSERT_TRUE(waitFor("performance.now() - window.playedAt > 4000"));
    EXPECT_EQ(evaluate(startingShows), json::serialize(library.item("movie-1")["Name"])) << "it still says so";
    // No video yet: the session's answer is still held.
    EXPECT_TRUE(playback->videos.empty());
    {
        std::lock_guard lock(held->mutex);
        held->released = true;
    }
    // Notified after the lock is let go, so the handler can take it.
    held->changed.notify_all();
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout));
    engine.onEvent("start-file");
    engine.onEvent("file-loaded");
    // The engine has the file, but no picture yet: it still says so, over black rather than over
    // whatever the picture last showed.
    engine.onPropertyChange("duration", NumberObject(90000.0));
    // 90000 ms reads as 1:30.
    ASSERT_TRUE(waitFor("document.getElementById('videoTime').textContent === '0:00 / 1:30'"));
    EXPECT_EQ(evaluate(startingShows), json::serialize(library.item("movie-1")["Name"])) << "until the first picture";
    // Black under the controls while no picture has come.
    EXPECT_EQ(evaluate("getComputedStyle(document.getElementById('videoControls')).backgroundColor"), "\"rgb(0, 0, 0)\"");
    engine.onEvent("playback-restart");
    EXPECT_TRUE(waitFor("document.getElementById('videoStarting').offsetParent === null")) << "once it shows";
    // Once the picture shows, the controls' background is transparent again.
    EXPECT_EQ(evaluate("getComputedStyle(document.getElementById('videoControls')).backgroundColor"),
              "\"rgba(0, 0, 0, 0)\"");

    // Paused before stopping.
    engine.onPropertyChange("pause", true);
    click("#videoStop");
    ASSERT_TRUE(waitFor("document.getElementById('videoControls').hidden"));
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            std::lock_guard lock(held->mutex);
            return held->answered == 3;
        },
        kTimeout));
    std::lock_guard lock(held->mutex);
    // Start, progress and stop, each sent only once the one before was answered.
    EXPECT_EQ(held->reports, (std::vector<std::pair<std::string, int>>{{"/quro/Sessions/Playing", 0},
                                                                       {"/quro/Sessions/Playing/Progress", 1},
                                                                       {"/quro/Sessions/Playing/Stopped", 2}}));
}

// A server that freezes mid-stream leaves the engine waiting for data: after a moment the player
// says so, and stays shown while it waits, until playback goes on. A short wait passes unsaid.
TEST_F(WebClientTest, AStalledStreamIsSaidAfterAMomentAndTheLineGoesWhenPlaybackGoesOn) {
    // Waiting for data shows a line only after about two seconds and keeps it, with the controls
    // awake, until playback goes on; a short wait shows nothing.
    addServerAndSignIn();
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    LocalJsPlayerEventHandler engine(page);
    ASSERT_NO_FATAL_FAILURE(playTo22Seconds(engine, "movie-1"));
    // Every time the line shows, with how long after the wait began.
    ASSERT_EQ(evaluate("(function(){"
                       "  var line = document.getElementById('videoWaiting');"
                       "  window.waitingShown = [];"
                       "  if (!line) return false;"
                       "  new MutationObserver(function () {"
                       "    if (!line.hidden) window.waitingShown.push(performance.now() - window.waitStarted);"
                       "  }).observe(line, {attributes: true, attributeFilter: ['hidden']});"
                       "  return true;"
                       "})()"),
              "true");
    // The line is shown, the controls are awake and the text is as expected.
    const auto lineShows = "(function(){"
                           "  var line = document.getElementById('videoWaiting');"
                           "  return line.offsetParent !== null &&"
                           "    !document.getElementById('videoControls').classList.contains('idle') &&"
                           "    line.textContent === 'Waiting for the server\u2026';"
                           "})()";

    // A wait that is over at once must never show the line.
    evaluate("window.waitStarted = performance.now(); 0");
    engine.onPropertyChange("paused-for-cache", true);
    engine.onPropertyChange("paused-for-cache", false);

    evaluate("window.waitStarted = performance.now(); 0");
    engine.onPropertyChange("paused-for-cache", true);
    ASSERT_TRUE(waitFor(lineShows));
    // One showing only, at least 1900 ms after the long wait began.
    EXPECT_EQ(evaluate("window.waitingShown.length === 1 && window.waitingShown[0] >= 1900"), "true")
        << "only the long wait, and only after a moment: " << evaluate("JSON.stringify(window.waitingShown)").value_or("");
    // Longer than the controls of a playing video stay without the mouse.
    ASSERT_TRUE(waitFor("performance.now() - window.waitStarted > 6000"));
    EXPECT_EQ(evaluate(lineShows), "true") << "it still says so";
    // The time still reads 0:22.
    EXPECT_EQ(text("#videoTime").find("\"0:22"), 0u) << "where it stood";

    // Once playback goes on, the line goes.
    engine.onPropertyChange("paused-for-cache", false);
    EXPECT_TRUE(waitFor("document.getElementById('videoWaiting').offsetParent === null"));
    EXPECT_EQ(evaluate("document.body.classList.contains('video-playing')"), "true");
}

// A video whose server goes away ends as its buffer runs out; its stop waits, and the server hears
// it, at the position reached, as soon as it answers again, which then offers to resume there.
TEST_F(WebClientTest, AVideosStopThatItsServerMissedReachesItOnceItAnswersAgain) {
    // The forwarder stands between the page and the server, so the test can cut the path and
    // restore it.
    testing::TcpForwarder forwarder(server.port());
    addServerAndSignIn(forwarder.baseUrl());
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    LocalJsPlayerEventHandler engine(page);
    const auto stops = [&] {
        std::vector<json::Value> found;
        for (const auto& request : server.requests())
            if (request.method == "POST" && request.path == "/quro/Sessions/Playing/Stopped")
                found.push_back(json::parse(request.body));
        return found;
    };
    ASSERT_TRUE(goTo("#/item/movie-1", "document.getElementById('playButton')"));
    click("#playButton");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout));
    engine.onEvent("start-file");
    engine.onEvent("file-loaded");
    engine.onEvent("playback-restart");
    engine.onPropertyChange("time-pos", NumberObject(22000.0));
    ASSERT_TRUE(waitFor("document.getElementById('videoTime').textContent.indexOf('0:22') === 0"));

    // The server is cut off and the engine fails.
    forwarder.goAway();
    engine.onError("Fake Quro does not answer.");
    ASSERT_TRUE(waitFor("document.getElementById('videoControls').hidden"));
    // One stop waits for its server.
    ASSERT_TRUE(waitFor("require('reports').pendingStops() === 1")) << "the stop waits for its server";
    EXPECT_TRUE(stops().empty());

    forwarder.comeBack();
    ASSERT_TRUE(MainQueue::runUntil([&] { return !stops().empty(); }, kTimeout)) << "the server hears the stop";
    const auto stop = stops();
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0]["ItemId"], "movie-1");
    // 22000 ms × 10000 ticks.
    EXPECT_EQ(stop[0]["PositionTicks"], 22000LL * 10000);
    EXPECT_TRUE(waitFor("require('reports').pendingStops() === 0"));
    // The details it was played from show it again with where to resume.
    EXPECT_TRUE(waitFor("document.getElementById('resumeButton') &&"
                        "document.getElementById('resumeButton').textContent === 'Resume from 0:22'"));
}

// A server's item may name another server signed in here: what it played is reported to the server
// that played it all the same. A stop it did not take before the application closed is kept as an
// offline action of that server and user, which the next sync posts there; the server the item
// named never hears of it.
TEST_F(WebClientTest, AStopStaysWithTheServerThatPlayedItWhateverServerItsItemNames) {
    // An item naming another signed-in server is still reported to the server that played it.
    // Refused, its stop is kept as an offline action of that server and user when the window
    // closes, which the next sync posts there and nowhere else.
    testing::FakeQuroServer namedServer;
    testing::FakeMediaLibrary::Options namedOptions;
    // The other server's id, which the item is then made to name.
    namedOptions.serverId = "n4med5erver";
    namedOptions.serverName = "Named Quro";
    testing::FakeMediaLibrary named(namedServer, namedOptions);
    // Signed in to the other server, then to this one.
    addServerAndSignIn(namedServer.baseUrl());
    ASSERT_TRUE(goTo("#/connect", "document.getElementById('serverAddress')"));
    addServerAndSignIn();
    const std::string serverId = library.options().serverId;
    auto naming = library.item("movie-1");
    // The item claims the other signed-in server.
    naming["ServerId"] = namedOptions.serverId;
    server.route("GET", std::string("/quro/Users/") + testing::FakeMediaLibrary::kUserId + "/Items/movie-1",
                 testing::FakeReply(200, json::serialize(naming))
                     .withHeader("Access-Control-Allow-Origin", "*")
                     .withContentType("application/json"));
    // This server refuses stops, so the stop stays pending.
    server.route("POST", "/quro/Sessions/Playing/Stopped",
                 testing::FakeReply(500).withHeader("Access-Control-Allow-Origin", "*"));
    // The POSTs to path on a server, from a given request index on.
    const auto posts = [](const testing::FakeQuroServer& at, const std::string& path, std::size_t from = 0) {
        std::vector<testing::RecordedRequest> found;
        const auto requests = at.requests();
        for (std::size_t index = from; index < requests.size(); ++index)
            if (requests[index].method == "POST" && requests[index].path == path)
                found.push_back(requests[index]);
        return found;
    };
    {
        // The handler's block ends before the window closes.
        const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
        LocalJsPlayerEventHandler engine(page);
        ASSERT_NO_FATAL_FAILURE(playTo22Seconds(engine, "movie-1"));
        click("#videoStop");
        ASSERT_TRUE(MainQueue::runUntil([&] { return !posts(server, "/quro/Sessions/Playing/Stopped").empty(); }, kTimeout));
        ASSERT_TRUE(waitFor("require('reports').pendingStops() === 1")) << "refused, the stop waits for its server";
    }

    // Closing with the stop pending turns it into an offline action.
    ASSERT_TRUE(closeWindow());
    const auto kept = keptOffline(serverId);
    ASSERT_EQ(kept.size(), 1u) << "kept for the server that played it";
    EXPECT_EQ(kept[0]->itemId(), "movie-1");
    EXPECT_EQ(kept[0]->userId(), testing::FakeMediaLibrary::kUserId);
    EXPECT_EQ(kept[0]->positionTicks(), 22000.0 * 10000);
    EXPECT_TRUE(keptOffline(namedOptions.serverId).empty());

    // The next sync (the start's, or the one asked for) posts it there, and the named server
    // nothing.
    const auto fromHere = server.requestCount();
    // Counted before the restart, so only new requests count.
    const auto fromNamed = namedServer.requestCount();
    restart();
    evaluate("QuroApp.downloads.startSync(); 0");
    const auto synced = [&](const testing::FakeQuroServer& at, std::size_t from) {
        const auto requests = at.requests();
        return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(from), requests.end(),
                           [](const auto& request) { return request.path == "/quro/Sync/Items/Ready"; });
    };
    // Both servers have run a sync pass before any offline-action post is judged.
    ASSERT_TRUE(MainQueue::runUntil([&] { return synced(server, fromHere) && synced(namedServer, fromNamed); }, kTimeout));
    const auto posted = posts(server, "/quro/Sync/OfflineActions", fromHere);
    ASSERT_FALSE(posted.empty());
    for (const auto& request : posted) {
        const auto actions = json::parse(request.body);
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0]["ItemId"], "movie-1");
        EXPECT_EQ(actions[0]["ServerId"], serverId);
        EXPECT_EQ(actions[0]["UserId"], testing::FakeMediaLibrary::kUserId);
    }
    EXPECT_TRUE(posts(namedServer, "/quro/Sync/OfflineActions").empty());
    EXPECT_TRUE(posts(namedServer, "/quro/Sessions/Playing/Stopped").empty());
    // The action goes once its server took it.
    EXPECT_TRUE(keptOffline(serverId).empty()) << "forgotten once its server took it";
}

// A stop on its way to its server when the application closes is kept as an offline action, sent
// the first time as sent again after the server refused it: the close waits for no answer.
TEST_F(WebClientTest, AStopOnItsWayWhenTheApplicationClosesIsKeptOffline) {
    // A stop whose answer is still held when the window closes is kept offline, both the first
    // send and a resend after a refusal: closing does not wait for the answer.
    addServerAndSignIn();
    const std::string serverId = library.options().serverId;
    // Each item's stops are refused but the one the case holds, whose answer waits for the test.
    struct Held {
        // State shared with the handler: arrivals per item, which item's answer to hold, at which
        // arrival, and whether to let it go.
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, int> arrived;
        std::string item;
        int holding = 0;
        bool released = false;
    };
    // Shared with the handler thread, which may still hold it.
    const auto held = std::make_shared<Held>();
    const auto release = [held] {
        std::lock_guard lock(held->mutex);
        held->released = true;
        held->changed.notify_all();
    };
    // An answer still held lets the server end.
    const struct Releasing {
        // Its destructor releases a held answer even when the test fails early, so the server can
        // stop.
        std::function<void()> release;
        ~Releasing() { release(); }
    } releasing{release};
    server.routeHandler("POST", "/quro/Sessions/Playing/Stopped",
                        [held](const httplib::Request& request, httplib::Response& response) {
                            const auto item = json::parse(request.body).value("ItemId", std::string());
                            std::unique_lock lock(held->mutex);
                            // Counts arrivals per item; the held answer is the case's item at its
                            // holding arrival, 0 the first send, 1 the resend.
                            const int arrival = held->arrived[item]++;
                            held->changed.notify_all();
                            if (item == held->item && arrival == held->holding)
                                held->changed.wait_for(lock, kTimeout, [&] { return held->released; });
                            // Every stop is refused with 500.
                            response.status = 500;
                            response.set_header("Access-Control-Allow-Origin", "*");
                        });
    const struct {
        const char* name;
        const char* item;
        int holding; // the sending held: 0 the first, 1 the first sent again
    } cases[] = {{"sent the first time", "movie-1", 0}, {"sent again", "movie-2", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case closed the window.
        if (!delegate->window())
            restart();
        {
            std::lock_guard lock(held->mutex);
            held->item = c.item;
            held->holding = c.holding;
            held->released = false;
        }
        const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
        LocalJsPlayerEventHandler engine(page);
        ASSERT_NO_FATAL_FAILURE(playTo22Seconds(engine, c.item));
        click("#videoStop");
        // Waits until the held request reached the server.
        ASSERT_TRUE(MainQueue::runUntil(
            [&] {
                std::lock_guard lock(held->mutex);
                return held->arrived[c.item] > c.holding;
            },
            kTimeout))
            << "the server holds its answer";

        ASSERT_TRUE(closeWindow());
        // Read before the release, so the held answer cannot affect what was kept.
        const auto kept = keptOffline(serverId);
        release();
        ASSERT_EQ(kept.size(), 1u) << "kept, not lost";
        EXPECT_EQ(kept[0]->itemId(), c.item);
        EXPECT_EQ(kept[0]->userId(), testing::FakeMediaLibrary::kUserId);
        EXPECT_EQ(kept[0]->positionTicks(), 22000.0 * 10000);
        // Deleted so the next case sees only its own action.
        store().deleteOfflineActions(kept);
    }
}

// On each details page the main action stands first and holds the focus, so Return plays what the
// page is for, resuming where saved; Download sits beside it and Return never makes a sync job.
TEST_F(WebClientTest, ReturnOnADetailsPagePlaysWhatThePageIsForAndNeverDownloads) {
    addServerAndSignIn();
    // Sets what the server names next for a series.
    const auto nextUp = [&](const json::Value& items) {
        server.route("GET", "/quro/Shows/NextUp",
                     testing::FakeReply(200, json::serialize(json::Value{{"Items", items}, {"TotalRecordCount", items.size()}}))
                         .withHeader("Access-Control-Allow-Origin", "*")
                         .withContentType("application/json"));
    };
    struct Case {
        const char* item;
        json::Value nextUp; // what the server names next for a series
        const char* focused;
        const char* label;
        const char* played;  // the item the player is handed
        bool audio;
    };
    // A series plays the episode the server names, or its first with none named; a season plays
    // its first; an album plays from its first track; a movie with a saved position resumes.
    const Case cases[] = {
        {"movie-1", nullptr, "playButton", "Play", "movie-1", false},
        {"movie-0", nullptr, "resumeButton", "Resume from 20:00", "movie-0", false},
        {"album-0", nullptr, "playAlbum", "Play album", "track-1", true},
        {"series-0", json::Value::array({library.item("episode-2-2")}), "playNextEpisode", "Play S2:E2 Shift 2",
         "episode-2-2", false},
        {"series-0", json::Value::array(), "playNextEpisode", "Play S1:E1 Shift 1", "episode-1-1", false},
        {"season-2", nullptr, "playNextEpisode", "Play S2:E1 Shift 1", "episode-2-1", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.item);
        if (!row.nextUp.is_null())
            nextUp(row.nextUp);
        const auto videosBefore = playback->videos.size();
        const auto audiosBefore = playback->audios.size();
        // Home first, then blurred, so no focus carries over into the details.
        ASSERT_TRUE(goTo("#/home", "location.hash === '#/home'"));
        evaluate("document.activeElement && document.activeElement.blur(); location.hash = " +
                 jsStringLiteral(std::string("#/item/") + row.item) + "; 0");
        ASSERT_TRUE(waitFor("document.getElementById('itemActions')"));
        // The main action stands first from the start and holds the focus; Download is beside it.
        EXPECT_EQ(evaluate("document.activeElement.id"), "\"" + std::string(row.focused) + "\"");
        // text() of a selector gives its first match, the first action.
        EXPECT_EQ(text("#itemActions button"), "\"" + std::string(row.label) + "\"");
        EXPECT_EQ(evaluate("!!document.getElementById('downloadButton')"), "true");
        pressKey(GDK_KEY_Return);
        if (row.audio) {
            ASSERT_TRUE(MainQueue::runUntil([&] { return playback->audios.size() > audiosBefore; }, kTimeout));
            // The queue holds the whole album and starts at track-1.
            const auto entries = MediaItem::mediaItemsFromJson(playback->audios.back()["items"].get<std::string>());
            ASSERT_TRUE(entries);
            ASSERT_EQ(entries->size(), 3u) << "the whole album";
            EXPECT_EQ((*entries)[playback->audios.back()["startIndex"].get<int>()]->itemId(), row.played);
            evaluate("QuroApp.player.stop(); 0");
        } else {
            ASSERT_TRUE(MainQueue::runUntil([&] { return playback->videos.size() > videosBefore; }, kTimeout));
            EXPECT_EQ(playback->videos.back()["itemId"], row.played);
            ASSERT_TRUE(waitFor("!document.getElementById('videoControls').hidden"));
            evaluate("QuroApp.player.stop(); 0");
            ASSERT_TRUE(waitFor("document.getElementById('videoControls').hidden"));
        }
    }
    // No Return made a sync job.
    EXPECT_TRUE(library.syncJobRequests().empty()) << "Return never downloads";
}

// A link opened after a click on the top bar brings details whose main action Return plays: the
// link clicked last keeps no claim on it.
TEST_F(WebClientTest, ReturnAfterAnOpenedLinkPlaysTheDetailsNotTheTopBarsLinkClickedLast) {
    // After a click on a top-bar link left focused, an item link brings details whose play button
    // takes the focus, so Return plays the item instead of following the link.
    addServerAndSignIn();
    auto* view = GTK_WIDGET(host->wkWebView());
    const auto settings = pointOf("#topBar a.nav[data-view='settings']");
    ASSERT_TRUE(settings);
    testing::moveMouse(view, settings->first, settings->second);
    // A real click on the settings link.
    testing::clickButton(view, 1, settings->first, settings->second);
    ASSERT_TRUE(waitFor("location.hash === '#/settings'"));
    // As a person's Tab would leave it, where the click does not.
    evaluate("document.querySelector(\"#topBar a.nav[data-view='settings']\").focus(); 0");
    ASSERT_EQ(evaluate("document.activeElement.dataset.view"), "\"settings\"");

    ASSERT_TRUE(delegate->openURL("quro://items?itemid=movie-1&serverid=" + library.options().serverId));
    ASSERT_TRUE(waitFor("location.hash === '#/item/movie-1' && document.getElementById('playButton')"));
    // The details' play button took the focus from the top-bar link.
    EXPECT_EQ(evaluate("document.activeElement.id"), "\"playButton\"");
    pressKey(GDK_KEY_Return);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout));
    EXPECT_EQ(playback->videos.back()["itemId"], "movie-1");
    EXPECT_EQ(evaluate("location.hash"), "\"#/item/movie-1\"");
}

// Tracks chosen on the details page are used to play and are still selected when the details are
// drawn again.
TEST_F(WebClientTest, TheDetailsPageKeepsTheTracksChosenThereAfterPlayback) {
    addServerAndSignIn();
    ASSERT_TRUE(goTo("#/item/movie-0",
                     "document.getElementById('subtitleTrack') && document.getElementById('audioTrack')"));
    // Chosen as a person does: the menu takes the focus and a typed letter picks the choice it starts.
    evaluate("document.getElementById('subtitleTrack').focus(); 0");
    // Typing e picks the first option beginning with that letter, whose value is 3.
    pressKey(GDK_KEY_e);
    ASSERT_TRUE(waitFor("document.getElementById('subtitleTrack').value === '3'"))
        << evaluate("document.getElementById('subtitleTrack').value").value_or("");
    click("#playButton");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout));
    EXPECT_EQ(playback->videos.back()["subtitleStreamIndex"], 3);
    ASSERT_TRUE(waitFor("!document.getElementById('videoControls').hidden"));
    click("#videoStop");
    ASSERT_TRUE(waitFor("document.getElementById('videoControls').hidden"));
    // The details are drawn anew (as the stop's report does once the server has it, or coming back).
    ASSERT_TRUE(goTo("#/home", "!document.getElementById('itemActions')"));
    // Home, then back, draws the details anew.
    ASSERT_TRUE(goTo("#/item/movie-0", "document.getElementById('subtitleTrack')"));
    EXPECT_EQ(evaluate("document.getElementById('subtitleTrack').value"), "\"3\"");
    // Audio stays on its default, 1.
    EXPECT_EQ(evaluate("document.getElementById('audioTrack').value"), "\"1\"");
}

// An episode played to its end offers the next one, and the season it was played from names that
// one next; the player's Next control plays the episode after the one it holds, into the next
// season too.
TEST_F(WebClientTest, AnEpisodeLeadsToTheNextOneAtItsEndAndByThePlayersNextControl) {
    // An episode played to its end offers the next one with focus on its play button, and the
    // season updates what it names next; the player's Next and the n key play the episode after,
    // across a season's end.
    addServerAndSignIn();
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    LocalJsPlayerEventHandler engine(page);
    // The last video's id, or null when none came in time.
    const auto played = [&](std::size_t before) {
        return MainQueue::runUntil([&] { return playback->videos.size() > before; }, kTimeout) ? playback->videos.back()["itemId"]
                                                                                                 : json::Value();
    };
    const auto loaded = [&] {
        engine.onEvent("start-file");
        engine.onEvent("file-loaded");
        engine.onEvent("playback-restart");
        return waitFor("!document.getElementById('videoControls').hidden");
    };
    ASSERT_TRUE(goTo("#/item/season-2", "document.getElementById('playNextEpisode')"));
    EXPECT_EQ(evaluate("document.getElementById('playNextEpisode').dataset.tip"), "\"S2:E1 Shift 1\"");
    auto before = playback->videos.size();
    click("#playNextEpisode");
    ASSERT_EQ(played(before), "episode-2-1");
    ASSERT_TRUE(loaded());
    const auto stops = [&] {
        return std::ranges::count_if(server.requests(),
                                     [](const auto& request) {
                                         return request.method == "POST" && request.path == "/quro/Sessions/Playing/Stopped";
                                     });
    };
    const auto stopsBefore = stops();
    // 500 ms short of the episode's 44 minutes.
    engine.onPropertyChange("time-pos", NumberObject(44.0 * 60 * 1000 - 500));
    engine.onEvent("ended");
    ASSERT_TRUE(waitFor("document.getElementById('videoControls').hidden"));
    // The stop has reached the server.
    ASSERT_TRUE(MainQueue::runUntil([&] { return stops() > stopsBefore; }, kTimeout));
    // The season names the next episode now, without being entered again.
    EXPECT_TRUE(waitFor("document.getElementById('playNextEpisode') &&"
                        "document.getElementById('playNextEpisode').dataset.tip === 'S2:E2 Shift 2'"))
        << evaluate("document.getElementById('playNextEpisode').dataset.tip").value_or("");
    ASSERT_TRUE(waitFor("!document.getElementById('nextEpisode').hidden"));
    EXPECT_EQ(text("#nextEpisodeName"), "\"S2:E2 Shift 2\"");
    // The offer holds the focus on its play button.
    EXPECT_EQ(evaluate("document.activeElement.id"), "\"nextEpisodePlay\"");
    before = playback->videos.size();
    pressKey(GDK_KEY_Return);
    ASSERT_EQ(played(before), "episode-2-2");
    EXPECT_TRUE(waitFor("document.getElementById('nextEpisode').hidden"));
    ASSERT_TRUE(loaded());

    // Next, by the control and by its key, past the end of a season.
    before = playback->videos.size();
    // Next plays the episode after in the same season.
    click("#videoNext");
    ASSERT_EQ(played(before), "episode-2-3");
    ASSERT_TRUE(loaded());
    evaluate("QuroApp.player.stop(); 0");
    ASSERT_TRUE(goTo("#/item/episode-1-3", "document.getElementById('playButton')"));
    before = playback->videos.size();
    click("#playButton");
    ASSERT_EQ(played(before), "episode-1-3");
    ASSERT_TRUE(loaded());
    before = playback->videos.size();
    // n on a season's last episode plays the next season's first.
    pressKey(GDK_KEY_n);
    EXPECT_EQ(played(before), "episode-2-1");
    // Episodes move by playing the next video, never by the native queue's nextTrack.
    EXPECT_TRUE(std::ranges::none_of(playback->commands, [](const auto& command) { return command.first == "nextTrack"; }));
}

// The player's Previous on a video, its key and the desktop's previous (which the native side
// hands the page) play the episode before within the video's first seconds, into the season
// before too; later, or with no episode before (a film, the first episode), they start it again.
// The desktop's next plays the episode after, as the player's Next does.
TEST_F(WebClientTest, PreviousOnAVideoPlaysTheEpisodeBeforeWithinItsFirstSecondsAndElseStartsItAgain) {
    addServerAndSignIn();
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    LocalJsPlayerEventHandler engine(page);
    // The desktop's media keys reach the page through pageScript's call of
    // mediaSessionRemoteEvent.
    const auto desktop = [&](const char* event) {
        host->respondToWebview(pageScript(pageEntry::mediaSessionRemoteEvent, {jsStringLiteral(event), "null"}));
    };
    struct Case {
        const char* item;
        double positionMs;
        std::function<void()> press;
        /// None: the video starts again.
        const char* plays;
    };
    // At 1500 ms Previous plays the episode before, across seasons too; at 20000 ms, on a first
    // episode or on a film it starts again. The p key and the desktop's previous act alike; the
    // desktop's next plays the next episode.
    const Case cases[] = {
        {"episode-2-2", 1500, [&] { click("#videoPrevious"); }, "episode-2-1"},
        {"episode-2-1", 1500, [&] { click("#videoPrevious"); }, "episode-1-3"},
        {"episode-2-1", 20000, [&] { click("#videoPrevious"); }, nullptr},
        {"episode-1-1", 1500, [&] { click("#videoPrevious"); }, nullptr},
        {"movie-1", 1500, [&] { click("#videoPrevious"); }, nullptr},
        {"episode-2-2", 1500, [&] { pressKey(GDK_KEY_p); }, "episode-2-1"},
        {"episode-2-2", 1500, [&] { desktop("previousTrack"); }, "episode-2-1"},
        {"episode-2-2", 20000, [&] { desktop("previousTrack"); }, nullptr},
        {"movie-1", 20000, [&] { desktop("previousTrack"); }, nullptr},
        {"episode-2-2", 20000, [&] { desktop("nextTrack"); }, "episode-2-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.item) + " at " + std::to_string(c.positionMs) + " ms, to " +
                     (c.plays ? c.plays : "its start"));
        ASSERT_NO_FATAL_FAILURE(playFromDetails(engine, c.item));
        engine.onPropertyChange("time-pos", NumberObject(c.positionMs));
        // Waits until the page's state holds the position, so the press sees it.
        ASSERT_TRUE(waitFor("QuroApp.player.state.positionMs === " + std::to_string(static_cast<int>(c.positionMs))));
        expectPressPlays(c.press, c.plays);
    }
}

// A resumed episode is not one just begun: Previous pressed before the engine's first position
// starts it again instead of playing the episode before.
TEST_F(WebClientTest, PreviousBeforeTheFirstPositionOfAResumedEpisodeStartsItAgain) {
    // A resumed episode counts as past its first seconds even before the engine reports any
    // position, so Previous starts it again.
    addServerAndSignIn();
    const auto asked = playback->videos.size();
    // Played through the page's play entry from 20000 × 10000 ticks, 20 s in.
    const auto request = json::Value({{"serverId", library.options().serverId},
                                      {"ids", json::Value::array({"episode-2-2"})},
                                      {"startPositionTicks", 20000 * 10000}});
    host->respondToWebview(pageScript(pageEntry::playbackManagerPlay, {request.dump()}));
    ASSERT_TRUE(MainQueue::runUntil([&] { return playback->videos.size() > asked; }, kTimeout));
    expectPressPlays([&] { click("#videoPrevious"); }, nullptr);
}

// The player's Next says where it has nothing to play, and the page tells the native side which
// video has an episode after it, for the desktop's next.
TEST_F(WebClientTest, NextOnAVideoSaysWhetherItHasAnEpisodeToPlay) {
    // The player's Next is enabled only when an episode follows, and the page tells the native
    // side for each episode whether one follows; for a film it tells nothing, and its n key does
    // nothing.
    addServerAndSignIn();
    const struct {
        const char* item;
        bool hasNext;
        std::optional<std::pair<std::string, bool>> word;
    } cases[] = {
        {"episode-1-3", true, std::pair<std::string, bool>{"episode-1-3", true}},
        {"episode-2-3", false, std::pair<std::string, bool>{"episode-2-3", false}},
        {"movie-1", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        ASSERT_TRUE(goTo(std::string("#/item/") + c.item, "document.getElementById('playButton')"));
        const auto words = videoNext->words.size();
        const auto asked = playback->videos.size();
        click("#playButton");
        ASSERT_TRUE(MainQueue::runUntil([&] { return playback->videos.size() > asked; }, kTimeout));
        // Each episode gets its word; a film gets none.
        if (c.word) {
            ASSERT_TRUE(MainQueue::runUntil([&] { return videoNext->words.size() > words; }, kTimeout));
            EXPECT_EQ(videoNext->words.back(), *c.word);
        } else {
            // Nor does its key do anything: the native queue's next would only unpause the film.
            pressKey(GDK_KEY_n);
            EXPECT_TRUE(letPass(500));
            EXPECT_EQ(videoNext->words.size(), words) << "a film has no next to tell of";
            EXPECT_TRUE(std::ranges::none_of(playback->commands, [](const auto& command) { return command.first == "nextTrack"; }));
            // The film's n brought no second video.
            EXPECT_EQ(playback->videos.size(), asked + 1);
        }
        // Next is disabled where nothing follows.
        EXPECT_TRUE(waitFor(std::string("document.getElementById('videoNext').disabled === ") +
                            (c.hasNext ? "false" : "true")));
        evaluate("QuroApp.player.stop(); 0");
        ASSERT_TRUE(waitFor("document.getElementById('videoControls').hidden"));
    }
}

// A season's series link names the series, and Return on it opens the series.
TEST_F(WebClientTest, ASeasonNamesItsSeriesAndLeadsToIt) {
    addServerAndSignIn();
    ASSERT_TRUE(goTo("#/item/season-1", "document.getElementById('seriesLink')"));
    EXPECT_EQ(text("#seriesLink"), "\"Night Shift\"");
    evaluate("document.getElementById('seriesLink').focus(); 0");
    pressKey(GDK_KEY_Return);
    ASSERT_TRUE(waitFor("location.hash === '#/item/series-0'"));
    EXPECT_TRUE(waitFor("document.getElementById('itemName') && document.getElementById('itemName').textContent === 'Night Shift'"));
}

// The player's audio and subtitle menus open on the tracks chosen on the details page, subtitles
// off included.
TEST_F(WebClientTest, ThePlayersTrackMenusStartAtTheTracksChosenOnTheDetailsPage) {
    addServerAndSignIn();
    struct Case {
        const char* audio;
        const char* subtitle;
        const char* audioShown;
        const char* subtitleShown;
    };
    const Case cases[] = {
        {"2", "3", "2=Deutsch AC3 5.1", "3=English (SRT)"},
        {"1", "-1", "1=English AAC stereo", "-1=Subtitles off"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.audio) + "/" + row.subtitle);
        evaluate("location.hash = '#/home'; 0");
        ASSERT_TRUE(goTo("#/item/movie-0",
                         "document.getElementById('audioTrack') && document.getElementById('subtitleTrack')"));
        // Chosen on the selects directly before playing.
        evaluate(std::string("document.getElementById('audioTrack').value = '") + row.audio +
                 "'; document.getElementById('subtitleTrack').value = '" + row.subtitle + "'; 0");
        click("#playButton");
        ASSERT_TRUE(waitFor("!document.getElementById('videoControls').hidden"));
        const auto shown = [&](const char* id) {
            return evaluate(std::string("(function(){var s=document.getElementById('") + id +
                            "');var o=s.options[s.selectedIndex];return o.value+'='+o.textContent;})()")
                .value_or("");
        };
        EXPECT_EQ(shown("videoAudioTrack"), std::string("\"") + row.audioShown + "\"");
        EXPECT_EQ(shown("videoSubtitleTrack"), std::string("\"") + row.subtitleShown + "\"");
        click("#videoStop");
        ASSERT_TRUE(waitFor("document.getElementById('videoControls').hidden"));
    }
}

// The skip buttons and arrow keys use the lengths chosen in settings, shown on the buttons, kept
// natively, and still in force after a restart.
TEST_F(WebClientTest, ThePlayerSkipsTheLengthsChosenInSettingsAlsoAfterARestart) {
    addServerAndSignIn();
    const auto playAndSkip = [&](const std::string& expectedLabels) {
        // Cleared so each run's seeks are its own.
        playback->commands.clear();
        evaluate("location.hash = '#/item/movie-0'; 0");
        click("#playButton");
        ASSERT_TRUE(waitFor("!document.getElementById('videoControls').hidden"));
        EXPECT_EQ(evaluate("document.getElementById('videoSkipBack').textContent + '|' + "
                           "document.getElementById('videoSkipForward').textContent"),
                  "\"" + expectedLabels + "\"");
        click("#videoSkipForward");
        click("#videoSkipBack");
        evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight', bubbles: true})); 0");
        evaluate("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowLeft', bubbles: true})); 0");
        click("#videoStop");
        // Four seeks and a stop.
        ASSERT_TRUE(MainQueue::runUntil([&] { return playback->personsCommands().size() >= 5; }, kTimeout));
    };
    const auto seeks = [&] {
        std::vector<json::Value> offsets;
        for (const auto& [name, argument] : playback->commands)
            if (name == "seekRelative")
                offsets.push_back(argument);
        return offsets;
    };

    // The labels show the lengths in seconds beside their arrows.
    playAndSkip("\u21ba 10|10 \u21bb");
    EXPECT_EQ(seeks(), (std::vector<json::Value>{10000, -10000, 10000, -10000})) << "ten seconds each way at first";

    ASSERT_TRUE(goTo("#/settings", "document.getElementById('skipForwardLength')"));
    EXPECT_EQ(evaluate("document.getElementById('skipForwardLength').value + '|' + "
                       "document.getElementById('skipBackLength').value"),
              "\"10000|10000\"");
    // Setting value fires no change event, so one is dispatched for each select.
    evaluate("(function(){var s=document.getElementById('skipForwardLength');s.value='60000';"
             "s.dispatchEvent(new Event('change'));"
             "s=document.getElementById('skipBackLength');s.value='5000';s.dispatchEvent(new Event('change'));})(); 0");
    // The native settings took the new lengths.
    ASSERT_TRUE(MainQueue::runUntil([] { return AppSettings().getSkipBackLength() == 5000; }, kTimeout));
    EXPECT_EQ(AppSettings().getSkipForwardLength(), 60000);

    playAndSkip("\u21ba 5|60 \u21bb");
    EXPECT_EQ(seeks(), (std::vector<json::Value>{60000, -5000, 60000, -5000}));

    restart();
    ASSERT_TRUE(waitFor("document.querySelectorAll('#libraries .library').length === 3"));
    playAndSkip("\u21ba 5|60 \u21bb");
    // After a restart the lengths still apply.
    EXPECT_EQ(seeks(), (std::vector<json::Value>{60000, -5000, 60000, -5000})) << "after a restart";
}

// A container name ends up encoded as one piece of the stream's path, so quotes, slashes and query
// signs cannot change the URL; an empty one adds no extension.
TEST_F(WebClientTest, AContainerNameStaysOneEncodedPieceOfTheStreamsPath) {
    addServerAndSignIn();
    struct Case {
        const char* container;
        const char* path;
    };
    const Case cases[] = {
        {"mkv", "/quro/Videos/movie-0/stream.mkv?"},
        {"mkv\"/../../x?a=b#c", "/quro/Videos/movie-0/stream.mkv%22%2F..%2F..%2Fx%3Fa%3Db%23c?"},
        {"", "/quro/Videos/movie-0/stream?"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.container);
        auto item = library.item("movie-0");
        item["MediaSources"][0]["Container"] = row.container;
        // Calls the player's URL builder directly with the altered item.
        const auto path = evaluate("QuroApp.player.videoBody(QuroApp.session.current(), " + json::serialize(item) +
                                   ", {}, null).path");
        ASSERT_TRUE(path);
        EXPECT_EQ(json::parse(*path).get<std::string>().rfind(server.baseUrl() + row.path, 0), 0u) << *path;
    }
}

// A track of an album plays as a queue of the whole album from that track, with only the chosen
// track in a play session the server opened.
TEST_F(WebClientTest, AnAlbumPlaysAsOneQueueFromTheChosenTrack) {
    addServerAndSignIn();
    ASSERT_TRUE(goTo("#/item/album-0", "document.querySelectorAll('#tracks .track').length === 3"));
    click("#tracks .track:nth-child(2)");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->audios.empty(); }, kTimeout));
    const auto& body = playback->audios.front();
    // The second track is index 1.
    EXPECT_EQ(body["startIndex"], 1);
    EXPECT_EQ(body["isLocal"], false);
    const auto entries = MediaItem::mediaItemsFromJson(body["items"].get<std::string>());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[1]->title(), "Noon");
    EXPECT_EQ((*entries)[1]->album(), "Quiet Hours");
    EXPECT_EQ((*entries)[1]->artist(), "The Loops");
    EXPECT_EQ((*entries)[1]->itemId(), "track-2");
    EXPECT_EQ((*entries)[1]->serverId(), library.options().serverId);
    EXPECT_EQ((*entries)[1]->path().rfind(server.baseUrl() + "/quro/Audio/track-2/stream.flac?", 0), 0u);
    // The chosen track streams in a play session the server opened for it; the others are not
    // held up for theirs, which the native player opens as each comes to play.
    const auto sessions = library.playSessions();
    EXPECT_EQ(sessions.size(), 1u);
    for (std::size_t index = 0; index < entries->size(); ++index) {
        const auto& entry = (*entries)[index];
        SCOPED_TRACE(entry->path());
        // Only the chosen entry carries a play session.
        const auto session = PlayerEventHandler::playSessionIdForItem(*entry);
        if (index != 1) {
            EXPECT_FALSE(session);
            continue;
        }
        ASSERT_TRUE(session);
        ASSERT_TRUE(sessions.count(*session));
        EXPECT_EQ(sessions.at(*session), entry->itemId());
    }
    // Each entry has its own playlist item id.
    EXPECT_NE((*entries)[0]->playlistItemId(), (*entries)[1]->playlistItemId());
    EXPECT_EQ(json::parse(body["mediaSourceJson"].get<std::string>())["Id"], "track-2");
    EXPECT_TRUE(waitFor("document.getElementById('audioTitle').textContent === 'Noon'"));
}

// The desktop's stop ends the page's player; its play then starts the track that was playing
// again, natively, and the bar comes back with it.
// The album's tracks show the length of the sound their server serves, as the player's bar does,
// also when tags stand before the sound in the file, as common encoders write them.
TEST_F(WebClientTest, AnAlbumsTracksShowTheLengthOfTheServedSound) {
    // A server of its own whose audio is a 20-second WAV with a tag before the sound.
    testing::FakeQuroServer tonesServer;
    auto options = servingMedia(dataRoot);
    options.audioFile = dataRoot.path() / "tagged-tone.wav";
    testing::writeWav(*options.audioFile, 20, "Tone Maker 2.1");
    testing::FakeMediaLibrary tones(tonesServer, options);
    addServerAndSignIn(tonesServer.baseUrl());
    ASSERT_TRUE(goTo("#/item/album-0", "document.querySelectorAll('#tracks .track-time').length === 3"));
    // Every track shows 0:20.
    EXPECT_EQ(evaluate("Array.prototype.map.call(document.querySelectorAll('#tracks .track-time'),"
                       "function (node) { return node.textContent; }).join(' ')"),
              "\"0:20 0:20 0:20\"");
}

// The desktop's stop hides the audio bar and its play brings it back with the same track; after
// the bar's own Stop, a file the engine started just before that stop brings no bar back.
TEST_F(WebClientTest, TheAudioBarShowsAgainWhenTheDesktopPlaysAfterItsStop) {
    addServerAndSignIn();
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    LocalJsPlayerEventHandler engine(page);
    engine.setClient(1);
    ASSERT_TRUE(goTo("#/item/album-0", "document.querySelectorAll('#tracks .track').length === 3"));
    click("#tracks .track:nth-child(2)");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->audios.empty(); }, kTimeout));
    engine.onEvent("start-file");
    engine.onEvent("file-loaded");
    engine.onEvent("playback-restart");
    // playlist-pos 1 is the second entry, the track clicked.
    engine.onPropertyChange("playlist-pos", NumberObject(1));
    ASSERT_TRUE(waitFor("!document.getElementById('audioBar').hidden"));

    // The engine's stop hides the bar, and a new start shows it again.
    engine.onEvent("stopped");
    ASSERT_TRUE(waitFor("document.getElementById('audioBar').hidden"));
    engine.onEvent("start-file");
    engine.onEvent("file-loaded");
    engine.onEvent("playback-restart");
    EXPECT_TRUE(waitFor("!document.getElementById('audioBar').hidden &&"
                        "document.getElementById('audioTitle').textContent === 'Noon'"));
    // The bar's own Stop ends it again, and a file the engine started before that stop reached it
    // brings no bar back.
    click("#audioStop");
    ASSERT_TRUE(waitFor("document.getElementById('audioBar').hidden"));
    engine.onEvent("start-file");
    engine.onEvent("stopped");
    // 300 ms for a late event to bring the bar back.
    ASSERT_TRUE(letPass(300));
    // The bar stays hidden.
    EXPECT_EQ(evaluate("document.getElementById('audioBar').hidden"), "true");
}

// In a window 420 pixels wide the audio bar keeps what plays, its time and every control, Stop
// among them, in the window.
TEST_F(WebClientTest, TheAudioBarFitsANarrowWindowWithEveryControl) {
    // In a 420-pixel window the audio bar keeps its title readable and every control and time
    // whole, uncovered and inside the window, covers none of the view, and Stop answers a real
    // click.
    addServerAndSignIn();
    gtk_window_resize(GTK_WINDOW(delegate->window()), 420, 700);
    ASSERT_TRUE(waitFor("window.innerWidth === 420"));
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    LocalJsPlayerEventHandler engine(page);
    engine.setClient(1);
    ASSERT_TRUE(goTo("#/item/album-0", "document.querySelectorAll('#tracks .track').length === 3"));
    click("#tracks .track:nth-child(2)");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->audios.empty(); }, kTimeout));
    engine.onEvent("file-loaded");
    engine.onEvent("playback-restart");
    // 3723000 and 3599000 ms read 1:02:03 and 59:59, the longest time text.
    engine.onPropertyChange("duration", NumberObject(3723000.0));
    engine.onPropertyChange("time-pos", NumberObject(3599000.0));
    ASSERT_TRUE(waitFor("document.querySelector('#audioBar .time').textContent === '59:59 / 1:02:03'"));
    // Every control and text of the bar lies whole in the window, each uncovered where it is clicked.
    EXPECT_EQ(evaluate("Array.prototype.filter.call(document.querySelectorAll('#audioBar button, #audioBar .time,"
                       "  #audioBar input, #audioTitle'), function (n) {"
                       "  var r = n.getBoundingClientRect();"
                       "  var hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                       "  return r.width < 1 || r.left < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight ||"
                       "    !(hit === n || n.contains(hit)) || n.scrollWidth > n.clientWidth + 0.5;"
                       "}).map(function (n) { return n.id || n.className || n.textContent; })"),
              "[]");
    // Anything too narrow, outside the window, covered at its centre or cutting its own text would
    // have been listed above.
    EXPECT_EQ(evaluate("document.getElementById('audioTitle').getBoundingClientRect().width >= 80"), "true")
        << "the title has room to be read";
    EXPECT_EQ(evaluate("document.getElementById('view').getBoundingClientRect().bottom <="
                       "document.getElementById('audioBar').getBoundingClientRect().top"),
              "true")
        << "the bar covers no part of the view";
    const auto stop = pointOf("#audioStop");
    ASSERT_TRUE(stop);
    const auto before = playback->commands.size();
    // A real click at the Stop control's centre.
    testing::clickButton(GTK_WIDGET(host->wkWebView()), 1, stop->first, stop->second);
    ASSERT_TRUE(MainQueue::runUntil([&] { return playback->commands.size() > before; }, kTimeout));
    EXPECT_EQ(playback->commands[before].first, "stop");
    EXPECT_TRUE(waitFor("document.getElementById('audioBar').hidden"));
}

// Download makes a sync job and a run; the run fetches the file and artwork into Documents and
// tells the server. With the server gone the Downloads view lists and plays the file, its route
// serves nothing outside Documents, and Delete asks first, then removes file, folder and artwork.
TEST_F(WebClientTest, ADownloadBecomesAJobAndASyncRunThenPlaysFromItsFileWithTheServerGone) {
    addServerAndSignIn();
    evaluate("location.hash = '#/item/movie-1'; 0");
    click("#downloadButton");
    // The click asks the native side for a sync run.
    ASSERT_TRUE(MainQueue::runUntil([&] { return !syncMessages.empty(); }, kTimeout));
    EXPECT_EQ(syncMessages.front(), json::parse(R"({"cmd":"startSync"})"));
    ASSERT_EQ(library.syncJobRequests().size(), 1u);
    const std::string deviceId = json::parse(evaluate("QuroApp.session.device.deviceId").value_or("\"\"")).get<std::string>();
    ASSERT_FALSE(deviceId.empty());
    // The job: this device as target, the item, its library, the user, one item, not only
    // unwatched ones.
    EXPECT_EQ(library.syncJobRequests().front(),
              json::Value({{"TargetId", deviceId}, {"ItemIds", {"movie-1"}}, {"ParentId", "lib-movies"},
                           {"UserId", testing::FakeMediaLibrary::kUserId}, {"UnwatchedOnly", false},
                           {"SyncNewContent", false}, {"ItemLimit", 1}, {"Downloaded", false}}));
    EXPECT_TRUE(waitFor("document.getElementById('downloadButton').textContent === 'Download requested'"));

    // The sync pass finds the job's item ready for this device, fetches its file into Documents and
    // tells the server; the Downloads view then lists it from the offline database.
    ASSERT_TRUE(goTo("#/downloads", "document.querySelectorAll('#downloadList .download').length === 1"));
    auto& store = OfflineDataController::shared();
    const auto row = store.getLocalItem(library.options().serverId, "movie-1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status(), SyncJobStatus::Completed);
    // The path is made from the item's name.
    const std::string localPath = "/Video/Blue_Harbour/movie-1.mkv";
    EXPECT_EQ(row->localPath(), localPath);
    const auto file = dataRoot.path() / "Documents" / localPath.substr(1);
    // The file holds exactly the served bytes.
    EXPECT_EQ(testing::fileBytes(file), kFilmBytes);
    // The server is told of the arrival through the job item's Transferred.
    const auto transferred = [&] {
        for (const auto& request : server.requests())
            if (request.method == "POST" && request.path.starts_with("/quro/Sync/JobItems/") &&
                request.path.ends_with("/Transferred"))
                return true;
        return false;
    };
    ASSERT_TRUE(MainQueue::runUntil(transferred, kTimeout)) << "the server hears that the item arrived";
    std::optional<testing::RecordedRequest> ready;
    for (const auto& request : server.requests())
        if (request.method == "GET" && request.path == "/quro/Sync/Items/Ready")
            ready = request;
    ASSERT_TRUE(ready);
    // The ready list was asked for this device.
    EXPECT_NE(ready->query.find("TargetId=" + deviceId), std::string::npos) << ready->query;
    {
        // No alert came during the run.
        std::lock_guard lock(alertsMutex);
        EXPECT_EQ(alerts, std::vector<std::string>{});
    }
    // Its artwork too, named after the item and the image type.
    const auto artwork = dataRoot.path() / "Documents/images/movie-1_Primary_0";
    // The artwork lands under its name.
    ASSERT_TRUE(MainQueue::runUntil([&] { return std::filesystem::exists(artwork); }, kTimeout));

    // The server stops and the page is told the network is gone.
    server.stop();
    host->respondToWebview("navigator.connection.type = 'none';");
    // Offline, home may send the page on to downloads.
    ASSERT_TRUE(goTo("#/home", "location.hash === '#/home' || location.hash === '#/downloads'"));
    evaluate("QuroApp.router.go('downloads'); 0");
    ASSERT_TRUE(waitFor("document.querySelectorAll('#downloadList .download').length === 1"));
    EXPECT_EQ(text("#downloadList .download-name"), "\"Blue Harbour\"");
    EXPECT_EQ(evaluate("document.querySelectorAll('#downloadWaiting li').length"), "0");
    // The tile shows the artwork from the local copy, through the loopback server.
    EXPECT_TRUE(waitFor("(function(){var i=document.querySelector('#downloadList .download img');"
                        "return i && i.complete && i.naturalWidth > 0;})()"))
        << evaluate("document.getElementById('downloadList').innerHTML").value_or("");
    EXPECT_EQ(evaluate("document.querySelector('#downloadList .download img').dataset.source"),
              "\"/Documents/images/movie-1_Primary_0\"");
    // That route keeps the page inside Documents: files reached with ".." or an absolute path are
    // refused though they exist.
    evaluate("window.statuses = null; Promise.all([" + jsStringLiteral("/Documents/images/movie-1_Primary_0") + ", " +
             jsStringLiteral("/Documents/images/..%2FVideo%2FBlue_Harbour%2Fmovie-1.mkv") + ", " +
             "'/Documents/' + encodeURIComponent(" + jsStringLiteral(artwork.string()) + ")" +
             "].map(function (u) { return fetch(u).then(function (r) { return r.status; }); }))"
             ".then(function (s) { window.statuses = s.join(' '); }); 0");
    // A file by id, the same with an encoded "..", and an absolute path: only the first is served.
    ASSERT_TRUE(waitFor("window.statuses !== null"));
    EXPECT_EQ(evaluate("window.statuses"), "\"200 404 404\"");

    click("#downloadList .play-local");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout));
    const auto& body = playback->videos.front();
    // Local play takes the path under Documents, with no poster.
    EXPECT_EQ(body["path"], localPath);
    EXPECT_EQ(body["isLocal"], true);
    EXPECT_EQ(body["itemId"], "movie-1");
    EXPECT_EQ(body["posterUrl"], "");

    evaluate("QuroApp.player.stop(); 0");
    // Delete asks first; cancelled, it keeps everything.
    const std::string dialogOpen = "document.getElementById('questionDialog') && "
                                   "document.getElementById('questionDialog').open";
    click("#downloadList .delete-local");
    ASSERT_TRUE(waitFor(dialogOpen));
    EXPECT_EQ(text("#dialogTitle"), "\"Delete Blue Harbour?\"");
    // Cancelling removes the dialog.
    click("#dialogCancel");
    ASSERT_TRUE(waitFor("!document.getElementById('questionDialog')"));
    ASSERT_TRUE(letPass(200));
    EXPECT_EQ(evaluate("document.querySelectorAll('#downloadList .download').length"), "1");
    // Nothing was deleted.
    EXPECT_TRUE(deletedFiles.empty());
    EXPECT_TRUE(std::filesystem::exists(file));

    click("#downloadList .delete-local");
    ASSERT_TRUE(waitFor(dialogOpen));
    click("#dialogConfirm");
    ASSERT_TRUE(waitFor("document.querySelectorAll('#downloadList .download').length === 0"));
    // Confirmed, the item is deleted, its row goes, and the file, folder and artwork with it.
    EXPECT_EQ(deletedFiles, std::vector<std::string>{"movie-1"});
    EXPECT_EQ(store.getLocalItem(library.options().serverId, "movie-1"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(file)) << "deleting removes the downloaded file";
    EXPECT_FALSE(std::filesystem::exists(file.parent_path())) << "and the folder it leaves empty";
    EXPECT_FALSE(std::filesystem::exists(artwork)) << "and its artwork";
}

// A slow server takes seconds to make a download's job: the button says from the click that it
// waits for that answer, until it comes.
TEST_F(WebClientTest, DownloadSaysThatItAsksTheServerUntilTheJobIsMade) {
    // While the server makes a download's job, the button says so, disabled with a spinner, and
    // once the job is made it says the download was requested.
    addServerAndSignIn();
    // Shared with the handler thread, which waits in 10 ms steps until it is set.
    auto answering = std::make_shared<std::atomic<bool>>(false);
    server.routeHandler("POST", "/quro/Sync/Jobs", [answering](const httplib::Request&, httplib::Response& response) {
        while (!*answering)
            std::this_thread::sleep_for(10ms);
        response.set_header("Access-Control-Allow-Origin", "*");
        response.set_content(R"({"Job":{"Id":41}})", "application/json");
    });
    // However the test ends, the server's thread is let go before the server stops.
    const std::shared_ptr<void> letGo(nullptr, [answering](void*) { *answering = true; });
    // A shared_ptr that owns nothing but has a deleter: it runs when the test body ends, before
    // the fixture's server stops, so the waiting handler always returns.
    const auto asked = [&] {
        return std::ranges::count_if(server.requests(), [](const auto& request) {
            return request.method == "POST" && request.path == "/quro/Sync/Jobs";
        });
    };
    ASSERT_TRUE(goTo("#/item/movie-1", "document.getElementById('downloadButton')"));
    EXPECT_EQ(text("#downloadButton"), "\"Download\"");
    click("#downloadButton");
    // The job request arrived and is held.
    ASSERT_TRUE(MainQueue::runUntil([&] { return asked() == 1; }, kTimeout));
    const auto button = "(function(){var b = document.getElementById('downloadButton');"
                        "return [b.textContent, b.disabled, !!b.querySelector('.spinner')];})()";
    // While waiting the button says so, disabled, with a spinner.
    EXPECT_EQ(evaluate(button), "[\"Asking the server\u2026\",true,true]");
    *answering = true;
    EXPECT_TRUE(waitFor("document.getElementById('downloadButton').textContent === 'Download requested'"));
    // After the answer it stays disabled without the spinner.
    EXPECT_EQ(evaluate(button), "[\"Download requested\",true,false]");
}

// A voice request for a movie, handed to the page, plays it in the native player from the server's
// stream, with no JavaScript error on the way.
TEST_F(WebClientTest, AVoiceRequestForAMovieHandedToThePagePlaysItInTheNativePlayer) {
    addServerAndSignIn();
    // The server's id as the native side stored it.
    const auto serverId = storedCredentials()["Servers"][0]["Id"].get<std::string>();
    const std::shared_ptr<WebViewMessageDelegate> page(host.get(), [](WebViewMessageDelegate*) {});
    // The intent handler reaches the page through the same delegate as the page's own messages.
    PlaybackIntentHandler voice({}, page);
    ASSERT_TRUE(voice.playVideo(serverId, "movie-0"));

    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout)) << text("#toast");
    const auto& body = playback->videos.front();
    EXPECT_EQ(body["itemId"], "movie-0");
    EXPECT_EQ(body["isLocal"], false);
    EXPECT_EQ(json::parse(body["itemJson"].get<std::string>()), library.item("movie-0"));
    EXPECT_EQ(body["path"].get<std::string>().rfind(server.baseUrl() + "/quro/Videos/movie-0/stream.mkv?", 0), 0u) << body["path"];
    // No JavaScript error was logged.
    for (const auto& message : logs.sink().messages())
        EXPECT_EQ(message.find("Javascript Error"), std::string::npos) << message;
}

// With its port taken by another program the page moves and stays signed in from what the native
// side holds; once the port is free again the next start stays on the port it moved to.
TEST_F(WebClientTest, TheUserStaysSignedInWhenAnotherProgramTakesTheLoopbackPort) {
    addServerAndSignIn();
    const std::uint16_t basePort = delegate->webServer()->port();

    // Another program holds the port the page was served from: the page moves, and finds its
    // servers and sign-in through what the native side holds.
    quitApplication();
    {
        // Another program holds the old port while the application starts.
        testing::HeldLoopbackPort other(basePort);
        launch(basePort);
        // The page moved, yet stays signed in.
        EXPECT_NE(delegate->webServer()->port(), basePort);
        EXPECT_TRUE(waitFor("document.querySelectorAll('#libraries .library').length === 3"))
            << "signed out at " << evaluate("location.hash").value_or("");
    }
    // The port it moved to.
    const std::uint16_t movedPort = delegate->webServer()->port();

    // The port is free again: the next start stays where the page was served last.
    quitApplication();
    launch(basePort);
    // The next start comes back to the moved port although the old one is free.
    EXPECT_EQ(delegate->webServer()->port(), movedPort);
    EXPECT_TRUE(waitFor("document.querySelectorAll('#libraries .library').length === 3"))
        << "signed out at " << evaluate("location.hash").value_or("");
}

// Only after sign-in does the page ask for wake-ups; each comes at the interval, takes the sync
// request, starts the sync run, and ends with the page's own sync pass.
TEST_F(WebClientTest, OnceSignedInThePageIsWokenEveryFifteenMinutesAndAWakeUpRunsTheSyncPassThatWasAskedFor) {
    // Each wake-up writes a BackgroundFetch log line.
    const auto pagesWoken = [&] { return logs.sink().messages("BackgroundFetch").size(); };
    // A sync pass is asked for.
    AppSettings().setSyncActive(true);
    clock.advance(AppDelegate::kBackgroundFetchInterval);
    ASSERT_TRUE(MainQueue::drain());
    // No wake-up before sign-in.
    EXPECT_EQ(pagesWoken(), 0u) << "no wake-ups before a server is signed in";

    // The page's request for wake-ups adds one timer to the scheduler.
    const auto timersBefore = clock.pendingCount();
    addServerAndSignIn();
    ASSERT_TRUE(MainQueue::runUntil([&] { return storedCredentials()["Servers"].size() == 1; }, kTimeout));
    // The sync pass reaches the servers the connection manager knows: this test's, not an earlier one's.
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            // A client for this server, with its token, exists before time moves.
            for (const auto& client : ConnectionManager::sharedInstance().allApiClients())
                if (client && client->serverInfo().ManualAddress == server.baseUrl() && client->accessToken())
                    return true;
            return false;
        },
        kTimeout));
    ASSERT_TRUE(MainQueue::runUntil([&] { return clock.pendingCount() == timersBefore + 1; }, kTimeout))
        << "the page asked for wake-ups";
    // The page counts its own backgroundFetch events.
    evaluate("window.wokenTimes = 0; AppHost.on('backgroundFetch', function () { window.wokenTimes++; }); 0");

    // One millisecond short of the interval nothing happens; the last millisecond brings the
    // wake-up.
    clock.advance(AppDelegate::kBackgroundFetchInterval - std::chrono::milliseconds(1));
    ASSERT_TRUE(MainQueue::drain());
    EXPECT_EQ(pagesWoken(), 0u);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(logs.sink().contains("Background Fetch started: calling onBackgroundFetch();"));
    EXPECT_TRUE(waitFor("window.wokenTimes === 1"));
    // The wake-up took the sync request and started the run once.
    EXPECT_FALSE(AppSettings().getSyncActive()) << "the wake-up took the request for a sync pass";
    EXPECT_EQ(syncRunsStarted, 1) << "the wake-up started the sync run";
    // The page's own part of the wake-up: a sync pass, and the fetch ends with whether it ran.
    EXPECT_TRUE(MainQueue::runUntil(
        [&] { return logs.sink().contains("Background Fetch completed with status: 0"); }, kTimeout));
    EXPECT_FALSE(logs.sink().contains("Background Fetch completed with status: 2"));
    EXPECT_NE(std::find(syncMessages.begin(), syncMessages.end(), json::Value{{"cmd", "startSync"}}), syncMessages.end());

    // The next interval wakes the page again.
    clock.advance(AppDelegate::kBackgroundFetchInterval);
    EXPECT_TRUE(waitFor("window.wokenTimes === 2")) << "and again fifteen minutes later";
}

// Signing out keeps the server known with its address but without its token on both sides, tells
// the server, and one click leads to signing in again as the same user.
TEST_F(WebClientTest, SigningOutKeepsTheServerSignedOutOnBothSidesAndOneClickSignsInAgain) {
    addServerAndSignIn();
    ASSERT_TRUE(MainQueue::runUntil([&] { return storedCredentials()["Servers"].size() == 1; }, kTimeout));
    evaluate("location.hash = '#/settings'; 0");
    click("#signOut");
    ASSERT_TRUE(waitFor("document.getElementById('questionDialog')"));
    // Nothing downloaded: no choice about keeping downloads.
    EXPECT_EQ(evaluate("!!document.getElementById('dialogChoice')"), "false") << "nothing downloaded to keep";
    click("#dialogConfirm");
    ASSERT_TRUE(waitFor("location.hash === '#/connect'"));
    // The server stays known with its address; only the token goes.
    ASSERT_TRUE(waitFor("document.querySelectorAll('#knownServers li').length === 1"));
    EXPECT_EQ(text("#knownServers li .server-name"), "\"" + library.options().serverName + "\"");
    EXPECT_EQ(text("#knownServers li button.primary"), "\"Sign in\"");
    // The page's own credentials keep the server and its address without a token.
    EXPECT_EQ(evaluate("(function(){var s=JSON.parse(localStorage.getItem('quro.credentials')).Servers;"
                       "return s.length + ' ' + ('AccessToken' in s[0]) + ' ' + s[0].ManualAddress;})()"),
              "\"1 false " + server.baseUrl() + "\"");
    ASSERT_TRUE(MainQueue::runUntil([&] { return signedOutNatively(); }, kTimeout));
    // Nobody signed in: the label is hidden.
    EXPECT_EQ(evaluate("document.getElementById('serverLabel').hidden"), "true") << "nobody is signed in";
    EXPECT_TRUE(MainQueue::runUntil([&] {
        return std::ranges::any_of(server.requests(), [](const testing::RecordedRequest& request) {
            return request.method == "POST" && request.path == "/quro/Sessions/Logout";
        });
    }, kTimeout)) << "the server hears of it, in its own time";

    // One click on the server leads to signing in there again, as the same user.
    click("#knownServers li button.primary");
    ASSERT_TRUE(waitFor("location.hash === '#/signin/" + library.options().serverId + "'"));
    // The sign-in view fills in the same user name.
    EXPECT_TRUE(waitFor("document.getElementById('userName') && document.getElementById('userName').value === 'alice'"));
    signIn(library.options().password);
    ASSERT_TRUE(waitFor("document.querySelectorAll('#libraries .library').length === 3")) << text("#signInStatus");
    EXPECT_EQ(text("#serverLabel"), "\"alice \u00b7 " + library.options().serverName + "\"");
}

// An item the server has not readied waits for the next sync; after signing out it waits for a
// sign-in instead and offers one that leads to that server's sign-in.
TEST_F(WebClientTest, DownloadsTellWhatWaitsForASignInFromWhatWaitsForTheNextSyncAndLeadToSigningIn) {
    addServerAndSignIn();
    // The server has not readied the item yet: it waits for the next sync.
    server.route("GET", "/quro/Sync/Items/Ready",
                 testing::FakeReply(200, "[]").withHeader("Access-Control-Allow-Origin", "*").withContentType("application/json"));
    // The server's ready list is empty, so the download waits.
    evaluate("location.hash = '#/item/movie-2'; 0");
    click("#downloadButton");
    ASSERT_TRUE(waitFor("document.getElementById('downloadButton').textContent === 'Download requested'"));
    evaluate("QuroApp.router.go('downloads'); 0");
    const std::string entry = "#downloadWaiting li[data-id='movie-2']";
    ASSERT_TRUE(waitFor("document.querySelector(\"" + entry + "\")"));
    EXPECT_EQ(text(entry + " .download-state"), "\"Waiting for the server and the next sync\"");
    EXPECT_EQ(evaluate("!!document.querySelector(\"" + entry + " .sign-in-entry\")"), "false");

    evaluate("location.hash = '#/settings'; 0");
    click("#signOut");
    // With a request pending, the dialog offers to keep it.
    ASSERT_TRUE(waitFor("document.getElementById('dialogChoice')")) << "the request is a download to keep";
    click("#dialogConfirm");
    ASSERT_TRUE(waitFor("location.hash === '#/connect'"));
    evaluate("QuroApp.router.go('downloads'); 0");
    // After signing out the entry waits for a sign-in and offers one.
    ASSERT_TRUE(waitFor("document.querySelector(\"" + entry + " .sign-in-entry\")"));
    EXPECT_EQ(text(entry + " .download-state"),
              "\"Waiting for you to sign in to " + library.options().serverName + " again\"");
    click(entry + " .sign-in-entry");
    ASSERT_TRUE(waitFor("location.hash === '#/signin/" + library.options().serverId + "'"));
}

// Leaving a view removes every listener it added to the native side's events and to the downloads,
// even after three visits.
TEST_F(WebClientTest, LeavingAViewTakesOffEveryListenerItAdded) {
    addServerAndSignIn();
    ASSERT_TRUE(goTo("#/home", "document.body.dataset.view === 'home'"));
    // From here on, every listener added to the native side's events or to the downloads is
    // counted until what takes it off again is called.
    evaluate("window.heldListeners = {};"
             "[[AppHost, 'on', 'AppHost'], [QuroApp.downloads, 'onChange', 'downloads']].forEach(function (entry) {"
             "  var target = entry[0], add = target[entry[1]];"
             "  target[entry[1]] = function (first) {"
             "    var name = entry[2] + (typeof first === 'string' ? ' ' + first : '');"
             "    heldListeners[name] = (heldListeners[name] || 0) + 1;"
             "    var off = add.apply(target, arguments);"
             "    return function () { heldListeners[name]--; if (typeof off === 'function') { off(); } };"
             "  };"
             "}); 0");
    // The view and the condition meaning it has heard the native side, so its listeners are in
    // place.
    struct Case {
        const char* hash;
        const char* shown; // the view stands and has heard the native side
    };
    const Case cases[] = {
        {"#/settings", "document.querySelector('#trustDecisions li') && "
                       "document.getElementById('cameraUploadFolders').textContent !== '\\u2026'"},
        {"#/connect", "document.querySelector('#foundServers li:not(.empty)')"},
        {"#/downloads", "document.getElementById('downloadList') && document.querySelector('.download-empty')"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.hash);
        // Three visits, so a leftover listener per visit would count 3.
        for (int visit = 1; visit <= 3; ++visit) {
            ASSERT_TRUE(goTo(row.hash, row.shown)) << "visit " << visit;
            ASSERT_TRUE(goTo("#/home", "document.body.dataset.view === 'home'"));
        }
        // Every counter back at 0.
        EXPECT_EQ(evaluate("Object.keys(heldListeners).filter(function (name) { return heldListeners[name] !== 0; })"
                           ".map(function (name) { return name + ': ' + heldListeners[name]; }).join(', ')"),
                  "\"\"");
    }
}

// A setting the file cannot take is said in the settings view, and a store that did not open is
// said in Downloads, then again on the next visit.
TEST_F(WebClientTest, ASettingTheFileCannotTakeAndAStoreThatDidNotOpenAreSaidInTheirViews) {
    addServerAndSignIn();
    ASSERT_TRUE(goTo("#/settings", "document.getElementById('skipBackLength')"));
    EXPECT_EQ(text("#settingsNotSaved"), "\"\"");
    // The settings file can no longer be written: a folder took its name.
    const auto file = platform::DataRoot::settingsFile();
    // A folder with the settings file's name makes writing it fail.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    evaluate("document.getElementById('skipBackLength').focus(); 0");
    // Typing 5 picks an option, and so tries to save.
    pressKey(GDK_KEY_5);
    ASSERT_TRUE(waitFor("document.getElementById('settingsNotSaved').textContent.indexOf('could not be saved') >= 0"))
        << text("#settingsNotSaved");
    // The empty folder goes, so later writes succeed.
    std::filesystem::remove(file);

    // What the native side says before each answer while the offline database is not open.
    ASSERT_TRUE(goTo("#/downloads", "document.getElementById('offlineStoreProblem')"));
    EXPECT_EQ(text("#offlineStoreProblem"), "\"\"");
    // The native side's storeUnavailable callback with the database's error text.
    const auto unavailable = pageScript(pageEntry::itemRepositoryCallback, "storeUnavailable",
                                        {jsStringLiteral("disk I/O error; the disk of /data is full (0 bytes free)")});
    ASSERT_TRUE(unavailable);
    // " 0" makes the script end in a plain value.
    evaluate(*unavailable + " 0");
    ASSERT_TRUE(waitFor("document.getElementById('offlineStoreProblem').textContent.indexOf('the disk of /data is full') >= 0"));
    // Said again on the next visit.
    ASSERT_TRUE(goTo("#/settings", "document.getElementById('skipBackLength')"));
    ASSERT_TRUE(goTo("#/downloads", "document.getElementById('offlineStoreProblem')"));
    // The next visit shows the problem again.
    EXPECT_NE(text("#offlineStoreProblem").find("the disk of /data is full"), std::string::npos);
}

// Settings chosen with keys survive the page moving to another origin, where its own storage is
// empty, because the native side keeps its copy; the user stays signed in too.
TEST_F(WebClientTest, TheSettingsAndTheSignedInUserStayWhenAnotherProgramTakesTheLoopbackPort) {
    addServerAndSignIn();
    ASSERT_TRUE(goTo("#/settings", "document.getElementById('subtitleSize')"));
    // Each menu chosen by the keyboard: a typed letter picks the choice it starts.
    struct Step {
        const char* id;
        guint key;
        const char* value;
    };
    // Each select chosen with a key; the key picks the first option starting with it.
    const Step steps[] = {{"subtitleSize", GDK_KEY_l, "large"},
                          {"subtitleColor", GDK_KEY_y, "#FFFF00"},
                          {"skipForwardLength", GDK_KEY_3, "30000"},
                          {"skipBackLength", GDK_KEY_5, "5000"}};
    for (const auto& step : steps) {
        evaluate(std::string("document.getElementById('") + step.id + "').focus(); 0");
        pressKey(step.key);
        ASSERT_TRUE(waitFor(std::string("document.getElementById('") + step.id + "').value === '" + step.value + "'"))
            << step.id;
    }
    const std::string chosen = "\"large|#FFFF00|30000|5000\"";
    const std::string shown = "['subtitleSize','subtitleColor','skipForwardLength','skipBackLength'].map(function (id) {"
                              "  var s = document.getElementById(id); return s ? s.value : ''; }).join('|')";
    ASSERT_TRUE(waitFor(shown + " === 'large|#FFFF00|30000|5000'")) << evaluate(shown).value_or("");
    // The native side has the last setting.
    ASSERT_TRUE(MainQueue::runUntil([] { return AppSettings().getSkipBackLength() == 5000; }, kTimeout));

    const std::uint16_t basePort = delegate->webServer()->port();
    quitApplication();
    // Another program holds the page's port, so the page moves to another origin.
    testing::HeldLoopbackPort other(basePort);
    launch(basePort);
    ASSERT_NE(delegate->webServer()->port(), basePort) << "the page moved to another origin";
    ASSERT_TRUE(waitFor("document.querySelectorAll('#libraries .library').length === 3"));
    EXPECT_EQ(text("#serverLabel"), "\"alice \u00b7 " + library.options().serverName + "\"");
    ASSERT_TRUE(goTo("#/settings", "document.getElementById('subtitleSize')"));
    // The new origin shows the same settings, from the native side's copy.
    EXPECT_EQ(evaluate(shown), chosen);
    EXPECT_EQ(AppSettings().getSubtitleStyles().textColor, "#FFFF00") << "the native side keeps its copy";
}

// Sync now says that it runs from the click until the run is under way, and is then offered again.
TEST_F(WebClientTest, SyncNowSaysThatItRunsAndIsOfferedAgainOnceTheRunIsUnderWay) {
    // Sync now says it runs from the click, disabled with a spinner, until the run is under way,
    // and is then offered again.
    addServerAndSignIn();
    ASSERT_TRUE(goTo("#/downloads", "document.querySelector('.sync-now')"));
    const auto syncRuns = [&] {
        return std::ranges::count_if(syncMessages, [](const json::Value& body) {
            return body.is_object() && body.value("cmd", std::string()) == "startSync";
        });
    };
    const auto before = syncRuns();
    const auto state = "(function(){var b = document.querySelector('.sync-now');"
                       "return [b.textContent, b.disabled, !!b.querySelector('.spinner')];})()";
    // Clicked inside the page; the state is read in the next evaluation.
    EXPECT_EQ(evaluate("document.querySelector('.sync-now').click(); 0"), "0");
    // From the click it says Syncing…, disabled, with a spinner.
    EXPECT_EQ(evaluate(state), "[\"Syncing\u2026\",true,true]");
    ASSERT_TRUE(MainQueue::runUntil([&] { return syncRuns() > before; }, kTimeout));
    // Once the run started the button is Sync now again.
    EXPECT_TRUE(waitFor("document.querySelector('.sync-now').textContent === 'Sync now' &&"
                        "!document.querySelector('.sync-now').disabled"));
}

// A download that failed on a 404 is tried again from its entry or by Sync now, and arrives
// without a new job, since the server still had the old one.
TEST_F(WebClientTest, AFailedDownloadIsTriedAgainFromItsEntryAndBySyncNow) {
    addServerAndSignIn();
    // The server answers 404 for a synced file until it has it again.
    auto gone = std::make_shared<std::atomic<bool>>(true);
    // Both file routes answer by the flag.
    for (const char* jobItem : {"1001", "2002"})
        server.routeHandler("GET", std::string("/quro/Sync/JobItems/") + jobItem + "/File",
                            [gone](const httplib::Request&, httplib::Response& response) {
                                response.set_header("Access-Control-Allow-Origin", "*");
                                if (*gone) {
                                    response.status = 404;
                                    return;
                                }
                                response.status = 200;
                                response.set_content(std::string(kFilmBytes), "application/octet-stream");
                            });
    struct Case {
        const char* item;
        const char* retry; // what a person clicks
    };
    // Retried from the entry's own control, then from Sync now.
    const Case cases[] = {{"movie-1", "#downloadWaiting li[data-id='movie-1'] .retry-entry"}, {"movie-2", ".sync-now"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.item);
        *gone = true;
        evaluate("location.hash = " + jsStringLiteral(std::string("#/item/") + row.item) + "; 0");
        click("#downloadButton");
        evaluate("QuroApp.router.go('downloads'); 0");
        const std::string entry = std::string("#downloadWaiting li[data-id='") + row.item + "']";
        ASSERT_TRUE(waitFor("document.querySelector(\"" + entry + "[data-state='failed'] .retry-entry\")"))
            << text("#downloadWaiting");
        EXPECT_NE(text(entry + " .download-state").find("Failed"), std::string::npos);
        *gone = false;
        // The file is served again before the retry.
        const auto jobs = library.syncJobRequests().size();
        click(row.retry);
        ASSERT_TRUE(waitFor("document.querySelector(\"#downloadList .download[data-id='" + std::string(row.item) + "']\")"))
            << text("#downloadWaiting");
        EXPECT_TRUE(waitFor("!document.querySelector(\"" + entry + "\")"));
        // The retry reused the job the server still had.
        EXPECT_EQ(library.syncJobRequests().size(), jobs) << "the server still had the job, yet another was made";
    }
}

// After the server forgot its job and the file, Try again asks for a new job made as the first
// was, and the entry first says it asks the server again, never showing the old failure.
TEST_F(WebClientTest, TryAgainAfterTheServerForgotItsJobAsksForANewJobAndTheEntrySaysWhereItStands) {
    addServerAndSignIn();
    // The server restarts as the file is asked for: it forgets its sync jobs and no longer has the file.
    server.routeHandler("GET", "/quro/Sync/JobItems/1001/File",
                        [this](const httplib::Request&, httplib::Response& response) {
                            // The server forgets its jobs the first time the file is asked for,
                            // and answers 404.
                            library.forgetSyncJobs();
                            response.set_header("Access-Control-Allow-Origin", "*");
                            response.status = 404;
                        });
    evaluate("location.hash = '#/item/movie-1'; 0");
    click("#downloadButton");
    evaluate("QuroApp.router.go('downloads'); 0");
    const std::string entry = "#downloadWaiting li[data-id='movie-1']";
    ASSERT_TRUE(waitFor("document.querySelector(\"" + entry + "[data-state='failed'] .retry-entry\")"))
        << text("#downloadWaiting");
    // The entry shows the reason with its HTTP status.
    EXPECT_EQ(text(entry + " .download-state"), "\"Failed: The server no longer has this file (HTTP 404)\"");
    ASSERT_EQ(library.syncJobRequests().size(), 1u);

    // Every text the entry shows from the click on, until it is gone.
    evaluate("window.shownStates = []; (function () {"
             "  var read = function () {"
             "    var node = document.querySelector(" + jsStringLiteral(entry + " .download-state") + ");"
             "    return node ? node.textContent : '(gone)';"
             "  };"
             "  var last = read();"
             "  var note = function () {"
             "    var shown = read();"
             "    if (shown !== last) { window.shownStates.push(shown); last = shown; }"
             "  };"
             "  new MutationObserver(note).observe(document.getElementById('downloadWaiting'),"
             "    { childList: true, subtree: true, characterData: true });"
             "})(); 0");
    // (The observer set above notes each distinct text the entry shows, and "(gone)" once it
    // goes.)
    click(entry + " .retry-entry");
    ASSERT_TRUE(waitFor("document.querySelector(\"#downloadList .download[data-id='movie-1']\")"))
        << text("#downloadWaiting") << evaluate("JSON.stringify(window.shownStates)").value_or("");
    EXPECT_TRUE(waitFor("!document.querySelector(\"" + entry + "\")"));

    // A new job for what the person wanted, made as the first was.
    const auto jobs = library.syncJobRequests();
    // A second job, identical to the first.
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1], jobs[0]);
    const auto row = store().getLocalItem(library.options().serverId, "movie-1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status(), SyncJobStatus::Completed);
    EXPECT_EQ(testing::fileBytes(dataRoot.path() / "Documents/Video/Blue_Harbour/movie-1.mkv"), kFilmBytes);
    // It said first what it did, then what the native side did; the old failure never came back.
    const auto shown = json::parse(json::parse(evaluate("JSON.stringify(window.shownStates)").value_or("\"[]\"")).get<std::string>());
    ASSERT_FALSE(shown.empty());
    // The first change says the request is made again.
    EXPECT_EQ(shown.front().get<std::string>(), "Asking the server for it again") << shown.dump();
    for (const auto& state : shown)
        EXPECT_FALSE(state.get<std::string>().starts_with("Failed")) << shown.dump();

    // Leaving Downloads and coming back, and the details page, tell the same.
    ASSERT_TRUE(goTo("#/home", "location.hash === '#/home'"));
    // Downloads and the details both tell the same after leaving.
    ASSERT_TRUE(goTo("#/downloads", "document.querySelector(\"#downloadList .download[data-id='movie-1']\")"));
    EXPECT_EQ(evaluate("document.querySelectorAll('#downloadWaiting li').length"), "0");
    ASSERT_TRUE(goTo("#/item/movie-1", "document.getElementById('downloadedNote')"));
}

// A Try again whose attempt fails in the same words: the old failure repeated is ignored and the
// entry keeps waiting, but a failure with a later time is news, shown as failed again with the
// time and Try again.
TEST_F(WebClientTest, ATryAgainWhoseAttemptFailsInTheSameWordsShowsTheNewFailureWithTryAgain) {
    addServerAndSignIn();
    const std::string serverId = library.options().serverId;
    // The server readies nothing: only the native side's reports move the entry.
    server.route("GET", "/quro/Sync/Items/Ready",
                 testing::FakeReply(200, "[]").withHeader("Access-Control-Allow-Origin", "*").withContentType("application/json"));
    // The ready list stays empty, so only the native side's reports move the entry.
    evaluate("location.hash = '#/downloads'; 0");
    const auto askedForStates = [&] {
        return std::ranges::count(syncMessages, json::parse(R"({"cmd":"itemStates"})")) > 0;
    };
    ASSERT_TRUE(MainQueue::runUntil(askedForStates, kTimeout));
    // A failure reported at the given time, with its reason.
    const auto failedAt = [&](std::int64_t since) {
        return json::Value::array({{{"serverId", serverId}, {"itemId", "movie-2"}, {"state", "failed"},
                                    {"since", since}, {"reason", "Not enough free space on the disk"}}});
    };
    const std::string entry = "#downloadWaiting li[data-id='movie-2']";
    const std::string failedWithTryAgain = "document.querySelector(\"" + entry + "[data-state='failed'] .retry-entry\")";
    const std::string waiting = "document.querySelector(\"" + entry + " .download-state\").textContent === "
                                "'Waiting for the server and the next sync'";
    // The first report shows the failure with Try again.
    reportItemStates(failedAt(1765000000000));
    ASSERT_TRUE(waitFor(failedWithTryAgain)) << text("#downloadWaiting");

    const auto jobs = library.syncJobRequests().size();
    syncMessages.clear();
    click(entry + " .retry-entry");
    // The retry makes a new job and asks for a sync run.
    ASSERT_TRUE(MainQueue::runUntil(
        [&] { return std::ranges::count(syncMessages, json::parse(R"({"cmd":"startSync"})")) > 0; }, kTimeout))
        << text("#downloadWaiting");
    EXPECT_EQ(library.syncJobRequests().size(), jobs + 1) << "a new job";
    ASSERT_TRUE(waitFor(waiting)) << text("#downloadWaiting");
    // The old failure said again is no news: the entry goes on waiting for the new attempt.
    reportItemStates(failedAt(1765000000000));
    // The same failure at the same time is old news: the entry keeps waiting.
    ASSERT_TRUE(letPass(300));
    EXPECT_TRUE(waitFor(waiting)) << text("#downloadWaiting");
    // The new attempt fails in the same words: that is the latest news, shown with Try again.
    reportItemStates(failedAt(1765000000500));
    // 500 ms later, the same words: a new failure, shown with its time to the second.
    EXPECT_TRUE(waitFor(failedWithTryAgain)) << text("#downloadWaiting");
    EXPECT_EQ(text(entry + " .download-state"),
              "\"Failed again at " + clockTime(1765000000500, true) + ": Not enough free space on the disk\"");
}

// A server that fails a download the same way at once: Try again shows what it does, and the new
// failure says that it is one and when it came, where the same words alone would change nothing.
TEST_F(WebClientTest, ATryAgainThatFailsTheSameWayAtOnceShowsThatItTried) {
    // A server that fails the file the same way at once: each Try again first says it asks again,
    // then shows the new failure as failed again with its time, not the same words as before.
    addServerAndSignIn();
    // Every request for the file answers 404.
    server.route("GET", "/quro/Sync/JobItems/1001/File",
                 testing::FakeReply(404).withHeader("Access-Control-Allow-Origin", "*"));
    const auto fileAsked = [&] {
        return std::ranges::count_if(server.requests(), [](const auto& request) {
            return request.method == "GET" && request.path == "/quro/Sync/JobItems/1001/File";
        });
    };
    evaluate("location.hash = '#/item/movie-1'; 0");
    click("#downloadButton");
    evaluate("QuroApp.router.go('downloads'); 0");
    const std::string entry = "#downloadWaiting li[data-id='movie-1']";
    const std::string failedWithTryAgain = "document.querySelector(\"" + entry + "[data-state='failed'] .retry-entry\")";
    ASSERT_TRUE(waitFor(failedWithTryAgain)) << text("#downloadWaiting");
    const auto firstFailure = json::parse(text(entry + " .download-state")).get<std::string>();
    ASSERT_TRUE(firstFailure.starts_with("Failed: ")) << firstFailure;
    // The failure's reason, after "Failed: ".
    const std::string reason = firstFailure.substr(std::string_view("Failed: ").size());

    // Every text the entry shows from the click on.
    evaluate("window.shownStates = []; (function () {"
             "  var read = function () {"
             "    var node = document.querySelector(" + jsStringLiteral(entry + " .download-state") + ");"
             "    return node ? node.textContent : '(gone)';"
             "  };"
             "  var last = read();"
             "  new MutationObserver(function () {"
             "    var shown = read();"
             "    if (shown !== last) { window.shownStates.push(shown); last = shown; }"
             "  }).observe(document.getElementById('downloadWaiting'), { childList: true, subtree: true, characterData: true });"
             "})(); 0");
    // "Failed again at HH:MM:SS: " and the reason.
    const auto isFailureAgain = [&](const std::string& shown) {
        // The prefix, a time HH:MM:SS, ": " and the reason, and nothing more: prefix + 8 + 2 + the
        // reason's length.
        const std::string_view prefix = "Failed again at ";
        return shown.starts_with(prefix) && shown.ends_with(": " + reason) &&
               std::regex_match(shown.substr(prefix.size(), 8), std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]")) &&
               shown.size() == prefix.size() + 8 + 2 + reason.size();
    };
    // Two retries, each showing a new failure.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto asked = fileAsked();
        evaluate("window.shownStates = []; 0");
        click(entry + " .retry-entry");
        ASSERT_TRUE(MainQueue::runUntil([&] { return fileAsked() > asked; }, kTimeout)) << text("#downloadWaiting");
        ASSERT_TRUE(waitFor(failedWithTryAgain + " && document.querySelector(" + jsStringLiteral(entry + " .download-state") +
                            ").textContent !== " + jsStringLiteral(firstFailure)))
            << text("#downloadWaiting");
        const auto shown = json::parse(text(entry + " .download-state")).get<std::string>();
        EXPECT_TRUE(isFailureAgain(shown)) << shown;
        const auto states = json::parse(evaluate("window.shownStates").value_or("[]"));
        ASSERT_FALSE(states.empty());
        // The first change is the asking text, the last the new failure.
        EXPECT_EQ(states.front().get<std::string>(), "Asking the server for it again") << states.dump();
        EXPECT_EQ(states.back().get<std::string>(), shown) << states.dump();
    }
}

// A season downloaded whole shows once as a group with its three episodes in it, and the same
// after a restart.
TEST_F(WebClientTest, ASeasonDownloadedWholeShowsOnceWithItsEpisodesAlsoAfterARestart) {
    addServerAndSignIn();
    evaluate("location.hash = '#/item/season-1'; 0");
    click("#downloadButton");
    const std::vector<std::string> episodes{"episode-1-1", "episode-1-2", "episode-1-3"};
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            // The season and its series are stored as the parents of what arrived.
            return downloaded(episodes) && store().getLocalItem(library.options().serverId, "series-0") &&
                   store().getLocalItem(library.options().serverId, "season-1");
        },
        kTimeout))
        << "the season's episodes arrive";
    const std::string group = "#downloadList .download-set[data-id='season-1']";
    // Checked as downloaded and again after a restart.
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "as downloaded");
        if (restarted)
            restart();
        ASSERT_TRUE(goTo("#/downloads", "document.querySelector(\"" + group + " .download-group\")"));
        // One group only.
        EXPECT_TRUE(waitFor("document.querySelectorAll('#downloadList .download-group').length === 1"))
            << text("#downloadList");
        EXPECT_EQ(text(group + " .download-group .download-name"), "\"Night Shift \u00b7 Season 1\"");
        EXPECT_EQ(text(group + " .download-group .muted"), "\"3 items downloaded\"");
        EXPECT_EQ(evaluate("document.querySelector(\"" + group + " .play-group\").disabled"), "false");
        for (const auto& id : episodes) {
            SCOPED_TRACE(id);
            EXPECT_EQ(evaluate("document.querySelectorAll(\"#downloadList .download[data-id='" + id + "']\").length"), "1");
            EXPECT_EQ(evaluate("!!document.querySelector(\"" + group + " .download-members .download[data-id='" + id +
                               "']\")"),
                      "true");
        }
        // Four entries: the group and its three episodes.
        EXPECT_EQ(evaluate("document.querySelectorAll('#downloadList .download').length"), "4")
            << "the group and its three episodes, nothing else";
    }
}

// An album downloaded whole plays from its group in Downloads and from its details as a local
// queue of its three tracks.
TEST_F(WebClientTest, AnAlbumDownloadedAsAWholePlaysFromDownloadsAndFromItsDetails) {
    addServerAndSignIn();
    evaluate("location.hash = '#/item/album-0'; 0");
    click("#downloadButton");
    ASSERT_TRUE(MainQueue::runUntil([&] { return downloaded({"track-1", "track-2", "track-3"}); }, kTimeout))
        << "its three tracks arrive";
    evaluate("QuroApp.router.go('downloads'); 0");
    const std::string group = "#downloadList .download-group[data-id='album-0']";
    ASSERT_TRUE(waitFor("document.querySelector(\"" + group + "\")"));
    EXPECT_EQ(text(group + " .download-name"), "\"Quiet Hours\"");
    struct Case {
        const char* view;
        const char* play;
    };
    // Played from Downloads and from the details.
    const Case cases[] = {{"#/downloads", "#downloadList .download-group[data-id='album-0'] .play-group"},
                          {"#/item/album-0", "#playDownload"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.view);
        playback->audios.clear();
        evaluate(std::string("location.hash = '") + row.view + "'; 0");
        click(row.play);
        ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->audios.empty(); }, kTimeout));
        const auto& body = playback->audios.back();
        EXPECT_EQ(body["isLocal"], true);
        const auto entries = MediaItem::mediaItemsFromJson(body["items"].get<std::string>());
        ASSERT_TRUE(entries);
        ASSERT_EQ(entries->size(), 3u);
        // Local entries carry ids prefixed local:.
        EXPECT_EQ((*entries)[0]->itemId(), "local:track-1");
        // Every path lies under Documents/Music.
        for (const auto& entry : *entries)
            EXPECT_NE(entry->path().find("/Documents/Music/"), std::string::npos) << entry->path();
        evaluate("QuroApp.player.stop(); 0");
    }
}

// In a 420-pixel window no view scrolls sideways and nothing in a view reaches past the window,
// except the rows and grids that scroll on their own.
TEST_F(WebClientTest, EveryViewFitsANarrowWindowWithoutScrollingSideways) {
    addServerAndSignIn();
    // A download gives the Downloads view content.
    downloadFromDetails("movie-1", "/Video/Blue_Harbour/movie-1.mkv");
    gtk_window_resize(GTK_WINDOW(delegate->window()), 420, 700);
    ASSERT_TRUE(waitFor("window.innerWidth === 420"));
    const char* views[] = {"#/home", "#/library/lib-movies", "#/item/movie-0", "#/item/series-0", "#/item/season-1",
                           "#/item/album-0", "#/search", "#/downloads", "#/settings", "#/connect"};
    for (const char* view : views) {
        SCOPED_TRACE(view);
        evaluate(std::string("location.hash = '") + view + "'; 0");
        ASSERT_TRUE(waitFor(std::string("location.hash === '") + view + "'"));
        // 800 ms for late layout.
        ASSERT_TRUE(letPass(800));
        // None of the document, body or view scroll sideways.
        EXPECT_EQ(evaluate("[document.documentElement, document.body, document.getElementById('view')].filter(function (n) {"
                           "  return n.scrollWidth > n.clientWidth; }).map(function (n) { return n.id || n.tagName; })"),
                  "[]");
        // The first five elements reaching past the window would be named.
        EXPECT_EQ(evaluate("Array.prototype.filter.call(document.querySelectorAll('#view *'), function (n) {"
                           "  var r = n.getBoundingClientRect(); return r.width > 0 && (r.right > window.innerWidth + 0.5 || r.left < -0.5) &&"
                           "    !n.closest('.grid-view, .tile-row, .row'); }).slice(0, 5).map(function (n) {"
                           "  return n.tagName + '.' + n.className + '#' + n.id; })"),
                  "[]");
    }
    // The user's name stays whole beside the bar's links; the whole label is its tip.
    EXPECT_EQ(evaluate("(function(){var u=document.querySelector('#serverLabel .server-user');"
                       "return u.scrollWidth <= u.clientWidth && u.getBoundingClientRect().right <= window.innerWidth;})()"),
              "true");
    // The label's tip holds the whole label.
    EXPECT_EQ(evaluate("document.getElementById('serverLabel').dataset.tip"),
              "\"alice \u00b7 " + library.options().serverName + "\"");
}

/// Long titles as people name things: a whole sentence, and one German compound word.
const std::string kSentenceTitle =
    "Blue Harbour: The Long Night of the Lighthouse Keeper Who Counted Every Ship That Passed the Northern Cape in 1923";
// One word with no place to break, so only an ellipsis can fit it in a tile.
const std::string kCompoundTitle = "Donaudampfschifffahrtselektrizitätenhauptbetriebswerkbauunterbeamtengesellschaft";

// Long texts: the start view's Latest row is filled with chosen items, and the page's tips are
// read through a real pointer.
class WebClientTextTest : public WebClientTest {
protected:
    /// The start view's "Latest" row lists `items`; the details of each are `items` too.
    void answerLatestWith(const json::Value& items) {
        // Each item's details are routed too, so opening one shows the renamed item.
        const std::string user = std::string("/quro/Users/") + testing::FakeMediaLibrary::kUserId;
        const auto reply = [](const json::Value& value) {
            return testing::FakeReply(200, json::serialize(value))
                .withHeader("Access-Control-Allow-Origin", "*")
                .withContentType("application/json");
        };
        server.route("GET", user + "/Items/Latest", reply(items));
        for (const auto& item : items)
            server.route("GET", user + "/Items/" + item["Id"].get<std::string>(), reply(item));
    }

    // The library's item with another name.
    json::Value renamed(const std::string& id, const std::string& name) {
        auto item = library.item(id);
        item["Name"] = name;
        return item;
    }

    /// The middle of what `selector` finds, in the web view's coordinates.
    std::pair<double, double> centreOf(const std::string& selector) {
        const auto centre = json::parse(
            evaluate("(function(){var box = document.querySelector(" + jsStringLiteral(selector) +
                     ").getBoundingClientRect(); return [box.left + box.width / 2, box.top + box.height / 2];})()")
                .value_or("null"));
        // (-1, -1) when nothing matches.
        return centre.is_array() ? std::pair{centre[0].get<double>(), centre[1].get<double>()} : std::pair{-1.0, -1.0};
    }

    /// Rests the real pointer on what `selector` finds, from a place without a tip; `scroll` brings
    /// it to the middle of the window first, else it is where the view shows it.
    void restPointerOn(const std::string& selector, bool scroll = true) {
        // The pointer first goes to (2, 2), where no tip shows, so each tip is seen appear anew.
        auto* view = GTK_WIDGET(host->wkWebView());
        if (scroll)
            evaluate("document.querySelector(" + jsStringLiteral(selector) + ").scrollIntoView({block: 'center'}); 0");
        testing::moveMouse(view, 2, 2);
        ASSERT_TRUE(waitFor("!document.getElementById('viewTip') || document.getElementById('viewTip').hidden"));
        const auto [x, y] = centreOf(selector);
        ASSERT_GE(x, 0);
        testing::moveMouse(view, x, y);
        ASSERT_TRUE(waitFor("document.querySelector(" + jsStringLiteral(selector) + ").matches(':hover')"));
    }

    /// Whether the window system shows a tooltip of ours (a browser's tooltip is one).
    static bool tooltipWindowShown() {
        // GTK's tooltips are toplevel windows of type GtkTooltipWindow; one is shown when it is
        // mapped.
        bool shown = false;
        GList* windows = gtk_window_list_toplevels();
        for (GList* at = windows; at; at = at->next)
            if (std::string_view(G_OBJECT_TYPE_NAME(at->data)) == "GtkTooltipWindow" &&
                gtk_widget_get_mapped(GTK_WIDGET(at->data)))
                shown = true;
        g_list_free(windows);
        return shown;
    }

    /// The page's tip shows `text`, whole.
    bool pageTipShows(const std::string& text) {
        // True only for the page's tip, shown, holding exactly the text.
        return evaluate("(function(){var tip = document.getElementById('viewTip');"
                        "return !!tip && !tip.hidden && tip.textContent === " + jsStringLiteral(text) + ";})()") == "true";
    }
};

// Long titles keep each tile at the usual width and end in an ellipsis, with the whole title in a
// tip inside the window, wide and narrow; the signed-in label fits beside the links.
TEST_F(WebClientTextTest, LongTitlesKeepTheTilesWidthEndInAnEllipsisAndShowWholeInTheirTip) {
    answerLatestWith(json::Value::array({renamed("movie-2", kSentenceTitle), renamed("movie-1", kCompoundTitle),
                                         library.item("series-0"), library.item(testing::FakeMediaLibrary::kAlbumId)}));
    addServerAndSignIn();
    // The "Latest" row, after "Continue watching".
    ASSERT_TRUE(waitFor("document.querySelector('#view .row-items [data-id=\"series-0\"]')"));
    // The row holding the four tiles.
    const auto row = std::string("document.querySelector('#view .row-items [data-id=\"series-0\"]').parentNode");
    ASSERT_EQ(evaluate(row + ".querySelectorAll('.tile').length"), "4");
    // Two window widths, with whether the row scrolls at each.
    const struct {
        int width;
        /// Whether four tiles of the usual width are wider than the window.
        bool rowScrolls;
    } windows[] = {{1280, false}, {420, true}};
    for (const auto& window : windows) {
        SCOPED_TRACE(window.width);
        gtk_window_resize(GTK_WINDOW(delegate->window()), window.width, 800);
        ASSERT_TRUE(waitFor("window.innerWidth === " + std::to_string(window.width)));
        // Every tile as wide as the one named "Night Shift", its picture and caption inside it, and
        // the row no wider than its tiles.
        EXPECT_EQ(evaluate("(function(){var row = " + row + ", tiles = Array.prototype.slice.call(row.children);"
                           "  var usual = row.querySelector('[data-id=\"series-0\"]').getBoundingClientRect().width;"
                           "  var extent = (usual + parseFloat(getComputedStyle(row).columnGap)) * tiles.length;"
                           "  var odd = tiles.filter(function (tile) {"
                           "    var box = tile.getBoundingClientRect();"
                           "    var picture = tile.querySelector('.tile-picture').getBoundingClientRect();"
                           "    var caption = tile.querySelector('.tile-title').getBoundingClientRect();"
                           "    return Math.abs(box.width - usual) > 0.5 || Math.abs(picture.width - usual) > 0.5 ||"
                           "      caption.right > box.right + 0.5; }).map(function (tile) { return tile.dataset.id; });"
                           "  return [odd, row.scrollWidth > Math.max(row.clientWidth, extent), row.scrollWidth > row.clientWidth];"
                           "})()"),
                  std::string("[[],false,") + (window.rowScrolls ? "true" : "false") + "]");
        // The document, body and view never scroll sideways.
        EXPECT_EQ(evaluate("[document.documentElement, document.body, document.getElementById('view')].filter(function (n) {"
                           "  return n.scrollWidth > n.clientWidth; }).length"),
                  "0");
        // A long title ends in an ellipsis; its tip, inside the window, holds it whole.
        for (const auto& [id, title] : {std::pair{"movie-2", kSentenceTitle}, std::pair{"movie-1", kCompoundTitle}}) {
            SCOPED_TRACE(id);
            const std::string tile = std::string("#view .row-items .tile[data-id='") + id + "']";
            // The caption holds the whole title but shows an ellipsis.
            EXPECT_EQ(evaluate("(function(){var caption = document.querySelector(" + jsStringLiteral(tile + " .tile-title") +
                               "); return [caption.textContent === " + jsStringLiteral(title) +
                               ", caption.scrollWidth > caption.clientWidth, getComputedStyle(caption).textOverflow];})()"),
                      R"([true,true,"ellipsis"])");
            ASSERT_NO_FATAL_FAILURE(restPointerOn(tile + " .tile-picture"));
            EXPECT_TRUE(waitFor("document.getElementById('viewTip').textContent === " + jsStringLiteral(title) +
                                " && !document.getElementById('viewTip').hidden"))
                << text("#viewTip");
            // The tip lies inside the window.
            EXPECT_EQ(evaluate("(function(){var tip = document.getElementById('viewTip').getBoundingClientRect();"
                               "return tip.left >= 0 && tip.top >= 0 && tip.right <= innerWidth && tip.bottom <= innerHeight;})()"),
                      "true");
        }
        // Who is signed in where fits beside the links: the user's name whole, and the server's
        // either with a few letters at least or not at all; the whole in its tip.
        EXPECT_EQ(evaluate("(function(){var label = document.getElementById('serverLabel'), box = label.getBoundingClientRect();"
                           "  var links = document.querySelectorAll('#topBar .nav'), last = links[links.length - 1];"
                           "  var user = label.querySelector('.server-user'), name = label.querySelector('.server-name');"
                           "  var shown = name.getBoundingClientRect(), em = parseFloat(getComputedStyle(name).fontSize);"
                           "  return [box.right <= innerWidth + 0.5, box.left >= last.getBoundingClientRect().right - 0.5,"
                           "    user.scrollWidth <= user.clientWidth && user.getBoundingClientRect().right <= box.right,"
                           "    shown.top >= box.bottom || shown.width >= 2 * em, label.dataset.tip];})()"),
                  "[true,true,true,true,\"alice \u00b7 Fake Quro\"]");
    }
}

// A tile's tip goes with its view when a click on the tile opens the details, and none shows over
// the new view while the pointer stays.
TEST_F(WebClientTextTest, ATilesTipGoesWithItsViewWhenThePointerOpensIt) {
    addServerAndSignIn();
    const std::string tile = "#view .row-items .tile[data-id='movie-1']";
    ASSERT_TRUE(waitFor("document.querySelector(" + jsStringLiteral(tile) + ")"));
    // The tile where the start view first shows it: a view that scrolls as it goes would have the
    // web engine look again under the pointer, which a view that does not scroll never makes it do.
    ASSERT_EQ(evaluate("document.getElementById('view').scrollTop"), "0");
    // Not scrolled into view, as the comment above says.
    ASSERT_NO_FATAL_FAILURE(restPointerOn(tile + " .tile-picture", false));
    // Either the page's tip or GTK's tooltip names the tile.
    ASSERT_TRUE(MainQueue::runUntil([&] { return pageTipShows("Blue Harbour") || tooltipWindowShown(); }, kTimeout))
        << "a tip tells the tile's name";

    // A person's click: the hand moves the pointer a pixel while the button is down.
    const auto [x, y] = centreOf(tile + " .tile-picture");
    // Pressed, moved one pixel, released: a person's click.
    auto* view = GTK_WIDGET(host->wkWebView());
    testing::pressButton(view, 1, x, y);
    testing::moveMouse(view, x + 1, y + 1);
    testing::releaseButton(view, 1, x + 1, y + 1);
    ASSERT_TRUE(waitFor("location.hash === '#/item/movie-1' && document.querySelector('#view h1') &&"
                        " document.querySelector('#view h1').textContent === 'Blue Harbour'"));
    // No tip tells of the tile over the new view while the pointer rests there, well past the
    // window system's delay before a tooltip.
    EXPECT_FALSE(MainQueue::runUntil([&] { return pageTipShows("Blue Harbour") || tooltipWindowShown(); },
                                     std::chrono::milliseconds(1500)))
        << (tooltipWindowShown() ? "the browser's tooltip" : "the page's tip") << " shows over the new view";
}

// A 10 MiB name is cut to 4000 characters and an ellipsis in the tile, its tip and the details,
// and playing it hands the player a small item.
TEST_F(WebClientTextTest, AHugeNameFromTheServerIsCutToAReadableLengthWhereverThePageShowsIt) {
    // Ten megabytes of one name; the rest of the item as the server has it.
    const std::string huge(10 * 1024 * 1024, 'W');
    answerLatestWith(json::Value::array({renamed("movie-1", huge)}));
    addServerAndSignIn();
    const std::string tile = "#view .row-items .tile[data-id='movie-1']";
    ASSERT_TRUE(waitFor("document.querySelector(" + jsStringLiteral(tile) + ")"));
    // Length and last character of a cut text: 4000 plus "…".
    const auto readable = [](const std::string& length) { return "[" + length + ",\"…\"]"; };
    EXPECT_EQ(evaluate("(function(){var caption = document.querySelector(" + jsStringLiteral(tile + " .tile-title") +
                       ").textContent; return [caption.length, caption.slice(-1)];})()"),
              readable("4001"));
    EXPECT_EQ(evaluate("(function(){var tip = document.querySelector(" + jsStringLiteral(tile) +
                       ").dataset.tip; return [tip.length, tip.slice(-1)];})()"),
              readable("4001"));

    // Its details, asked by the whole id, show the name cut the same way, and the page answers.
    click(tile);
    ASSERT_TRUE(waitFor("location.hash === '#/item/movie-1' && document.querySelector('#view h1')"));
    EXPECT_EQ(evaluate("(function(){var name = document.querySelector('#view h1').textContent;"
                       "return [name.length, name.slice(-1)];})()"),
              readable("4001"));
    click("#playButton");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout));
    EXPECT_EQ(playback->videos.back()["itemId"], "movie-1");
    // The item handed to the player stays under 64 KiB.
    EXPECT_LE(playback->videos.back()["itemJson"].get<std::string>().size(), 64u * 1024u);
}

// An expired token brings the sign-in back with the reason.
TEST_F(WebClientTest, AnExpiredSessionBringsTheSignInBackWithTheReason) {
    addServerAndSignIn();
    // The stored token replaced, as an expired one.
    evaluate("(function(){var s=JSON.parse(localStorage.getItem('quro.credentials'));"
             "s.Servers[0].AccessToken='expired';localStorage.setItem('quro.credentials',JSON.stringify(s));})(); 0");
    webkit_web_view_reload(host->wkWebView());
    // After reload the page lands on sign-in.
    ASSERT_TRUE(waitFor("document.body.classList.contains('ready') && location.hash.indexOf('#/signin/') === 0"));
    EXPECT_NE(text("#signInStatus").find("has ended. Sign in again."), std::string::npos) << text("#signInStatus");
}

// Another address claiming the signed-in server's id, found or typed, must be signed in to anew
// without the token, and nothing stored moves; later sync passes never send it the token.
TEST_F(WebClientTest, AnotherAddressClaimingTheSignedInServerIsSignedInAnewAndNeverGetsItsToken) {
    addServerAndSignIn();
    ASSERT_TRUE(MainQueue::runUntil([&] { return storedCredentials()["Servers"].size() == 1; }, kTimeout));
    const auto signedIn = storedCredentials();
    // Another program answers under the server's Id, at an address of its own.
    testing::FakeQuroServer impostor;
    // Another server with the same id and another password.
    testing::FakeMediaLibrary::Options claims;
    claims.serverId = library.options().serverId;
    claims.password = "what it hopes to hear";
    testing::FakeMediaLibrary impostorLibrary{impostor, claims};
    // Discovery now reports the impostor.
    network.answerWith({json::Value({{"Address", impostor.baseUrl()}, {"Id", claims.serverId}, {"Name", "Fake Quro"}}).dump()});
    // True when a request carries the token in its header or query.
    const auto carriesToken = [](const testing::RecordedRequest& request) {
        const std::string token = testing::FakeMediaLibrary::kAccessToken;
        return request.header("X-Quro-Authorization").value_or("").find(token) != std::string::npos ||
               request.query.find(token) != std::string::npos;
    };

    struct Way {
        const char* name;
        std::function<void()> add;
    };
    const std::vector<Way> ways = {
        {"found on the network",
         [&] {
             ASSERT_TRUE(waitFor("Array.prototype.some.call(document.querySelectorAll('#foundServers .server-address'),"
                                 " function (n) { return n.textContent === " + jsStringLiteral(impostor.baseUrl()) + "; })"));
             click("#foundServers .server button.primary"); // "Add"
         }},
        {"typed",
         [&] {
             type("#serverAddress", impostor.baseUrl());
             submit("#addServerForm");
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(goTo("#/connect",
                         "location.hash === '#/connect' && document.getElementById('addServerForm')"));
        way.add();
        ASSERT_TRUE(waitFor("location.hash.indexOf('#/signin/') === 0")) << text("#connectStatus");
        // The sign-in view names the address already signed in.
        EXPECT_NE(text("#signInMoves").find(server.baseUrl()), std::string::npos) << "the person is told: " << text("#signInMoves");
        const auto before = impostor.requestCount();
        // The real password is wrong at the impostor.
        signIn(library.options().password);
        ASSERT_TRUE(waitFor("document.getElementById('signInStatus').textContent.indexOf('Wrong') === 0"))
            << text("#signInStatus");

        const auto requests = impostor.requests();
        std::optional<testing::RecordedRequest> signInRequest;
        for (std::size_t index = before; index < requests.size(); ++index)
            if (requests[index].method == "POST" && requests[index].path == "/quro/Users/AuthenticateByName")
                signInRequest = requests[index];
        ASSERT_TRUE(signInRequest);
        const auto authorization = signInRequest->header("X-Quro-Authorization").value_or("");
        // The sign-in carries an empty token.
        EXPECT_EQ(authorization.substr(authorization.size() - 7), ",Token=") << "a sign-in carries no token";
        // Nothing stored moved: the server stays at the address it was signed in at, with its token.
        EXPECT_EQ(evaluate("QuroApp.session.current().ManualAddress"), "\"" + server.baseUrl() + "\"");
        EXPECT_EQ(evaluate("'LocalAddress' in QuroApp.session.current()"), "false");
        EXPECT_EQ(evaluate("QuroApp.session.current().AccessToken"),
                  std::string("\"") + testing::FakeMediaLibrary::kAccessToken + "\"");
        // Nothing stored changed.
        EXPECT_EQ(storedCredentials(), signedIn);
    }

    // The next start, with the server slow to answer: the sync pass reaches it, and only it.
    server.route("GET", "/quro/system/info/public",
                 testing::FakeReply(200, "{}").withHeader("Access-Control-Allow-Origin", "*").withDelay(3s));
    // On the next start the real server is slow, taking 3 s to answer its status.
    restart();
    ASSERT_TRUE(waitFor("document.querySelectorAll('#libraries .library').length === 3"));
    const auto client = ConnectionManager::sharedInstance().apiClient(library.options().serverId);
    ASSERT_TRUE(client);
    // The client's address is cleared, so the sync pass must find the server anew.
    client->clearServerAddress();
    nativeSync->startSyncWithCompletion();
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            return std::ranges::any_of(server.requests(), [](const testing::RecordedRequest& request) {
                return request.path == "/quro/Sync/Items/Ready";
            });
        },
        kTimeout));
    // The impostor never saw the token.
    for (const auto& request : impostor.requests())
        EXPECT_FALSE(carriesToken(request)) << request.method << " " << request.path;
}

// A server that moved (a new address of its own) may answer the new sign-in with the token it
// gave before; the sign-in there still moves the native side's sync to the new address.
TEST_F(WebClientTest, ASignInAtTheServersNewAddressMovesTheSyncThereEvenUnderTheSameToken) {
    // A server signed in at a new address moves the stored address and the sync there, even when
    // it answers with the same token.
    testing::TcpForwarder first(server.port());
    addServerAndSignIn(first.baseUrl());
    ASSERT_TRUE(MainQueue::runUntil([&] { return storedCredentials()["Servers"].size() == 1; }, kTimeout));
    // A second forwarder gives the same server a new address.
    testing::TcpForwarder moved(server.port());
    ASSERT_TRUE(goTo("#/connect", "location.hash === '#/connect' && document.getElementById('addServerForm')"));
    type("#serverAddress", moved.baseUrl());
    submit("#addServerForm");
    ASSERT_TRUE(waitFor("location.hash.indexOf('#/signin/') === 0")) << text("#connectStatus");
    signIn(library.options().password);
    ASSERT_TRUE(waitFor("document.querySelectorAll('#libraries .library').length === 3")) << text("#signInStatus");
    // The stored address moves to the new one.
    EXPECT_TRUE(MainQueue::runUntil(
        [&] { return storedCredentials()["Servers"][0].value("ManualAddress", std::string()) == moved.baseUrl(); },
        kTimeout))
        << storedCredentials().dump();
    EXPECT_EQ(storedCredentials()["Servers"].size(), 1u);
    // The token stays the same.
    EXPECT_EQ(storedCredentials()["Servers"][0].value("AccessToken", std::string()),
              testing::FakeMediaLibrary::kAccessToken);

    // The old address is gone: the sync pass reaches the server only at the new one.
    first.goAway();
    const auto seen = server.requestCount();
    // Only requests after the cut count.
    nativeSync->startSyncWithCompletion();
    EXPECT_TRUE(MainQueue::runUntil(
        [&] {
            const auto requests = server.requests();
            return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(seen), requests.end(),
                               [](const testing::RecordedRequest& request) { return request.path == "/quro/Sync/Items/Ready"; });
        },
        kTimeout));
}

// A 307 to another origin is refused with words, so neither the token nor the password reaches
// that origin.
TEST_F(WebClientTest, ThePagesRequestsFollowNoRedirectToAnotherOrigin) {
    addServerAndSignIn();
    // Another origin on loopback, which answers the preflight and takes whatever comes.
    testing::FakeQuroServer elsewhere;
    testing::FakeMediaLibrary elsewhereLibrary{elsewhere};
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::string call;
    };
    const std::vector<Case> cases = {
        {"a library request", "GET", std::string("/quro/Users/") + testing::FakeMediaLibrary::kUserId + "/Views",
         "api.views(session.current())"},
        {"a sign-in", "POST", "/quro/Users/AuthenticateByName",
         "api.authenticate(session.current(), 'alice', " + jsStringLiteral(library.options().password) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A 307 pointing at the same path on the other origin.
        server.route(c.method, c.path,
                     testing::FakeReply(307)
                         .withHeader("Location", elsewhere.baseUrl() + c.path)
                         .withHeader("Access-Control-Allow-Origin", "*"));
        // Calls the api through require and keeps the outcome.
        evaluate("window.outcome = null; require(['api', 'session'], function (api, session) { " + c.call +
                 ".then(function () { window.outcome = 'followed'; }, function (error) { window.outcome = error.message; }); }); 0");
        ASSERT_TRUE(waitFor("typeof window.outcome === 'string'"));
        const auto outcome = evaluate("window.outcome").value_or("");
        // The request failed, naming another address.
        EXPECT_NE(outcome.find("another address"), std::string::npos) << outcome;
    }
    // The other origin got neither the token nor the password.
    for (const auto& request : elsewhere.requests()) {
        EXPECT_EQ(request.header("X-Quro-Authorization").value_or("").find(testing::FakeMediaLibrary::kAccessToken),
                  std::string::npos)
            << request.method << " " << request.path;
        EXPECT_EQ(request.body.find(library.options().password), std::string::npos) << request.method << " " << request.path;
    }
}

// An item link opens its series, and the shortcut items open Downloads and Search.
TEST_F(WebClientTest, ItemLinksAndQuickActionsOpenTheirViews) {
    addServerAndSignIn();
    ASSERT_TRUE(delegate->openURL("quro://items?itemid=series-0&serverid=" + library.options().serverId));
    ASSERT_TRUE(waitFor("location.hash === '#/item/series-0'"));
    ASSERT_TRUE(waitFor("document.getElementById('itemName') && document.getElementById('itemName').textContent === 'Night Shift'"));
    EXPECT_TRUE(waitFor("document.querySelectorAll(\".tile[data-id^='season-']\").length === 2"));
    // Shortcut items open their views.
    delegate->performActionForShortcutItem("downloads");
    EXPECT_TRUE(waitFor("location.hash === '#/downloads'"));
    delegate->performActionForShortcutItem("search");
    ASSERT_TRUE(waitFor("location.hash === '#/search'"));
    type("#searchInput", "shift");
    // The show and its six episodes.
    EXPECT_TRUE(waitFor("document.querySelectorAll('#searchResults .tile').length === 7")) << "the show and its episodes";
}

// Each report from the native side changes the entry's state, text, bar and summary; leaving and
// coming back asks for states again and shows the latest.
TEST_F(WebClientTest, DownloadsShowsEachItemAsTheNativeSideReportsItAndFollowsEveryChange) {
    addServerAndSignIn();
    const std::string serverId = library.options().serverId;
    // Asked for on this page; the native side has not taken it up yet.
    evaluate("localStorage.setItem('quro.downloads', JSON.stringify([{serverId: " + jsStringLiteral(serverId) +
             ", itemId: 'movie-2', name: 'Green Field', jobId: 7, status: 'Requested', at: 1}])); 0");
    evaluate("location.hash = '#/downloads'; 0");
    const auto askedForStates = [&] {
        for (const auto& message : syncMessages)
            if (message == json::parse(R"({"cmd":"itemStates"})"))
                return true;
        return false;
    };
    ASSERT_TRUE(MainQueue::runUntil(askedForStates, kTimeout)) << "the view asks where each item stands";

    // A fixed millisecond count plus 37 minutes.
    const std::int64_t since = 1765803600000 + 37 * 60000;
    // A one-item list for movie-2 with the given fields.
    const auto state = [&](json::Value fields) {
        fields["serverId"] = serverId;
        fields["itemId"] = "movie-2";
        return json::Value::array({fields});
    };
    struct Case {
        const char* what;
        json::Value states;
        const char* state;
        std::string shown;
        int progress;        // the bar's value; -1: no bar
        const char* run;     // the run's progress report first (count, finished, mean percent); none: the last stays
        const char* summary; // the line over the entries
    };
    // "3, 2, 68.3": of three downloads two are done, and the mean fits (100 + 100 + 5) / 3. The
    // summary counts only the one still going, at 5%. The bar rounds 42.4 to 42, and a failed or
    // retrying entry shows no downloading summary.
    const Case cases[] = {
        {"asked for only", json::Value::array(), "requested", "Waiting for the server and the next sync", -1,
         "1, 0, 42.4", ""},
        {"queued", state({{"state", "queued"}}), "queued", "Queued", -1, nullptr, ""},
        {"downloading", state({{"state", "downloading"}, {"percent", 42.4}}), "downloading", "Downloading 42%", 42,
         nullptr, "Downloading 1 item (42%)"},
        {"further on", state({{"state", "downloading"}, {"percent", 87}}), "downloading", "Downloading 87%", 87,
         nullptr, "Downloading 1 item (87%)"},
        // Two of the run's three downloads have finished: they are no longer downloading, nor in its share.
        {"beside two finished", state({{"state", "downloading"}, {"percent", 5}}), "downloading", "Downloading 5%", 5,
         "3, 2, 68.3", "Downloading 1 item (5%) \u00b7 2 of 3 done"},
        {"waiting to retry", state({{"state", "retrying"}, {"percent", 87}, {"since", since},
                                    {"reason", "No answer from the server"}}),
         "retrying", "Waiting to retry at 87% since " + clockTime(since) + ": No answer from the server", 87, nullptr,
         ""},
        {"downloading again", state({{"state", "downloading"}, {"percent", 91}}), "downloading", "Downloading 91%", 91,
         "1, 0, 91", "Downloading 1 item (91%)"},
        {"failed", state({{"state", "failed"}, {"reason", "The server answered 404"}}), "failed",
         "Failed: The server answered 404", -1, nullptr, ""},
    };
    const std::string entry = "document.querySelector(\"#downloadWaiting li[data-id='movie-2']\")";
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // The run's last progress report stays when a download stops.
        if (test.run)
            host->respondToWebview(std::string("LocalSync.onProgress(") + test.run + ");");
        // The run's report goes first, then the states.
        reportItemStates(test.states);
        ASSERT_TRUE(waitFor(entry + " && " + entry + ".dataset.state === " + jsStringLiteral(test.state) + " && " +
                            entry + ".querySelector('.download-state').textContent === " +
                            jsStringLiteral(test.shown)))
            << evaluate("document.getElementById('downloadWaiting').textContent").value_or("");
        EXPECT_EQ(evaluate("document.querySelectorAll('#downloadWaiting li').length"), "1");
        EXPECT_EQ(text("#downloadWaiting li .download-name"), "\"Green Field\"");
        EXPECT_EQ(evaluate(entry + ".querySelector('.remove-entry') !== null"), "true") << "every entry can go";
        EXPECT_EQ(evaluate("document.querySelector('#downloadList .download-empty') === null"), "true")
            << "something is on its way";
        // The bar's rounded value, -1 when there is none.
        EXPECT_EQ(evaluate("(function(){var p=" + entry + ".querySelector('progress');"
                           "return p ? Math.round(p.value) : -1;})()"),
                  std::to_string(test.progress));
        EXPECT_EQ(evaluate("document.getElementById('downloadProgress').textContent === " + jsStringLiteral(test.summary)),
                  "true")
            << text("#downloadProgress");
    }

    // Leaving and coming back asks again and shows what is true then.
    ASSERT_TRUE(goTo("#/settings", "location.hash === '#/settings'"));
    // Cleared to see the view ask again.
    syncMessages.clear();
    evaluate("location.hash = '#/downloads'; 0");
    ASSERT_TRUE(MainQueue::runUntil(askedForStates, kTimeout));
    reportItemStates(state({{"state", "downloading"}, {"percent", 3}}));
    EXPECT_TRUE(waitFor(entry + " && " + entry + ".querySelector('.download-state').textContent === 'Downloading 3%'"));
    for (const auto& message : logs.sink().messages())
        EXPECT_EQ(message.find("Javascript Error"), std::string::npos) << message;
}

// An album of two discs, stored out of order, is listed by disc and track, what is on its way
// shows above what has arrived, and the group plays in that order.
TEST_F(WebClientTest, DownloadsShowWhatIsOnItsWayFirstAndAnAlbumsTracksInTheirOrder) {
    addServerAndSignIn();
    const std::string serverId = library.options().serverId;
    // An album of two discs, stored out of order; its tracks' names would sort otherwise.
    auto& store = OfflineDataController::shared();
    // Adds a completed store row for the item, with a local path or, for the album, none.
    const auto add = [&](const json::Value& fields, std::optional<std::string> localPath) {
        json::Value object = fields;
        object["ServerId"] = serverId;
        auto item = BaseItemDto::fromJson(json::serialize(object));
        ASSERT_TRUE(item);
        auto row = store.newLocalItem();
        row->setServerId(serverId);
        row->setItemId(item->id());
        row->setStatus(SyncJobStatus::Completed);
        row->setLocalPath(std::move(localPath));
        row->setItem(item);
    };
    // The album row, with no file.
    add({{"Id", "album-9"}, {"Name", "Counting"}, {"Type", "MusicAlbum"}, {"IsFolder", true}}, std::nullopt);
    const struct {
        const char* id;
        const char* name;
        int disc;
        int track;
    } tracks[] = {{"t10", "A Tenth", 1, 10}, {"d2t1", "After the Break", 2, 1}, {"t2", "Second", 1, 2},
                  {"t1", "First", 1, 1}};
    for (const auto& track : tracks)
        add({{"Id", track.id}, {"Name", track.name}, {"Type", "Audio"}, {"MediaType", "Audio"}, {"AlbumId", "album-9"},
             {"Album", "Counting"}, {"ParentId", "album-9"}, {"IndexNumber", track.track},
             {"ParentIndexNumber", track.disc}},
            "/Music/Counting/" + std::string(track.id) + ".mp3");
    store.saveContext();
    // And one asked for, not here yet.
    evaluate("localStorage.setItem('quro.downloads', JSON.stringify([{serverId: " + jsStringLiteral(serverId) +
             ", itemId: 'movie-2', name: 'Green Field', jobId: 7, status: 'Requested', at: 1}])); 0");

    const std::string group = "#downloadList .download-set[data-id='album-9']";
    ASSERT_TRUE(goTo("#/downloads", "document.querySelectorAll(\"" + group + " .download-members .download\").length === 4 && "
                                    "document.querySelector(\"#downloadWaiting li[data-id='movie-2']\")"));
    // Sorted by disc and then track: t1, t2, t10, d2t1.
    EXPECT_EQ(evaluate("Array.prototype.map.call(document.querySelectorAll(\"" + group +
                       " .download-members .download\"), function (n) { return n.dataset.id; }).join(' ')"),
              "\"t1 t2 t10 d2t1\"");
    EXPECT_EQ(evaluate("document.querySelector(\"#downloadWaiting li[data-id='movie-2']\").getBoundingClientRect().bottom <= "
                       "document.querySelector('#downloadList .download').getBoundingClientRect().top"),
              "true")
        << "what is on its way shows above what has arrived";

    click(group + " .play-group");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->audios.empty(); }, kTimeout));
    const auto queue = MediaItem::mediaItemsFromJson(playback->audios.back()["items"].get<std::string>());
    ASSERT_TRUE(queue);
    std::vector<std::string> played;
    for (const auto& entry : *queue)
        played.push_back(entry->itemId());
    // The queue keeps the same order.
    EXPECT_EQ(played, (std::vector<std::string>{"local:t1", "local:t2", "local:t10", "local:d2t1"}));
}

// Every entry on its way can be removed: a request whose job the server forgot goes from the
// page's list even though the server has no such job, and an item only the native side knows goes
// from the store.
TEST_F(WebClientTest, EveryEntryOnItsWayCanBeRemovedAlsoOneWhoseJobTheServerNoLongerKnows) {
    addServerAndSignIn();
    const std::string serverId = library.options().serverId;
    // A request whose job the server has forgotten (it was restarted), and an item the native side
    // is moving that this page never asked for, known only by its row in the store.
    evaluate("localStorage.setItem('quro.downloads', JSON.stringify([{serverId: " + jsStringLiteral(serverId) +
             ", itemId: 'movie-2', name: 'Green Field', jobId: 7, status: 'Requested', at: 1}])); 0");
    // A store row still transferring, never asked for by this page.
    testing::addLocalItem(store(), serverId, {.id = "movie-3", .type = "Movie", .name = "Fourth Wall"},
                          SyncJobStatus::Transferring, "/Video/Fourth_Wall/movie-3.mkv");
    store().saveContext();
    evaluate("location.hash = '#/downloads'; 0");
    // The native side reports it downloading.
    reportItemStates(json::Value::array(
        {{{"serverId", serverId}, {"itemId", "movie-3"}, {"state", "downloading"}, {"percent", 30}}}));
    ASSERT_TRUE(waitFor("document.querySelectorAll('#downloadWaiting li').length === 2"));
    EXPECT_TRUE(waitFor("document.querySelector(\"#downloadWaiting li[data-id='movie-3'] .download-name\")"
                        ".textContent === 'Fourth Wall'"));

    // Removing the request whose job the server forgot.
    click("#downloadWaiting li[data-id='movie-2'] .remove-entry");
    ASSERT_TRUE(waitFor("document.querySelectorAll('#downloadWaiting li').length === 1"));
    const auto cancelled = [&] {
        for (const auto& request : server.requests())
            if (request.method == "DELETE" && request.path == "/quro/Sync/Jobs/7")
                return true;
        return false;
    };
    // The server is asked to drop job 7.
    EXPECT_TRUE(MainQueue::runUntil(cancelled, kTimeout)) << "the server is asked to drop the job";
    EXPECT_EQ(evaluate("JSON.parse(localStorage.getItem('quro.downloads')).length"), "0")
        << "though it answered that it has no such job";

    // Removing the native item drops its store row.
    click("#downloadWaiting li[data-id='movie-3'] .remove-entry");
    ASSERT_TRUE(waitFor("document.querySelectorAll('#downloadWaiting li').length === 0"));
    EXPECT_TRUE(MainQueue::runUntil([&] { return store().getLocalItem(serverId, "movie-3") == nullptr; }, kTimeout))
        << "the native side is told to drop the item";

    // The native side's next list no longer has it; coming back shows nothing on its way.
    reportItemStates(json::Value::array());
    // With an empty list from the native side, nothing is on its way.
    ASSERT_TRUE(goTo("#/settings", "location.hash === '#/settings'"));
    EXPECT_TRUE(goTo("#/downloads", "document.querySelector('#downloadList .download-empty') !== null"));
    EXPECT_EQ(evaluate("document.querySelectorAll('#downloadWaiting li').length"), "0");
}

// A downloaded item's details offer its copy to play and remove instead of Download; after removal
// they offer Download again, and an item on its way shows its progress.
TEST_F(WebClientTest, TheDetailsOfADownloadedItemOfferItsCopyInsteadOfDownloadingItAgain) {
    addServerAndSignIn();
    const std::string serverId = library.options().serverId;
    const std::string localPath = "/Video/Blue_Harbour/movie-1.mkv";
    const auto file = downloadFromDetails("movie-1", localPath);
    ASSERT_TRUE(goTo("#/home", "location.hash === '#/home'"));
    // The details of a downloaded item.
    ASSERT_TRUE(goTo("#/item/movie-1", "document.getElementById('downloadedNote')"));
    EXPECT_EQ(text("#downloadedNote"), "\"Downloaded\"");
    EXPECT_EQ(evaluate("document.getElementById('downloadButton') === null"), "true") << "not downloaded twice";

    // Plays the local copy.
    click("#playDownload");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout));
    EXPECT_EQ(playback->videos.back()["path"], localPath);
    EXPECT_EQ(playback->videos.back()["isLocal"], true);
    EXPECT_EQ(playback->videos.back()["itemId"], "movie-1");
    evaluate("QuroApp.player.stop(); 0");

    // Asked first, as in Downloads.
    click("#removeDownload");
    ASSERT_TRUE(waitFor("document.getElementById('questionDialog') && document.getElementById('questionDialog').open"));
    EXPECT_EQ(text("#dialogTitle"), "\"Delete Blue Harbour?\"");
    click("#dialogConfirm");
    // After removal the details offer Download again, enabled.
    ASSERT_TRUE(waitFor("document.getElementById('downloadButton') && "
                        "document.getElementById('downloadButton').textContent === 'Download' && "
                        "!document.getElementById('downloadButton').disabled"));
    EXPECT_TRUE(MainQueue::runUntil([&] { return store().getLocalItem(serverId, "movie-1") == nullptr; }, kTimeout));
    EXPECT_FALSE(std::filesystem::exists(file)) << "removing the download removes its file";

    // An item on its way says where it stands, and is not asked for again.
    reportItemStates(json::Value::array(
        {{{"serverId", serverId}, {"itemId", "movie-2"}, {"state", "downloading"}, {"percent", 55}}}));
    // An item on its way shows its progress, disabled.
    EXPECT_TRUE(goTo("#/item/movie-2", "document.getElementById('downloadButton') && "
                                       "document.getElementById('downloadButton').textContent === 'Downloading 55%' && "
                                       "document.getElementById('downloadButton').disabled"));
}

// Signing out asks first, with keeping the downloads chosen and the confirm focused; Escape
// changes nothing; kept, the downloads stay listed, playable and deletable.
TEST_F(WebClientTest, SigningOutAsksFirstAndKeepsTheDownloadsListedPlayableAndDeletable) {
    addServerAndSignIn();
    const std::string serverId = library.options().serverId;
    const std::string localPath = "/Video/Blue_Harbour/movie-1.mkv";
    const auto file = downloadFromDetails("movie-1", localPath);
    const std::string dialogOpen = "document.getElementById('questionDialog') && "
                                   "document.getElementById('questionDialog').open";

    evaluate("location.hash = '#/settings'; 0");
    click("#signOut");
    ASSERT_TRUE(waitFor(dialogOpen));
    EXPECT_EQ(evaluate("document.activeElement.id"), "\"dialogConfirm\"") << "focus on the suggested answer";
    EXPECT_EQ(evaluate("document.getElementById('dialogChoice').checked"), "true") << "keeping is the default";
    EXPECT_EQ(text("#dialogTitle"), "\"Sign out of " + library.options().serverName + "?\"");
    // Escape closes the dialog and signs nobody out.
    pressKey(GDK_KEY_Escape);
    ASSERT_TRUE(waitFor("!document.getElementById('questionDialog')"));
    EXPECT_EQ(evaluate("location.hash"), "\"#/settings\"");
    EXPECT_EQ(storedCredentials()["Servers"].size(), 1u) << "Escape signs nobody out";

    click("#signOut");
    ASSERT_TRUE(waitFor(dialogOpen));
    // The focus moves to the checkbox, and Return confirms with keeping still chosen.
    evaluate("document.getElementById('dialogChoice').focus(); 0");
    pressKey(GDK_KEY_Return);
    ASSERT_TRUE(waitFor("location.hash === '#/connect'"));
    ASSERT_TRUE(MainQueue::runUntil([&] { return signedOutNatively(); }, kTimeout));
    // The file stays.
    EXPECT_TRUE(std::filesystem::exists(file));

    evaluate("QuroApp.router.go('downloads'); 0");
    ASSERT_TRUE(waitFor("document.querySelectorAll('#downloadList .download').length === 1"))
        << text("#downloadList") << text("#downloadWaiting");
    EXPECT_EQ(text("#downloadList .download-name"), "\"Blue Harbour\"");
    EXPECT_EQ(evaluate("document.querySelectorAll('#downloadWaiting li').length"), "0");
    EXPECT_EQ(evaluate("document.querySelector('#downloadList .download-empty') === null"), "true");

    // Played offline after signing out.
    click("#downloadList .play-local");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !playback->videos.empty(); }, kTimeout));
    EXPECT_EQ(playback->videos.back()["path"], localPath);
    EXPECT_EQ(playback->videos.back()["isLocal"], true);
    evaluate("QuroApp.player.stop(); 0");

    // Deleting after signing out.
    click("#downloadList .delete-local");
    click("#dialogConfirm");
    ASSERT_TRUE(waitFor("document.querySelector('#downloadList .download-empty') !== null"));
    EXPECT_EQ(evaluate("document.querySelectorAll('#downloadList .download').length"), "0");
    EXPECT_EQ(store().getLocalItem(serverId, "movie-1"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(file)) << "deleting after signing out removes the file";
}

// Signing out with keeping unchosen removes that server's downloads, files and artwork.
TEST_F(WebClientTest, SigningOutCanTakeThatServersDownloadsOffTheDeviceWithTheirFiles) {
    addServerAndSignIn();
    const std::string serverId = library.options().serverId;
    const auto file = downloadFromDetails("movie-1", "/Video/Blue_Harbour/movie-1.mkv");
    const auto artwork = dataRoot.path() / "Documents/images/movie-1_Primary_0";
    ASSERT_TRUE(MainQueue::runUntil([&] { return std::filesystem::exists(artwork); }, kTimeout));

    evaluate("location.hash = '#/settings'; 0");
    click("#signOut");
    ASSERT_TRUE(waitFor("document.getElementById('questionDialog') && document.getElementById('questionDialog').open"));
    // Unchecked: the downloads go with the sign-out.
    click("#dialogChoice");
    EXPECT_EQ(evaluate("document.getElementById('dialogChoice').checked"), "false");
    click("#dialogConfirm");
    ASSERT_TRUE(waitFor("location.hash === '#/connect'"));
    EXPECT_TRUE(MainQueue::runUntil([&] { return !std::filesystem::exists(file); }, kTimeout)) << "its file goes";
    EXPECT_FALSE(std::filesystem::exists(artwork)) << "and its artwork";
    EXPECT_EQ(store().getLocalItem(serverId, "movie-1"), nullptr);
    EXPECT_EQ(deletedFiles, std::vector<std::string>{"movie-1"});

    evaluate("QuroApp.router.go('downloads'); 0");
    EXPECT_TRUE(waitFor("document.querySelector('#downloadList .download-empty') !== null"));
    EXPECT_EQ(evaluate("document.querySelectorAll('#downloadList .download, #downloadWaiting li').length"), "0");
}

// A download this page never asked for, present only in the store, still makes the dialog offer
// keeping and stays listed after signing out.
TEST_F(WebClientTest, ADownloadThisPageNeverAskedForStaysListedAfterSigningOut) {
    addServerAndSignIn();
    const std::string serverId = library.options().serverId;
    // Brought by a job made elsewhere for this device; the Downloads view was never opened.
    const std::string localPath = "/Video/Elsewhere/movie-2.mkv";
    // A file written under Documents, with a completed store row, as a job made elsewhere would
    // bring.
    const auto file = dataRoot.path() / "Documents" / localPath.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << kFilmBytes;
    testing::addLocalItem(store(), serverId, {.id = "movie-2", .type = "Movie", .name = "From Elsewhere"},
                          SyncJobStatus::Completed, localPath);
    store().saveContext();

    evaluate("location.hash = '#/settings'; 0");
    click("#signOut");
    // The dialog offers to keep it.
    ASSERT_TRUE(waitFor("document.getElementById('dialogChoice')")) << "it has downloads to keep";
    click("#dialogConfirm");
    ASSERT_TRUE(waitFor("location.hash === '#/connect'"));
    evaluate("QuroApp.router.go('downloads'); 0");
    ASSERT_TRUE(waitFor("document.querySelectorAll('#downloadList .download').length === 1"));
    EXPECT_EQ(text("#downloadList .download-name"), "\"From Elsewhere\"");
    EXPECT_TRUE(std::filesystem::exists(file));
}

} // namespace
} // namespace quro
