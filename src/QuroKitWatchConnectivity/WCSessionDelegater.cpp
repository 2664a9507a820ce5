/*
 * Turns session callbacks into log lines, notifications and reply-delegate calls. Every incoming
 * dictionary passes through WCMessage::fromDictionary. The three paths without a reply share
 * receive(), while a message with a reply handler goes to the reply delegate if it still lives and
 * is otherwise posted like the others. The session is held weakly, for state logging and for
 * activating it again after a deactivation.
 */
#include "QuroKitWatchConnectivity/WCSessionDelegater.h"

#include "platform/Log.h"

namespace quro {

WCSessionDelegater::WCSessionDelegater(std::weak_ptr<WCMessageReplyDelegate> replyDelegate,
                                       std::weak_ptr<WatchSession> session, platform::NotificationCenter* center)
    : replyDelegate_(std::move(replyDelegate))
    , session_(std::move(session))
    , center_(center ? *center : platform::NotificationCenter::defaultCenter()) {}

// Gives the activation state as a number for log lines; a session already destroyed reads as
// notActivated.
int WCSessionDelegater::stateNumber() const {
    const auto session = session_.lock();
    return static_cast<int>(session ? session->activationState() : WatchActivationState::notActivated);
}

void WCSessionDelegater::activationDidComplete(WatchActivationState state) {
    consoleLog("session(_:activationDidCompleteWith:error:): activationState = " +
               std::to_string(static_cast<int>(state)));
    center_.postOnMainQueue(platform::Notification(std::string(kWCActivationDidCompleteNotification)));
}

void WCSessionDelegater::sessionReachabilityDidChange() {
    const auto session = session_.lock();
    consoleLog(std::string("sessionReachabilityDidChange(_:): reachability = ") +
               (session && session->isReachable() ? "true" : "false"));
    center_.postOnMainQueue(platform::Notification(std::string(kWCReachabilityDidChangeNotification)));
}

void WCSessionDelegater::sessionDidBecomeInactive() {
    consoleLog("sessionDidBecomeInactive(_:): activationState = " + std::to_string(stateNumber()));
}

// Activates the session again right away after a deactivation; nothing is logged or posted.
void WCSessionDelegater::sessionDidDeactivate() {
    if (const auto session = session_.lock())
        session->activateSession();
}

void WCSessionDelegater::sessionWatchStateDidChange() {
    consoleLog("sessionWatchStateDidChange(_:): activationState = " + std::to_string(stateNumber()));
}

void WCSessionDelegater::receive(const PropertyListDictionary& dictionary) {
    // Dictionaries that are not messages are dropped here; fromDictionary has already logged the
    // warning.
    if (auto message = WCMessage::fromDictionary(dictionary))
        center_.postOnMainQueue(platform::Notification(std::string(kWCMessageRecievedNotification), std::move(*message)));
}

void WCSessionDelegater::didReceiveMessage(const PropertyListDictionary& message) { receive(message); }

void WCSessionDelegater::didReceiveMessage(const PropertyListDictionary& message, ReplyHandler replyHandler) {
    auto read = WCMessage::fromDictionary(message);
    if (!read)
        return;
    if (const auto replyDelegate = replyDelegate_.lock()) {
        replyDelegate->didReceiveMessage(*read, [replyHandler](std::optional<WCMessage> reply) {
            // The delegate's none becomes an empty dictionary, so the peer always receives a
            // dictionary once the delegate replies.
            replyHandler(reply ? reply->toDictionary() : PropertyListDictionary{});
        });
        return;
    }
    // Without a live reply delegate, the message is posted as received, and replyHandler is
    // dropped without being called.
    center_.postOnMainQueue(platform::Notification(std::string(kWCMessageRecievedNotification), std::move(*read)));
}

void WCSessionDelegater::didReceiveApplicationContext(const PropertyListDictionary& context) { receive(context); }

void WCSessionDelegater::didReceiveUserInfo(const PropertyListDictionary& userInfo) { receive(userInfo); }

} // namespace quro
