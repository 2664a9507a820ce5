/*
 * Sets up the watch session when constructed. It builds the message handler from the given
 * dependencies, wraps it in a session delegate, installs and activates that delegate, then
 * subscribes to apiClientsDidChange. Each such notification pushes the stored credentials to the
 * watch.
 */
#include "companions/WCSessionManager.h"

#include "QuroKitWatchConnectivity/WCCommands.h"
#include "connection/ConnectionManager.h"
#include "connection/NativeCredentialsManager.h"
#include "platform/Log.h"

namespace quro {
namespace {
constexpr std::string_view kCategory = "WCSessionManager";
}

// The session and connection manager are copied, and center saved, before dependencies is moved
// into make, because all three are needed afterwards.
WCSessionManager::WCSessionManager(WCMessageHandler::Dependencies dependencies)
    : session_(dependencies.session)
    , connectionManager_(dependencies.connectionManager) {
    auto* center = dependencies.center;
    messageHandler_ = WCMessageHandler::make(std::move(dependencies));
    sessionDelegate_ = std::make_shared<WCSessionDelegater>(messageHandler_, session_, center);
    session_->setDelegate(sessionDelegate_);
    session_->activateSession();
    auto& notifications = center ? *center : platform::NotificationCenter::defaultCenter();
    // The callback holds raw this, so it relies on clientsObserver_ being released no later than
    // the manager itself.
    clientsObserver_ = notifications.observe(std::string(ConnectionManager::apiClientsDidChange),
                                             [this](const platform::Notification&) { handleApiClientsDidChange(); });
}

void WCSessionManager::handleApiClientsDidChange() {
    auto& connections = connectionManager_ ? *connectionManager_ : ConnectionManager::sharedInstance();
    const auto credentials = connections.credentialsManager()->credentials();
    // With no stored credentials nothing is pushed.
    if (!credentials)
        return;
    const WCMessage message(Command::updateCredentials, WCCredentialsData(*credentials));
    const WCCommands commands(session_);
    if (session_->isReachable()) {
        try {
            commands.send(message);
        } catch (const WCCommandError& error) {
            log(std::string("Failed to send credentials update to watchOS: ") + error.what(), kCategory);
        }
    } else if (session_->isWatchAppInstalled()) {
        try {
            // The application context keeps only its latest value, so a watch that comes back gets
            // the newest credentials without a backlog.
            commands.updateApplicationContext(message);
        } catch (const WCCommandError& error) {
            log(std::string("Failed to send update watchOS application context: ") + error.what(), kCategory);
        }
    }
}

} // namespace quro
