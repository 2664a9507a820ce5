/*
 * Linux push-messaging client with no service behind it: each registration reports one failure, no
 * token is ever observed and currentToken stays empty.
 */
#include "platform/PushMessaging.h"

namespace quro::platform {
namespace {

class LinuxPushMessaging final : public PushMessaging {
public:
    void registerForRemoteNotifications(Registered, RegistrationFailed failed) override {
        // With no failure callback the call does nothing.
        if (failed)
            failed("No push service delivers to this application on Linux");
    }
    void setTokenObserver(TokenObserver) override {}
    std::string currentToken() const override { return {}; }
};

} // namespace

std::unique_ptr<PushMessaging> makeLinuxPushMessaging() { return std::make_unique<LinuxPushMessaging>(); }

} // namespace quro::platform
