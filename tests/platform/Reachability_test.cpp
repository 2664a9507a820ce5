/*
 * Exercises the reachability layer at three levels: a FakeReachability driven by hand for the
 * status-to-downlink table and the console output, the free functions that read route tables and
 * interface folders under the NetworkTree fixture, and the GLib-backed NetworkMonitorReachability
 * against the process's default GNetworkMonitor. Change notifications are observed through
 * ChangeRecorder on a private NotificationCenter, so each test sees only posts from the monitors
 * it builds. The notifier tests follow one order: a change before startNotifier posts nothing,
 * changes while started post the monitor itself, and nothing is posted after stopNotifier or after
 * the monitor is destroyed.
 */
#include "platform/Log.h"
#include "platform/NetworkMonitorReachability.h"
#include "support/FakeReachability.h"
#include "support/TestDataRoot.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

namespace quro::platform {
namespace {

using testing::FakeReachability;

// Expected speed for every case the monitor cannot map to a known link: an unknown radio
// technology, a lower-case name, a cellular link with no technology, or a status outside the three
// named ones.
constexpr double kNoLimit = std::numeric_limits<double>::max();

// Not reachable gives 0 whatever the technology, and Wi-Fi gives 600 and ignores it. Only a
// cellular status looks the technology up, so GPRS yields 600 on Wi-Fi but 0.237 on cellular.
TEST(ReachabilityDownlink, FollowsStatusAndRadioTechnology) {
    struct Case {
        int status;
        std::optional<std::string> technology;
        double speed;
    };
    const std::vector<Case> cases = {
        {NotReachable, std::nullopt, 0},
        {NotReachable, std::string(CTRadioAccessTechnologyLTE), 0},
        {ReachableViaWiFi, std::nullopt, 600},
        {ReachableViaWiFi, std::string(CTRadioAccessTechnologyGPRS), 600},
        {ReachableViaWWAN, std::string(CTRadioAccessTechnologyCDMA1x), 0.153},
        {ReachableViaWWAN, std::string(CTRadioAccessTechnologyCDMAEVDORev0), 2.46},
        {ReachableViaWWAN, std::string(CTRadioAccessTechnologyCDMAEVDORevA), 3.1},
        {ReachableViaWWAN, std::string(CTRadioAccessTechnologyCDMAEVDORevB), 14.7},
        {ReachableViaWWAN, std::string(CTRadioAccessTechnologyEdge), 0.384},
        {ReachableViaWWAN, std::string(CTRadioAccessTechnologyGPRS), 0.237},
        {ReachableViaWWAN, std::string(CTRadioAccessTechnologyHSDPA), 14.3},
        {ReachableViaWWAN, std::string(CTRadioAccessTechnologyHSUPA), 14.4},
        {ReachableViaWWAN, std::string(CTRadioAccessTechnologyLTE), 100},
        {ReachableViaWWAN, std::string(CTRadioAccessTechnologyWCDMA), 2},
        {ReachableViaWWAN, std::string(CTRadioAccessTechnologyeHRPD), 21},
        {ReachableViaWWAN, std::string("CTRadioAccessTechnologyNR"), kNoLimit},
        {ReachableViaWWAN, std::string("lte"), kNoLimit},
        {ReachableViaWWAN, std::nullopt, kNoLimit},
        {3, std::nullopt, kNoLimit},
        {-1, std::nullopt, kNoLimit},
    };
    for (const auto& c : cases) {
        // Labels each failure with the status and the technology, writing none for an absent
        // technology.
        SCOPED_TRACE(std::to_string(c.status) + " " + c.technology.value_or("none"));
        auto monitor = FakeReachability::make();
        // The cast lets the raw values 3 and -1 reach the monitor, showing that statuses outside
        // the enumeration fall through to kNoLimit rather than to a named case.
        monitor->change(static_cast<NetworkStatus>(c.status), c.technology);
        EXPECT_EQ(monitor->currentMaxDownlinkSpeed(), c.speed);
    }
}

// The technology is logged only when a cellular link makes the monitor look it up, and an absent
// technology is printed as (null).
TEST(ReachabilityDownlink, NamesTheCellularTechnologyOnTheConsole) {
    struct Case {
        std::optional<std::string> technology;
        std::string line;
    };
    const std::vector<Case> cases = {
        {std::string(CTRadioAccessTechnologyLTE), "Current Radio Access Technology: CTRadioAccessTechnologyLTE"},
        {std::nullopt, "Current Radio Access Technology: (null)"},
    };
    for (const auto& c : cases) {
        ScopedLogCapture logs;
        auto monitor = FakeReachability::make();
        monitor->change(ReachableViaWWAN, c.technology);
        // The call is made only for the log line it writes; the returned speed is not checked
        // here.
        monitor->currentMaxDownlinkSpeed();
        EXPECT_THAT(logs.sink().messages(), ::testing::ElementsAre(c.line));

        // Clearing the captured lines leaves only what the Wi-Fi pass writes, which must be
        // nothing.
        logs.sink().clear();
        monitor->change(ReachableViaWiFi, c.technology);
        monitor->currentMaxDownlinkSpeed();
        EXPECT_TRUE(logs.sink().messages().empty()) << "only a cellular link asks for the technology";
    }
}

/// Records change notifications on a private center: the monitor each one carried (without
/// keeping it alive).
class ChangeRecorder {
public:
    // Subscribes at construction. The lambda stores a raw pointer to the posted monitor, so the
    // recorder never extends the monitor's lifetime, and a recorded pointer is only compared,
    // never followed.
    explicit ChangeRecorder(NotificationCenter& center)
        : token_(center.observe(std::string(kReachabilityChangedNotification), [this](const Notification& notification) {
            // The pointer form of any_cast yields null instead of throwing when the notification
            // object is not a shared_ptr<Reachability>, so a post carrying any other object is
            // recorded as nullptr.
            const auto* monitor = std::any_cast<std::shared_ptr<Reachability>>(&notification.object);
            monitors.push_back(monitor ? monitor->get() : nullptr);
        })) {}

