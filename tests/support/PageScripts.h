// Scripts run in a web view's page from a test or benchmark on the main thread, waiting for
// their results while the main loop runs.
#pragma once

#include "interfaces/WebViewMessageDelegate.h"
#include "platform/MainQueue.h"
#include "webhost/JsLiteral.h"

#include <chrono>
#include <optional>
#include <string>

namespace quro::testing {

/// The result of `script` in the page, as JSON text; none when it failed or `timeout` passed.
inline std::optional<std::string> evaluateInPage(WebViewMessageDelegate& page, const std::string& script,
                                                 std::chrono::milliseconds timeout) {
    bool done = false;
    std::optional<std::string> result;
    page.respondToWebview(script, [&](const std::optional<std::string>& json, const std::optional<std::string>&) {
        result = json;
        done = true;
    });
    if (!platform::MainQueue::runUntil([&] { return done; }, timeout))
        return std::nullopt;
    return result;
}

/// Waits until the page's `condition` holds; false when `timeout` passed first. Once seen to hold
/// it is not asked again, as the page may have moved on by then.
inline bool waitForPage(WebViewMessageDelegate& page, const std::string& condition, std::chrono::milliseconds timeout) {
    bool held = false;
    platform::MainQueue::runUntil(
        [&] { return held || (held = evaluateInPage(page, "!!(" + condition + ")", timeout) == "true"); }, timeout);
    return held;
}

/// Clicks the first element `selector` matches once there is one; false when none came in time.
/// Found and clicked in one script: a view drawn again between the two would leave nothing to click.
inline bool clickInPage(WebViewMessageDelegate& page, const std::string& selector, std::chrono::milliseconds timeout) {
    return waitForPage(page,
                       "(function () { var node = document.querySelector(" + jsStringLiteral(selector) +
                           "); if (!node) return false; node.click(); return true; })()",
                       timeout);
}

/// Types `value` into the field `selector` matches, as a person's input does (an "input" event).
inline bool typeInPage(WebViewMessageDelegate& page, const std::string& selector, const std::string& value,
                       std::chrono::milliseconds timeout) {
    const std::string element = "document.querySelector(" + jsStringLiteral(selector) + ")";
    return waitForPage(page, element, timeout) &&
           evaluateInPage(page, "(function(){var n=" + element + ";n.value=" + jsStringLiteral(value) +
                                    ";n.dispatchEvent(new Event('input'));})(); 0", timeout)
               .has_value();
}

} // namespace quro::testing
