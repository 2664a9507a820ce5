// Follows the web view's page loads: whether a load that WebKit reports "finished" really showed
// its page, and the time-out of the loads the host starts itself.
//
// WebKitGTK reports "finished" after a failed load too (after "load-failed", or after a TLS
// failure the host answered), and its own limit for an unanswered request is far longer than a
// request's time-out.
//
// A load the host starts replaces the one in progress, which WebKit then reports cancelled (a
// failure and its "finished"), possibly after the new load started: a cancellation while the
// host's time-out runs belongs to the load replaced, so it neither ends that time-out nor spoils
// the new load's "finished".
#pragma once

#include "platform/Scheduler.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace quro {

/// Main thread only (the scheduler's callbacks included).
class PageLoadTracker {
public:
    /// `stopLoading` ends the load in progress; WebKit then reports it failed.
    PageLoadTracker(platform::Scheduler& scheduler, std::function<void()> stopLoading);
    ~PageLoadTracker();
    PageLoadTracker(const PageLoadTracker&) = delete;
    PageLoadTracker& operator=(const PageLoadTracker&) = delete;

    /// The host starts loading `url`: unless the server has answered within `timeout`, the load
    /// is stopped (logged "Loading <url> timed out after <n> s"). Replaces an earlier time-out.
    void startTimeout(const std::string& url, std::chrono::seconds timeout);

    /// WebKit's load events, as they come.
    void loadStarted();
    /// The server answered: the time-out ends.
    void loadCommitted();
    /// "load-failed", or a TLS failure: the time-out ends and the next "finished" does not count.
    /// `cancelled` (WEBKIT_NETWORK_ERROR_CANCELLED) while the time-out runs: a replaced load's
    /// failure, whose "finished" (next) does not count and which changes nothing else.
    void loadFailed(bool cancelled = false);
    /// At "finished": true when the load that finished showed its page, false after a failure.
    bool loadFinished();

    bool timeoutPending() const { return timeout_.isActive(); }

private:
    platform::Scheduler& scheduler_;
    std::function<void()> stopLoading_;
    platform::TimerHandle timeout_;
    bool failed_ = false;
    bool replacedFailed_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quro
