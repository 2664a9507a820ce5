/*
 * Exercises UdpSocket, an IPv4 datagram socket that reports sends, failed sends, arrivals and
 * closes to a UdpSocketDelegate. RecordingSocketDelegate turns each callback into a record and
 * notes whether it ran on the main thread. Tests pump MainQueue::runUntil until the expected
 * records exist, then compare them whole. Setup calls (bind, beginReceiving, enableBroadcast)
 * answer at once with an optional error that is empty on success. The outcome of a send arrives
 * only later through the delegate, in send order.
 */
#include "platform/MainQueue.h"
#include "platform/UdpSocket.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quro::platform {
namespace {

// Writes every report of its sockets as one line, in the order they came.
class RecordingSocketDelegate : public UdpSocketDelegate {
public:
    // One arrival, kept with its sender and with whether delivery ran on the main thread.
    struct Datagram {
        std::string data;
        UdpAddress from;
        bool onMainThread;
    };

    // afterReceiving runs inside the callback, so a test can act there, even destroying the
    // socket, while delivery is under way.
    void didReceiveData(UdpSocket&, const std::string& data, const UdpAddress& fromAddress) override {
        received.push_back({data, fromAddress, MainQueue::isMainThread()});
        if (afterReceiving)
            afterReceiving();
    }
    void didSendDataWithTag(UdpSocket&, long tag) override { note("sent " + std::to_string(tag)); }
    void didNotSendDataWithTag(UdpSocket&, long tag, const MessageError& dueToError) override {
        note("not sent " + std::to_string(tag));
        errors.push_back(dueToError.errorDescription());
    }
    void didClose(UdpSocket&, const MessageError&) override { note("closed"); }
    void didNotConnect(UdpSocket&, const MessageError&) override { note("not connected"); }

    std::vector<Datagram> received;
    std::vector<std::string> reports;
    std::vector<bool> reportsOnMainThread;
    std::vector<std::string> errors;
    std::function<void()> afterReceiving;

private:
    // Keeps reports and reportsOnMainThread the same length, one thread flag per report.
    void note(std::string report) {
        reports.push_back(std::move(report));
        reportsOnMainThread.push_back(MainQueue::isMainThread());
    }
};

// EXPECT_FALSE on the returned errors means both calls succeeded. Port 0 leaves the choice of port
// to the system.
std::unique_ptr<UdpSocket> receiverOnLoopback(UdpSocketDelegate& delegate) {
    auto socket = UdpSocket::make(delegate);
    EXPECT_FALSE(socket->bind("127.0.0.1", 0));
    EXPECT_FALSE(socket->beginReceiving());
    return socket;
}

// Gives 0 when there is no local address, after the expectation has already failed the test.
std::uint16_t portOf(const UdpSocket& socket) {
    const auto address = socket.localAddress();
    EXPECT_TRUE(address);
    return address ? address->port : 0;
}

TEST(UdpSocket, DatagramsArriveWholeWithTheirSenderAndEachSendIsReportedByTag) {
    // 0 checks an empty datagram. 65507 is the largest IPv4 UDP payload: 65535 less the 20-byte IP
    // header and the 8-byte UDP header.
    const std::vector<std::size_t> sizes = {0, 1, 1500, 65507};
    RecordingSocketDelegate receiving;
    RecordingSocketDelegate sending;
    auto receiver = receiverOnLoopback(receiving);
    auto sender = UdpSocket::make(sending);

    std::vector<std::string> payloads;
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        std::string payload(sizes[index], '\0');
        for (std::size_t at = 0; at < payload.size(); ++at)
            payload[at] = static_cast<char>((at * 7 + index) % 256);
        payloads.push_back(payload);
        // Tags start at 10 so a tag cannot be confused with the case index.
        sender->send(payload, "127.0.0.1", portOf(*receiver), 1.0, static_cast<long>(index + 10));
    }
    // Even a send that succeeds at once is reported on a later turn, so nothing may be recorded
    // before the loop runs.
    EXPECT_TRUE(sending.reports.empty()) << "reports come on a later turn of the loop";
    ASSERT_TRUE(MainQueue::runUntil([&] { return receiving.received.size() == sizes.size() && sending.reports.size() == sizes.size(); }));

    EXPECT_EQ(sending.reports, (std::vector<std::string>{"sent 10", "sent 11", "sent 12", "sent 13"}));
    EXPECT_EQ(sending.reportsOnMainThread, std::vector<bool>(sizes.size(), true));
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        const auto& datagram = receiving.received[index];
        EXPECT_EQ(datagram.data, payloads[index]) << "size " << sizes[index];
        // The sender's local address is read after the sends, and every datagram must have come
        // from it.
        EXPECT_EQ(datagram.from, (UdpAddress{"127.0.0.1", portOf(*sender)}));
        EXPECT_TRUE(datagram.onMainThread);
    }
}

