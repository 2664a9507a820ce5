// Looks for servers on the local network with one UDP broadcast and hands the page the list of
// those that replied.
#pragma once

#include "interfaces/WebViewMessageDelegate.h"
#include "platform/Json.h"
#include "platform/Scheduler.h"
#include "platform/UdpSocket.h"
#include "webhost/JsLiteral.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace quro {

struct ServerDiscoveryOptions {
    using SocketFactory = std::function<std::unique_ptr<platform::UdpSocket>(platform::UdpSocketDelegate&)>;

    /// Where the request goes; tests point it at a responder on loopback.
    std::string host = "255.255.255.255";
    std::uint16_t port = 7359;
    /// Null: `platform::Scheduler::shared()` at the time the report is scheduled.
    platform::Scheduler* scheduler = nullptr;
    /// Empty: `platform::UdpSocket::make`.
    SocketFactory makeSocket;
};

/// One discovery at a time: `findServers` sends "who is QuroServer?" from a new socket and, once
/// the request is out, schedules `finished` after the time-out counted in whole seconds. Replies
/// that are JSON objects with "Address", "Id" and "Name" are kept whole, in arrival order: the
/// first of each sender address, at most `kMaxReplies`, each at most `kMaxReplyBytes`; anyone on
/// the network can send, so the rest are dropped unread and counted in one log line at the report.
///
/// The discovery ends at its report (the timer, or at once on a send error, a closed or unbindable
/// socket): "ServerDiscovery.<callback>(<list>);" goes to the page and the socket is closed, so
/// nothing later is kept. A new discovery cancels the report timer of the one before and closes its
/// socket, so nothing of the earlier discovery reaches the new list or the page.
///
/// Everything runs on the main thread. Log lines go to category "ServerDiscovery".
class ServerDiscovery : public platform::UdpSocketDelegate {
public:
    static constexpr std::string_view request = "who is QuroServer?";
    static constexpr long requestTag = 1;
    /// A server's reply is a short JSON object; a real network holds a few servers.
    static constexpr std::size_t kMaxReplyBytes = 4096;
    static constexpr std::size_t kMaxReplies = 16;

    /// `page` must outlive the discovery.
    explicit ServerDiscovery(WebViewMessageDelegate& page, ServerDiscoveryOptions options = {});
    ~ServerDiscovery() override;
    ServerDiscovery(const ServerDiscovery&) = delete;
    ServerDiscovery& operator=(const ServerDiscovery&) = delete;

    /// Starts a discovery; the request may wait `timeout` / 1000 seconds to be sent. Set-up errors
    /// of the socket are logged and end the discovery without a report.
    void findServers(double timeout);

    /// Reports the list to the page, unless the callback is not a plain identifier, and ends the
    /// discovery.
    void finished();

    const std::string& callback() const { return callback_; }
    void setCallback(std::string callback) { callback_ = std::move(callback); }
    double timeoutMs() const { return timeoutMs_; }
    void setTimeoutMs(double timeoutMs) { timeoutMs_ = timeoutMs; }

    /// How long after the request is sent the list is reported: the whole number of seconds in
    /// `timeoutMs` (1000 to 1999 give 1 s, under 1000 give none).
    static std::chrono::milliseconds reportDelay(double timeoutMs);

    void didReceiveData(platform::UdpSocket& socket, const std::string& data,
                        const platform::UdpAddress& fromAddress) override;
    void didSendDataWithTag(platform::UdpSocket& socket, long tag) override;
    void didNotSendDataWithTag(platform::UdpSocket& socket, long tag, const MessageError& dueToError) override;
    void didClose(platform::UdpSocket& socket, const MessageError& withError) override;
    void didNotConnect(platform::UdpSocket& socket, const MessageError& error) override;

private:
    /// Whether `socket` is the current discovery's; reports of older sockets are dropped.
    bool isCurrent(const platform::UdpSocket& socket) const { return &socket == socket_.get(); }
    void endDiscovery();
    platform::Scheduler& scheduler() const;

    WebViewMessageDelegate& webViewDelegate_;
    const ServerDiscoveryOptions options_;
    json::Value discoveredServers_ = json::Value::array();
    std::set<std::string> senders_;
    std::size_t dropped_ = 0;
    std::string callback_;
    double timeoutMs_ = 1000;
    std::unique_ptr<platform::UdpSocket> socket_;
    platform::TimerHandle reportTimer_;
};

} // namespace quro