    std::vector<const Reachability*> monitors;

private:
    // Kept as a member so the token returned by observe lives exactly as long as the recorder.
    ObserverToken token_;
};

// Compares against monitor.get(), so each post must carry this very monitor and not another
// instance.
TEST(ReachabilityNotifier, PostsTheMonitorItselfOnlyWhileRunning) {
    NotificationCenter center;
    ChangeRecorder recorder(center);
    auto monitor = FakeReachability::make(center);

    monitor->change(ReachableViaWiFi);
    EXPECT_TRUE(recorder.monitors.empty());
    ASSERT_TRUE(monitor->startNotifier());
    monitor->change(ReachableViaWWAN);
    ASSERT_EQ(recorder.monitors.size(), 1u);
    EXPECT_EQ(recorder.monitors[0], monitor.get());
    monitor->stopNotifier();
    monitor->change(NotReachable);
    EXPECT_EQ(recorder.monitors.size(), 1u);
}

/// A fixture tree standing for /proc/net and /sys/class/net.
class NetworkTree : public ::testing::Test {
protected:
    testing::TestDataRoot root;
    // Both folders sit inside the temporary data root, so the functions under test read fixture
    // files instead of the host's.
    NetworkPaths paths{root.path() / "proc-net", root.path() / "sys-class-net"};

    // Creating both folders up front lets routes and interfaceFile write without checking for
    // them.
    NetworkTree() {
        std::filesystem::create_directories(paths.procNet);
        std::filesystem::create_directories(paths.sysClassNet);
    }

    // Each call truncates both tables, so every case starts from only the rows it passes. The IPv4
    // table gets the header line that readers must skip, while the IPv6 table has none.
    void routes(const std::string& ipv4Rows, const std::string& ipv6Rows = {}) {
        std::ofstream(paths.procNet / "route")
            << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" << ipv4Rows;
        std::ofstream(paths.procNet / "ipv6_route") << ipv6Rows;
    }

