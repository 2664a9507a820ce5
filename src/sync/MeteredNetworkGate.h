// Holds the transfers that the user keeps to unmetered networks ("syncOnlyOnWifi",
// "cameraUploadOnlyOnWifi") while the connection is metered, and lets them go on once it is not.
//
//     gate->whenAllowed(settings.getSyncOnlyOnWifi(), "download of " + name, [task] { task->resume(); });
//
// Thread-safety: `whenAllowed` may be called from any thread. Held work runs on the thread that
// posts the monitor's change notification (the main queue in the application); it must be quick
// and must not wait on the main queue (a task's `resume`, for instance).
#pragma once

#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quro {

class MeteredNetworkGate {
public:
    /// Asks `monitor` whether the connection is metered, and looks again at every change notice
    /// posted on `center` (by whichever monitor posts there).
    explicit MeteredNetworkGate(std::shared_ptr<platform::Reachability> monitor,
                                platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter());
    ~MeteredNetworkGate();
    MeteredNetworkGate(const MeteredNetworkGate&) = delete;
    MeteredNetworkGate& operator=(const MeteredNetworkGate&) = delete;

    /// The gate of the process: this machine's connection, changes as the application's monitor
    /// posts them on the default center.
    static std::shared_ptr<MeteredNetworkGate> shared();

    /// Runs `work` now, on the calling thread, unless `onlyUnmetered` is set and the connection
    /// is metered; then keeps it (logged "Waiting for an unmetered network: <what>") until a
    /// change finds the connection unmetered. Answers whether it ran now.
    bool whenAllowed(bool onlyUnmetered, const std::string& what, std::function<void()> work);

    /// Work kept for an unmetered connection.
    std::size_t heldCount() const;

private:
    void connectionChanged();

    const std::shared_ptr<platform::Reachability> monitor_;
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> held_;
    platform::ObserverToken observer_;
};

} // namespace quro
