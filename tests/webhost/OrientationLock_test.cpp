/*
 * Checks how OrientationLock reacts to lock and unlock requests, using a fake motion source whose
 * handler the test fires by hand and a fixture that records each forced orientation and each
 * rotation request. Locking to landscape forces landscape-left only when the host does not already
 * report landscape, and it stops motion updates. Unlocking asks for one rotation update and starts
 * motion updates when they are available. It forces portrait only once an upright sample arrives,
 * and then it stops the updates. Any other mask is only stored.
 */
#include "platform/Log.h"
#include "webhost/OrientationLock.h"

#include <gtest/gtest.h>

#include <vector>

namespace quro {
namespace {

using Orientation = platform::DeviceMotion::Orientation;

// Counts starts and stops and keeps the latest handler. A stop clears the handler, so a sample
// sent after a stop reaches nothing.
class FakeMotion : public platform::DeviceMotion {
public:
    bool available = true;
    Handler handler;
    int starts = 0;
    int stops = 0;

    bool isDeviceMotionAvailable() const override { return available; }
    void startDeviceMotionUpdates(Handler newHandler) override {
        ++starts;
        handler = std::move(newHandler);
    }
    void stopDeviceMotionUpdates() override {
        ++stops;
        handler = nullptr;
    }
    void sample(Orientation orientation) {
        // The handler is copied before the call. If it stops updates while running, the clear on
        // stop would otherwise destroy the function that is still executing.
        if (auto copy = handler)
            copy(orientation);
    }
};

struct OrientationFixture {
    FakeMotion motion;
    bool landscape = false;
    std::vector<int> orientations;
    int rotations = 0;
    // The lambdas read and write members that are declared above `lock`, so those members are
    // already built when the lock is constructed.
    OrientationLock lock{{&motion, [this] { return landscape; },
                          [this](int orientation) { orientations.push_back(orientation); }, [this] { ++rotations; }}};
};

TEST(OrientationLock, UnlockWaitsForAnUprightSampleBeforeForcingPortrait) {
    OrientationFixture fixture;
    fixture.lock.setOrientationLock(OrientationLock::kLandscape);
    // With `landscape` false, the landscape lock has just forced landscape-left; clearing here
    // leaves only what the unlock forces.
    fixture.orientations.clear();
    fixture.lock.setOrientationLock(OrientationLock::kAllOrientations);
    EXPECT_EQ(fixture.lock.orientationLock(), 30u);
    EXPECT_EQ(fixture.rotations, 1);
    ASSERT_TRUE(fixture.lock.motionUpdatesRunning());

    // Lying flat, then held sideways: still nothing forced.
    fixture.motion.sample(Orientation::undefined);
    // A flat sample (undefined) and a sideways one (leftUp) each leave updates running and force
    // nothing.
    fixture.motion.sample(Orientation::leftUp);
    EXPECT_TRUE(fixture.orientations.empty());
    EXPECT_TRUE(fixture.lock.motionUpdatesRunning());

    // The first upright sample forces portrait once and stops updates, so motion.stops goes from 0
    // to 1.
    fixture.motion.sample(Orientation::normal);
    EXPECT_EQ(fixture.orientations, std::vector<int>{OrientationLock::kPortrait});
    EXPECT_FALSE(fixture.lock.motionUpdatesRunning());
    EXPECT_EQ(fixture.motion.stops, 1);
}

TEST(OrientationLock, LockForcesLandscapeOnlyWhenNotLandscapeAndStopsMotion) {
    // Runs the same sequence once with the host in portrait and once with it already in landscape.
    for (const bool landscape : {false, true}) {
        SCOPED_TRACE(landscape ? "already landscape" : "portrait");
        OrientationFixture fixture;
        fixture.landscape = landscape;
        fixture.lock.setOrientationLock(OrientationLock::kAllOrientations);
        fixture.lock.setOrientationLock(OrientationLock::kLandscape);
        EXPECT_EQ(fixture.lock.orientationLock(), 24u);
        EXPECT_EQ(fixture.orientations,
                  landscape ? std::vector<int>{} : std::vector<int>{OrientationLock::kLandscapeLeft});
        EXPECT_FALSE(fixture.lock.motionUpdatesRunning());
        EXPECT_EQ(fixture.motion.stops, 1);
        // A late sample after the lock forces nothing.
        fixture.motion.sample(Orientation::normal);
        EXPECT_EQ(fixture.orientations.size(), landscape ? 0u : 1u);
    }
}

TEST(OrientationLock, WithoutMotionUnlockLogsAndForcesNothing) {
    OrientationFixture fixture;
    // With motion unavailable, unlock logs and never starts updates, yet it still asks for one
    // rotation.
    fixture.motion.available = false;
    platform::ScopedLogCapture logs;
    fixture.lock.setOrientationLock(OrientationLock::kAllOrientations);
    EXPECT_TRUE(logs.sink().contains("device motion not available"));
    EXPECT_EQ(fixture.motion.starts, 0);
    EXPECT_FALSE(fixture.lock.motionUpdatesRunning());
    EXPECT_EQ(fixture.rotations, 1);
}

TEST(OrientationLock, OtherMasksAreOnlyStored) {
    OrientationFixture fixture;
    // A mask that is neither the lock nor the unlock value is read back unchanged; it starts no
    // motion, forces nothing and asks for no rotation.
    fixture.lock.setOrientationLock(2);
    EXPECT_EQ(fixture.lock.orientationLock(), 2u);
    EXPECT_EQ(fixture.motion.starts, 0);
    EXPECT_TRUE(fixture.orientations.empty());
    EXPECT_EQ(fixture.rotations, 0);
}

} // namespace
} // namespace quro
