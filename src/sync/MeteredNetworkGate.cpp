/*
 * Holds work that may only run on an unmetered connection and releases it when a reachability
 * notice finds the connection unmetered, and calls listeners when a notice finds it metered.
 * whenAllowed either runs work at once or appends it to held_ under mutex_. connectionChanged,
 * driven by the observer set up in the constructor, either calls every listener under
 * listenersMutex_ or takes all of held_ and runs it outside the lock. The two tables have separate
 * locks, so adding held work never waits on a running listener.
 */
#include "sync/MeteredNetworkGate.h"

#include "platform/Log.h"
#include "platform/NoDestructor.h"

#include <utility>

namespace quro {
namespace {
constexpr std::string_view kCategory = "MeteredNetworkGate";
}

MeteredNetworkGate::MeteredNetworkGate(std::shared_ptr<platform::Reachability> monitor,
                                       platform::NotificationCenter& center)
    : monitor_(std::move(monitor)) {
    observer_ = center.observe(std::string(platform::kReachabilityChangedNotification),
                               [this](const platform::Notification&) { connectionChanged(); });
}

// Dropping the token in the body ends the subscription before any member is destroyed.
MeteredNetworkGate::~MeteredNetworkGate() { observer_.reset(); }

std::shared_ptr<MeteredNetworkGate> MeteredNetworkGate::shared() {
    // Never destroyed: the transfer managers that hold it are never destroyed either.
    static const platform::NoDestructor<std::shared_ptr<MeteredNetworkGate>> gate(
        std::make_shared<MeteredNetworkGate>(platform::Reachability::reachabilityForInternetConnection()));
    return *gate;
}

bool MeteredNetworkGate::whenAllowed(bool onlyUnmetered, const std::string& what, std::function<void()> work) {
    {
        // Read under the lock, so that a change that comes now either sees this work or came first.
        std::lock_guard lock(mutex_);
        // With `onlyUnmetered` false, or no monitor, work always runs now; only a set flag on a
        // metered connection appends it and answers false.
        if (onlyUnmetered && monitor_ && monitor_->isConnectionMetered()) {
            held_.push_back(std::move(work));
            log("Waiting for an unmetered network: " + what, kCategory);
            return false;
        }
    }
    // Work runs after the lock is released, so it may call whenAllowed or heldCount itself without
    // blocking on mutex_.
    if (work)
        work();
    return true;
}

bool MeteredNetworkGate::isMetered() const { return monitor_ && monitor_->isConnectionMetered(); }

std::size_t MeteredNetworkGate::heldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

MeteredNetworkGate::ListenerId MeteredNetworkGate::whenMetered(std::function<void()> listener) {
    std::lock_guard lock(listenersMutex_);
    // Ids start at 1 and grow by one per registration, so a removed id is not handed out again.
    const auto id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void MeteredNetworkGate::removeListener(ListenerId id) {
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(id);
}

void MeteredNetworkGate::connectionChanged() {
    if (monitor_ && monitor_->isConnectionMetered()) {
        std::lock_guard lock(listenersMutex_);
        // Listeners run with listenersMutex_ held, which is why removeListener, taking the same
        // lock, cannot return while one is running.
        for (const auto& [id, listener] : listeners_)
            if (listener)
                listener();
        return;
    }
    std::vector<std::function<void()>> released;
    {
        std::lock_guard lock(mutex_);
        // The state is read again under mutex_, which whenAllowed also holds while it checks, so
        // its work is either already in held_ or sees the new state.
        if (held_.empty() || (monitor_ && monitor_->isConnectionMetered()))
            return;
        // Swapping empties held_ in one step; each released item runs once, after the lock is
        // dropped, so it can hold itself again through whenAllowed.
        released.swap(held_);
    }
    log("The network is no longer metered: " + std::to_string(released.size()) + " waiting transfer(s) go on",
        kCategory);
    for (auto& work : released)
        if (work)
            work();
}

} // namespace quro
