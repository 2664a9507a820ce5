/*
 * Checks WeakHttpSessionDelegate, which forwards session callbacks to a delegate it does not keep
 * alive. While the delegate lives, its answers pass through. Once the delegate is gone, challenges
 * are cancelled and other callbacks must still be callable.
 */
#include "platform/WeakHttpSessionDelegate.h"

#include <gtest/gtest.h>

namespace quro::platform {
namespace {

/// Refuses every server and counts the end-of-events calls it gets.
class Refusing : public HttpSessionDelegate {
public:
    // Answers at once, so the caller can read the disposition right after the call.
    void URLSession(HttpSession&, const AuthenticationChallenge&, ChallengeCompletion completionHandler) override {
        completionHandler(AuthChallengeDisposition::rejectProtectionSpace, std::nullopt);
    }
    void URLSessionDidFinishEventsForBackgroundURLSession(HttpSession&) override { ++finishedEvents; }

    int finishedEvents = 0;
};

TEST(WeakHttpSessionDelegate, PassesCallbacksOnWhileTheDelegateLivesAndCancelsChallengesOnceItIsGone) {
    auto delegate = std::make_shared<Refusing>();
    auto forwarder = std::make_shared<WeakHttpSessionDelegate>(delegate);
    auto session = HttpSession::make(HttpSessionConfiguration::defaultSessionConfiguration(), forwarder);
    // The handler stores the disposition synchronously, and an empty result would mean it was
    // never called.
    const auto answer = [&] {
        std::optional<AuthChallengeDisposition> disposition;
        forwarder->URLSession(*session, AuthenticationChallenge{}, [&](AuthChallengeDisposition given, auto) { disposition = given; });
        return disposition;
    };

    EXPECT_EQ(answer(), AuthChallengeDisposition::rejectProtectionSpace);
    forwarder->URLSessionDidFinishEventsForBackgroundURLSession(*session);
    EXPECT_EQ(delegate->finishedEvents, 1);

    // The weak pointer shows that neither the session nor the forwarder holds a strong reference.
    std::weak_ptr<Refusing> gone = delegate;
    delegate.reset();
    EXPECT_TRUE(gone.expired()) << "the session and its forwarder do not keep the delegate alive";
    EXPECT_EQ(answer(), AuthChallengeDisposition::cancelAuthenticationChallenge);
    forwarder->URLSessionDidFinishEventsForBackgroundURLSession(*session);
}

} // namespace
} // namespace quro::platform
