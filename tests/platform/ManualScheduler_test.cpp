/*
 * Tests for ManualScheduler, a scheduler whose clock moves only when advance is called. Timers
 * that fall due within the advanced span fire in due-time order, with ties in scheduling order,
 * and each sees the clock at its own due time. Timeline pairs a scheduler with a log of
 * name-and-milliseconds firings, so the order and the times compare as one vector. The tests also
 * cover cancelling through TimerHandle, repeating timers, timers added by callbacks, exceptions
 * that stop advance, and ScopedManualScheduler swapping out Scheduler::shared.
 */
#include "platform/ManualScheduler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using quro::platform::ManualScheduler;
using quro::platform::Scheduler;
using quro::platform::ScopedManualScheduler;
using quro::platform::TimerHandle;

namespace {

// The defaulted equality lets EXPECT_EQ compare whole vectors, and operator<< prints a failure as,
// for example, "a@100".
struct Firing {
    std::string name;
    long long atMs; // since the scheduler's start
    bool operator==(const Firing&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Firing& firing) {
    return out << firing.name << "@" << firing.atMs;
}

// A manual clock that records which timer fired at which of its times.
struct Timeline {
    std::function<void()> record(std::string name) {
        // The callback captures this, so it appends to this Timeline's log with the time read from
        // this Timeline's scheduler.
        return [this, name = std::move(name)] { fired.push_back({name, elapsedMs()}); };
    }
    long long elapsedMs() const {
        // Measured from a default TimePoint; the cases expect a fresh scheduler advanced by N ms
        // to report N, so its clock starts there.
        return std::chrono::duration_cast<std::chrono::milliseconds>(scheduler.now() - Scheduler::TimePoint{}).count();
    }

