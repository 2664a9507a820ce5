/*
 * Tests that HTTPS requests from an `HttpSession` are accepted or refused according to the
 * session's configured trust anchors and the per-host trust decisions stored through
 * `CertificateManager`. Each test builds certificates and runs a `FakeQuroServer` that answers one
 * route. It then fetches through a session whose delegate is the fixture's `CountingDelegate` and
 * checks the error code and how many requests reached the server. The counting delegate records
 * each server-trust challenge and its chain length, then hands the challenge on unchanged to the
 * `DefaultURLSessionDelegate` rule under test. Later tests check the plain delegate and the shared
 * default session.
 */
#include "connection/CertificateManager.h"
#include "connection/DefaultURLSessionDelegate.h"
#include "connection/NSURLSession.h"
#include "platform/TrustStore.h"

#include "support/FakeQuroServer.h"
#include "support/RunHttpTask.h"
#include "support/TestCertificates.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quro {
namespace {

using platform::HttpErrorCode;
using platform::HttpResult;
using testing::FakeQuroServer;
using testing::FakeReply;
using testing::TestIdentity;

/// The host the fake server's base URL names.
constexpr std::string_view kServerHost = "127.0.0.1";

/// Counts the server-trust challenges that reach the shared delegate's rule.
class CountingDelegate : public DefaultURLSessionDelegate {
public:
    // Records the challenge before forwarding it, so the counts are taken whatever the base rule
    // then decides. A challenge without a server trust records a chain length of 0. The completion
    // handler is moved on to the base class, which is the one that answers it.
    void URLSession(platform::HttpSession& session, const platform::AuthenticationChallenge& didReceiveChallenge,
                    platform::ChallengeCompletion completionHandler) override {
        ++challenges;
        lastChainLength = didReceiveChallenge.protectionSpace.serverTrust
                              ? didReceiveChallenge.protectionSpace.serverTrust->certificateCount()
                              : 0;
        DefaultURLSessionDelegate::URLSession(session, didReceiveChallenge, std::move(completionHandler));
    }
    // Tests read both counters with `load()` after a fetch has returned.
    std::atomic<int> challenges{0};
    std::atomic<std::size_t> lastChainLength{0};
};

class CertificateTrustTest : public ::testing::Test {
protected:
    // Every session made here shares the fixture's one delegate, so its counters add up across all
    // sessions in a test. The empty default adds no trust anchors to the configuration.
    std::shared_ptr<platform::HttpSession> makeSession(std::string trustAnchorsPem = {}) {
        platform::HttpSessionConfiguration configuration;
        configuration.trustAnchorsPem = std::move(trustAnchorsPem);
        return platform::HttpSession::make(configuration, delegate);
    }

    // Status 200 with an empty JSON array as the body; the tests only look at the status.
    static FakeReply ok() { return FakeReply(200, "[]"); }

    // Every fetch asks for the same path under the server's base URL, which names `kServerHost`.
    HttpResult fetch(platform::HttpSession& session, const FakeQuroServer& server) {
        return testing::runHttpTask(session, server.baseUrl() + "/quro/System/Info");
    }

    // Used as the failure message of assertions that expect success, so a failure shows why the
    // request was refused.
    static std::string describe(const HttpResult& result) {
        return result.error ? result.error->detail : "accepted";
    }

    testing::TestDataRoot dataRoot;
    CertificateManager& manager = CertificateManager::defaultManager();
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
};

// Decisions are read at each handshake rather than cached by the session. The same session goes
// from refused to accepted to refused as the stored decision changes.
TEST_F(CertificateTrustTest, SelfSignedServerFollowsTheStoredDecisionEvenOnAKeptSession) {
    TestIdentity identity = testing::makeSelfSigned(testing::kLoopbackNames);
    FakeQuroServer server(FakeQuroServer::TlsIdentity{identity, {}});
    server.route("GET", "/quro/System/Info", ok());
    auto session = makeSession();

    HttpResult undecided = fetch(*session, server);
    ASSERT_TRUE(undecided.error);
    EXPECT_EQ(undecided.error->code, HttpErrorCode::serverCertificateUntrusted);
    // Zero requests means the refusal happened during the TLS handshake, before any HTTP request
    // reached the server.
    EXPECT_EQ(server.requestCount(), 0u);

    manager.setTrustStatus(CertificateManager::trusted, certificateOf(identity), kServerHost);
    HttpResult trusted = fetch(*session, server);
    ASSERT_FALSE(trusted.error) << describe(trusted);
    EXPECT_EQ(trusted.response->statusCode, 200);
    HttpResult again = fetch(*session, server);
    ASSERT_FALSE(again.error) << describe(again);

    manager.setTrustStatus(CertificateManager::rejected, certificateOf(identity), kServerHost);
    HttpResult rejected = fetch(*session, server);
    ASSERT_TRUE(rejected.error) << "a kept connection or TLS session must not outlive the decision";
    EXPECT_EQ(rejected.error->code, HttpErrorCode::serverCertificateUntrusted);
    // Only the two accepted fetches reached the server; the refused one after the rejection added
    // nothing.
    EXPECT_EQ(server.requestCount(), 2u);
}

// The original and the renewed certificate are made from the same key, so the decision stored for
// the original is expected to cover the renewed one.
TEST_F(CertificateTrustTest, RenewedCertificateWithTheSameKeyKeepsTheDecision) {
    auto key = testing::makeKey();
    TestIdentity original = testing::makeSelfSigned(testing::kLoopbackNames, key);
    manager.setTrustStatus(CertificateManager::trusted, certificateOf(original), kServerHost);

    TestIdentity renewed = testing::makeSelfSigned(testing::kLoopbackNames, key);
    FakeQuroServer server(FakeQuroServer::TlsIdentity{renewed, {}});
    server.route("GET", "/quro/System/Info", ok());
    auto session = makeSession();
    HttpResult result = fetch(*session, server);
    EXPECT_FALSE(result.error) << describe(result);
    // Exactly one stored decision means the renewed certificate replaced the original's entry
    // rather than adding a second one.
    const auto stored = platform::TrustStore::hostDecisions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].certificatePem, renewed.certificatePem()) << "handed on once the handshake proved the key";
}

