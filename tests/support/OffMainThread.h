// Runs work on a helper thread while the main loop keeps turning, for work that waits on a queue
// whose tasks may themselves wait on the main queue (ending a sync coordinator mid-pass).
#pragma once

#include "platform/MainQueue.h"

#include <chrono>
#include <future>
#include <utility>

namespace quro::testing {

/// Returns once `work` has run; the main loop runs meanwhile, at most `timeout` before the wait
/// goes on without it.
template <class Work> void runOffMainThread(Work&& work, std::chrono::milliseconds timeout) {
    auto done = std::async(std::launch::async, std::forward<Work>(work));
    platform::MainQueue::runUntil(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, timeout);
    done.get();
}

} // namespace quro::testing
