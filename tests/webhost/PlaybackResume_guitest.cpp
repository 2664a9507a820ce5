// What a person plays is on the server when they stop, and the page offers to go on from there:
// the bundled page against the fake media server, with the real native player (libmpv), the
// application's player event handling, connection manager and sync pass behind it, and the
// desktop's media controls (MPRIS) on the session bus (the gui tests run in one of their own).
#include "QuroKitModel/OfflineAction.h"
#include "QuroKitModel/OfflineDataController.h"
#include "connection/ConnectionManager.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "playback/LocalJsPlayerEventHandler.h"
#include "playback/LocalPlayerEventHandler.h"
#include "playback/MpvClientOGLView.h"
#include "playback/MpvFatalError.h"
#include "playback/NativeMpvPlayer.h"
#include "playback/PlaybackManager.h"
#include "playback/RemoteControls.h"
#include "support/FakeDiscoveredServers.h"
#include "support/FakeMediaLibrary.h"
#include "support/TestAudio.h"
#include "support/VideoTesting.h"
#include "webhost/JsLiteral.h"
#include "webhost/MyMainViewController.h"
#include "webhost/PageHostTest.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;

constexpr std::int64_t kTicksPerMs = 10000;
/// How long a test plays before it stops.
constexpr int kPlayedMs = 3000;

