// The system's low-memory warnings as a notification.
#pragma once

#include <string_view>

namespace quro::platform {

/// Name of the notification posted (no object) on the default center when the system warns that
/// memory is low; observers drop what they can rebuild.
inline constexpr std::string_view didReceiveMemoryWarningNotification = "didReceiveMemoryWarning";

/// Listens to GLib's memory monitor ("low-memory-warning", any level) and posts
/// `didReceiveMemoryWarningNotification` for each warning, on the thread that runs the GLib
/// default main context.
class LowMemoryMonitor {
public:
    /// Starts listening, once per process; later calls do nothing. From the main thread the
    /// monitor is connected before this returns, from any other thread soon after on the main
    /// queue (GLib delivers its signals to the context that was current when it was made).
    static void start();
};

} // namespace quro::platform
