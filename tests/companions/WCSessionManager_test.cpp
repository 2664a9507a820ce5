// The application's watch side end to end: a fake watch on the socket, the session, the handlers,
// the playback manager with a fake player and the fake server.
#include "QuroKitModel/OfflineDataController.h"
#include "QuroKitWatchConnectivity/WCMessage.h"
#include "companions/WCSessionManager.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "support/ConnectionManagerTesting.h"
#include "support/FakePlayer.h"
#include "support/FakeQuroServer.h"
#include "support/FakeWatchPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

namespace quro::testing {
namespace {

using namespace std::chrono_literals;

// The access token stored for srv-1. The credentials test expects exactly this string in the
// watch's reply.
constexpr const char* kWatchToken = "watch-secret-token";

// Builds an audio item on srv-1; e.g. song("b") has Id "b" and Name "Song b".
std::shared_ptr<BaseItemDto> song(std::string id) {
    auto item = std::make_shared<BaseItemDto>();
    item->Id = std::move(id);
    item->ServerId = "srv-1";
    item->Name = "Song " + item->Id;
    item->Type = "Audio";
    return item;
}

// Wraps message as a message frame carrying the id that a reply must echo. expectsReply asks for
// an answer.
WatchFrame messageFrame(const WCMessage& message, std::uint64_t id, bool expectsReply) {
    return WatchFrame{WatchFrame::Kind::message, id, expectsReply, message.toDictionary()};
}

// Returns the player event in a frame, or nullopt for any frame that is not a plyabackStateUpdate
// carrying a playback state, such as a credentials announcement. Tests use it to skip those
// frames.
std::optional<PlayerEvent> eventOf(const WatchFrame& frame) {
    const auto message = WCMessage::fromDictionary(frame.payload);
    if (!message || message->command() != Command::plyabackStateUpdate || !message->playbackData() ||
        !message->playbackData()->playbackState())
        return std::nullopt;
    return message->playbackData()->playbackState()->playerEvent();
}

// Wires the session, its handlers and the playback manager together, with a fake player, the fake
// server and a manually driven scheduler.
class WCSessionManagerTest : public ConnectionManagerTesting {
protected:
    WCSessionManagerTest() {
        storeCredentials(credentialsText({serverJson("srv-1", std::string(kWatchToken),
                                                     {{"LocalAddress", server.baseUrl()}, {"UserId", "user-1"}})}));
        connections = makeManager();
        connections->credentialsManager();

        // The playback manager drives the fake player, and the watch handlers reach it through
        // playbackManager.
        PlaybackManager::Dependencies playback;
        playback.localPlayer = player;
        playback.offlineStore = &store;
        playback.connectionManager = connections.get();
        playbackManager = std::make_shared<PlaybackManager>(std::move(playback));

        WatchSession::Options options;
        options.socketPath = dataRoot.path() / "run" / "watch.sock";
        options.stateFolder = dataRoot.path() / "watch";
        options.scheduler = &scheduler;
        // Returns forcedUid when a test has set it to 0 or more, so that a connection can pose as
        // another account. At -1 it asks the socket for the real peer uid.
        options.peerUid = [this](int fd) -> std::optional<uid_t> {
            if (const auto forced = forcedUid.load(); forced >= 0)
                return static_cast<uid_t>(forced);
            return WatchSocket::socketPeerUid(fd);
        };
        session = WatchSession::make(options);
        manager = std::make_unique<WCSessionManager>(WCMessageHandler::Dependencies{
            playbackManager, session, connections.get(), &center});
        session->syncWithQueue();
    }
    // The manager, which was given the session, is released first, then the session, before the
    // other members.
    ~WCSessionManagerTest() override {
        manager.reset();
        session.reset();
    }

    std::unique_ptr<FakeWatchPeer> connect() {
        auto peer = std::make_unique<FakeWatchPeer>(dataRoot.path() / "run" / "watch.sock");
        // The peer connects in its constructor. This loop waits up to 500 tries of 10 ms, 5 s in
        // all, for the session to see it.
        for (int tries = 0; tries < 500 && !session->isReachable(); ++tries)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(session->isReachable());
        return peer;
    }

