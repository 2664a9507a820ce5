/*
 * Applies the page's orientation mask. A landscape lock forces landscape left unless the window is
 * already landscape. An unlock starts accelerometer updates, sets portrait at the first upright
 * sample, then stops them. motionRunning_ is shared by the update callback and stopMotion, so a
 * sample arriving after a lock is dropped.
 */
#include "webhost/OrientationLock.h"

#include "platform/Log.h"

namespace quro {
namespace {

constexpr std::string_view kCategory = "AppDelegate";

} // namespace

OrientationLock::OrientationLock(Environment environment) : environment_(std::move(environment)) {}

// Ends any updates still running, since the motion callback captures this.
OrientationLock::~OrientationLock() { stopMotion(); }

bool OrientationLock::motionAvailable() const {
    if (environment_.motion && environment_.motion->isDeviceMotionAvailable())
        return true;
    log("device motion not available", kCategory);
    return false;
}

void OrientationLock::stopMotion() {
    // The flag makes stopMotion idempotent, so stopDeviceMotionUpdates runs at most once per
    // start.
    if (!motionRunning_)
        return;
    motionRunning_ = false;
    if (environment_.motion)
        environment_.motion->stopDeviceMotionUpdates();
}

void OrientationLock::setOrientationLock(unsigned mask) {
    orientationLock_ = mask;
    if (mask == kAllOrientations) {
        if (motionAvailable()) {
            motionRunning_ = true;
            // The accelerometer tells which edge points up instead of a gravity vector: the machine
            // is upright when the top or the bottom edge points up; flat reads as undefined.
            environment_.motion->startDeviceMotionUpdates([this](platform::DeviceMotion::Orientation orientation) {
                using Orientation = platform::DeviceMotion::Orientation;
                // Flat or sideways samples keep the updates running.
                if (!motionRunning_ || (orientation != Orientation::normal && orientation != Orientation::bottomUp))
                    return;
                if (environment_.setDeviceOrientation)
                    environment_.setDeviceOrientation(kPortrait);
                stopMotion();
            });
        }
        // Runs whether or not motion is available, so the unlock takes effect at once.
        if (environment_.attemptRotationToDeviceOrientation)
            environment_.attemptRotationToDeviceOrientation();
    } else if (mask == kLandscape) {
        // A missing isLandscape counts as not landscape, so landscape left is set.
        const bool landscape = environment_.isLandscape && environment_.isLandscape();
        if (!landscape && environment_.setDeviceOrientation)
            environment_.setDeviceOrientation(kLandscapeLeft);
        stopMotion();
    }
}

} // namespace quro
