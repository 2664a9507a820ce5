#include "platform/StreamRelay.h"

#include "support/FakeQuroServer.h"
#include "support/RawHttpClient.h"
#include "support/TestCertificates.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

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
    StreamRelay relay{[this](const Certificate& certificate, const std::string& host) {
        return host == acceptedHost && X509_cmp(certificate.native(), identity.certificate.get()) == 0;
    }};
};

TEST_F(StreamRelayTest, AnAcceptedCertificatesStreamIsRelayedWithItsRangesWhateverItsNames) {
    server.route("GET", "/Videos/1/stream", testing::FakeReply(200, "0123456789").withContentType("video/x-test"));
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
        const auto sent = server.requests().back();
        EXPECT_EQ(sent.path, "/Videos/1/stream");
        EXPECT_NE(sent.query.find("api_key=secret"), std::string::npos);
    }
    EXPECT_EQ(relay.takeFailure(), "");
}

TEST_F(StreamRelayTest, ACertificateTheRuleRefusesIsAnsweredAsABadGatewayAndSaysWhy) {
    server.route("GET", "/Videos/1/stream", testing::FakeReply(200, "0123456789"));
    acceptedHost = "localhost"; // the same certificate, accepted for another host only
    const auto relayed = relay.relayedAddress(server.baseUrl() + "/Videos/1/stream");
    ASSERT_TRUE(relayed);
    const auto [port, path] = portAndPath(*relayed);
    testing::RawHttpRequest request;
    request.target = path;
    const auto requestsBefore = server.requests().size();
    EXPECT_EQ(testing::sendRawHttp(port, request).status, 502);
    EXPECT_EQ(server.requests().size(), requestsBefore) << "no request reaches a server that was not accepted";
    EXPECT_EQ(relay.takeFailure(), "The server at 127.0.0.1 showed a certificate other than the one trusted for it.");
    EXPECT_EQ(relay.takeFailure(), "") << "told once";
}

TEST(StreamRelayAuthorities, ACertificateTheAuthoritiesVouchForThatNamesTheHostNeedsNoRule) {
    testing::TestDataRoot dataRoot;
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
    EXPECT_FALSE(relay.relayedAddress("http://127.0.0.1:1/Videos/1/stream"));
    EXPECT_FALSE(relay.relayedAddress("file:///etc/passwd"));
    const auto relayed = relay.relayedAddress(server.baseUrl() + "/Videos/1/stream");
    ASSERT_TRUE(relayed);
    const auto [port, path] = portAndPath(*relayed);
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
