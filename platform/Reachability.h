// Whether the machine reaches the internet, through what kind of link, and a notification when
// that changes.
#pragma once

#include "platform/NotificationCenter.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quro::platform {

/// The three states a monitor reports. The numbers are part of the contract: the page and the
/// connection manager compare and store them as integers.
enum NetworkStatus : int {
    NotReachable = 0,
    ReachableViaWiFi = 1,
    /// A cellular (mobile broadband) link.
    ReachableViaWWAN = 2,
};

/// Posted on a monitor's center at each change (of the link, or of whether it is metered) once its
/// notifier runs; the notification's object is the monitor as `std::shared_ptr<Reachability>`.
inline constexpr std::string_view kReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";

/// Names of cellular radio access technologies, as `currentRadioAccessTechnology` reports them.
inline constexpr std::string_view CTRadioAccessTechnologyGPRS = "CTRadioAccessTechnologyGPRS";
inline constexpr std::string_view CTRadioAccessTechnologyEdge = "CTRadioAccessTechnologyEdge";
inline constexpr std::string_view CTRadioAccessTechnologyWCDMA = "CTRadioAccessTechnologyWCDMA";
inline constexpr std::string_view CTRadioAccessTechnologyHSDPA = "CTRadioAccessTechnologyHSDPA";
inline constexpr std::string_view CTRadioAccessTechnologyHSUPA = "CTRadioAccessTechnologyHSUPA";
inline constexpr std::string_view CTRadioAccessTechnologyCDMA1x = "CTRadioAccessTechnologyCDMA1x";
inline constexpr std::string_view CTRadioAccessTechnologyCDMAEVDORev0 = "CTRadioAccessTechnologyCDMAEVDORev0";
inline constexpr std::string_view CTRadioAccessTechnologyCDMAEVDORevA = "CTRadioAccessTechnologyCDMAEVDORevA";
inline constexpr std::string_view CTRadioAccessTechnologyCDMAEVDORevB = "CTRadioAccessTechnologyCDMAEVDORevB";
inline constexpr std::string_view CTRadioAccessTechnologyeHRPD = "CTRadioAccessTechnologyeHRPD";
inline constexpr std::string_view CTRadioAccessTechnologyLTE = "CTRadioAccessTechnologyLTE";

/// A monitor of the internet connection. Monitors are shared (`std::shared_ptr`) because each
/// change notification carries its monitor. The status and technology reads may be called from
/// any thread; on which thread notifications are posted is the backend's rule.
class Reachability : public std::enable_shared_from_this<Reachability> {
public:
    /// The monitor of this machine's internet connection (NetworkMonitorReachability), posting on
    /// the default center. Its notifier is off until `startNotifier`.
    static std::shared_ptr<Reachability> reachabilityForInternetConnection();

    explicit Reachability(NotificationCenter& center = NotificationCenter::defaultCenter()) : center_(center) {}
    virtual ~Reachability() = default;
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;

    /// Starts posting `kReachabilityChangedNotification` at each change; false when the backend
    /// cannot watch the network. Starting a running notifier changes nothing and answers true.
    virtual bool startNotifier() = 0;
    /// Idempotent; no notification is posted after it returns.
    virtual void stopNotifier() = 0;

    virtual NetworkStatus currentReachabilityStatus() const = 0;

    /// Whether the connection is metered: paid by the amount of data, as a mobile plan or a
    /// phone's hotspot is. Transfers the user keeps to unmetered networks wait while it is.
    virtual bool isConnectionMetered() const = 0;

    /// One of the CTRadioAccessTechnology names (or another name a modem reports) while a
    /// cellular link is up; none when no technology is known.
    virtual std::optional<std::string> currentRadioAccessTechnology() const = 0;

    /// The nominal downlink in megabits per second: 0 when not reachable, 600 through Wi-Fi, by
    /// radio technology through a cellular link (logged to the console as "Current Radio Access
    /// Technology: <name>"). An unknown technology, none, or any other status answers the largest
    /// finite double, which stands for "no limit known".
    double currentMaxDownlinkSpeed() const;

protected:
    /// Posts `kReachabilityChangedNotification` with this monitor as object, synchronously on the
    /// calling thread. Does nothing while the monitor is being destroyed.
    void postChange();

private:
    NotificationCenter& center_;
};

/// The nominal downlink of a cellular radio technology in Mbit/s; the largest finite double for
/// an unknown one.
double maxDownlinkSpeedOfRadioAccessTechnology(std::string_view technology);

} // namespace quro::platform
