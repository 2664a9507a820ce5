/*
 * Tests StreamRelay, which hands out a loopback http address for an https stream address and
 * serves requests on it by fetching from the real server. The relay judges that server's
 * certificate by a rule or by given authorities. The fixture runs a fake TLS server with a
 * self-signed certificate and a relay whose rule accepts that certificate only for acceptedHost.
 * Tests take the port and path of a relayed address and send raw HTTP to it. They check statuses,
 * headers, the requests the fake server saw and the failures reported once per address through
 * takeFailure. Further tests cover the connection limit, readers that leave, forgotten addresses,
 * failing accepts under a manual clock, starting while ports are held, and authority-vouched
 * certificates.
 */
#include "platform/StreamRelay.h"

#include "platform/EmbeddedHttpServer.h"
#include "platform/ManualScheduler.h"

#include "support/FakeQuroServer.h"
#include "support/PollUntil.h"
#include "support/PrivateLoopback.h"
#include "support/RawHttpClient.h"
#include "support/TestCertificates.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quro::platform {
namespace {

/// The port and path of a relayed address "http://127.0.0.1:PORT/relay/TOKEN".
std::pair<std::uint16_t, std::string> portAndPath(const std::string& relayed) {
    const auto afterHost = relayed.find(':', 7);
    const auto path = relayed.find('/', afterHost);
    return {static_cast<std::uint16_t>(std::stoi(relayed.substr(afterHost + 1, path - afterHost - 1))),
            relayed.substr(path)};
}

class StreamRelayTest : public ::testing::Test {
protected:
    testing::TestDataRoot dataRoot;
    // Named for no host at all: only the rule below lets it through.
    testing::TestIdentity identity = testing::makeSelfSigned({});
    testing::FakeQuroServer server{testing::FakeQuroServer::TlsIdentity{identity, {}}};
    std::string acceptedHost = "127.0.0.1";
    // Accepts only when the host the relay reaches equals acceptedHost and X509_cmp finds the
    // fixture's own certificate; a test changes acceptedHost before requesting to make the rule
    // refuse.
    StreamRelay relay{[this](const Certificate& certificate, const std::string& host) {
        return host == acceptedHost && X509_cmp(certificate.native(), identity.certificate.get()) == 0;
    }};
};

TEST_F(StreamRelayTest, AnAcceptedCertificatesStreamIsRelayedWithItsRangesWhateverItsNames) {
    server.route("GET", "/Videos/1/stream", testing::FakeReply(200, "0123456789").withContentType("video/x-test"));
    // The query carries a key that must reach the server but must not show in the relayed address.
    const auto relayed = relay.relayedAddress(server.baseUrl() + "/Videos/1/stream?api_key=secret");
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->rfind("http://127.0.0.1:", 0), 0u) << *relayed;
    EXPECT_EQ(relayed->find("secret"), std::string::npos) << "the address it stands for stays inside";
    const auto [port, path] = portAndPath(*relayed);

    struct Case {
        const char* name;
        std::optional<std::string> range;
        int status;
        std::string body;
        std::optional<std::string> contentRange;
    };
    // Each range is taken of the ten-byte body: "bytes=-3" asks for the last three bytes, so the
    // relay answers 206 with "789" and reports bytes 7-9 of 10.
    const Case cases[] = {
        {"whole", std::nullopt, 200, "0123456789", std::nullopt},
        {"from a byte on", "bytes=4-", 206, "456789", "bytes 4-9/10"},
        {"a closed range", "bytes=2-5", 206, "2345", "bytes 2-5/10"},
        {"the last bytes", "bytes=-3", 206, "789", "bytes 7-9/10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RawHttpRequest request;
        request.target = path;
        if (c.range)
            request.headers.emplace_back("Range", *c.range);
        const auto response = testing::sendRawHttp(port, request);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.header("content-range"), c.contentRange);
        EXPECT_EQ(response.header("content-type"), "video/x-test");
        // The last request the fake server saw shows the relay forwarded the original path and
        // query for this case.
        const auto sent = server.requests().back();
        EXPECT_EQ(sent.path, "/Videos/1/stream");
        EXPECT_NE(sent.query.find("api_key=secret"), std::string::npos);
    }
    // An empty string from takeFailure means no failure was recorded for this address.
    EXPECT_EQ(relay.takeFailure(*relayed), "");
}

