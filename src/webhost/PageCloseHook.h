// Keeps the main window open until the page has heard that the application closes: once the
// window is gone, so is the web view, and a script sent then never runs.
#pragma once

#include "platform/Scheduler.h"

#include <chrono>
#include <functional>
#include <memory>

namespace quro {

/// The first request to close the window tells the page and keeps the window until the page has
/// run its close hook, or `kLongestWait` has passed on the scheduler (a page that hangs, or no web
/// view), then closes it. Requests while waiting are kept too; once closing, the window may go.
/// Main thread only.
class PageCloseHook {
public:
    struct Environment {
        /// Tells the page the application closes and calls `ran` once the page has run the
        /// script, or could not; it may never call it.
        std::function<void(std::function<void()> ran)> tellPage;
        /// Closes the window for good; may run inside `windowShouldStayOpen` when the page answers
        /// at once.
        std::function<void()> close;
        /// Null: Scheduler::shared(). Must outlive the object.
        platform::Scheduler* scheduler = nullptr;
    };

    static constexpr std::chrono::seconds kLongestWait{2};

    explicit PageCloseHook(Environment environment);
    ~PageCloseHook();
    PageCloseHook(const PageCloseHook&) = delete;
    PageCloseHook& operator=(const PageCloseHook&) = delete;

    /// The window was asked to close: true to keep it open for now.
    bool windowShouldStayOpen();

private:
    void finish();

    enum class State { open, waiting, closing };

    Environment environment_;
    platform::Scheduler& scheduler_;
    State state_ = State::open;
    platform::TimerHandle longestWait_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quro
