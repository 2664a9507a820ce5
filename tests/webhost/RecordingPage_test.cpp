/*
 * Checks that RecordingPage keeps every script sent from two threads at once, with each thread's
 * scripts whole and in the order that thread sent them.
 */
#include "support/RecordingPage.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quro {
namespace {

TEST(RecordingPage, ScriptsSentFromTwoQueuesAtOnceAreAllKeptInTheirOrder) {
    testing::RecordingPage page;
    constexpr int kPerSender = 20000;
    const auto send = [&page](char sender) {
        for (int index = 0; index < kPerSender; ++index)
            page.respondToWebview(sender + std::to_string(index));
    };
    std::thread first(send, 'a');
    std::thread second(send, 'b');
    first.join();
    second.join();

    const auto scripts = page.scripts();
    ASSERT_EQ(scripts.size(), 2u * kPerSender);
    int next[2] = {0, 0};
    for (const auto& script : scripts) {
        // The bool picks slot 1 for scripts from 'b' and slot 0 for those from 'a'; each slot
        // holds the next number that sender must show.
        auto& expected = next[script[0] == 'b'];
        ASSERT_EQ(script.substr(1), std::to_string(expected)) << "a script was lost, reordered or torn";
        ++expected;
    }
}

} // namespace
} // namespace quro
