// Reachability on Linux: GLib's network monitor for availability and changes, the default route's
// interface for the kind of link.
#pragma once

#include "platform/Reachability.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

typedef struct _GNetworkMonitor GNetworkMonitor;

namespace quro::platform {

/// Where the kernel describes routes and network interfaces; tests point them at fixtures.
struct NetworkPaths {
    std::filesystem::path procNet = "/proc/net";
    std::filesystem::path sysClassNet = "/sys/class/net";
};

/// The status follows GLib's default `GNetworkMonitor`: no network available is `NotReachable`;
/// otherwise the interface of the default route decides (`reachabilityStatus`). Change
/// notifications follow the monitor's "network-changed" signal, one per signal (repeats of the same
/// status included), posted on the thread that iterates the GLib context in which the default
/// monitor was first made: the main queue in the application.
///
/// No modem manager is asked, so `currentRadioAccessTechnology` always answers none and a cellular
/// link reports the "no limit known" downlink.
///
/// The connection is metered when the monitor says so ("network-metered": NetworkManager's
/// Metered property) or the link is cellular; a change of the monitor's metered state is
/// notified like a change of the link.
class NetworkMonitorReachability final : public Reachability {
public:
    explicit NetworkMonitorReachability(NotificationCenter& center = NotificationCenter::defaultCenter(),
                                        NetworkPaths paths = {});
    ~NetworkMonitorReachability() override;

    bool startNotifier() override;
    void stopNotifier() override;
    NetworkStatus currentReachabilityStatus() const override;
    bool isConnectionMetered() const override;
    std::optional<std::string> currentRadioAccessTechnology() const override;

private:
    static void networkChanged(GNetworkMonitor* monitor, int available, void* self);
    static void meteredChanged(GNetworkMonitor* monitor, void* property, void* self);

    const NetworkPaths paths_;
    GNetworkMonitor* monitor_ = nullptr; // a reference of ours; null when GLib has none
    std::mutex mutex_;
    unsigned long handler_ = 0; // the signal connections while the notifier runs
    unsigned long meteredHandler_ = 0;
};

/// The interface of the default route: the IPv4 one (`procNet`/route) with the lowest metric,
/// else the IPv6 one (`procNet`/ipv6_route); routes that are down, reject routes and the loopback
/// interface do not count. None when there is no default route or the tables cannot be read.
std::optional<std::string> defaultRouteInterface(const std::filesystem::path& procNet);

/// `ReachableViaWWAN` for a mobile broadband interface (DEVTYPE=wwan in its uevent, or a raw-IP
/// link as modem drivers make), `ReachableViaWiFi` for every other one: wired links count as Wi-Fi,
/// as do interfaces the tree does not describe.
NetworkStatus linkKindOfInterface(const std::filesystem::path& sysClassNet, const std::string& interfaceName);

/// `NotReachable` unless a network is available; then the kind of the default route's interface,
/// or `ReachableViaWiFi` when no default route is found (the monitor may see routes the tables
/// here do not show, such as those of another routing table).
NetworkStatus reachabilityStatus(bool networkAvailable, const NetworkPaths& paths);

} // namespace quro::platform
