// A message the page posted with window.webkit.messageHandlers.<name>.postMessage(body), and the
// interface of the objects that handle them.
#pragma once

#include "platform/Json.h"

#include <functional>
#include <string>

namespace quro {

struct ScriptMessage {
    std::string name;
    /// The body as the page's JSON.stringify would write it; null for no body or undefined.
    json::Value body;
    /// The URL of the page that showed in the web view when the message arrived.
    std::string pageURL;
};

/// Registered under one or more message names with the host's content controller.
class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;

    /// Called on the main thread, only for messages from our own page.
    virtual void userContentController(const ScriptMessage& didReceiveScriptMessage) = 0;
};

/// Hands each message to a function; for objects that handle messages among other roles.
class ForwardingMessageHandler : public ScriptMessageHandler {
public:
    explicit ForwardingMessageHandler(std::function<void(const ScriptMessage&)> forward)
        : forward_(std::move(forward)) {}
    void userContentController(const ScriptMessage& didReceiveScriptMessage) override {
        forward_(didReceiveScriptMessage);
    }

private:
    std::function<void(const ScriptMessage&)> forward_;
};

} // namespace quro
