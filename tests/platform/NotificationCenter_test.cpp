/*
 * Tests NotificationCenter. Observers of a posted name are called in registration order on the
 * posting thread, and they receive the object and userInfo as std::any. Removing an observer
 * during a post affects only observers not yet called. Observers may add observers and post
 * reentrantly. An ObserverToken removes its observer when destroyed or reset, and ownership moves
 * with it. postOnMainQueue delays delivery until the main queue drains. A child process checks
 * that exiting with a live static token still ends with status 0.
 */
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using quro::platform::MainQueue;
using quro::platform::Notification;
using quro::platform::NotificationCenter;
using quro::platform::ObserverToken;

namespace {

class NotificationCenterTest : public ::testing::Test {
protected:
    // Registers an observer that logs its label into calls, and returns the id for removal.
    NotificationCenter::ObserverId observeAs(const std::string& observer, const std::string& name = "ping") {
        return center.addObserver(name, [this, observer](const Notification&) { calls.push_back(observer); });
    }

    NotificationCenter center;
    std::vector<std::string> calls;
};

} // namespace

TEST_F(NotificationCenterTest, DeliversToObserversOfTheNameInRegistrationOrder) {
    observeAs("first");
    observeAs("other name", "pong");
    observeAs("second");
    std::string sender;
    std::string value;
    center.addObserver("ping", [&](const Notification& notification) {
        // any_cast throws on a type mismatch, which is why the post wraps both values in
        // std::string rather than passing bare literals.
        sender = std::any_cast<std::string>(notification.object);
        value = std::any_cast<std::string>(notification.userInfo.at("key"));
    });

    center.post({"ping", std::string("sender"), {{"key", std::string("value")}}});
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(sender, "sender");
    EXPECT_EQ(value, "value");
}

TEST_F(NotificationCenterTest, RemovalDuringAPostTakesEffectForObserversNotYetCalled) {
    struct Case {
        const char* name;
        // Indexes the observers a, b and c.
        int removedIndex; // of the observers a, b, c; b does the removing
        std::vector<std::string> firstPost;
        std::vector<std::string> secondPost;
    };
    // "a" has already run when it is removed, so only the second post loses it. "b" removing
    // itself still lets "c" run, and "c" is skipped at once because it had not been called yet.
    const std::vector<Case> cases = {
        {"removes an earlier observer", 0, {"a", "b", "c"}, {"b", "c"}},
        {"removes itself", 1, {"a", "b", "c"}, {"a", "c"}},
        {"removes a later observer", 2, {"a", "b"}, {"a", "b"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        NotificationCenter local;
        std::vector<std::string> seen;
        // Sized before registering, so b's lambda reads ids by reference after all three are
        // filled in.
        std::vector<NotificationCenter::ObserverId> ids(3);
        ids[0] = local.addObserver("ping", [&](const Notification&) { seen.push_back("a"); });
        ids[1] = local.addObserver("ping", [&](const Notification&) {
            seen.push_back("b");
            local.removeObserver(ids[testCase.removedIndex]);
        });
        ids[2] = local.addObserver("ping", [&](const Notification&) { seen.push_back("c"); });

        local.post({"ping"});
        EXPECT_EQ(seen, testCase.firstPost);
        seen.clear();
        local.post({"ping"});
        EXPECT_EQ(seen, testCase.secondPost);
    }
}

TEST_F(NotificationCenterTest, ObserversMayAddObserversAndPostReentrantly) {
    bool added = false;
    center.addObserver("ping", [&](const Notification&) {
        calls.push_back("adder");
        // exchange adds "added" only on the first call. An observer added during a post is not
        // called in that post, but it is called in the next one, after the reentrant pong.
        if (!std::exchange(added, true))
            observeAs("added");
        center.post({"pong"});
    });
    observeAs("pong observer", "pong");

    center.post({"ping"});
    EXPECT_EQ(calls, (std::vector<std::string>{"adder", "pong observer"}));
    calls.clear();
    center.post({"ping"});
    EXPECT_EQ(calls, (std::vector<std::string>{"adder", "pong observer", "added"}));
}

TEST_F(NotificationCenterTest, RemovingUnknownOrRemovedObserversIsHarmless) {
    const auto id = observeAs("gone");
    center.removeObserver(id);
    center.removeObserver(id);
    // An id never handed out.
    center.removeObserver(987654);
    center.post({"ping"});
    EXPECT_TRUE(calls.empty());
}

TEST_F(NotificationCenterTest, TokenRemovesItsObserverWhenDestroyedAndMovesOwnership) {
    ObserverToken outer;
    {
        ObserverToken token = center.observe("ping", [&](const Notification&) { calls.push_back("token"); });
        center.post({"ping"});
        // After the move, destroying the emptied token at the end of the scope leaves the observer
        // registered, so the second post still reaches it.
        outer = std::move(token);
    }
    center.post({"ping"});
    EXPECT_EQ(calls, (std::vector<std::string>{"token", "token"}));
    // reset removes the observer, so the third post calls nothing.
    outer.reset();
    center.post({"ping"});
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(NotificationCenterTest, PostCallsObserversOnThePostingThread) {
    std::thread::id observedOn;
    center.addObserver("ping", [&](const Notification&) { observedOn = std::this_thread::get_id(); });
    std::thread::id poster;
    std::thread([&] {
        poster = std::this_thread::get_id();
        center.post({"ping"});
    }).join();
    // Delivery happens synchronously inside post on the poster's thread.
    EXPECT_EQ(observedOn, poster);
}

TEST(NotificationCenter, PostOnMainQueueDeliversOnTheMainThreadOnlyWhenDrained) {
    auto& center = NotificationCenter::defaultCenter();
    // defaultCenter returns the same instance each time.
    EXPECT_EQ(&center, &NotificationCenter::defaultCenter());
    std::atomic<int> calls{0};
    bool onMain = false;
    ObserverToken token = center.observe("mainPing", [&](const Notification&) {
        ++calls;
        onMain = MainQueue::isMainThread();
    });

    std::thread([&] { center.postOnMainQueue({"mainPing"}); }).join();
    // Posting from another thread only queues; nothing is delivered until main drains.
    EXPECT_EQ(calls.load(), 0);
    ASSERT_TRUE(MainQueue::drain());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(onMain);
}

namespace {

// A token made before the default center was first used ends after it in the exit handlers.
ObserverToken& tokenMadeFirst() {
    // Built on the first call, which comes before observeUntilExit first touches defaultCenter.
    static ObserverToken token;
    return token;
}

void observeUntilExit(const std::vector<std::string>&) {
    auto& token = tokenMadeFirst();
    token = NotificationCenter::defaultCenter().observe("ping", [](const Notification&) {});
    NotificationCenter::defaultCenter().post(Notification("ping"));
    // std::exit runs static destructors, so the token's cleanup runs at exit. A crash there would
    // show as a signal or a nonzero status.
    std::exit(0);
}

// Registered during static initialisation, and the test below asserts the registration succeeded.
const bool observerChildRegistered = quro::testing::registerChildMain("observe-until-exit", observeUntilExit);

} // namespace

TEST(DefaultNotificationCenter, OutlivesTheObserversThatRemoveThemselvesAtExit) {
    ASSERT_TRUE(observerChildRegistered);
    // startChild runs the registered function by name in a new process and returns -1 on failure.
    const pid_t child = quro::testing::startChild("observe-until-exit", {});
    ASSERT_NE(child, -1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A crash during exit handlers shows as termination by signal rather than a normal exit.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
