/*
 * Drives DeviceVolumeController and DeviceVolumeObserver against a fake system volume and a manual
 * scheduler, then runs both on the PulseAudio backend with no server reachable. The controller
 * turns page levels of 0 to 100, or steps of a twentieth from the reported volume, into output
 * volumes of 0.0 to 1.0. These reach the system 10 ms later, each request on its own and in order.
 * The observer registers with the system volume on start, reports the current volume at once as a
 * level out of 100, and forwards later finite changes rounded to the nearest level. It holds its
 * delegate weakly, and both stop and destruction deregister it.
 */
#include "playback/DeviceVolumeController.h"
#include "playback/DeviceVolumeObserver.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "support/FakeSystemVolume.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quro {
namespace {

using namespace std::chrono_literals;
using testing::FakeSystemVolume;

// The clock on which the controller's delayed requests run; time passes only through advance.
class DeviceVolumeControllerTest : public ::testing::Test {
protected:
    platform::ScopedManualScheduler clock;
    std::shared_ptr<FakeSystemVolume> system = std::make_shared<FakeSystemVolume>();
    DeviceVolumeController controller{system};
};

// Levels are clamped to 0..100 and divided by 100, so 37 becomes 0.37 and 150 becomes 1.0, and the
// int64 extremes are clamped as well. Nothing is applied at 9 ms, and exactly one request lands at
// 10 ms.
TEST_F(DeviceVolumeControllerTest, SetVolumeLimitsTheLevelAndAppliesItAHundredthLater) {
    struct Case {
        std::int64_t level;
        float applied;
    };
    const std::vector<Case> cases = {
        {150, 1.0f},
        {-5, 0.0f},
        {37, 0.37f},
        {0, 0.0f},
        {100, 1.0f},
        {1, 0.01f},
        {std::numeric_limits<std::int64_t>::max(), 1.0f},
        {std::numeric_limits<std::int64_t>::min(), 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // A fresh fake for each row keeps earlier requests out of the count.
        auto fresh = std::make_shared<FakeSystemVolume>();
        DeviceVolumeController subject(fresh);
        subject.setVolume(c.level);
        clock.scheduler().advance(9ms);
        EXPECT_TRUE(fresh->requestedVolumes().empty());
        clock.scheduler().advance(1ms);
        ASSERT_EQ(fresh->requestedVolumes().size(), 1u);
        EXPECT_FLOAT_EQ(fresh->requestedVolumes()[0], c.applied);
    }
}

// A step adds or subtracts 0.05 from the reported volume and clamps the result to 0..1, so 0.98 up
// gives 1.0 and 0.02 down gives 0.0.
TEST_F(DeviceVolumeControllerTest, StepsMoveOneTwentiethFromTheReportedVolumeWithinTheRange) {
    struct Case {
        float current;
        bool up;
        float applied;
    };
    const std::vector<Case> cases = {
        {0.98f, true, 1.0f}, {0.5f, true, 0.55f},  {1.0f, true, 1.0f},  {0.0f, true, 0.05f},
        {0.5f, false, 0.45f}, {0.02f, false, 0.0f}, {0.0f, false, 0.0f}, {1.0f, false, 0.95f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + (c.up ? " up" : " down"));
        auto fresh = std::make_shared<FakeSystemVolume>(c.current);
        DeviceVolumeController subject(fresh);
        c.up ? subject.volumeUp() : subject.volumeDown();
        clock.scheduler().advance(10ms);
        ASSERT_EQ(fresh->requestedVolumes().size(), 1u);
        EXPECT_FLOAT_EQ(fresh->requestedVolumes()[0], c.applied);
    }
}

// Without a reported volume a step has no base, so nothing is requested and nothing is left
// scheduled.
TEST_F(DeviceVolumeControllerTest, StepsWithoutAKnownVolumeDoNothing) {
    controller.volumeUp();
    controller.volumeDown();
    clock.scheduler().advance(1s);
    EXPECT_TRUE(system->requestedVolumes().empty());
    EXPECT_EQ(clock.scheduler().pendingCount(), 0u);
}

// Three requests queued before any of them runs all arrive separately, and none replaces another.
TEST_F(DeviceVolumeControllerTest, EachRequestIsAppliedOnItsOwnInOrder) {
    system->changeOutputVolume(0.3f);
    controller.setVolume(20);
    controller.volumeUp(); // from the reported 0.3, not from the 0.2 still on its way
    controller.setVolume(80);
    clock.scheduler().advance(10ms);
    const auto requested = system->requestedVolumes();
    ASSERT_EQ(requested.size(), 3u);
    EXPECT_FLOAT_EQ(requested[0], 0.2f);
    EXPECT_FLOAT_EQ(requested[1], 0.35f);
    EXPECT_FLOAT_EQ(requested[2], 0.8f);
}

// A request from a controller that is destroyed at once still reaches the system volume 10 ms
// later.
TEST_F(DeviceVolumeControllerTest, ARequestOutlivesTheController) {
    {
        DeviceVolumeController shortLived(system);
        shortLived.setVolume(60);
    }
    clock.scheduler().advance(10ms);
    ASSERT_EQ(system->requestedVolumes().size(), 1u);
    EXPECT_FLOAT_EQ(system->requestedVolumes()[0], 0.6f);
}

// Keeps every report in order and can run onReport after recording one, so a test can act from
// inside the callback.
class RecordingDelegate : public VolumeChangeDelegate {
public:
    void onVolumeChanged(std::int64_t level, std::int64_t maximum) override {
        reports.emplace_back(level, maximum);
        if (onReport)
            onReport();
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    std::function<void()> onReport;
};

using Reports = std::vector<std::pair<std::int64_t, std::int64_t>>;

class DeviceVolumeObserverTest : public ::testing::Test {
protected:
    // Starts at 0.5, so the first report in these tests is 50 of 100.
    std::shared_ptr<FakeSystemVolume> system = std::make_shared<FakeSystemVolume>(0.5f);
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    DeviceVolumeObserver observer{delegate, system};
};

TEST_F(DeviceVolumeObserverTest, StartReportsTheCurrentVolumeAtOnce) {
    observer.start();
    EXPECT_EQ(delegate->reports, (Reports{{50, 100}}));
    EXPECT_TRUE(observer.isObservingVolume());
}

TEST_F(DeviceVolumeObserverTest, StartWithoutAKnownVolumeWaitsForTheFirstOne) {
    auto unknown = std::make_shared<FakeSystemVolume>();
    DeviceVolumeObserver subject(delegate, unknown);
    subject.start();
    EXPECT_TRUE(delegate->reports.empty());
    unknown->changeOutputVolume(0.25f);
    EXPECT_EQ(delegate->reports, (Reports{{25, 100}}));
}

// A level is the output volume times 100, rounded to nearest: 0.126 gives 12.6, reported as 13;
// 0.004 gives 0.4, reported as 0; 0.999 gives 100. Each change yields exactly one report.
TEST_F(DeviceVolumeObserverTest, ChangesAreReportedAsLevelsOutOfAHundredRoundedToNearest) {
    struct Case {
        float outputVolume;
        std::int64_t level;
    };
    const std::vector<Case> cases = {
        {0.126f, 13}, {0.124f, 12}, {0.0f, 0}, {1.0f, 100}, {0.37f, 37}, {0.999f, 100}, {0.004f, 0},
    };
    observer.start();
    delegate->reports.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outputVolume);
        system->changeOutputVolume(c.outputVolume);
        ASSERT_FALSE(delegate->reports.empty());
        EXPECT_EQ(delegate->reports.back(), std::make_pair(c.level, std::int64_t{100}));
    }
    EXPECT_EQ(delegate->reports.size(), cases.size());
}

// NaN and infinity produce no report.
TEST_F(DeviceVolumeObserverTest, ValuesThatAreNoNumberAreIgnored) {
    observer.start();
    delegate->reports.clear();
    system->changeOutputVolume(std::nanf(""));
    system->changeOutputVolume(std::numeric_limits<float>::infinity());
    EXPECT_TRUE(delegate->reports.empty());
}

// A second start neither registers a second observer nor repeats the initial report.
TEST_F(DeviceVolumeObserverTest, StartTwiceRegistersAndReportsOnce) {
    observer.start();
    observer.start();
    EXPECT_EQ(system->registrationCount(), 1u);
    system->changeOutputVolume(0.7f);
    EXPECT_EQ(delegate->reports, (Reports{{50, 100}, {70, 100}}));
}

// A stop before any start, and a second stop, are both no-ops. While the observer is stopped the
// 0.9 change goes unheard, and the next start reports 0.9 as the current volume.
TEST_F(DeviceVolumeObserverTest, StopEndsTheReportsAndStartResumesThem) {
    observer.stop(); // without start: nothing to undo
    EXPECT_FALSE(observer.isObservingVolume());
    observer.start();
    observer.stop();
    observer.stop();
    EXPECT_FALSE(observer.isObservingVolume());
    EXPECT_EQ(system->observerCount(), 0u);
    system->changeOutputVolume(0.9f);
    EXPECT_EQ(delegate->reports, (Reports{{50, 100}}));

    observer.start();
    EXPECT_EQ(delegate->reports, (Reports{{50, 100}, {90, 100}}));
    EXPECT_EQ(system->observerCount(), 1u);
}

// After start, the test's pointer is the only owner, so the observer keeps no strong reference.
// Changes after the delegate is gone are dropped, and observing goes on.
TEST_F(DeviceVolumeObserverTest, TheDelegateIsHeldWeakly) {
    observer.start();
    EXPECT_EQ(delegate.use_count(), 1);
    std::weak_ptr<RecordingDelegate> watch = delegate;
    delegate.reset();
    EXPECT_TRUE(watch.expired());
    system->changeOutputVolume(0.2f); // nobody to tell, nothing fails
    EXPECT_TRUE(observer.isObservingVolume());
}

// The base delegate is used as it is, and a change reported to it must not fail.
TEST_F(DeviceVolumeObserverTest, ADelegateThatIgnoresVolumeChangesIsFine) {
    auto indifferent = std::make_shared<VolumeChangeDelegate>();
    DeviceVolumeObserver subject(indifferent, system);
    subject.start();
    system->changeOutputVolume(0.3f);
    EXPECT_TRUE(subject.isObservingVolume());
}

// After setDelegate, the old delegate hears nothing more.
TEST_F(DeviceVolumeObserverTest, ANewDelegateHearsTheFollowingChanges) {
    observer.start();
    auto successor = std::make_shared<RecordingDelegate>();
    observer.setDelegate(successor);
    system->changeOutputVolume(0.6f);
    EXPECT_EQ(delegate->reports, (Reports{{50, 100}}));
    EXPECT_EQ(successor->reports, (Reports{{60, 100}}));
}

// Stopping from inside the 0.4 report takes effect before the 0.8 change, so that change is not
// reported.
TEST_F(DeviceVolumeObserverTest, ADelegateMayStopTheObserverFromItsReport) {
    observer.start();
    delegate->onReport = [this] { observer.stop(); };
    system->changeOutputVolume(0.4f);
    system->changeOutputVolume(0.8f);
    EXPECT_EQ(delegate->reports, (Reports{{50, 100}, {40, 100}}));
}

// Destroying an observer that is still observing removes its registration, so later changes reach
// no one.
TEST_F(DeviceVolumeObserverTest, AnObserverThatGoesAwayWhileObservingDeregisters) {
    {
        DeviceVolumeObserver shortLived(delegate, system);
        shortLived.start();
        EXPECT_EQ(system->observerCount(), 1u);
    }
    EXPECT_EQ(system->observerCount(), 0u);
    system->changeOutputVolume(0.1f);
    EXPECT_EQ(delegate->reports, (Reports{{50, 100}}));
}

// CI machines run no audio server; the desktop backend must then stay quiet and harmless.
TEST(DeviceVolumePulseBackendTest, WithoutAnAudioServerOperationsDoNothingAndOneLineIsLogged) {
    // Points the client at a socket path that does not exist, so the connection attempt fails.
    testing::ScopedEnvironment environment;
    environment.set("PULSE_SERVER", "unix:/nonexistent/quro-test/native");
    platform::ScopedLogCapture capture;

    auto volume = platform::makePulseSystemVolume();
    // Waits until the backend leaves the connecting state; it must then settle on notAvailable.
    ASSERT_TRUE(platform::MainQueue::runUntil(
        [&] { return volume->availability() != platform::SystemVolumeAvailability::connecting; }));
    EXPECT_EQ(volume->availability(), platform::SystemVolumeAvailability::notAvailable);

    // Each operation below runs against the unavailable backend: observer registration, two sets,
    // a controller step and an observer start. drain then runs whatever they queued.
    int heard = 0;
    const auto id = volume->addObserver([&](float) { ++heard; });
    volume->setOutputVolume(0.4f);
    volume->setOutputVolume(0.6f);
    DeviceVolumeController controller(volume);
    controller.volumeUp();
    DeviceVolumeObserver observer(std::make_shared<RecordingDelegate>(), volume);
    observer.start();
    EXPECT_TRUE(platform::MainQueue::drain());
    volume->removeObserver(id);

    // No volume is known, no observer is called, and the not-available line appears exactly once,
    // however many operations were attempted.
    EXPECT_EQ(volume->outputVolume(), std::nullopt);
    EXPECT_EQ(heard, 0);
    std::vector<std::string> notAvailable;
    for (const auto& message : capture.sink().messages("SystemVolume"))
        if (message.starts_with("Volume control is not available"))
            notAvailable.push_back(message);
    EXPECT_EQ(notAvailable.size(), 1u) << ::testing::PrintToString(capture.sink().messages());
}

} // namespace
} // namespace quro
