/*
 * Tests WatchSession end to end over a real Unix socket, with FakeWatchPeer playing the watch. A
 * ManualScheduler drives reply time-outs, and syncWithQueue waits for the session's own queue to
 * finish pending work, so the checks do not depend on timing. RecordingDelegate collects what the
 * session hands up from its threads. Messages and replies, user-info transfers kept on disk across
 * restarts, the latest-only application context, peer uid checks and the cutting of bad or silent
 * connections are each covered.
 */
#include "QuroKitWatchConnectivity/WCCommands.h"
#include "QuroKitWatchConnectivity/WatchSession.h"
#include "platform/Log.h"
#include "platform/ManualScheduler.h"
#include "support/FakeWatchPeer.h"
#include "support/PollUntil.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <future>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quro {
namespace {

using namespace std::chrono_literals;
using testing::FakeWatchPeer;

// Records what the session delivers. Calls arrive on the session's threads, so messages are
// guarded by a mutex and the count is atomic.
class RecordingDelegate : public WatchSessionDelegate {
public:
    void didReceiveMessage(const PropertyListDictionary& message) override {
        std::lock_guard lock(mutex);
        messages.push_back(message);
    }
    void sessionReachabilityDidChange() override { ++reachabilityChanges; }

    std::vector<PropertyListDictionary> received() {
        std::lock_guard lock(mutex);
        return messages;
    }

    std::mutex mutex;
    std::vector<PropertyListDictionary> messages;
    std::atomic<int> reachabilityChanges{0};
};

struct WatchSessionTest : ::testing::Test {
    // Builds an unactivated session whose socket, state folder and clock all belong to this test.
    // The peerUid hook lets a test make peers look like another user.
    std::shared_ptr<WatchSession> makeSession(WatchSocket::PeerUid peerUid = WatchSocket::socketPeerUid,
                                              std::size_t userInfoByteCap = WatchUserInfoQueue::kDefaultByteCap) {
        WatchSession::Options options;
        options.userInfoByteCap = userInfoByteCap;
        options.socketPath = socketPath;
        // User-info transfers are stored under this folder, so a second session on the same root
        // finds the ones still pending.
        options.stateFolder = root.path() / "watch";
        options.scheduler = &scheduler;
        options.peerUid = std::move(peerUid);
        auto made = WatchSession::make(std::move(options));
        made->setDelegate(delegate);
        return made;
    }
    // Activates the session and waits until activation has completed, so sends are allowed when it
    // returns.
    std::shared_ptr<WatchSession> activeSession(WatchSocket::PeerUid peerUid = WatchSocket::socketPeerUid) {
        auto made = makeSession(std::move(peerUid));
        made->activateSession();
        made->syncWithQueue();
        return made;
    }
    // Waits on the fixture's session, so session must already be assigned before this is called.
    std::unique_ptr<FakeWatchPeer> connect() {
        auto peer = std::make_unique<FakeWatchPeer>(socketPath);
        EXPECT_TRUE(testing::pollUntil([&] { return session->isReachable(); }));
        return peer;
    }

