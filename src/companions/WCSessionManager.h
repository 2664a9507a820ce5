// Sets up the watch session for the application: the message handler, the session delegate, the
// activation, and the credentials pushed to the watch whenever the server list changes (as a
// message while it is reachable, else as the application context while it is installed).
//
// Threads: made and told of "apiClientsDidChange" on the main thread. Log category
// "WCSessionManager".
#pragma once

#include "QuroKitWatchConnectivity/WCSessionDelegater.h"
#include "QuroKitWatchConnectivity/WatchSession.h"
#include "companions/WCMessageHandler.h"
#include "platform/NotificationCenter.h"

#include <memory>

namespace quro {

class WCSessionManager {
public:
    /// `dependencies.session` must be set; it becomes activated here.
    explicit WCSessionManager(WCMessageHandler::Dependencies dependencies);
    WCSessionManager(const WCSessionManager&) = delete;
    WCSessionManager& operator=(const WCSessionManager&) = delete;

    void handleApiClientsDidChange();

    const std::shared_ptr<WCMessageHandler>& messageHandler() const { return messageHandler_; }

private:
    std::shared_ptr<WatchSession> session_;
    ConnectionManager* connectionManager_;
    std::shared_ptr<WCMessageHandler> messageHandler_;
    std::shared_ptr<WCSessionDelegater> sessionDelegate_;
    platform::ObserverToken clientsObserver_;
};

} // namespace quro
