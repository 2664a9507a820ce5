/*
 * Works out how the device reaches the network: GLib's default network monitor says whether any
 * network is available, and the kernel's route tables and per-interface files decide whether the
 * default route runs over a cellular modem. The free functions read text files under the given
 * paths on every call, so each status is read fresh. NetworkMonitorReachability adds the monitor
 * reference and two signal connections, which startNotifier makes and stopNotifier undoes under
 * one mutex, each signal posting a change through the base class.
 */
#include "platform/NetworkMonitorReachability.h"

#include <gio/gio.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace quro::platform {

namespace {

constexpr unsigned long kRouteUp = 0x0001;     // RTF_UP
constexpr unsigned long kRouteReject = 0x0200; // RTF_REJECT
constexpr int kRawIpLink = 519;                // ARPHRD_RAWIP

// Accepts the text only when the whole of it is a number in the given base; an empty field,
// trailing characters or an out-of-range value give nothing instead of throwing.
std::optional<unsigned long> number(const std::string& text, int base) {
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used, base);
        if (used == text.size())
            return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

struct Route {
    std::string interfaceName;
    // Defaults to the largest value, so a route whose metric cannot be parsed loses to any parsed
    // one.
    unsigned long metric = std::numeric_limits<unsigned long>::max();
};

void keepLowerMetric(std::optional<Route>& best, Route candidate) {
    // Strict less-than keeps the first of two routes with equal metrics, the one earlier in the
    // table.
    if (!best || candidate.metric < best->metric)
        best = std::move(candidate);
}

// Iface Destination Gateway Flags RefCnt Use Metric Mask ..., after one header line.
std::optional<Route> defaultIpv4Route(const std::filesystem::path& table) {
    std::ifstream in(table);
    std::string line;
    // The first line is the column header; a file that cannot be opened or is empty yields no
    // route.
    if (!std::getline(in, line))
        return std::nullopt;
    std::optional<Route> best;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, references, use, metric, mask;
        if (!(fields >> name >> destination >> gateway >> flags >> references >> use >> metric >> mask))
            continue;
        const auto flagBits = number(flags, 16);
        // A default route has an all-zero destination and mask; flags "0003" parse to 3, which has
        // the up bit, while "0002" is skipped.
        if (destination != "00000000" || mask != "00000000" || !flagBits || !(*flagBits & kRouteUp) || name == "lo")
            continue;
        keepLowerMetric(best, {name, number(metric, 10).value_or(std::numeric_limits<unsigned long>::max())});
    }
    return best;
}

// Destination PrefixLength Source SourcePrefixLength NextHop Metric RefCnt Use Flags Iface, no header.
std::optional<Route> defaultIpv6Route(const std::filesystem::path& table) {
    std::ifstream in(table);
    std::string line;
    std::optional<Route> best;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, source, sourcePrefix, nextHop, metric, references, use, flags, name;
        if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> references >> use >> flags >>
              name))
            continue;
        const auto flagBits = number(flags, 16);
        // Here the default route is the 32 hex zeros of :: with prefix length 00; reject routes
        // are skipped as well as down ones.
        if (destination != std::string(32, '0') || prefix != "00" || !flagBits || !(*flagBits & kRouteUp) ||
            (*flagBits & kRouteReject) || name == "lo")
            continue;
        // Metrics in this table are read as hexadecimal, unlike the decimal column of the IPv4
        // one.
        keepLowerMetric(best, {name, number(metric, 16).value_or(std::numeric_limits<unsigned long>::max())});
    }
    return best;
}

std::string firstLineOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

bool ueventSaysWwan(const std::filesystem::path& uevent) {
    std::ifstream in(uevent);
    std::string line;
    while (std::getline(in, line))
        if (line == "DEVTYPE=wwan")
            return true;
    return false;
}

} // namespace

std::optional<std::string> defaultRouteInterface(const std::filesystem::path& procNet) {
    // IPv6 is consulted only when no usable IPv4 default route exists.
    if (auto route = defaultIpv4Route(procNet / "route"))
        return route->interfaceName;
    if (auto route = defaultIpv6Route(procNet / "ipv6_route"))
        return route->interfaceName;
    return std::nullopt;
}

