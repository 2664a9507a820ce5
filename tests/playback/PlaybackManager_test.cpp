/*
 * Exercises the playback manager through journaling fakes. The local player, every player the
 * factories make, the event handler's setPlayer and the manager's player observer all write into
 * one shared Journal, so a test can compare the exact order of player switches, commands and
 * playback requests. The fixture wires a local player plus page and cast factories that number
 * players in creation order, then clears the journal once construction is done. MusicQueueTest
 * adds a fake server and API clients to build music queues from library items, pumping the main
 * queue until the completion answers. A last test checks the plain-text layout of the fallback
 * item JSON.
 */
#include "playback/PlaybackManager.h"

#include "QuroKitModel/OfflineDataController.h"
#include "connection/ApiClient.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "playback/RemotePlayer.h"
#include "support/FakePlayer.h"
#include "support/FakeQuroServer.h"
#include "support/FakeSystemVolume.h"
#include "support/OfflineStoreTesting.h"
#include "support/RecordingPage.h"
#include "support/TestDataRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace quro {
namespace {

using namespace quro::testing;
using ::testing::ElementsAre;

/// Writes every call it gets into one shared journal, as "<name>.<call>".
struct Journal {
    // add takes the lock before writing. The tests read lines directly, and only after the calls
    // they wait for have returned.
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
};

// Serves both as the local player and as every player the factories make. Each call it takes is
// journaled under its name, so one journal shows which player got which call and in what order.
class JournalPlayer : public FakePlayer, public RemotePlayerControl {
public:
    JournalPlayer(std::string name, std::shared_ptr<Journal> journal) : name_(std::move(name)), journal_(std::move(journal)) {}

    void execute(const std::string& operation, const json::Value& argument) override {
        // The argument is appended as its JSON dump only when it is not null. For example,
        // execute("playAtIndex", 2) on the local player writes "local.execute playAtIndex 2",
        // while a null argument leaves just the operation.
        journal_->add(name_ + ".execute " + operation + (argument.is_null() ? "" : " " + argument.dump()));
    }
    void playVideo(const std::optional<std::string>& url, bool, const std::optional<std::string>&,
                   const std::optional<std::string>&, const std::optional<std::string>&, bool, std::int64_t start,
                   std::int32_t, std::int32_t, std::int32_t, const std::optional<std::string>&) override {
        journal_->add(name_ + ".playVideo " + url.value_or("none") + " " + std::to_string(start));
    }
    void playAudio(const std::vector<std::shared_ptr<MediaItem>>& items, bool isLocal,
                   const std::shared_ptr<MediaSourceInfo>& source, std::int32_t index, std::int64_t position) override {
        // Passing the call on to FakePlayer keeps its queue filled, which the music queue tests
        // read back through local->queue.
        FakePlayer::playAudio(items, isLocal, source, index, position);
        // Journals the entry count, the start index, whether the items are local and the source's
        // id. source is dereferenced, so every caller here must hand one.
        journal_->add(name_ + ".playAudio " + std::to_string(items.size()) + " from " + std::to_string(index) +
                      (isLocal ? " local" : " remote") + " source " + source->Id().value_or("none"));
    }
    // Volume observing is journaled so the tests can see which player was started or stopped on
    // each switch.
    void startVolumeObserving() override { journal_->add(name_ + ".startVolumeObserving"); }
    void stopVolumeObserving() override { journal_->add(name_ + ".stopVolumeObserving"); }

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::shared_ptr<Journal> journal_;
};

// The event handler given to the manager, journaling each player the manager hands it. The
// reference cast throws std::bad_cast for any player that is not a JournalPlayer. That holds here
// because the local player and both factories make only JournalPlayers.
class JournalHandler : public PlayerEventDelegate {
public:
    explicit JournalHandler(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    void setPlayer(const std::shared_ptr<Player>& player) override {
        journal_->add("handler.setPlayer " + dynamic_cast<JournalPlayer&>(*player).name());
    }

private:
    std::shared_ptr<Journal> journal_;
};

// Names a player for the observer's lines: a JournalPlayer by its own name, any other non-null
// player as "page player", and null as "none".
std::string nameOf(const std::shared_ptr<Player>& player) {
    if (auto named = std::dynamic_pointer_cast<JournalPlayer>(player))
        return named->name();
    return player ? "page player" : "none";
}

struct PlaybackManagerTest : ::testing::Test {
    PlaybackManagerTest() {
        PlaybackManager::Dependencies dependencies;
        dependencies.eventHandler = handler;
        dependencies.webViewDelegate = page;
        dependencies.localPlayer = local;
        dependencies.offlineStore = &store;
        // Both factories share the counter made, so names show creation order across kinds. The
        // manager makes a page player while it is built, so that one is page1 and the first player
        // a test causes is numbered 2.
        dependencies.makePagePlayer = [this](std::shared_ptr<WebViewMessageDelegate>) {
            return RemotePlayerHandle::of(std::make_shared<JournalPlayer>("page" + std::to_string(++made), journal));
        };
        dependencies.makeCastPlayer = [this](std::shared_ptr<WebViewMessageDelegate>) {
            return RemotePlayerHandle::of(std::make_shared<JournalPlayer>("cast" + std::to_string(++made), journal));
        };
        manager = std::make_shared<PlaybackManager>(std::move(dependencies));
        // Journals each change of player as "observer <old> -> <new>". A switch to local while
        // already local calls it not at all, as SwitchesRunInTheirOrder expects.
        manager->addPlayerObserver([this](const std::shared_ptr<Player>& old, const std::shared_ptr<Player>& now) {
            journal->add("observer " + nameOf(old) + " -> " + nameOf(now));
        });
        // Drops what construction wrote, so each test's expected journal starts with its own
        // calls.
        journal->lines.clear();
    }

