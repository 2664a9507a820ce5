// Sends a watch message in one of the session's three ways: an immediate message (optionally with
// a reply), the replaceable application context, or a queued user-info transfer.
//
// Every operation first requires an activated session and otherwise throws WCCommandError
// (SessionNotActive) without sending. Delivery failures are not thrown: they are logged (category
// "WCCommands"; the failing dictionary only as a private line) and, with a reply handler, reach it
// as none first.
//
// Threads: any; no state, no lock. Reply and error handlers run on the session's queue.
#pragma once

#include "QuroKitWatchConnectivity/WCMessage.h"
#include "QuroKitWatchConnectivity/WatchSession.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quro {

/// The one case of the sender's error; its text is "SessionNotActive".
class WCCommandError : public std::runtime_error {
public:
    enum class Code { SessionNotActive };
    explicit WCCommandError(Code code)
        : std::runtime_error("SessionNotActive")
        , code_(code) {}
    Code code() const { return code_; }

private:
    Code code_;
};

class WCCommands {
public:
    using ReplyHandler = std::function<void(std::optional<WCMessage> reply)>;

    /// Null: the default session.
    explicit WCCommands(std::shared_ptr<WatchSession> session = nullptr);

    void send(const WCMessage& message, ReplyHandler replyHandler = nullptr) const;
    /// A refusal is logged and not passed on.
    void updateApplicationContext(const WCMessage& message) const;
    /// `supersession`: the waiting transfers this one makes moot (WatchUserInfoQueue).
    void transferUserInfo(const WCMessage& message, const WatchUserInfoQueue::Supersession& supersession = {}) const;

private:
    WatchSession& activeSession() const;

    std::shared_ptr<WatchSession> session_;
};

} // namespace quro