    ManualScheduler scheduler;
    std::vector<Firing> fired;
};

// Inheriting Timeline lets fixture tests use scheduler, record and fired unqualified.
class ManualSchedulerTest : public ::testing::Test, protected Timeline {};

} // namespace

TEST(ManualScheduler, FiresDueTimersInDueOrderWithTiesInSchedulingOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, long long>> timers; // name, delay in ms
        long long advanceMs;
        std::vector<Firing> expected;
    };
    // In the ties case x, z and w share 200 ms and fire in scheduling order after y at 100. Zero
    // and negative delays both fire at 0 on advance(0), and a negative delay does not move the
    // clock back.
    const std::vector<Case> cases = {
        {"due order, not scheduling order", {{"c", 300}, {"a", 100}, {"b", 200}}, 300,
         {{"a", 100}, {"b", 200}, {"c", 300}}},
        {"ties keep scheduling order", {{"x", 200}, {"y", 100}, {"z", 200}, {"w", 200}}, 200,
         {{"y", 100}, {"x", 200}, {"z", 200}, {"w", 200}}},
        {"due exactly at the end fires", {{"edge", 200}}, 200, {{"edge", 200}}},
        {"later timers wait", {{"soon", 199}, {"late", 201}}, 200, {{"soon", 199}}},
        {"zero and negative delays fire on the next advance", {{"zero", 0}, {"negative", -50}}, 0,
         {{"zero", 0}, {"negative", 0}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh Timeline per case restarts the clock at zero and empties the log.
        Timeline timeline;
        for (const auto& [name, delay] : testCase.timers)
            timeline.scheduler.schedule(std::chrono::milliseconds(delay), timeline.record(name));
        // schedule never fires inline, not even with a zero or negative delay.
        EXPECT_TRUE(timeline.fired.empty()) << "nothing fires before advance";
        timeline.scheduler.advance(std::chrono::milliseconds(testCase.advanceMs));
        EXPECT_EQ(timeline.fired, testCase.expected);
        EXPECT_EQ(timeline.elapsedMs(), testCase.advanceMs);
    }
}

TEST_F(ManualSchedulerTest, CancelledTimersDoNotFireAndCancelIsIdempotent) {
    TimerHandle kept = scheduler.schedule(100ms, record("kept"));
    TimerHandle cancelled = scheduler.schedule(100ms, record("cancelled"));
    TimerHandle crossThread = scheduler.schedule(50ms, record("cross-thread"));
    // Three active timers; after cancelling one of them twice and another from a different thread,
    // one is left pending.
    EXPECT_EQ(scheduler.pendingCount(), 3u);

    cancelled.cancel();
    cancelled.cancel();
    std::thread([&] { crossThread.cancel(); }).join();
    EXPECT_FALSE(cancelled.isActive());
    EXPECT_EQ(scheduler.pendingCount(), 1u);

    scheduler.advance(1s);
    EXPECT_EQ(fired, (std::vector<Firing>{{"kept", 100}}));
    // Cancelling a spent handle and a default-constructed one must both do nothing.
    EXPECT_FALSE(kept.isActive()) << "a one-shot timer is spent once fired";
    kept.cancel();
    TimerHandle none;
    none.cancel();
    EXPECT_FALSE(none.isActive());
}

TEST_F(ManualSchedulerTest, TimerCancelledByAnEarlierCallbackInTheSameAdvanceDoesNotFire) {
    TimerHandle victim;
    // The first callback, at 100 ms, cancels a timer due at 200 ms within the same advance. The
    // handle is assigned before advance, and the lambda reads it by reference.
    scheduler.schedule(100ms, [&] { victim.cancel(); });
    victim = scheduler.schedule(200ms, record("victim"));
    scheduler.advance(300ms);
    EXPECT_TRUE(fired.empty());
}

TEST_F(ManualSchedulerTest, RepeatingTimersFireEveryIntervalUntilCancelled) {
    TimerHandle ticker = scheduler.scheduleRepeating(1000ms, record("tick"));
    scheduler.schedule(2000ms, record("once"));

    scheduler.advance(3500ms);
    // At 2000 ms tick comes before once because the ticker was scheduled first; the next tick is
    // due at 4000 ms, so it waits.
    EXPECT_EQ(fired, (std::vector<Firing>{{"tick", 1000}, {"tick", 2000}, {"once", 2000}, {"tick", 3000}}));
    EXPECT_TRUE(ticker.isActive());

    fired.clear();
    // 3500 + 500 lands exactly on the tick due at 4000 ms, and a timer due at the end fires.
    scheduler.advance(500ms);
    EXPECT_EQ(fired, (std::vector<Firing>{{"tick", 4000}}));

    ticker.cancel();
    fired.clear();
    scheduler.advance(5s);
    EXPECT_TRUE(fired.empty());
    // A cancelled repeating timer leaves nothing pending.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(ManualSchedulerTest, RepeatingTimerCanCancelItselfFromItsCallback) {
    int ticks = 0;
    TimerHandle ticker;
    ticker = scheduler.scheduleRepeating(100ms, [&] {
        // Ticks at 100, 200 and 300 ms; the third cancels, so none of the remaining 700 ms fires
        // it again.
        if (++ticks == 3)
            ticker.cancel();
    });
    scheduler.advance(1s);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(ticker.isActive());
}

TEST_F(ManualSchedulerTest, TimersScheduledByCallbacksFireInTheSameAdvanceWhenDue) {
    scheduler.schedule(100ms, [&] {
        fired.push_back({"first", elapsedMs()});
        scheduler.schedule(0ms, record("immediate"));
        scheduler.schedule(50ms, record("chained"));
        scheduler.schedule(500ms, record("beyond"));
    });
    scheduler.schedule(120ms, record("other"));

    scheduler.advance(200ms);
    // immediate, due at 100 + 0, fires before other at 120, and chained fires at 150. beyond, due
    // at 600, is past the 200 ms reached here.
    EXPECT_EQ(fired, (std::vector<Firing>{{"first", 100}, {"immediate", 100}, {"other", 120}, {"chained", 150}}));
    EXPECT_EQ(elapsedMs(), 200);

    fired.clear();
    scheduler.advance(400ms);
    // 200 + 400 reaches exactly 600, where beyond is due.
    EXPECT_EQ(fired, (std::vector<Firing>{{"beyond", 600}}));
}

TEST_F(ManualSchedulerTest, ExceptionFromACallbackLeavesAdvanceAtThatTimersDueTime) {
    scheduler.schedule(100ms, [] { throw std::runtime_error("timer failure"); });
    scheduler.schedule(300ms, record("after"));
    EXPECT_THROW(scheduler.advance(1s), std::runtime_error);
    // The clock stops at the throwing timer's due time of 100 ms. The 300 ms timer stays pending
    // and fires once a further 200 ms reaches it.
    EXPECT_EQ(elapsedMs(), 100);
    scheduler.advance(200ms);
    EXPECT_EQ(fired, (std::vector<Firing>{{"after", 300}}));
}

TEST(ScopedManualScheduler, ReplacesTheSharedSchedulerForItsLifetime) {
    Scheduler* before = &Scheduler::shared();
    // Without an override, the shared scheduler is a GLibScheduler.
    EXPECT_NE(dynamic_cast<quro::platform::GLibScheduler*>(before), nullptr);
    {
        ScopedManualScheduler scoped;
        EXPECT_EQ(&Scheduler::shared(), &scoped.scheduler());
        bool fired = false;
        Scheduler::shared().schedule(5s, [&] { fired = true; });
        scoped.scheduler().advance(5s);
        EXPECT_TRUE(fired);
    }
    // Leaving the scope restores the scheduler that was shared before.
    EXPECT_EQ(&Scheduler::shared(), before);

    auto manual = std::make_shared<ManualScheduler>();
    Scheduler::setShared(manual);
    EXPECT_EQ(&Scheduler::shared(), manual.get());
    // Passing nullptr returns the shared scheduler to a GLibScheduler.
    Scheduler::setShared(nullptr);
    EXPECT_NE(dynamic_cast<quro::platform::GLibScheduler*>(&Scheduler::shared()), nullptr);
}
