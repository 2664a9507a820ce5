// The UDP socket on GLib: a non-blocking GSocket whose readiness is watched by sources on the
// default main context, which the main thread iterates.
#include "platform/UdpSocket.h"

#include "platform/MainQueue.h"
#include "platform/TaskRunning.h"

#include <gio/gio.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

namespace quro::platform {

namespace {

// Larger than any IPv4 datagram, so none is cut short.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;
// Where a delegate's exception is logged: it must not unwind through GLib's dispatch.
constexpr std::string_view kLogCategory = "UdpSocket";

// This deleter lets unique_ptr release GObject references.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using SocketAddressPtr = std::unique_ptr<GSocketAddress, GObjectUnref>;

// Takes ownership of `error` and frees it after copying its message. A null error yields a generic
// message.
MessageError takeError(GError* error) {
    MessageError result(error ? error->message : "Unknown socket error");
    if (error)
        g_error_free(error);
    return result;
}

// g_error_matches returns false for a null error, so this is safe to call on any result.
bool isError(const GError* error, GIOErrorEnum code) { return g_error_matches(error, G_IO_ERROR, code); }

// Returns null both for text that is not an address and for an IPv6 address, so "::1" is refused.
// The temporary GInetAddress is released in both branches.
SocketAddressPtr ipv4SocketAddress(const std::string& host, std::uint16_t port) {
    GInetAddress* address = g_inet_address_new_from_string(host.c_str());
    if (!address)
        return nullptr;
    SocketAddressPtr result;
    if (g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4)
        result.reset(g_inet_socket_address_new(address, port));
    g_object_unref(address);
    return result;
}

// A null or non-inet address yields an empty host and port 0.
UdpAddress udpAddress(GSocketAddress* address) {
    if (!address || !G_IS_INET_SOCKET_ADDRESS(address))
        return {};
    auto* inet = G_INET_SOCKET_ADDRESS(address);
    gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
    UdpAddress result{host, g_inet_socket_address_get_port(inet)};
    g_free(host);
    return result;
}

// g_source_destroy detaches the source from its context, and the unref drops the reference from
// creation. Resetting the pointer to null makes repeated calls do nothing.
void destroySource(GSource*& source) {
    if (!source)
        return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

// Keeps one non-blocking GSocket and up to three sources on the default context: one for
// receiving, one for writability and one for the send time-out. target_ marks the socket as open.
// sends_ is a FIFO in which only the head datagram is ever attempted.
class GioUdpSocket final : public UdpSocket {
public:
    explicit GioUdpSocket(UdpSocketDelegate& delegate);
    ~GioUdpSocket() override;

    std::optional<MessageError> enableBroadcast() override;
    std::optional<MessageError> bind(const std::string& host, std::uint16_t port) override;
    std::optional<MessageError> beginReceiving() override;
    void send(std::string data, const std::string& host, std::uint16_t port, double timeout, long tag) override;
    std::optional<UdpAddress> localAddress() const override;
    void close() override;

private:
    // Who a queued report goes to; `close` drops it, so that reports still waiting find nobody.
    struct Target {
        UdpSocket* socket;
        UdpSocketDelegate* delegate;
    };
    struct PendingSend {
        std::string data;
        SocketAddressPtr address;
        gint64 deadline; // monotonic microseconds; negative for none
        long tag;
    };
    using Report = std::function<void(UdpSocket&, UdpSocketDelegate&)>;

    // Defers a report to the main queue. It runs only if the socket is still open when the queue
    // reaches it.
    void post(Report report) const;
    // A closed socket takes precedence over a creation error.
    std::optional<MessageError> unusableReason() const;

    // These static trampolines get the raw `this`, registered with no destroy notify. Every source
    // must therefore be destroyed before the object goes away, which close does.
    static gboolean onReadable(GSocket*, GIOCondition, gpointer self);
    static gboolean onWritable(GSocket*, GIOCondition, gpointer self);
    static gboolean onSendTimeout(gpointer self);
    void receiveOne();
    void flushSends();
    void waitUntilWritable();
    void armSendTimeout();

    // Non-null exactly while the socket is open. Resetting it is how close makes queued reports
    // and later calls see the closure.
    std::shared_ptr<Target> target_;
    GSocket* socket_ = nullptr;
    // Kept so that each later operation can report why the socket cannot be used.
    std::optional<MessageError> creationError_;
    bool bound_ = false;
    GSource* receiveSource_ = nullptr;
    GSource* writableSource_ = nullptr;
    GSource* timeoutSource_ = nullptr;
    std::deque<PendingSend> sends_;
    // Allocated once and reused for every receive.
    std::vector<char> buffer_ = std::vector<char>(kReceiveBufferSize);
};

// A failure is recorded instead of thrown. Non-blocking mode makes receive and send return
// WOULD_BLOCK instead of stalling the main loop.
GioUdpSocket::GioUdpSocket(UdpSocketDelegate& delegate)
    : target_(std::make_shared<Target>(Target{this, &delegate})) {
    GError* error = nullptr;
    socket_ = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &error);
    if (socket_)
        g_socket_set_blocking(socket_, FALSE);
    else
        creationError_ = takeError(error);
}

// close destroys the sources that point at `this` before the GSocket is released.
GioUdpSocket::~GioUdpSocket() {
    close();
    if (socket_)
        g_object_unref(socket_);
}

// Only a weak_ptr is captured. A close between the post and its dispatch makes lock() fail, so the
// report is dropped.
void GioUdpSocket::post(Report report) const {
    MainQueue::async([target = std::weak_ptr<Target>(target_), report = std::move(report)] {
        if (const auto alive = target.lock())
            report(*alive->socket, *alive->delegate);
    });
}

std::optional<MessageError> GioUdpSocket::unusableReason() const {
    if (!target_)
        return MessageError("Socket is closed");
    return creationError_;
}

std::optional<MessageError> GioUdpSocket::enableBroadcast() {
    if (auto reason = unusableReason())
        return reason;
    GError* error = nullptr;
    // Sets SO_BROADCAST to 1 at socket level.
    if (!g_socket_set_option(socket_, SOL_SOCKET, SO_BROADCAST, 1, &error))
        return takeError(error);
    return std::nullopt;
}

std::optional<MessageError> GioUdpSocket::bind(const std::string& host, std::uint16_t port) {
    if (auto reason = unusableReason())
        return reason;
    // A second bind fails before the host is even parsed.
    if (bound_)
        return MessageError("Socket is already bound");
    const auto address = ipv4SocketAddress(host, port);
    if (!address)
        return MessageError("Not an IPv4 address: " + host);
    GError* error = nullptr;
    // No address reuse: a port that is taken must fail to bind.
    if (!g_socket_bind(socket_, address.get(), FALSE, &error))
        return takeError(error);
    bound_ = true;
    return std::nullopt;
}

std::optional<MessageError> GioUdpSocket::beginReceiving() {
    if (auto reason = unusableReason())
        return reason;
    // A socket that is already receiving returns success without binding or adding another source.
    if (receiveSource_)
        return std::nullopt;
    // If binding fails, the error is returned and no source is created.
    if (!bound_)
        if (auto error = bind("0.0.0.0", 0))
            return error;
    // Watches for G_IO_IN on the default main context, because the context argument is null.
    // onReadable gets `this` as its data.
    receiveSource_ = g_socket_create_source(socket_, G_IO_IN, nullptr);
    g_source_set_callback(receiveSource_, G_SOURCE_FUNC(onReadable), this, nullptr);
    g_source_attach(receiveSource_, nullptr);
    return std::nullopt;
}

// Each dispatch reads one datagram. The source stays attached, so waiting datagrams cause further
// dispatches.
gboolean GioUdpSocket::onReadable(GSocket*, GIOCondition, gpointer self) {
    static_cast<GioUdpSocket*>(self)->receiveOne();
    // When the delegate closed or destroyed the socket, the source is already destroyed and this
    // answer is not looked at.
    return G_SOURCE_CONTINUE;
}

void GioUdpSocket::receiveOne() {
    GSocketAddress* from = nullptr;
    GError* error = nullptr;
    const gssize received = g_socket_receive_from(socket_, &from, buffer_.data(), buffer_.size(), nullptr, &error);
    if (received < 0) {
        // A refusal left over from an earlier send says nothing about this socket.
        if (isError(error, G_IO_ERROR_WOULD_BLOCK) || isError(error, G_IO_ERROR_CONNECTION_REFUSED)) {
            g_error_free(error);
            return;
        }
        // The GError is consumed here, before close.
        const auto failure = takeError(error);
        // The copy keeps the Target alive after close resets target_. Because close runs before
        // the callback, nothing else is reported, and no member is touched after the callback
        // returns even if the delegate destroys this socket.
        const auto target = target_;
        close();
        runLoggingFailure([&] { target->delegate->didClose(*target->socket, failure); }, "UDP socket delegate",
                          kLogCategory);
        return;
    }
    // The sender is converted before its reference is dropped. An empty datagram still produces an
    // empty string and a report.
    const auto sender = udpAddress(from);
    if (from)
        g_object_unref(from);
    const std::string data(buffer_.data(), static_cast<std::size_t>(received));
    // The copy keeps the target valid should the delegate drop this socket.
    const auto target = target_;
    runLoggingFailure([&] { target->delegate->didReceiveData(*target->socket, data, sender); }, "UDP socket delegate",
                      kLogCategory);
}

// A closed socket drops the datagram silently. Every outcome is posted instead of called, so it
// arrives on a later turn of the loop.
void GioUdpSocket::send(std::string data, const std::string& host, std::uint16_t port, double timeout, long tag) {
    if (!target_)
        return;
    if (creationError_) {
        post([tag, error = *creationError_](UdpSocket& socket, UdpSocketDelegate& delegate) {
            delegate.didNotSendDataWithTag(socket, tag, error);
        });
        return;
    }
    auto address = ipv4SocketAddress(host, port);
    if (!address) {
        post([tag, error = MessageError("Not an IPv4 address: " + host)](UdpSocket& socket, UdpSocketDelegate& delegate) {
            delegate.didNotSendDataWithTag(socket, tag, error);
        });
        return;
    }
    if (!bound_) {
        // A failed implicit bind reports didNotConnect, and the datagram gets no send report.
        if (auto error = bind("0.0.0.0", 0)) {
            post([error = *error](UdpSocket& socket, UdpSocketDelegate& delegate) { delegate.didNotConnect(socket, error); });
            return;
        }
    }
    // Capped at a day so that the arithmetic stays in range.
    const gint64 deadline = timeout >= 0 ? g_get_monotonic_time() +
                                               static_cast<gint64>(std::min(timeout, 86400.0) * G_USEC_PER_SEC)
                                         : -1;
    sends_.push_back({std::move(data), std::move(address), deadline, tag});
    // Flushing starts only when the queue was empty. Otherwise the head is already waiting for
    // writability and will reach this datagram in order.
    if (sends_.size() == 1)
        flushSends();
}

void GioUdpSocket::flushSends() {
    while (!sends_.empty()) {
        auto& next = sends_.front();
        GError* error = nullptr;
        const gssize sent =
            g_socket_send_to(socket_, next.address.get(), next.data.data(), next.data.size(), nullptr, &error);
        // The head stays queued, and the flush resumes when the socket becomes writable or the
        // head times out.
        if (sent < 0 && isError(error, G_IO_ERROR_WOULD_BLOCK)) {
            g_error_free(error);
            waitUntilWritable();
            return;
        }
        // The tag is copied before pop_front, because pop_front invalidates `next`.
        const long tag = next.tag;
        sends_.pop_front();
        if (sent < 0)
            post([tag, failure = takeError(error)](UdpSocket& socket, UdpSocketDelegate& delegate) {
                delegate.didNotSendDataWithTag(socket, tag, failure);
            });
        else
            post([tag](UdpSocket& socket, UdpSocketDelegate& delegate) { delegate.didSendDataWithTag(socket, tag); });
    }
    // An empty queue needs neither the writability watcher nor a time-out.
    destroySource(writableSource_);
    destroySource(timeoutSource_);
}

// The writable source is created once per stall and reused. The time-out is re-armed for the
// current head every time.
void GioUdpSocket::waitUntilWritable() {
    if (!writableSource_) {
        writableSource_ = g_socket_create_source(socket_, G_IO_OUT, nullptr);
        g_source_set_callback(writableSource_, G_SOURCE_FUNC(onWritable), this, nullptr);
        g_source_attach(writableSource_, nullptr);
    }
    armSendTimeout();
}

// The time-out source always belongs to the datagram at the head of the queue.
void GioUdpSocket::armSendTimeout() {
    destroySource(timeoutSource_);
    const gint64 deadline = sends_.front().deadline;
    if (deadline < 0)
        return;
    // The remaining time is rounded up to milliseconds. For example, 1500 µs left gives
    // (1500+999)/1000 = 2 ms. A deadline already past gives 0, so the time-out fires on the next
    // iteration.
    const gint64 remainingMs = std::max<gint64>(0, (deadline - g_get_monotonic_time() + 999) / 1000);
    // The count is clamped to the guint range that g_timeout_source_new takes.
    timeoutSource_ = g_timeout_source_new(static_cast<guint>(std::min<gint64>(remainingMs, G_MAXUINT)));
    g_source_set_callback(timeoutSource_, onSendTimeout, this, nullptr);
    g_source_attach(timeoutSource_, nullptr);
}

// flushSends destroys this source itself once the queue drains.
gboolean GioUdpSocket::onWritable(GSocket*, GIOCondition, gpointer self) {
    static_cast<GioUdpSocket*>(self)->flushSends();
    return G_SOURCE_CONTINUE;
}

// Only the head is dropped and reported as timed out, and then the rest are tried. flushSends then
// either destroys timeoutSource_ or re-arms it through armSendTimeout, which destroys this source
// first, so the pointer is always cleared before the source is removed.
gboolean GioUdpSocket::onSendTimeout(gpointer self) {
    auto& socket = *static_cast<GioUdpSocket*>(self);
    const long tag = socket.sends_.front().tag;
    socket.sends_.pop_front();
    socket.post([tag](UdpSocket& udpSocket, UdpSocketDelegate& delegate) {
        delegate.didNotSendDataWithTag(udpSocket, tag, MessageError("Send operation timed out"));
    });
    socket.flushSends();
    return G_SOURCE_REMOVE;
}

// The address is queried from the system each time, so binding to port 0 shows the port actually
// chosen.
std::optional<UdpAddress> GioUdpSocket::localAddress() const {
    if (!target_ || !bound_)
        return std::nullopt;
    GSocketAddress* address = g_socket_get_local_address(socket_, nullptr);
    if (!address)
        return std::nullopt;
    auto result = udpAddress(address);
    g_object_unref(address);
    return result;
}

// Resetting target_ first makes queued reports find nobody and later calls return early or fail
// with "Socket is closed". The sources are destroyed so that no callback reaches `this` again. The
// GSocket object itself is released only in the destructor.
void GioUdpSocket::close() {
    if (!target_)
        return;
    target_.reset();
    destroySource(receiveSource_);
    destroySource(writableSource_);
    destroySource(timeoutSource_);
    sends_.clear();
    if (socket_)
        g_socket_close(socket_, nullptr);
    bound_ = false;
}

} // namespace

// Every socket comes from this GLib implementation.
std::unique_ptr<UdpSocket> UdpSocket::make(UdpSocketDelegate& delegate) {
    return std::make_unique<GioUdpSocket>(delegate);
}

} // namespace quro::platform
