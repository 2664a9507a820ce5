// What the server hears of an audio queue the native player plays: the real engine, the player
// event handler and an API client against the fake media library, whose recorded requests are
// read in the order they came.
#include "playback/NativeMpvPlayer.h"
#include "playback/PlayerEventHandler.h"

#include "QuroKitModel/MediaItem.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "connection/ApiClient.h"
#include "connection/CertificateManager.h"
#include "platform/DataRoot.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "playback/MpvFatalError.h"
#include "support/ConnectionManagerTesting.h"
#include "support/FakeMediaLibrary.h"
#include "support/FakeQuroServer.h"
#include "support/PlayerTesting.h"
#include "support/TestAudio.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;
using testing::FakeMediaLibrary;
using testing::FakeQuroServer;
using testing::FakeReply;
using testing::MpvFailure;

constexpr auto kTimeout = 30s;
constexpr std::int64_t kTicksPerMs = 10000;

/// The value of query item `name` in a recorded query; empty without one.
std::string queryItem(const std::string& query, const std::string& name) {
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const auto item = query.substr(start, end - start);
        if (item.rfind(name + "=", 0) == 0)
            return item.substr(name.size() + 1);
        start = end + 1;
    }
    return {};
}

/// One start or stop report as the server took it.
struct Report {
    std::string kind; // "start" or "stop"
    std::string itemId;
    std::int64_t index = -1;
    std::int64_t length = -1;
    std::string playSessionId;
    std::int64_t positionMs = -1;

    /// Without the position, which only a range can check.
    std::string text() const {
        return kind + " " + itemId + " " + std::to_string(index) + "/" + std::to_string(length) + " " + playSessionId;
    }
};

/// A player whose engine refuses the load of any address of an item "refused", as an engine that
/// reads the load's arguments otherwise would.
class RefusingPlayer : public NativeMpvPlayer {
public:
    using NativeMpvPlayer::NativeMpvPlayer;

protected:
    int load(const MpvLoad& request) const override {
        if (request.url.find("/Audio/refused/") != std::string::npos)
            return MPV_ERROR_INVALID_PARAMETER;
        return NativeMpvPlayer::load(request);
    }
};

/// An audio queue of the fake library's album played by the native player, whose events reach the
/// server through the player event handler; the server is plain or, like one whose certificate
/// names its host only in the common name, reached through the stream relay.
class NativeMpvPlayerReportsTest : public testing::ConnectionManagerTesting {
protected:
    explicit NativeMpvPlayerReportsTest(std::optional<testing::TestIdentity> tls = std::nullopt, double trackSeconds = 60,
                                        int trackCount = 3)
        : identity(std::move(tls)),
          server(identity ? std::make_unique<FakeQuroServer>(FakeQuroServer::TlsIdentity{*identity, {}})
                          : std::make_unique<FakeQuroServer>()),
          library(*server, [&] {
              FakeMediaLibrary::Options options;
              options.trackCount = trackCount;
              options.audioFile = dataRoot.path() / "served-tone.wav";
              testing::writeWav(*options.audioFile, trackSeconds);
              return options;
          }()) {}

    void SetUp() override {
        previousHandler = setMpvFatalErrorHandler([](const std::string& name, const std::string& reason) {
            throw MpvFailure(name + ": " + reason);
        });
        std::filesystem::create_directories(platform::DataRoot::documents());
        if (identity)
            CertificateManager::defaultManager().setTrustStatus(
                CertificateManager::trusted, platform::Certificate(identity->certificate.get()), "127.0.0.1");
        manager = makeManager([this](ServerInfo info, DeviceInfo device) -> std::shared_ptr<ApiClient> {
            auto client = std::make_shared<ApiClient>(std::move(info), std::move(device));
            client->setServerAddress(server->baseUrl());
            return client;
        });
        ServerInfo info;
        info.Id = library.options().serverId;
        info.Name = library.options().serverName;
        info.AccessToken = FakeMediaLibrary::kAccessToken;
        info.UserId = FakeMediaLibrary::kUserId;
        manager->updateServers({info});
        client = manager->apiClient(info.Id);
        ASSERT_TRUE(client);

        handler = PlayerEventHandler::make({}, {},
                                           {.center = &center, .connectionManager = [this]() -> ConnectionManager& {
                                                return *manager;
                                            }});
        NativeMpvPlayer::Dependencies dependencies;
        dependencies.engineOptions.videoOutput = "null";
        dependencies.engineOptions.audioOutput = "null";
        dependencies.openPlaySession = [weak = std::weak_ptr<ApiClient>(client)](
                                           const MediaItem& entry, std::function<void(std::optional<std::string>)> done) {
            if (const auto opening = weak.lock())
                opening->openPlaySession(entry.itemId(), std::move(done));
            else
                done(std::nullopt);
        };
        player = std::make_shared<RefusingPlayer>(std::move(dependencies));
        player->addDelegate(handler);
        handler->setPlayer(player);
    }