TEST(UdpSocket, SendsThatCannotGoOutAreReportedInOrderWithTheirTags) {
    struct Case {
        std::string host;
        std::size_t size;
    };
    // Three sends that cannot go out precede one that can. This checks that failures are reported
    // in send order and before the later success. 65508 is one byte over the IPv4 payload limit.
    const std::vector<Case> cases = {
        {"::1", 4},          // not IPv4
        {"localhost", 4},    // a name, not an address
        {"127.0.0.1", 65508}, // larger than an IPv4 datagram can be
        {"127.0.0.1", 4},
    };
    RecordingSocketDelegate receiving;
    RecordingSocketDelegate sending;
    auto receiver = receiverOnLoopback(receiving);
    auto sender = UdpSocket::make(sending);
    for (std::size_t index = 0; index < cases.size(); ++index)
        sender->send(std::string(cases[index].size, 'x'), cases[index].host, portOf(*receiver), 1.0, static_cast<long>(index));

    ASSERT_TRUE(MainQueue::runUntil([&] { return sending.reports.size() == cases.size() && receiving.received.size() == 1; }));
    EXPECT_EQ(sending.reports, (std::vector<std::string>{"not sent 0", "not sent 1", "not sent 2", "sent 3"}));
    for (const auto& error : sending.errors)
        EXPECT_FALSE(error.empty());
    EXPECT_EQ(receiving.received.front().data, "xxxx");
}

TEST(UdpSocket, NothingIsReportedOnceTheSocketIsClosed) {
    RecordingSocketDelegate receiving;
    RecordingSocketDelegate sending;
    auto receiver = receiverOnLoopback(receiving);
    auto sender = UdpSocket::make(sending);
    // "two" would fail because ::1 is not IPv4. Closing before the loop runs must silence both
    // that failure and the success of "one", and a send after close must neither deliver nor
    // report.
    sender->send("one", "127.0.0.1", portOf(*receiver), 1.0, 1);
    sender->send("two", "::1", 9, 1.0, 2);
    sender->close();
    sender->send("three", "127.0.0.1", portOf(*receiver), 1.0, 3);

    ASSERT_TRUE(MainQueue::runUntil([&] { return receiving.received.size() == 1; }));
    // drain runs every queued task, so an empty report list afterwards shows that none was pending
    // for the closed socket.
    EXPECT_TRUE(MainQueue::drain());
    EXPECT_TRUE(sending.reports.empty());
    EXPECT_EQ(receiving.received.front().data, "one");
}

// The first arrival destroys doomed inside its callback. The second datagram to the same port must
// then go undelivered without harm, and witness receiving afterwards shows the loop kept running.
TEST(UdpSocket, ADelegateMayDestroyItsSocketInsideACallback) {
    RecordingSocketDelegate dropping;
    RecordingSocketDelegate sentinel;
    RecordingSocketDelegate sending;
    auto doomed = receiverOnLoopback(dropping);
    auto witness = receiverOnLoopback(sentinel);
    dropping.afterReceiving = [&] { doomed.reset(); };
    auto sender = UdpSocket::make(sending);
    const auto doomedPort = portOf(*doomed);
    sender->send("first", "127.0.0.1", doomedPort, 1.0, 1);
    sender->send("second", "127.0.0.1", doomedPort, 1.0, 2);
    sender->send("after", "127.0.0.1", portOf(*witness), 1.0, 3);

    ASSERT_TRUE(MainQueue::runUntil([&] { return sentinel.received.size() == 1 && sending.reports.size() == 3; }));
    EXPECT_FALSE(doomed);
    ASSERT_EQ(dropping.received.size(), 1u);
    EXPECT_EQ(dropping.received.front().data, "first");
}

// Setup failures come back only as return values, and the delegate stays empty even after
// draining.
TEST(UdpSocket, SetUpErrorsAreAnsweredToTheCaller) {
    RecordingSocketDelegate delegate;
    auto holder = receiverOnLoopback(delegate);
    const auto takenPort = portOf(*holder);

    auto other = UdpSocket::make(delegate);
    EXPECT_TRUE(other->bind("127.0.0.1", takenPort)) << "the port is taken";
    EXPECT_TRUE(other->bind("::1", 0)) << "not IPv4";
    EXPECT_FALSE(other->localAddress());

    EXPECT_TRUE(holder->bind("127.0.0.1", 0)) << "already bound";

    auto closed = UdpSocket::make(delegate);
    closed->close();
    // A second close is accepted and changes nothing.
    closed->close();
    // Every setup call on a closed socket answers with the same "Socket is closed" error.
    for (const auto& error : {closed->enableBroadcast(), closed->beginReceiving(), closed->bind("127.0.0.1", 0)}) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorDescription(), "Socket is closed");
    }
    EXPECT_FALSE(closed->localAddress());
    EXPECT_TRUE(MainQueue::drain());
    EXPECT_TRUE(delegate.reports.empty());
}

TEST(UdpSocket, ReceivingBindsAFreshSocketToAFreePortOnAllAddresses) {
    RecordingSocketDelegate delegate;
    auto socket = UdpSocket::make(delegate);
    EXPECT_FALSE(socket->localAddress());
    EXPECT_FALSE(socket->enableBroadcast());
    EXPECT_FALSE(socket->beginReceiving());
    EXPECT_FALSE(socket->beginReceiving()) << "beginning again changes nothing";
    const auto address = socket->localAddress();
    ASSERT_TRUE(address);
    EXPECT_EQ(address->host, "0.0.0.0");
    EXPECT_NE(address->port, 0);
}

} // namespace
} // namespace quro::platform
