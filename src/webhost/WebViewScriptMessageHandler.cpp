/*
 * Routes the page's script messages by name: "serverDiscovery" sets a checked callback name and a
 * time-out on the shared discovery object and then starts a search, while "nativeCredentials"
 * either stores the credentials text or, for a "read" command, answers the page through its
 * credentials entry point. The connection manager is fetched through the source function each time
 * a message needs it, not at construction. Nothing is answered when no page delegate was given.
 */
#include "webhost/WebViewScriptMessageHandler.h"

#include "connection/NativeCredentialsManager.h"
#include "platform/Log.h"
#include "webhost/BridgeHelpers.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

namespace quro {

WebViewScriptMessageHandler::WebViewScriptMessageHandler(std::shared_ptr<ServerDiscovery> serverDiscovery,
                                                         ConnectionManagerSource connectionManager,
                                                         WebViewMessageDelegate* page)
    : serverDiscovery_(std::move(serverDiscovery))
    , connectionManager_(std::move(connectionManager))
    , page_(page) {}

void WebViewScriptMessageHandler::userContentController(const ScriptMessage& didReceiveScriptMessage) {
    // Names are compared exactly, so a message under any other name, or under a name differing
    // only in case, does nothing.
    if (didReceiveScriptMessage.name == "serverDiscovery")
        discoverServers(didReceiveScriptMessage.body);
    else if (didReceiveScriptMessage.name == "nativeCredentials")
        updateCredentials(didReceiveScriptMessage.body);
}

void WebViewScriptMessageHandler::discoverServers(const json::Value& body) {
    const auto* callback = safeObjectForKey(body, "callback");
    // A missing, non-text or non-identifier callback returns before any setter runs, so the
    // discovery keeps its previous callback and time-out and no search starts.
    if (!callback || !callback->is_string() || !isPlainJavaScriptIdentifier(callback->get_ref<const std::string&>()))
        return;
    const auto* timeout = safeObjectForKey(body, "timeoutMs");
    // Only a JSON number replaces the default, so "timeoutMs":"500" gives 1000 ms; zero and
    // negative numbers pass through unchanged.
    const double timeoutMs = timeout && timeout->is_number() ? timeout->get<double>() : 1000;
    // Callback and time-out are set before the search is started, so that search runs with the
    // values from this message.
    serverDiscovery_->setCallback(callback->get<std::string>());
    serverDiscovery_->setTimeoutMs(timeoutMs);
    serverDiscovery_->findServers(timeoutMs);
}

void WebViewScriptMessageHandler::updateCredentials(const json::Value& body) {
    // A "read" command takes precedence over any "data" in the same body; a command with another
    // value, or a non-text one, falls through to the data path.
    if (const auto* command = safeObjectForKey(body, "command"); command && *command == "read")
        return sendCredentials();
    const auto* data = safeObjectForKey(body, "data");
    if (!data || !data->is_string())
        return;
    connectionManager_().credentialsManager()->updateCredentials(data->get<std::string>());
}

void WebViewScriptMessageHandler::sendCredentials() {
    // Without a page there is nobody to answer, so the credentials manager is not even consulted.
    if (!page_)
        return;
    // Stays "null" both when no credentials are held and when encoding them throws.
    std::string argument = "null";
    if (const auto credentials = connectionManager_().credentialsManager()->credentials()) {
        json::EncodingOptions options;
        options.dateStrategy = json::DateStrategy::millisecondsSince1970;
        try {
            // On an encoding failure the assignment never happens, so the page still gets "null".
            argument = jsJsonLiteral(json::encodeValue(*credentials, options));
        } catch (const std::exception&) {
            log("The held credentials cannot be written for the page", "WebViewScriptMessageHandler");
        }
    }
    // With a page set, every "read" produces exactly one answer, whatever happened above.
    page_->respondToWebview(pageScript(pageEntry::appHostOnNativeCredentials, {argument}));
}

} // namespace quro
