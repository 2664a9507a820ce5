/*
 * Polls the web view every second and reloads it when a page that had content turns empty. It also
 * reloads after the content process ends, either at once or on the next foreground start. Each
 * scheduler callback holds a weak reference to alive_, which the destructor clears, so callbacks
 * that fire later do nothing.
 */
#include "webhost/PageCrashRecovery.h"

#include "platform/Log.h"

#include <chrono>

namespace quro {
namespace {
constexpr std::string_view kCategory = "MyMainViewController";
}

PageCrashRecovery::PageCrashRecovery(Page page, platform::Scheduler& scheduler)
    : page_(std::move(page))
    , scheduler_(scheduler) {}

PageCrashRecovery::~PageCrashRecovery() {
    *alive_ = false;
    crashRecoveryTimer_.cancel();
}

void PageCrashRecovery::start() {
    // Cancelling first means a second start replaces the repeating timer instead of adding
    // another.
    crashRecoveryTimer_.cancel();
    std::weak_ptr<bool> alive = alive_;
    crashRecoveryTimer_ = scheduler_.scheduleRepeating(std::chrono::milliseconds(1000), [this, alive] {
        if (auto token = alive.lock(); token && *token)
            recoverFromCrash();
    });
}

void PageCrashRecovery::recoverFromCrash() {
    if (!page_.isWebViewEmpty()) {
        crashRecoveryActive_ = true;
        return;
    }
    // An empty page counts as a crash only after it was seen with content. A page empty since its
    // load or since documentCommitted is left alone.
    if (!crashRecoveryActive_)
        return;
    log("WkWebView crash detected, recovering... ", kCategory);
    // Disarming before the reload keeps the next ticks from reloading again while the page is
    // still blank.
    crashRecoveryActive_ = false;
    reloadWebView();
}

void PageCrashRecovery::documentCommitted() {
    crashRecoveryActive_ = false;
}

void PageCrashRecovery::reloadWebView() {
    if (!page_.hasWebView())
        return;
    page_.reload();
    std::weak_ptr<bool> alive = alive_;
    scheduler_.schedule(std::chrono::milliseconds(500), [this, alive] {
        auto token = alive.lock();
        if (!token || !*token)
            return;
        // The fallback runs only when the reload brought no content back within 500 ms.
        if (page_.hasWebView() && page_.isWebViewEmpty())
            page_.loadStartURL();
    });
}

void PageCrashRecovery::webContentProcessDidTerminate() {
    log("WKWebView Process Terminated. Attempting to Recover.", kCategory);
    crashRecoveryActive_ = false;
    if (page_.applicationIsActive())
        reloadWebView();
    else
        reloadOnResume_ = true;
}

void PageCrashRecovery::ensurePageOnStart() {
    if (!page_.hasWebView())
        return;
    if (reloadOnResume_ || page_.isWebViewEmpty()) {
        log("Reloading On Resume...", kCategory);
        reloadWebView();
        reloadOnResume_ = false;
    }
}

} // namespace quro
