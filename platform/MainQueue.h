// The main queue: work run by the GLib default main context, which GTK iterates on the main thread.
#pragma once

#include <chrono>
#include <functional>

namespace quro::platform {

/// Posts work to the GLib default main context. Work posted with `async` (or `sync` from another
/// thread) runs in posting order, each item as its own idle source at default priority, whenever
/// the main thread iterates the context: under GTK's main loop in the application, under `drain`
/// or `runUntil` in tests that have no loop.
///
/// The main thread is the process's initial thread (the one that runs `main()`), unless some
/// thread called `markMainThread` first. The application iterates the default context only on
/// that thread.
class MainQueue {
public:
    /// Makes the calling thread the main thread for the rest of the process. Only the first call
    /// counts; later calls change nothing. Returns whether the calling thread is now the main one.
    static bool markMainThread();

    static bool isMainThread();

    /// Queues `fn` and returns at once. An exception from `fn` is logged under "MainQueue" and
    /// does not disturb the loop.
    static void async(std::function<void()> fn);

    /// Runs `fn` at once on the main thread; from any other thread queues it and blocks until the
    /// main loop has run it, rethrowing what `fn` threw. Never call it from a thread that the
    /// main thread may be waiting on.
    static void sync(std::function<void()> fn);

    /// For tests without a main loop, on the main thread: iterates the default context until no
    /// work posted through this class is waiting (work that the drained work posts included).
    /// Returns false when `timeout` passed first.
    static bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// For tests without a main loop, and for the application after its loop has ended, on the
    /// main thread: iterates the default context until `done()` holds, checking it after each dispatch and at least every 10 ms, so that it may
    /// also wait on other threads. Returns `done()` at the end; false means `timeout` passed.
    static bool runUntil(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

} // namespace quro::platform
