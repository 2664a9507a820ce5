/*
 * Implements the manual test clock. Timers sit in one map ordered by due time, then by a sequence
 * number taken when they are scheduled. `advance` pulls out the earliest due entry, fires it with
 * the lock released and, if it repeats, puts it back at its next due time. One mutex guards the
 * clock, the counter and the map. Handles share each entry's `ScheduledTimer`, so a cancelled
 * timer stays in the map until `advance` reaches it and drops it.
 */
#include "platform/ManualScheduler.h"

#include <algorithm>

namespace quro::platform {

ManualScheduler::ManualScheduler(TimePoint start) : now_(start) {}

Scheduler::TimePoint ManualScheduler::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

TimerHandle ManualScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    // A negative delay counts as zero, so the timer is due at once and fires on the next
    // `advance`, even `advance(0)`.
    return add(std::max(delay, std::chrono::milliseconds::zero()), std::chrono::milliseconds::zero(), std::move(fn));
}

TimerHandle ManualScheduler::scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> fn) {
    // At least 1 ms: a zero period would put the timer back at the same due time, and `advance`
    // would never leave its loop.
    const auto period = std::max(interval, std::chrono::milliseconds(1));
    return add(period, period, std::move(fn));
}

TimerHandle ManualScheduler::add(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                                 std::function<void()> fn) {
    auto timer = std::make_shared<ScheduledTimer>(std::move(fn), interval.count() > 0);
    std::lock_guard lock(mutex_);
    // The sequence number breaks ties between timers with equal due times, so they fire in
    // scheduling order.
    timers_.emplace(Key{now_ + delay, nextSequence_++}, Entry{interval, timer});
    return TimerHandle(std::move(timer));
}

void ManualScheduler::advance(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    const TimePoint target = now_ + std::max(duration, std::chrono::milliseconds::zero());
    while (!timers_.empty() && timers_.begin()->first.due <= target) {
        // Extracting keeps key and entry as they are, so a repeating timer goes back in with its
        // original sequence number.
        auto node = timers_.extract(timers_.begin());
        if (!node.mapped().timer->isActive())
            continue;
        now_ = std::max(now_, node.key().due);
        // Unlocked during the callback so that it can schedule, cancel or call `now()` on this
        // same mutex.
        lock.unlock();
        const bool repeats = node.mapped().timer->fire();
        lock.lock();
        if (repeats) {
            node.key().due += node.mapped().interval;
            timers_.insert(std::move(node));
        }
    }
    // The clock reaches the target even when nothing was due.
    now_ = std::max(now_, target);
}

std::size_t ManualScheduler::pendingCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(timers_.begin(), timers_.end(),
                                                  [](const auto& item) { return item.second.timer->isActive(); }));
}

ScopedManualScheduler::ScopedManualScheduler()
    : scheduler_(std::make_shared<ManualScheduler>())
    , previous_(Scheduler::setShared(scheduler_)) {}

ScopedManualScheduler::~ScopedManualScheduler() { Scheduler::setShared(previous_); }

} // namespace quro::platform
