// A loopback relay for streams whose server certificate a caller accepts by its own rule, for a
// reader (the media engine) whose TLS layer can only check names:
//
//     StreamRelay relay([](const Certificate& certificate, const std::string& host) {
//         return isTrustedFor(certificate, host);        // the user's decision for that host
//     });
//     if (auto local = relay.relayedAddress("https://10.0.0.2:8920/Videos/1/stream?api_key=..."))
//         engine.load(*local);                           // "http://127.0.0.1:PORT/relay/<token>"
//
// Each request for a relayed address fetches the address it stands for, with the request's method
// (GET, or HEAD for the headers alone) and its Range field passed on, over TLS that accepts a
// certificate the system's authorities vouch for that names the host, and otherwise exactly the
// server certificates `accepts` accepts for the address's host: their names are not compared,
// since the caller's rule binds certificate and host. Redirects are not followed. The answer
// passes on status, Content-Type, Content-Range and Accept-Ranges, and the body as it arrives,
// holding at most kBufferBytes of it while the reader does not read; a reader that leaves ends the
// fetch, even while the server sends nothing.
// A server that cannot be reached or shows another certificate is answered 502, and `takeFailure`
// says why; so it does for an error status, except 416 for a range (a read past the end).
//
// The relay listens on 127.0.0.1 alone (its addresses name it) and answers only processes of this
// user (EmbeddedHttpServer.h); its addresses carry unguessable tokens and stand only for addresses
// registered here, so it relays nothing else. Threads: every member may be called from any
// thread; the destructor ends the transfers under way and waits for them.
#pragma once

#include "platform/EmbeddedHttpServer.h"
#include "platform/ServerTrust.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quro::platform {

class StreamRelay {
public:
    /// Whether the server at `host` may present `certificate` (its own, the first of its chain).
    using CertificateCheck = std::function<bool(const Certificate& certificate, const std::string& host)>;

    static constexpr std::size_t kBufferBytes = 4 * 1024 * 1024;

    /// `trustAnchorsPem`, when given, replaces the system's authorities (as in HttpSession).
    explicit StreamRelay(CertificateCheck accepts, std::string trustAnchorsPem = {});
    ~StreamRelay();
    StreamRelay(const StreamRelay&) = delete;
    StreamRelay& operator=(const StreamRelay&) = delete;

    /// A loopback address that serves the "https" `address` until it is forgotten or the relay
    /// ends; the relay starts with the first one. None for any other scheme, or when it cannot
    /// start (logged).
    std::optional<std::string> relayedAddress(const std::string& address);

    /// `relayedAddress` serves nothing more (404) and its failure is dropped; a request already
    /// answered from it goes on until its reader leaves.
    void forget(const std::string& relayedAddress);

    /// Why the latest request for `relayedAddress` failed, in a sentence for the user, since the
    /// last call; empty when none failed (or the address is not the relay's).
    std::string takeFailure(const std::string& relayedAddress);

    /// Why the relay could not start, in a sentence for the user; empty once it runs or before it
    /// was asked to.
    std::string startFailure();

    /// How many addresses it serves, for inspection.
    std::size_t addressCount();
    /// How many requests are being fetched or answered, for inspection.
    std::size_t transfersUnderWay() const;

private:
    struct Transfer;
    struct Entry {
        std::string address;
        std::string failure;
    };
    std::optional<HttpStreamResponse> answer(const HttpServerRequest& request);
    void fail(const std::string& token, std::string reason);

    CertificateCheck accepts_;
    std::string trustAnchorsPem_;
    std::unique_ptr<EmbeddedHttpServer> server_;
    /// Set at destruction: the transfers under way stop waiting and end.
    std::shared_ptr<std::atomic<bool>> ending_;
    /// Transfers alive; each lowers it when it is gone.
    std::shared_ptr<std::atomic<std::size_t>> transfers_;
    std::mutex mutex_;
    std::map<std::string, Entry> addresses_; ///< by token
    std::string startFailure_;
};

} // namespace quro::platform
