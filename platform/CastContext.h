// The process's cast sender: its receiver application, its discovery and its session manager.
//
//     CastContext::setSharedInstanceWithOptions({.receiverApplicationId = settings.castReceiverApplicationId()});
//     auto& context = CastContext::sharedInstance();
//
// Threads: main thread only. Discovery starts when the shared context is set up.
#pragma once

#include "platform/CastDiscoveryManager.h"
#include "platform/CastSessionManager.h"

#include <memory>
#include <string>

namespace quro::platform {

class CastContext {
public:
    struct Options {
        /// The receiver application the sessions launch.
        std::string receiverApplicationId;
        /// Null: the shared scheduler. Must outlive the context.
        Scheduler* scheduler = nullptr;
        /// Null: DNS-SD through Avahi.
        std::unique_ptr<CastDiscoverySource> discoverySource;
        /// Empty: TLS.
        CastSessionManager::TransportFactory makeTransport;
    };

    explicit CastContext(Options options);

    /// Makes the shared context once and starts its discovery; later calls are ignored.
    static void setSharedInstanceWithOptions(Options options);
    static bool isSharedInstanceSet();
    /// The shared context; set it up first.
    static CastContext& sharedInstance();

    CastSessionManager& sessionManager() { return *sessionManager_; }
    const std::shared_ptr<CastDiscoveryManager>& discoveryManager() { return discoveryManager_; }

private:
    std::shared_ptr<CastDiscoveryManager> discoveryManager_;
    std::unique_ptr<CastSessionManager> sessionManager_;
};

} // namespace quro::platform