    TestDataRoot root;
    // The offline store lives in a file under the test's own data root.
    OfflineDataController store{root.path() / "store.sqlite"};
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<JournalHandler> handler = std::make_shared<JournalHandler>(journal);
    std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
    std::shared_ptr<JournalPlayer> local = std::make_shared<JournalPlayer>("local", journal);
    int made = 0;
    std::shared_ptr<PlaybackManager> manager;
};

TEST_F(PlaybackManagerTest, SwitchesRunInTheirOrder) {
    EXPECT_EQ(nameOf(manager->player()), "local");

    // These two ids differ only in case, and each yields a new cast player, while a remote switch
    // without an id yields a page player. Every remote switch first sends destroyPlayer to the
    // player in place.
    manager->setPlaybackIsLocal(false, "ChromeCast");
    manager->setPlaybackIsLocal(false, "chromecast");
    manager->setPlaybackIsLocal(false, std::nullopt);
    // Going local stops volume observing on the last remote player made, page4. On the second,
    // already-local switch page4 is stopped again and the handler is told again, but the observer
    // stays silent.
    manager->setPlaybackIsLocal(true, "carplay");
    manager->setPlaybackIsLocal(true, std::nullopt);

    EXPECT_THAT(journal->lines,
                ElementsAre("local.execute destroyPlayer", "cast2.startVolumeObserving", "observer local -> cast2",
                            "handler.setPlayer cast2",
                            // the second switch's "destroyPlayer" reaches the first Cast player
                            "cast2.execute destroyPlayer", "cast3.startVolumeObserving", "observer cast2 -> cast3",
                            "handler.setPlayer cast3",
                            "cast3.execute destroyPlayer", "page4.startVolumeObserving", "observer cast3 -> page4",
                            "handler.setPlayer page4",
                            "page4.stopVolumeObserving", "observer page4 -> local", "handler.setPlayer local",
                            // already local: no observer call, the handler still hears it
                            "page4.stopVolumeObserving", "handler.setPlayer local"));
    // The context id follows the last switch, whose id was absent.
    EXPECT_EQ(manager->playbackContextId(), std::nullopt);
}

TEST_F(PlaybackManagerTest, TheContextKeepsThePlayerIdAsGiven) {
    // Local and remote switches alike store the id exactly as passed, absence included.
    const std::vector<std::pair<bool, std::optional<std::string>>> switches = {
        {false, "ChromeCast"}, {true, "carplay"}, {true, std::nullopt}, {false, "page"}};
    for (const auto& [isLocal, id] : switches) {
        SCOPED_TRACE(id.value_or("none"));
        manager->setPlaybackIsLocal(isLocal, id);
        EXPECT_EQ(manager->playbackContextId(), id);
        // Every fake answers true here, so this checks only that a player is in place after each
        // switch, not which kind it is.
        EXPECT_EQ(manager->player()->isLocalPlayer(), true) << "the fakes all answer true";
    }
    // Unlike the switches, playbackContextFromId compares exactly: the mixed-case id maps to no
    // context while the lower-case one does.
    EXPECT_EQ(playbackContextFromId("ChromeCast"), std::nullopt) << "the context itself matches exactly";
    EXPECT_EQ(playbackContextFromId("carplay"), PlaybackContext::carplay);
}

TEST_F(PlaybackManagerTest, CommandsReachTheCurrentPlayerByName) {
    // Commands become execute calls named after the command. The index 2 arrives as the argument
    // 2, and a stop without argument arrives as "stop false". After the switch to page2, the
    // string argument of nextTrack is not passed on.
    manager->sendCommand(PlayerCommand::playAtIndex, PlayerCommandArg(std::int64_t{2}));
    manager->sendCommand(PlayerCommand::stop, std::nullopt);
    manager->setPlaybackIsLocal(false, std::nullopt);
    manager->sendCommand(PlayerCommand::nextTrack, PlayerCommandArg(std::string("x")));
    // A superset match, since the journal also holds the lines of the switch to page2.
    EXPECT_THAT(journal->lines, ::testing::IsSupersetOf({"local.execute playAtIndex 2", "local.execute stop false",
                                                         "page2.execute nextTrack"}));
}

TEST_F(PlaybackManagerTest, ThePagesRequestsGoToTheCurrentPlayer) {
    // The video reaches the local player although its fourth argument is not JSON; only the
    // address and the start, 1500, are journaled.
    manager->playVideo("http://h/v.mkv", false, "i1", "not json", std::nullopt, false, 1500, 0, 1, -1, std::nullopt);

    platform::ScopedLogCapture logs;
    // An empty array, a truncated object and no items at all each fail to decode. So does a good
    // item list paired with a source that is not JSON. That gives four identical log lines and no
    // playAudio.
    for (const std::optional<std::string>& items : {std::optional<std::string>("[]"), std::optional<std::string>("{"),
                                                    std::optional<std::string>()}) {
        SCOPED_TRACE(items.value_or("none"));
        manager->playAudio(items, false, R"({"Id":"s","MediaStreams":[]})", 0, 0);
    }
    const std::string oneEntry =
        R"([{"Path":"http://h/a.mp3","Title":"A","Album":"","Artist":"","CoverUrl":"","ServerId":"s1","ItemId":"a","PlaylistItemId":"p0"}])";
    manager->playAudio(oneEntry, true, "not json", 0, 0);
    EXPECT_EQ(logs.sink().messages("PlaybackManager"),
              std::vector<std::string>(4, "Failed to decode items for playback."));

    // Both parts decode here. The local player gets one entry from index 0, marked local, with the
    // source's id; the position 250 is passed but not journaled.
    manager->playAudio(oneEntry, true, R"({"Id":"source-a","MediaStreams":[]})", 0, 250);
    EXPECT_THAT(journal->lines, ElementsAre("local.playVideo http://h/v.mkv 1500", "local.playAudio 1 from 0 local source source-a"));
}

struct MusicQueueTest : PlaybackManagerTest {
    FakeQuroServer server;

