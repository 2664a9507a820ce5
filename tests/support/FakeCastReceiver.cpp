/*
 * Runs a single-threaded TLS server that takes one loopback connection at a time. It splits the
 * incoming bytes into length-prefixed cast frames, records each decoded message and answers it
 * through handle. Calls from test threads (setCustomReply, sendFromApplication, resetConnection,
 * received) touch state only under mutex_. The server loop picks up queued frames and reset
 * requests between reads. When a connection ends, the loop clears the running application, the
 * silent flag and any frames still queued, so the next connection starts from a fresh receiver
 * status.
 */
#include "support/FakeCastReceiver.h"

#include "platform/NoSignalSocketBio.h"
#include "support/TestCertificates.h"

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>

namespace quro::testing {
namespace {

// handle matches these namespaces exactly; custom application namespaces are matched by prefix
// instead.
constexpr const char* kReceiverNamespace = "urn:x-cast:com.google.cast.receiver";
constexpr const char* kHeartbeatNamespace = "urn:x-cast:com.google.cast.tp.heartbeat";
constexpr const char* kConnectionNamespace = "urn:x-cast:com.google.cast.tp.connection";

// If encoding fails the frame is empty, so appending or writing it sends nothing.
std::string frameOf(const platform::CastMessage& message) { return platform::encodeCastFrame(message).value_or(""); }

// Builds a message with a text payload; the fields go in the order source, destination, namespace,
// payload type, payload.
platform::CastMessage textMessage(std::string source, std::string destination, std::string ns, std::string text) {
    return {std::move(source), std::move(destination), std::move(ns), platform::CastMessage::PayloadType::text,
            std::move(text)};
}

} // namespace

FakeCastReceiver::FakeCastReceiver(std::string applicationId, Behaviour behaviour)
    : applicationId_(std::move(applicationId))
    , behaviour_(behaviour) {
    // The server thread starts in the constructor body, so every member it reads is already
    // constructed when run begins.
    thread_ = std::thread([this] { run(); });
}

// The order matters. stop_ makes both loops exit at their next check, shutting the listener ends a
// pending poll or accept, and only then is the thread joined.
FakeCastReceiver::~FakeCastReceiver() {
    stop_ = true;
    listener_.shutdown();
    thread_.join();
}

// Takes effect on the next custom-namespace text that handle answers, and only in customReply
// mode.
void FakeCastReceiver::setCustomReply(std::string reply) {
    std::lock_guard lock(mutex_);
    customReply_ = std::move(reply);
}

void FakeCastReceiver::sendFromApplication(const std::string& ns, const std::string& text) {
    std::lock_guard lock(mutex_);
    // Sent from the application's transport id to every sender ("*"). The server loop writes
    // queued frames before each read attempt, so delivery waits for an open connection, and frames
    // still queued when a connection ends are dropped.
    outgoing_.push_back(frameOf(textMessage(kTransportId, "*", ns, text)));
}

void FakeCastReceiver::resetConnection() {
    std::lock_guard lock(mutex_);
    // Only sets a flag. Before its next read the server loop sets a zero linger, so closing the
    // socket sends a TCP reset rather than a normal close, and then leaves the connection.
    reset_ = true;
}

std::vector<platform::CastMessage> FakeCastReceiver::received() const {
    std::lock_guard lock(mutex_);
    // Returns a copy under the lock, so the caller can inspect it while the server thread keeps
    // appending.
    return received_;
}

std::vector<std::string> FakeCastReceiver::typesOn(const std::string& ns) const {
    std::vector<std::string> types;
    for (const auto& message : received()) {
        if (message.ns != ns)
            continue;
        // Parses without exceptions: a payload that is not JSON becomes a discarded value, fails
        // is_object and is skipped.
        const auto payload = nlohmann::json::parse(message.payload, nullptr, false);
        if (payload.is_object() && payload.contains("type") && payload["type"].is_string())
            types.push_back(payload["type"]);
    }
    return types;
}

void FakeCastReceiver::run() {
    // One self-signed identity serves every connection, while each connection gets its own SSL
    // context.
    const auto identity = makeSelfSigned(kLoopbackNames);
    while (!stop_) {
        pollfd waiting{listener_.fd(), POLLIN, 0};
        // Waits at most 20 ms, so stop_ is checked regularly even when no client connects.
        if (::poll(&waiting, 1, 20) <= 0)
            continue;
        const int client = listener_.accept();
        if (client < 0)
            continue;
        // Counted before the TLS handshake, so a connection whose handshake fails still counts.
        ++connections_;
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, identity.certificate.get());
        SSL_CTX_use_PrivateKey(context, identity.key.get());
        SSL* ssl = SSL_new(context);
        platform::setNoSignalSocket(ssl, client);
        // A failed handshake goes straight to cleanup.
        if (SSL_accept(ssl) == 1) {
            std::string input;
            for (;;) {
                if (stop_)
                    break;
                {
                    // Reset and outgoing frames are handled under the lock, which is released
                    // around each SSL_write so test threads never wait on a write.
                    std::unique_lock lock(mutex_);
                    if (reset_) {
                        reset_ = false;
                        linger hard{1, 0};
                        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                        break;
                    }
                    while (!outgoing_.empty()) {
                        const auto frame = std::move(outgoing_.front());
                        outgoing_.pop_front();
                        lock.unlock();
                        SSL_write(ssl, frame.data(), static_cast<int>(frame.size()));
                        lock.lock();
                    }
                }
                pollfd readable{client, POLLIN, 0};
                // Bytes already decrypted inside OpenSSL don't show on the socket, so poll is
                // skipped while SSL_pending reports some. Otherwise a 10 ms wait keeps the loop
                // returning to check for a reset and for outgoing frames.
                if (SSL_pending(ssl) == 0 && ::poll(&readable, 1, 10) <= 0)
                    continue;
                char buffer[4096];
                const int count = SSL_read(ssl, buffer, sizeof buffer);
                // Zero or a negative count means the peer closed or an error occurred, which ends
                // this connection.
                if (count <= 0)
                    break;
                input.append(buffer, static_cast<std::size_t>(count));
                std::string output;
                while (input.size() >= 4) {
                    // Each frame is a 4-byte big-endian length followed by that many bytes. For
                    // example, a prefix of 00 00 01 00 needs 260 buffered bytes before the frame
                    // is decoded.
                    const std::uint32_t length = (std::uint32_t(std::uint8_t(input[0])) << 24) |
                                                 (std::uint32_t(std::uint8_t(input[1])) << 16) |
                                                 (std::uint32_t(std::uint8_t(input[2])) << 8) | std::uint8_t(input[3]);
                    // An incomplete frame stays buffered until later reads complete it.
                    if (input.size() < 4 + length)
                        break;
                    // A frame that fails to decode is not recorded or answered but is still
                    // consumed, so parsing goes on with the next frame.
                    if (auto message = platform::CastMessage::decode(std::string_view(input).substr(4, length))) {
                        {
                            std::lock_guard lock(mutex_);
                            received_.push_back(*message);
                        }
                        // Replies pile up in output and leave in one write once every complete
                        // frame of this read is handled.
                        handle(*message, output);
                    }
                    input.erase(0, 4 + length);
                }
                bool endStream;
                {
                    std::lock_guard lock(mutex_);
                    // Read and cleared together, so a request to end the stream is acted on only
                    // once.
                    endStream = std::exchange(endStream_, false);
                }
                // Corked, the reply and the end of the stream leave in one segment.
                const int cork = endStream ? 1 : 0;
                ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
                // With cork off the write leaves at once; with it on, the reply waits and goes out
                // together with the shutdown below.
                if (!output.empty())
                    SSL_write(ssl, output.data(), static_cast<int>(output.size()));
                if (endStream) {
                    // Sends the TLS close alert, then a TCP FIN in the write direction, and leaves
                    // the connection.
                    SSL_shutdown(ssl);
                    ::shutdown(client, SHUT_WR);
                    break;
                }
            }
        }
        // This cleanup runs for every accepted client, whether the handshake failed, the peer
        // closed, a reset was asked for or stop_ was set.
        SSL_free(ssl);
        SSL_CTX_free(context);
        ::close(client);
        std::lock_guard lock(mutex_);
        running_ = false;
        silent_ = false;
        outgoing_.clear();
    }
}

