// Stands in for a handler whose component this build does not have yet.
#pragma once

#include "webhost/ScriptMessage.h"

#include <string>

namespace quro {

/// Accepts every message and logs once, for the first one, "\"<name>\": <component> is not
/// available in this build", so the page's calls are visible without filling the log. Make one
/// per message name.
class UnavailableMessageHandler : public ScriptMessageHandler {
public:
    explicit UnavailableMessageHandler(std::string component);
    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

private:
    std::string component_;
    bool logged_ = false;
};

/// Accepts the message and does nothing ("startDownload").
class IgnoringMessageHandler : public ScriptMessageHandler {
public:
    void userContentController(const ScriptMessage&) override {}
};

} // namespace quro
