/*
 * Tests how an HttpSession hands server-trust challenges to its delegate and obeys the answer, and
 * how a redirect from HTTPS to plain HTTP strips the authorization field. ScriptedDelegate answers
 * every challenge with one fixed disposition and records each challenge under a mutex, so the test
 * thread can read them while the session's callbacks write them. The first test crosses two
 * trust-anchor settings with three dispositions and checks both the task's outcome and what the
 * challenge carried. The second test sends a request with the authorization field to a self-signed
 * server that redirects to a plain server.
 */
#include "platform/HttpSession.h"

#include "support/FakeQuroServer.h"
#include "support/RunHttpTask.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <mutex>

namespace quro::platform {
namespace {

using testing::FakeQuroServer;
using testing::FakeReply;
using testing::runHttpTask;

/// Answers every server-trust challenge the same way and keeps what it was asked.
class ScriptedDelegate : public HttpSessionDelegate {
public:
    // The disposition is fixed for the object's whole life, so every challenge in a session gets
    // the same answer.
    explicit ScriptedDelegate(AuthChallengeDisposition disposition) : disposition_(disposition) {}

    // Records the challenge before answering, so the test can still inspect it when the answer
    // makes the task fail. Only useCredential passes a credential, built from the server's own
    // trust object; every other disposition passes none.
    void URLSession(HttpSession&, const AuthenticationChallenge& didReceiveChallenge, ChallengeCompletion completionHandler) override {
        {
            std::lock_guard lock(mutex_);
            challenges_.push_back(didReceiveChallenge);
        }
        const auto& trust = didReceiveChallenge.protectionSpace.serverTrust;
        if (disposition_ == AuthChallengeDisposition::useCredential)
            completionHandler(disposition_, Credential::forTrust(trust));
        else
            completionHandler(disposition_, std::nullopt);
    }

    // Returns a copy taken under the lock, so the caller never reads the vector while a callback
    // is appending to it.
    std::vector<AuthenticationChallenge> challenges() const {
        std::lock_guard lock(mutex_);
        return challenges_;
    }

private:
    const AuthChallengeDisposition disposition_;
    mutable std::mutex mutex_;
    std::vector<AuthenticationChallenge> challenges_;
};

// Each case sets two things: whether the session's anchors include the authority that signed the
// leaf (evaluates), and what the delegate answers (accepted). An untrusted chain with
// useCredential is still accepted because the delegate vouches for it, while a trusted chain whose
// challenge is cancelled fails.
TEST(HttpSessionTrust, ChallengeCarriesTheTlsVerdictTheChainAndTheHost) {
    auto authority = testing::makeAuthority("Quro Session Authority");
    auto leaf = testing::makeLeaf(authority, testing::kLoopbackNames);
    FakeQuroServer server(FakeQuroServer::TlsIdentity{leaf, {authority}});
    server.route("GET", "/ping", FakeReply(200, "pong"));

    struct Case {
        const char* name;
        std::string anchors;
        AuthChallengeDisposition disposition;
        bool evaluates;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"untrusted, default handling", "", AuthChallengeDisposition::performDefaultHandling, false, false},
        {"untrusted, credential", "", AuthChallengeDisposition::useCredential, false, true},
        {"trusted, default handling", authority.certificatePem(), AuthChallengeDisposition::performDefaultHandling, true, true},
        {"trusted, cancelled", authority.certificatePem(), AuthChallengeDisposition::cancelAuthenticationChallenge, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto delegate = std::make_shared<ScriptedDelegate>(c.disposition);
        HttpSessionConfiguration configuration;
        // An empty anchor string leaves the signing authority unknown, so evaluating the chain
        // fails.
        configuration.trustAnchorsPem = c.anchors;
        auto session = HttpSession::make(configuration, delegate);
        HttpResult result = runHttpTask(*session, server.baseUrl() + "/ping");
        EXPECT_EQ(!result.error, c.accepted) << (result.error ? result.error->detail : "");
        if (!c.accepted) {
            ASSERT_TRUE(result.error);
            // Both refusals, default handling of an untrusted chain and a cancelled challenge,
            // surface as the same serverCertificateUntrusted code.
            EXPECT_EQ(result.error->code, HttpErrorCode::serverCertificateUntrusted);
        }
        auto challenges = delegate->challenges();
        ASSERT_FALSE(challenges.empty());
        const auto& space = challenges.front().protectionSpace;
        EXPECT_EQ(space.authenticationMethod, AuthenticationMethod::serverTrust);
        EXPECT_EQ(space.host, "127.0.0.1");
        EXPECT_EQ(space.port, server.port());
        ASSERT_TRUE(space.serverTrust);
        EXPECT_EQ(space.serverTrust->evaluate(), c.evaluates);
        // The server presents leaf and authority, so the chain holds exactly two certificates,
        // leaf first.
        ASSERT_EQ(space.serverTrust->certificateCount(), 2u);
        EXPECT_EQ(space.serverTrust->certificateAtIndex(0).der(), Certificate(leaf.certificate.get()).der());
        EXPECT_EQ(space.serverTrust->certificateAtIndex(1).der(), Certificate(authority.certificate.get()).der());
    }
}

TEST(HttpSessionTrust, RedirectFromHttpsToHttpDropsTheAuthorizationFields) {
    // The self-signed server is configured with no extra chain. The delegate's useCredential
    // answer lets it be accepted without any trust anchors.
    FakeQuroServer secure(FakeQuroServer::TlsIdentity{testing::makeSelfSigned(testing::kLoopbackNames), {}});
    FakeQuroServer plain;
    plain.route("GET", "/landing", FakeReply(200));
    secure.route("GET", "/moved", FakeReply(302).withHeader("Location", plain.baseUrl() + "/landing"));

    auto session = HttpSession::make({}, std::make_shared<ScriptedDelegate>(AuthChallengeDisposition::useCredential));
    HttpRequest request(secure.baseUrl() + "/moved");
    request.setValue("MediaBrowser Token=\"secret\"", "X-Quro-Authorization");
    HttpResult result = runHttpTask(*session, request);
    ASSERT_FALSE(result.error) << result.error->detail;
    ASSERT_EQ(plain.requestCount(), 1u);
    // The plain server saw exactly one request, and the authorization field set on the original
    // request did not reach it.
    EXPECT_FALSE(plain.requests().front().header("X-Quro-Authorization"));
}

} // namespace
} // namespace quro::platform
