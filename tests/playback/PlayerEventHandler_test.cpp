/*
 * Tests the player event handler, which turns a player's events into scripts for the page, through
 * a LocalJsPlayerEventHandler writer, and into start, progress and stop reports sent through the
 * client the connection manager holds for the entry's server. The fixture answers the three
 * session endpoints of a fake server with 204 and makes a recording client per server. It drives
 * the handler by calling its delegate members directly against a FakePlayer holding three streamed
 * entries at 1000 ms. Progress timers run on a manual scheduler that moves only when a test
 * advances it. Report answers arrive on the client's queue, so tests pump the main queue until the
 * server has them.
 */
#include "playback/LocalPlayerEventHandler.h"
#include "playback/PlayerEventHandler.h"

#include "connection/ApiClientEx.h"
#include "connection/AppSettings.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "playback/LocalJsPlayerEventHandler.h"
#include "support/ConnectionManagerTesting.h"
#include "support/FakePlayer.h"
#include "support/FakeQuroServer.h"
#include "support/OfflineStoreTesting.h"
#include "support/PlaybackReportTesting.h"
#include "support/RecordingPage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;
using testing::FakePlayer;
using testing::FakeQuroServer;
using testing::FakeReply;
using testing::RecordingPage;

// Reports carry positions in ticks, 10000 per millisecond: the 1000 ms the fixture's player starts
// at is reported as 10,000,000.
constexpr Ticks kTicksPerMillisecond = 10000;

/// One report as the client was handed it, with the number of scripts the page had by then.
struct SentReport {
    // Exactly one of progress and stop is set: progress for start and progress reports, stop for
    // stop reports.
    std::string kind; // "start", "progress", "stop"
    std::optional<PlaybackProgressInfo> progress;
    std::optional<PlaybackStopInfo> stop;
    // The page's script count at the moment of sending lets a test check that a stop went out
    // before the page heard of the move that caused it.
    std::size_t scriptsBefore = 0;
};

/// The offline-aware client, noting every report that passed the throttle before handing it on.
class RecordingApiClient : public ApiClientEx {
public:
    // Each override notes the report and then hands it to ApiClientEx. The request therefore still
    // reaches the fake server, or the offline store for a downloaded entry.
    RecordingApiClient(ServerInfo info, DeviceInfo device, OfflineDataController& store,
                       std::weak_ptr<RecordingPage> page)
        : ApiClientEx(std::move(info), std::move(device), store)
        , page_(std::move(page)) {}

    void reportPlaybackStart(const PlaybackProgressInfo& info) override {
        sent.push_back({"start", info, std::nullopt, scriptCount()});
        ApiClientEx::reportPlaybackStart(info);
    }
    void reportPlaybackProgress(const PlaybackProgressInfo& info) override {
        sent.push_back({"progress", info, std::nullopt, scriptCount()});
        ApiClientEx::reportPlaybackProgress(info);
    }
    void reportPlaybackStopped(const PlaybackStopInfo& info, std::function<void()> answered = {},
                               ReportTurn turn = ReportTurn::inTurn) override {
        sent.push_back({"stop", std::nullopt, info, scriptCount()});
        ApiClientEx::reportPlaybackStopped(info, std::move(answered), turn);
    }

    std::vector<SentReport> sent;

private:
    // Reads the page through a weak pointer and counts 0 once it is gone, so reports keep being
    // recorded after the page is dropped.
    std::size_t scriptCount() const {
        const auto page = page_.lock();
        return page ? page->scripts().size() : 0;
    }
    std::weak_ptr<RecordingPage> page_;
};

// Counts how often the handler attaches the player view; a video attaches once, audio never.
class CountingPresenter : public VideoPresenterDelegate {
public:
    void attachPlayerView() override { ++attached; }
    void detachPlayerView() override {}
    int attached = 0;
};

// A streamed entry for index n whose address carries PlaySessionId ps-n. For example,
// streamEntry(1) is item-1 with session ps-1 and playlist id pli-1 on server-1.
std::shared_ptr<MediaItem> streamEntry(int index, const std::string& serverId = "server-1") {
    const auto n = std::to_string(index);
    return std::make_shared<MediaItem>("http://127.0.0.1:9/Audio/item-" + n + "/universal?api_key=k&PlaySessionId=ps-" + n,
                                       "Song " + n, "Album", "Artist", "", serverId, "item-" + n, "pli-" + n);
}

// Wraps each call in the form the page gets for audio, with the audio player prefix and a closing
// semicolon.
std::vector<std::string> audioScripts(const std::vector<std::string>& calls) {
    std::vector<std::string> scripts;
    for (const auto& call : calls)
        scripts.push_back("MpvAudioPlayer." + call + ";");
    return scripts;
}

class PlayerEventHandlerTest : public testing::ConnectionManagerTesting {
protected:
    PlayerEventHandlerTest() {
        // All three session endpoints answer 204, so every report the client sends succeeds.
        for (const char* path : {"/quro/Sessions/Playing", "/quro/Sessions/Playing/Progress", "/quro/Sessions/Playing/Stopped"})
            server.route("POST", path, FakeReply(204));
        // Every client the manager makes is a recording one, kept in clients. The single server
        // given below makes clients.at(0) the one sent() reads.
        manager = makeManager([this](ServerInfo info, DeviceInfo device) -> std::shared_ptr<ApiClient> {
            auto client = std::make_shared<RecordingApiClient>(std::move(info), std::move(device), store, page);
            client->setServerAddress(server.baseUrl());
            clients.push_back(client);
            return client;
        });
        manager->updateServers({testing::reportingServerInfo()});
        // Three streamed entries with the player at 1000 ms. Tests change the queue, index and
        // position on the player before the events they send.
        player->queue = {streamEntry(0), streamEntry(1), streamEntry(2)};
        player->positionMs = 1000;
        useHandler(PlayerEventHandler::make(writer, presenter, options()));
    }
    ~PlayerEventHandlerTest() override {
        handler.reset();
        MainQueue::drain();
        // A report's answer arrives on its session's queue and times the next report on the
        // manual clock, which must outlive it.
        waitForReportsAnswered();
    }