// The server sends the leaf followed by its authority. A decision counts only for the leaf the
// server presents, not for another certificate in its chain.
TEST_F(CertificateTrustTest, PrivateAuthorityChainIsDecidedByTheServersCertificateOnItsHost) {
    TestIdentity authority = testing::makeAuthority("Quro Test Authority");
    TestIdentity leaf = testing::makeLeaf(authority, testing::kLoopbackNames);
    FakeQuroServer server(FakeQuroServer::TlsIdentity{leaf, {authority}});
    server.route("GET", "/quro/System/Info", ok());
    auto session = makeSession();

    manager.setTrustStatus(CertificateManager::trusted, certificateOf(authority), kServerHost);
    HttpResult authorityTrusted = fetch(*session, server);
    ASSERT_TRUE(authorityTrusted.error) << "the authority's decision does not count";
    EXPECT_EQ(authorityTrusted.error->code, HttpErrorCode::serverCertificateUntrusted);
    // Two certificates reached the delegate: the leaf and the authority the server sent with it.
    EXPECT_EQ(delegate->lastChainLength.load(), 2u);

    manager.setTrustStatus(CertificateManager::trusted, certificateOf(leaf), kServerHost);
    HttpResult leafTrusted = fetch(*session, server);
    EXPECT_FALSE(leafTrusted.error) << describe(leafTrusted);
}

/// The authority stands for a public root: the session trusts it, so its chains fail only where
/// the server certificate does not name the host.
TEST_F(CertificateTrustTest, ADecisionForAChainFailingOnTheNameCoversThatServerOnThatHostOnly) {
    TestIdentity root = testing::makeAuthority("Quro Public Root");
    TestIdentity leaf = testing::makeLeaf(root, {"DNS:media.example"});
    FakeQuroServer server(FakeQuroServer::TlsIdentity{leaf, {root}});
    FakeQuroServer neighbour(FakeQuroServer::TlsIdentity{testing::makeLeaf(root, {"DNS:media.example"}), {root}});
    server.route("GET", "/quro/System/Info", ok());
    neighbour.route("GET", "/quro/System/Info", ok());
    auto session = makeSession(root.certificatePem());

    // The first way stores a decision for the leaf on `kServerHost`; the other is explained below.
    const auto decide = [&](const std::string& how) {
        if (how == "decided here")
            manager.setTrustStatus(CertificateManager::trusted, certificateOf(leaf), kServerHost);
        else
            // How earlier builds stored it: under the chain's last certificate, without a host.
            platform::TrustStore::setValue(*manager.publicKeyforCertificate(certificateOf(root), nullptr),
                                           CertificateManager::trusted);
    };
    // Each pass makes its own `TestDataRoot` inside the loop. The first fetch of each pass must
    // fail, so the pass starts with no decision in effect.
    for (const std::string how : {"decided here", "stored by an earlier build"}) {
        SCOPED_TRACE(how);
        testing::TestDataRoot freshDecisions;
        ASSERT_TRUE(fetch(*session, server).error);
        decide(how);

        HttpResult own = fetch(*session, server);
        EXPECT_FALSE(own.error) << describe(own);
        HttpResult otherServer = fetch(*session, neighbour);
        ASSERT_TRUE(otherServer.error) << "another certificate under the same root";
        EXPECT_EQ(otherServer.error->code, HttpErrorCode::serverCertificateUntrusted);
        HttpResult otherHost = testing::runHttpTask(*session, server.baseUrl("localhost") + "/quro/System/Info");
        ASSERT_TRUE(otherHost.error) << "the same certificate on another host";
        EXPECT_EQ(otherHost.error->code, HttpErrorCode::serverCertificateUntrusted);
        HttpResult ownAgain = fetch(*session, server);
        EXPECT_FALSE(ownAgain.error) << describe(ownAgain);
    }
    // Across both passes the neighbour was always refused during the handshake, so no request
    // reached it.
    EXPECT_EQ(neighbour.requestCount(), 0u);
}

