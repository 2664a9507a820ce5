#include "webhost/PageLoadTracker.h"

#include "platform/Log.h"
#include "platform/ManualScheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace quro {
namespace {

using namespace std::chrono_literals;

/// WebKit's events and the host's loads, one letter each: 'T' the host starts a load with its
/// 20 s time-out, 'S' started, 'C' committed, 'X' failed, 'K' failed as cancelled, 'F' finished
/// (its answer is recorded), 'W' 20 s pass.
struct Run {
    std::vector<bool> finished;
    bool timeoutPendingAtEnd = false;
    int stops = 0;
};

Run play(const std::string& events) {
    platform::ManualScheduler scheduler;
    platform::ScopedLogCapture logs;
    Run run;
    PageLoadTracker tracker(scheduler, [&run] { ++run.stops; });
    for (const char event : events) {
        switch (event) {
        case 'T':
            tracker.startTimeout("http://127.0.0.1:8080/index.html", 20s);
            break;
        case 'S':
            tracker.loadStarted();
            break;
        case 'C':
            tracker.loadCommitted();
            break;
        case 'X':
            tracker.loadFailed();
            break;
        case 'K':
            tracker.loadFailed(true);
            break;
        case 'W':
            scheduler.advance(20s);
            break;
        case 'F':
            run.finished.push_back(tracker.loadFinished());
            break;
        }
    }
    run.timeoutPendingAtEnd = tracker.timeoutPending();
    scheduler.advance(20s);
    return run;
}

TEST(PageLoadTracker, ALoadsFailureEndsOnlyItsOwnTimeout) {
    struct Case {
        const char* name;
        std::string events;
        std::vector<bool> finished;
        bool timeoutPending;
        int stops;
    };
    const Case cases[] = {
        {"the start page answers", "TSCF", {true}, false, 0},
        {"the start page fails", "TSXF", {false}, false, 0},
        {"the start page never answers", "TS", {}, true, 1},
        {"the start page stopped at its time-out", "TSWKF", {false}, false, 1},
        // Crash recovery: the reload is replaced by the start page half a second later, and WebKit
        // reports the reload cancelled after the host started the start page.
        {"a replaced reload is cancelled, then the start page answers", "SCTKFSCF", {false, true}, false, 0},
        {"a replaced reload is cancelled, then the start page never answers", "STKFS", {false}, true, 1},
        {"a replaced reload is cancelled after the start page started", "STSKFCF", {false, true}, false, 0},
        {"the same, and the start page never answers", "STSKF", {false}, true, 1},
        {"the start page fails after the replaced reload was cancelled", "STKFSXF", {false, false}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = play(c.events);
        EXPECT_EQ(run.finished, c.finished);
        EXPECT_EQ(run.timeoutPendingAtEnd, c.timeoutPending);
        EXPECT_EQ(run.stops, c.stops);
    }
}

} // namespace
} // namespace quro