    // The connection manager is reached through a callback that returns the fixture's manager each
    // time the handler asks.
    PlayerEventHandler::Options options() {
        return {.center = &center, .connectionManager = [this]() -> ConnectionManager& { return *manager; }};
    }
    // Gives the new handler the player and adds it as the player's delegate. Tests that loop over
    // cases call this to start each case from a fresh handler.
    void useHandler(std::shared_ptr<PlayerEventHandler> made) {
        handler = std::move(made);
        handler->setPlayer(player);
        player->addDelegate(handler);
    }
    std::vector<SentReport>& sent() { return clients.at(0)->sent; }
    /// The scheduler's timers once the server has answered every report: one on its way has one too.
    std::size_t pendingTimers() {
        waitForReportsAnswered();
        return clock.scheduler().pendingCount();
    }
    void waitForReportsAnswered() {
        // Pumps the main queue until no client has a report in turn, for at most 30 seconds; a
        // timeout fails the test.
        EXPECT_TRUE(MainQueue::runUntil(
            [&] {
                return std::none_of(clients.begin(), clients.end(),
                                    [](const auto& client) { return client->hasReportsInTurn(); });
            },
            std::chrono::seconds(30)));
    }
    std::vector<std::string> kinds() {
        std::vector<std::string> result;
        for (const auto& report : sent())
            result.push_back(report.kind == "progress" ? "progress " + std::string(rawValue(report.progress->EventName))
                                                       : report.kind);
        return result;
    }
    /// The file at the player's position starts and loads.
    void playCurrentFile() {
        handler->fileWillStart(player->currentMediaItem(), std::nullopt);
        handler->fileDidLoad();
    }
    std::vector<std::string> handlerLog() { return logs.sink().messages("PlayerEventHandler"); }

    // Declared first, the manual scheduler is destroyed last, after the clients and the manager
    // whose report answers may still time a report on it.
    platform::ScopedManualScheduler clock;
    OfflineDataController store;
    FakeQuroServer server;
    std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
    std::shared_ptr<LocalJsPlayerEventHandler> writer = std::make_shared<LocalJsPlayerEventHandler>(page);
    std::shared_ptr<CountingPresenter> presenter = std::make_shared<CountingPresenter>();
    std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>();
    std::vector<std::shared_ptr<RecordingApiClient>> clients;
    std::shared_ptr<ConnectionManager> manager;
    std::shared_ptr<PlayerEventHandler> handler;
};

TEST_F(PlayerEventHandlerTest, AnAudioSessionReportsStartProgressPauseAndStop) {
    handler->setCurrentMediaType(0);
    EXPECT_EQ(writer->client(), 1);
    // As the engine does with a queue handed over: unpaused before the file loads, which is
    // reported only after the start.
    handler->fileWillStart(player->currentMediaItem(), std::nullopt);
    handler->playbackDidUnpause();
    handler->fileDidLoad();

    // Despite the unpause told before the load, only the start has been sent so far.
    ASSERT_EQ(kinds(), (std::vector<std::string>{"start"}));
    const auto& start = *sent()[0].progress;
    EXPECT_TRUE(start.CanSeek);
    EXPECT_EQ(start.ItemId, "item-0");
    // The source id comes from the player's source, the session id from the entry's address, and
    // the position from the player: 1000 ms is 10,000,000 ticks.
    EXPECT_EQ(start.MediaSourceId, "source-1");
    EXPECT_EQ(start.PlaySessionId, "ps-0");
    EXPECT_EQ(start.PositionTicks, 1000 * kTicksPerMillisecond);
    EXPECT_EQ(start.PlaylistIndex, 0);
    EXPECT_EQ(start.PlaylistLength, 3);
    EXPECT_FALSE(start.IsPaused);
    EXPECT_EQ(start.EventName, ProgressEvent::StateChange);
    // A start at index 0 carries the whole queue. Each entry is paired with a playlist id made
    // from its index, not with the entry's own pli- id.
    EXPECT_EQ(start.NowPlayingQueue, (std::vector<QueueItem>{{"item-0", "playlistItem0"},
                                                             {"item-1", "playlistItem1"},
                                                             {"item-2", "playlistItem2"}}));
    EXPECT_TRUE(handler->hasProgressTimer());
    ASSERT_TRUE(MainQueue::drain());
    // Once the main queue has drained, the progress timer is the only pending timer.
    EXPECT_EQ(pendingTimers(), 1u);

    handler->onTimeUpdate(4000, 6000, 40);   // reports the position known before it: 1000
    // A report whose turn passes unanswered is ended: the manual clock moves on only once the
    // server has what was sent so far.
    ASSERT_TRUE(MainQueue::runUntil([&] { return server.requestCount() >= 2; }, 30s));
    clock.scheduler().advance(10s);          // the timer: 4000
    // Each pause and unpause is reported at once as its own progress event, with IsPaused
    // following the player.
    player->playing = false;
    handler->playbackDidPause();
    player->playing = true;
    handler->playbackDidUnpause();
    handler->fileDidEnd();

    // Two time-update reports are sent: one from onTimeUpdate at the earlier 1000 ms, and one from
    // the timer at 4000 ms. The stop takes the last position, 4000 ms, and leaves the queue out.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"start", "progress timeupdate", "progress timeupdate", "progress pause",
                                                 "progress unpause", "stop"}));
    EXPECT_EQ(sent()[1].progress->PositionTicks, 1000 * kTicksPerMillisecond);
    EXPECT_EQ(sent()[2].progress->PositionTicks, 4000 * kTicksPerMillisecond);
    EXPECT_TRUE(sent()[3].progress->IsPaused);
    EXPECT_FALSE(sent()[4].progress->IsPaused);
    const auto& stop = *sent()[5].stop;
    EXPECT_EQ(stop.ItemId, "item-0");
    EXPECT_EQ(stop.PlaySessionId, "ps-0");
    EXPECT_EQ(stop.MediaSourceId, "source-1");
    EXPECT_EQ(stop.PositionTicks, 4000 * kTicksPerMillisecond);
    EXPECT_EQ(stop.PlaylistLength, 3);
    EXPECT_FALSE(stop.NowPlayingQueue);
    // The stop turns sync back on.
    EXPECT_TRUE(AppSettings().getSyncActive());

    // The stop ended the timer, and 30 more seconds on the clock bring no further report.
    EXPECT_EQ(pendingTimers(), 0u);
    ASSERT_TRUE(MainQueue::runUntil([&] { return server.requestCount() >= 6; }, 30s));
    clock.scheduler().advance(30s);
    EXPECT_EQ(sent().size(), 6u);
    EXPECT_EQ(handler->currentItem(), nullptr);

    // The page hears one time-pos, from onTimeUpdate; the timer's report writes no script.
    EXPECT_EQ(page->scripts(),
              audioScripts({R"(onEvent("start-file"))", R"(onPropertyChange("playlistItemId", "pli-0"))",
                            R"(onPropertyChange("playlist-pos", 0))", R"(onPropertyChange("pause", false))",
                            R"(onEvent("file-loaded"))", R"(onPropertyChange("time-pos", 4000))", R"(onPropertyChange("pause", true))",
                            R"(onPropertyChange("pause", false))", R"(onEvent("ended"))"}));
    // An audio session never attaches the player view.
    EXPECT_EQ(presenter->attached, 0);

    ASSERT_TRUE(MainQueue::runUntil([&] { return server.requestCount() >= 6; }, 30s));
    // The server saw each report once: one start carrying the item and three queue entries, four
    // progress reports and one stop.
    std::map<std::string, int> posts;
    for (const auto& request : server.requests()) {
        ++posts[request.path];
        if (request.path == "/quro/Sessions/Playing") {
            const auto body = nlohmann::json::parse(request.body);
            EXPECT_EQ(body["ItemId"], "item-0");
            EXPECT_EQ(body["NowPlayingQueue"].size(), 3u);
        }
    }
    EXPECT_EQ(posts, (std::map<std::string, int>{{"/quro/Sessions/Playing", 1},
                                                 {"/quro/Sessions/Playing/Progress", 4},
                                                 {"/quro/Sessions/Playing/Stopped", 1}}));
}

