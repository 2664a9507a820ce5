// The monitors of the display, as GDK lists them, and their arrival, departure and mode changes.
//
// Availability: without a display (`makeGdkDisplayMonitors` answers null) there are no monitors.
//
// Threads: make, use and release it on the main thread; the observer is called there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quro::platform {

class DisplayMonitors {
public:
    struct Monitor {
        /// Identifies the monitor while it is connected (GDK's monitor object in the real source).
        const void* id = nullptr;
        int x = 0, y = 0, width = 0, height = 0;
        int refreshRateMilliHz = 0;
        std::string model;

        /// "WIDTHxHEIGHT@RATEHz", the mode a mode change reports.
        std::string modeText() const;
    };

    enum class Change { connected, disconnected, modeChanged };
    using Observer = std::function<void(Change, const Monitor&)>;

    virtual ~DisplayMonitors() = default;

    /// In the display's order; the primary or first monitor holds the main window.
    virtual std::vector<Monitor> monitors() const = 0;
    /// Replaces the observer; none stops reporting.
    virtual void setObserver(Observer observer) = 0;
};

/// The monitors of GDK's default display; null without one.
std::unique_ptr<DisplayMonitors> makeGdkDisplayMonitors();

} // namespace quro::platform