class PlaybackResumeTest : public testing::PageHostTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PageHostTest::SetUp());
        previousHandler = setMpvFatalErrorHandler([](const std::string& name, const std::string& reason) {
            ADD_FAILURE() << name << ": " << reason;
        });

        MyMainViewController::Options options;
        options.makePlayback = [this](MyMainViewController& page) -> std::shared_ptr<PagePlayback> {
            borrowedHost = std::shared_ptr<MyMainViewController>(&page, [](MyMainViewController*) {});
            NativeMpvPlayer::Dependencies native;
            native.engineOptions.audioOutput = "null";
            native.videoPresenter = borrowedHost;
            native.surfaceFactory = [&page] {
                auto view = MpvClientOGLView::create();
                page.placePlayerView(view->widget());
                return std::shared_ptr<MpvVideoSurface>(view);
            };
            PlaybackManager::Dependencies dependencies;
            dependencies.localPlayer = NativeMpvPlayer::create(std::move(native));
            pageEvents = std::make_shared<LocalJsPlayerEventHandler>(borrowedHost);
            dependencies.eventHandler = LocalPlayerEventHandler::forHost(pageEvents, borrowedHost);
            dependencies.webViewDelegate = borrowedHost;
            RemoteControls::Dependencies controls;
            controls.makeControls = [](platform::MediaControls::Handlers handlers) {
                return platform::makeMprisMediaControls("quro", "org.quro.client", std::move(handlers));
            };
            controls.loadImage = [](const std::string&, std::function<void(std::optional<std::string>)> done) {
                done(std::nullopt);
            };
            controls.isFavorite = [](const std::string&, const std::string&, RemoteControls::FavoriteCompletion done) {
                done(false);
            };
            dependencies.remoteControls = RemoteControls::make(controls);
            manager = std::make_shared<PlaybackManager>(std::move(dependencies));
            return manager;
        };
        startApplication(std::move(options), {.clock = &clock, .discoveryPort = network.port()});
    }

    void TearDown() override {
        if (manager && manager->localPlayer()->isInitialized()) {
            manager->sendCommand(PlayerCommand::destroyPlayer, std::nullopt);
            MainQueue::runUntil([&] { return !manager->localPlayer()->isInitialized(); }, 10s);
        }
        PageHostTest::TearDown();
        setMpvFatalErrorHandler(previousHandler);
    }

    void addServerAndSignIn() { PageHostTest::addServerAndSignIn(server.baseUrl(), library.options().password); }

    /// The album's three tracks as the page's API gives them, in `window.albumTracks`.
    bool fetchAlbumTracks() {
        evaluate("window.albumTracks = null; require(['api'], function (api) {"
                 "  var info = QuroApp.session.servers()[0];"
                 "  Promise.all(['track-1', 'track-2', 'track-3'].map(function (id) { return api.item(info, id); }))"
                 "    .then(function (items) { window.albumTracks = items; }); }); 0");
        return waitFor("window.albumTracks && window.albumTracks.length === 3");
    }

    /// Plays what `play` (a selector) starts until the player has been at it for a while, then
    /// presses `stop`; answers the position the page last heard, in ms.
    std::int64_t playAWhileAndStop(const std::string& play, const std::string& stop) {
        click(play);
        EXPECT_TRUE(waitFor("QuroApp.player.state.positionMs >= " + std::to_string(kPlayedMs)))
            << evaluate("JSON.stringify(QuroApp.player.state)").value_or("");
        click(stop);
        return std::stoll(evaluate("QuroApp.player.state.positionMs").value_or("0"));
    }

    /// The resume position the server holds for `itemId` once the stop of its playback, the one
    /// after `earlierStops` stops of it, has reached it; -1 if none does.
    std::int64_t heldPositionMs(const std::string& itemId, std::size_t earlierStops = 0) {
        std::optional<std::int64_t> stoppedAt;
        const auto held = [&] {
            std::size_t stops = 0;
            for (const auto& report : reportsOf(itemId))
                if (report.path == "/quro/Sessions/Playing/Stopped" && ++stops > earlierStops)
                    stoppedAt = json::parse(report.body).value("PositionTicks", std::int64_t{-1});
            const auto data = library.userData(itemId);
            return stoppedAt && data.is_object() && data.value("PlaybackPositionTicks", std::int64_t{-1}) == *stoppedAt;
        };
        if (!MainQueue::runUntil(held, kTimeout)) {
            for (const auto& request : server.requests())
                if (request.path.starts_with("/quro/Sessions/Playing"))
                    ADD_FAILURE() << request.path << " " << request.body;
            return -1;
        }
        return *stoppedAt / kTicksPerMs;
    }

    /// The page's start view lists `itemId` under "Continue watching", and its details offer to
    /// resume it where the server holds it.
    void expectThePageOffersToResume(const std::string& itemId, std::int64_t positionMs) {
        EXPECT_TRUE(goTo("#/home", "Array.prototype.some.call(document.querySelectorAll('section.row'), function (row) {"
                                   " return row.querySelector('h2').textContent === 'Continue watching' &&"
                                   " row.querySelector(" + jsStringLiteral(".tile[data-id='" + itemId + "']") + "); })"))
            << itemId;
        evaluate("location.hash = " + jsStringLiteral("#/item/" + itemId) + "; 0");
        expectTheDetailsOfferToResume(itemId, positionMs);
    }

    void expectTheDetailsOfferToResume(const std::string& itemId, std::int64_t positionMs) {
        const auto seconds = positionMs / 1000;
        const std::string text = "Resume from 0:" + std::string(seconds < 10 ? "0" : "") + std::to_string(seconds);
        EXPECT_TRUE(waitFor("(document.getElementById('resumeButton') || {}).textContent === " + jsStringLiteral(text)))
            << itemId << " " << text << " " << evaluate("location.hash + ' ' + document.getElementById('view').textContent").value_or("");
    }

    /// The log lines around `message`'s first line, which say what led to it and what failed.
    std::string logLinesAround(const std::string& message) {
        const auto entries = logs.sink().entries();
        const auto found = std::ranges::find(entries, message, &platform::LogEntry::message);
        const auto first = found - std::min<std::ptrdiff_t>(found - entries.begin(), 12);
        const auto last = found + std::min<std::ptrdiff_t>(entries.end() - found, 4);
        std::string text;
        for (auto entry = first; entry != last; ++entry)
            text += entry->category + ": " + entry->message + "\n";
        return text;
    }

    /// The playback reports of `itemId` that reached the server, by path ending.
    std::vector<testing::RecordedRequest> reportsOf(const std::string& itemId) {
        std::vector<testing::RecordedRequest> found;
        for (const auto& request : server.requests())
            if (request.method == "POST" && request.path.starts_with("/quro/Sessions/Playing") &&
                request.body.find("\"" + itemId + "\"") != std::string::npos)
                found.push_back(request);
        return found;
    }

    /// Every report of `itemId` names the play session the server opened for it; at least a start
    /// and a stop came.
    void expectReportsInTheServersSession(const std::string& itemId) {
        const auto reports = reportsOf(itemId);
        bool started = false, stopped = false;
        for (const auto& report : reports) {
            SCOPED_TRACE(report.path + " " + report.body);
            const auto body = json::parse(report.body);
            const auto sessions = library.playSessions();
            const auto session = sessions.find(body.value("PlaySessionId", std::string()));
            ASSERT_NE(session, sessions.end()) << "a session the server handed out";
            EXPECT_EQ(session->second, itemId);
            started = started || report.path == "/quro/Sessions/Playing";
            stopped = stopped || report.path == "/quro/Sessions/Playing/Stopped";
        }
        EXPECT_TRUE(started) << itemId;
        EXPECT_TRUE(stopped) << itemId;
    }

    /// Signed in, plays `itemId` from `page` with `play` for a while and stops with `stop`: the
    /// server holds the position in the session it opened, and the page offers to resume there.
    void expectPlayedNativelyIsHeldAndOffered(const std::string& itemId, const std::string& page, const std::string& play,
                                              const std::string& stop) {
        evaluate("location.hash = " + jsStringLiteral(page) + "; 0");
        const auto heardMs = playAWhileAndStop(play, stop);
        const auto heldMs = heldPositionMs(itemId);
        EXPECT_GE(heldMs, kPlayedMs - 1500) << "the server holds about where playback stopped";
        EXPECT_LE(heldMs, heardMs + 1000);
        EXPECT_FALSE(library.userData(itemId).value("Played", true));
        EXPECT_TRUE(library.userData(itemId).contains("LastPlayedDate"));
        expectReportsInTheServersSession(itemId);
        expectThePageOffersToResume(itemId, heldMs);
        EXPECT_EQ(std::ranges::count(logs.sink().messages("ApiClient"), "Error: Server address not set"), 0)
            << "the first play after signing in finds its server, yet:\n" << logLinesAround("Error: Server address not set");
    }

    /// Calls `method` of the player interface of our MPRIS object, as a desktop's media key or
    /// applet does, once the object is on the bus.
    void pressDesktopControl(const char* method) {
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_TRUE(connection) << "no session bus (run the gui tests under dbus-run-session): " << error->message;
        struct Call {
            bool answered = false;
            bool succeeded = false;
        };
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        Call call;
        while (!call.succeeded && std::chrono::steady_clock::now() < deadline) {
            call = {};
            g_dbus_connection_call(connection, "org.mpris.MediaPlayer2.quro", "/org/mpris/MediaPlayer2",
                                   "org.mpris.MediaPlayer2.Player", method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                   5000, nullptr,
                                   +[](GObject* source, GAsyncResult* result, gpointer data) {
                                       auto* done = static_cast<Call*>(data);
                                       GVariant* reply =
                                           g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                                       done->succeeded = reply != nullptr;
                                       if (reply)
                                           g_variant_unref(reply);
                                       done->answered = true;
                                   },
                                   &call);
            MainQueue::runUntil([&] { return call.answered; }, 10s);
            if (!call.succeeded)
                MainQueue::runUntil([] { return false; }, 200ms);
        }
        g_object_unref(connection);
        ASSERT_TRUE(call.succeeded) << method;
    }

    /// The start and stop reports of tracks (the native side's) that reached the server from
    /// request `first` on, in order (progress goes at the pace of its throttle and is left out).
    std::vector<json::Value> trackStartsAndStopsFrom(std::size_t first) {
        std::vector<json::Value> found;
        const auto requests = server.requests();
        for (std::size_t index = first; index < requests.size(); ++index) {
            const auto& request = requests[index];
            if (request.method != "POST" ||
                (request.path != "/quro/Sessions/Playing" && request.path != "/quro/Sessions/Playing/Stopped"))
                continue;
            auto body = json::parse(request.body);
            if (!body.value("ItemId", std::string()).starts_with("track-"))
                continue;
            body["Path"] = request.path;
            found.push_back(std::move(body));
        }
        return found;
    }

    platform::ScopedLogCapture logs;
    platform::ManualScheduler clock;
    testing::FakeQuroServer server;
    testing::FakeMediaLibrary library{server, [this] {
        testing::FakeMediaLibrary::Options options;
        options.mediaFile = dataRoot.path() / "served-clip.y4m";
        testing::writeSolidClip(*options.mediaFile, 64, 48, 1500, 120, 128, 128); // a minute
        options.audioFile = dataRoot.path() / "served-tone.wav";
        testing::writeWav(*options.audioFile, 60);
        return options;
    }()};
    testing::FakeServers network{std::vector<std::string>{}};
    std::shared_ptr<MyMainViewController> borrowedHost;
    /// The page-event writer, which the event handler holds only weakly.
    std::shared_ptr<LocalJsPlayerEventHandler> pageEvents;
    std::shared_ptr<PlaybackManager> manager;
    MpvFatalErrorHandler previousHandler;
};

