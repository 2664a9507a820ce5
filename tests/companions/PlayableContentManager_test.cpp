/*
 * Tests PlayableContentManager, which turns taps in a car browse tree into playback on a
 * PlaybackManager. The fixture gives a FakeLibrary two servers, only the first with a token, and a
 * "latest" row holding one album of 12 tracks. It builds a PlaybackManager with a FakePlayer as
 * its local player and a BrowseTree over the library. Paths are index paths into the tree, and a
 * node's children must be loaded with beginLoading before an item under it can be played. A
 * successful play queues tracks on the native player and publishes now-playing identifiers to the
 * screen.
 */
#include "companions/FakeLibrary.h"
#include "companions/PlayableContentManager.h"
#include "QuroKitModel/OfflineDataController.h"
#include "platform/MainQueue.h"
#include "playback/RemotePlayerControl.h"
#include "support/FakePlayer.h"
#include "support/FakeQuroServer.h"
#include "support/TestDataRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quro::testing {
namespace {

using ::testing::ElementsAre;

// Stands in for the page's player; volume observing does nothing, so no web view is needed.
class QuietRemotePlayer : public FakePlayer, public RemotePlayerControl {
public:
    void startVolumeObserving() override {}
    void stopVolumeObserving() override {}
};

class PlayableContentManagerTest : public ::testing::Test {
protected:
    // Library answers are keyed by operation and album id. The tracks are named "local:t1" to
    // "local:t12", so stream paths show the ':' escaped as %3A.
    PlayableContentManagerTest() {
        library->clients = {client("s1", "Server A", "token-1"), client("s2", "Server B", std::nullopt)};
        library->answers["latest"] = items({libraryItem("al", "MusicAlbum", true)});
        for (int i = 1; i <= 12; ++i)
            album.push_back(libraryItem("local:t" + std::to_string(i), "Audio"));
        library->answers["items:al"] = album;
        library->answers["audio:al"] = album;

        PlaybackManager::Dependencies dependencies;
        dependencies.localPlayer = player;
        dependencies.offlineStore = &store;
        dependencies.makePagePlayer = [](std::shared_ptr<WebViewMessageDelegate>) {
            return RemotePlayerHandle::of(std::make_shared<QuietRemotePlayer>());
        };
        playback = std::make_shared<PlaybackManager>(std::move(dependencies));
        tree = BrowseTree::make(library, screen, {}, &center);
        manager = std::make_shared<PlayableContentManager>(tree, playback, screen);
    }
    // Runs any pending main-queue work before the members it may use are destroyed.
    ~PlayableContentManagerTest() override { platform::MainQueue::drain(); }

    static MediaSource::Items items(std::initializer_list<std::shared_ptr<BaseItemDto>> list) { return list; }

    // Every client uses user "u1" and the fake server's address. A missing token leaves that
    // server without stream addresses.
    std::shared_ptr<ApiClient> client(std::string id, std::string name, std::optional<std::string> token) {
        ServerInfo info;
        info.Id = std::move(id);
        info.Name = std::move(name);
        info.UserId = "u1";
        info.AccessToken = std::move(token);
        auto made = std::make_shared<ApiClient>(info, DeviceInfo("device-1", "Quro"));
        made->setServerAddress(server.baseUrl());
        return made;
    }

    // Calls `call` with a handler that marks completion and keeps any error text, then pumps the
    // main queue until that handler has run.
    std::optional<std::string> run(const std::function<void(PlayableContentManager::Handler)>& call) {
        bool done = false;
        std::optional<std::string> error;
        call([&](std::optional<MessageError> failure) {
            done = true;
            if (failure)
                error = failure->errorDescription();
        });
        EXPECT_TRUE(platform::MainQueue::runUntil([&] { return done; }));
        return error;
    }
    /// The error text, or none; a report goes to `report`.
    std::optional<std::string> initiate(const BrowseTree::IndexPath& path, PlayableContentManager* on = nullptr) {
        return run([&](const PlayableContentManager::Handler& handler) {
            (on ? on : manager.get())->initiatePlayback(path, [this, handler](std::optional<MessageError> error, std::string text) {
                report = std::move(text);
                handler(std::move(error));
            });
        });
    }
    std::optional<std::string> beginLoading(const BrowseTree::IndexPath& path) {
        return run([&](auto handler) { manager->beginLoadingChildItems(path, handler); });
    }

    // The query string is cut off, so checks see only the stream path.
    std::vector<std::string> queuePaths() const {
        std::vector<std::string> paths;
        for (const auto& entry : player->queue)
            paths.push_back(entry->path().substr(0, entry->path().find('?')));
        return paths;
    }

