/*
 * Checks tcpPeerOwner, which names the account that created the socket at the other end of a
 * connected loopback TCP socket. It runs over IPv4 and, where the host has it, IPv6. Each test
 * makes a real connection through PeerListener, which listens on a free loopback port and accepts
 * one client. Every descriptor is owned by Descriptor, so sockets close at the end of each loop
 * turn. A lookup should name the owner from either end and give nothing once the peer has closed
 * or when the socket was never connected.
 */
#include "platform/TcpPeerOwner.h"

#include "support/ForeignAccountSocket.h"
#include "support/RawHttpClient.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quro::platform {
namespace {

using quro::testing::LoopbackAddress;

// Owns one descriptor and closes it on destruction or reset. Copying is deleted so two owners
// never close the same number, and -1 means nothing is held.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes at most once, after which get() returns -1. Tests use this to make a peer vanish
    // while keeping the other end open.
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A listener on the loopback address of `family` at a free port.
class PeerListener {
public:
    // Port 0 lets the system choose a free port, and getsockname writes the chosen port back into
    // address_ so connectAndAccept dials the real one. Any failing step throws rather than leaving
    // a half-made listener.
    explicit PeerListener(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)), address_(family, 0) {
        if (fd_.get() < 0 || ::bind(fd_.get(), address_.get(), address_.length) != 0 ||
            ::listen(fd_.get(), 4) != 0 || ::getsockname(fd_.get(), address_.get(), &address_.length) != 0)
            throw std::runtime_error("cannot listen on loopback");
    }
    // Connects `client` and answers the server's end of the connection.
    int connectAndAccept(int client) {
        // A loopback connect completes against the listen backlog, so connecting before accepting
        // does not block. The accepted descriptor, or -1, is the caller's to own.
        if (::connect(client, address_.get(), address_.length) != 0)
            throw std::runtime_error("connect failed");
        return ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    Descriptor fd_;
    LoopbackAddress address_;
};

// Hosts without ::1 still run the IPv4 cases.
std::vector<int> loopbackFamilies() {
    if (quro::testing::hasIpv6Loopback())
        return {AF_INET, AF_INET6};
    return {AF_INET};
}

const char* familyName(int family) { return family == AF_INET6 ? "over [::1]" : "over 127.0.0.1"; }

TEST(TcpPeerOwner, NamesTheAccountThatCreatedThePeerSocket) {
    for (const int family : loopbackFamilies()) {
        SCOPED_TRACE(familyName(family));
        PeerListener listener(family);
        Descriptor client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        Descriptor server(listener.connectAndAccept(client.get()));
        // Both ends were made by this process, so each lookup should give the effective user id.
        EXPECT_EQ(tcpPeerOwner(server.get()), ::geteuid());
        EXPECT_EQ(tcpPeerOwner(client.get()), ::geteuid());
    }
}

TEST(TcpPeerOwner, NamesAnotherAccountForASocketItCreated) {
    for (const int family : loopbackFamilies()) {
        SCOPED_TRACE(familyName(family));
        // A negative result means the process cannot create a socket as another account, and the
        // test then skips instead of failing.
        Descriptor client(quro::testing::socketOfAccount(quro::testing::kOtherAccount, family));
        if (client.get() < 0)
            GTEST_SKIP() << "only root can make a socket of another account";
        PeerListener listener(family);
        Descriptor server(listener.connectAndAccept(client.get()));
        EXPECT_EQ(tcpPeerOwner(server.get()), quro::testing::kOtherAccount);
    }
}

TEST(TcpPeerOwner, NamesNoOwnerForAClosedPeerOrAnUnconnectedSocket) {
    for (const int family : loopbackFamilies()) {
        SCOPED_TRACE(familyName(family));
        PeerListener listener(family);
        Descriptor client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        Descriptor server(listener.connectAndAccept(client.get()));
        // With the client closed the server end has no live peer left to name.
        client.reset();
        EXPECT_EQ(tcpPeerOwner(server.get()), std::nullopt);
        Descriptor unconnected(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(tcpPeerOwner(unconnected.get()), std::nullopt);
    }
}

} // namespace
} // namespace quro::platform
