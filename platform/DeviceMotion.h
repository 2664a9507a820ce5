// How the machine is held, from its accelerometer: iio-sensor-proxy on the system bus
// (net.hadess.SensorProxy: ClaimAccelerometer, ReleaseAccelerometer, AccelerometerOrientation).
//
// Availability: without a system bus, without the proxy or without an accelerometer,
// `isDeviceMotionAvailable` is false and updates never start. The proxy is looked up without
// blocking when the source is made, so it counts as unavailable until the bus has answered.
//
// Threads: make, use and release it on the main thread; the handler is called there.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace quro::platform {

class DeviceMotion {
public:
    /// The proxy's orientations: which edge of the screen points up; undefined while the machine
    /// lies flat or is moving.
    enum class Orientation { undefined, normal, bottomUp, leftUp, rightUp };
    using Handler = std::function<void(Orientation)>;

    virtual ~DeviceMotion() = default;

    virtual bool isDeviceMotionAvailable() const = 0;
    /// Claims the accelerometer; `handler` hears the orientation once the claim is granted and at
    /// every change after, until `stopDeviceMotionUpdates`. A second start replaces the handler.
    virtual void startDeviceMotionUpdates(Handler handler) = 0;
    /// Releases the accelerometer; nothing is reported after it returns.
    virtual void stopDeviceMotionUpdates() = 0;
};

/// The proxy's text ("normal", "bottom-up", "left-up", "right-up"); anything else is undefined.
DeviceMotion::Orientation orientationFromText(std::string_view text);

/// The accelerometer behind iio-sensor-proxy on the system bus.
std::unique_ptr<DeviceMotion> makeSensorProxyMotion();

} // namespace quro::platform
