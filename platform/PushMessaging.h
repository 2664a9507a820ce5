// The push-messaging client: registers the device for remote notifications and reports its
// registration token.
//
// Availability: no push service delivers to this client on Linux, so the client made by
// `makeLinuxPushMessaging` never has a token: every registration fails (reported once per call)
// and no token is ever reported. The payload handling above it stays reachable (RemoteNotifications).
//
// Threads: main thread; the callbacks run there.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quro::platform {

class PushMessaging {
public:
    /// Called when the client learns a (new) registration token.
    using TokenObserver = std::function<void(const std::string& token)>;
    /// Called once per registration: a device token on success, else none and the error text.
    using Registered = std::function<void(const std::string& deviceToken)>;
    using RegistrationFailed = std::function<void(const std::string& error)>;

    virtual ~PushMessaging() = default;

    virtual void registerForRemoteNotifications(Registered registered, RegistrationFailed failed) = 0;
    virtual void setTokenObserver(TokenObserver observer) = 0;
    /// The current registration token; "" while there is none.
    virtual std::string currentToken() const = 0;
};

std::unique_ptr<PushMessaging> makeLinuxPushMessaging();

} // namespace quro::platform
