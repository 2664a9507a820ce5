// Waiting, from a test's thread, for what other threads or processes bring about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quro::testing {

/// Asks `done` every 2 ms until it answers true (true) or `timeout` has passed (false).
inline bool pollUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace quro::testing
