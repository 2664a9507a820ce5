/*
 * Builds the process's cast context from its options, using Avahi discovery and the shared
 * scheduler when none are given. It keeps one heap instance in a file-level pointer, which is set
 * once and never deleted here.
 */
#include "platform/CastContext.h"

#include <stdexcept>

namespace quro::platform {
namespace {
CastContext* shared = nullptr;
}

CastContext::CastContext(Options options)
    : discoveryManager_(std::make_shared<CastDiscoveryManager>(
          options.discoverySource ? std::move(options.discoverySource) : makeAvahiCastDiscoverySource()))
    , sessionManager_(std::make_unique<CastSessionManager>(
          std::move(options.receiverApplicationId), options.scheduler ? *options.scheduler : Scheduler::shared(),
          std::move(options.makeTransport))) {}

void CastContext::setSharedInstanceWithOptions(Options options) {
    // A second call returns without using its options.
    if (shared)
        return;
    shared = new CastContext(std::move(options));
    shared->discoveryManager_->startDiscovery();
}

bool CastContext::isSharedInstanceSet() { return shared != nullptr; }

CastContext& CastContext::sharedInstance() {
    if (!shared)
        throw std::logic_error("the cast context is not set up");
    return *shared;
}

} // namespace quro::platform