TEST_F(PlaybackResumeTest, AMovieThePageReportsIsHeldWhereItStoppedAndOfferedToResume) {
    addServerAndSignIn();
    expectPlayedNativelyIsHeldAndOffered("movie-1", "#/item/movie-1", "#playButton", "#videoStop");
}

// The details the player closes over show the stop once the server has it, with no way out and back.
TEST_F(PlaybackResumeTest, TheDetailsAMovieWasStoppedOverOfferToResumeAtOnce) {
    addServerAndSignIn();
    ASSERT_TRUE(goTo("#/item/movie-1", "document.getElementById('playButton')"));
    EXPECT_EQ(evaluate("!!document.getElementById('resumeButton')"), "false");
    const struct {
        const char* name;
        const char* stop;
    } ways[] = {
        {"the stop control", "document.getElementById('videoStop').click(); 0"},
        {"Escape", "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})); 0"},
    };
    int playedUntilMs = 0;
    std::size_t stops = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        click("#resumeButton, #playButton");
        playedUntilMs += kPlayedMs; // each resumes where the one before stopped
        ASSERT_TRUE(waitFor("QuroApp.player.state.positionMs >= " + std::to_string(playedUntilMs)));
        evaluate(way.stop);
        // Until this stop reaches the server, it holds where the one before stopped.
        expectTheDetailsOfferToResume("movie-1", heldPositionMs("movie-1", stops++));
        EXPECT_EQ(evaluate("location.hash"), "\"#/item/movie-1\"");
    }
}

