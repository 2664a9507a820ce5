// Lets the page take part in periodic background fetches: the page names its callbacks with the
// "backgroundFetch" message, each fetch calls the page, and the page ends the fetch with a result.
//
// A fetch that found the application in the background (its window minimised) is ended 5 s after
// the page's "finish", so that a page that was still starting has time to do its work; a second
// "finish" in that time ends it at once. Main thread only.
#pragma once

#include "interfaces/WebViewMessageDelegate.h"
#include "platform/Scheduler.h"
#include "webhost/ScriptMessage.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quro {

/// The result a fetch ends with; the numbers are the platform's.
enum class BackgroundFetchResult : unsigned long { NewData = 0, NoData = 1, Failed = 2 };

class BackgroundFetch : public ScriptMessageHandler {
public:
    using Completion = std::function<void(BackgroundFetchResult)>;

    struct Environment {
        /// Whether the user allows background refresh; false makes "configure" call the page's
        /// failure function. Empty: always allowed (a desktop has no such switch).
        std::function<bool()> backgroundRefreshAvailable;
        /// Whether the application is in the background now. Empty: never.
        std::function<bool()> isInBackground;
        /// Asks the platform to start waking the application for fetches. Empty: nothing.
        std::function<void()> startPeriodicFetches;
        /// Null: Scheduler::shared(). Must outlive the object.
        platform::Scheduler* scheduler = nullptr;
    };

    static constexpr std::chrono::seconds kBootBuffer{5};

    /// `page` must outlive the object.
    BackgroundFetch(WebViewMessageDelegate& page, Environment environment);
    ~BackgroundFetch() override;

    /// Body {"command": "configure", "callback": name, "failureCallback": name} or
    /// {"command": "finish", "result": flag}. Names must be plain JavaScript identifiers, or the
    /// message is ignored (logged).
    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

    void configureCallback(const std::string& callback, const std::string& withFailure);
    /// Calls the page's callback and keeps `completion` until the page finishes; without a
    /// configured callback completes at once with NoData.
    void performBackgroundFetch(Completion completion);
    void finish(BackgroundFetchResult result);
    void doFinish(BackgroundFetchResult result);
    void respondToWebview(const std::string& script);

    bool launchedInBackground() const { return launchedInBackground_; }
    bool bootBufferPending() const { return bootBufferTimer_.isActive(); }

private:
    void onBootBufferTimeout(BackgroundFetchResult status);

    WebViewMessageDelegate& page_;
    Environment environment_;
    platform::Scheduler& scheduler_;
    Completion completionHandler_;
    std::optional<std::string> callbackFn_;
    bool launchedInBackground_ = false;
    platform::TimerHandle bootBufferTimer_;
};

} // namespace quro