TEST_F(StreamRelayTest, ACertificateTheRuleRefusesIsAnsweredAsABadGatewayAndSaysWhy) {
    server.route("GET", "/Videos/1/stream", testing::FakeReply(200, "0123456789"));
    acceptedHost = "localhost"; // the same certificate, accepted for another host only
    const auto relayed = relay.relayedAddress(server.baseUrl() + "/Videos/1/stream");
    // A second address for the same server shows that a failure is kept per relayed address, not
    // per server.
    const auto other = relay.relayedAddress(server.baseUrl() + "/Videos/2/stream");
    ASSERT_TRUE(relayed && other);
    const auto [port, path] = portAndPath(*relayed);
    testing::RawHttpRequest request;
    request.target = path;
    const auto requestsBefore = server.requests().size();
    // The refused certificate turns the reader's request into a 502 rather than a dropped
    // connection.
    EXPECT_EQ(testing::sendRawHttp(port, request).status, 502);
    EXPECT_EQ(server.requests().size(), requestsBefore) << "no request reaches a server that was not accepted";
    EXPECT_EQ(relay.takeFailure(*other), "") << "the failure of another address";
    EXPECT_EQ(relay.takeFailure(*relayed),
              "The server at 127.0.0.1 showed a certificate other than the one trusted for it.");
    EXPECT_EQ(relay.takeFailure(*relayed), "") << "told once";
}

TEST_F(StreamRelayTest, AHeadRequestIsSentOnAsHeadAndAnsweredWithTheHeadersAlone) {
    server.route("GET", "/Videos/1/stream", testing::FakeReply(200, "0123456789").withContentType("video/x-test"));
    const auto relayed = relay.relayedAddress(server.baseUrl() + "/Videos/1/stream");
    ASSERT_TRUE(relayed);
    const auto [port, path] = portAndPath(*relayed);
    testing::RawHttpRequest request;
    request.method = "HEAD";
    request.target = path;
    const auto response = testing::sendRawHttp(port, request);
    EXPECT_EQ(response.status, 200);
    // A length of 10 is the size of the body the server holds, passed on though no body follows.
    EXPECT_EQ(response.header("content-length"), "10");
    EXPECT_EQ(response.header("content-type"), "video/x-test");
    EXPECT_EQ(response.body, "");
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().method, "HEAD") << "the body is not fetched";
}

TEST_F(StreamRelayTest, AForgottenAddressIsServedNoMoreAndTheOthersStay) {
    server.route("GET", "/Videos/1/stream", testing::FakeReply(200, "0123456789"));
    const auto kept = relay.relayedAddress(server.baseUrl() + "/Videos/1/stream");
    // Registering the same stream twice gives two distinct addresses, counted separately.
    const auto forgotten = relay.relayedAddress(server.baseUrl() + "/Videos/1/stream");
    ASSERT_TRUE(kept && forgotten);
    EXPECT_EQ(relay.addressCount(), 2u);
    relay.forget(*forgotten);
    relay.forget("http://127.0.0.1:1/relay/0123456789abcdef0123456789abcdef"); // never ours
    EXPECT_EQ(relay.addressCount(), 1u);
    // The kept address still serves 200, while the forgotten one now answers 404 like any unknown
    // path.
    for (const auto& [address, status] : {std::pair{*kept, 200}, std::pair{*forgotten, 404}}) {
        SCOPED_TRACE(address);
        const auto [port, path] = portAndPath(address);
        testing::RawHttpRequest request;
        request.target = path;
        EXPECT_EQ(testing::sendRawHttp(port, request).status, status);
    }
}