TEST_F(PlaybackResumeTest, ATrackTheNativeSideReportsIsHeldWhereItStoppedAndOfferedToResume) {
    addServerAndSignIn();
    expectPlayedNativelyIsHeldAndOffered("track-2", "#/item/album-0", "#tracks .track:nth-child(2)", "#audioStop");
}

// A track right after a movie in one run: the handler, which reported nothing of the movie, still
// reports the track from start to stop.
TEST_F(PlaybackResumeTest, ATrackPlayedAfterAMovieIsHeldWhereItStopped) {
    addServerAndSignIn();
    expectPlayedNativelyIsHeldAndOffered("movie-1", "#/item/movie-1", "#playButton", "#videoStop");
    expectPlayedNativelyIsHeldAndOffered("track-2", "#/item/album-0", "#tracks .track:nth-child(2)", "#audioStop");
}

// The page shows the player as soon as a track is asked for, while the server opens its play
// session; a stop or another track asked for in that time wins over the late answer.
TEST_F(PlaybackResumeTest, WhatIsAskedForWhileThePlaySessionOpensWinsOverTheLateAnswer) {
    addServerAndSignIn();
    std::atomic<bool> answered = false;
    server.routeHandler("POST", "/quro/Items/track-2/PlaybackInfo", [&](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(1500ms);
        response.set_content(R"({"MediaSources":[{"Id":"track-2"}],"PlaySessionId":"late-track-2"})", "application/json");
        answered = true;
    });
    const struct {
        const char* then;
        const char* playing; // the stream that plays in the end, or none
    } cases[] = {
        {"#audioStop", nullptr},
        {"#tracks .track:nth-child(3)", "/quro/Audio/track-3/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.then);
        answered = false;
        evaluate("location.hash = '#/item/album-0'; 0");
        click("#tracks .track:nth-child(2)");
        EXPECT_EQ(evaluate("!document.getElementById('audioBar').hidden && "
                           "document.getElementById('audioTitle').textContent"),
                  "\"Noon\"") << "the player shows at once";
        click(c.then);
        ASSERT_TRUE(MainQueue::runUntil([&] { return answered.load(); }, kTimeout));
        if (c.playing) {
            ASSERT_TRUE(waitFor("QuroApp.player.state.positionMs >= 1000"));
        }
        MainQueue::runUntil([] { return false; }, 1s); // time for a late start to reach the engine
        std::vector<std::string> streams;
        for (const auto& request : server.requests())
            if (request.path.starts_with("/quro/Audio/") && !request.path.starts_with("/quro/Audio/track-1/"))
                streams.push_back(request.path);
        for (const auto& stream : streams) {
            EXPECT_FALSE(stream.starts_with("/quro/Audio/track-2/")) << "played after all: " << stream;
        }
        if (c.playing) {
            EXPECT_TRUE(!streams.empty() && streams.back().starts_with(c.playing)) << "plays what was asked for last";
        }
        evaluate("QuroApp.player.stop(); 0");
    }
}

// However a track is left, from the desktop's controls or for a video, the server hears its stop
// with its own place in the queue and the position it was left at, and then the start of what
// follows; a stop from the desktop ends the page's player as its own Stop does.
TEST_F(PlaybackResumeTest, EachTrackLeftIsReportedStoppedWhereItWasBeforeWhatFollowsStarts) {
    addServerAndSignIn();
    const char* const names[] = {"Morning", "Noon", "Evening"};
    const struct {
        const char* way;
        const char* method; // of the desktop's controls; none: a video is played instead
        int then;           // the index of the track that follows, or -1
    } cases[] = {
        {"the desktop's Next", "Next", 2},
        {"the desktop's Previous", "Previous", 0},
        {"the desktop's Stop", "Stop", -1},
        {"a video", nullptr, -1},
    };
    constexpr int kLeft = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        evaluate("location.hash = '#/item/album-0'; 0");
        // The row before has had its last stop.
        MainQueue::runUntil([&] {
            const auto all = trackStartsAndStopsFrom(0);
            return std::ranges::count_if(all, [](const json::Value& report) {
                       return report.value("Path", std::string()) == "/quro/Sessions/Playing";
                   }) * 2 == static_cast<std::ptrdiff_t>(all.size());
        }, kTimeout);
        const auto first = server.requestCount();
        click("#tracks .track:nth-child(2)");
        ASSERT_TRUE(waitFor("QuroApp.player.state.playlistIndex === 1 && QuroApp.player.state.positionMs >= 2500"));
        // The track plays on until it is left, which takes longer the busier the machine: it can
        // have played no further than the time since.
        const auto heardAt = std::chrono::steady_clock::now();
        const auto heardMs = std::stoll(evaluate("QuroApp.player.state.positionMs").value_or("0"));
        if (c.method) {
            pressDesktopControl(c.method);
        } else {
            // The movie's details, not the album's still on screen, whose main action is also #playButton.
            ASSERT_TRUE(
                goTo("#/item/movie-1", "document.getElementById('playButton') && !document.getElementById('tracks')"))
                << evaluate("location.hash").value_or("") << " " << text("#itemName");
            click("#playButton");
            // Once the film has loaded: the position heard before is the track's, which plays on
            // until the film starts.
            ASSERT_TRUE(waitFor("QuroApp.player.state.mode === 'video' && !QuroApp.player.state.starting && "
                                "QuroApp.player.state.positionMs >= 1000"));
            MainQueue::runUntil([] { return false; }, 1s);
            EXPECT_EQ(evaluate("QuroApp.player.state.mode"), "\"video\"") << "the video player stays open";
        }
        if (c.then >= 0) {
            ASSERT_TRUE(waitFor("QuroApp.player.state.playlistIndex === " + std::to_string(c.then) +
                                " && QuroApp.player.state.positionMs >= 1000"));
            EXPECT_EQ(evaluate("document.getElementById('audioTitle').textContent"),
                      "\"" + std::string(names[c.then]) + "\"");
        } else if (c.method) {
            EXPECT_TRUE(waitFor("document.getElementById('audioBar').hidden && "
                                "!document.body.classList.contains('audio-playing') && !QuroApp.player.state.mode"))
                << "the page's player ends as after its own Stop";
        }
        const std::size_t expected = c.then >= 0 ? 3 : 2;
        MainQueue::runUntil([&] { return trackStartsAndStopsFrom(first).size() >= expected; }, kTimeout);
        MainQueue::runUntil([] { return false; }, 500ms); // time for a report out of turn
        const auto reports = trackStartsAndStopsFrom(first);
        const auto sinceHeardMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - heardAt).count();
        ASSERT_EQ(reports.size(), expected) << json::Value(reports).dump();
        struct Expected {
            const char* path;
            int index;
        };
        std::vector<Expected> wanted = {{"/quro/Sessions/Playing", kLeft}, {"/quro/Sessions/Playing/Stopped", kLeft}};
        if (c.then >= 0)
            wanted.push_back({"/quro/Sessions/Playing", c.then});
        for (std::size_t index = 0; index < wanted.size(); ++index) {
            const auto& report = reports[index];
            SCOPED_TRACE(report.dump());
            EXPECT_EQ(report.value("Path", std::string()), wanted[index].path);
            EXPECT_EQ(report.value("ItemId", std::string()), "track-" + std::to_string(wanted[index].index + 1));
            EXPECT_EQ(report.value("PlaylistIndex", -1), wanted[index].index);
            EXPECT_EQ(report.value("PlaylistLength", -1), 3);
            const auto positionMs = report.value("PositionTicks", std::int64_t{-1}) / kTicksPerMs;
            if (wanted[index].path == std::string("/quro/Sessions/Playing/Stopped")) {
                EXPECT_GE(positionMs, heardMs - 500) << "where the track was left";
                EXPECT_LE(positionMs, heardMs + sinceHeardMs + 1000);
            } else {
                EXPECT_GE(positionMs, 0);
                EXPECT_LE(positionMs, 1000) << "a start is at the track's beginning";
            }
        }
        evaluate("QuroApp.player.stop(); 0");
        ASSERT_TRUE(waitFor("!QuroApp.player.state.mode"));
        MainQueue::runUntil([] { return false; }, 500ms);
    }
}