NetworkStatus linkKindOfInterface(const std::filesystem::path& sysClassNet, const std::string& interfaceName) {
    // A name that could leave the folder describes no interface.
    if (interfaceName.empty() || interfaceName == "." || interfaceName == ".." ||
        interfaceName.find('/') != std::string::npos)
        return ReachableViaWiFi;
    const auto folder = sysClassNet / interfaceName;
    // A missing file reads as no match: an empty first line never equals the number, and an
    // unreadable uevent has no lines.
    if (ueventSaysWwan(folder / "uevent") || firstLineOf(folder / "type") == std::to_string(kRawIpLink))
        return ReachableViaWWAN;
    return ReachableViaWiFi;
}

NetworkStatus reachabilityStatus(bool networkAvailable, const NetworkPaths& paths) {
    if (!networkAvailable)
        return NotReachable;
    const auto name = defaultRouteInterface(paths.procNet);
    return name ? linkKindOfInterface(paths.sysClassNet, *name) : ReachableViaWiFi;
}

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
    return std::make_shared<NetworkMonitorReachability>();
}

NetworkMonitorReachability::NetworkMonitorReachability(NotificationCenter& center, NetworkPaths paths)
    : Reachability(center)
    , paths_(std::move(paths)) {
    // The default monitor is shared by GLib, so an extra reference is taken here and dropped in
    // the destructor; with no monitor the status stays NotReachable and startNotifier fails.
    if (GNetworkMonitor* monitor = g_network_monitor_get_default())
        monitor_ = G_NETWORK_MONITOR(g_object_ref(monitor));
}

NetworkMonitorReachability::~NetworkMonitorReachability() {
    // Disconnecting before the unref keeps the signals from calling into a destroyed object.
    stopNotifier();
    if (monitor_)
        g_object_unref(monitor_);
}

bool NetworkMonitorReachability::startNotifier() {
    std::lock_guard lock(mutex_);
    if (!monitor_)
        return false;
    // A zero id marks no connection, so repeated starts connect once; the result reflects only the
    // network-changed connection.
    if (handler_ == 0)
        handler_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(&NetworkMonitorReachability::networkChanged), this);
    if (meteredHandler_ == 0)
        meteredHandler_ = g_signal_connect(monitor_, "notify::network-metered",
                                           G_CALLBACK(&NetworkMonitorReachability::meteredChanged), this);
    return handler_ != 0;
}

void NetworkMonitorReachability::stopNotifier() {
    std::lock_guard lock(mutex_);
    if (handler_ != 0)
        g_signal_handler_disconnect(monitor_, handler_);
    if (meteredHandler_ != 0)
        g_signal_handler_disconnect(monitor_, meteredHandler_);
    handler_ = 0;
    meteredHandler_ = 0;
}

NetworkStatus NetworkMonitorReachability::currentReachabilityStatus() const {
    const bool available = monitor_ && g_network_monitor_get_network_available(monitor_);
    return reachabilityStatus(available, paths_);
}

bool NetworkMonitorReachability::isConnectionMetered() const {
    if (monitor_ && g_network_monitor_get_network_metered(monitor_))
        return true;
    // Falls back to the link kind, which reads the route tables again.
    return currentReachabilityStatus() == ReachableViaWWAN;
}

std::optional<std::string> NetworkMonitorReachability::currentRadioAccessTechnology() const {
    return std::nullopt;
}

void NetworkMonitorReachability::networkChanged(GNetworkMonitor*, int, void* self) {
    // self is the this pointer given to g_signal_connect, so the connection must be gone before
    // the object is.
    static_cast<NetworkMonitorReachability*>(self)->postChange();
}

void NetworkMonitorReachability::meteredChanged(GNetworkMonitor*, void*, void* self) {
    static_cast<NetworkMonitorReachability*>(self)->postChange();
}

} // namespace quro::platform
