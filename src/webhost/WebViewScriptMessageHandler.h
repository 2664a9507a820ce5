// The page's "serverDiscovery" and "nativeCredentials" messages.
#pragma once

#include "connection/ConnectionManager.h"
#include "interfaces/WebViewMessageDelegate.h"
#include "webhost/ScriptMessage.h"
#include "webhost/ServerDiscovery.h"

#include <functional>
#include <memory>

namespace quro {

/// "serverDiscovery", body {"callback": text, "timeoutMs": number}: starts a discovery that
/// reports to ServerDiscovery.<callback>; the time-out is 1000 ms unless "timeoutMs" is a number.
/// A callback that is not a plain JavaScript identifier ignores the message.
///
/// "nativeCredentials", body {"data": text}: hands the credentials text to the connection
/// manager's credentials manager. Nothing is answered.
///
/// "nativeCredentials", body {"command": "read"}: answers AppHost.onNativeCredentials with the
/// credentials held (null when none decode). The page keeps its own copy per origin, and the
/// origin changes with the loopback port; this lets a page on another port find its servers again.
///
/// Other names and malformed bodies are ignored.
class WebViewScriptMessageHandler : public ScriptMessageHandler {
public:
    /// Gives the connection manager at the time a message needs it.
    using ConnectionManagerSource = std::function<ConnectionManager&()>;

    /// `page` (which must outlive the handler) hears the answers to "read"; none: no answer.
    explicit WebViewScriptMessageHandler(std::shared_ptr<ServerDiscovery> serverDiscovery,
                                         ConnectionManagerSource connectionManager = &ConnectionManager::sharedInstance,
                                         WebViewMessageDelegate* page = nullptr);

    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

private:
    void discoverServers(const json::Value& body);
    void updateCredentials(const json::Value& body);
    void sendCredentials();

    std::shared_ptr<ServerDiscovery> serverDiscovery_;
    ConnectionManagerSource connectionManager_;
    WebViewMessageDelegate* page_;
};

} // namespace quro
