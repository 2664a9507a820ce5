/*
 * Wraps GDK's default display: `monitors` describes the monitors on demand, and a single observer
 * hears of arrivals, departures and changes of geometry or refresh rate. The constructor takes a
 * reference to the display, connects its add and remove signals and watches every monitor already
 * present. `watched_` keeps a reference to each monitor whose handlers point at this object, and
 * `forget` drops it on removal. Because every handler receives a raw `this`, the destructor
 * disconnects all of them before releasing the references.
 */
#include "platform/DisplayMonitors.h"

#include <gdk/gdk.h>

namespace quro::platform {

// The rate is whole hertz by integer division: 1920×1080 at 59940 mHz gives "1920x1080@59Hz".
std::string DisplayMonitors::Monitor::modeText() const {
    return std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(refreshRateMilliHz / 1000) +
           "Hz";
}

namespace {

// The GdkMonitor pointer serves as the id; a missing model becomes an empty string.
DisplayMonitors::Monitor describe(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const char* model = gdk_monitor_get_model(monitor);
    return {monitor, area.x, area.y, area.width, area.height, gdk_monitor_get_refresh_rate(monitor),
            model ? model : ""};
}

class GdkDisplayMonitors final : public DisplayMonitors {
public:
    explicit GdkDisplayMonitors(GdkDisplay* display) : display_(GDK_DISPLAY(g_object_ref(display))) {
        g_signal_connect(display_, "monitor-added", G_CALLBACK(&GdkDisplayMonitors::added), this);
        g_signal_connect(display_, "monitor-removed", G_CALLBACK(&GdkDisplayMonitors::removed), this);
        // Monitors present at construction are watched but never reported as connected.
        for (int index = 0; index < gdk_display_get_n_monitors(display_); ++index)
            watchMode(gdk_display_get_monitor(display_, index));
    }

    ~GdkDisplayMonitors() override {
        for (GdkMonitor* monitor : watched_) {
            g_signal_handlers_disconnect_by_data(monitor, this);
            g_object_unref(monitor);
        }
        g_signal_handlers_disconnect_by_data(display_, this);
        g_object_unref(display_);
    }

    // Built fresh from the display on each call, not from `watched_`.
    std::vector<Monitor> monitors() const override {
        std::vector<Monitor> list;
        for (int index = 0; index < gdk_display_get_n_monitors(display_); ++index)
            list.push_back(describe(gdk_display_get_monitor(display_, index)));
        return list;
    }

    void setObserver(Observer observer) override { observer_ = std::move(observer); }

private:
    void watchMode(GdkMonitor* monitor) {
        // The reference keeps the monitor alive for as long as its handlers are connected.
        watched_.push_back(GDK_MONITOR(g_object_ref(monitor)));
        // Geometry and refresh rate change together with the mode.
        g_signal_connect(monitor, "notify::refresh-rate", G_CALLBACK(&GdkDisplayMonitors::modeChanged), this);
        // A mode switch that changes both geometry and rate can report `modeChanged` once for each
        // notification.
        g_signal_connect(monitor, "notify::geometry", G_CALLBACK(&GdkDisplayMonitors::modeChanged), this);
    }

    // A monitor that was never watched is ignored.
    void forget(GdkMonitor* monitor) {
        for (auto it = watched_.begin(); it != watched_.end(); ++it)
            if (*it == monitor) {
                g_signal_handlers_disconnect_by_data(monitor, this);
                g_object_unref(monitor);
                watched_.erase(it);
                return;
            }
    }

    // Describes the monitor at the time of the report, so a mode change reports the new values.
    void report(Change change, GdkMonitor* monitor) {
        if (observer_)
            observer_(change, describe(monitor));
    }

    static void added(GdkDisplay*, GdkMonitor* monitor, gpointer data) {
        auto& self = *static_cast<GdkDisplayMonitors*>(data);
        self.watchMode(monitor);
        self.report(Change::connected, monitor);
    }
    static void removed(GdkDisplay*, GdkMonitor* monitor, gpointer data) {
        auto& self = *static_cast<GdkDisplayMonitors*>(data);
        // Forgotten before the report, so that no mode change is reported for it afterwards.
        self.forget(monitor);
        self.report(Change::disconnected, monitor);
    }
    static void modeChanged(GdkMonitor* monitor, GParamSpec*, gpointer data) {
        static_cast<GdkDisplayMonitors*>(data)->report(Change::modeChanged, monitor);
    }

    GdkDisplay* display_;
    std::vector<GdkMonitor*> watched_;
    Observer observer_;
};

} // namespace

std::unique_ptr<DisplayMonitors> makeGdkDisplayMonitors() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return nullptr;
    return std::make_unique<GdkDisplayMonitors>(display);
}

} // namespace quro::platform