// A server that stops sending mid-body would otherwise hold the relay's connection and its fetch
// until it closes, long after the reader has gone.
TEST_F(StreamRelayTest, AReaderThatLeavesEndsTheFetchEvenWhileTheServerSendsNothing) {
    // The reply is set to trickle over an hour, so within the test the fetch cannot end by the
    // server finishing.
    server.route("GET", "/Videos/1/stream", testing::FakeReply(200, "0123456789")
                                                .withContentType("application/octet-stream")
                                                .trickling(std::chrono::hours(1)));
    const auto relayed = relay.relayedAddress(server.baseUrl() + "/Videos/1/stream");
    ASSERT_TRUE(relayed);
    const auto [port, path] = portAndPath(*relayed);
    const int reader = testing::connectLoopback(port);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process.
    ASSERT_EQ(::send(reader, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string received;
    char buffer[4096];
    // Reads only until the end of the headers; the body is not waited for.
    while (received.find("\r\n\r\n") == std::string::npos) {
        const auto count = ::recv(reader, buffer, sizeof buffer, 0);
        ASSERT_GT(count, 0);
        received.append(buffer, static_cast<std::size_t>(count));
    }
    EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received;
    // While the reader is connected, its fetch is counted as one transfer.
    EXPECT_EQ(relay.transfersUnderWay(), 1u);
    ::close(reader);

    // Polls every 20 ms for up to 30 s for the relay to notice the closed reader and end its
    // fetch.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (relay.transfersUnderWay() > 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(relay.transfersUnderWay(), 0u) << "the fetch still runs for a reader that has gone";
}

// A reader learns where a stream ends by reading past it; only what ends a stream is its failure.
TEST_F(StreamRelayTest, OnlyAnAnswerThatEndsTheStreamIsItsFailure) {
    server.route("GET", "/Videos/1/stream", testing::FakeReply(200, "0123456789"));
    struct Case {
        const char* name;
        const char* path;
        std::optional<std::string> range;
        int status;
        std::string failure;
    };
    // A 416 for a range past the end is how a reader finds the end, so it records no failure; a
    // 404 does, with or without a range.
    const Case cases[] = {
        {"a read past the end", "/Videos/1/stream", "bytes=100-", 416, ""},
        {"a read inside", "/Videos/1/stream", "bytes=2-", 206, ""},
        {"a stream that is not there", "/Videos/2/stream", std::nullopt, 404,
         "The server at 127.0.0.1 answered HTTP 404."},
        {"a range of a stream that is not there", "/Videos/2/stream", "bytes=0-", 404,
         "The server at 127.0.0.1 answered HTTP 404."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh address for each case keeps one case's failure from being taken by the next.
        const auto relayed = relay.relayedAddress(server.baseUrl() + c.path);
        ASSERT_TRUE(relayed);
        const auto [port, path] = portAndPath(*relayed);
        testing::RawHttpRequest request;
        request.target = path;
        if (c.range)
            request.headers.emplace_back("Range", *c.range);
        EXPECT_EQ(testing::sendRawHttp(port, request).status, c.status);
        EXPECT_EQ(relay.takeFailure(*relayed), c.failure);
    }
}

// The engine opens a connection for each seek and each file of its queue: one past the relay's
// limit waits for a place instead of being closed unanswered.
TEST_F(StreamRelayTest, ARequestBeyondTheConnectionsServedAtOnceWaitsForAPlaceAndIsAnswered) {
    // The number of connections the test expects the relay to serve at once.
    constexpr std::size_t kServedAtOnce = 16;
    server.route("GET", "/Videos/1/stream", testing::FakeReply(200, "0123456789")
                                                .withContentType("application/octet-stream")
                                                .trickling(std::chrono::hours(1)));
    server.route("GET", "/Videos/2/stream", testing::FakeReply(200, "0123456789"));
    // Requests for held stay open on the trickling stream, while the stream for waiting would
    // finish at once if served.
    const auto held = relay.relayedAddress(server.baseUrl() + "/Videos/1/stream");
    const auto waiting = relay.relayedAddress(server.baseUrl() + "/Videos/2/stream");
    ASSERT_TRUE(held && waiting);
    const auto [port, heldPath] = portAndPath(*held);
    // A copy: not every compiler here captures a structured binding.
    const auto sendRequest = [port = port](int connection, const std::string& path) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        return ::send(connection, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    };
    std::vector<int> holders;
    // Each of the sixteen connections asks for the trickling stream, so each keeps its place for
    // as long as it stays open.
    for (std::size_t index = 0; index < kServedAtOnce; ++index) {
        holders.push_back(testing::connectLoopback(port));
        ASSERT_TRUE(sendRequest(holders.back(), heldPath));
    }
    // pollUntil waits until the relay counts all sixteen transfers before the late connection is
    // made.
    ASSERT_TRUE(testing::pollUntil([&] { return relay.transfersUnderWay() == kServedAtOnce; }))
        << "every place is taken";

    // The seventeenth connection arrives with every place taken; its request goes out before any
    // place frees.
    const int late = testing::connectLoopback(port);
    ASSERT_TRUE(sendRequest(late, portAndPath(*waiting).second));
    ::close(holders.front());
    holders.erase(holders.begin());
    std::string received;
    char buffer[4096];
    // Reads until the whole body has arrived, or until the connection ends or fails.
    for (ssize_t count; (count = ::recv(late, buffer, sizeof buffer, 0)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(count));
        if (received.find("0123456789") != std::string::npos)
            break;
    }
    EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << "answered: " << received;
    EXPECT_NE(received.find("0123456789"), std::string::npos) << received;
    ::close(late);
    // The remaining holders are closed at the end so their fetches can end.
    for (const int holder : holders)
        ::close(holder);
}

// Out of descriptors, the connection waiting to be accepted keeps the listening socket readable:
// the relay rests from accepting (by the clock) instead of trying again at once, one try per rest,
// and takes the connection once a descriptor is free.
TEST_F(StreamRelayTest, WithNoDescriptorLeftAcceptingRestsInsteadOfSpinningAndThenServes) {
    server.route("GET", "/Videos/1/stream", testing::FakeReply(200, "0123456789"));
    std::atomic<int> tries{0};
    std::atomic<int> failure{0};
    // The destructor restores the real accept on every exit from the test, including a failed
    // ASSERT.
    struct PutBack {
        ~PutBack() { setAcceptForTesting({}); }
    } putBack;
    // Each call counts a try; while failure holds an errno the call fails with it, and otherwise
    // it calls the real accept4.
    setAcceptForTesting([&](int listenFd, sockaddr* peer, socklen_t* length, int flags) {
        ++tries;
        if (const int error = failure.load()) {
            errno = error;
            return -1;
        }
        return ::accept4(listenFd, peer, length, flags);
    });
    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {
        {"the process's descriptors used up", EMFILE},
        {"the system's descriptors used up", ENFILE},
        {"no buffer space", ENOBUFS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A clock and a relay of its own: the timers of an earlier case's fetch are not counted.
        ScopedManualScheduler clock;
        StreamRelay caseRelay{[this](const Certificate& certificate, const std::string& host) {
            return host == acceptedHost && X509_cmp(certificate.native(), identity.certificate.get()) == 0;
        }};
        const auto relayed = caseRelay.relayedAddress(server.baseUrl() + "/Videos/1/stream");
        ASSERT_TRUE(relayed);
        const auto [port, path] = portAndPath(*relayed);
        failure = c.error;
        tries = 0;
        // Timers already pending before the request; a count above this means the relay has
        // scheduled a rest.
        const auto timers = clock.scheduler().pendingCount();
        // The request runs on another thread because it blocks until the relay accepts it.
        auto answer = std::async(std::launch::async, [port = port, path = path] {
            testing::RawHttpRequest request;
            request.target = path;
            return testing::sendRawHttp(port, request);
        });
        // Moves the clock a millisecond at a time until the rest's timer has fired (and not into the
        // rest that a failed try begins): how long the rest was.
        const auto endRest = [&] {
            const int triedBefore = tries.load();
            std::chrono::milliseconds rested{0};
            for (; rested < std::chrono::seconds(5) && tries.load() == triedBefore &&
                   clock.scheduler().pendingCount() > timers;
                 ++rested)
                clock.scheduler().advance(std::chrono::milliseconds(1));
            return rested;
        };
        std::vector<std::chrono::milliseconds> rests;
        // Three failed tries with a rest after each: the first two rests are measured, and the
        // third is ended after the error is cleared.
        for (int rest = 1; rest <= 3; ++rest) {
            // A rest has begun, or the relay keeps trying.
            ASSERT_TRUE(testing::pollUntil([&] {
                // The tries > 100 way out ends the wait when the relay retries without resting, so
                // the EXPECT below reports it instead of a timeout.
                return (tries.load() >= rest && clock.scheduler().pendingCount() > timers) || tries.load() > 100;
            }, std::chrono::seconds(20)));
            // Exactly rest tries so far shows each failed try was followed by a rest and not by an
            // immediate retry.
            EXPECT_EQ(tries.load(), rest) << "accepted again without resting";
            if (rest < 3)
                rests.push_back(endRest());
        }
        EXPECT_LT(rests[0], rests[1]) << "failing again, it rests longer";
        // With the error cleared, ending the third rest lets the next try accept the waiting
        // connection.
        failure = 0;
        endRest();
        // The reader's request is answered in full once the relay accepts it.
        const auto response = answer.get();
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "0123456789");
    }
}

struct CrowdedCase {
    const char* name;
    int family; ///< the loopback address another account holds on every ephemeral port
    bool starts;
};

TEST(StreamRelayStart, StartsWhateverAnotherAccountHoldsOnIpv6AndSaysWhyWhenItCannot) {
    const CrowdedCase cases[] = {
        {"[::1] held", AF_INET6, true},
        {"127.0.0.1 held", AF_INET, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr std::uint16_t kFirst = 40000;
        constexpr std::uint16_t kLast = 40007;
        // runOnPrivateLoopback returns a reason when it cannot set up its own loopback, and the
        // case is then skipped with that reason.
        const auto why = testing::runOnPrivateLoopback([&] {
            // Eight ephemeral ports, 40000 to 40007, all held by another account in the case's
            // family.
            testing::setEphemeralPorts(kFirst, kLast);
            testing::PortsHeldByAnotherAccount holder(c.family, kFirst, kLast);
            ASSERT_EQ(holder.why(), "");
            // A rule that refuses everything, since this test is about starting and not about
            // trust.
            StreamRelay relay([](const Certificate&, const std::string&) { return false; });
            // Port 1 refuses: the answer is a 502, from a relay that runs.
            const auto relayed = relay.relayedAddress("https://127.0.0.1:1/Videos/1/stream");
            ASSERT_EQ(relayed.has_value(), c.starts);
            if (!c.starts) {
                EXPECT_EQ(relay.startFailure().rfind("The relay for streams of hand-trusted servers could not start: ", 0),
                          0u)
                    << relay.startFailure();
                return;
            }
            EXPECT_EQ(relay.startFailure(), "");
            const auto [port, path] = portAndPath(*relayed);
            // The relay's port must come from the narrowed ephemeral range.
            EXPECT_GE(port, kFirst);
            EXPECT_LE(port, kLast);
            // Room for the test's own end of the connection.
            testing::setEphemeralPorts(kFirst, kLast + 100);
            testing::RawHttpRequest request;
            request.target = path;
            EXPECT_EQ(testing::sendRawHttp(port, request).status, 502);
        });
        if (!why.empty())
            GTEST_SKIP() << why;
    }
}

TEST(StreamRelayAuthorities, ACertificateTheAuthoritiesVouchForThatNamesTheHostNeedsNoRule) {
    testing::TestDataRoot dataRoot;
    // The authority signs a leaf for each case, and the relay gets its PEM with a rule that
    // refuses all, so only the authority's vouching and the names can accept.
    const auto authority = testing::makeAuthority("Quro Test Authority");
    struct Case {
        const char* name;
        std::vector<std::string> names;
        int status;
    };
    const Case cases[] = {
        {"named for its address", testing::kLoopbackNames, 200},
        {"named for another host", {"DNS:quro-home.local"}, 502},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeQuroServer server{testing::FakeQuroServer::TlsIdentity{testing::makeLeaf(authority, c.names), {authority}}};
        server.route("GET", "/Videos/1/stream", testing::FakeReply(200, "0123456789"));
        StreamRelay relay([](const Certificate&, const std::string&) { return false; }, authority.certificatePem());
        const auto relayed = relay.relayedAddress(server.baseUrl() + "/Videos/1/stream");
        ASSERT_TRUE(relayed);
        const auto [port, path] = portAndPath(*relayed);
        testing::RawHttpRequest request;
        request.target = path;
        EXPECT_EQ(testing::sendRawHttp(port, request).status, c.status);
    }
}

TEST_F(StreamRelayTest, ItRelaysOnlyHttpsAddressesAndOnlyThoseRegistered) {
    // Only https addresses get a relayed address; the plain http and file addresses come back
    // empty.
    EXPECT_FALSE(relay.relayedAddress("http://127.0.0.1:1/Videos/1/stream"));
    EXPECT_FALSE(relay.relayedAddress("file:///etc/passwd"));
    const auto relayed = relay.relayedAddress(server.baseUrl() + "/Videos/1/stream");
    ASSERT_TRUE(relayed);
    const auto [port, path] = portAndPath(*relayed);
    // An unregistered token, the registered path with one character added, an empty token and the
    // root each answer 404, so only an exact registered path is served.
    for (const std::string& target : {std::string("/relay/0123456789abcdef0123456789abcdef"), path + "0",
                                     std::string("/relay/"), std::string("/")}) {
        SCOPED_TRACE(target);
        testing::RawHttpRequest request;
        request.target = target;
        EXPECT_EQ(testing::sendRawHttp(port, request).status, 404);
    }
}

} // namespace
} // namespace quro::platform