    // Calls every listener registered on the fake player, as the player would when the named event
    // happens.
    void everyListener(const std::function<void(PlayerEventDelegate&)>& call) { player->listeners.forEach(call); }

    FakeQuroServer server;
    platform::ManualScheduler scheduler;
    OfflineDataController store{dataRoot.path() / "store.sqlite"};
    std::shared_ptr<ConnectionManager> connections;
    std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>();
    std::shared_ptr<PlaybackManager> playbackManager;
    // -1 means no override; see peerUid above.
    std::atomic<long long> forcedUid{-1};
    std::shared_ptr<WatchSession> session;
    std::unique_ptr<WCSessionManager> manager;
};

TEST_F(WCSessionManagerTest, CredentialsGoToAPeerOfOurUserAndNeverToAnother) {
    ASSERT_EQ(session->activationState(), WatchActivationState::activated);
    // One more than this process's effective uid, so the stranger below is seen as another
    // account.
    forcedUid = static_cast<long long>(::geteuid()) + 1;
    {
        FakeWatchPeer stranger(dataRoot.path() / "run" / "watch.sock");
        // The session may close the socket before or while the request is written, so a failed
        // send is allowed. Either way the stranger must see its connection closed and get no
        // credentials.
        try {
            stranger.send(messageFrame(WCMessage(Command::getCredentials), 1, true));
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(stranger.closedByOtherEnd());
    }

    forcedUid = -1;
    auto peer = connect();
    // With the real uid, the same request is answered with a reply frame that echoes id 5 and
    // carries the stored credentials.
    peer->send(messageFrame(WCMessage(Command::getCredentials), 5, true));
    const auto reply = peer->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, WatchFrame::Kind::reply);
    EXPECT_EQ(reply->id, 5u);
    const auto message = WCMessage::fromDictionary(reply->payload);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->command(), Command::updateCredentials);
    ASSERT_TRUE(message->credentialsData());
    ASSERT_EQ(message->credentialsData()->credentials().Servers.size(), 1u);
    EXPECT_EQ(message->credentialsData()->credentials().Servers[0].AccessToken, std::optional<std::string>(kWatchToken));
}

TEST_F(WCSessionManagerTest, PlaybackStartedFromThePeerPlaysAndItsStateComesBack) {
    auto peer = connect();
    // Sends three songs starting at index 1. The fake player must end up with all three queued and
    // "b" current.
    peer->send(messageFrame(WCMessage(Command::startPlayback, std::nullopt,
                                      WCPlaybackData({song("a"), song("b"), song("c")}, 1)),
                            1, false));
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return player->queue.size() == 3; }));
    EXPECT_EQ(player->playlistIndex, 1);
    EXPECT_EQ(player->queue[1]->itemId(), "b");

    // A file load on the player must come back to the watch as a state update with the current
    // item and the whole queue.
    everyListener([](PlayerEventDelegate& listener) { listener.fileDidLoad(); });
    auto state = peer->receive();
    // The server list announced at start may come first.
    while (state && !eventOf(*state))
        state = peer->receive();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, WatchFrame::Kind::message);
    EXPECT_EQ(eventOf(*state), PlayerEvent::fileDidLoad);
    const auto message = WCMessage::fromDictionary(state->payload);
    const auto& update = *message->playbackData()->playbackState();
    ASSERT_TRUE(update.currentItem());
    EXPECT_EQ(update.currentItem()->itemId(), "b");
    ASSERT_TRUE(update.currentPlayQueue());
    EXPECT_EQ(update.currentPlayQueue()->size(), 3u);

    // playPause is sent with expectsReply true. 300 ms of silence afterwards shows that no reply
    // is sent.
    peer->send(messageFrame(WCMessage(Command::sendPlayerCommand, std::nullopt,
                                      WCPlaybackData(PlayerCommandWrapper{PlayerCommand::playPause, std::nullopt})),
                            2, true));
    // A command is carried out and never answered, even when sent with a reply handler.
    EXPECT_FALSE(peer->receive(300ms));
}