    void TearDown() override {
        if (player) {
            player->destroyPlayer();
            MainQueue::runUntil([&] { return !player->isInitialized(); }, kTimeout);
            player->queue().sync([] {});
        }
        MainQueue::drain();
        if (identity)
            CertificateManager::defaultManager().setTrustStatus(
                CertificateManager::rejected, platform::Certificate(identity->certificate.get()), "127.0.0.1");
        setMpvFatalErrorHandler(previousHandler);
    }

    /// The play session the server opens for `itemId`, as the page opens that of the track it starts.
    std::string openedPlaySession(const std::string& itemId) {
        std::optional<std::optional<std::string>> answer;
        client->openPlaySession(itemId, [&](std::optional<std::string> opened) {
            MainQueue::async([&answer, opened] { answer = opened; });
        });
        EXPECT_TRUE(MainQueue::runUntil([&] { return answer.has_value(); }, kTimeout));
        return answer && *answer ? **answer : std::string();
    }

    /// The queue entry of the library's track `itemId`, streamed from the server, in `playSessionId`
    /// when one is given (else the player opens its session when it comes to play).
    std::shared_ptr<MediaItem> track(const std::string& itemId, const std::string& playSessionId = {}) {
        std::string address = server->baseUrl() + "/quro/Audio/" + itemId + "/stream.wav?static=true&MediaSourceId=" +
                              itemId + "&api_key=" + FakeMediaLibrary::kAccessToken;
        if (!playSessionId.empty())
            address += "&PlaySessionId=" + playSessionId;
        return std::make_shared<MediaItem>(address, itemId, "Quiet Hours", "The Loops", "", library.options().serverId,
                                           itemId, "entry-" + itemId);
    }

    /// Plays the album's first `count` tracks from `startIndex`, as the page does: with the start
    /// track's session opened first.
    void playAlbum(std::int32_t startIndex, int count = 3) {
        std::vector<std::shared_ptr<MediaItem>> tracks;
        for (int number = 1; number <= count; ++number) {
            const std::string id = "track-" + std::to_string(number);
            tracks.push_back(track(id, number - 1 == startIndex ? openedPlaySession(id) : std::string()));
        }
        player->playAudio(tracks, false, std::make_shared<MediaSourceInfo>(tracks[static_cast<std::size_t>(startIndex)]->itemId(), std::nullopt),
                          startIndex, 0);
    }

    /// The start and stop reports that reached the server from request `first` on, in order
    /// (progress goes at the pace of its throttle and is left out).
    std::vector<Report> reportsFrom(std::size_t first) const {
        std::vector<Report> found;
        const auto requests = server->requests();
        for (std::size_t index = first; index < requests.size(); ++index) {
            const auto& request = requests[index];
            const bool started = request.path == "/quro/Sessions/Playing";
            if (request.method != "POST" || (!started && request.path != "/quro/Sessions/Playing/Stopped"))
                continue;
            const auto body = json::parse(request.body);
            found.push_back({started ? "start" : "stop", body.value("ItemId", std::string()),
                             body.value("PlaylistIndex", std::int64_t{-1}), body.value("PlaylistLength", std::int64_t{-1}),
                             body.value("PlaySessionId", std::string()),
                             body.value("PositionTicks", std::int64_t{-1}) / kTicksPerMs});
        }
        return found;
    }

    /// Every request the server heard, a line each.
    std::string requestsText() const {
        std::string text;
        for (const auto& request : server->requests())
            text += request.method + " " + request.path + "?" + request.query + "\n";
        return text;
    }

