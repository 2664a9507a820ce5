/*
 * Logs a handler's first message as unavailable and ignores every message after it. The flag
 * belongs to each instance, so each name needs its own.
 */
#include "webhost/UnavailableMessageHandler.h"

#include "platform/Log.h"

namespace quro {

UnavailableMessageHandler::UnavailableMessageHandler(std::string component)
    : component_(std::move(component)) {}

void UnavailableMessageHandler::userContentController(const ScriptMessage& didReceiveScriptMessage) {
    if (logged_)
        return;
    logged_ = true;
    log("\"" + didReceiveScriptMessage.name + "\": " + component_ + " is not available in this build",
        "MyMainViewController");
}

} // namespace quro