// A new queue asked for while a track plays (the album from another track, a single track, a
// queue of its own) ends that track: the server hears its stop once, with its own place in the
// queue it played in and where it was left, and then the start of the new queue's first track.
TEST_F(PlaybackResumeTest, ATrackLeftForANewQueueIsReportedStoppedInItsOwnQueueBeforeTheNewQueueStarts) {
    addServerAndSignIn();
    ASSERT_TRUE(fetchAlbumTracks());
    const struct {
        const char* way;
        const char* play; // a script, or a selector on the album's page to click
        bool isScript;
        int then;   // the index of the track that starts in the new queue, in the album
        int index;  // its place in the new queue
        int length; // the new queue's length
    } cases[] = {
        {"the album from another track", "#tracks .track:nth-child(3)", false, 2, 2, 3},
        {"a single track", "QuroApp.player.playAudio(QuroApp.session.servers()[0], [window.albumTracks[0]], 0); 0",
         true, 0, 0, 1},
        {"a queue of its own",
         "QuroApp.player.playAudio(QuroApp.session.servers()[0], [window.albumTracks[2], window.albumTracks[0]], 0); 0",
         true, 2, 0, 2},
    };
    constexpr int kLeft = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        evaluate("location.hash = '#/item/album-0'; 0");
        const auto first = server.requestCount();
        click("#tracks .track:nth-child(2)");
        ASSERT_TRUE(waitFor("QuroApp.player.state.playlistIndex === 1 && QuroApp.player.state.positionMs >= 2500"));
        const auto heardAt = std::chrono::steady_clock::now(); // as above: it plays on until left
        const auto heardMs = std::stoll(evaluate("QuroApp.player.state.positionMs").value_or("0"));
        if (c.isScript)
            evaluate(c.play);
        else
            click(c.play);
        ASSERT_TRUE(waitFor("QuroApp.player.state.playlistIndex === " + std::to_string(c.index) +
                            " && QuroApp.player.state.positionMs >= 1000"));
        MainQueue::runUntil([&] { return trackStartsAndStopsFrom(first).size() >= 3; }, kTimeout);
        MainQueue::runUntil([] { return false; }, 500ms); // time for a report out of turn
        const auto reports = trackStartsAndStopsFrom(first);
        const auto sinceHeardMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - heardAt).count();
        ASSERT_EQ(reports.size(), 3u) << json::Value(reports).dump();
        const struct {
            const char* path;
            int track;
            int index;
            int length;
        } wanted[] = {
            {"/quro/Sessions/Playing", kLeft, kLeft, 3},
            {"/quro/Sessions/Playing/Stopped", kLeft, kLeft, 3},
            {"/quro/Sessions/Playing", c.then, c.index, c.length},
        };
        const auto sessions = library.playSessions();
        for (std::size_t index = 0; index < std::size(wanted); ++index) {
            const auto& report = reports[index];
            SCOPED_TRACE(report.dump());
            const std::string itemId = "track-" + std::to_string(wanted[index].track + 1);
            EXPECT_EQ(report.value("Path", std::string()), wanted[index].path);
            EXPECT_EQ(report.value("ItemId", std::string()), itemId);
            EXPECT_EQ(report.value("PlaylistIndex", -1), wanted[index].index);
            EXPECT_EQ(report.value("PlaylistLength", -1), wanted[index].length);
            const auto session = sessions.find(report.value("PlaySessionId", std::string()));
            EXPECT_TRUE(session != sessions.end() && session->second == itemId) << "in a session of its own";
            const auto positionMs = report.value("PositionTicks", std::int64_t{-1}) / kTicksPerMs;
            if (index == 1) {
                EXPECT_GE(positionMs, heardMs - 500) << "where the track was left";
                EXPECT_LE(positionMs, heardMs + sinceHeardMs + 1000);
            }
        }
        EXPECT_EQ(reports[0].value("PlaySessionId", std::string()), reports[1].value("PlaySessionId", std::string()));
        evaluate("QuroApp.player.stop(); 0");
        ASSERT_TRUE(waitFor("!QuroApp.player.state.mode"));
        MainQueue::runUntil([] { return false; }, 500ms);
    }
}

