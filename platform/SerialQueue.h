// A labelled serial queue: one thread that runs submitted work one item at a time, in order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quro::platform {

/// One worker thread and a FIFO. Work submitted from any thread runs on the worker in submission
/// order (per submitting thread, and in the order the submissions took the queue's lock across
/// threads), never two items at once.
///
/// Labels name the queue in logs and, truncated to its last 15 characters, as the worker's thread
/// name ("AppSync", "org.quro.client.mpv", ...).
///
/// A task that throws does not end the worker: `async` work that throws is logged under the
/// category "SerialQueue" and the next task runs; `sync` work rethrows in the waiting caller.
///
/// Destruction drains: the destructor lets every task already queued (and any task those tasks
/// queue) run, then joins the worker. It may run on the queue's own thread (a task dropping the
/// last owner of the queue); the worker then finishes the remaining tasks on its own and exits.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const;

    /// Queues `fn` and returns at once.
    void async(std::function<void()> fn);

    /// Runs `fn` on the queue and returns when it has run; an exception from `fn` is rethrown
    /// here. Called on the queue's own thread, it runs `fn` at once instead of queueing it behind
    /// the task that is waiting for it. Never call it for a queue that is itself blocked waiting
    /// on the calling thread.
    void sync(std::function<void()> fn);

    /// Whether the calling thread is this queue's worker.
    bool isCurrent() const;

    /// The queue whose worker is the calling thread, or nullptr off every queue.
    static SerialQueue* current();

private:
    struct State;

    std::shared_ptr<State> state_;
    std::thread worker_;
};

} // namespace quro::platform
