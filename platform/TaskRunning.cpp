/*
 * Runs tasks for the queues and timers: one helper turns a task's exception into a log line and a
 * false result, the other posts a function elsewhere and waits for it.
 */
#include "platform/TaskRunning.h"

#include "platform/Log.h"

#include <exception>
#include <future>
#include <string>

namespace quro::platform {

bool runLoggingFailure(const std::function<void()>& task, std::string_view owner, std::string_view category) {
    try {
        task();
        return true;
    } catch (const std::exception& error) {
        quro::log(std::string(owner) + " threw: " + error.what(), category);
    } catch (...) {
        quro::log(std::string(owner) + " threw a non-standard exception", category);
    }
    return false;
}

void postAndWait(const std::function<void(std::function<void()>)>& post, const std::function<void()>& fn) {
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing fn and done by reference holds, since this frame waits at get.
    post([&fn, &done] {
        try {
            fn();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

} // namespace quro::platform
