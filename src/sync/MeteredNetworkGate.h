// Holds the transfers that the user keeps to unmetered networks ("syncOnlyOnWifi",
// "cameraUploadOnlyOnWifi") while the connection is metered, and lets them go on once it is not.
//
//     gate->whenAllowed(settings.getSyncOnlyOnWifi(), "download of " + name, [task] { task->resume(); });
//
// Transfers already running when the connection turns metered are their owners' to stop: each
// owner listens with `whenMetered` and sends its transfers back through `whenAllowed`.
//
// Thread-safety: every operation may be called from any thread. Held work and listeners run on
// the thread that posts the monitor's change notification (the main queue in the application),
// listeners with the table's lock held; both must be quick and must not wait on the main queue
// (a task's `resume`, or a post to another queue, for instance).
#pragma once

#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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
    /// Whether the connection is metered now.
    bool isMetered() const;

    using ListenerId = std::uint64_t;
    /// Calls `listener` at every change notice that finds the connection metered, so that its
    /// owner stops the running transfers that the user keeps to unmetered networks.
    ListenerId whenMetered(std::function<void()> listener);
    /// Unknown ids are ignored; once it returns, the listener is not running and is not called again.
    void removeListener(ListenerId id);

private:
    void connectionChanged();

    const std::shared_ptr<platform::Reachability> monitor_;
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> held_;
    std::mutex listenersMutex_;
    ListenerId nextListener_ = 1;
    std::map<ListenerId, std::function<void()>> listeners_;
    platform::ObserverToken observer_;
};

} // namespace quro
