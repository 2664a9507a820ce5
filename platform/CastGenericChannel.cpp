/*
 * Sends a channel's text through the session that `addChannel` attached it to, held weakly so the
 * channel never keeps its session alive.
 */
#include "platform/CastGenericChannel.h"

#include "platform/CastSession.h"

namespace quro::platform {

CastGenericChannel::CastGenericChannel(std::string protocolNamespace, std::weak_ptr<CastGenericChannelDelegate> delegate)
    : namespace_(std::move(protocolNamespace))
    , delegate_(std::move(delegate)) {}

std::optional<std::string> CastGenericChannel::sendTextMessage(const std::string& message) {
    auto session = session_.lock();
    // A channel never added, or whose session has been destroyed, answers this error and sends
    // nothing.
    if (!session)
        return "The channel is not connected to a session";
    return session->sendText(namespace_, message);
}

} // namespace quro::platform
