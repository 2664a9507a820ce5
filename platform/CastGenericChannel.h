// Text messages both ways on one namespace of a cast session's receiver application.
//
//     auto channel = std::make_shared<CastGenericChannel>("urn:x-cast:com.example", delegate);
//     session->addChannel(channel);
//     if (auto error = channel->sendTextMessage("{}")) ...
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quro::platform {

class CastSession;

class CastGenericChannelDelegate {
public:
    virtual ~CastGenericChannelDelegate() = default;
    /// One text message from the receiver application on the channel's namespace, as it arrived
    /// (valid UTF-8, otherwise unchecked).
    virtual void didReceiveTextMessage(const std::string& message) = 0;
};

class CastGenericChannel {
public:
    CastGenericChannel(std::string protocolNamespace, std::weak_ptr<CastGenericChannelDelegate> delegate);

    const std::string& protocolNamespace() const { return namespace_; }

    /// Sends `message` to the receiver application; answers the error, or none once it is queued.
    std::optional<std::string> sendTextMessage(const std::string& message);

private:
    friend class CastSession;
    std::string namespace_;
    std::weak_ptr<CastGenericChannelDelegate> delegate_;
    std::weak_ptr<CastSession> session_;
};

} // namespace quro::platform
