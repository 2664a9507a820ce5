// A player's listeners: held weakly, each once, called in the order they were added.
//
// The table has its own re-entrant lock, held through each fan-out, so fan-outs from different
// threads (engine events, volume changes) do not interleave, and a listener may add or remove
// listeners, or cause another fan-out, from inside a call on the same thread.
#pragma once

#include "playback/PlayerEventDelegate.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace quro {

class PlayerEventDelegateTable {
public:
    /// Adds `listener` unless it is already there; a null listener is ignored. Does not keep it
    /// alive.
    void add(const std::shared_ptr<PlayerEventDelegate>& listener);

    /// Removes `listener` when it is there.
    void remove(const std::shared_ptr<PlayerEventDelegate>& listener);

    /// Calls `call` with every listener that is still alive, in the order they were added. Each
    /// listener is kept alive during its call. A listener removed during the fan-out is not called
    /// after its removal; one added during the fan-out is first called by the next one. Released
    /// listeners are dropped from the table on the way.
    void forEach(const std::function<void(PlayerEventDelegate&)>& call);

    /// The number of listeners still alive.
    std::size_t count() const;

private:
    bool contains(const PlayerEventDelegate* listener) const;
    void dropReleased();

    mutable std::recursive_mutex mutex_;
    std::vector<std::weak_ptr<PlayerEventDelegate>> listeners_;
};

} // namespace quro
