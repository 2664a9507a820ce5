/*
 * Tests WatchSocket, the listening Unix socket that serves one peer at a time. The fixture starts
 * a socket that counts connects and whole frames through its callbacks, and each test checks a
 * limit the socket keeps. Reading must hold about one frame at a time, the send queue must stay
 * within kMaxQueuedBytes and close a peer that does not read, and quick bursts of connects must
 * all be accepted.
 */
#include "QuroKitWatchConnectivity/WatchSocket.h"
#include "platform/Log.h"
#include "support/FakeWatchPeer.h"
#include "support/PollUntil.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quro {
namespace {

using namespace std::chrono_literals;

struct WatchSocketTest : ::testing::Test {
    // The callbacks run on the socket's thread, so the counters they bump are atomic.
    WatchSocketTest() {
        WatchSocket::Callbacks callbacks;
        callbacks.connected = [this] { ++connects; };
        callbacks.frame = [this](WatchFrame) { ++frames; };
        socket = std::make_unique<WatchSocket>(root.path() / "run" / "watch.sock", std::move(callbacks));
        // start must succeed, or no test below can connect.
        EXPECT_TRUE(socket->start());
    }

    testing::TestDataRoot root;
    platform::ScopedLogCapture logs;
    std::atomic<int> connects{0};
    std::atomic<int> frames{0};
    std::unique_ptr<WatchSocket> socket;
};

TEST_F(WatchSocketTest, APeerSendingManyFramesAtOnceMakesUsHoldOneFrameAtATime) {
    // Many whole frames in one burst, larger together than the socket's own buffer.
    const WatchFrame frame{WatchFrame::Kind::message, 1, false, {{"filler", std::string(8000, 'x')}}};
    const std::string bytes = encodeWatchFrame(frame);
    constexpr int kFrames = 200;
    std::string burst;
    for (int i = 0; i < kFrames; ++i)
        burst += bytes;
    testing::FakeWatchPeer peer(socket->path());
    // The burst is sent from its own thread, as a write this large can block until the socket
    // reads.
    std::thread sender([&] { peer.sendBytes(burst); });
    EXPECT_TRUE(testing::pollUntil([&] { return frames.load() == kFrames; }));
    sender.join();
    EXPECT_GT(socket->largestReadBuffer(), 0u);
    // The read buffer may grow to one frame plus one read chunk, never to the whole burst.
    EXPECT_LE(socket->largestReadBuffer(), bytes.size() + WatchSocket::kReadChunkBytes);
}

TEST_F(WatchSocketTest, APeerThatNeverReadsIsClosedBeforeWhatIsQueuedForItPassesTheCap) {
    testing::FakeWatchPeer peer(socket->path());
    ASSERT_TRUE(testing::pollUntil([&] { return socket->isConnected(); }));
    // Player states, five times the cap in all, to a peer that reads none of them.
    const WatchFrame state{WatchFrame::Kind::message, 1, false, {{"state", std::string(20000, 's')}}};
    // Enough frames to add up to five times the queue cap, so refusals must begin well before the
    // end.
    const std::size_t frames = 5 * WatchSocket::kMaxQueuedBytes / encodeWatchFrame(state).size();
    std::size_t refused = 0;
    std::size_t mostQueued = 0;
    for (std::size_t index = 0; index < frames; ++index) {
        if (!socket->send(state))
            ++refused;
        // Checked after every send, so a queue that goes over the cap even for a moment would
        // show.
        mostQueued = std::max(mostQueued, socket->queuedBytes());
    }
    EXPECT_LE(mostQueued, WatchSocket::kMaxQueuedBytes);
    EXPECT_GT(refused, 0u);
    EXPECT_TRUE(testing::pollUntil([&] { return !socket->isConnected(); }));
    // Closing the silent peer also drops everything that was queued for it.
    EXPECT_EQ(socket->queuedBytes(), 0u);
    EXPECT_TRUE(logs.sink().contains("Closed the watch connection: the peer does not take what is sent"));

    testing::FakeWatchPeer next(socket->path());
    ASSERT_TRUE(testing::pollUntil([&] { return socket->isConnected(); }));
    // The cap and the queue start from zero for the next peer, so its first send is taken.
    EXPECT_TRUE(socket->send(state)) << "the next peer starts afresh";
    const auto received = next.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->payload.at("state"), state.payload.at("state"));
}

// Nonblocking clients make a full accept backlog show up as a failed connect instead of a hang, so
// each of the 500 connects must succeed and be counted.
TEST_F(WatchSocketTest, ABurstOfQuickConnectsIsAllAccepted) {
    constexpr int kConnects = 500;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket->path().c_str(), sizeof address.sun_path - 1);
    std::vector<int> clients;
    int refused = 0;
    for (int i = 0; i < kConnects; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ++refused;
        clients.push_back(fd);
    }
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(testing::pollUntil([&] { return connects.load() == kConnects; }));
    // Every client descriptor is closed, including any whose connect failed.
    for (const int fd : clients)
        ::close(fd);
}

} // namespace
} // namespace quro
