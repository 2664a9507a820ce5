// Stands for the media servers of a local network in discovery tests: listens on loopback and
// answers each discovery request with its replies, each from a socket of its own, in order, and
// each from its own loopback address (127.0.0.2, 127.0.0.3, ...) unless the test names them.
//
// Threads: the sockets report on the main loop; use it from the main thread.
#pragma once

#include "platform/UdpSocket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quro::testing {

class FakeServers : public platform::UdpSocketDelegate {
public:
    /// `senders`, when given, holds the loopback address of each reply.
    explicit FakeServers(std::vector<std::string> replies, std::vector<std::string> senders = {})
        : replies_(std::move(replies))
        , listener_(platform::UdpSocket::make(*this)) {
        EXPECT_FALSE(listener_->bind("127.0.0.1", 0));
        EXPECT_FALSE(listener_->beginReceiving());
        for (std::size_t index = 0; index < replies_.size(); ++index) {
            servers_.push_back(platform::UdpSocket::make(silent_));
            const auto sender = index < senders.size() ? senders[index] : "127.0.0." + std::to_string(2 + index);
            EXPECT_FALSE(servers_.back()->bind(sender, 0)) << sender;
        }
    }

    /// Answers later requests with `replies` instead.
    void answerWith(std::vector<std::string> replies) {
        replies_ = std::move(replies);
        servers_.clear();
        for (std::size_t index = 0; index < replies_.size(); ++index)
            servers_.push_back(platform::UdpSocket::make(silent_));
    }

    /// Where discovery requests are to be sent, on 127.0.0.1.
    std::uint16_t port() const { return listener_->localAddress().value_or(platform::UdpAddress{}).port; }

    void didReceiveData(platform::UdpSocket&, const std::string& data, const platform::UdpAddress& fromAddress) override {
        requests.push_back(data);
        for (std::size_t index = 0; index < replies_.size(); ++index)
            servers_[index]->send(replies_[index], fromAddress.host, fromAddress.port, 1.0, static_cast<long>(index));
    }

    /// The requests received, in order.
    std::vector<std::string> requests;

private:
    std::vector<std::string> replies_;
    platform::UdpSocketDelegate silent_;
    std::unique_ptr<platform::UdpSocket> listener_;
    std::vector<std::unique_ptr<platform::UdpSocket>> servers_;
};

} // namespace quro::testing
