#include "support/TcpForwarder.h"

#include "support/LoopbackListener.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace quro {
namespace {

using testing::LoopbackListener;
using testing::TcpForwarder;

bool readable(int fd, int milliseconds) {
    pollfd polled{fd, POLLIN, 0};
    return ::poll(&polled, 1, milliseconds) == 1;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// A player whose cache is full stops reading its stream; the seek it makes meanwhile goes on
// another connection and must get through, as it does on a real network.
TEST(TcpForwarder, AConnectionWhosePeerStopsReadingHoldsUpNoOther) {
    LoopbackListener server;
    TcpForwarder forwarder(server.port());

    const int stalled = connectTo(forwarder.port());
    ASSERT_TRUE(readable(server.fd(), 10'000));
    const int flooded = ::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(flooded, 0);
    // Until every buffer on the way to the peer that reads nothing is full.
    const std::string block(64 * 1024, 'x');
    for (;;) {
        if (::send(flooded, block.data(), block.size(), MSG_NOSIGNAL) > 0)
            continue;
        pollfd polled{flooded, POLLOUT, 0};
        if (::poll(&polled, 1, 500) == 0)
            break;
    }

    const int other = connectTo(forwarder.port());
    ASSERT_EQ(::send(other, "ping", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(readable(server.fd(), 10'000)) << "the forwarder took no new connection";
    const int answered = ::accept4(server.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(answered, 0);
    char received[4] = {};
    ASSERT_TRUE(readable(answered, 10'000)) << "the request never reached the server";
    ASSERT_EQ(::recv(answered, received, sizeof received, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(received, 4), "ping");
    ASSERT_EQ(::send(answered, "pong", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(readable(other, 10'000)) << "the answer never reached the client";
    ASSERT_EQ(::recv(other, received, sizeof received, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(received, 4), "pong");

    for (const int fd : {stalled, flooded, other, answered})
        ::close(fd);
}

} // namespace
} // namespace quro
