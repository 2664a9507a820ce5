#include "webhost/BackgroundFetch.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "support/RecordingPage.h"

#include <gtest/gtest.h>

namespace quro {
namespace {

using namespace std::chrono_literals;
using Result = BackgroundFetchResult;

class BackgroundFetchTest : public ::testing::Test {
protected:
    // Refresh availability is fixed when the fetch is made. Being in the background is read from
    // `inBackground` at each call, so a test can flip it later. Each periodic start bumps
    // `periodicStarts`. Timers run on `clock`, which moves only when a test advances it.
    BackgroundFetch& make(bool refreshAvailable = true) {
        fetch = std::make_unique<BackgroundFetch>(
            page, BackgroundFetch::Environment{[refreshAvailable] { return refreshAvailable; },
                                               [this] { return inBackground; }, [this] { ++periodicStarts; },
                                               &clock});
        return *fetch;
    }

    // Delivers `body` as the page's "backgroundFetch" script message, the way a page would send
    // it.
    void post(const json::Value& body) { fetch->userContentController({"backgroundFetch", body, ""}); }

    /// Starts a fetch whose results are collected in `results`.
    void start() {
        fetch->performBackgroundFetch([this](Result result) { results.push_back(result); });
    }

    platform::ScopedLogCapture logs;
    platform::ManualScheduler clock;
    testing::RecordingPage page;
    std::unique_ptr<BackgroundFetch> fetch;
    bool inBackground = false;
    int periodicStarts = 0;
    std::vector<Result> results;
};

TEST_F(BackgroundFetchTest, AConfiguredPageIsCalledAndItsFinishEndsTheFetch) {
    make();
    post({{"command", "configure"}, {"callback", "onFetch"}, {"failureCallback", "onNoFetch"}});
    // Configuring takes effect only through the main queue, so the periodic start is counted only
    // after it has drained.
    ASSERT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(periodicStarts, 1);

    struct Case {
        json::Value finish;
        Result result;
    };
    // Only a true or non-zero number ends the fetch with NewData. False, a missing or null result,
    // zero and the string "true" all end it with Failed.
    const std::vector<Case> cases = {
        {{{"command", "finish"}, {"result", true}}, Result::NewData},
        {{{"command", "finish"}, {"result", false}}, Result::Failed},
        {{{"command", "finish"}}, Result::Failed},
        {{{"command", "finish"}, {"result", nullptr}}, Result::Failed},
        {{{"command", "finish"}, {"result", 1}}, Result::NewData},
        {{{"command", "finish"}, {"result", 0.5}}, Result::NewData},
        {{{"command", "finish"}, {"result", 0}}, Result::Failed},
        {{{"command", "finish"}, {"result", "true"}}, Result::Failed},
    };
    for (const auto& c : cases) {
        results.clear();
        page.clear();
        // Each start calls the configured callback in the page once, with no arguments.
        start();
        EXPECT_EQ(page.scripts(), std::vector<std::string>{"onFetch();"});
        post(c.finish);
        EXPECT_EQ(results, std::vector<Result>{c.result}) << c.finish.dump();
    }
    EXPECT_TRUE(logs.sink().contains("Background Fetch started: calling onFetch();"));
    EXPECT_TRUE(logs.sink().contains("Background Fetch completed with status: 2"));
}

// A fetch that starts while the application is in the background holds its finish for a 5 s boot
// buffer. At 4999 ms nothing has reached the completion, and the result arrives at exactly 5000
// ms.
TEST_F(BackgroundFetchTest, AFetchThatFoundTheApplicationInTheBackgroundEndsAfterTheBootBuffer) {
    make();
    fetch->configureCallback("onFetch", "onNoFetch");
    ASSERT_TRUE(platform::MainQueue::drain()) << "no queued start may outlive the fixture";
    inBackground = true;
    start();
    EXPECT_TRUE(fetch->launchedInBackground());
    post({{"command", "finish"}, {"result", true}});
    clock.advance(4999ms);
    EXPECT_TRUE(results.empty());
    clock.advance(1ms);
    EXPECT_EQ(results, std::vector<Result>{Result::NewData});
    EXPECT_FALSE(fetch->launchedInBackground());

    // A second finish while buffered ends the fetch at once with its own result.
    results.clear();
    // A second finish during the buffer cancels it and delivers its own result at once. Advancing
    // the clock afterwards delivers nothing more.
    start();
    post({{"command", "finish"}, {"result", true}});
    post({{"command", "finish"}, {"result", false}});
    EXPECT_EQ(results, std::vector<Result>{Result::Failed});
    EXPECT_FALSE(fetch->bootBufferPending());
    clock.advance(10s);
    EXPECT_EQ(results.size(), 1u) << "the cancelled buffer does not finish again";
}

// With no callback configured, a start answers NoData at once and touches the page. A later finish
// has no completion to end, so it only logs.
TEST_F(BackgroundFetchTest, WithoutACallbackOrAFetchNothingWaits) {
    make();
    start();
    EXPECT_EQ(results, std::vector<Result>{Result::NoData});
    EXPECT_TRUE(page.scripts().empty());

    post({{"command", "finish"}, {"result", true}});
    EXPECT_TRUE(logs.sink().contains("Background Fetch completion handler is nil. No fetch event to finish"));
}

// When refresh is unavailable, configuring calls the failure function in the page and starts no
// periodic fetch. Later starts answer NoData.
TEST_F(BackgroundFetchTest, UnavailableRefreshCallsThePagesFailureFunction) {
    make(false);
    post({{"command", "configure"}, {"callback", "onFetch"}, {"failureCallback", "onNoFetch"}});
    ASSERT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(page.scripts(), std::vector<std::string>{"onNoFetch();"});
    EXPECT_TRUE(logs.sink().contains("Background Fetch unavailable: calling onNoFetch();"));
    EXPECT_EQ(periodicStarts, 0);
    start();
    EXPECT_EQ(results, std::vector<Result>{Result::NoData});
}

TEST_F(BackgroundFetchTest, NamesThatAreNotPlainFunctionNamesAreRefused) {
    make();
    // Script text, an empty name, a dotted path and a name starting with a digit are each tried in
    // both fields, paired with a good name. No configure may take hold, so no start reaches the
    // page.
    for (const char* name : {"x();alert(1)", "", "a.b", "1abc"}) {
        post({{"command", "configure"}, {"callback", name}, {"failureCallback", "ok"}});
        post({{"command", "configure"}, {"callback", "ok"}, {"failureCallback", name}});
    }
    ASSERT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(periodicStarts, 0);
    start();
    EXPECT_EQ(results, std::vector<Result>{Result::NoData});
    EXPECT_TRUE(page.scripts().empty());
}

} // namespace
} // namespace quro
