// The one road from native code to the page: a script text, evaluated in the web view.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quro {

class WebViewMessageDelegate {
public:
    /// Called on the main thread with the script's result as JSON text (none when the result
    /// cannot be written as JSON, e.g. undefined) and the error text when the script threw.
    using ScriptCompletion =
        std::function<void(const std::optional<std::string>& resultJson, const std::optional<std::string>& error)>;

    virtual ~WebViewMessageDelegate() = default;

    /// Queues `script` for evaluation in the page and returns at once; safe from any thread.
    /// Scripts run in the order they were sent. Dropped silently while there is no web view; the
    /// result is dropped. Every outside value in `script` must have gone through the JS-literal
    /// helper (webhost/JsLiteral.h).
    virtual void respondToWebview(const std::string& script) = 0;

    /// As above; `completionHandler` gets the result, unless the script was dropped.
    virtual void respondToWebview(const std::string& script, ScriptCompletion completionHandler) = 0;
};

} // namespace quro
