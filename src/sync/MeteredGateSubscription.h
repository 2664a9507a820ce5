// A transfer manager's hold on the metered-network gate: the gate its transfers pass, and a
// listener that, when the connection turns metered, stops the manager's running transfers on each
// of its sessions' queues, after any resume already queued there.
#pragma once

#include "platform/HttpSession.h"
#include "sync/MeteredNetworkGate.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quro {

class MeteredGateSubscription {
public:
    /// The manager's sessions that exist; called on the main queue.
    using Sessions = std::function<std::vector<std::shared_ptr<platform::HttpSession>>()>;
    /// Stops the running transfers of one session; called on that session's queue.
    using HoldRunning = std::function<void(platform::HttpSession&)>;

    MeteredGateSubscription() = default;
    ~MeteredGateSubscription();
    MeteredGateSubscription(const MeteredGateSubscription&) = delete;
    MeteredGateSubscription& operator=(const MeteredGateSubscription&) = delete;

    /// Uses `gate` from now on (none: transfers never wait) and stops listening to the one before.
    /// Both functions must hold their manager weakly: the gate keeps them.
    void set(std::shared_ptr<MeteredNetworkGate> gate, Sessions sessions, HoldRunning holdRunning);
    std::shared_ptr<MeteredNetworkGate> gate() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<MeteredNetworkGate> gate_;
    MeteredNetworkGate::ListenerId listener_ = 0;
};

} // namespace quro
