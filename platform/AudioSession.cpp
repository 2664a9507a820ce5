#include "platform/AudioSession.h"

namespace quro::platform {

AudioSession& AudioSession::sharedInstance() {
    static AudioSession* session = new AudioSession;
    return *session;
}

std::optional<std::string> AudioSession::activate(Category) { return std::nullopt; }

} // namespace quro::platform
