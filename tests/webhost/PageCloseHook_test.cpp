/*
 * Checks that PageCloseHook keeps a window open until the page has answered the close, or until
 * kLongestWait has passed on a manual scheduler. ClosingWindow records, in order, when the page is
 * told and when the window closes, and it either answers inside the tell call or keeps the answer
 * for the test to run later. The first stay-open query tells the page and returns true. The window
 * then closes exactly once, on the answer or on the time-out, and a time-out logs. Once the window
 * is closed, queries return false, and late answers or timers close nothing more.
 */
#include "webhost/PageCloseHook.h"

#include "platform/Log.h"
#include "platform/ManualScheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quro {
namespace {

using namespace std::chrono_literals;

/// A window whose page answers the close when the test says so; what happens is written down in
/// order.
struct ClosingWindow {
    platform::ManualScheduler scheduler;
    std::vector<std::string> events;
    std::vector<std::function<void()>> answers;
    bool pageAnswersAtOnce = false;

    // The environment holds the call that tells the page, passing it the answer callback, then the
    // call that closes the window, then the scheduler whose timer bounds the wait.
    PageCloseHook hook{PageCloseHook::Environment{
        [this](std::function<void()> ran) {
            events.push_back("page told");
            if (pageAnswersAtOnce)
                ran();
            else
                answers.push_back(std::move(ran));
        },
        [this] { events.push_back("closed"); },
        &scheduler}};
};

TEST(PageCloseHook, TheWindowStaysUntilThePageRanItsHookAndClosesOnce) {
    // Each case sets whether the page answers inside the tell call or later, and how long the
    // clock runs first. For example, "answered later" runs 499ms and then answers; "never
    // answered" runs kLongestWait minus 1ms and then 1ms more, which reaches the time-out exactly.
    const struct {
        const char* name;
        bool answersAtOnce;
        bool answersLater;
        std::chrono::milliseconds waited;
    } cases[] = {
        {"answered later", false, true, 500ms},
        {"answered at once", true, false, 0ms},
        {"never answered", false, false, PageCloseHook::kLongestWait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedLogCapture logs;
        ClosingWindow window;
        window.pageAnswersAtOnce = c.answersAtOnce;
        EXPECT_TRUE(window.hook.windowShouldStayOpen());
        if (!c.answersAtOnce) {
            // A second query while the hook is waiting still returns true and does not tell the
            // page again; the events check below shows a single "page told".
            EXPECT_TRUE(window.hook.windowShouldStayOpen()) << "a second request while waiting";
            window.scheduler.advance(c.waited - 1ms);
            EXPECT_EQ(window.events, std::vector<std::string>{"page told"});
        }
        if (c.answersLater) {
            ASSERT_EQ(window.answers.size(), 1u);
            window.answers.front()();
        } else {
            window.scheduler.advance(1ms);
        }
        EXPECT_EQ(window.events, (std::vector<std::string>{"page told", "closed"}));
        // After closing, the query returns false without telling the page again.
        EXPECT_FALSE(window.hook.windowShouldStayOpen()) << "closing: the window may go";

        // Runs past any pending timer and replays every kept answer, to show that neither closes
        // the window a second time.
        window.scheduler.advance(PageCloseHook::kLongestWait);
        for (auto& answer : window.answers)
            answer();
        EXPECT_EQ(window.events, (std::vector<std::string>{"page told", "closed"})) << "closed once";
        // Only the case where no answer ever comes reaches the time-out and logs.
        EXPECT_EQ(logs.sink().contains("The page did not answer the close in time; closing the window"),
                  !c.answersAtOnce && !c.answersLater);
    }
}

// The hook is destroyed while it waits. The kept answer and the pending timer must then close
// nothing.
TEST(PageCloseHook, AnAnswerAfterTheHookIsGoneIsIgnored) {
    std::function<void()> ran;
    platform::ManualScheduler scheduler;
    int closes = 0;
    {
        PageCloseHook hook(PageCloseHook::Environment{[&](std::function<void()> answer) { ran = std::move(answer); },
                                                      [&] { ++closes; }, &scheduler});
        EXPECT_TRUE(hook.windowShouldStayOpen());
    }
    // Running the answer after the hook is gone leaves closes at 0, as does the timer below.
    ran();
    scheduler.advance(PageCloseHook::kLongestWait);
    EXPECT_EQ(closes, 0);
}

} // namespace
} // namespace quro
