// The interface-orientation mask the page locks to landscape while a video plays, and the unlock
// that waits until the machine is held upright before it asks for portrait.
//
//     OrientationLock lock({motion, [] { return windowIsLandscape(); }, setOrientation, rotate});
//     lock.setOrientationLock(OrientationLock::kLandscape);
//
// The motion source is the accelerometer (platform::DeviceMotion); where none runs, an unlock logs
// "device motion not available" and forces nothing. Main thread only.
#pragma once

#include "platform/DeviceMotion.h"

#include <functional>

namespace quro {

class OrientationLock {
public:
    static constexpr unsigned kAllOrientations = 30;
    static constexpr unsigned kLandscape = 24;
    /// The device orientation values the lock sets.
    static constexpr int kPortrait = 1;
    static constexpr int kLandscapeLeft = 3;

    struct Environment {
        /// Not owned; null counts as no motion.
        platform::DeviceMotion* motion = nullptr;
        /// Whether the window is shown in landscape (left or right).
        std::function<bool()> isLandscape;
        /// Sets the device orientation value (1 portrait, 3 landscape left).
        std::function<void(int)> setDeviceOrientation;
        /// Asks to rotate to the device orientation at once.
        std::function<void()> attemptRotationToDeviceOrientation;
    };

    explicit OrientationLock(Environment environment);
    ~OrientationLock();
    OrientationLock(const OrientationLock&) = delete;
    OrientationLock& operator=(const OrientationLock&) = delete;

    /// Stores `mask`. 30 (unlock) starts motion updates until the first upright sample, which sets
    /// portrait; 24 (lock) sets landscape left unless the window is landscape already and stops
    /// motion updates. Any other mask is only stored.
    void setOrientationLock(unsigned mask);
    unsigned orientationLock() const { return orientationLock_; }
    /// Whether motion updates run (between an unlock and the first upright sample or the next lock).
    bool motionUpdatesRunning() const { return motionRunning_; }

private:
    bool motionAvailable() const;
    void stopMotion();

    Environment environment_;
    unsigned orientationLock_ = kAllOrientations;
    bool motionRunning_ = false;
};

} // namespace quro
