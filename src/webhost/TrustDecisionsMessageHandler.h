// The page's "trustDecisions" message: lists the stored certificate decisions and forgets one.
// The page can never store or change a decision (they are the user's answers to the native
// question); forgetting only removes, so that the next connection asks again.
#pragma once

#include "interfaces/WebViewMessageDelegate.h"
#include "webhost/ScriptMessage.h"

namespace quro {

/// Body {"action": "list"} or {"action": "forget", "host": text, "key": text}; any other body
/// changes nothing. Every message is answered with the decisions then stored, through
/// AppHost.onTrustDecisions([{host, key, subject, trusted}, ...]): `subject` is the server
/// certificate's subject, `trusted` false for a refusal. Main thread.
class TrustDecisionsMessageHandler : public ScriptMessageHandler {
public:
    static constexpr std::string_view messageHandlerName = "trustDecisions";

    /// `page` must outlive the handler.
    explicit TrustDecisionsMessageHandler(WebViewMessageDelegate& page) : page_(page) {}

    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

    /// The stored decisions as the page receives them.
    static json::Value storedDecisions();

private:
    WebViewMessageDelegate& page_;
};

} // namespace quro