// The session anchors the authority, and both certificates carry stored rejections. The request
// still succeeds, so a chain that validates against the anchors is accepted without reading
// decisions. The challenge count shows the delegate was still asked.
TEST_F(CertificateTrustTest, TrustedChainIsAcceptedWithoutReadingDecisions) {
    TestIdentity authority = testing::makeAuthority("Quro Trusted Authority");
    TestIdentity leaf = testing::makeLeaf(authority, testing::kLoopbackNames);
    FakeQuroServer server(FakeQuroServer::TlsIdentity{leaf, {authority}});
    server.route("GET", "/quro/System/Info", ok());
    manager.setTrustStatus(CertificateManager::rejected, certificateOf(authority), kServerHost);
    manager.setTrustStatus(CertificateManager::rejected, certificateOf(leaf), kServerHost);

    auto session = makeSession(authority.certificatePem());
    HttpResult result = fetch(*session, server);
    EXPECT_FALSE(result.error) << describe(result);
    EXPECT_GE(delegate->challenges.load(), 1);
}

TEST_F(CertificateTrustTest, TrustedChainForAnotherHostNameIsRefused) {
    TestIdentity authority = testing::makeAuthority("Quro Trusted Authority");
    TestIdentity leaf = testing::makeLeaf(authority, {"DNS:media.example", "IP:192.0.2.7"});
    FakeQuroServer server(FakeQuroServer::TlsIdentity{leaf, {authority}});
    server.route("GET", "/quro/System/Info", ok());

    auto session = makeSession(authority.certificatePem());
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        HttpResult result = testing::runHttpTask(*session, server.baseUrl(host) + "/quro/System/Info");
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->code, HttpErrorCode::serverCertificateUntrusted);
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// Calls a plain `DefaultURLSessionDelegate` directly with hand-built challenges. The fixture's
// counting delegate is not involved.
TEST_F(CertificateTrustTest, OtherChallengesGetTheDefaultHandling) {
    DefaultURLSessionDelegate plain;
    auto session = makeSession();
    platform::AuthenticationChallenge basic{{"127.0.0.1", 443, platform::AuthenticationMethod::httpBasic, nullptr}};
    std::optional<platform::AuthChallengeDisposition> answer;
    // Starts as `true` so that the `false` check below shows the handler ran and was given no
    // credential.
    bool gotCredential = true;
    plain.URLSession(*session, basic, [&](platform::AuthChallengeDisposition disposition, std::optional<platform::Credential> credential) {
        answer = disposition;
        gotCredential = credential.has_value();
    });
    EXPECT_EQ(answer, platform::AuthChallengeDisposition::performDefaultHandling);
    EXPECT_FALSE(gotCredential);

    // A server-trust challenge that carries no trust object also gets default handling.
    platform::AuthenticationChallenge noTrust{{"127.0.0.1", 443, platform::AuthenticationMethod::serverTrust, nullptr}};
    plain.URLSession(*session, noTrust, [&](platform::AuthChallengeDisposition disposition, std::optional<platform::Credential>) {
        answer = disposition;
    });
    EXPECT_EQ(answer, platform::AuthChallengeDisposition::performDefaultHandling);
}

// `defaultSession` returns the same pointer each time, and its delegate is a
// `DefaultURLSessionDelegate`. Decisions stored through the manager therefore apply to it as well.
TEST_F(CertificateTrustTest, SharedSessionIsOneAndAppliesTheDecisions) {
    auto shared = NSURLSession::defaultSession();
    EXPECT_EQ(shared, NSURLSession::defaultSession());
    EXPECT_NE(std::dynamic_pointer_cast<DefaultURLSessionDelegate>(shared->delegate()), nullptr);

    TestIdentity identity = testing::makeSelfSigned(testing::kLoopbackNames);
    FakeQuroServer server(FakeQuroServer::TlsIdentity{identity, {}});
    server.route("GET", "/quro/System/Info", ok());
    ASSERT_TRUE(fetch(*shared, server).error);
    manager.setTrustStatus(CertificateManager::trusted, certificateOf(identity), kServerHost);
    HttpResult trusted = fetch(*shared, server);
    EXPECT_FALSE(trusted.error) << describe(trusted);
}

} // namespace
} // namespace quro
