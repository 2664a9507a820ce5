/*
 * Holds the first close request while the page runs its close hook. The window closes when the
 * page reports back or the longest wait fires. alive_ is shared with both callbacks, so neither
 * touches a destroyed object.
 */
#include "webhost/PageCloseHook.h"

#include "platform/Log.h"

#include <utility>

namespace quro {

PageCloseHook::PageCloseHook(Environment environment)
    : environment_(std::move(environment))
    , scheduler_(environment_.scheduler ? *environment_.scheduler : platform::Scheduler::shared()) {}

PageCloseHook::~PageCloseHook() {
    *alive_ = false;
    longestWait_.cancel();
}

bool PageCloseHook::windowShouldStayOpen() {
    if (state_ == State::closing)
        return false;
    if (state_ == State::waiting)
        return true;
    state_ = State::waiting;
    std::weak_ptr<bool> alive = alive_;
    longestWait_ = scheduler_.schedule(kLongestWait, [this, alive] {
        if (auto held = alive.lock(); held && *held) {
            log("The page did not answer the close in time; closing the window", "AppDelegate");
            finish();
        }
    });
    if (environment_.tellPage)
        environment_.tellPage([this, alive] {
            if (auto held = alive.lock(); held && *held)
                finish();
        });
    return true;
}

void PageCloseHook::finish() {
    // Whichever of the page's answer and the timer comes second returns here, so close runs once.
    if (state_ != State::waiting)
        return;
    state_ = State::closing;
    longestWait_.cancel();
    if (environment_.close)
        environment_.close();
}

} // namespace quro