    testing::TestDataRoot root;
    std::filesystem::path socketPath = root.path() / "run" / "watch.sock";
    platform::ManualScheduler scheduler;
    platform::ScopedLogCapture logs;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<WatchSession> session;
};

// Both command paths must throw before activation. After activation, the socket's folder is
// readable only by its owner.
TEST_F(WatchSessionTest, NothingIsSentBeforeActivationHasCompleted) {
    session = makeSession();
    const WCCommands commands(session);
    const WCMessage message(Command::getCredentials);
    EXPECT_THROW(commands.transferUserInfo(message), WCCommandError);
    EXPECT_THROW(commands.send(message), WCCommandError);

    session->activateSession();
    session->syncWithQueue();
    EXPECT_EQ(session->activationState(), WatchActivationState::activated);
    struct stat folder {};
    ASSERT_EQ(::stat(socketPath.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(WatchSessionTest, APeerOfAnotherUserIsRefusedAndOneOfOursIsServed) {
    // Atomic because the uid hook is called on the session's thread while the test changes the
    // value.
    std::atomic<uid_t> claimed = ::geteuid() + 1;
    session = activeSession([&claimed](int) -> std::optional<uid_t> { return claimed.load(); });
    {
        FakeWatchPeer stranger(socketPath);
        // A peer claiming another uid is closed by the session and never counts as reachable or as
        // an installed watch app.
        EXPECT_TRUE(stranger.closedByOtherEnd());
    }
    EXPECT_FALSE(session->isReachable());
    EXPECT_TRUE(logs.sink().contains("Refused a watch peer of another user"));
    EXPECT_FALSE(session->isWatchAppInstalled());

    // Once the hook reports our own uid, the next peer is served and the watch app counts as
    // installed.
    claimed = ::geteuid();
    auto peer = connect();
    EXPECT_TRUE(session->isWatchAppInstalled());
}

TEST_F(WatchSessionTest, AReplyReachesItsHandlerAndAMissingOneTimesOut) {
    session = activeSession();
    auto peer = connect();
    std::promise<PropertyListDictionary> replied;
    session->sendMessage({{"command", "getCredentials"}},
                         [&](const PropertyListDictionary& reply) { replied.set_value(reply); }, nullptr);
    auto asked = peer->receive();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->expectsReply);
    // A reply frame is matched to its handler by the id of the message it answers.
    peer->send(WatchFrame{WatchFrame::Kind::reply, asked->id, false, {{"answer", "42"}}});
    auto future = replied.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get().at("answer"), PropertyListValue("42"));

    std::promise<std::string> failed;
    std::atomic<int> replies{0};
    session->sendMessage({{"command", "getCredentials"}}, [&](const PropertyListDictionary&) { ++replies; },
                         [&](const MessageError& error) { failed.set_value(error.errorDescription()); });
    auto unanswered = peer->receive();
    ASSERT_TRUE(unanswered);
    // One millisecond short of the time-out must not fire; syncWithQueue makes sure the session
    // has handled the timer before the check.
    scheduler.advance(WatchSession::kDefaultReplyTimeout - 1ms);
    session->syncWithQueue();
    auto timedOut = failed.get_future();
    EXPECT_EQ(timedOut.wait_for(0ms), std::future_status::timeout);
    scheduler.advance(1ms);
    ASSERT_EQ(timedOut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(timedOut.get(), "The watch did not reply in time.");
    // A reply after the time-out reaches nobody.
    peer->send(WatchFrame{WatchFrame::Kind::reply, unanswered->id, false, {}});
    // Frames are handled in order, so once this message reaches the delegate the late reply has
    // been handled too, and the reply count can be checked.
    peer->send(WatchFrame{WatchFrame::Kind::message, 99, false, {{"after", "reply"}}});
    ASSERT_TRUE(testing::pollUntil([&] { return delegate->received().size() == 1; }));
    EXPECT_EQ(replies, 0);
}

TEST_F(WatchSessionTest, UserInfoWaitsOnDiskAndArrivesInOrderUntilAcknowledged) {
    session = activeSession();
    // Connects and disconnects once, so the transfers below are made while no watch is reachable.
    connect()->close();
    ASSERT_TRUE(testing::pollUntil([&] { return !session->isReachable(); }));
    for (const auto* text : {"first", "second", "third"})
        session->transferUserInfo({{"n", text}});

    // The application restarts while the watch is away: the transfers are still there.
    session.reset();
    session = activeSession();
    std::vector<std::string> seen;
    {
        auto peer = connect();
        for (int index = 0; index < 3; ++index) {
            auto frame = peer->receive();
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->kind, WatchFrame::Kind::userInfo);
            seen.push_back(*frame->payload.at("n").asText());
            // Only the first transfer is acknowledged; the other two stay pending.
            if (index == 0)
                peer->send(WatchFrame{WatchFrame::Kind::ack, frame->id, false, {}});
        }
        session->syncWithQueue();
        // Makes sure the delegate has heard of the connection before the peer leaves scope and
        // disconnects.
        ASSERT_TRUE(testing::pollUntil([&] { return delegate->reachabilityChanges >= 1; }));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
    ASSERT_TRUE(testing::pollUntil([&] { return !session->isReachable(); }));

    auto again = connect();
    std::vector<std::string> resent;
    // receive returns nothing once no frame arrives within the wait, which ends the loop.
    while (auto frame = again->receive(300ms))
        resent.push_back(*frame->payload.at("n").asText());
    // Only the acknowledged transfer is gone; the rest is sent again in its original order.
    EXPECT_EQ(resent, (std::vector<std::string>{"second", "third"}));
}

TEST_F(WatchSessionTest, ABacklogLargerThanTheSocketHoldsReachesAPeerThatReadsSlowly) {
    // Twice what the socket keeps for a peer before it gives up on it.
    constexpr int kTransfers = 16;
    const std::string text(kMaxWatchFrameBytes / 4, 'x');
    // The byte cap is set to fit all 16 transfers with 1024 bytes of room each, so none of them is
    // dropped.
    session = makeSession(WatchSocket::socketPeerUid, kTransfers * (text.size() + 1024));
    session->activateSession();
    session->syncWithQueue();
    for (int index = 0; index < kTransfers; ++index)
        session->transferUserInfo({{"n", std::to_string(index)}, {"body", text}});

    auto peer = connect();
    // Everything the session sends at the connection has been queued before the peer reads a byte.
    session->syncWithQueue();
    std::vector<std::string> seen;
    // The peer acknowledges each transfer before reading on, as a slow watch would. The session
    // must pace its sends so the socket's queue never overflows.
    while (auto frame = peer->receive(2s)) {
        seen.push_back(*frame->payload.at("n").asText());
        peer->send(WatchFrame{WatchFrame::Kind::ack, frame->id, false, {}});
        if (seen.size() == kTransfers)
            break;
    }
    ASSERT_EQ(seen.size(), std::size_t(kTransfers));
    for (int index = 0; index < kTransfers; ++index)
        EXPECT_EQ(seen[index], std::to_string(index));
    // The connection must survive the whole backlog without being closed.
    EXPECT_TRUE(session->isReachable());
    EXPECT_FALSE(logs.sink().contains("Closed the watch connection"));
}

TEST_F(WatchSessionTest, OnlyTheLatestApplicationContextIsDelivered) {
    session = activeSession();
    // Both calls return false, as no peer is connected yet; the context is kept to be sent later.
    EXPECT_FALSE(session->updateApplicationContext({{"n", "older"}}));
    EXPECT_FALSE(session->updateApplicationContext({{"n", "latest"}}));
    auto peer = connect();
    auto frame = peer->receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, WatchFrame::Kind::context);
    EXPECT_EQ(frame->payload.at("n"), PropertyListValue("latest"));
    // The older context is replaced, not queued: nothing follows the latest one.
    EXPECT_FALSE(peer->receive(300ms));
}

TEST_F(WatchSessionTest, PlayerStatesToAPeerThatNeverReadsEndItsConnection) {
    session = activeSession();
    auto peer = connect();
    // As the player sends its states while the watch is reachable: messages, not paced by the peer.
    const std::string text(64 * 1024, 's');
    // Messages are sent without waiting for the peer, so the socket's queue grows until it gives
    // up on the connection; the loop also stops after three times the queue cap.
    for (std::size_t sent = 0; sent < 3 * WatchSocket::kMaxQueuedBytes && session->isReachable(); sent += text.size())
        session->sendMessage({{"state", text}}, nullptr, [](const MessageError&) {});
    EXPECT_TRUE(testing::pollUntil([&] { return !session->isReachable(); }));
    EXPECT_TRUE(logs.sink().contains("Closed the watch connection: the peer does not take what is sent"));
}

// A body that is not JSON is dropped and logged while the connection goes on. A length above the
// limit closes only that connection, and a new peer is served.
TEST_F(WatchSessionTest, AMalformedFrameIsDroppedAndAnOversizedOneEndsOnlyThatConnection) {
    session = activeSession();
    auto peer = connect();
    const std::string junk = "{not json";
    const std::uint32_t length = junk.size();
    // A valid big-endian length in front of the junk, so the reader cuts a whole frame and only
    // the decoding fails.
    peer->sendBytes(std::string{char(length >> 24), char(length >> 16), char(length >> 8), char(length)} + junk);
    peer->send(WatchFrame{WatchFrame::Kind::message, 1, false, {{"still", "heard"}}});
    ASSERT_TRUE(testing::pollUntil([&] { return delegate->received().size() == 1; }));
    EXPECT_EQ(delegate->received()[0].at("still"), PropertyListValue("heard"));
    EXPECT_TRUE(logs.sink().contains("Dropped a watch frame"));

    const std::uint32_t huge = kMaxWatchFrameBytes + 1;
    // The prefix alone is enough; the session closes the connection without waiting for the body.
    peer->sendBytes(std::string{char(huge >> 24), char(huge >> 16), char(huge >> 8), char(huge)});
    EXPECT_TRUE(peer->closedByOtherEnd());
    ASSERT_TRUE(testing::pollUntil([&] { return !session->isReachable(); }));

    auto next = connect();
    next->send(WatchFrame{WatchFrame::Kind::message, 2, false, {{"after", "oversized"}}});
    EXPECT_TRUE(testing::pollUntil([&] { return delegate->received().size() == 2; }));
}

} // namespace
} // namespace quro
