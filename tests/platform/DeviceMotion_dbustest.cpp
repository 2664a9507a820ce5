/*
 * Tests reading device orientation over D-Bus against a fake sensor service on a private bus that
 * is set as the system bus. FakeSensorProxy exports the accelerometer interface, records the name
 * of each method called on it, serves two properties, and emits PropertiesChanged when the test
 * sets an orientation. Each test builds MotionFixture first, so the main thread is marked and
 * DBUS_SYSTEM_BUS_ADDRESS names the private bus before makeSensorProxyMotion runs. Checks then
 * turn the main queue until a condition holds or a time runs out.
 */
#include "platform/DeviceMotion.h"
#include "platform/MainQueue.h"
#include "support/PrivateBus.h"
#include "support/ScopedEnvironment.h"
#include "support/TestDataRoot.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quro::platform {
namespace {

using testing::PrivateBus;
using testing::ScopedEnvironment;
using testing::TestDataRoot;

// Only the members the tests use: two methods without arguments and two read-only properties, one
// boolean and one string.
constexpr const char* kIntrospection = R"(<node><interface name="net.hadess.SensorProxy">
  <method name="ClaimAccelerometer"/><method name="ReleaseAccelerometer"/>
  <property name="HasAccelerometer" type="b" access="read"/>
  <property name="AccelerometerOrientation" type="s" access="read"/>
</interface></node>)";

// iio-sensor-proxy as far as the accelerometer goes, owning its name on a private bus.
class FakeSensorProxy {
public:
    // Connects to the private bus as a client and registers the object before requesting the
    // well-known name, so any client that sees the name can already call the object.
    FakeSensorProxy(const std::string& address, bool hasAccelerometer) : hasAccelerometer_(hasAccelerometer) {
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        // The vtable has no set-property handler, matching the read-only properties.
        static const GDBusInterfaceVTable vtable{&FakeSensorProxy::call, &FakeSensorProxy::property, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_, "/net/hadess/SensorProxy",
                                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // A RequestName call that fails returns null, so the reply is released only when one came
        // back.
        GVariant* owned = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "net.hadess.SensorProxy", 0u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (owned)
            g_variant_unref(owned);
    }

    // Unregistering before dropping the connection stops calls from reaching this object once it
    // is destroyed.
    ~FakeSensorProxy() {
        g_dbus_connection_unregister_object(connection_, registration_);
        g_object_unref(connection_);
    }

    // The stored value answers later property reads, and the signal carries the same value to
    // current listeners.
    void setOrientation(const std::string& orientation) {
        orientation_ = orientation;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "AccelerometerOrientation", g_variant_new_string(orientation.c_str()));
        g_dbus_connection_emit_signal(connection_, nullptr, "/net/hadess/SensorProxy",
                                      "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      g_variant_new("(sa{sv}as)", "net.hadess.SensorProxy", &changed, nullptr),
                                      nullptr);
        // Flushing puts the signal on the bus before the test starts waiting for it.
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

    // Method names in the order clients called them.
    std::vector<std::string> calls;

private:
    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer data) {
        static_cast<FakeSensorProxy*>(data)->calls.push_back(method);
        // Every method, whatever its name, gets an empty success reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                              gpointer data) {
        auto& self = *static_cast<FakeSensorProxy*>(data);
        // Any property other than HasAccelerometer gets the current orientation text.
        if (std::string(name) == "HasAccelerometer")
            return g_variant_new_boolean(self.hasAccelerometer_);
        return g_variant_new_string(self.orientation_.c_str());
    }

    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    bool hasAccelerometer_;
    // Stays "undefined" until setOrientation runs.
    std::string orientation_ = "undefined";
};

struct MotionFixture {
    TestDataRoot folder;
    // folder is declared first, so its path exists when the bus is built from it.
    PrivateBus bus{folder.path(), {}};
    ScopedEnvironment environment;
    MotionFixture() {
        MainQueue::markMainThread();
        // With this variable set, the code under test finds the fake on the private bus.
        environment.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    }
};

