// The machine going to sleep and waking, as logind announces it on the system bus
// (org.freedesktop.login1.Manager PrepareForSleep).
//
// Availability: without a system bus or logind nothing is reported and nothing is logged.
//
// Threads: make and release it on the main thread; the observer is called there.
#pragma once

#include <functional>
#include <memory>

namespace quro::platform {

class SleepWatch {
public:
    /// True: the machine is about to sleep; false: it has woken.
    using Observer = std::function<void(bool goingToSleep)>;

    virtual ~SleepWatch() = default;
};

/// Starts watching at once (the bus is reached without blocking); stops when released.
std::unique_ptr<SleepWatch> makeLogindSleepWatch(SleepWatch::Observer observer);

} // namespace quro::platform
