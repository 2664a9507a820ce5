// The real clock: timers fire on the main context. Waits are bounded generously and only say when
// to give up; nothing asserts how long a timer took.
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using quro::platform::GLibScheduler;
using quro::platform::MainQueue;
using quro::platform::TimerHandle;

namespace {

// Iterates the main context until a timer scheduled after the others has fired, so that every
// earlier timer has had its chance.
void runPast(GLibScheduler& scheduler, std::chrono::milliseconds delay) {
    // The sentinel timer is scheduled last and with a longer delay, so runUntil keeps the main
    // context turning past every shorter timer.
    bool sentinel = false;
    scheduler.schedule(delay, [&] { sentinel = true; });
    // An ASSERT in a void helper only returns from runPast, but the failure is still recorded
    // against the calling test.
    ASSERT_TRUE(MainQueue::runUntil([&] { return sentinel; }));
}

} // namespace

TEST(GLibScheduler, OneShotTimerFiresOnceOnTheMainThread) {
    GLibScheduler scheduler;
    int count = 0;
    bool onMain = false;
    // The callback records whether it ran on the main thread, since timers are delivered through
    // the main context.
    TimerHandle timer = scheduler.schedule(5ms, [&] {
        ++count;
        onMain = MainQueue::isMainThread();
    });
    EXPECT_TRUE(timer.isActive());
    ASSERT_TRUE(MainQueue::runUntil([&] { return count > 0; }));
    // Running on past 30 ms gives a second, unwanted firing time to show up in count.
    runPast(scheduler, 30ms);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(onMain);
    // A one-shot handle reports inactive once its callback has run.
    EXPECT_FALSE(timer.isActive());
}

TEST(GLibScheduler, CancelledTimersNeverFire) {
    struct Case {
        const char* name;
        bool fromOtherThread;
    };
    // Cancelling from a worker thread must stop the timer just as surely as cancelling on the main
    // thread.
    for (const Case& testCase : {Case{"main thread", false}, Case{"other thread", true}}) {
        SCOPED_TRACE(testCase.name);
        GLibScheduler scheduler;
        std::atomic<bool> fired{false};
        TimerHandle timer = scheduler.schedule(5ms, [&] { fired = true; });
        if (testCase.fromOtherThread)
            std::thread([&] { timer.cancel(); }).join();
        else
            timer.cancel();
        // A second cancel on a handle that is already cancelled must change nothing.
        timer.cancel();
        EXPECT_FALSE(timer.isActive());
        runPast(scheduler, 30ms);
        EXPECT_FALSE(fired);
    }
}

TEST(GLibScheduler, RepeatingTimerRunsUntilItCancelsItself) {
    GLibScheduler scheduler;
    int ticks = 0;
    // The handle is declared before scheduling so that the callback can capture it by reference
    // and cancel itself on its third tick.
    TimerHandle ticker;
    ticker = scheduler.scheduleRepeating(2ms, [&] {
        if (++ticks == 3)
            ticker.cancel();
    });
    ASSERT_TRUE(MainQueue::runUntil([&] { return ticks >= 3; }));
    runPast(scheduler, 30ms);
    EXPECT_EQ(ticks, 3);
}

// A throw on the first tick must be caught and logged under the Scheduler category without ending
// the repeating timer; reaching a second tick proves that it kept going.
TEST(GLibScheduler, RepeatingTimerThatThrowsIsLoggedAndKeepsTicking) {
    quro::platform::ScopedLogCapture capture;
    GLibScheduler scheduler;
    int ticks = 0;
    TimerHandle ticker = scheduler.scheduleRepeating(2ms, [&] {
        if (++ticks == 1)
            throw std::runtime_error("tick failure");
    });
    ASSERT_TRUE(MainQueue::runUntil([&] { return ticks >= 2; }));
    ticker.cancel();
    const auto lines = capture.sink().messages("Scheduler");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("tick failure"), std::string::npos);
}

// now() must fall between two steady_clock readings taken around it.
TEST(GLibScheduler, NowIsTheSteadyClock) {
    GLibScheduler scheduler;
    const auto before = std::chrono::steady_clock::now();
    const auto now = scheduler.now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, std::chrono::steady_clock::now());
}