TEST(DeviceMotion, ClaimsTheAccelerometerReportsOrientationsAndReleasesIt) {
    MotionFixture fixture;
    FakeSensorProxy sensor(fixture.bus.address(), true);
    // The orientation is set before any client exists, so no one hears this signal, and the first
    // report must come from a property read.
    sensor.setOrientation("left-up");
    const auto motion = makeSensorProxyMotion();
    // Availability is learned asynchronously, so the queue is turned until it is true.
    ASSERT_TRUE(MainQueue::runUntil([&] { return motion->isDeviceMotionAvailable(); }));

    std::vector<DeviceMotion::Orientation> heard;
    motion->startDeviceMotionUpdates([&](DeviceMotion::Orientation orientation) { heard.push_back(orientation); });
    ASSERT_TRUE(MainQueue::runUntil([&] { return !heard.empty(); }));
    // Starting updates makes exactly one claim call.
    EXPECT_EQ(sensor.calls, std::vector<std::string>{"ClaimAccelerometer"});
    EXPECT_EQ(heard.front(), DeviceMotion::Orientation::leftUp);

    // Two changes back to back: the wait ends on the last one, and all three values must have
    // arrived, so "undefined" is reported rather than skipped.
    sensor.setOrientation("undefined");
    sensor.setOrientation("normal");
    ASSERT_TRUE(MainQueue::runUntil([&] { return heard.back() == DeviceMotion::Orientation::normal; }));
    EXPECT_EQ(heard, (std::vector<DeviceMotion::Orientation>{DeviceMotion::Orientation::leftUp,
                                                             DeviceMotion::Orientation::undefined,
                                                             DeviceMotion::Orientation::normal}));

    // Stopping makes a release call, and after it a further change must not reach the callback
    // during 200 ms of turning the queue.
    motion->stopDeviceMotionUpdates();
    ASSERT_TRUE(MainQueue::runUntil([&] { return sensor.calls.size() == 2; }));
    EXPECT_EQ(sensor.calls.back(), "ReleaseAccelerometer");
    const auto count = heard.size();
    sensor.setOrientation("bottom-up");
    MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(heard.size(), count);
}

TEST(DeviceMotion, NotAvailableWithoutTheProxyOrWithoutAnAccelerometer) {
    {
        SCOPED_TRACE("no proxy on the bus");
        MotionFixture fixture;
        const auto motion = makeSensorProxyMotion();
        // With no service on the bus, the object gets 300 ms to settle and must report
        // unavailable.
        MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_FALSE(motion->isDeviceMotionAvailable());
    }
    {
        SCOPED_TRACE("a proxy without an accelerometer");
        MotionFixture fixture;
        FakeSensorProxy sensor(fixture.bus.address(), false);
        const auto motion = makeSensorProxyMotion();
        MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_FALSE(motion->isDeviceMotionAvailable());
        // Starting updates without an accelerometer must make no claim call.
        motion->startDeviceMotionUpdates([](DeviceMotion::Orientation) {});
        MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_TRUE(sensor.calls.empty());
    }
}

TEST(DeviceMotion, OrientationTexts) {
    // Texts must match exactly: "Normal" with a capital letter maps to undefined, as "undefined"
    // does.
    const std::pair<const char*, DeviceMotion::Orientation> cases[] = {
        {"normal", DeviceMotion::Orientation::normal},   {"bottom-up", DeviceMotion::Orientation::bottomUp},
        {"left-up", DeviceMotion::Orientation::leftUp},  {"right-up", DeviceMotion::Orientation::rightUp},
        {"undefined", DeviceMotion::Orientation::undefined}, {"Normal", DeviceMotion::Orientation::undefined},
    };
    for (const auto& [text, orientation] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(orientationFromText(text), orientation);
    }
}

} // namespace
} // namespace quro::platform
