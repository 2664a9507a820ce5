/*
 * Checks a watch that, on each scheduler tick, compares how far the boot-time clock moved with the
 * tick it asked for, and reports the surplus once when the gap is too large. The Standstill
 * fixture drives both clocks by hand. Each test is a run of tickAfter calls, followed by a look at
 * what was reported.
 */
#include "platform/FreezeWatch.h"

#include "platform/ManualScheduler.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace std::chrono_literals;
using quro::platform::FreezeWatch;
using quro::platform::ManualScheduler;

namespace {

// The scheduler's clock and the boot-time clock, each moved by the test: a stopped process sees
// both run on, a sleeping machine only the boot-time one.
struct Standstill {
    ManualScheduler scheduler;
    std::chrono::milliseconds boot{1'000'000};
    std::vector<std::chrono::milliseconds> reported;
    // Held in an optional so that a test can destroy the watch with reset() while the scheduler
    // and the record of reports outlive it; the callback appends each reported standstill.
    std::optional<FreezeWatch> watch{std::in_place, [this](std::chrono::milliseconds stood) { reported.push_back(stood); },
                                     scheduler, [this] { return boot; }};

    /// One tick, `boot` after the one before on the boot-time clock.
    void tickAfter(std::chrono::milliseconds elapsed) {
        boot += elapsed;
        // The boot value is moved first, so the tick that advance runs reads the new boot-time
        // reading.
        scheduler.advance(FreezeWatch::kTick);
    }
};

TEST(FreezeWatch, ATickFarLaterThanAskedIsReportedWithHowLongTheProcessStoodStill) {
    struct Case {
        const char* name;
        std::chrono::milliseconds sinceLastTick;
        std::vector<std::chrono::milliseconds> reported;
    };
    // The reported figure is the gap less one second: 5001 ms yields 4001 ms and 61 s yields 60 s,
    // while a 4 s gap passes unreported.
    const Case cases[] = {
        {"on time", 1s, {}},
        {"a busy moment", 4s, {}},
        {"just past the leeway", 5001ms, {4001ms}},
        {"stopped for a minute, or asleep", 61s, {60s}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Standstill standstill;
        standstill.tickAfter(1s);
        standstill.tickAfter(test.sinceLastTick);
        standstill.tickAfter(1s);
        EXPECT_EQ(standstill.reported, test.reported);
    }
}

TEST(FreezeWatch, EachStandstillIsReportedOnceAndNothingAfterTheWatchIsReleased) {
    Standstill standstill;
    standstill.tickAfter(30s);
    for (int i = 0; i < 5; ++i)
        standstill.tickAfter(1s);
    standstill.tickAfter(10s);
    EXPECT_EQ(standstill.reported, (std::vector<std::chrono::milliseconds>{29s, 9s}));

    // Once the watch is reset, the 60 s jump must go unreported and the watch must leave no timer
    // queued on the scheduler.
    standstill.watch.reset();
    standstill.tickAfter(60s);
    EXPECT_EQ(standstill.reported.size(), 2u);
    EXPECT_EQ(standstill.scheduler.pendingCount(), 0u);
}

} // namespace
