/*
 * Tests SerialQueue, which runs tasks one at a time on its own thread. Async tasks from several
 * producers keep each producer's order, sync waits behind queued work and returns or rethrows in
 * the caller, and sync from inside the queue runs inline. Exceptions from async tasks are logged
 * under SerialQueue with the queue's label and do not stop later tasks. The destructor drains
 * every queued task, even those queued while draining, and current() names the innermost queue
 * whose task is running.
 */
#include "platform/Log.h"
#include "platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using quro::platform::ScopedLogCapture;
using quro::platform::SerialQueue;

namespace {

// Holds a queue's worker inside one task until the test opens it.
class Gate {
public:
    // Open may be called only once, since a second set_value on the promise throws.
    void open() { promise_.set_value(); }
    void wait() const { future_.wait(); }

private:
    std::promise<void> promise_;
    // The shared future lets the const wait be called from any number of tasks, each returning
    // once open has been called.
    std::shared_future<void> future_ = promise_.get_future().share();
};

} // namespace

// Four producers each queue 250 tasks. The running counter catches two tasks at once, and
// isCurrent and current() catch a task run off the queue. Only each producer's own order is
// checked, not how producers interleave.
TEST(SerialQueue, RunsWorkFromSeveralProducersOneAtATimeInEachProducersOrder) {
    constexpr int kProducers = 4;
    constexpr int kTasksEach = 250;
    SerialQueue queue("test.order");
    std::vector<std::pair<int, int>> ran; // touched on the queue only
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> offQueue{false};

    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer)
        producers.emplace_back([&, producer] {
            for (int index = 0; index < kTasksEach; ++index)
                queue.async([&, producer, index] {
                    if (running.fetch_add(1) != 0)
                        overlapped = true;
                    if (!queue.isCurrent() || SerialQueue::current() != &queue)
                        offQueue = true;
                    ran.emplace_back(producer, index);
                    running.fetch_sub(1);
                });
        });
    for (auto& producer : producers)
        producer.join();

    std::vector<std::pair<int, int>> seen;
    // The sync task runs after every earlier async task, so all 1000 entries are in ran when it is
    // copied.
    queue.sync([&] { seen = ran; });
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kTasksEach));
    // Each producer's indices must appear as 0, 1, 2 and on, with no gap or swap.
    std::vector<int> nextIndex(kProducers, 0);
    for (const auto& [producer, index] : seen)
        EXPECT_EQ(index, nextIndex[producer]++) << "producer " << producer;
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(offQueue);
}

// Without the inline path, the inner sync would wait for the outer task it runs inside and never
// return.
TEST(SerialQueue, SyncOnItsOwnQueueRunsInlineInsteadOfDeadlocking) {
    SerialQueue queue("test.reentrant");
    std::vector<std::string> steps;
    queue.sync([&] {
        steps.push_back("outer");
        queue.sync([&] { steps.push_back("inner"); });
        steps.push_back("after inner");
    });
    EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "after inner"}));
}

// The first task holds the worker at the gate, so the sync task must queue behind it and run on
// the worker thread, not the caller's.
TEST(SerialQueue, SyncFromAnotherThreadWaitsBehindQueuedWorkForItsResult) {
    Gate gate;
    SerialQueue queue("test.sync");
    std::mutex mutex;
    std::vector<std::string> events;
    auto record = [&](std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    };
    queue.async([&] {
        gate.wait();
        record("blocker");
    });
    // The gate is opened from another thread, possibly before the sync is queued; the expected
    // order holds either way.
    std::thread opener([&] { gate.open(); });

    int result = 0;
    std::thread::id ranOn;
    queue.sync([&] {
        ranOn = std::this_thread::get_id();
        result = 42;
        record("sync work");
    });
    record("sync returned");
    opener.join();

    EXPECT_EQ(result, 42);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(events, (std::vector<std::string>{"blocker", "sync work", "sync returned"}));
}

TEST(SerialQueue, SyncRethrowsInTheCallerAndTheQueueGoesOn) {
    SerialQueue queue("test.sync-throw");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("sync failure"); }), std::runtime_error);
    bool ran = false;
    queue.sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(SerialQueue, AsyncWorkThatThrowsIsLoggedAndLaterWorkStillRuns) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"non-standard exception", [] { throw 7; }, "non-standard exception"},
    };
    // Each case builds a new queue and log capture, so exactly one SerialQueue line is expected
    // per case.
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ScopedLogCapture capture;
        SerialQueue queue("test.throw");
        queue.async(testCase.thrower);
        bool ran = false;
        // The sync returns only after the throwing task has finished, so its log line is present
        // when read.
        queue.sync([&] { ran = true; });
        EXPECT_TRUE(ran);
        const auto lines = capture.sink().messages("SerialQueue");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(testCase.logged), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("test.throw"), std::string::npos) << lines[0];
    }
}

// The gate keeps the worker in the first task until all 100 tasks are queued. Task 0 queues one
// more, and the count of 101 shows the destructor also runs work queued during the drain.
TEST(SerialQueue, DestructorRunsEveryQueuedTaskBeforeJoining) {
    constexpr int kTasks = 100;
    std::atomic<int> ran{0};
    Gate gate;
    {
        SerialQueue queue("test.drain");
        queue.async([&] { gate.wait(); });
        for (int index = 0; index < kTasks; ++index)
            queue.async([&, index] {
                if (index == 0)
                    queue.async([&] { ++ran; }); // queued while draining
                ++ran;
            });
        gate.open();
    }
    EXPECT_EQ(ran.load(), kTasks + 1);
}

TEST(SerialQueue, DroppingTheLastOwnerOnItsOwnThreadFinishesTheQueuedWork) {
    auto queue = std::make_shared<SerialQueue>("test.self-release");
    Gate gate;
    std::promise<bool> later;
    // After reset, this task's copy of the shared_ptr is the last owner, so the queue is released
    // from its own worker thread. The later task must still run, and must then find no current
    // queue.
    queue->async([&gate, owner = queue] { gate.wait(); });
    queue->async([&later] { later.set_value(SerialQueue::current() == nullptr); });
    queue.reset();
    gate.open();
    auto finished = later.get_future();
    EXPECT_TRUE(finished.get()) << "the destroyed queue must not stay current";
}

// After the inner sync returns, current() must again name the outer queue.
TEST(SerialQueue, CurrentNamesTheInnermostQueue) {
    SerialQueue outer("test.outer");
    SerialQueue inner("test.inner");
    EXPECT_EQ(SerialQueue::current(), nullptr);
    EXPECT_FALSE(outer.isCurrent());

    SerialQueue* seenInInner = nullptr;
    SerialQueue* seenAfterInner = nullptr;
    outer.sync([&] {
        inner.sync([&] { seenInInner = SerialQueue::current(); });
        seenAfterInner = SerialQueue::current();
    });
    EXPECT_EQ(seenInInner, &inner);
    EXPECT_EQ(seenAfterInner, &outer);
    EXPECT_EQ(outer.label(), "test.outer");
}