    // Creating the parent folders allows nested files such as wireless/.keep.
    void interfaceFile(const std::string& name, const std::string& file, const std::string& contents) {
        std::filesystem::create_directories((paths.sysClassNet / name / file).parent_path());
        std::ofstream(paths.sysClassNet / name / file) << contents;
    }
};

// Builds one tab-separated IPv4 row in the header's column order, with a fixed gateway and zero
// counters. For example, ipv4("eth0", kAnyAddress, "0003", 100, kAnyAddress) gives eth0, 00000000,
// the gateway, 0003, 0, 0, 100, 00000000, 0, 0, 0.
std::string ipv4(const std::string& name, const std::string& destination, const std::string& flags, int metric,
                 const std::string& mask) {
    return name + "\t" + destination + "\t0100A8C0\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t" + mask +
           "\t0\t0\t0\n";
}

// Builds one space-separated IPv6 row: destination, prefix length, an all-zero source with prefix
// 00, a fixed next hop, metric, reference and use counts, flags and then the interface name.
// Unlike the IPv4 layout, the name is the last field.
std::string ipv6(const std::string& name, const std::string& destination, const std::string& prefix,
                 const std::string& flags, const std::string& metric = "00000400") {
    return destination + " " + prefix + " 00000000000000000000000000000000 00 fe800000000000000000000000000001 " + metric +
           " 00000001 00000000 " + flags + " " + name + "\n";
}

// Zero destination and zero mask mark the default routes in the IPv4 rows; kAnyAddress6 is the
// 32-digit IPv6 form.
const std::string kAnyAddress = "00000000";
const std::string kAnyAddress6(32, '0');

// Only rows whose flags and mask make them an up default route count, and the lowest metric wins
// regardless of row order. Any IPv4 default route beats every IPv6 one, and IPv6 reject routes are
// ignored on lo and elsewhere. Malformed rows are skipped without hiding later valid rows.
TEST_F(NetworkTree, DefaultRouteInterfaceIsTheUpDefaultRouteWithTheLowestMetric) {
    struct Case {
        const char* name;
        std::string ipv4Rows;
        std::string ipv6Rows;
        std::optional<std::string> interfaceName;
    };
    const std::vector<Case> cases = {
        {"one default route", ipv4("eth0", kAnyAddress, "0003", 100, kAnyAddress), "", "eth0"},
        {"lowest metric wins whatever the order",
         ipv4("wlan0", kAnyAddress, "0003", 600, kAnyAddress) + ipv4("wwan0", kAnyAddress, "0003", 50, kAnyAddress) +
             ipv4("eth0", kAnyAddress, "0003", 100, kAnyAddress),
         "", "wwan0"},
        {"network routes are not default routes",
         ipv4("eth0", "0000A8C0", "0001", 0, "00FFFFFF") + ipv4("wlan0", kAnyAddress, "0003", 600, kAnyAddress), "",
         "wlan0"},
        {"a route that is down does not count",
         ipv4("eth0", kAnyAddress, "0002", 0, kAnyAddress) + ipv4("wlan0", kAnyAddress, "0003", 600, kAnyAddress), "",
         "wlan0"},
        {"a default-destination route with a mask is no default route", ipv4("eth0", kAnyAddress, "0003", 0, "0000FFFF"),
         "", std::nullopt},
        {"IPv6 when IPv4 has none", "", ipv6("wlan0", kAnyAddress6, "00", "00450003"), "wlan0"},
        {"IPv4 before IPv6", ipv4("eth0", kAnyAddress, "0003", 100, kAnyAddress),
         ipv6("wlan0", kAnyAddress6, "00", "00450003"), "eth0"},
        {"the loopback reject route of IPv6 does not count", "",
         ipv6("lo", kAnyAddress6, "00", "00200200", "ffffffff"), std::nullopt},
        {"an IPv6 reject route elsewhere does not count either", "", ipv6("eth0", kAnyAddress6, "00", "00200201"),
         std::nullopt},
        {"an IPv6 prefix route is no default route", "", ipv6("eth0", "fd000000000000000000000000000000", "40", "00000001"),
         std::nullopt},
        {"malformed rows are skipped", "garbage\n\t\n" + ipv4("eth0", kAnyAddress, "zz", 0, kAnyAddress) +
                                           ipv4("wlan0", kAnyAddress, "0003", 10, kAnyAddress),
         "short row\n", "wlan0"},
        {"no routes at all", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        routes(c.ipv4Rows, c.ipv6Rows);
        EXPECT_EQ(defaultRouteInterface(paths.procNet), c.interfaceName);
    }
    // Removing the folder makes both tables unreadable, which must give no interface rather than
    // an error.
    std::filesystem::remove_all(paths.procNet);
    EXPECT_EQ(defaultRouteInterface(paths.procNet), std::nullopt) << "unreadable tables";
}

// Cellular means a uevent whose DEVTYPE is exactly wwan, or a type file holding 519. Every other
// name is reported as Wi-Fi, including a wireless folder, a wired link, a missing interface, an
// empty name, and names that step out of the folder such as ../wwan0.
TEST_F(NetworkTree, MobileBroadbandIsCellularAndEveryOtherLinkCountsAsWiFi) {
    interfaceFile("wlan0", "wireless/.keep", "");
    interfaceFile("wlan0", "uevent", "DEVTYPE=wlan\nINTERFACE=wlan0\nIFINDEX=3\n");
    interfaceFile("eth0", "uevent", "INTERFACE=eth0\nIFINDEX=2\n");
    interfaceFile("eth0", "type", "1\n");
    interfaceFile("wwan0", "uevent", "DEVTYPE=wwan\nINTERFACE=wwan0\nIFINDEX=4\n");
    interfaceFile("rmnet_mhi0", "type", "519\n");
    // DEVTYPE=wwanish checks that the value must match whole, not by prefix.
    interfaceFile("wwan-looking", "uevent", "DEVTYPE=wwanish\n");

    struct Case {
        std::string name;
        NetworkStatus status;
    };
    const std::vector<Case> cases = {
        {"wlan0", ReachableViaWiFi}, {"eth0", ReachableViaWiFi},        {"wwan0", ReachableViaWWAN},
        {"rmnet_mhi0", ReachableViaWWAN}, {"wwan-looking", ReachableViaWiFi}, {"missing0", ReachableViaWiFi},
        {"../wwan0", ReachableViaWiFi},   {"..", ReachableViaWiFi},          {"", ReachableViaWiFi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linkKindOfInterface(paths.sysClassNet, c.name), c.status);
    }
}

// An unavailable network gives NotReachable even with a cellular default route. Once the network
// is available, the default route's link kind decides, and with no visible default route the
// status falls back to Wi-Fi.
TEST_F(NetworkTree, StatusNeedsAnAvailableNetworkAndThenFollowsTheDefaultRoute) {
    // Only wwan0 is marked cellular; eth0 has no folder at all and so reads as Wi-Fi.
    interfaceFile("wwan0", "uevent", "DEVTYPE=wwan\n");
    struct Case {
        const char* name;
        bool available;
        std::string ipv4Rows;
        NetworkStatus status;
    };
    const std::vector<Case> cases = {
        {"no network", false, ipv4("wwan0", kAnyAddress, "0003", 0, kAnyAddress), NotReachable},
        {"cellular default route", true, ipv4("wwan0", kAnyAddress, "0003", 0, kAnyAddress), ReachableViaWWAN},
        {"wired default route", true, ipv4("eth0", kAnyAddress, "0003", 0, kAnyAddress), ReachableViaWiFi},
        {"available without a visible default route", true, "", ReachableViaWiFi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        routes(c.ipv4Rows);
        EXPECT_EQ(reachabilityStatus(c.available, paths), c.status);
    }
}

// Uses the real default GNetworkMonitor and emits its network-changed signal by hand. The fixture
// routes drive the link kind while the host decides availability.
TEST_F(NetworkTree, TheGLibMonitorPostsOnEachNetworkChangeWhileItsNotifierRuns) {
    GNetworkMonitor* glibMonitor = g_network_monitor_get_default();
    ASSERT_NE(glibMonitor, nullptr);
    NotificationCenter center;
    ChangeRecorder recorder(center);
    interfaceFile("wwan0", "uevent", "DEVTYPE=wwan\n");
    routes(ipv4("wwan0", kAnyAddress, "0003", 0, kAnyAddress));
    auto monitor = std::make_shared<NetworkMonitorReachability>(center, paths);

    // The expectation follows the host's real availability, so the test holds on machines with and
    // without a network.
    EXPECT_EQ(monitor->currentReachabilityStatus(),
              g_network_monitor_get_network_available(glibMonitor) ? ReachableViaWWAN : NotReachable);
    // This monitor reports no radio technology, even on a cellular default route.
    EXPECT_EQ(monitor->currentRadioAccessTechnology(), std::nullopt);

    g_signal_emit_by_name(glibMonitor, "network-changed", TRUE);
    EXPECT_TRUE(recorder.monitors.empty()) << "the notifier is off until started";

    ASSERT_TRUE(monitor->startNotifier());
    // A second start still reports success, and the two emissions below must give two posts, not
    // four.
    ASSERT_TRUE(monitor->startNotifier()) << "starting twice connects once";
    g_signal_emit_by_name(glibMonitor, "network-changed", TRUE);
    g_signal_emit_by_name(glibMonitor, "network-changed", FALSE);
    ASSERT_EQ(recorder.monitors.size(), 2u);
    EXPECT_EQ(recorder.monitors[0], monitor.get());

    monitor->stopNotifier();
    g_signal_emit_by_name(glibMonitor, "network-changed", TRUE);
    EXPECT_EQ(recorder.monitors.size(), 2u);

    ASSERT_TRUE(monitor->startNotifier());
    // Destroying a started monitor without stopping it must disconnect it from the GLib monitor,
    // which outlives it.
    monitor.reset();
    g_signal_emit_by_name(glibMonitor, "network-changed", TRUE);
    EXPECT_EQ(recorder.monitors.size(), 2u) << "a destroyed monitor leaves no handler behind";
}

// A connection counts as metered when the GLib monitor says so, or when the network is available
// and the default route is cellular. A notify of network-metered on the GLib monitor posts a
// change while the notifier runs.
TEST_F(NetworkTree, ACellularLinkOrAMonitorThatSaysSoIsMeteredAndAChangeOfItIsPosted) {
    GNetworkMonitor* glibMonitor = g_network_monitor_get_default();
    ASSERT_NE(glibMonitor, nullptr);
    const bool available = g_network_monitor_get_network_available(glibMonitor);
    const bool meteredByMonitor = g_network_monitor_get_network_metered(glibMonitor);
    NotificationCenter center;
    ChangeRecorder recorder(center);
    interfaceFile("wwan0", "uevent", "DEVTYPE=wwan\n");
    const struct {
        const char* name;
        const char* interfaceName;
        bool cellular;
    } cases[] = {{"wired", "eth0", false}, {"cellular", "wwan0", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        routes(ipv4(c.interfaceName, kAnyAddress, "0003", 0, kAnyAddress));
        // A new monitor per case reads the routes just written for that case.
        NetworkMonitorReachability monitor(center, paths);
        // For eth0 on a host whose monitor is not metered this expects false; for wwan0 on an
        // available network it expects true.
        EXPECT_EQ(monitor.isConnectionMetered(), meteredByMonitor || (available && c.cellular));
    }

    auto monitor = std::make_shared<NetworkMonitorReachability>(center, paths);
    ASSERT_TRUE(monitor->startNotifier());
    // Emits the notify signal for the network-metered property, as GLib does when that property
    // changes.
    g_object_notify(G_OBJECT(glibMonitor), "network-metered");
    ASSERT_EQ(recorder.monitors.size(), 1u) << "NetworkManager's Metered property changed";
    EXPECT_EQ(recorder.monitors[0], monitor.get());
    monitor->stopNotifier();
    g_object_notify(G_OBJECT(glibMonitor), "network-metered");
    EXPECT_EQ(recorder.monitors.size(), 1u);
}

// The factory must return the GLib-backed class, and its status must be one of the three named
// values whatever the host's network.
TEST(ReachabilityForInternetConnection, IsTheGLibMonitorOnTheDefaultCenter) {
    auto monitor = Reachability::reachabilityForInternetConnection();
    EXPECT_NE(dynamic_cast<NetworkMonitorReachability*>(monitor.get()), nullptr);
    const int status = monitor->currentReachabilityStatus();
    EXPECT_TRUE(status == NotReachable || status == ReachableViaWiFi || status == ReachableViaWWAN);
}

} // namespace
} // namespace quro::platform