    TestDataRoot root;
    FakeQuroServer server;
    OfflineDataController store{root.path() / "store.sqlite"};
    MediaSource::Items album;
    std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>();
    std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
    std::shared_ptr<RecordingCarScreen> screen = std::make_shared<RecordingCarScreen>();
    platform::NotificationCenter center;
    std::shared_ptr<PlaybackManager> playback;
    std::shared_ptr<BrowseTree> tree;
    std::shared_ptr<PlayableContentManager> manager;
    std::string report;
};

// Loading the "latest" row and playing its album queues all 12 tracks from index 0. The stream
// path keeps "local%3At1", while the identifier is "s1/t1".
TEST_F(PlayableContentManagerTest, AnAlbumPlaysAsAQueueOnTheNativePlayer) {
    ASSERT_EQ(beginLoading({0, 0}), std::nullopt);
    player->queue.clear();
    EXPECT_EQ(initiate({0, 0, 0}), std::nullopt);
    ASSERT_EQ(player->queue.size(), 12u);
    EXPECT_EQ(player->playlistIndex, 0);
    EXPECT_THAT(queuePaths().front(), ::testing::EndsWith("/Audio/local%3At1/universal"));
    std::vector<std::string> expected;
    for (int i = 1; i <= 12; ++i)
        expected.push_back("s1/t" + std::to_string(i));
    EXPECT_EQ(manager->nowPlayingIdentifiers(), expected);
    EXPECT_THAT(screen->nowPlaying, ElementsAre(expected));
    EXPECT_EQ(playback->player(), player);
}

// Staying on the native player keeps the identifiers. Switching to the page clears them and sends
// the screen a second, empty list.
TEST_F(PlayableContentManagerTest, ThePageTakingOverClearsTheNowPlayingIdentifiers) {
    ASSERT_EQ(beginLoading({0, 0}), std::nullopt);
    ASSERT_EQ(initiate({0, 0, 0}), std::nullopt);
    playback->setPlaybackIsLocal(true, std::nullopt);
    EXPECT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(manager->nowPlayingIdentifiers().size(), 12u) << "staying on the native player changes nothing";
    playback->setPlaybackIsLocal(false, std::nullopt);
    EXPECT_TRUE(platform::MainQueue::drain());
    EXPECT_TRUE(manager->nowPlayingIdentifiers().empty());
    ASSERT_EQ(screen->nowPlaying.size(), 2u);
    EXPECT_TRUE(screen->nowPlaying.back().empty());
}

// Playing the fifth track queues the same 12 tracks and starts at index 4.
TEST_F(PlayableContentManagerTest, ASongPlaysWithItsAlbumFromItself) {
    ASSERT_EQ(beginLoading({0, 0}), std::nullopt);
    ASSERT_EQ(beginLoading({0, 0, 0}), std::nullopt);
    EXPECT_EQ(initiate({0, 0, 0, 4}), std::nullopt);
    ASSERT_EQ(player->queue.size(), 12u);
    EXPECT_EQ(player->playlistIndex, 4);
    EXPECT_THAT(queuePaths()[4], ::testing::EndsWith("/Audio/local%3At5/universal"));
    EXPECT_EQ(manager->nowPlayingIdentifiers().at(4), "s1/t5");
}

// Path {3, 1} is the second server on the server tab. Choosing it selects "s2" and reports "Server
// B Selected" without playing anything.
TEST_F(PlayableContentManagerTest, TheServerTabSelectsAndNothingPlays) {
    EXPECT_EQ(initiate({3, 1}), std::nullopt) << "a selection succeeds";
    EXPECT_EQ(report, "Server B Selected");
    EXPECT_EQ(tree->currentServerId(), "s2");
    EXPECT_TRUE(player->queue.empty());
    EXPECT_TRUE(screen->nowPlaying.empty());
}

TEST_F(PlayableContentManagerTest, PlaybackFailuresLeaveTheNowPlayingIdentifiersAlone) {
    ASSERT_EQ(beginLoading({0, 0}), std::nullopt);
    ASSERT_EQ(initiate({0, 0, 0}), std::nullopt);
    const auto before = manager->nowPlayingIdentifiers();

    struct Case {
        const char* name;
        std::function<void()> arrange;
        BrowseTree::IndexPath path;
    };
    // The arrange steps build on each other: selecting "s2", which has no token, stays in effect
    // when the next case removes that server's client. Every case must fail with the same text and
    // leave only the first now-playing update on the screen.
    const Case cases[] = {
        {"nothing to play under an empty fixed node", [] {}, {0, 1}},
        {"a path to nothing", [] {}, {0, 9, 9}},
        {"a server without a token has no stream addresses",
         [this] { ASSERT_EQ(initiate({3, 1}), std::nullopt); }, {0, 0, 0}},
        {"no client for the current server", [this] { library->clients.pop_back(); }, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(initiate(c.path), "Failed to get items for playback");
        EXPECT_EQ(manager->nowPlayingIdentifiers(), before);
        EXPECT_EQ(screen->nowPlaying.size(), 1u);
    }
}

TEST_F(PlayableContentManagerTest, WithoutAPlaybackManagerNothingPlays) {
    // Built with no PlaybackManager, so playing a loaded album can only fail.
    auto alone = std::make_shared<PlayableContentManager>(tree, nullptr, screen);
    ASSERT_EQ(beginLoading({0, 0}), std::nullopt);
    EXPECT_EQ(initiate({0, 0, 0}, alone.get()), "Failed to get items for playback");
}

TEST_F(PlayableContentManagerTest, ShowingAnItemOrAnAvailableEndpointLoads) {
    // After asking for this item and a context update with false, only "latest" has been loaded;
    // an update with true also loads "views".
    EXPECT_EQ(manager->contentItem({0, 0})->identifier, "suggestions.latest");
    manager->didUpdateContext(false);
    EXPECT_TRUE(platform::MainQueue::drain());
    EXPECT_THAT(library->operations(), ElementsAre("latest"));
    manager->didUpdateContext(true);
    EXPECT_TRUE(platform::MainQueue::drain());
    EXPECT_THAT(library->operations(), ElementsAre("latest", "views"));
}

} // namespace
} // namespace quro::testing