    static std::vector<std::string> texts(const std::vector<Report>& reports) {
        std::vector<std::string> result;
        for (const auto& report : reports)
            result.push_back(report.text());
        return result;
    }

    /// Runs the main queue until `count` reports came from request `first` on, then until every
    /// report of the events the player has read reached the server (so that one too many shows);
    /// answers them.
    std::vector<Report> awaitReports(std::size_t first, std::size_t count) {
        MainQueue::runUntil([&] { return reportsFrom(first).size() >= count; }, kTimeout);
        settle();
        return reportsFrom(first);
    }

    /// Waits until the player has handled the events it read and the client has sent every report
    /// they made.
    void settle() {
        player->queue().sync([] {});
        EXPECT_TRUE(MainQueue::runUntil([&] { return !client->hasReportsInTurn(); }, kTimeout));
    }

    /// The session the server handed out for `itemId` last ("ps<N>-<id>", N counting up); empty
    /// when none.
    std::string sessionOf(const std::string& itemId) const {
        std::string found;
        unsigned long latest = 0;
        for (const auto& [session, item] : library.playSessions())
            if (const auto number = std::stoul(session.substr(2)); item == itemId && number >= latest) {
                latest = number;
                found = session;
            }
        return found;
    }

    std::optional<testing::TestIdentity> identity;
    platform::ScopedManualScheduler clock;
    std::unique_ptr<FakeQuroServer> server;
    FakeMediaLibrary library;
    std::shared_ptr<ConnectionManager> manager;
    std::shared_ptr<ApiClient> client;
    std::shared_ptr<PlayerEventHandler> handler;
    std::shared_ptr<NativeMpvPlayer> player;
    MpvFatalErrorHandler previousHandler;
};

