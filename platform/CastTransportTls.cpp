/*
 * The cast receiver transport: a nonblocking TCP socket with an OpenSSL client session, driven by
 * one-shot GLib descriptor watches on the main loop. State runs idle, connecting, handshaking,
 * connected, and every failure ends in closed, either through `fail`, which reports at once, or
 * `failLater`, which reports from an idle callback so the report never comes inside the caller's
 * own call. Timers and idle callbacks hold a weak copy of `alive_`; `close` expires it, so
 * anything queued before a close finds it dead and does nothing.
 */
#include "platform/CastTransport.h"

#include "platform/NoSignalSocketBio.h"
#include "platform/Scheduler.h"

#include <glib-unix.h>
#include <glib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quro::platform {
namespace {

/// Bytes waiting to be written stop growing here: a receiver that reads nothing is dropped.
constexpr std::size_t kMaxPendingOutput = 1024 * 1024;

// Takes the earliest queued OpenSSL error and clears the rest, so a later message never carries
// stale entries; with nothing queued only `what` is returned.
std::string sslError(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code)
        return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

class TlsCastTransport final : public CastTransport {
public:
    TlsCastTransport(Scheduler& scheduler, std::chrono::milliseconds timeout)
        : scheduler_(scheduler)
        , timeout_(timeout)
        , alive_(std::make_shared<bool>(true)) {}

    ~TlsCastTransport() override { close(); }

