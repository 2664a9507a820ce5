/*
 * Feeds a fake discovery source through a discovery manager and records each listener callback as
 * a string. The test checks that devices are kept in friendly-name order and that every insert,
 * update, move and removal is reported with its indices.
 */
#include "platform/CastDiscoveryManager.h"

#include "support/FakeCastDiscoverySource.h"

#include <gtest/gtest.h>

namespace quro::platform {
namespace {

using testing::castDevice;

// Turns each callback into a short line so the whole sequence can be checked with one vector
// comparison.
struct RecordingListener : CastDiscoveryManagerListener {
    std::vector<std::string> events;
    void didStartDiscoveryForDeviceCategory(const std::string& category) override { events.push_back("start " + category); }
    void didInsertDevice(const std::shared_ptr<const CastDevice>& device, std::size_t index) override {
        events.push_back("insert " + device->uniqueId + " " + std::to_string(index));
    }
    void didUpdateDevice(const std::shared_ptr<const CastDevice>& device, std::size_t index, std::size_t newIndex) override {
        events.push_back("update " + device->uniqueId + " " + std::to_string(index) + "->" + std::to_string(newIndex));
    }
    void didRemoveDevice(const std::shared_ptr<const CastDevice>& device, std::size_t index) override {
        events.push_back("remove " + device->uniqueId + " " + std::to_string(index));
    }
};

TEST(CastDiscoveryManager, KeepsReceiversByNameAndReportsEachChangeByIndex) {
    auto control = std::make_shared<testing::FakeCastDiscoverySource::Control>();
    CastDiscoveryManager manager(std::make_unique<testing::FakeCastDiscoverySource>(control));
    auto listener = std::make_shared<RecordingListener>();
    manager.addListener(listener);
    manager.startDiscovery();
    control->found(castDevice("b", "Bedroom"));
    control->found(castDevice("k", "kitchen"));
    control->found(castDevice("a", "Attic"));
    control->found(castDevice("k", "kitchen"));              // unchanged: nothing
    control->found(castDevice("k", "Kitchen", "10.0.0.9"));  // same place
    control->found(castDevice("a", "Zoo"));                  // moves to the end
    control->lost("b");
    control->lost("unknown");
    // Traced: Bedroom goes in at 0, kitchen after it at 1, and Attic before both at 0, giving
    // Attic, Bedroom, kitchen. The unchanged repeat reports nothing, the new address keeps Kitchen
    // at 2, and renaming Attic to Zoo moves it from 0 to 2. Losing b then removes index 0, and the
    // unknown id reports nothing.
    EXPECT_EQ(listener->events, (std::vector<std::string>{"start _googlecast._tcp", "insert b 0", "insert k 1",
                                                          "insert a 0", "update k 2->2", "update a 0->2",
                                                          "remove b 0"}));
    ASSERT_EQ(manager.deviceCount(), 2u);
    EXPECT_EQ(manager.deviceAtIndex(0)->uniqueId, "k");
    EXPECT_EQ(*manager.deviceAtIndex(0)->ipAddress, "10.0.0.9");
    EXPECT_EQ(manager.deviceWithUniqueId("a")->friendlyName, "Zoo");
    // Index 2 is past the two devices that remain, so the lookup gives null instead of failing.
    EXPECT_EQ(manager.deviceAtIndex(2), nullptr);
}

} // namespace
} // namespace quro::platform
