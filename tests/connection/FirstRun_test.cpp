/*
 * Tests isFirstRun, which answers true once for a settings suite and then stores "hasRunOnce" in
 * that group suite, so later calls and later runs answer false. Each test uses a fresh
 * TestDataRoot; the last one races eight threads per round on a new suite file to show the
 * check-and-set yields exactly one true.
 */
#include "connection/FirstRun.h"
#include "platform/DataRoot.h"
#include "support/TestDataRoot.h"

#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <vector>

namespace quro {
namespace {

using platform::SettingsStore;

TEST(FirstRun, TrueOnceThenFalseInThisRunAndTheNext) {
    testing::TestDataRoot root;
    EXPECT_TRUE(isFirstRun());
    EXPECT_FALSE(isFirstRun());
    EXPECT_FALSE(isFirstRun());

    // A fresh instance on the group file stands for the next start of the application.
    SettingsStore nextRun(platform::DataRoot::groupSettingsFile());
    EXPECT_TRUE(nextRun.boolean("hasRunOnce"));
    EXPECT_FALSE(isFirstRun(nextRun));
    EXPECT_EQ(SettingsStore::standard().object("hasRunOnce"), std::nullopt)
        << "the flag lives in the group suite";
}

TEST(FirstRun, AStoredFalseFlagCountsAsNotYetRun) {
    testing::TestDataRoot root;
    // A stored false is treated like a missing flag and is overwritten with true on the first
    // call.
    SettingsStore::group().set("hasRunOnce", false);
    EXPECT_TRUE(isFirstRun());
    EXPECT_EQ(SettingsStore::group().object("hasRunOnce"), SettingsStore::Value(true));
    EXPECT_FALSE(isFirstRun());
}

TEST(FirstRun, ConcurrentFirstCallersAnswerTrueExactlyOnce) {
    testing::TestDataRoot root;
    constexpr int kRounds = 20;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        SettingsStore suite(root.path() / ("group-" + std::to_string(round) + ".json"));
        std::atomic<int> firsts = 0;
        // The latch releases all eight threads together so their first calls overlap, and twenty
        // rounds on separate files repeat the race.
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (isFirstRun(suite))
                    ++firsts;
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(firsts.load(), 1) << "round " << round;
    }
}

} // namespace
} // namespace quro