TEST_F(WCSessionManagerTest, StateMessagesWhileThePeerIsAwayArriveInOrderWhenItReturns) {
    // A peer that connects and closes leaves the session having seen a watch, so later state is
    // queued for it. The loop waits up to 5 s for the session to mark it unreachable.
    connect()->close();
    for (int tries = 0; tries < 500 && session->isReachable(); ++tries)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(session->isReachable());

    everyListener([](PlayerEventDelegate& listener) { listener.playbackDidPause(); });
    everyListener([](PlayerEventDelegate& listener) { listener.playbackDidUnpause(); });
    // Four events while the peer is away; the end with error code 3 arrives as fileDidEnd.
    everyListener([](PlayerEventDelegate& listener) { listener.fileDidEndWithErrorCode(3); });
    everyListener([](PlayerEventDelegate& listener) { listener.shutdown(); });

    auto peer = connect();
    std::vector<PlayerEvent> events;
    // Frames are read until 500 ms pass with none. Each queued state arrives as a userInfo frame
    // rather than a message.
    while (auto frame = peer->receive(500ms)) {
        EXPECT_EQ(frame->kind, WatchFrame::Kind::userInfo);
        if (const auto event = eventOf(*frame))
            events.push_back(*event);
    }
    EXPECT_EQ(events, (std::vector<PlayerEvent>{PlayerEvent::paused, PlayerEvent::unpaused, PlayerEvent::fileDidEnd,
                                                PlayerEvent::shutdown}));
}

TEST_F(WCSessionManagerTest, AFileLoadedWhileThePeerIsAwayReplacesTheStateQueuedBeforeIt) {
    connect()->close();
    for (int tries = 0; tries < 500 && session->isReachable(); ++tries)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(session->isReachable());

    // An evening of tracks while the watch is away: each load carries the whole queue.
    player->queue.clear();
    // 100 items in the queue, so each queued file load would carry all 100.
    for (int index = 0; index < 100; ++index)
        player->queue.push_back(std::make_shared<MediaItem>("/stream/" + std::to_string(index), "Track title", "Album",
                                                            "Artist", "", "srv-1", "item-" + std::to_string(index), ""));
    // 50 rounds of load, pause and unpause make 150 events, followed by a final load and pause.
    // Only the final two arrive, so each load replaces the state queued before it, and the load
    // that is sent still carries the whole queue of 100.
    for (int track = 0; track < 50; ++track) {
        // track % 100 is just track here, 0 to 49.
        player->playlistIndex = track % 100;
        everyListener([](PlayerEventDelegate& listener) { listener.fileDidLoad(); });
        everyListener([](PlayerEventDelegate& listener) { listener.playbackDidPause(); });
        everyListener([](PlayerEventDelegate& listener) { listener.playbackDidUnpause(); });
    }
    everyListener([](PlayerEventDelegate& listener) { listener.fileDidLoad(); });
    everyListener([](PlayerEventDelegate& listener) { listener.playbackDidPause(); });

    auto peer = connect();
    std::vector<PlayerEvent> events;
    std::optional<std::size_t> queued;
    while (auto frame = peer->receive(500ms)) {
        EXPECT_EQ(frame->kind, WatchFrame::Kind::userInfo);
        if (const auto event = eventOf(*frame)) {
            events.push_back(*event);
            if (*event == PlayerEvent::fileDidLoad)
                queued = WCMessage::fromDictionary(frame->payload)->playbackData()->playbackState()->currentPlayQueue()->size();
        }
    }
    EXPECT_EQ(events, (std::vector<PlayerEvent>{PlayerEvent::fileDidLoad, PlayerEvent::paused}));
    EXPECT_EQ(queued, 100u);
}

TEST_F(WCSessionManagerTest, ANewServerListReachesAConnectedPeer) {
    // Announced while no watch was ever seen: nothing to send, nothing queued.
    ASSERT_TRUE(platform::MainQueue::drain());
    // Draining first runs whatever was announced at start-up. No watch had been seen then, so 200
    // ms pass with no frame after connecting.
    auto peer = connect();
    EXPECT_FALSE(peer->receive(200ms));
    // With the peer reachable, a server-list change is sent at once as updateCredentials.
    manager->handleApiClientsDidChange();
    const auto frame = peer->receive();
    ASSERT_TRUE(frame);
    const auto message = WCMessage::fromDictionary(frame->payload);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->command(), Command::updateCredentials);
}

} // namespace
} // namespace quro::testing
