/*
 * Reports the accelerometer orientation that the system bus's sensor proxy service publishes, as
 * the DeviceMotion interface asks. The constructor only requests a bus proxy; until `proxyArrived`
 * stores it, nothing is available. `startDeviceMotionUpdates` sends a claim, and its reply marks
 * `State::claimed` and reports the current orientation. From then on, changes of the
 * AccelerometerOrientation property report again. Every pending request holds a `shared_ptr` to
 * `State`, so replies that arrive after destruction still find it. They see `released` or a stale
 * `generation` and drop their result.
 */
#include "platform/DeviceMotion.h"

#include <gio/gio.h>

namespace quro::platform {

// Maps the property's text to the enum; any other text gives `undefined`.
DeviceMotion::Orientation orientationFromText(std::string_view text) {
    if (text == "normal")
        return DeviceMotion::Orientation::normal;
    if (text == "bottom-up")
        return DeviceMotion::Orientation::bottomUp;
    if (text == "left-up")
        return DeviceMotion::Orientation::leftUp;
    if (text == "right-up")
        return DeviceMotion::Orientation::rightUp;
    return DeviceMotion::Orientation::undefined;
}

namespace {

// Serves as both the bus name and the interface name in the proxy request below.
constexpr const char* kName = "net.hadess.SensorProxy";
constexpr const char* kPath = "/net/hadess/SensorProxy";

// Shared with pending bus requests, which may finish after the source is gone.
struct State {
    GDBusProxy* proxy = nullptr;
    DeviceMotion::Handler handler;
    bool claimed = false;
    bool released = false;
    // Counts starts, so that a late claim reply of an earlier start reports nothing.
    unsigned generation = 0;
};

// Reads the proxy's cached property instead of asking the bus, and stays silent until a claim has
// succeeded and a handler is set; a value that is not a string reports `undefined`.
void report(State& state) {
    if (!state.claimed || !state.handler || !state.proxy)
        return;
    GVariant* value = g_dbus_proxy_get_cached_property(state.proxy, "AccelerometerOrientation");
    if (!value)
        return;
    const auto orientation = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                                 ? orientationFromText(g_variant_get_string(value, nullptr))
                                 : DeviceMotion::Orientation::undefined;
    g_variant_unref(value);
    // The call runs on a copy, so a handler that calls `stopDeviceMotionUpdates` (which clears
    // `state.handler`) does not destroy the function it is running in.
    auto handler = state.handler;
    handler(orientation);
}

class SensorProxyMotion final : public DeviceMotion {
public:
    SensorProxyMotion() : state_(std::make_shared<State>()), cancellable_(g_cancellable_new()) {
        // The proxy does not start the service if it is not running, and the heap-held
        // `shared_ptr` passes to `proxyArrived`, which frees it.
        g_dbus_proxy_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, kName, kPath, kName,
                                 cancellable_, &SensorProxyMotion::proxyArrived, new std::shared_ptr<State>(state_));
    }

    ~SensorProxyMotion() override {
        // Stops first, while the proxy still exists, so that a held claim is released on the bus.
        stopDeviceMotionUpdates();
        state_->released = true;
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        if (state_->proxy) {
            // The data pointer matches the `&state` given when the property handler was connected.
            g_signal_handlers_disconnect_by_data(state_->proxy, state_.get());
            g_object_unref(state_->proxy);
            state_->proxy = nullptr;
        }
    }

    bool isDeviceMotionAvailable() const override {
        if (!state_->proxy)
            return false;
        // Without a name owner the service is not running, and cached properties say nothing.
        gchar* owner = g_dbus_proxy_get_name_owner(state_->proxy);
        if (!owner)
            return false;
        g_free(owner);
        GVariant* has = g_dbus_proxy_get_cached_property(state_->proxy, "HasAccelerometer");
        const bool available = has && g_variant_is_of_type(has, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(has);
        if (has)
            g_variant_unref(has);
        return available;
    }

    void startDeviceMotionUpdates(Handler handler) override {
        if (!isDeviceMotionAvailable())
            return;
        state_->handler = std::move(handler);
        // For example, start makes generation 1 and an immediate stop makes it 2, so the claim
        // reply carrying 1 no longer matches and gives the claim back instead of reporting.
        const unsigned generation = ++state_->generation;
        g_dbus_proxy_call(state_->proxy, "ClaimAccelerometer", nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                          &SensorProxyMotion::claimed, new Claim{state_, generation});
    }

    void stopDeviceMotionUpdates() override {
        // Bumped even when nothing is claimed yet, so that a claim still in flight is invalidated.
        ++state_->generation;
        state_->handler = nullptr;
        if (!state_->claimed || !state_->proxy)
            return;
        state_->claimed = false;
        g_dbus_proxy_call(state_->proxy, "ReleaseAccelerometer", nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                          nullptr);
    }

private:
    struct Claim {
        std::shared_ptr<State> state;
        unsigned generation;
    };

    static void proxyArrived(GObject*, GAsyncResult* result, gpointer data) {
        // Owns the heap-held `shared_ptr` and frees it on every return path.
        const std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
        auto& state = **held;
        GError* error = nullptr;
        GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, &error);
        if (!proxy) {
            // No system bus (containers, build machines): no motion.
            g_clear_error(&error);
            return;
        }
        // The object was destroyed before the proxy came, so the proxy is dropped and no handler
        // is connected.
        if (state.released) {
            g_object_unref(proxy);
            return;
        }
        state.proxy = proxy;
        g_signal_connect(proxy, "g-properties-changed",
                         G_CALLBACK(+[](GDBusProxy*, GVariant* changed, GStrv, gpointer data) {
                             auto& state = *static_cast<State*>(data);
                             // Only changes that include the orientation key lead to a report; the
                             // looked-up value is only a presence test, and the current value is
                             // read from the cache in `report`.
                             GVariant* orientation = g_variant_lookup_value(changed, "AccelerometerOrientation", nullptr);
                             if (!orientation)
                                 return;
                             g_variant_unref(orientation);
                             report(state);
                         }),
                         &state);
    }

    static void claimed(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Claim> claim(static_cast<Claim*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
        if (!reply) {
            g_clear_error(&error);
            return;
        }
        g_variant_unref(reply);
        auto& state = *claim->state;
        // If released, nothing is sent. If a newer start or stop changed the generation, the claim
        // is released on the bus.
        if (state.released || claim->generation != state.generation) {
            // Stopped meanwhile: give the claim back.
            if (!state.released)
                g_dbus_proxy_call(G_DBUS_PROXY(source), "ReleaseAccelerometer", nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                  nullptr, nullptr, nullptr);
            return;
        }
        state.claimed = true;
        report(state);
    }

    std::shared_ptr<State> state_;
    GCancellable* cancellable_;
};

} // namespace

std::unique_ptr<DeviceMotion> makeSensorProxyMotion() { return std::make_unique<SensorProxyMotion>(); }

} // namespace quro::platform
