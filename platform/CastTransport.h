// One connection to a cast receiver: TLS over TCP, carrying length-prefixed channel messages.
//
//     auto transport = platform::makeTlsCastTransport();
//     transport->connect("192.168.1.20", 8009, listener);   // later: didConnect or didClose
//     transport->send(message);
//
// Receivers present self-signed certificates, and their vendor's device authentication needs roots
// we do not have, so the certificate is not verified: TLS keeps the traffic private from passive
// listeners, not from an active impostor on the local network.
//
// Threads: main thread only. Callbacks run on the main loop, never inside the call that caused
// them. After `close` (or destruction) no callback runs. A malformed or oversized frame, a reset,
// the end of the stream and a connection that is not up within the time-out close the transport
// with an error.
#pragma once

#include "platform/CastMessage.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quro::platform {

class Scheduler;

class CastTransportListener {
public:
    virtual ~CastTransportListener() = default;
    virtual void transportDidConnect() = 0;
    virtual void transportDidReceive(const CastMessage& message) = 0;
    /// The connection ended for `error`; nothing more is reported.
    virtual void transportDidClose(const std::string& error) = 0;
};

class CastTransport {
public:
    virtual ~CastTransport() = default;

    /// Connects to `host` (a numeric IPv4 or IPv6 address) and `port`. Called once.
    virtual void connect(const std::string& host, std::uint16_t port, CastTransportListener& listener) = 0;

    /// Queues one message; false when the transport is not connected or the message is too large.
    virtual bool send(const CastMessage& message) = 0;

    /// Ends the connection without a callback. Idempotent.
    virtual void close() = 0;
};

/// The TLS transport on the main loop; timers for the connect time-out on `scheduler` (null: the
/// shared one).
std::unique_ptr<CastTransport> makeTlsCastTransport(Scheduler* scheduler = nullptr,
                                                    std::chrono::milliseconds connectTimeout = std::chrono::seconds(10));

} // namespace quro::platform
