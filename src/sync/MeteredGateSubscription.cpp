#include "sync/MeteredGateSubscription.h"

#include "platform/MainQueue.h"

namespace quro {

MeteredGateSubscription::~MeteredGateSubscription() {
    if (gate_)
        gate_->removeListener(listener_);
}

void MeteredGateSubscription::set(std::shared_ptr<MeteredNetworkGate> gate, Sessions sessions, HoldRunning holdRunning) {
    std::lock_guard lock(mutex_);
    if (gate_)
        gate_->removeListener(listener_);
    gate_ = std::move(gate);
    if (!gate_)
        return;
    // The listener runs with the gate's table locked, where dropping the manager's last owner
    // would remove it again: the work goes to the main queue.
    listener_ = gate_->whenMetered([sessions = std::move(sessions), holdRunning = std::move(holdRunning)] {
        platform::MainQueue::async([sessions, holdRunning] {
            for (const auto& session : sessions())
                session->delegateQueue().async([session, holdRunning] { holdRunning(*session); });
        });
    });
}

std::shared_ptr<MeteredNetworkGate> MeteredGateSubscription::gate() const {
    std::lock_guard lock(mutex_);
    return gate_;
}

} // namespace quro