// Audio the output still holds puts the player's clock a little before the file's start as it
// begins: no report places the play there.
TEST_F(PlayerEventHandlerTest, APositionBeforeTheFilesStartIsReportedAsItsStart) {
    handler->setCurrentMediaType(0);
    // The player sits 330 ms before the start, and the later time update is negative too. Every
    // report, the stop included, carries 0 ticks.
    player->positionMs = -330;
    playCurrentFile();
    player->playing = false;
    handler->playbackDidPause();
    handler->onTimeUpdate(-260, 6260, 0);
    player->playing = true;
    handler->playbackDidUnpause();
    handler->fileDidEnd();

    ASSERT_EQ(kinds(), (std::vector<std::string>{"start", "progress pause", "progress timeupdate", "progress unpause",
                                                 "stop"}));
    for (const auto& report : sent()) {
        SCOPED_TRACE(report.kind);
        EXPECT_EQ(report.progress ? report.progress->PositionTicks : report.stop->PositionTicks, 0);
    }
}

struct PageCase {
    std::string name;
    std::function<void(PlayerEventHandler&)> call;
    std::vector<std::string> scripts;
};

TEST_F(PlayerEventHandlerTest, EveryEventReachesThePageAsItsScript) {
    // Numbers are written as these cases fix them. Whole durations lose their fraction (215000.0
    // becomes 215000) while cache values keep it. Seeking writes nothing, and a changed queue
    // first repeats the current playlist id.
    const std::vector<PageCase> cases = {
        {"duration", [](auto& h) { h.onDurationChanged(215000.0); }, {R"(onPropertyChange("duration", 215000))"}},
        {"subtitle delay", [](auto& h) { h.onSubtitleDelayChanged(-250.5); }, {R"(onPropertyChange("sub-delay", -250.5))"}},
        {"rate", [](auto& h) { h.onPlaybackRateChanged(1.5); }, {R"(onPropertyChange("speed", 1.5))"}},
        {"cache", [](auto& h) { h.onCacheUpdateStart(0, 1500); }, {"onCacheUpdate(0.0, 1500.0)"}},
        {"volume", [](auto& h) { h.onVolumeChanged(35, 100); }, {"notifyVolumeChange(35, true)"}},
        {"error", [](auto& h) { h.fileDidEndWithErrorCode(-13); }, {R"(onEvent("error"))"}},
        {"error with its reason", [](auto& h) { h.fileDidEndWithError(-13, "The server answered HTTP 404."); },
         {R"(onEvent("error", "The server answered HTTP 404."))"}},
        {"a load refused", [](auto& h) { h.loadWasRefused(-4); }, {R"(onEvent("error"))"}},
        {"removed", [](auto& h) { h.onPlaylistItemRemoved(streamEntry(4)); }, {R"(onPlaylistItemRemoved("pli-4"))"}},
        {"moved", [](auto& h) { h.onPlaylistItemMoved("pli-2", 0); }, {R"(onPlaylistItemMoved("pli-2", 0))"}},
        {"queue changed", [](auto& h) { h.onPlaylistChanged({}); },
         {R"(onPropertyChange("playlistItemId", "pli-0"))", "onPlaylistChanged([])"}},
        {"repeat mode", [](auto& h) { h.onRepeatModeChanged("RepeatOne"); }, {R"(onPropertyChange("repeat-mode", "RepeatOne"))"}},
        {"shutdown", [](auto& h) { h.shutdown(); }, {R"(onEvent("shutdown"))"}},
        {"waiting for data", [](auto& h) { h.waitingForDataChanged(true); },
         {R"(onPropertyChange("paused-for-cache", true))"}},
        {"data flows again", [](auto& h) { h.waitingForDataChanged(false); },
         {R"(onPropertyChange("paused-for-cache", false))"}},
        {"seeking is not followed", [](auto& h) { h.seeking(); }, {}},
        {"the first picture after a load or a seek", [](auto& h) { h.playbackRestarted(); },
         {R"(onEvent("playback-restart"))"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty page and sets audio again, so its scripts carry the audio
        // prefix.
        page->clear();
        handler->setCurrentMediaType(0);
        c.call(*handler);
        EXPECT_EQ(page->scripts(), audioScripts(c.scripts));
    }
}

TEST_F(PlayerEventHandlerTest, AVideoIsNeverReportedButThePageHearsEverythingAndASyncIsDue) {
    // Video media type on both the player and the handler.
    player->mediaType = 1;
    handler->setCurrentMediaType(1);
    playCurrentFile();
    handler->onTimeUpdate(5000, 0, 0);
    handler->playbackDidPause();
    handler->onRepeatModeChanged("RepeatAll");
    handler->fileDidEnd();
    ASSERT_TRUE(MainQueue::drain());
    clock.scheduler().advance(30s);

    // No report, no timer and, below, no log line: a video is skipped quietly, unlike an entry
    // whose server has no client. The page still gets eight scripts with the video prefix, the
    // view is attached once, and sync is turned on at the end.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(pendingTimers(), 0u);
    EXPECT_FALSE(handler->hasProgressTimer());
    EXPECT_EQ(presenter->attached, 1);
    EXPECT_EQ(page->scripts().size(), 8u);
    EXPECT_EQ(page->scripts().front(), R"(MpvVideoPlayer.onEvent("start-file");)");
    EXPECT_EQ(page->scripts().back(), R"(MpvVideoPlayer.onEvent("ended");)");
    EXPECT_TRUE(AppSettings().getSyncActive());
    EXPECT_TRUE(handlerLog().empty());
}

// One player plays a video and then an audio queue, and the other way round: each entry is
// reported as what it is, and only audio is reported.
TEST_F(PlayerEventHandlerTest, SwitchingBetweenVideoAndAudioReportsEachEntryAsItsOwn) {
    // The video's address has a session id and its server is the reporting one, so only its media
    // type keeps it out of the reports.
    const auto video = std::make_shared<MediaItem>("http://h/Videos/movie/stream?PlaySessionId=ps-movie", "Movie", "",
                                                   "", "", std::string(testing::reportingServerInfo().Id), "movie",
                                                   "pli-movie");
    const auto audioQueue = player->queue;
    player->queue = {video};
    handler->setCurrentMediaType(1);
    playCurrentFile();
    handler->onTimeUpdate(9000, 0, 0);
    handler->fileDidEnd();

    player->queue = audioQueue;
    handler->setCurrentMediaType(0);
    playCurrentFile();
    // Only the audio start is sent, with the audio entry's own item and session.
    ASSERT_EQ(kinds(), (std::vector<std::string>{"start"}));
    EXPECT_EQ(sent()[0].progress->ItemId, "item-0") << "the video's entry is not the audio's";
    EXPECT_EQ(sent()[0].progress->PlaySessionId, "ps-0");
    // These two time updates produce one progress report, yet the later position is the one kept
    // for the stop.
    handler->onTimeUpdate(2000, 0, 0);
    handler->onTimeUpdate(3000, 0, 0);

    // A video starts while the audio plays: the audio's end comes only after the switch.
    handler->setCurrentMediaType(1);
    // The end arrives after the type switched to video, and still stops the audio entry at 3000
    // ms, which is 30,000,000 ticks.
    handler->fileDidEnd();
    EXPECT_EQ(kinds(), (std::vector<std::string>{"start", "progress timeupdate", "stop"}));
    EXPECT_EQ(sent().back().stop->ItemId, "item-0");
    EXPECT_EQ(sent().back().stop->PositionTicks, 3000 * kTicksPerMillisecond);
    EXPECT_EQ(handler->currentItem(), nullptr);
}

// The application ends: what is loaded, a video too, is reported stopped where the player is at
// that moment, once, and the answer is told; whatever the player does next reports nothing more.
TEST_F(PlayerEventHandlerTest, AtTheEndWhatIsLoadedIsReportedStoppedWhereThePlayerIsNowAndNothingAfter) {
    const auto serverId = std::string(testing::reportingServerInfo().Id);
    const auto video = std::make_shared<MediaItem>("http://h/Videos/movie/stream?PlaySessionId=ps-movie", "Movie", "",
                                                   "", "", serverId, "movie", "pli-movie");
    const auto unsessioned =
        std::make_shared<MediaItem>("http://h/Videos/movie/stream", "Movie", "", "", "", serverId, "movie", "pli");
    struct Case {
        const char* name;
        std::int64_t mediaType;
        std::shared_ptr<MediaItem> entry; // null: the audio queue's second entry
        std::function<void(PlayerEventHandler&)> before;
        const char* reportedItem; // null: nothing is reported
    };
    // playing changes nothing. The other hooks stop, end or reopen the entry before the
    // application ends.
    const auto playing = [](PlayerEventHandler&) {};
    const Case cases[] = {
        {"a video that plays", 1, video, playing, "movie"},
        {"a track that plays", 0, nullptr, playing, "item-1"},
        {"a video stopped before", 1, video, [](PlayerEventHandler& h) { h.playbackWillStop(); }, nullptr},
        {"a track that ended", 0, nullptr, [](PlayerEventHandler& h) { h.fileDidEnd(); }, nullptr},
        {"a video still opening", 1, video,
         [&](PlayerEventHandler& h) { h.fileWillStart(video, std::nullopt); }, nullptr},
        {"a video without a play session", 1, unsessioned, playing, nullptr},
    };
    // Counts the stop requests the fake server has received, to check that the completion waits
    // for the server.
    const auto stopsReceived = [&] {
        return std::ranges::count_if(server.requests(), [](const testing::RecordedRequest& request) {
            return request.path == "/quro/Sessions/Playing/Stopped";
        });
    };
    const auto audioQueue = player->queue;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh handler for each case, so no case inherits another's entry.
        useHandler(PlayerEventHandler::make(writer, presenter, options()));
        sent().clear();
        player->queue = c.entry ? std::vector<std::shared_ptr<MediaItem>>{c.entry} : audioQueue;
        // Audio cases play the second queue entry (item-1, ps-1); video cases play their single
        // entry.
        player->playlistIndex = c.entry ? 0 : 1;
        player->mediaType = c.mediaType;
        handler->setCurrentMediaType(c.mediaType);
        handler->playlistPositionChanged(static_cast<std::int32_t>(player->playlistIndex));
        playCurrentFile();
        handler->onTimeUpdate(2000, 0, 0);
        c.before(*handler);
        // Forgets the start and progress reports, so only the end report is checked.
        sent().clear();
        // Played on since the last time update.
        player->positionMs = 7300;

        const auto stopsBefore = stopsReceived();
        std::atomic<bool> answered = false;
        // The return value tells whether a stop was sent. The completion runs in every case,
        // reported or not.
        EXPECT_EQ(handler->reportStoppedAtEnd([&] { answered = true; }), c.reportedItem != nullptr);
        EXPECT_TRUE(MainQueue::runUntil([&] { return answered.load(); }, 10s));
        if (c.reportedItem) {
            ASSERT_EQ(kinds(), (std::vector<std::string>{"stop"}));
            const auto& stop = *sent()[0].stop;
            EXPECT_EQ(stop.ItemId, c.reportedItem);
            EXPECT_EQ(stop.PlaySessionId, c.entry ? "ps-movie" : "ps-1");
            EXPECT_EQ(stop.MediaSourceId, "source-1");
            // The stop takes the player's position now, 7300 ms, not the 2000 ms of the last time
            // update; only audio carries the queue.
            EXPECT_EQ(stop.PositionTicks, 7300 * kTicksPerMillisecond);
            EXPECT_EQ(stop.NowPlayingQueue.has_value(), c.mediaType == 0);
            EXPECT_EQ(stopsReceived(), stopsBefore + 1) << "told once the server has it";
        } else {
            EXPECT_TRUE(sent().empty());
        }
        // The player ends after the report: nothing follows it.
        sent().clear();
        player->playing = false;
        handler->playbackDidPause();
        handler->fileDidEnd();
        handler->shutdown();
        // Pause, end, shutdown and 30 seconds on the clock bring no report after the end report.
        clock.scheduler().advance(30s);
        EXPECT_TRUE(sent().empty());
    }
}

TEST(PlaySessionIdTest, FromTheStreamAddressOrTheDownloadedEntry) {
    struct Case {
        std::string path;
        std::optional<std::string> id;
    };
    // The session id is looked up in the query with the name and scheme in any case, the first
    // match winning, and it is percent-decoded (Q%20R gives "Q R"). The fragment is cut off. A
    // name without "=" or a bad escape gives none, an empty value gives an empty id, and an
    // address that does not parse gives none.
    const std::vector<Case> cases = {
        {"http://h/a.mp3?PlaySessionId=abc", "abc"},
        {"HTTPS://h/a.mp3?api_key=k&playsessionid=Q%20R&PlaySessionId=second", "Q R"},
        {"https://h/a.mp3?PLAYSESSIONID=x#frag", "x"},
        {"http://h/a.mp3?other=1", std::nullopt},
        {"http://h/a.mp3", std::nullopt},
        {"http://h/a.mp3?PlaySessionId", std::nullopt},
        {"http://h/a.mp3?PlaySessionId=", ""},
        {"http://h/a.mp3?PlaySessionId=%zz", std::nullopt},
        {"http://not a url/?PlaySessionId=a", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        MediaItem item(c.path, "", "", "", "", "server-1", "item-1", "pli-1");
        EXPECT_EQ(PlayerEventHandler::playSessionIdForItem(item), c.id);
        // Played again, in the session the player opened for it.
        item.setOpenedPlaySessionId("opened");
        EXPECT_EQ(PlayerEventHandler::playSessionIdForItem(item), "opened");
    }
    testing::TestDataRoot root;
    // A downloaded entry is a plain path with no session in it; an id beginning with "local-" is
    // made for it.
    MediaItem downloaded("/Music/song.mp3", "", "", "", "", "server-1", "local:song", "pli-1");
    const auto id = PlayerEventHandler::playSessionIdForItem(downloaded);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->rfind("local-", 0), 0u);
}

TEST_F(PlayerEventHandlerTest, AnEntryWithoutPlaySessionIdIsNeverReportedAndNothingIsLogged) {
    // The address has only api_key and no session id.
    player->queue = {std::make_shared<MediaItem>("http://127.0.0.1:9/a.mp3?api_key=k", "", "", "", "", "server-1",
                                                 "item-0", "pli-0")};
    handler->setCurrentMediaType(0);
    playCurrentFile();
    handler->playbackDidPause();
    handler->fileDidEnd();
    handler->shutdown();
    // Nothing is sent and no timer runs, and unlike a missing client nothing is logged.
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(handler->hasProgressTimer());
    EXPECT_TRUE(handlerLog().empty());
}

TEST_F(PlayerEventHandlerTest, AStartAtAnotherPositionLeavesTheQueueOut) {
    player->playlistIndex = 2;
    handler->setCurrentMediaType(0);
    handler->playlistPositionChanged(2);
    handler->fileDidLoad();
    // A start at index 2 reports item-2 and leaves NowPlayingQueue out, which a start at index 0
    // includes.
    ASSERT_EQ(kinds(), (std::vector<std::string>{"start"}));
    EXPECT_EQ(sent()[0].progress->ItemId, "item-2");
    EXPECT_EQ(sent()[0].progress->PlaylistIndex, 2);
    EXPECT_FALSE(sent()[0].progress->NowPlayingQueue);
}

TEST_F(PlayerEventHandlerTest, TheSameRepeatModeTwiceIsAnnouncedAndReportedOnce) {
    handler->setCurrentMediaType(0);
    playCurrentFile();
    page->clear();
    handler->onRepeatModeChanged("RepeatAll");
    // The second text differs only in case, so neither a script nor a report follows it; the one
    // script keeps the first spelling.
    handler->onRepeatModeChanged("REPEATALL");
    EXPECT_EQ(page->scripts(), audioScripts({R"(onPropertyChange("repeat-mode", "RepeatAll"))"}));
    ASSERT_EQ(kinds(), (std::vector<std::string>{"start", "progress repeatmodechange"}));
    // The report carries the mode held before the change: RepeatNone here, while the handler now
    // holds RepeatAll.
    EXPECT_EQ(sent()[1].progress->RepeatMode, RepeatMode::RepeatNone);
    EXPECT_EQ(handler->currentRepeatMode(), RepeatMode::RepeatAll);

    // Unknown text resets the mode to RepeatNone, and its report carries the RepeatAll it
    // replaced.
    handler->onRepeatModeChanged("anything");
    EXPECT_EQ(handler->currentRepeatMode(), RepeatMode::RepeatNone);
    EXPECT_EQ(sent().back().progress->RepeatMode, RepeatMode::RepeatAll);
}

TEST_F(PlayerEventHandlerTest, MovingToTheNextEntryStopsThePreviousOneBeforeThePageHearsOfIt) {
    handler->setCurrentMediaType(0);
    playCurrentFile();
    handler->onTimeUpdate(3000, 0, 0);
    handler->onTimeUpdate(7000, 0, 0);
    page->clear();
    // Sync is turned off so the test can see the stop turn it back on.
    AppSettings().setSyncActive(false);

    player->playlistIndex = 1;
    handler->playlistPositionChanged(1);

    // The stop of item-0 at 7000 ms was sent while the cleared page had no script yet. Only then
    // does the page hear the new playlist id and position.
    ASSERT_EQ(sent().back().kind, "stop");
    EXPECT_EQ(sent().back().stop->ItemId, "item-0");
    EXPECT_EQ(sent().back().stop->PositionTicks, 7000 * kTicksPerMillisecond);
    EXPECT_EQ(sent().back().scriptsBefore, 0u);
    EXPECT_EQ(page->scripts(), audioScripts({R"(onPropertyChange("playlistItemId", "pli-1"))",
                                           R"(onPropertyChange("playlist-pos", 1))"}));
    // The handler now follows entry 1 of the queue.
    EXPECT_EQ(handler->currentItem(), player->queue[1]);
    EXPECT_TRUE(AppSettings().getSyncActive());

    // The same entry announced again sends no stop.
    const auto reports = sent().size();
    handler->playlistPositionChanged(1);
    EXPECT_EQ(sent().size(), reports);
}

// Skipped fast, an entry is reported started then stopped at its own position, or not at all: one
// left before its file loaded never started, and the file left before it, telling its position
// late, moves no position of the next.
TEST_F(PlayerEventHandlerTest, AnEntrySkippedIsReportedStartedThenStoppedAtItsOwnPositionOrNotAtAll) {
    const struct {
        const char* name;
        bool loaded; // the second entry's file loads before it is left
        std::vector<std::string> reports;
    } cases[] = {
        {"left after its load", true, {"start item-0", "stop item-0 7000", "start item-1", "stop item-1 0"}},
        {"left before its load", false, {"start item-0", "stop item-0 7000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent().clear();
        player->playlistIndex = 0;
        player->positionMs = 0;
        handler->setCurrentMediaType(0);
        playCurrentFile();
        // Entry 0 is at 7000 ms when the move to entry 1 arrives.
        handler->onTimeUpdate(7000, 0, 0);
        player->playlistIndex = 1;
        handler->playlistPositionChanged(1);
        handler->onTimeUpdate(7200, 0, 0); // the file left, told after the move
        handler->fileDidEnd();
        handler->fileWillStart(player->currentMediaItem(), std::nullopt);
        if (c.loaded)
            handler->fileDidLoad();
        player->playlistIndex = 2;
        handler->playlistPositionChanged(2);

        // Each report becomes "start <item>" or "stop <item> <ms>". Once loaded, item-1 stops at 0
        // ms, its own position, not the 7200 ms told late for entry 0. Without a load, item-1 gets
        // neither a start nor a stop.
        std::vector<std::string> reports;
        for (const auto& report : sent()) {
            if (report.kind == "start")
                reports.push_back("start " + report.progress->ItemId);
            else if (report.kind == "stop")
                reports.push_back("stop " + report.stop->ItemId + " " +
                                  std::to_string(report.stop->PositionTicks.value_or(-1) / kTicksPerMillisecond));
        }
        EXPECT_EQ(reports, c.reports);
        handler->shutdown();
    }
}

// The engine tells a move to another entry and the end of the file left in either order, and a
// stop asked for before the end of its file: the entry left is reported stopped once, at its own
// index and where it was, before the next one starts, and the page hears of a stop asked for.
TEST_F(PlayerEventHandlerTest, AnEntryLeftIsReportedStoppedOnceAtItsOwnPlaceWhicheverOrderTheEngineTells) {
    const struct {
        const char* way;
        std::function<void(PlayerEventHandler&)> leave;
        int next; // the entry that plays afterwards, or -1
    } cases[] = {
        {"next, the move told first", [](PlayerEventHandler& h) { h.playlistPositionChanged(1); h.fileDidEnd(); }, 1},
        {"next, the end told first", [](PlayerEventHandler& h) { h.fileDidEnd(); h.playlistPositionChanged(1); }, 1},
        {"a failed file left", [](PlayerEventHandler& h) { h.playlistPositionChanged(2); h.fileDidEndWithErrorCode(-13); }, 2},
        {"a failed file left, with its reason",
         [](PlayerEventHandler& h) { h.playlistPositionChanged(2); h.fileDidEndWithError(-13, "The server answered HTTP 404."); },
         2},
        {"a new queue, then the file left fails",
         [](PlayerEventHandler& h) {
             h.playbackWillBeReplaced();
             h.fileDidEndWithError(-13, "The server answered HTTP 404.");
             h.playlistPositionChanged(1);
         },
         1},
        {"a stop asked for",
         [](PlayerEventHandler& h) {
             h.playbackWillStop();
             h.fileDidEnd();
             h.playlistPositionChanged(-1);
         },
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        // Each way starts with a fresh handler on entry 0, played to 7000 ms, and clears reports
        // and scripts before leaving.
        useHandler(PlayerEventHandler::make(writer, presenter, options()));
        handler->setCurrentMediaType(0);
        player->playlistIndex = 0;
        handler->playlistPositionChanged(0);
        playCurrentFile();
        handler->onTimeUpdate(7000, 0, 0);
        sent().clear();
        page->clear();

        // The player is placed on the next entry, or on -1, before the handler hears how the entry
        // was left.
        player->playlistIndex = c.next;
        c.leave(*handler);
        if (c.next >= 0)
            playCurrentFile();

        // Whatever the order, exactly one stop of item-0, at its own index 0 and at 7000 ms, comes
        // before the next start.
        ASSERT_EQ(kinds(), c.next >= 0 ? (std::vector<std::string>{"stop", "start"}) : std::vector<std::string>{"stop"});
        const auto& stop = *sent()[0].stop;
        EXPECT_EQ(stop.ItemId, "item-0");
        EXPECT_EQ(stop.PlaylistIndex, 0);
        EXPECT_EQ(stop.PlaylistLength, 3);
        EXPECT_EQ(stop.PositionTicks, 7000 * kTicksPerMillisecond);
        if (c.next >= 0) {
            EXPECT_EQ(sent()[1].progress->ItemId, "item-" + std::to_string(c.next));
            EXPECT_EQ(sent()[1].progress->PlaylistIndex, c.next);
        } else {
            // Only a stop asked for makes the page's first script the stopped event.
            EXPECT_EQ(page->scripts().front(), audioScripts({R"(onEvent("stopped"))"}).front());
        }
    }
}

// A new queue replaces the one that plays without a stop asked for, and the engine drops the end
// of the file left: that entry is reported stopped in the queue it played in, and the page, whose
// player goes on with the new queue, hears of no stop.
TEST_F(PlayerEventHandlerTest, AnEntryWhoseQueueIsReplacedIsReportedStoppedInItsOwnQueueAndThePageHearsNoStop) {
    handler->setCurrentMediaType(0);
    player->playlistIndex = 1;
    handler->playlistPositionChanged(1);
    playCurrentFile();
    handler->onTimeUpdate(7000, 0, 0);
    sent().clear();
    page->clear();

    // The queue is replaced while entry 1 plays, and no end of its file is told.
    handler->playbackWillBeReplaced();
    player->queue = {streamEntry(5)};
    player->playlistIndex = 0;
    handler->setCurrentMediaType(0);
    handler->playlistPositionChanged(0);
    playCurrentFile();

    // Entry 1 is stopped with its session, index 1, the old length 3 and 7000 ms. The new start is
    // at index 0 of a one-entry queue.
    ASSERT_EQ(kinds(), (std::vector<std::string>{"stop", "start"}));
    const auto& stop = *sent()[0].stop;
    EXPECT_EQ(stop.ItemId, "item-1");
    EXPECT_EQ(stop.PlaySessionId, "ps-1");
    EXPECT_EQ(stop.PlaylistIndex, 1);
    EXPECT_EQ(stop.PlaylistLength, 3);
    EXPECT_EQ(stop.PositionTicks, 7000 * kTicksPerMillisecond);
    EXPECT_EQ(sent()[1].progress->ItemId, "item-5");
    EXPECT_EQ(sent()[1].progress->PlaylistIndex, 0);
    EXPECT_EQ(sent()[1].progress->PlaylistLength, 1);
    // No script mentions stopped, since the page's player carries on with the new queue.
    for (const auto& script : page->scripts())
        EXPECT_EQ(script.find("stopped"), std::string::npos) << script;
}

// The queue starts with one source (the first entry's); an entry whose address names its own is
// reported with that one.
TEST_F(PlayerEventHandlerTest, EachEntryIsReportedWithTheSourceItsAddressNames) {
    // Only entry 1's address names a MediaSourceId; entry 0 falls back to the player's source-1.
    player->queue[1] = std::make_shared<MediaItem>(
        "http://127.0.0.1:9/Audio/item-1/stream.flac?MediaSourceId=item-1-source&PlaySessionId=ps-1", "Song 1", "Album",
        "Artist", "", "server-1", "item-1", "pli-1");
    handler->setCurrentMediaType(0);
    playCurrentFile();
    player->playlistIndex = 1;
    handler->playlistPositionChanged(1);
    playCurrentFile();
    handler->fileDidEnd();

    std::vector<std::string> named;
    for (const auto& report : sent())
        named.push_back(report.kind + " " + (report.stop ? report.stop->ItemId + " " + report.stop->MediaSourceId
                                                         : report.progress->ItemId + " " + report.progress->MediaSourceId));
    // The start and stop of each entry carry the same source.
    EXPECT_EQ(named, (std::vector<std::string>{"start item-0 source-1", "stop item-0 source-1",
                                               "start item-1 item-1-source", "stop item-1 item-1-source"}));
}

TEST_F(PlayerEventHandlerTest, ShutdownStopsWithTheQueueResetsAndReenablesMirroringOnTheMainQueue) {
    std::atomic<int> mirrored = 0;
    bool mirroredOnMain = false;
    // A local handler with a mirroring callback that counts its runs and notes whether it ran on
    // the main thread.
    useHandler(LocalPlayerEventHandler::make(writer, presenter,
                                             [&] {
                                                 ++mirrored;
                                                 mirroredOnMain = MainQueue::isMainThread();
                                             },
                                             options()));
    handler->setCurrentMediaType(0);
    player->playlistIndex = 1;
    handler->playlistPositionChanged(1);
    // The start is reported from the position change and the load alone, without a fileWillStart.
    handler->fileDidLoad();
    handler->onRepeatModeChanged("RepeatOne");
    handler->onTimeUpdate(2500, 0, 0);
    handler->onTimeUpdate(2600, 0, 0);
    ASSERT_TRUE(MainQueue::drain());
    AppSettings().setSyncActive(false);

    handler->shutdown();
    // The mirroring callback has not run yet: shutdown leaves it to the main queue.
    EXPECT_EQ(mirrored, 0);
    ASSERT_EQ(sent().back().kind, "stop");
    const auto& stop = *sent().back().stop;
    EXPECT_EQ(stop.ItemId, "item-1");
    EXPECT_EQ(stop.PlaylistIndex, 1);
    EXPECT_EQ(stop.PositionTicks, 2600 * kTicksPerMillisecond);
    // Unlike a stop at the end of a file, the shutdown stop carries the whole queue, at index 1
    // and at 2600 ms, the last time update.
    EXPECT_EQ(stop.NowPlayingQueue, (std::vector<QueueItem>{{"item-0", "playlistItem0"},
                                                            {"item-1", "playlistItem1"},
                                                            {"item-2", "playlistItem2"}}));
    // Index, item and repeat mode are reset, while position and media type are kept.
    EXPECT_EQ(handler->currentPlaylistPos(), 0);
    EXPECT_EQ(handler->currentItem(), nullptr);
    EXPECT_EQ(handler->currentRepeatMode(), RepeatMode::RepeatNone);
    EXPECT_EQ(handler->currentPositionMs(), 2600);
    EXPECT_EQ(handler->currentMediaType(), 0);
    EXPECT_EQ(pendingTimers(), 0u);
    EXPECT_TRUE(AppSettings().getSyncActive());
    ASSERT_TRUE(MainQueue::drain());
    // Draining runs the mirroring callback once, on the main thread.
    EXPECT_EQ(mirrored, 1);
    EXPECT_TRUE(mirroredOnMain);
}

TEST_F(PlayerEventHandlerTest, ReturningToTheForegroundResendsTheQueueAndPositionOnlyWithMedia) {
    handler->setCurrentMediaType(0);
    player->playlistIndex = 1;
    // Posts the foreground notification and returns the scripts it caused; the tests read them
    // right after the post, so it is handled before post returns.
    const auto post = [&] {
        page->clear();
        center.post(platform::Notification(std::string(PlayerEventHandler::applicationDidBecomeActiveNotification)));
        return page->scripts();
    };
    // With media, a queue and index 1 in range, the page gets the current playlist id, the queue,
    // then the id and position again.
    EXPECT_EQ(post(), audioScripts({R"(onPropertyChange("playlistItemId", "pli-1"))", "onPlaylistChanged([])",
                                    R"(onPropertyChange("playlistItemId", "pli-1"))",
                                    R"(onPropertyChange("playlist-pos", 1))"}));
    // Index 3 is past the three entries.
    player->playlistIndex = 3;
    EXPECT_TRUE(post().empty()) << "index outside the queue";
    player->playlistIndex = 0;
    player->media = false;
    EXPECT_TRUE(post().empty()) << "no media";
    player->media = true;
    player->queue.clear();
    EXPECT_TRUE(post().empty()) << "empty queue";

    // With the handler gone, the notification reaches nothing, even with media and a queue.
    handler.reset();
    player->queue = {streamEntry(0)};
    EXPECT_TRUE(post().empty()) << "handler gone";
}

TEST_F(PlayerEventHandlerTest, ReportsOfADownloadedEntryStayInTheOfflineStore) {
    // Item song is stored on server-1 as audio that supports resume, 100000 ms long.
    auto localItem = testing::addLocalItem(store, "server-1", {.id = "song"});
    localItem->item()->MediaType = "Audio";
    localItem->item()->SupportsResume = true;
    localItem->item()->RunTimeTicks = 100000 * kTicksPerMillisecond;
    store.saveContext();
    // The entry is a plain path whose item id carries the local: prefix.
    player->queue = {std::make_shared<MediaItem>("/Music/song.mp3", "Song", "", "", "", "server-1", "local:song", "pli-0")};

    handler->setCurrentMediaType(0);
    playCurrentFile();
    handler->onTimeUpdate(30000, 0, 0);
    handler->fileDidEnd();
    ASSERT_EQ(kinds(), (std::vector<std::string>{"start", "progress timeupdate", "stop"}));
    // The session id is a generated one starting with "local-".
    EXPECT_EQ(sent()[0].progress->PlaySessionId.rfind("local-", 0), 0u);
    ASSERT_TRUE(MainQueue::drain());

    store.reset();
    // Start, progress and stop together left one offline action for song at 30000 ms (300,000,000
    // ticks), and the server got no request.
    const auto actions = store.getOfflineActions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0]->itemId(), "song");
    EXPECT_EQ(actions[0]->serverId(), "server-1");
    EXPECT_EQ(actions[0]->positionTicks(), 30000.0 * kTicksPerMillisecond);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(PlayerEventHandlerTest, WithoutAClientForTheServerNothingIsSentAndTheLossIsLogged) {
    // server-9 has no client in the manager.
    player->queue = {streamEntry(0, "server-9")};
    handler->setCurrentMediaType(0);
    playCurrentFile();
    handler->playbackDidPause();
    handler->fileDidEnd();
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(handler->hasProgressTimer());
    // Start, progress and stop each log the missing client once, and no timer is started.
    EXPECT_EQ(handlerLog(), (std::vector<std::string>{"onPlaybackStarted Failed to get ApiClient for item!",
                                                      "reportPlaybackProgress Failed to get ApiClient for item!",
                                                      "onPlaybackStopped Failed to get ApiClient for item!"}));
    EXPECT_EQ(handler->currentItem(), player->queue[0]) << "kept for a later stop";
}

TEST_F(PlayerEventHandlerTest, MissingSourceIsLogged) {
    // A source with neither id: start and stop log the missing information, and nothing is sent.
    player->source = std::make_shared<MediaSourceInfo>(std::nullopt, std::nullopt);
    handler->setCurrentMediaType(0);
    playCurrentFile();
    handler->fileDidEnd();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(handlerLog(), (std::vector<std::string>{"onPlaybackStarted missing required information for progress reporting!",
                                                      "onPlaybackStopped missing required information for progress reporting!"}));
}

TEST_F(PlayerEventHandlerTest, AStopBeforeTheTimerIsMadeLeavesNoTimer) {
    handler->setCurrentMediaType(0);
    playCurrentFile();
    handler->playlistPositionChanged(0); // a second start report while the timer is on its way keeps one
    handler->fileDidLoad();
    // The end comes before the main queue makes the timer. After draining no timer is left, and 60
    // seconds bring no progress report.
    handler->fileDidEnd();
    ASSERT_TRUE(MainQueue::drain());
    EXPECT_EQ(pendingTimers(), 0u);
    clock.scheduler().advance(60s);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"start", "start", "stop"}));

    // Two starts in a row, then a drain, leave a single timer.
    playCurrentFile();
    playCurrentFile();
    ASSERT_TRUE(MainQueue::drain());
    EXPECT_EQ(pendingTimers(), 1u) << "one timer for two start reports";
}

TEST_F(PlayerEventHandlerTest, ReportsGoOnWhenThePageIsGone) {
    // The page and its writer are dropped before playing; reports still go out, each noting zero
    // scripts.
    page.reset();
    writer.reset();
    handler->setCurrentMediaType(0);
    playCurrentFile();
    handler->fileDidEnd();
    EXPECT_EQ(kinds(), (std::vector<std::string>{"start", "stop"}));
}

} // namespace
} // namespace quro
