// A scheduler whose clock moves only when a test moves it.
#pragma once

#include "platform/Scheduler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace quro::platform {

/// Time stands still until `advance`, which fires due timers on the calling thread. Timers may be
/// scheduled and cancelled from any thread, callbacks included.
class ManualScheduler final : public Scheduler {
public:
    explicit ManualScheduler(TimePoint start = TimePoint{});

    TimePoint now() const override;
    TimerHandle schedule(std::chrono::milliseconds delay, std::function<void()> fn) override;
    TimerHandle scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> fn) override;

    /// Moves the clock `duration` forward (a negative one counts as zero). Every timer due by then
    /// fires, earliest due time first and timers due at the same time in the order they were
    /// scheduled (a repeating timer keeps its place); `now()` reads each timer's due time while
    /// it fires. Timers that callbacks schedule fire in the same call when they fall due by its
    /// end. An exception from a callback leaves `advance` with the clock at that timer's due time;
    /// that timer is not rescheduled.
    void advance(std::chrono::milliseconds duration);

    /// Timers that may still fire: neither cancelled nor, for one-shot timers, fired.
    std::size_t pendingCount() const;

private:
    struct Key {
        TimePoint due;
        std::uint64_t sequence;
        auto operator<=>(const Key&) const = default;
    };
    struct Entry {
        std::chrono::milliseconds interval; // zero for one-shot timers
        std::shared_ptr<ScheduledTimer> timer;
    };

    TimerHandle add(std::chrono::milliseconds delay, std::chrono::milliseconds interval, std::function<void()> fn);

    mutable std::mutex mutex_;
    TimePoint now_;
    std::uint64_t nextSequence_ = 0;
    std::map<Key, Entry> timers_;
};

/// Installs a fresh `ManualScheduler` as `Scheduler::shared()` for its lifetime and puts the
/// previous scheduler back afterwards.
class ScopedManualScheduler {
public:
    ScopedManualScheduler();
    ~ScopedManualScheduler();
    ScopedManualScheduler(const ScopedManualScheduler&) = delete;
    ScopedManualScheduler& operator=(const ScopedManualScheduler&) = delete;

    ManualScheduler& scheduler() { return *scheduler_; }

private:
    std::shared_ptr<ManualScheduler> scheduler_;
    std::shared_ptr<Scheduler> previous_;
};

} // namespace quro::platform