// A long album starts as soon as a single track: before its first note the server hears no more
// requests than for one track, and each later track gets its own play session when it comes to
// play, which its reports name; none is opened for a track that never plays.
TEST_F(PlaybackResumeTest, AHundredTracksStartAsSoonAsOneAndEachTrackGetsItsSessionWhenItPlays) {
    addServerAndSignIn();
    ASSERT_TRUE(fetchAlbumTracks());
    const auto isStream = [](const testing::RecordedRequest& request) {
        return request.method == "GET" && request.path.starts_with("/quro/Audio/");
    };
    // Pictures (the cover, once) and the reports of the playback before aside: what the server is
    // asked for on the way to the first note.
    const auto isPicture = [](const testing::RecordedRequest& request) {
        return request.path.find("/Images/") != std::string::npos;
    };
    const auto isPlaybackInfo = [](const testing::RecordedRequest& request) {
        return request.method == "POST" && request.path.ends_with("/PlaybackInfo");
    };
    std::vector<std::vector<std::string>> beforeFirstNote;
    // A first run, not counted, makes what a first playback asks for once.
    for (const int count : {1, 1, 100}) {
        SCOPED_TRACE(count);
        const auto first = server.requestCount();
        evaluate("QuroApp.player.playAudio(QuroApp.session.servers()[0], Array.from({length: " + std::to_string(count) +
                 "}, function (unused, index) { return window.albumTracks[index % 3]; }), 0); 0");
        std::optional<std::size_t> streamAt;
        ASSERT_TRUE(MainQueue::runUntil([&] {
            const auto requests = server.requests();
            for (std::size_t index = first; index < requests.size() && !streamAt; ++index)
                if (isStream(requests[index]))
                    streamAt = index;
            return streamAt.has_value();
        }, kTimeout)) << "the first track streams";
        const auto requests = server.requests();
        std::vector<std::string> asked;
        for (std::size_t index = first; index < *streamAt; ++index)
            if (!isPicture(requests[index]) && !requests[index].path.starts_with("/quro/Sessions/Playing"))
                asked.push_back(requests[index].method + " " + requests[index].path);
        beforeFirstNote.push_back(std::move(asked));
        ASSERT_TRUE(waitFor("QuroApp.player.state.positionMs >= 1000"));
        if (count > 1) {
            evaluate("document.querySelector('#audioBar button[aria-label=\"Next\"]').click(); 0");
            ASSERT_TRUE(MainQueue::runUntil([&] {
                for (const auto& report : trackStartsAndStopsFrom(first))
                    if (report.value("Path", std::string()) == "/quro/Sessions/Playing" &&
                        report.value("ItemId", std::string()) == "track-2")
                        return true;
                return false;
            }, kTimeout)) << "the second track starts";
            std::size_t sessions = 0;
            const auto requests = server.requests();
            for (std::size_t index = first; index < requests.size(); ++index)
                sessions += isPlaybackInfo(requests[index]) ? 1 : 0;
            EXPECT_EQ(sessions, 2u) << "the first track's and the one that came to play";
        }
        evaluate("QuroApp.player.stop(); 0");
        ASSERT_TRUE(waitFor("!QuroApp.player.state.mode"));
    }
    EXPECT_EQ(beforeFirstNote[2].size(), beforeFirstNote[1].size())
        << json::Value(beforeFirstNote[2]).dump() << " " << json::Value(beforeFirstNote[1]).dump();
    heldPositionMs("track-2");
    // The second track's own reports name the session the server opened for it.
    bool started = false;
    const auto sessions = library.playSessions();
    std::string reports;
    for (const auto& request : server.requests()) {
        if (request.method != "POST" || !request.path.starts_with("/quro/Sessions/Playing"))
            continue;
        const auto body = json::parse(request.body);
        reports += request.path + " " + body.value("ItemId", std::string()) + " " +
                   body.value("PlaySessionId", std::string()) + "\n";
        if (body.value("ItemId", std::string()) != "track-2")
            continue;
        SCOPED_TRACE(request.path);
        const auto session = sessions.find(body.value("PlaySessionId", std::string()));
        ASSERT_NE(session, sessions.end()) << "a session the server handed out";
        EXPECT_EQ(session->second, "track-2");
        started = started || request.path == "/quro/Sessions/Playing";
    }
    EXPECT_TRUE(started) << reports;
}

