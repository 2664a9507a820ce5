/*
 * Bridges the platform's periodic fetches to the page. The "configure" command stores the page's
 * callback name, or calls its failure function when background refresh is off.
 * performBackgroundFetch calls that callback and keeps the platform's completion, and "finish"
 * hands the page's result back to it. completionHandler_, launchedInBackground_ and
 * bootBufferTimer_ are shared: a fetch begun in the background completes when the buffer timer
 * fires or a second finish arrives, and doFinish clears all three so the next fetch starts afresh.
 */
#include "webhost/BackgroundFetch.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "webhost/BridgeHelpers.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <utility>

namespace quro {
namespace {

constexpr std::string_view kCategory = "BackgroundFetch";

// Calls the page's function through the background-fetch entry point with no arguments; when
// pageScript gives nothing, the page is sent an empty script.
std::string callScript(const std::string& function) {
    return pageScript(pageEntry::backgroundFetchCallback, function, {}).value_or("");
}

} // namespace

BackgroundFetch::BackgroundFetch(WebViewMessageDelegate& page, Environment environment)
    : page_(page)
    , environment_(std::move(environment))
    , scheduler_(environment_.scheduler ? *environment_.scheduler : platform::Scheduler::shared()) {}

// The timer's task captures this, so it must not run after destruction.
BackgroundFetch::~BackgroundFetch() { bootBufferTimer_.cancel(); }

void BackgroundFetch::userContentController(const ScriptMessage& didReceiveScriptMessage) {
    if (didReceiveScriptMessage.name != "backgroundFetch")
        return;
    const auto& body = didReceiveScriptMessage.body;
    const auto* command = safeObjectForKey(body, "command");
    if (!command || !command->is_string())
        return;
    if (*command == "configure") {
        const auto* callback = safeObjectForKey(body, "callback");
        const auto* failure = safeObjectForKey(body, "failureCallback");
        // Both names are pasted into scripts, so only identifiers are taken.
        if (!callback || !failure || !callback->is_string() || !failure->is_string() ||
            !isPlainJavaScriptIdentifier(callback->get_ref<const std::string&>()) ||
            !isPlainJavaScriptIdentifier(failure->get_ref<const std::string&>())) {
            log("Background Fetch callbacks must be plain function names", kCategory);
            return;
        }
        configureCallback(callback->get<std::string>(), failure->get<std::string>());
    } else if (*command == "finish") {
        // A result that flagValue reads as false, including a missing one, ends the fetch as
        // Failed; NoData comes only from performBackgroundFetch.
        const bool succeeded = flagValue(safeObjectForKey(body, "result"));
        finish(succeeded ? BackgroundFetchResult::NewData : BackgroundFetchResult::Failed);
    }
}

void BackgroundFetch::configureCallback(const std::string& callback, const std::string& withFailure) {
    // An empty check counts as allowed; when the check returns false the stored callback is left
    // as it was and only the failure function is called.
    const bool available = !environment_.backgroundRefreshAvailable || environment_.backgroundRefreshAvailable();
    if (available) {
        if (environment_.startPeriodicFetches)
            platform::MainQueue::async(environment_.startPeriodicFetches);
        callbackFn_ = callback;
        return;
    }
    const std::string script = callScript(withFailure);
    log("Background Fetch unavailable: calling " + script, kCategory);
    respondToWebview(script);
}

void BackgroundFetch::performBackgroundFetch(Completion completion) {
    launchedInBackground_ = environment_.isInBackground && environment_.isInBackground();
    if (!callbackFn_) {
        if (completion)
            completion(BackgroundFetchResult::NoData);
        return;
    }
    const std::string script = callScript(*callbackFn_);
    log("Background Fetch started: calling " + script, kCategory);
    respondToWebview(script);
    completionHandler_ = std::move(completion);
}

void BackgroundFetch::finish(BackgroundFetchResult result) {
    if (!completionHandler_) {
        log("Background Fetch completion handler is nil. No fetch event to finish", kCategory);
        return;
    }
    // Two cases end at once: a fetch begun in the foreground, and a second finish while the buffer
    // runs, whose result is the one used. Otherwise the first finish starts the buffer: a
    // background finish at t=0 completes at t=5 s with its result.
    if (!launchedInBackground_ || bootBufferTimer_.isActive()) {
        doFinish(result);
        return;
    }
    bootBufferTimer_ = scheduler_.schedule(kBootBuffer, [this, result] { onBootBufferTimeout(result); });
}

void BackgroundFetch::onBootBufferTimeout(BackgroundFetchResult status) { doFinish(status); }

void BackgroundFetch::doFinish(BackgroundFetchResult result) {
    bootBufferTimer_.cancel();
    // Reset after cancelling so that isActive reports false and the next background fetch can
    // start a new buffer.
    bootBufferTimer_ = {};
    // exchange empties the handler before calling it, so a completion that re-enters finish finds
    // none and only logs.
    if (auto completion = std::exchange(completionHandler_, nullptr))
        completion(result);
    log("Background Fetch completed with status: " + std::to_string(static_cast<unsigned long>(result)), kCategory);
    launchedInBackground_ = false;
}

void BackgroundFetch::respondToWebview(const std::string& script) { page_.respondToWebview(script); }

} // namespace quro
