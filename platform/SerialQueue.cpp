/*
 * Runs tasks one at a time, in order, on one dedicated thread per queue. async appends to a deque
 * under a mutex and wakes the worker, which pops the tasks and runs each outside the lock. A
 * thread-local pointer marks which queue owns the running thread, so sync runs inline on its own
 * queue and the destructor detaches instead of joining its own thread.
 */
#include "platform/SerialQueue.h"

#include "platform/TaskRunning.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>

namespace quro::platform {

namespace {

thread_local SerialQueue* currentQueue = nullptr;

// Linux limits thread names to 15 characters; the end of a reverse-DNS label tells queues apart.
std::string threadName(const std::string& label) {
    // A 20-character label keeps its last 15 characters, dropping the first 5.
    constexpr std::size_t kLimit = 15;
    return label.size() <= kLimit ? label : label.substr(label.size() - kLimit);
}

} // namespace

// Shared with the worker so that a queue destroyed from its own thread can still finish.
struct SerialQueue::State {
    explicit State(std::string label) : label(std::move(label)) {}

    const std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;

    void run(SerialQueue* owner) {
        // Set before the first task, so isCurrent holds inside every task of this queue.
        currentQueue = owner;
        pthread_setname_np(pthread_self(), threadName(label).c_str());
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !tasks.empty(); });
                // The loop ends only when stopping is set and the deque is empty, so tasks queued
                // before destruction still run.
                if (tasks.empty())
                    break;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            runLoggingFailure(task, "Task on queue " + label, "SerialQueue");
        }
        currentQueue = nullptr;
    }
};

SerialQueue::SerialQueue(std::string label)
    : state_(std::make_shared<State>(std::move(label)))
    , worker_([state = state_, this] { state->run(this); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    // std::thread::join called from its own thread throws, so a queue destroyed by one of its
    // tasks detaches its worker, which drains and exits alone.
    if (isCurrent()) {
        currentQueue = nullptr;
        worker_.detach();
    } else {
        worker_.join();
    }
}

const std::string& SerialQueue::label() const { return state_->label; }

void SerialQueue::async(std::function<void()> fn) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(fn));
    }
    state_->wake.notify_one();
}

void SerialQueue::sync(std::function<void()> fn) {
    // Running inline avoids waiting for the queue's own thread, which is busy running the caller.
    if (isCurrent()) {
        fn();
        return;
    }
    postAndWait([this](std::function<void()> task) { async(std::move(task)); }, fn);
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

SerialQueue* SerialQueue::current() { return currentQueue; }

} // namespace quro::platform