// Called only from handle, which holds mutex_; it reads running_, level_ and muted_ without
// locking.
std::string FakeCastReceiver::status() const {
    nlohmann::json status = {{"volume", {{"level", level_}, {"muted", muted_}}}};
    status["applications"] = nlohmann::json::array();
    // The applications array stays empty until a LAUNCH names this receiver's application id, and
    // empties again after STOP or a new connection.
    if (running_)
        status["applications"].push_back(
            {{"appId", applicationId_}, {"sessionId", kSessionId}, {"transportId", kTransportId}});
    // requestId is always 0, not the id of the request being answered.
    return nlohmann::json{{"type", "RECEIVER_STATUS"}, {"requestId", 0}, {"status", status}}.dump();
}

void FakeCastReceiver::handle(const platform::CastMessage& message, std::string& output) {
    // All handling runs under mutex_, so status() and the flags it changes stay consistent with
    // calls from test threads.
    std::lock_guard lock(mutex_);
    // In silent mode the caller still records every message, but nothing is answered, not even a
    // PING.
    if (silent_)
        return;
    const auto reply = [&](const std::string& ns, const std::string& text) {
        // Replies swap source and destination, so they come from whatever id the sender addressed.
        output += frameOf(textMessage(message.destinationId, message.sourceId, ns, text));
    };
    // Custom namespaces are answered only when addressed to the application's transport id. The
    // payload is echoed back unparsed, unless customReply mode has a reply set.
    if (message.destinationId == kTransportId && message.ns.starts_with("urn:x-cast:com.connectsdk")) {
        reply(message.ns, behaviour_ == Behaviour::customReply && customReply_ ? *customReply_ : message.payload);
        return;
    }
    const auto payload = nlohmann::json::parse(message.payload, nullptr, false);
    // A payload that is not JSON, or has no string type, gets no reply.
    if (!payload.is_object() || !payload.contains("type") || !payload["type"].is_string())
        return;
    const std::string type = payload["type"];
    if (message.ns == kHeartbeatNamespace && type == "PING") {
        reply(kHeartbeatNamespace, R"({"type":"PONG"})");
    } else if (message.ns == kReceiverNamespace && type == "GET_STATUS") {
        reply(kReceiverNamespace, status());
    } else if (message.ns == kReceiverNamespace && type == "LAUNCH") {
        // The hostile launch modes write raw bytes into output in place of a reply frame and leave
        // running_ unchanged.
        if (behaviour_ == Behaviour::oversizedFrameAtLaunch) {
            output += std::string("\x7f\xff\xff\xff", 4) + std::string(64, 'x');
            return;
        }
        if (behaviour_ == Behaviour::badProtobufAtLaunch) {
            output += std::string("\x00\x00\x00\x05\xff\xff\xff\xff\xff", 9);
            return;
        }
        // Both close modes first send a connection CLOSE. One appends an undecodable frame to the
        // same output; the other asks the server loop to end the stream right after writing it.
        if (behaviour_ == Behaviour::closeAndEndOfStreamAtLaunch || behaviour_ == Behaviour::closeAndBadFrameAtLaunch) {
            reply(kConnectionNamespace, R"({"type":"CLOSE"})");
            if (behaviour_ == Behaviour::closeAndBadFrameAtLaunch)
                output += std::string("\x00\x00\x00\x05\xff\xff\xff\xff\xff", 9);
            else
                endStream_ = true;
            return;
        }
        // A LAUNCH for another application id clears running_, and a missing appId compares as the
        // empty string.
        running_ = payload.value("appId", "") == applicationId_;
        reply(kReceiverNamespace, status());
        // Silence begins after this status reply is already in output, so the launch itself is
        // still answered.
        if (behaviour_ == Behaviour::silentAfterLaunch)
            silent_ = true;
    } else if (message.ns == kReceiverNamespace && type == "STOP") {
        running_ = false;
        reply(kReceiverNamespace, status());
    } else if (message.ns == kReceiverNamespace && type == "SET_VOLUME" && payload.contains("volume")) {
        const auto& volume = payload["volume"];
        if (volume.contains("level") && volume["level"].is_number())
            level_ = volume["level"];
        if (volume.contains("muted") && volume["muted"].is_boolean())
            muted_ = volume["muted"];
        reply(kReceiverNamespace, status());
    }
}

} // namespace quro::testing
