/*
 * Computes a nominal downlink speed from a monitor's status and, on a cellular link, its radio
 * technology name, and posts the change notification for monitor backends. Cellular speeds come
 * from a fixed table looked up by name; postChange sends the monitor itself as the notification's
 * object.
 */
#include "platform/Reachability.h"

#include "platform/Log.h"

#include <array>
#include <limits>
#include <utility>

namespace quro::platform {

namespace {

constexpr double kUnknownSpeed = std::numeric_limits<double>::max();

// Mbit/s per technology name. The lookup is an exact string match over this list, so any other
// name a modem reports gets kUnknownSpeed.
constexpr std::array<std::pair<std::string_view, double>, 11> kCellularSpeeds{{
    {CTRadioAccessTechnologyCDMA1x, 0.153},
    {CTRadioAccessTechnologyCDMAEVDORev0, 2.46},
    {CTRadioAccessTechnologyCDMAEVDORevA, 3.1},
    {CTRadioAccessTechnologyCDMAEVDORevB, 14.7},
    {CTRadioAccessTechnologyEdge, 0.384},
    {CTRadioAccessTechnologyGPRS, 0.237},
    {CTRadioAccessTechnologyHSDPA, 14.3},
    {CTRadioAccessTechnologyHSUPA, 14.4},
    {CTRadioAccessTechnologyLTE, 100},
    {CTRadioAccessTechnologyWCDMA, 2},
    {CTRadioAccessTechnologyeHRPD, 21},
}};

} // namespace

double maxDownlinkSpeedOfRadioAccessTechnology(std::string_view technology) {
    for (const auto& [name, speed] : kCellularSpeeds)
        if (name == technology)
            return speed;
    return kUnknownSpeed;
}

double Reachability::currentMaxDownlinkSpeed() const {
    switch (currentReachabilityStatus()) {
    case NotReachable:
        return 0;
    case ReachableViaWiFi:
        return 600;
    case ReachableViaWWAN: {
        const auto technology = currentRadioAccessTechnology();
        // Logged on every call through a cellular link; "(null)" when the backend knows no
        // technology.
        consoleLog("Current Radio Access Technology: " + technology.value_or("(null)"));
        return technology ? maxDownlinkSpeedOfRadioAccessTechnology(*technology) : kUnknownSpeed;
    }
    }
    // Reached only when the status holds a value outside the three enumerators.
    return kUnknownSpeed;
}

void Reachability::postChange() {
    // Empty while the monitor is being destroyed or when no shared_ptr owns it, so nothing is
    // posted then.
    std::shared_ptr<Reachability> self = weak_from_this().lock();
    if (self)
        center_.post(Notification(std::string(kReachabilityChangedNotification), std::move(self)));
}

} // namespace quro::platform
