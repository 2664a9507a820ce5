// The watch session's delegate: reads every incoming dictionary into a WCMessage, hands one that
// expects a reply to the reply delegate (while it lives), and announces the others and two
// session events on the main queue of the default notification center:
//   "WCMessageRecieved"        object: the WCMessage
//   "WCActivationDidComplete"  no object
//   "WCReachabilityDidChange"  no object
// A dictionary that is not a message is dropped after the reader's warning; its reply handler is
// never called.
//
// Threads: called on the session's queue; posts keep their order.
#pragma once

#include "QuroKitWatchConnectivity/WCMessageReplyDelegate.h"
#include "QuroKitWatchConnectivity/WatchSession.h"
#include "platform/NotificationCenter.h"

#include <memory>
#include <string_view>

namespace quro {

inline constexpr std::string_view kWCMessageRecievedNotification = "WCMessageRecieved";
inline constexpr std::string_view kWCActivationDidCompleteNotification = "WCActivationDidComplete";
inline constexpr std::string_view kWCReachabilityDidChangeNotification = "WCReachabilityDidChange";

class WCSessionDelegater : public WatchSessionDelegate {
public:
    /// `session` is the session this delegate serves (held weakly, to activate it again after a
    /// deactivation); `center` null: the default center, which must outlive the queued posts.
    WCSessionDelegater(std::weak_ptr<WCMessageReplyDelegate> replyDelegate, std::weak_ptr<WatchSession> session,
                       platform::NotificationCenter* center = nullptr);

    void activationDidComplete(WatchActivationState state) override;
    void sessionReachabilityDidChange() override;
    void sessionDidBecomeInactive() override;
    void sessionDidDeactivate() override;
    void sessionWatchStateDidChange() override;
    void didReceiveMessage(const PropertyListDictionary& message) override;
    void didReceiveMessage(const PropertyListDictionary& message, ReplyHandler replyHandler) override;
    void didReceiveApplicationContext(const PropertyListDictionary& context) override;
    void didReceiveUserInfo(const PropertyListDictionary& userInfo) override;

private:
    void receive(const PropertyListDictionary& dictionary);
    int stateNumber() const;

    std::weak_ptr<WCMessageReplyDelegate> replyDelegate_;
    std::weak_ptr<WatchSession> session_;
    platform::NotificationCenter& center_;
};

} // namespace quro
