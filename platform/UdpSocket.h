// A UDP socket over IPv4 with broadcast, for asking the local network who is there.
//
//     class Finder : public platform::UdpSocketDelegate {
//         void didReceiveData(platform::UdpSocket&, const std::string& data,
//                             const platform::UdpAddress& fromAddress) override { ... }
//     };
//     auto socket = platform::UdpSocket::make(finder);
//     if (auto error = socket->enableBroadcast()) ...;
//     if (auto error = socket->beginReceiving()) ...;
//     socket->send("hello", "255.255.255.255", 7359, 1.0, 1);   // later: didSendDataWithTag(1)
//
// Every member is called on the main thread, and every callback runs there: a datagram as soon as
// the main loop sees it, the outcome of a send on a later turn of the loop, never inside the call
// that caused it. Once `close` returns (or the socket is destroyed) no callback runs any more, not
// even one already waiting in the loop, so a delegate may drop its socket at any time, from inside
// a callback too.
#pragma once

#include "platform/MessageError.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quro::platform {

/// An IPv4 address in dotted form and a port.
struct UdpAddress {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const UdpAddress&) const = default;
};

class UdpSocket;

/// What a socket reports. Every callback has an empty default; `socket` is the reporting one, so
/// one delegate can tell several sockets apart.
class UdpSocketDelegate {
public:
    virtual ~UdpSocketDelegate() = default;

    /// One whole datagram (up to 64 KiB, possibly empty), once receiving has begun.
    virtual void didReceiveData(UdpSocket& socket, const std::string& data, const UdpAddress& fromAddress);

    /// The datagram sent with `tag` was handed to the network.
    virtual void didSendDataWithTag(UdpSocket& socket, long tag);

    /// The datagram sent with `tag` was dropped: the host is not an IPv4 address, the datagram is
    /// too large, the system refused it, or the socket stayed unwritable for the send's time-out.
    virtual void didNotSendDataWithTag(UdpSocket& socket, long tag, const MessageError& dueToError);

    /// The socket closed itself because receiving failed; nothing more is reported.
    virtual void didClose(UdpSocket& socket, const MessageError& withError);

    /// A send found the socket unbound and could not bind it to a free port; that datagram is
    /// dropped without a send report.
    virtual void didNotConnect(UdpSocket& socket, const MessageError& error);
};

class UdpSocket {
public:
    /// The GLib backend (UdpSocketGio.cpp). `delegate` must outlive the socket or its `close`.
    /// A socket the system cannot make fails each later operation with the system's error.
    static std::unique_ptr<UdpSocket> make(UdpSocketDelegate& delegate);

    virtual ~UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    /// Allows sending to broadcast addresses; none on success.
    virtual std::optional<MessageError> enableBroadcast() = 0;

    /// Binds to the IPv4 address `host` (a dotted address; "0.0.0.0" for all) and `port` (0 for a
    /// free one chosen by the system). Only an unbound socket can be bound; none on success.
    virtual std::optional<MessageError> bind(const std::string& host, std::uint16_t port) = 0;

    /// Starts reporting datagrams, first binding an unbound socket to a free port on all
    /// addresses; none on success. Beginning again changes nothing.
    virtual std::optional<MessageError> beginReceiving() = 0;

    /// Queues one datagram to `host` (a dotted IPv4 address, broadcast ones included) and `port`;
    /// the outcome arrives as `didSendDataWithTag` or `didNotSendDataWithTag` with `tag`, in the
    /// order of the sends. `timeout` is how many seconds the datagram may wait for the socket to
    /// become writable (a negative one: no limit). An unbound socket is bound to a free port first,
    /// so that replies can reach it.
    virtual void send(std::string data, const std::string& host, std::uint16_t port, double timeout, long tag) = 0;

    /// Where the socket is bound; none before it is bound or after it closed.
    virtual std::optional<UdpAddress> localAddress() const = 0;

    /// Stops receiving, drops unsent datagrams and closes the socket, silently. Idempotent; every
    /// later operation fails with "Socket is closed" (sends report nothing).
    virtual void close() = 0;

protected:
    UdpSocket() = default;
};

inline void UdpSocketDelegate::didReceiveData(UdpSocket&, const std::string&, const UdpAddress&) {}
inline void UdpSocketDelegate::didSendDataWithTag(UdpSocket&, long) {}
inline void UdpSocketDelegate::didNotSendDataWithTag(UdpSocket&, long, const MessageError&) {}
inline void UdpSocketDelegate::didClose(UdpSocket&, const MessageError&) {}
inline void UdpSocketDelegate::didNotConnect(UdpSocket&, const MessageError&) {}

} // namespace quro::platform
