#include "platform/Scheduler.h"
#include "platform/TaskRunning.h"

#include <glib.h>

#include <algorithm>
#include <atomic>

namespace quro::platform {

namespace {

// Owns a reference to its source so that a cancel from any thread can remove it from the context.
class GLibTimer final : public ScheduledTimer {
public:
    GLibTimer(std::function<void()> fn, bool repeating, GSource* source)
        : ScheduledTimer(std::move(fn), repeating)
        , source_(g_source_ref(source)) {}
    ~GLibTimer() override { g_source_unref(source_); }

protected:
    void didCancel() override { g_source_destroy(source_); }

private:
    GSource* source_;
};

// What the source's callback holds. A timer may be started on any thread and fires on the main
// one; GLib hands the source over under its own lock, which ThreadSanitizer cannot see, so the
// timer is published through an atomic of ours.
struct TimerSlot {
    explicit TimerSlot(std::shared_ptr<GLibTimer> timer) : timer(std::move(timer)) { published.store(true, std::memory_order_release); }

    const std::shared_ptr<GLibTimer>& get() const {
        published.load(std::memory_order_acquire);
        return timer;
    }

private:
    std::shared_ptr<GLibTimer> timer;
    std::atomic<bool> published{false};
};

gboolean fireTimer(gpointer data) {
    const auto& timer = static_cast<const TimerSlot*>(data)->get();
    bool staysScheduled = false;
    if (!runLoggingFailure([&] { staysScheduled = timer->fire(); }, "Timer callback", "Scheduler"))
        staysScheduled = timer->isActive();
    return staysScheduled ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void releaseTimer(gpointer data) { delete static_cast<TimerSlot*>(data); }

TimerHandle start(std::chrono::milliseconds delay, std::function<void()> fn, bool repeating) {
    const auto milliseconds = std::clamp<std::chrono::milliseconds::rep>(delay.count(), repeating ? 1 : 0, G_MAXUINT);
    GSource* source = g_timeout_source_new(static_cast<guint>(milliseconds));
    g_source_set_static_name(source, "quro timer");
    auto timer = std::make_shared<GLibTimer>(std::move(fn), repeating, source);
    g_source_set_callback(source, fireTimer, new TimerSlot(timer), releaseTimer);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return TimerHandle(std::move(timer));
}

} // namespace

Scheduler::TimePoint GLibScheduler::now() const { return Clock::now(); }

TimerHandle GLibScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
    return start(delay, std::move(fn), false);
}

TimerHandle GLibScheduler::scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> fn) {
    return start(interval, std::move(fn), true);
}

} // namespace quro::platform
