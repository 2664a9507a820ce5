/*
 * Tests a gate that holds work asking for an unmetered network while a fake reachability monitor
 * reports the connection as metered, and releases it once the connection turns unmetered. It also
 * tests listeners that are called on each change that finds the connection metered. The fixture
 * connects the fake monitor and the gate through one notification center. It starts the monitor's
 * notifier in the constructor, so the metered flags and link changes that tests set later reach
 * the gate.
 */
#include "sync/MeteredNetworkGate.h"

#include "platform/Log.h"
#include "support/FakeReachability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quro {
namespace {

class MeteredNetworkGateTest : public ::testing::Test {
protected:
    MeteredNetworkGateTest() { monitor->startNotifier(); }

    platform::NotificationCenter center;
    std::shared_ptr<testing::FakeReachability> monitor = testing::FakeReachability::make(center);
    // Members are built in declaration order, so the center exists before the monitor and the gate
    // are built with it.
    MeteredNetworkGate gate{monitor, center};
    platform::ScopedLogCapture logs;
};

TEST_F(MeteredNetworkGateTest, OnlyWorkKeptToUnmeteredNetworksWaitsAndOnlyWhileTheConnectionIsMetered) {
    // Only the row with unmetered-only work on a metered connection is held. For example, with
    // {true, true, false}, whenAllowed returns false and runs stays 0; setMetered(false) then runs
    // the work, so runs becomes 1.
    const struct {
        bool onlyUnmetered;
        bool metered;
        bool runsNow;
    } cases[] = {
        {true, true, false},
        {true, false, true},
        {false, true, true},
        {false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.onlyUnmetered ? "unmetered only" : "any network") +
                     (c.metered ? ", metered" : ", unmetered"));
        monitor->setMetered(c.metered);
        int runs = 0;
        EXPECT_EQ(gate.whenAllowed(c.onlyUnmetered, "a transfer", [&] { ++runs; }), c.runsNow);
        EXPECT_EQ(runs, c.runsNow ? 1 : 0);
        // Turning the connection unmetered also gives the next case an unmetered start, and the
        // held count of 0 shows that the release empties the queue.
        monitor->setMetered(false);
        EXPECT_EQ(runs, 1) << "waiting work goes on once the connection is unmetered";
        EXPECT_EQ(gate.heldCount(), 0u);
    }
}

TEST_F(MeteredNetworkGateTest, WaitingWorkStaysThroughChangesThatLeaveTheConnectionMeteredAndRunsOnce) {
    // Starting on a metered cellular link makes the gate hold both requests.
    monitor->change(platform::ReachableViaWWAN);
    monitor->setMetered(true);
    std::vector<std::string> ran;
    gate.whenAllowed(true, "first", [&] { ran.push_back("first"); });
    gate.whenAllowed(true, "second", [&] { ran.push_back("second"); });
    EXPECT_TRUE(logs.sink().contains("Waiting for an unmetered network: first"));

    // A link change that stays metered releases nothing, so both entries are still held.
    monitor->change(platform::ReachableViaWiFi);
    EXPECT_TRUE(ran.empty()) << "another link, still metered";
    EXPECT_EQ(gate.heldCount(), 2u);

    monitor->setMetered(false);
    // Held work runs in the order it was added.
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(logs.sink().contains("The network is no longer metered: 2 waiting transfer(s) go on"));
    // A further change after the release does not run released work again.
    monitor->change(platform::ReachableViaWiFi);
    EXPECT_EQ(ran.size(), 2u);
}

TEST_F(MeteredNetworkGateTest, ListenersHearEveryChangeThatFindsTheConnectionMeteredUntilRemoved) {
    int calls = 0;
    // The returned id is the handle that removeListener takes.
    const auto id = gate.whenMetered([&] { ++calls; });
    monitor->setMetered(false);
    EXPECT_EQ(calls, 0);
    monitor->setMetered(true);
    EXPECT_EQ(calls, 1);
    // The count rises on a link change while the connection stays metered, not only when it
    // switches from unmetered to metered.
    monitor->change(platform::ReachableViaWWAN);
    EXPECT_EQ(calls, 2) << "another link, still metered: transfers started meanwhile stop too";
    gate.removeListener(id);
    monitor->setMetered(true);
    EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace quro
