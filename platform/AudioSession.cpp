/*
 * One shared session whose activate answers no failure for any category, so every request
 * succeeds.
 */
#include "platform/AudioSession.h"

#include "platform/NoDestructor.h"

namespace quro::platform {

AudioSession& AudioSession::sharedInstance() {
    static NoDestructor<AudioSession> session;
    return *session;
}

std::optional<std::string> AudioSession::activate(Category) { return std::nullopt; }

} // namespace quro::platform
