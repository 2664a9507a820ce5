// The sender side of one cast session: the connection to a receiver, its receiver application and
// the channels on that application.
//
// Protocol, as receivers speak it (sender "sender-0"): CONNECT to "receiver-0", GET_STATUS; the
// application is joined when the status lists it, else LAUNCHed; once a status names its transport
// id, CONNECT to that and the session counts as started. PING every 5 s; a receiver from which
// nothing arrived for three beats in a row is ended with an error, as is one that closes the
// connection or sends a malformed frame. Receiver statuses carry the volume and mute state.
//
// Sessions are made and ended by `CastSessionManager`. Threads: main thread only.
#pragma once

#include "platform/CastDevice.h"
#include "platform/CastGenericChannel.h"
#include "platform/CastTransport.h"
#include "platform/Json.h"
#include "platform/Scheduler.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro::platform {

class CastSession : public CastTransportListener, public std::enable_shared_from_this<CastSession> {
public:
    static constexpr std::chrono::seconds kHeartbeatInterval{5};
    static constexpr int kMaxMissedHeartbeats = 3;
    static constexpr std::chrono::seconds kLaunchTimeout{20};

    enum class State { idle, connecting, connected, ended };

    struct Events {
        std::function<void(CastSession&)> started;
        std::function<void(CastSession&, const std::string& error)> failedToStart;
        std::function<void(CastSession&, const std::optional<std::string>& error)> ended;
        std::function<void(CastSession&, double volume, bool muted)> volumeChanged;
    };

    CastSession(std::shared_ptr<const CastDevice> device, std::string applicationId,
                std::unique_ptr<CastTransport> transport, Scheduler& scheduler, Events events);
    ~CastSession() override;

    const std::shared_ptr<const CastDevice>& device() const { return device_; }
    State state() const { return state_; }
    bool isConnected() const { return state_ == State::connected; }

    /// Connects when idle; does nothing otherwise.
    void start();

    /// Ends the session without reporting it: the application is stopped on the receiver when
    /// `stopApplication` is set and it was launched or joined.
    void end(bool stopApplication);

    /// Incoming text on the channel's namespace goes to its delegate. One channel per namespace.
    void addChannel(const std::shared_ptr<CastGenericChannel>& channel);

    /// 0.0 to 1.0 (clamped); false without a connected session.
    bool setDeviceVolume(double volume);
    bool setDeviceMuted(bool muted);
    double currentDeviceVolume() const { return volume_; }
    bool currentDeviceMuted() const { return muted_; }

    /// Sends on the receiver application's transport; error or none.
    std::optional<std::string> sendText(const std::string& ns, const std::string& text);

    // CastTransportListener
    void transportDidConnect() override;
    void transportDidReceive(const CastMessage& message) override;
    void transportDidClose(const std::string& error) override;

private:
    bool sendTo(const std::string& destination, const std::string& ns, const json::Value& payload);
    void heartbeat();
    void handleReceiver(const json::Value& payload);
    void finish(const std::optional<std::string>& error);

    std::shared_ptr<const CastDevice> device_;
    std::string applicationId_;
    std::unique_ptr<CastTransport> transport_;
    Scheduler& scheduler_;
    Events events_;
    State state_ = State::idle;
    bool launched_ = false;
    std::int64_t nextRequestId_ = 1;
    std::optional<std::string> transportId_;
    std::optional<std::string> sessionId_;
    double volume_ = 0;
    bool muted_ = false;
    int missedHeartbeats_ = 0;
    TimerHandle heartbeatTimer_;
    TimerHandle launchTimer_;
    std::vector<std::shared_ptr<CastGenericChannel>> channels_;
};

} // namespace quro::platform
