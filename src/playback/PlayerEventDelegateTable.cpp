/*
 * Keeps a player's listeners as weak references under one recursive mutex. Add and forEach prune
 * released entries first, remove drops them along the way, and forEach calls the living listeners
 * through a snapshot of strong references.
 */
#include "playback/PlayerEventDelegateTable.h"

#include <algorithm>

namespace quro {

void PlayerEventDelegateTable::add(const std::shared_ptr<PlayerEventDelegate>& listener) {
    if (!listener)
        return;
    std::lock_guard lock(mutex_);
    // Pruning before the duplicate check keeps dead slots out of the table.
    dropReleased();
    if (!contains(listener.get()))
        listeners_.push_back(listener);
}

void PlayerEventDelegateTable::remove(const std::shared_ptr<PlayerEventDelegate>& listener) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [&](const std::weak_ptr<PlayerEventDelegate>& entry) {
        auto held = entry.lock();
        // Released entries go out along with the matching one.
        return !held || held == listener;
    });
}

void PlayerEventDelegateTable::forEach(const std::function<void(PlayerEventDelegate&)>& call) {
    std::lock_guard lock(mutex_);
    dropReleased();
    // A snapshot, so that a listener changing the table during its call does not disturb the walk.
    std::vector<std::shared_ptr<PlayerEventDelegate>> snapshot;
    snapshot.reserve(listeners_.size());
    for (const auto& entry : listeners_)
        if (auto listener = entry.lock())
            snapshot.push_back(std::move(listener));
    // Each listener is checked against the live table again, so one removed by an earlier call in
    // this walk is skipped, and one added during the walk is not in the snapshot.
    for (const auto& listener : snapshot)
        if (contains(listener.get()))
            call(*listener);
}

std::size_t PlayerEventDelegateTable::count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(listeners_.begin(), listeners_.end(),
                                                  [](const auto& entry) { return !entry.expired(); }));
}

bool PlayerEventDelegateTable::contains(const PlayerEventDelegate* listener) const {
    // Compares addresses; an expired entry locks to null and never matches a listener.
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [&](const auto& entry) { return entry.lock().get() == listener; });
}

void PlayerEventDelegateTable::dropReleased() {
    std::erase_if(listeners_, [](const auto& entry) { return entry.expired(); });
}

} // namespace quro
