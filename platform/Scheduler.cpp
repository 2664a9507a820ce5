/*
 * Implements the timer record that scheduler backends fire and cancel, and the process-wide
 * scheduler slot. A record's callback sits in a shared_ptr that is cleared under the record's
 * mutex by cancel or by a one-shot fire, so whichever takes it first wins. The slot holds a
 * replaceable Scheduler behind its own mutex.
 */
#include "platform/Scheduler.h"

#include "platform/NoDestructor.h"

#include <utility>

namespace quro::platform {

ScheduledTimer::ScheduledTimer(std::function<void()> fn, bool repeating)
    : fn_(std::make_shared<std::function<void()>>(std::move(fn)))
    , repeating_(repeating) {}

bool ScheduledTimer::fire() {
    std::shared_ptr<std::function<void()>> fn;
    {
        std::lock_guard lock(mutex_);
        if (!fn_)
            return false;
        // A one-shot timer takes the callback out, so a later cancel finds nothing and skips
        // didCancel; a repeating one copies the pointer, so a cancel during the run leaves the
        // callback alive until it returns.
        fn = repeating_ ? fn_ : std::move(fn_);
    }
    (*fn)();
    std::lock_guard lock(mutex_);
    // Checked again after the run: a cancel from inside the callback ends a repeating timer here.
    return fn_ != nullptr;
}

void ScheduledTimer::cancel() {
    std::shared_ptr<std::function<void()>> released;
    {
        std::lock_guard lock(mutex_);
        if (!fn_)
            return;
        // The callback is released when `released` goes out of scope, after didCancel has run.
        released = std::move(fn_);
    }
    didCancel();
}

bool ScheduledTimer::isActive() const {
    std::lock_guard lock(mutex_);
    return fn_ != nullptr;
}

namespace {

std::mutex sharedMutex;

std::shared_ptr<Scheduler>& sharedSlot() {
    // Timers are cancelled through it in exit handlers too.
    static NoDestructor<std::shared_ptr<Scheduler>> scheduler(std::make_shared<GLibScheduler>());
    return *scheduler;
}

} // namespace

Scheduler& Scheduler::shared() {
    std::lock_guard lock(sharedMutex);
    return *sharedSlot();
}

std::shared_ptr<Scheduler> Scheduler::setShared(std::shared_ptr<Scheduler> scheduler) {
    std::lock_guard lock(sharedMutex);
    // A null argument becomes a fresh GLibScheduler, so the slot is never empty.
    return std::exchange(sharedSlot(), scheduler ? std::move(scheduler) : std::make_shared<GLibScheduler>());
}

} // namespace quro::platform
