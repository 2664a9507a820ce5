/*
 * Implements the three send paths of WCCommands on top of WatchSession. Each path resolves the
 * activated session first, turns the message into its dictionary form and hands it to the session.
 * Send errors and context refusals are logged here, with the dictionary only on a private line,
 * and nothing is retried.
 */
#include "QuroKitWatchConnectivity/WCCommands.h"

#include "platform/Log.h"

namespace quro {
namespace {

constexpr std::string_view kCategory = "WCCommands";

// Both send branches use this, so a delivery failure is logged the same way with or without a
// reply handler; the dictionary goes only to the private log because it may hold a credentials
// payload.
void logSendError(const MessageError& error, const PropertyListDictionary& sent) {
    log("Error sending WCSession message: " + error.errorDescription(), kCategory);
    logPrivate("Failing message: " + describe(sent), kCategory);
}

} // namespace

// A null argument falls back to the default session once, at construction; later calls never look
// up the default again.
WCCommands::WCCommands(std::shared_ptr<WatchSession> session)
    : session_(session ? std::move(session) : WatchSession::defaultSession()) {}

// The state is checked on each call rather than at construction, because activation can change
// after the sender is built.
WatchSession& WCCommands::activeSession() const {
    if (!session_ || session_->activationState() != WatchActivationState::activated)
        throw WCCommandError(WCCommandError::Code::SessionNotActive);
    return *session_;
}

void WCCommands::send(const WCMessage& message, ReplyHandler replyHandler) const {
    auto& session = activeSession();
    const auto dictionary = message.toDictionary();
    // Without a handler, the session gets a null reply callback and only the error callback is
    // installed.
    if (!replyHandler) {
        session.sendMessage(dictionary, nullptr,
                            [dictionary](const MessageError& error) { logSendError(error, dictionary); });
        return;
    }
    // The command is captured by value because `message` is a reference that need not outlive the
    // asynchronous reply.
    const auto command = message.command();
    session.sendMessage(
        dictionary,
        [replyHandler, command](const PropertyListDictionary& reply) {
            auto answer = WCMessage::fromDictionary(reply);
            if (!answer)
                log("[WCCommands] Warning: Invalid reply message data for command " + std::string(rawValue(command)),
                    kCategory);
            replyHandler(std::move(answer));
        },
        [replyHandler, dictionary](const MessageError& error) {
            // The handler hears none before the failure is logged; a reply that does not read as a
            // message also reaches it as none, through the reply closure.
            replyHandler(std::nullopt);
            logSendError(error, dictionary);
        });
}

void WCCommands::updateApplicationContext(const WCMessage& message) const {
    const auto dictionary = message.toDictionary();
    // Unlike a user-info transfer, a context update reports refusal at once as an optional error,
    // which is logged rather than thrown.
    if (const auto refused = activeSession().updateApplicationContext(dictionary)) {
        log("Failed to update WCSession applicationContext: " + refused->errorDescription(), kCategory);
        logPrivate("Failing applicationContext: " + describe(dictionary), kCategory);
    }
}

void WCCommands::transferUserInfo(const WCMessage& message, const WatchUserInfoQueue::Supersession& supersession) const {
    activeSession().transferUserInfo(message.toDictionary(), supersession);
}

} // namespace quro
