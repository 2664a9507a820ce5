/*
 * Tests for MainQueue, which marks one thread as main and runs posted work there. Async work is
 * queued and runs only when the main thread iterates its context through drain or runUntil. Sync
 * runs inline on main; from a background thread it blocks until main has run the work, and
 * exceptions come back to the caller. Async work that throws is logged under the "MainQueue" tag,
 * and later work still runs. Background tests must keep main iterating with runUntil, or a blocked
 * sync would never return and join would hang.
 */
#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using quro::platform::MainQueue;
using quro::platform::ScopedLogCapture;

TEST(MainQueue, TheThreadRunningMainIsTheMainThread) {
    EXPECT_TRUE(MainQueue::isMainThread());
    bool onOtherThread = true;
    // join makes the background thread's write visible before the check.
    std::thread([&] { onOtherThread = MainQueue::isMainThread(); }).join();
    EXPECT_FALSE(onOtherThread);
}

TEST(MainQueue, MarkingFromAnotherThreadLaterChangesNothing) {
    // Marking from the thread already marked succeeds; another thread's attempt returns false and
    // leaves the mark where it was.
    ASSERT_TRUE(MainQueue::markMainThread());
    bool markedElsewhere = true;
    std::thread([&] { markedElsewhere = MainQueue::markMainThread(); }).join();
    EXPECT_FALSE(markedElsewhere);
    EXPECT_TRUE(MainQueue::isMainThread());
}

TEST(MainQueue, AsyncWorkRunsInPostingOrderOnlyWhenTheContextIsIterated) {
    std::vector<int> ran;
    std::thread([&] {
        for (int index = 0; index < 5; ++index)
            MainQueue::async([&ran, index] {
                EXPECT_TRUE(MainQueue::isMainThread());
                ran.push_back(index);
            });
    }).join();
    // Work posted from inside running work still runs in the same drain, after the five earlier
    // items, which is why 5 ends the list.
    MainQueue::async([&] { MainQueue::async([&] { ran.push_back(5); }); });
    // Posting runs nothing, not even from the main thread.
    EXPECT_TRUE(ran.empty());

    ASSERT_TRUE(MainQueue::drain());
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(MainQueue, SyncOnTheMainThreadRunsInline) {
    bool ran = false;
    MainQueue::sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(MainQueue, SyncFromABackgroundThreadBlocksUntilTheMainThreadRanIt) {
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> ran{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> ranBeforeReturn{false};
    std::thread background([&] {
        MainQueue::sync([&] {
            ranOnMain = MainQueue::isMainThread();
            // Shows the work ran while sync was still blocked, not after it returned.
            ranBeforeReturn = !returned.load();
            ran = true;
        });
        returned = true;
    });
    EXPECT_TRUE(MainQueue::runUntil([&] { return returned.load(); }));
    background.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(ranOnMain);
    EXPECT_TRUE(ranBeforeReturn);
}

TEST(MainQueue, SyncFromABackgroundThreadRethrowsThere) {
    std::atomic<bool> rethrown{false};
    std::atomic<bool> finished{false};
    std::thread background([&] {
        try {
            MainQueue::sync([] { throw std::runtime_error("main failure"); });
        } catch (const std::runtime_error&) {
            rethrown = true;
        }
        finished = true;
    });
    // Main must iterate so the throwing work runs and its exception reaches the background catch.
    EXPECT_TRUE(MainQueue::runUntil([&] { return finished.load(); }));
    background.join();
    EXPECT_TRUE(rethrown);
}

TEST(MainQueue, AsyncWorkThatThrowsIsLoggedAndTheNextWorkRuns) {
    ScopedLogCapture capture;
    bool ran = false;
    MainQueue::async([] { throw std::runtime_error("bad main task"); });
    MainQueue::async([&] { ran = true; });
    ASSERT_TRUE(MainQueue::drain());
    EXPECT_TRUE(ran);
    const auto lines = capture.sink().messages("MainQueue");
    // Exactly one line under the "MainQueue" tag, carrying the exception's message.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("bad main task"), std::string::npos);
}

TEST(MainQueue, RunUntilGivesUpAtItsTimeout) {
    // The predicate is never true, so runUntil gives up after 30 ms and returns false.
    EXPECT_FALSE(MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(30)));
}