    void connect(const std::string& host, std::uint16_t port, CastTransportListener& listener) override {
        listener_ = &listener;
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* result = nullptr;
        // `AI_NUMERICHOST` forbids a name lookup, so a host name fails here. The failure is
        // reported later because `connect` must not call back inside itself.
        if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result) {
            failLater("not a numeric address: " + host);
            return;
        }
        // Nonblocking, so `connect` normally returns EINPROGRESS and its outcome shows up as
        // writability on the G_IO_OUT watch.
        fd_ = ::socket(result->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            freeaddrinfo(result);
            failLater(std::string("socket: ") + std::strerror(errno));
            return;
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int status = ::connect(fd_, result->ai_addr, result->ai_addrlen);
        freeaddrinfo(result);
        if (status != 0 && errno != EINPROGRESS) {
            failLater(std::string("connect: ") + std::strerror(errno));
            return;
        }
        state_ = State::connecting;
        watch(G_IO_OUT);
        // Fires only while the connection or handshake is still under way; the weak flag keeps it
        // from touching a transport that has since been closed or destroyed.
        timeoutTimer_ = scheduler_.schedule(timeout_, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock() && state_ != State::connected && state_ != State::closed)
                fail("the receiver did not answer in time");
        });
    }

    bool send(const CastMessage& message) override {
        if (state_ != State::connected)
            return false;
        const auto frame = encodeCastFrame(message);
        if (!frame)
            return false;
        // Example: with 1,000,000 bytes still pending, a 50,000-byte frame passes the 1 MiB limit,
        // and the transport is closed instead of growing further.
        if (output_.size() + frame->size() > kMaxPendingOutput) {
            failLater("the receiver does not read");
            return false;
        }
        output_ += *frame;
        flush();
        return state_ == State::connected || state_ == State::closing;
    }

    void close() override {
        *alive_ = false;
        // A fresh flag, so that weak copies taken after this close are not already expired.
        alive_ = std::make_shared<bool>(true);
        timeoutTimer_.cancel();
        unwatch();
        if (ssl_) {
            // Sends close_notify only on an established session; a half-done handshake is simply
            // freed.
            if (state_ == State::connected)
                SSL_shutdown(ssl_);
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        state_ = State::closed;
        output_.clear();
    }

private:
    enum class State { idle, connecting, handshaking, connected, closing, closed };

    static gboolean onReady(gint, GIOCondition condition, gpointer data) {
        auto& self = *static_cast<TlsCastTransport*>(data);
        // Cleared first: returning G_SOURCE_REMOVE ends this source, and a later `unwatch` must
        // not remove an id that is already gone.
        self.source_ = 0;
        self.handle(condition);
        return G_SOURCE_REMOVE;
    }

    void watch(GIOCondition condition) {
        unwatch();
        if (fd_ >= 0)
            source_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(condition | G_IO_ERR | G_IO_HUP), onReady, this);
    }

    void unwatch() {
        if (source_)
            g_source_remove(source_);
        source_ = 0;
    }

    void handle(GIOCondition condition) {
        if (state_ == State::connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0 || (condition & G_IO_ERR)) {
                fail(std::string("connect: ") + std::strerror(error ? error : ECONNREFUSED));
                return;
            }
            startHandshake();
            return;
        }
        if (state_ == State::handshaking) {
            handshake();
            return;
        }
        if (state_ == State::connected) {
            const auto alive = std::weak_ptr<bool>(alive_);
            if (!output_.empty())
                flush();
            // A flush or a delivered message may have closed the transport, so each step checks
            // the flag and state before going on.
            if (!alive.lock() || state_ != State::connected)
                return;
            readAvailable();
            if (alive.lock() && state_ == State::connected)
                watch(output_.empty() ? G_IO_IN : static_cast<GIOCondition>(G_IO_IN | G_IO_OUT));
        }
    }

    void startHandshake() {
        // One context for every transport, made on first use; if it cannot be made, every later
        // handshake fails at `SSL_new`.
        static SSL_CTX* const context = [] {
            SSL_CTX* made = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
            SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
            // Partial writes let `flush` drop what was taken and keep the rest; a moving buffer is
            // needed because the erase in `flush` shifts `output_`, so a retried write passes a
            // new pointer.
            SSL_CTX_set_mode(made, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            return made;
        }();
        ssl_ = context ? SSL_new(context) : nullptr;
        if (!ssl_ || !setNoSignalSocket(ssl_, fd_)) {
            fail(sslError("TLS set-up"));
            return;
        }
        SSL_set_connect_state(ssl_);
        state_ = State::handshaking;
        // Tried at once, since the handshake's first message can be written without waiting.
        handshake();
    }

    void handshake() {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) {
            state_ = State::connected;
            timeoutTimer_.cancel();
            // The read watch and the cancelled timer are in place before the listener runs, so it
            // may send or close from inside the callback.
            watch(G_IO_IN);
            listener_->transportDidConnect();
            return;
        }
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ)
            watch(G_IO_IN);
        else if (error == SSL_ERROR_WANT_WRITE)
            watch(G_IO_OUT);
        else
            fail(sslError("TLS handshake failed"));
    }

    void flush() {
        while (!output_.empty()) {
            ERR_clear_error();
            // At most 16384 bytes per call, the largest TLS record payload. Example: 40,000
            // pending bytes go out as 16384, 16384 and 7232.
            const int written = SSL_write(ssl_, output_.data(), static_cast<int>(std::min<std::size_t>(output_.size(), 16384)));
            if (written > 0) {
                output_.erase(0, static_cast<std::size_t>(written));
                continue;
            }
            const int error = SSL_get_error(ssl_, written);
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
                // Both directions, since TLS may need to read before it can finish a write.
                watch(static_cast<GIOCondition>(G_IO_IN | G_IO_OUT));
                return;
            }
            // Deferred, because `flush` also runs inside `send` on the caller's stack.
            failLater(sslError("the connection to the receiver broke"));
            return;
        }
    }

    void readAvailable() {
        char buffer[16384];
        std::vector<CastMessage> messages;
        // A delivered message may end the session, whose end drops this transport: nothing of it
        // is read after a delivery unless it is still alive.
        const auto alive = std::weak_ptr<bool>(alive_);
        for (;;) {
            ERR_clear_error();
            const int count = SSL_read(ssl_, buffer, sizeof buffer);
            if (count > 0) {
                // `append` refuses a malformed or oversized frame; the messages decoded before it
                // are still delivered first.
                if (!reader_.append(std::string_view(buffer, static_cast<std::size_t>(count)), messages)) {
                    deliver(messages);
                    if (alive.lock() && state_ == State::connected)
                        fail(reader_.tooLarge() ? "the receiver sent a frame that is too large"
                                                : "the receiver sent a malformed frame");
                    return;
                }
                continue;
            }
            const int error = SSL_get_error(ssl_, count);
            // Nothing more to read for now: the loop ends and the batch is delivered.
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                break;
            const auto reason = error == SSL_ERROR_ZERO_RETURN ? std::string("the receiver closed the connection")
                                                               : sslError("the connection to the receiver broke");
            deliver(messages);
            if (alive.lock() && state_ == State::connected)
                fail(reason);
            return;
        }
        deliver(messages);
    }

    void deliver(std::vector<CastMessage>& messages) {
        const auto alive = std::weak_ptr<bool>(alive_);
        for (const auto& message : messages) {
            // Stops as soon as a listener call has closed or destroyed the transport.
            if (!alive.lock() || state_ != State::connected)
                return;
            listener_->transportDidReceive(message);
        }
        messages.clear();
    }

    void fail(const std::string& error) {
        auto* listener = listener_;
        // Closed before the report, so the listener sees a finished transport and may destroy it
        // in the callback; nothing of `this` is used afterwards.
        close();
        if (listener)
            listener->transportDidClose(error);
    }

    void failLater(const std::string& error) {
        // One report only: a transport already failing or closed stays silent.
        if (state_ == State::closing || state_ == State::closed)
            return;
        unwatch();
        timeoutTimer_.cancel();
        // `closing` keeps the connect timer and `send` from acting while the report waits.
        state_ = State::closing;
        g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer data) -> gboolean {
            auto* pending = static_cast<Pending*>(data);
            // A close between scheduling and running expires the flag, and then nothing is
            // reported.
            if (pending->alive.lock())
                pending->self->fail(pending->error);
            return G_SOURCE_REMOVE;
        }, new Pending{this, alive_, error}, +[](gpointer data) { delete static_cast<Pending*>(data); });
    }

    // Owned by GLib once queued; the destroy callback deletes it whether or not the report ran.
    struct Pending {
        TlsCastTransport* self;
        std::weak_ptr<bool> alive;
        std::string error;
    };

    Scheduler& scheduler_;
    std::chrono::milliseconds timeout_;
    // Replaced at each close; only its weak copies are handed out.
    std::shared_ptr<bool> alive_;
    CastTransportListener* listener_ = nullptr;
    State state_ = State::idle;
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    // Id of the one descriptor watch, 0 when there is none.
    guint source_ = 0;
    TimerHandle timeoutTimer_;
    // Encoded frames not yet taken by `SSL_write`.
    std::string output_;
    CastFrameReader reader_;
};

} // namespace

std::unique_ptr<CastTransport> makeTlsCastTransport(Scheduler* scheduler, std::chrono::milliseconds connectTimeout) {
    // A null scheduler means the shared one.
    return std::make_unique<TlsCastTransport>(scheduler ? *scheduler : Scheduler::shared(), connectTimeout);
}

} // namespace quro::platform