// Downloaded, played with the network gone, synced once it is back: the stop waits in the offline
// store as an offline action (the page keeps its video's, the native side its audio's) and reaches
// the server with the next sync.
TEST_F(PlaybackResumeTest, ADownloadPlayedOfflineIsHeldWhereItStoppedOnceSynced) {
    addServerAndSignIn();
    const std::string serverId = library.options().serverId;
    const struct {
        const char* itemId;
        const char* stop;
    } cases[] = {
        {"movie-2", "#videoStop"},
        {"track-3", "#audioStop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.itemId);
        const std::string itemId = c.itemId;
        evaluate("location.hash = " + jsStringLiteral("#/item/" + itemId) + "; 0");
        click("#downloadButton");
        evaluate("location.hash = '#/downloads'; 0");
        const std::string downloaded = ".download[data-id='" + itemId + "']";
        ASSERT_TRUE(waitFor("document.querySelector(" + jsStringLiteral(downloaded) + ")"));

        host->respondToWebview("navigator.connection.type = 'none';");
        const auto requestsBefore = server.requestCount();
        playAWhileAndStop(downloaded + " .play-local", c.stop);
        std::vector<std::shared_ptr<OfflineAction>> actions;
        auto& store = OfflineDataController::shared();
        ASSERT_TRUE(MainQueue::runUntil([&] {
            store.performAndWait([&] { actions = store.getOfflineActions(serverId); });
            return !actions.empty();
        }, kTimeout)) << "the stop waits as an offline action";
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0]->itemId(), itemId);
        EXPECT_EQ(actions[0]->type(), 0);
        const auto keptMs = static_cast<std::int64_t>(actions[0]->positionTicks()) / kTicksPerMs;
        EXPECT_GE(keptMs, kPlayedMs - 1500);
        const auto requests = server.requests();
        for (std::size_t index = requestsBefore; index < requests.size(); ++index)
            EXPECT_EQ(requests[index].path.find("/Sessions/Playing"), std::string::npos)
                << "nothing is reported while offline: " << requests[index].path;

        host->respondToWebview("navigator.connection.type = 'wifi';");
        evaluate("QuroApp.downloads.startSync(); 0");
        ASSERT_TRUE(MainQueue::runUntil([&] {
            const auto data = library.userData(itemId);
            return data.is_object() && data.value("PlaybackPositionTicks", std::int64_t{0}) / kTicksPerMs == keptMs;
        }, kTimeout)) << "the sync brings the position to the server";
        EXPECT_TRUE(MainQueue::runUntil([&] {
            store.performAndWait([&] { actions = store.getOfflineActions(serverId); });
            return actions.empty();
        }, kTimeout)) << "and then forgets it";
        expectThePageOffersToResume(itemId, keptMs);
    }
}

} // namespace
} // namespace quro