// However a new queue or a video replaces the track that plays, the server hears that track's stop
// once, with its own place in its queue, where it was left and in its session, before anything of
// what replaces it.
TEST_F(NativeMpvPlayerReportsTest, ATrackReplacedByANewPlayRequestIsReportedStoppedInItsOwnQueueBeforeWhatFollowsStarts) {
    const struct {
        const char* name;
        std::function<void()> replace;
        std::vector<std::string> then; // the reports of what replaces it, with the session of its first track
    } cases[] = {
        {"another album",
         [&] {
             player->playAudio({track("track-3", openedPlaySession("track-3")), track("track-1")}, false,
                               std::make_shared<MediaSourceInfo>("track-3", std::nullopt), 0, 0);
         },
         {"start track-3 0/2 "}},
        {"a single track",
         [&] {
             player->playAudio({track("track-1", openedPlaySession("track-1"))}, false,
                               std::make_shared<MediaSourceInfo>("track-1", std::nullopt), 0, 0);
         },
         {"start track-1 0/1 "}},
        {"the album from its last track", [&] { playAlbum(2); }, {"start track-3 2/3 "}},
        {"a video",
         [&] {
             player->playVideo(track("track-1")->path(), false, "track-1", std::nullopt, std::nullopt, false, 0, -1, -1,
                               -1, std::nullopt);
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = server->requestCount();
        playAlbum(1);
        ASSERT_EQ(awaitReports(first, 1).size(), 1u);
        // Played a while: time updates are what the stop's position comes from.
        ASSERT_TRUE(MainQueue::runUntil([&] { return handler->currentPositionMs() >= 1500; }, kTimeout));
        const auto leftSession = sessionOf("track-2");
        c.replace();
        const auto reports = awaitReports(first, 2 + c.then.size());
        std::vector<std::string> expected = {"start track-2 1/3 " + leftSession, "stop track-2 1/3 " + leftSession};
        for (const auto& then : c.then)
            expected.push_back(then + sessionOf(then.substr(6, 7)));
        EXPECT_EQ(texts(reports), expected);
        if (reports.size() >= 2) {
            EXPECT_GE(reports[1].positionMs, 1500) << "where the track was left";
            EXPECT_LE(reports[1].positionMs, 4000);
        }
        player->stop(NumberObject(false));
        settle(); // the last stop's report
    }
}

// An entry the engine refuses to queue never started: the track that plays goes on being reported,
// and is reported stopped once, when it stops, where it was left.
TEST_F(NativeMpvPlayerReportsTest, AnEntryTheEngineRefusesToQueueLeavesTheTrackThatPlaysReported) {
    const auto first = server->requestCount();
    playAlbum(1);
    ASSERT_EQ(awaitReports(first, 1).size(), 1u);
    ASSERT_TRUE(MainQueue::runUntil([&] { return handler->currentPositionMs() >= 1500; }, kTimeout));

    player->queueItems({track("refused")}, false);
    settle();
    const auto session = sessionOf("track-2");
    EXPECT_EQ(texts(reportsFrom(first)), std::vector<std::string>{"start track-2 1/3 " + session});
    EXPECT_TRUE(handler->hasProgressTimer()) << "progress goes on";
    ASSERT_TRUE(MainQueue::runUntil([&] { return handler->currentPositionMs() >= 2500; }, kTimeout));

    player->stop(NumberObject(false));
    const auto reports = awaitReports(first, 2);
    EXPECT_EQ(texts(reports), (std::vector<std::string>{"start track-2 1/3 " + session, "stop track-2 1/3 " + session}));
    if (reports.size() == 2) {
        EXPECT_GE(reports[1].positionMs, 2500) << "where the track was left";
    }
}

// A track played again (back to it, or to a later one again) is a new play: it gets a session of
// its own, never the one whose stop the server was told, whether the page or the player opened it.
TEST_F(NativeMpvPlayerReportsTest, ATrackPlayedAgainIsReportedInANewPlaySession) {
    const auto first = server->requestCount();
    playAlbum(1);
    ASSERT_EQ(awaitReports(first, 1).size(), 1u);
    const auto pageSession = sessionOf("track-2");
    const struct {
        const char* name;
        std::function<void()> move;
        std::string itemId;
    } moves[] = {
        {"next", [&] { player->nextTrack(); }, "track-3"},
        {"previous", [&] { player->prevTrack(); }, "track-2"},
        {"next again", [&] { player->nextTrack(); }, "track-3"},
        {"to the first", [&] { player->playAtIndex(NumberObject(0)); }, "track-1"},
        {"back to the page's track", [&] { player->playAtIndex(NumberObject(1)); }, "track-2"},
    };
    std::vector<std::string> sessions = {pageSession};
    for (const auto& move : moves) {
        SCOPED_TRACE(move.name);
        const auto reported = reportsFrom(first).size();
        move.move();
        // The stop of the track left, then the start of the one moved to.
        const auto reports = awaitReports(first, reported + 2);
        ASSERT_EQ(reports.size(), reported + 2) << requestsText();
        const auto& stop = reports[reported];
        const auto& start = reports[reported + 1];
        EXPECT_EQ(stop.kind, "stop");
        EXPECT_EQ(stop.playSessionId, sessions.back()) << "the track left is stopped in its session";
        EXPECT_EQ(start.text().substr(0, 6 + move.itemId.size()), "start " + move.itemId);
        EXPECT_EQ(start.playSessionId, sessionOf(move.itemId)) << "in the session the server opened last for it";
        EXPECT_EQ(std::count(sessions.begin(), sessions.end(), start.playSessionId), 0)
            << start.playSessionId << " was already reported stopped";
        sessions.push_back(start.playSessionId);
    }
}

/// Play-session answers held until the test releases them, in any order.
class HeldPlaySessions {
public:
    using Completion = std::function<void(std::optional<std::string>)>;

    /// A silent player whose play sessions `held` opens.
    static NativeMpvPlayer::Dependencies playerDependencies(const std::shared_ptr<HeldPlaySessions>& held) {
        NativeMpvPlayer::Dependencies dependencies;
        dependencies.engineOptions.videoOutput = "null";
        dependencies.engineOptions.audioOutput = "null";
        dependencies.openPlaySession = [held](const MediaItem& entry, Completion done) {
            held->open(entry, std::move(done));
        };
        return dependencies;
    }

    void open(const MediaItem& entry, Completion done) {
        std::lock_guard lock(mutex_);
        asked_.push_back({entry.itemId(), std::move(done)});
    }
    /// Runs the main queue until `itemId` has asked `times` times in all.
    bool waitForAsk(const std::string& itemId, int times = 1) {
        return MainQueue::runUntil([&] { return asks(itemId) >= times; }, kTimeout);
    }
    int asks(const std::string& itemId) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(asked_.begin(), asked_.end(),
                                              [&](const auto& ask) { return ask.first == itemId; }));
    }
    /// Answers the oldest unanswered ask of `itemId` with "session-of-<itemId>".
    void answer(const std::string& itemId) {
        Completion done;
        {
            std::lock_guard lock(mutex_);
            for (auto& ask : asked_)
                if (ask.first == itemId && ask.second) {
                    done = std::exchange(ask.second, nullptr);
                    break;
                }
        }
        ASSERT_TRUE(done) << itemId << " has no unanswered ask";
        done("session-of-" + itemId);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Completion>> asked_;
};

// A load let go before its session's answer came is gone: the answer, however late, steers no
// later load, and "next", a jump or a new queue never wait for it.
TEST_F(NativeMpvPlayerReportsTest, ASessionAnswerSteersOnlyTheLoadThatAskedForIt) {
    const struct {
        const char* name;
        std::int32_t startIndex;
        std::function<void()> leave; // leaves the start track while its answer is held
        std::string then;            // the track whose load waits next
    } cases[] = {
        {"next", 0, [&] { player->nextTrack(); }, "track-2"},
        {"previous", 1, [&] { player->prevTrack(); }, "track-1"},
        {"a jump in the queue", 0, [&] { player->playAtIndex(NumberObject(2)); }, "track-3"},
        {"a new queue", 0,
         [&] {
             player->playAudio({track("track-3"), track("track-2")}, false,
                               std::make_shared<MediaSourceInfo>("track-3", std::nullopt), 0, 0);
         },
         "track-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = std::make_shared<HeldPlaySessions>();
        player = std::make_shared<RefusingPlayer>(HeldPlaySessions::playerDependencies(held));
        player->addDelegate(handler);
        handler->setPlayer(player);

        const std::string left = "track-" + std::to_string(c.startIndex + 1);
        player->playAudio({track("track-1"), track("track-2"), track("track-3")}, false,
                          std::make_shared<MediaSourceInfo>(left, std::nullopt), c.startIndex, 0);
        ASSERT_TRUE(held->waitForAsk(left));
        c.leave();
        ASSERT_TRUE(held->waitForAsk(c.then)) << "the load of " << c.then
                                              << " waits for the held answer of the load it replaced";
        const auto before = server->requestCount();

        // The late answer first, then the answer of the load that waits.
        held->answer(left);
        player->queue().sync([] {}); // the late answer is handled
        held->answer(c.then);

        const auto started = [&]() -> std::optional<Report> {
            for (const auto& report : reportsFrom(before))
                if (report.kind == "start")
                    return report;
            return std::nullopt;
        };
        ASSERT_TRUE(MainQueue::runUntil([&] { return started().has_value(); }, kTimeout)) << requestsText();
        EXPECT_EQ(started()->itemId, c.then);
        EXPECT_EQ(started()->playSessionId, "session-of-" + c.then);
        const auto requests = server->requests();
        for (std::size_t index = before; index < requests.size(); ++index) {
            const auto& request = requests[index];
            if (request.method != "GET" || !request.path.starts_with("/quro/Audio/"))
                continue;
            EXPECT_TRUE(request.path.starts_with("/quro/Audio/" + c.then + "/")) << request.path << "?" << request.query;
            EXPECT_EQ(queryItem(request.query, "PlaySessionId"), "session-of-" + c.then) << request.path;
        }
        player->destroyPlayer();
        MainQueue::runUntil([&] { return !player->isInitialized(); }, kTimeout);
        settle(); // the shutdown's stop
    }
}

// "Next" on the last track or "previous" on the first moves nowhere: the track's load goes on
// waiting for its play session, and plays and is reported in it.
TEST_F(NativeMpvPlayerReportsTest, AMoveBeyondTheQueueLeavesTheLoadWaitingForItsSession) {
    const struct {
        const char* name;
        std::int32_t startIndex;
        std::function<void()> move;
    } cases[] = {
        {"next on the last track", 2, [&] { player->nextTrack(); }},
        {"previous on the first track", 0, [&] { player->prevTrack(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = std::make_shared<HeldPlaySessions>();
        player = std::make_shared<RefusingPlayer>(HeldPlaySessions::playerDependencies(held));
        player->addDelegate(handler);
        handler->setPlayer(player);

        const std::string id = "track-" + std::to_string(c.startIndex + 1);
        const auto before = server->requestCount();
        player->playAudio({track("track-1"), track("track-2"), track("track-3")}, false,
                          std::make_shared<MediaSourceInfo>(id, std::nullopt), c.startIndex, 0);
        ASSERT_TRUE(held->waitForAsk(id));
        c.move();
        player->queue().sync([] {});
        held->answer(id);
        const auto started = [&] {
            const auto reports = reportsFrom(before);
            return std::any_of(reports.begin(), reports.end(), [](const Report& report) { return report.kind == "start"; });
        };
        EXPECT_TRUE(MainQueue::runUntil(started, kTimeout)) << requestsText();
        settle();
        const auto reports = reportsFrom(before);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front().text(), "start " + id + " " + std::to_string(c.startIndex) + "/3 session-of-" + id);
        EXPECT_EQ(held->asks(id), 1) << "one load, one session";
        const auto requests = server->requests();
        for (std::size_t index = before; index < requests.size(); ++index)
            if (requests[index].method == "GET" && requests[index].path.starts_with("/quro/Audio/")) {
                EXPECT_EQ(queryItem(requests[index].query, "PlaySessionId"), "session-of-" + id) << requests[index].path;
            }
        player->destroyPlayer();
        MainQueue::runUntil([&] { return !player->isInitialized(); }, kTimeout);
        settle(); // the shutdown's stop
    }
}

/// An album of ten tracks.
class SkippingTest : public NativeMpvPlayerReportsTest {
protected:
    SkippingTest() : NativeMpvPlayerReportsTest(std::nullopt, 60, kTracks) {}
    static constexpr int kTracks = 10;
};

// However fast the tracks of an album are skipped, each track the server hears of is reported
// started, then stopped, once each, in its own session, at its own place and at its own position;
// the track moved to last plays and is reported.
TEST_F(SkippingTest, EachTrackSkippedIsReportedStartedThenStoppedAtItsOwnPositionOrNotAtAll) {
    const struct {
        const char* name;
        std::int32_t startIndex;
        // 'n' next, 'p' previous, as fast as they come; 's': once the server was asked for the
        // stream of the track moved to (a track whose stream it holds never loads).
        std::string moves;
        std::vector<std::string> heldStreams;
    } sequences[] = {
        {"twenty nexts", 0, std::string(20, 'n'), {}},
        {"nexts and previous", 0, "nnpnnppnpn", {}},
        {"previous past the first", 4, "ppppppp", {}},
        {"a track left while its stream opens", 0, "nsn", {"track-2"}},
        {"tracks left while their streams open, back and forth", 5, "nspsp", {"track-7", "track-6"}},
    };
    for (const auto& c : sequences) {
        SCOPED_TRACE(c.name);
        const auto first = server->requestCount();
        playAlbum(c.startIndex, kTracks);
        ASSERT_EQ(awaitReports(first, 1).size(), 1u) << requestsText();
        ASSERT_TRUE(MainQueue::runUntil([&] { return handler->currentPositionMs() >= 1500; }, kTimeout));
        for (const auto& held : c.heldStreams)
            server->route("GET", "/quro/Audio/" + held + "/stream.wav", FakeReply(200).withDelay(1h));
        std::int32_t last = c.startIndex;
        for (const char move : c.moves) {
            if (move == 's') {
                const auto path = "/quro/Audio/track-" + std::to_string(last + 1) + "/stream.wav";
                ASSERT_TRUE(MainQueue::runUntil(
                    [&] {
                        const auto requests = server->requests();
                        return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(first), requests.end(),
                                           [&](const auto& request) { return request.path == path; });
                    },
                    kTimeout))
                    << path;
            } else if (move == 'n') {
                player->nextTrack();
                last = std::min(last + 1, kTracks - 1);
            } else {
                player->prevTrack();
                last = std::max(last - 1, 0);
            }
        }
        const std::string landed = "track-" + std::to_string(last + 1);
        const auto landedStarted = [&] {
            const auto reports = reportsFrom(first);
            return std::any_of(reports.begin() + 1, reports.end(),
                               [&](const Report& report) { return report.kind == "start" && report.itemId == landed; });
        };
        EXPECT_TRUE(MainQueue::runUntil(landedStarted, kTimeout)) << "the track moved to last plays\n" << requestsText();
        settle();
        player->stop(NumberObject(false));
        settle();

        const auto reports = reportsFrom(first);
        std::map<std::string, std::vector<std::string>> kindsBySession;
        for (const auto& report : reports) {
            SCOPED_TRACE(report.text() + " at " + std::to_string(report.positionMs));
            kindsBySession[report.itemId + " " + report.playSessionId].push_back(report.kind);
            EXPECT_FALSE(report.playSessionId.empty());
            EXPECT_EQ(report.itemId, "track-" + std::to_string(report.index + 1)) << "at its own place";
            EXPECT_EQ(report.length, kTracks);
            if (report.kind != "stop")
                continue;
            if (&report == &reports[1]) {
                EXPECT_GE(report.positionMs, 1500) << "where the first track was left";
            } else {
                EXPECT_LT(report.positionMs, 1500) << "a skipped track's own position, not the one before it";
            }
        }
        for (const auto& [session, kinds] : kindsBySession)
            EXPECT_EQ(kinds, (std::vector<std::string>{"start", "stop"})) << session << "\n" << requestsText();
    }
}

/// A client of its own on the player's engine whose load hook runs before the player's: the engine
/// hands the player the hook of the next load only once the gate lets its own go. It holds the
/// first load it sees and lets every later one go as soon as `passOn` reads it.
class LoadGate {
public:
    explicit LoadGate(mpv_handle* engine) : client_(mpv_create_client(engine, "load-gate")) {
        if (client_)
            mpv_hook_add(client_, 0, "on_load", -1);
    }
    ~LoadGate() {
        open();
        if (client_)
            mpv_destroy(client_);
    }
    LoadGate(const LoadGate&) = delete;
    LoadGate& operator=(const LoadGate&) = delete;

    /// Runs the main queue until a load is held.
    bool waitForLoad() {
        return MainQueue::runUntil(
            [&] {
                passOn();
                std::lock_guard lock(mutex_);
                return held_.has_value();
            },
            kTimeout);
    }
    /// Lets the held load go; any thread.
    void open() {
        std::lock_guard lock(mutex_);
        if (held_ && client_)
            mpv_hook_continue(client_, *held_);
        held_.reset();
        opened_ = true;
    }
    /// Reads the gate's events: holds the first load, lets any after it go.
    void passOn() {
        while (client_) {
            const mpv_event* event = mpv_wait_event(client_, 0);
            if (event->event_id == MPV_EVENT_NONE || event->event_id == MPV_EVENT_SHUTDOWN)
                return;
            if (event->event_id != MPV_EVENT_HOOK)
                continue;
            const auto id = static_cast<const mpv_event_hook*>(event->data)->id;
            std::lock_guard lock(mutex_);
            if (opened_ || held_)
                mpv_hook_continue(client_, id);
            else
                held_ = id;
        }
    }

private:
    mpv_handle* const client_;
    std::mutex mutex_;
    std::optional<std::uint64_t> held_;
    bool opened_ = false;
};

/// Opens the gate when the player starts replacing its playback, on the player's queue.
class GateOpener : public PlayerEventDelegate {
public:
    explicit GateOpener(LoadGate& gate) : gate_(gate) {}
    void playbackWillBeReplaced() override { gate_.open(); }
    void fileDidLoad() override { ++loads; }
    std::atomic<int> loads{0};

private:
    LoadGate& gate_;
};

/// Tracks of a second.
class ShortTracksTest : public NativeMpvPlayerReportsTest {
protected:
    ShortTracksTest() : NativeMpvPlayerReportsTest(std::nullopt, 1.0) {}
};

// A new queue or a video asked for as a track ends, while the next track's load is still unread,
// plays: the load of the stopped playback is let go with it, so the engine comes to rest and
// takes the new one.
TEST_F(ShortTracksTest, ANewPlaybackAskedForWhileTheNextTracksLoadIsUnreadPlays) {
    const struct {
        const char* name;
        bool video;
    } cases[] = {{"a new queue", false}, {"a video", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = server->requestCount();
        playAlbum(0);
        ASSERT_EQ(awaitReports(first, 1).size(), 1u) << requestsText();
        auto gate = std::make_unique<LoadGate>(player->mpv());
        auto opener = std::make_shared<GateOpener>(*gate);
        player->addDelegate(opener);
        // The first track ends; the engine holds the second's load at the gate, before the player
        // hears of it.
        ASSERT_TRUE(gate->waitForLoad());
        const auto loads = opener->loads.load();
        const auto asked = server->requestCount();
        if (c.video)
            player->playVideo(track("track-3")->path(), false, "track-3", std::nullopt, std::nullopt, false, 0, -1, -1,
                              -1, std::nullopt);
        else
            player->playAudio({track("track-3", openedPlaySession("track-3"))}, false,
                              std::make_shared<MediaSourceInfo>("track-3", std::nullopt), 0, 0);
        const auto started = [&] {
            gate->passOn();
            if (c.video)
                return opener->loads > loads;
            for (const auto& report : reportsFrom(asked))
                if (report.kind == "start")
                    return true;
            return false;
        };
        EXPECT_TRUE(MainQueue::runUntil(started, kTimeout)) << requestsText();
        if (!c.video) {
            const auto reports = reportsFrom(asked);
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports.back().text(), "start track-3 0/1 " + sessionOf("track-3"));
        }
        player->removeDelegate(opener);
        gate.reset();
        player->destroyPlayer();
        ASSERT_TRUE(MainQueue::runUntil([&] { return !player->isInitialized(); }, kTimeout));
        player->queue().sync([] {});
        if (!c.video) { // the shutdown's stop, before the next case counts
            EXPECT_TRUE(MainQueue::runUntil([&] { return reportsFrom(asked).back().kind == "stop"; }, kTimeout));
        }
    }
}

/// Short tracks, streamed straight from the server or, when the parameter is true, through the
/// relay: a server certificate named only in its common name, which the engine's TLS layer cannot
/// check.
class AlbumSessionsTest : public NativeMpvPlayerReportsTest, public ::testing::WithParamInterface<bool> {
protected:
    AlbumSessionsTest()
        : NativeMpvPlayerReportsTest(GetParam() ? std::optional(testing::makeSelfSigned({}, nullptr, "127.0.0.1"))
                                                : std::nullopt,
                                     1.0) {}
};

// Each later track of an album gets its own play session before its stream is asked for (the
// engine opens no queued entry early), streams in it and is reported in it at its own place.
TEST_P(AlbumSessionsTest, EachTrackOfAnAlbumStreamsAndIsReportedInItsOwnSessionOpenedBeforeItsLoad) {
    const auto first = server->requestCount();
    playAlbum(0);
    const auto reports = awaitReports(first, 6);

    std::vector<std::string> expected;
    for (int index = 0; index < 3; ++index) {
        const std::string id = "track-" + std::to_string(index + 1);
        const auto session = sessionOf(id);
        ASSERT_FALSE(session.empty()) << id << " was given no session; the server heard:\n" << requestsText();
        for (const char* kind : {"start", "stop"})
            expected.push_back(std::string(kind) + " " + id + " " + std::to_string(index) + "/3 " + session);
    }
    EXPECT_EQ(texts(reports), expected);

    const auto requests = server->requests();
    for (int number = 1; number <= 3; ++number) {
        const std::string id = "track-" + std::to_string(number);
        SCOPED_TRACE(id);
        std::vector<std::string> opened;
        std::vector<std::string> streams;
        for (std::size_t index = first; index < requests.size(); ++index) {
            const auto& request = requests[index];
            if (request.method == "POST" && request.path == "/quro/Items/" + id + "/PlaybackInfo")
                opened.push_back(std::to_string(index));
            if (request.method == "GET" && request.path.starts_with("/quro/Audio/" + id + "/")) {
                EXPECT_TRUE(opened.size() == 1) << "the session is opened before the stream is asked for";
                streams.push_back(queryItem(request.query, "PlaySessionId"));
            }
        }
        EXPECT_EQ(opened.size(), 1u) << "one session per track";
        ASSERT_FALSE(streams.empty()) << "streamed";
        for (const auto& session : streams)
            EXPECT_EQ(session, sessionOf(id)) << "streamed in its own session";
    }
}

INSTANTIATE_TEST_SUITE_P(, AlbumSessionsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Relayed" : "Direct"; });

} // namespace
} // namespace quro
