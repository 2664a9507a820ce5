// A cast receiver for tests: a TLS server on 127.0.0.1 that speaks the framing and the receiver
// protocol. It answers CONNECT, PING, GET_STATUS, LAUNCH (its application's transport id is
// "web-7", its session id "session-7"), STOP and SET_VOLUME (a status with the new volume), and
// echoes every text on the application's custom namespaces. Hostile modes send what a broken or
// malicious receiver would.
//
// Threads: the server runs on its own thread; every member may be called from any thread.
#pragma once

#include "platform/CastMessage.h"
#include "support/LoopbackListener.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quro::testing {

class FakeCastReceiver {
public:
    enum class Behaviour {
        normal,
        /// Reads, never writes again once the application runs: no PONG, no status.
        silentAfterLaunch,
        /// Answers the launch with a frame whose length is over the bound.
        oversizedFrameAtLaunch,
        /// Answers the launch with bytes that are no message.
        badProtobufAtLaunch,
        /// Answers every text on a custom namespace with `customReply` instead of echoing it.
        customReply,
        /// Answers the launch with a connection CLOSE and the end of the stream, sent together.
        closeAndEndOfStreamAtLaunch,
        /// Answers the launch with a connection CLOSE followed by a bad frame, in one write.
        closeAndBadFrameAtLaunch,
    };

    static constexpr const char* kTransportId = "web-7";
    static constexpr const char* kSessionId = "session-7";

    explicit FakeCastReceiver(std::string applicationId, Behaviour behaviour = Behaviour::normal);
    ~FakeCastReceiver();

    std::uint16_t port() const { return listener_.port(); }

    /// What the custom namespaces answer in `customReply` mode.
    void setCustomReply(std::string reply);

    /// Sends a text message from the application to the sender.
    void sendFromApplication(const std::string& ns, const std::string& text);

    /// Resets the connection (as a receiver that is switched off).
    void resetConnection();

    /// Every message received so far.
    std::vector<platform::CastMessage> received() const;
    /// The received payloads' "type" on `ns` (text payloads that are JSON objects).
    std::vector<std::string> typesOn(const std::string& ns) const;
    /// Number of TLS connections accepted.
    int connections() const { return connections_.load(); }

private:
    void run();
    void serve(int client);
    void handle(const platform::CastMessage& message, std::string& output);
    std::string status() const;

    std::string applicationId_;
    Behaviour behaviour_;
    LoopbackListener listener_{4};
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;

    mutable std::mutex mutex_;
    std::vector<platform::CastMessage> received_;
    std::deque<std::string> outgoing_;
    std::optional<std::string> customReply_;
    bool reset_ = false;
    bool running_ = false;
    bool silent_ = false;
    double level_ = 0.5;
    bool muted_ = false;
    bool endStream_ = false;
};

} // namespace quro::testing
