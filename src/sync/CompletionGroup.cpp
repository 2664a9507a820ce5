#include "sync/CompletionGroup.h"

#include "platform/Log.h"

namespace quro {

void CompletionGroup::enter() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
}

void CompletionGroup::leave() {
    // Notified under the lock: a waiter may destroy the group as soon as it sees the count at 0.
    std::lock_guard lock(mutex_);
    if (outstanding_ == 0) {
        log("leave without enter ignored", "CompletionGroup");
        return;
    }
    if (--outstanding_ == 0)
        idle_.notify_all();
}

void CompletionGroup::wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return outstanding_ == 0; });
}

std::size_t CompletionGroup::outstanding() const {
    std::lock_guard lock(mutex_);
    return outstanding_;
}

} // namespace quro