    // Builds a client for server s1 and user u1 aimed at the fake server. The no-address test uses
    // one made without a token.
    std::shared_ptr<ApiClient> client(std::optional<std::string> token) {
        ServerInfo info;
        info.Id = "s1";
        info.UserId = "u1";
        info.AccessToken = std::move(token);
        auto apiClient = std::make_shared<ApiClient>(info, DeviceInfo("device-1", "Quro"));
        apiClient->setServerAddress(server.baseUrl());
        return apiClient;
    }

    bool play(const std::shared_ptr<ApiClient>& apiClient, const std::vector<std::shared_ptr<BaseItemDto>>& items,
              std::int64_t startIndex) {
        // The queue is built on the client's reply queue, which waits for the store on the main queue.
        std::atomic<int> answer = -1;
        // The completion stores 1 or 0 into answer, which starts at -1 so the wait can tell an
        // unanswered call from a failed one.
        manager->playMusicQueue(apiClient, items, startIndex, 0, [&](bool success) { answer = success; });
        // Pumps the main queue until the completion has run. A timeout fails the test instead of
        // hanging it.
        EXPECT_TRUE(platform::MainQueue::runUntil([&] { return answer >= 0; }));
        return answer == 1;
    }
};

TEST_F(MusicQueueTest, LibraryItemsBecomeNumberedEntriesWithAddresses) {
    // named carries its own source, src-a, and two artists. nameless has no source and only a run
    // time.
    auto named = makeItem("s1", {.id = "a", .name = "Song A"});
    named->Artists = std::vector<std::string>{"X", "Y"};
    named->MediaSources = std::vector<std::shared_ptr<MediaSourceInfo>>{std::make_shared<MediaSourceInfo>("src-a", 10)};
    auto nameless = makeItem("s1", {.id = "b"});
    nameless->RunTimeTicks = 99;

    // Starts at index 1 of two items, yet the player is told the first item's source, src-a. Each
    // play first switches to local: page1 is stopped and the handler told, with no observer line
    // because the player is local already.
    ASSERT_TRUE(play(client("token-1"), {named, nameless}, 1));
    ASSERT_TRUE(play(client("token-1"), {makeItem("s1", {.id = "c"})}, 0));

    EXPECT_THAT(journal->lines, ElementsAre("page1.stopVolumeObserving", "handler.setPlayer local",
                                            "local.playAudio 2 from 1 remote source src-a",
                                            "page1.stopVolumeObserving", "handler.setPlayer local",
                                            "local.playAudio 1 from 0 remote source c"));
    // Playlist numbers come from one counter on the manager. The first queue takes 0 and 1, so
    // nameless gets nativePlaylistItem1; the second queue takes 2, leaving uniquePlaylistNumber at
    // 3.
    ASSERT_EQ(local->queue.size(), 1u);
    EXPECT_EQ(local->queue[0]->playlistItemId(), "nativePlaylistItem2") << "numbers run on across queues";
    EXPECT_EQ(manager->uniquePlaylistNumber(), 3);
    // Building the queue writes into the caller's item objects: nameless now holds a source with
    // its own id and a playlist id.
    EXPECT_EQ(nameless->MediaSources->front()->Id(), "b") << "a source is made from the item's id";
    EXPECT_EQ(nameless->PlaylistItemId, "nativePlaylistItem1");
}

TEST_F(MusicQueueTest, WithoutAnyAddressNothingPlaysAndTheCompletionHearsNo) {
    // Starts from a page player, page2, so the forced return to local shows up as an observer
    // line.
    manager->setPlaybackIsLocal(false, std::nullopt);
    journal->lines.clear();
    // With a client made without a token nothing plays, and the completion answers false.
    EXPECT_FALSE(play(client(std::nullopt), {makeItem("s1", {.id = "a"}), makeItem("s1", {.id = "b"})}, 0));
    EXPECT_THAT(journal->lines, ElementsAre("page2.stopVolumeObserving", "observer page2 -> local", "handler.setPlayer local"));
    // No playlist number is used up when nothing plays.
    EXPECT_EQ(manager->uniquePlaylistNumber(), 0);
}

TEST_F(MusicQueueTest, ADownloadedItemPlaysFromItsFileUnderDocuments) {
    // Stores item a on server s1 as completed, under a relative path that contains a space.
    addLocalItem(store, "s1", {.id = "a"}, SyncJobStatus::Completed, "Music/A b.mp3");
    store.saveContext();
    auto apiClient = client("token-1");
    const auto url = manager->audioUrlForItem(*apiClient, *makeItem("s1", {.id = "a"}), std::nullopt);
    ASSERT_TRUE(url);
    // The downloaded file's address is a file URL under the documents folder, with the space
    // percent-encoded.
    EXPECT_EQ(*url, "file://" + (platform::DataRoot::documents() / "Music/A%20b.mp3").string());
    // An item not in the store gets a streaming address that carries the requested maximum
    // bitrate.
    const auto streamed = manager->audioUrlForItem(*apiClient, *makeItem("s1", {.id = "z"}), 128000);
    ASSERT_TRUE(streamed);
    EXPECT_THAT(*streamed, ::testing::HasSubstr("/Audio/z/universal?"));
    EXPECT_THAT(*streamed, ::testing::HasSubstr("MaxStreamingBitrate=128000"));

    ASSERT_TRUE(play(apiClient, {makeItem("s1", {.id = "a"})}, 0));
    // The queue entry holds the plain path with the space unencoded, not the file URL.
    EXPECT_EQ(local->queue.at(0)->path(), (platform::DataRoot::documents() / "Music/A b.mp3").string());
}

TEST(FallbackItemJsonTest, LaysTheItemOutLikeJsonWithoutQuotes) {
    BaseItemDto item;
    item.Id = "i";
    item.ServerId = "s";
    item.Artists = std::vector<std::string>{"A", "B"};
    // Fields come out unquoted, one per line with four spaces of indent and a trailing comma.
    // Unset names print empty, the unset AlbumArtist prints "()", and Artists prints as a
    // bracketed comma-separated list.
    EXPECT_EQ(fallbackItemJson(item),
              "{\n    Id: i,\n    ServerId: s,\n    Name: ,\n    Album: ,\n    AlbumArtist: (),\n    Artists: [A,B],\n}");
}

} // namespace
} // namespace quro
