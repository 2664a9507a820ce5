/*
 * Tracks whether a finished page load really showed its page, and stops host-started loads that
 * the server leaves unanswered. startTimeout schedules a call to stopLoading_. loadCommitted ends
 * that time-out, and so does a loadFailed that is not a replaced load's cancellation. loadFailed
 * sets one of two flags, and loadFinished reads and clears it, so each failure spoils only the
 * next "finished".
 */
#include "webhost/PageLoadTracker.h"

#include "platform/Log.h"

#include <utility>

namespace quro {

PageLoadTracker::PageLoadTracker(platform::Scheduler& scheduler, std::function<void()> stopLoading)
    : scheduler_(scheduler)
    , stopLoading_(std::move(stopLoading)) {}

PageLoadTracker::~PageLoadTracker() {
    *alive_ = false;
    timeout_.cancel();
}

void PageLoadTracker::startTimeout(const std::string& url, std::chrono::seconds timeout) {
    timeout_.cancel();
    // The lambda also captures `this`, so it checks this weak flag first and uses `this` only
    // while the tracker is alive.
    std::weak_ptr<bool> alive = alive_;
    timeout_ = scheduler_.schedule(timeout, [this, alive, url, seconds = timeout.count()] {
        if (auto held = alive.lock(); !held || !*held)
            return;
        log("Loading " + url + " timed out after " + std::to_string(seconds) + " s", "MyMainViewController");
        if (stopLoading_)
            stopLoading_();
    });
}

void PageLoadTracker::loadStarted() { failed_ = false; }

void PageLoadTracker::loadCommitted() { timeout_.cancel(); }

void PageLoadTracker::loadFailed(bool cancelled) {
    // Only a newer load or our own time-out cancels a load; the time-out is over once it stopped one.
    if (cancelled && timeout_.isActive()) {
        // The replaced load's failure leaves failed_ and the running time-out untouched; only its
        // coming "finished" is swallowed.
        replacedFailed_ = true;
        return;
    }
    timeout_.cancel();
    failed_ = true;
}

bool PageLoadTracker::loadFinished() {
    // A replaced load's "finished" answers false and clears only its own flag, so a failed_ set
    // for the new load still counts at the next "finished".
    if (std::exchange(replacedFailed_, false))
        return false;
    // Reads and clears failed_, so a failure affects one "finished" only.
    return !std::exchange(failed_, false);
}

} // namespace quro
