#include "platform/MainQueue.h"

#include "platform/NoDestructor.h"
#include "platform/TaskRunning.h"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <unistd.h>

namespace quro::platform {

namespace {

std::atomic<pid_t> markedMainThread{0};

pid_t currentThreadId() {
    thread_local const pid_t id = gettid();
    return id;
}

// Tasks wait here rather than in their GLib sources, so that the order and the hand-over between
// threads rest on our own lock; each idle source runs whichever task is first.
struct PostedTasks {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;

    // Never destroyed: queues and engine threads may still post while the process exits.
    static PostedTasks& instance() {
        static NoDestructor<PostedTasks> tasks;
        return *tasks;
    }

    bool empty() {
        std::lock_guard lock(mutex);
        return queue.empty();
    }
};

gboolean runFirstTask(gpointer) {
    auto& tasks = PostedTasks::instance();
    std::function<void()> task;
    {
        std::lock_guard lock(tasks.mutex);
        task = std::move(tasks.queue.front());
        tasks.queue.pop_front();
    }
    runLoggingFailure(task, "Task on the main queue", "MainQueue");
    return G_SOURCE_REMOVE;
}

gboolean keepTicking(gpointer) { return G_SOURCE_CONTINUE; }

} // namespace

bool MainQueue::markMainThread() {
    pid_t unmarked = 0;
    markedMainThread.compare_exchange_strong(unmarked, currentThreadId());
    return isMainThread();
}

bool MainQueue::isMainThread() {
    const pid_t marked = markedMainThread.load();
    return currentThreadId() == (marked != 0 ? marked : getpid());
}

void MainQueue::async(std::function<void()> fn) {
    auto& tasks = PostedTasks::instance();
    {
        std::lock_guard lock(tasks.mutex);
        tasks.queue.push_back(std::move(fn));
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_static_name(source, "quro MainQueue task");
    g_source_set_callback(source, runFirstTask, nullptr, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

void MainQueue::sync(std::function<void()> fn) {
    if (isMainThread()) {
        fn();
        return;
    }
    postAndWait(async, fn);
}

bool MainQueue::drain(std::chrono::milliseconds timeout) {
    return runUntil([] { return PostedTasks::instance().empty(); }, timeout);
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    GMainContext* context = g_main_context_default();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Wakes the blocking iteration so that conditions set by other threads are seen.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(tick, keepTicking, nullptr, nullptr);
    g_source_attach(tick, context);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
    return done();
}

} // namespace quro::platform
