// Timers: one interface over a real clock (the GLib main context) and a manual clock for tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace quro::platform {

/// The shared record of one scheduled timer, held by its handle and by the scheduler that fires
/// it. Scheduler backends make one per timer (subclassing it when cancelling must also tell the
/// backend); everybody else uses `TimerHandle`.
class ScheduledTimer {
public:
    ScheduledTimer(std::function<void()> fn, bool repeating);
    virtual ~ScheduledTimer() = default;
    ScheduledTimer(const ScheduledTimer&) = delete;
    ScheduledTimer& operator=(const ScheduledTimer&) = delete;

    /// Called by the backend when the timer is due: runs the callback (outside the record's lock)
    /// unless the timer was cancelled. Returns whether the timer stays scheduled: a repeating
    /// timer that was not cancelled, its callback included.
    bool fire();

    /// Idempotent and safe from any thread. The callback is released at once (or, when it is
    /// running, as soon as it returns) and does not start again.
    void cancel();

    /// Neither cancelled nor, for a one-shot timer, fired.
    bool isActive() const;

protected:
    /// Runs once, on the first `cancel` of an active timer, outside the record's lock.
    virtual void didCancel() {}

private:
    mutable std::mutex mutex_;
    std::shared_ptr<std::function<void()>> fn_; // null once inactive
    const bool repeating_;
};

/// Refers to one scheduled timer. Dropping the handle does not cancel the timer. A default-made
/// handle refers to none: `cancel` does nothing and `isActive` is false.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<ScheduledTimer> timer) : timer_(std::move(timer)) {}

    /// Idempotent and safe from any thread, the timer's own callback included.
    void cancel() const {
        if (timer_)
            timer_->cancel();
    }
    bool isActive() const { return timer_ && timer_->isActive(); }

private:
    std::shared_ptr<ScheduledTimer> timer_;
};

/// Where timers are scheduled. Callers take `Scheduler::shared()` unless they are handed one.
/// Every member may be called from any thread; on which thread callbacks run is the backend's
/// rule.
class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    virtual ~Scheduler() = default;

    /// The scheduler's monotonic time.
    virtual TimePoint now() const = 0;

    /// Runs `fn` once, `delay` after now (a negative delay counts as zero).
    virtual TimerHandle schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

    /// Runs `fn` every `interval` (at least 1 ms), first `interval` after now, until cancelled.
    virtual TimerHandle scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> fn) = 0;

    /// The process's scheduler: a `GLibScheduler` unless a test replaced it.
    static Scheduler& shared();

    /// Replaces the process's scheduler (nullptr restores a `GLibScheduler`) and returns the one it
    /// replaced. Timers already scheduled stay with the scheduler that took them.
    static std::shared_ptr<Scheduler> setShared(std::shared_ptr<Scheduler> scheduler);
};

/// Fires timers on the GLib default main context, that is on the main queue (GLibScheduler.cpp).
/// A repeating timer's next run is measured from the dispatch of the previous one, so it may drift.
class GLibScheduler final : public Scheduler {
public:
    TimePoint now() const override;
    TimerHandle schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
    TimerHandle scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> fn) override;
};

} // namespace quro::platform
