// Answers watch messages that came with a reply handler.
//
// Threads: called on the watch session's queue; `reply` may be called from any thread, once.
#pragma once

#include "QuroKitWatchConnectivity/WCMessage.h"

#include <functional>
#include <optional>

namespace quro {

class WCMessageReplyDelegate {
public:
    /// None reaches the peer as an empty dictionary.
    using Reply = std::function<void(std::optional<WCMessage> reply)>;

    virtual ~WCMessageReplyDelegate() = default;
    virtual void didReceiveMessage(const WCMessage& message, Reply reply) = 0;
};

} // namespace quro
