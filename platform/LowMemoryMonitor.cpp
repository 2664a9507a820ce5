/*
 * Turns GLib's low-memory warnings into the application's memory-warning notification. start
 * connects to the monitor at most once per process, and always does so on the main thread.
 */
#include "platform/LowMemoryMonitor.h"

#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

#include <gio/gio.h>

#include <atomic>

namespace quro::platform {

namespace {

// The warning level is ignored: every level posts the same notification.
void onLowMemoryWarning(GMemoryMonitor*, GMemoryMonitorWarningLevel, gpointer) {
    NotificationCenter::defaultCenter().post(Notification(std::string(didReceiveMemoryWarningNotification)));
}

void connectMonitor() {
    // Kept for the process: the monitor is a process-wide singleton of GLib.
    GMemoryMonitor* monitor = g_memory_monitor_dup_default();
    // Without a monitor, no warnings are ever posted.
    if (monitor)
        g_signal_connect(monitor, "low-memory-warning", G_CALLBACK(onLowMemoryWarning), nullptr);
}

} // namespace

void LowMemoryMonitor::start() {
    static std::atomic<bool> started{false};
    // exchange lets only the first caller through, even when threads race.
    if (started.exchange(true))
        return;
    if (MainQueue::isMainThread())
        connectMonitor();
    else
        MainQueue::async(connectMonitor);
}

} // namespace quro::platform
