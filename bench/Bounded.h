// Every wait in a benchmark has a bound: a wait that runs out fails its benchmark with what it
// waited for, and the run goes on to the next benchmark.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quro::bench {

/// The bound of a wait for a transfer or a program that a benchmark times, many times the longest
/// a healthy run takes on a loaded machine.
inline constexpr std::chrono::seconds kTransferBound{300};

/// What a benchmark whose wait ran out says.
inline std::string waitedFor(std::chrono::seconds bound, const std::string& what) {
    return "waited " + std::to_string(bound.count()) + " s for " + what;
}

/// The value `future` got, or none when `bound` passed first. Whatever sets it must not outlive
/// its promise: keep the promise shared with it.
template <typename T>
std::optional<T> getWithin(std::future<T>& future, std::chrono::seconds bound) {
    if (future.wait_for(bound) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

/// Bounds a call that a benchmark cannot bound itself, one into the application that may wait
/// inside it for good (a session bus that never answers, say): if the call has not returned when
/// `bound` runs out, the run ends there, saying what did not return, as nothing else would end it.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::seconds bound);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable returned_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace quro::bench
