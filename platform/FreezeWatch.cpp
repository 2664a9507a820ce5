/*
 * Measures how late each repeating tick arrives on a clock that runs through sleep and stops, and
 * reports lateness beyond kLeeway to the observer.
 */
#include "platform/FreezeWatch.h"

#include <ctime>

namespace quro::platform {

std::chrono::milliseconds bootTime() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) +
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(now.tv_nsec));
}

FreezeWatch::FreezeWatch(Observer observer, Scheduler& scheduler, Clock clock)
    : observer_(std::move(observer))
    , clock_(clock ? std::move(clock) : Clock(&bootTime))
    , lastTick_(clock_()) {
    // The timer captures this, so the destructor cancels it before the watch goes.
    timer_ = scheduler.scheduleRepeating(kTick, [this] { tick(); });
}

FreezeWatch::~FreezeWatch() { timer_.cancel(); }

void FreezeWatch::tick() {
    const auto now = clock_();
    // Ticks read at 1000 then 7000 ms give 7000 - 1000 - 1000 = 5000 ms late, above the 4000 ms
    // leeway, so it is reported.
    const auto late = now - lastTick_ - kTick;
    lastTick_ = now;
    if (late > kLeeway && observer_)
        observer_(late);
}

} // namespace quro::platform
