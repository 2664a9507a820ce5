// The watch session of this system: activation, messages with replies, application context and
// user-info transfers, over the watch socket (WatchSocket) to a companion of the same user.
//
//  - Activation: `activateSession` starts listening on the session's queue; until that has run
//    the state is notActivated, after it activated (or inactive when the socket cannot listen),
//    and the delegate hears activationDidComplete.
//  - Reachability: a peer is connected. The watch app counts as installed once a peer has ever
//    connected with this state folder (kept as a marker file).
//  - `sendMessage`: at once to a reachable peer, else the error handler hears it. With a reply
//    handler the reply must come within the reply time-out (on the session's scheduler), else the
//    error handler hears a time-out; a peer that goes away fails every reply still owed.
//  - `updateApplicationContext`: the latest context replaces one not yet delivered, and is
//    delivered when the peer is (or next becomes) reachable.
//  - `transferUserInfo`: kept on disk in order (WatchUserInfoQueue, which replaces superseded
//    transfers and caps its bytes) and delivered in that order whenever the peer is reachable, each
//    until the peer acknowledges it. A backlog goes out as fast as the peer takes it: a little is
//    queued on the socket at a time, the rest when that has been taken.
//
// Threads: every member may be called from any thread. The delegate, reply handlers and error
// handlers run on the session's own serial queue, never on the main thread.
#pragma once

#include "QuroKitWatchConnectivity/WatchSocket.h"
#include "QuroKitWatchConnectivity/WatchUserInfoQueue.h"
#include "platform/MessageError.h"
#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace quro {

/// The platform's activation states, with their numbers.
enum class WatchActivationState { notActivated = 0, inactive = 1, activated = 2 };

/// What a session tells its delegate; every member is optional. Called on the session's queue.
class WatchSessionDelegate {
public:
    using ReplyHandler = std::function<void(const PropertyListDictionary& reply)>;

    virtual ~WatchSessionDelegate() = default;
    virtual void activationDidComplete(WatchActivationState /*state*/) {}
    virtual void sessionReachabilityDidChange() {}
    virtual void sessionDidBecomeInactive() {}
    virtual void sessionDidDeactivate() {}
    virtual void sessionWatchStateDidChange() {}
    virtual void didReceiveMessage(const PropertyListDictionary& /*message*/) {}
    /// `replyHandler` may be called once, from any thread, or not at all.
    virtual void didReceiveMessage(const PropertyListDictionary& /*message*/, ReplyHandler /*replyHandler*/) {}
    virtual void didReceiveApplicationContext(const PropertyListDictionary& /*context*/) {}
    virtual void didReceiveUserInfo(const PropertyListDictionary& /*userInfo*/) {}
};

class WatchSession : public std::enable_shared_from_this<WatchSession> {
public:
    using ReplyHandler = std::function<void(const PropertyListDictionary& reply)>;
    using ErrorHandler = std::function<void(const MessageError& error)>;

    static constexpr std::chrono::milliseconds kDefaultReplyTimeout{10000};

    struct Options {
        std::filesystem::path socketPath;
        /// Holds the user-info queue and the installed marker.
        std::filesystem::path stateFolder;
        /// Null: Scheduler::shared().
        platform::Scheduler* scheduler = nullptr;
        WatchSocket::PeerUid peerUid = WatchSocket::socketPeerUid;
        std::chrono::milliseconds replyTimeout = kDefaultReplyTimeout;
        /// The most bytes of user-info transfers kept for an absent peer.
        std::size_t userInfoByteCap = WatchUserInfoQueue::kDefaultByteCap;
    };

    /// The most bytes of waiting user-info transfers queued on the socket at once.
    static constexpr std::size_t kUserInfoSendWindow = 1024 * 1024;

    static std::shared_ptr<WatchSession> make(Options options);

    /// The process's session, set by the application; null until then.
    static std::shared_ptr<WatchSession> defaultSession();
    static void setDefaultSession(std::shared_ptr<WatchSession> session);

    ~WatchSession();
    WatchSession(const WatchSession&) = delete;
    WatchSession& operator=(const WatchSession&) = delete;

    /// Held weakly.
    void setDelegate(std::weak_ptr<WatchSessionDelegate> delegate);
    void activateSession();

    WatchActivationState activationState() const;
    bool isReachable() const;
    bool isWatchAppInstalled() const;

    /// Delivery failures reach `errorHandler` (may be empty) later, on the session's queue.
    void sendMessage(const PropertyListDictionary& message, ReplyHandler replyHandler, ErrorHandler errorHandler);
    /// An error when the session is not activated; otherwise none.
    std::optional<MessageError> updateApplicationContext(const PropertyListDictionary& context);
    void transferUserInfo(const PropertyListDictionary& userInfo,
                          const WatchUserInfoQueue::Supersession& supersession = {});

    /// For tests: runs `fn` on the session's queue after what is queued there now, and waits.
    void syncWithQueue(const std::function<void()>& fn = [] {});

private:
    struct PendingReply {
        ReplyHandler reply;
        ErrorHandler error;
        platform::TimerHandle timer;
    };

    explicit WatchSession(Options options);
    std::shared_ptr<WatchSessionDelegate> delegate() const;
    void onConnected();
    void onDisconnected();
    void onFrame(WatchFrame frame);
    void flush();
    void failReply(std::uint64_t id, const std::string& why);

    const Options options_;
    platform::Scheduler& scheduler_;
    WatchUserInfoQueue userInfo_;
    std::shared_ptr<platform::SerialQueue> queue_;
    std::unique_ptr<WatchSocket> socket_;

    mutable std::mutex mutex_;
    std::weak_ptr<WatchSessionDelegate> delegate_;
    WatchActivationState state_ = WatchActivationState::notActivated;
    bool activating_ = false;
    bool reachable_ = false;
    std::optional<PropertyListDictionary> context_;
    std::uint64_t nextMessageId_ = 1;
    std::uint64_t userInfoSentUpTo_ = 0;
    std::map<std::uint64_t, PendingReply> replies_;
};

} // namespace quro
