// The process having stood still: stopped by a signal (SIGSTOP, a debugger, a frozen session) or
// the machine asleep. A repeating tick that comes far later than asked shows it. The time between
// ticks is read on the boot-time clock, which runs on through both: the scheduler's monotonic
// clock stands still while the machine sleeps.
//
// A main loop held up as long by a blocking call looks the same: what reacts must do no harm then.
//
// Threads: make and release it on the thread the scheduler fires on (the main thread for the
// shared scheduler); the observer is called there, once per standstill.
#pragma once

#include "platform/Scheduler.h"

#include <chrono>
#include <functional>

namespace quro::platform {

class FreezeWatch {
public:
    /// `stoodStill`: how much longer than a tick the process stood still.
    using Observer = std::function<void(std::chrono::milliseconds stoodStill)>;
    /// A clock that runs on while the process stands still.
    using Clock = std::function<std::chrono::milliseconds()>;

    static constexpr std::chrono::milliseconds kTick{1000};
    /// A tick this much later than asked is a standstill; a busy moment is shorter.
    static constexpr std::chrono::milliseconds kLeeway{4000};

    /// Starts ticking at once; an empty clock is `bootTime`.
    explicit FreezeWatch(Observer observer, Scheduler& scheduler = Scheduler::shared(), Clock clock = {});
    ~FreezeWatch();
    FreezeWatch(const FreezeWatch&) = delete;
    FreezeWatch& operator=(const FreezeWatch&) = delete;

private:
    void tick();

    Observer observer_;
    Clock clock_;
    std::chrono::milliseconds lastTick_;
    TimerHandle timer_;
};

/// The time since boot, sleep included (CLOCK_BOOTTIME).
std::chrono::milliseconds bootTime();

} // namespace quro::platform
