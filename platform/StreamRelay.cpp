#include "platform/StreamRelay.h"

#include "platform/HttpFieldText.h"
#include "platform/Log.h"

#include <curl/curl.h>
#include <glib.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace quro::platform {
namespace {

constexpr std::string_view kCategory = "StreamRelay";
// The path prefix shared by the route pattern, the addresses handed out and tokenOf.
constexpr std::string_view kRoute = "/relay/";
/// How often a waiting read or write looks whether the relay is ending.
constexpr auto kWakeInterval = std::chrono::milliseconds(200);

// Turns 16 random bytes into 32 lowercase hex digits, high nibble first, to match the route's
// [0-9a-f]{32}; e.g. byte 0x3c gives "3c". There is no token when OpenSSL's generator fails.
std::optional<std::string> newToken() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return std::nullopt;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += kDigits[byte >> 4];
        token += kDigits[byte & 15];
    }
    return token;
}

/// The host of an "https" address as curl reads it; none for any other address.
std::optional<std::string> httpsHost(const std::string& address) {
    // A parse failure or a scheme other than https gives none. curl_free accepts null, so both
    // frees below run on every path.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* scheme = nullptr;
    char* host = nullptr;
    std::optional<std::string> result;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && std::strcmp(scheme, "https") == 0)
        result = host;
    curl_free(scheme);
    curl_free(host);
    return result;
}

bool namesHost(X509* certificate, std::string host) {
    // curl gives an IPv6 host in brackets; they are stripped so that X509_check_ip_asc can read
    // it. The host passes when it matches a DNS name in the certificate, with no partial-label
    // wildcards, or one of its IP addresses.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return X509_check_host(certificate, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1 ||
           X509_check_ip_asc(certificate, host.c_str(), 0) == 1;
}

// Builds the CURLOPT_RANGE value: with a first byte, "first-last" or the open-ended "first-", e.g.
// 100 and 199 give "100-199"; without one, "-N" for the last N bytes, with 0 when no length is
// set.
std::string rangeText(const ByteRange& range) {
    if (!range.first)
        return "-" + std::to_string(range.lastOrSuffixLength.value_or(0));
    return std::to_string(*range.first) + "-" +
           (range.lastOrSuffixLength ? std::to_string(*range.lastOrSuffixLength) : std::string());
}

bool sameFieldName(std::string_view a, std::string_view b) {
    // Compares case-insensitively in ASCII; the lengths must match first, since only a.size()
    // bytes are compared.
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

/// A header line without its line end.
std::string_view withoutLineEnd(std::string_view line) {
    // Strips any run of trailing CR and LF characters, so a line ending in "\r\n" loses both.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

/// The token of one of our relayed addresses; empty for any other text.
std::string tokenOf(const std::string& relayedAddress) {
    // rfind takes the last occurrence, so the token is everything after the final prefix; text
    // without the prefix gives an empty token, which names no entry.
    const auto route = relayedAddress.rfind(kRoute);
    return route == std::string::npos ? std::string() : relayedAddress.substr(route + kRoute.size());
}

} // namespace

/// One request relayed: a thread runs the fetch, the connection's thread reads what it brought.
struct StreamRelay::Transfer {
    // Each Transfer counts itself in the shared counter that transfersUnderWay reads; the counter
    // is shared, so the decrement stays valid after the relay is gone.
    explicit Transfer(std::shared_ptr<std::atomic<std::size_t>> alive) : alive(std::move(alive)) { ++*this->alive; }
    ~Transfer() { --*alive; }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    const std::shared_ptr<std::atomic<std::size_t>> alive;
    std::string address;
    std::string host;
    bool headersOnly = false;
    std::optional<ByteRange> range;
    CertificateCheck accepts;
    std::string trustAnchorsPem;
    std::shared_ptr<std::atomic<bool>> relayEnding;
    /// Whether the reader has closed its connection; asked only on the connection's thread.
    std::function<bool()> readerLeft;

    // From here on the fields are shared between the fetch thread and the connection thread and
    // are touched only under this mutex; changed is signalled whenever they move.
    std::mutex mutex;
    std::condition_variable changed;
    bool headersDone = false;
    bool ended = false;
    bool endedWell = false;
    bool abandoned = false;
    bool certificateRefused = false;
    long status = 0;
    std::optional<std::uint64_t> length;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string buffer;
    // Bytes of buffer already handed to read; the unread bytes are buffer.size() - consumed.
    std::size_t consumed = 0;
    std::string transportError;
    std::thread thread;

    // True once the reader has given up or the whole relay is ending; every wait loop and every
    // curl callback checks it.
    bool stopped() const { return abandoned || *relayEnding; }

    // Runs the whole fetch on the transfer's thread. Whatever the outcome, it then sets ended
    // under the mutex and wakes the waiters; a failed curl_easy_init ends it with
    // CURLE_FAILED_INIT.
    void run() {
        CURL* easy = curl_easy_init();
        char errorText[CURL_ERROR_SIZE] = {};
        CURLcode result = CURLE_FAILED_INIT;
        if (easy) {
            curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            // Ending or cancelling a transfer leaves a name lookup under way to finish on its own instead
            // of waiting for it: a name server that never answers would hold it for many seconds.
            curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
            // Redirects are not followed, since answer turns a 3xx status into a failure; the
            // empty proxy string turns off proxies, including those named in the environment.
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(easy, CURLOPT_PROXY, "");
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
            curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
            // Peer checking stays on, so that a refusal of `verify` ends the handshake; the names
            // are not compared: the certificate itself is what was accepted for this host.
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
            // With session reuse off, every connection performs a full handshake, so its
            // certificate reaches verify afresh.
            curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
            // CURL_BLOB_NOCOPY leaves the PEM text in this Transfer, which lives past the perform
            // call; without anchors, curl uses its default authorities.
            curl_blob anchors{trustAnchorsPem.data(), trustAnchorsPem.size(), CURL_BLOB_NOCOPY};
            if (!trustAnchorsPem.empty())
                curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &anchors);
            // prepareTls puts verify on each new TLS context, with this Transfer as its argument.
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::prepareTls);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
            if (headersOnly)
                curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
            if (range)
                curl_easy_setopt(easy, CURLOPT_RANGE, rangeText(*range).c_str());
            curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
            curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
            // Progress callbacks come regularly even while no data flows, so onProgress can end a
            // stalled fetch once it is stopped.
            curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
            curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
            result = curl_easy_perform(easy);
            curl_easy_cleanup(easy);
        }
        std::lock_guard lock(mutex);
        ended = true;
        endedWell = result == CURLE_OK;
        if (result != CURLE_OK)
            transportError = *errorText ? errorText : curl_easy_strerror(result);
        changed.notify_all();
    }

    static CURLcode prepareTls(CURL*, void* context, void* self) {
        // Replaces OpenSSL's whole chain verification with verify for this context.
        SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), &Transfer::verify, self);
        return CURLE_OK;
    }

    static int verify(X509_STORE_CTX* store, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        X509* server = X509_STORE_CTX_get0_cert(store);
        // First as any client checks it (the system's authorities and the host's name), so that a
        // server that moved to a public certificate still plays; then by the caller's rule.
        if (X509_verify_cert(store) == 1 && server && namesHost(server, transfer->host))
            return 1;
        // A yes from the caller's rule clears the error so the handshake goes on; a refusal sets
        // certificateRefused, so answer reports a certificate mismatch rather than a transport
        // error.
        if (server && transfer->accepts(Certificate(server), transfer->host)) {
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        std::lock_guard lock(transfer->mutex);
        transfer->certificateRefused = true;
        return 0;
    }

    // Called once for each header line, including those of interim responses such as 100 Continue.
    // Each status line clears the headers and length collected so far. Only the blank line that
    // ends a final response (200 or above) marks headersDone. Returning the full size keeps curl
    // going.
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        const std::string_view line = withoutLineEnd(std::string_view(data, size * count));
        std::lock_guard lock(transfer->mutex);
        if (line.starts_with("HTTP/")) {
            transfer->headers.clear();
            transfer->length.reset();
            const auto space = line.find(' ');
            // The three characters after the first space are read as the status; when they cannot
            // be read, the status is 0.
            const auto code = space == std::string_view::npos ? std::nullopt : nonNegativeDecimal(line.substr(space + 1, 3));
            transfer->status = code.value_or(0);
        } else if (trimmedFieldValue(line).empty()) {
            if (transfer->status >= 200) {
                transfer->headersDone = true;
                transfer->changed.notify_all();
            }
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            const std::string_view name = line.substr(0, colon);
            const std::string_view value = trimmedFieldValue(line.substr(colon + 1));
            if (sameFieldName(name, "Content-Length")) {
                // Unreadable: the answer goes without a length, chunked.
                if (const auto length = nonNegativeDecimal(value))
                    transfer->length = static_cast<std::uint64_t>(*length);
            } else {
                // Only these three fields are passed on to the reader, under the spelling given
                // here rather than the server's.
                for (const std::string_view kept : {"Content-Type", "Content-Range", "Accept-Ranges"})
                    if (sameFieldName(name, kept))
                        transfer->headers.emplace_back(std::string(kept), std::string(value));
            }
        }
        return size * count;
    }

    // Applies back-pressure: while kBufferBytes or more are unread, the fetch thread waits, waking
    // each interval to check stopped. Returning 0 makes curl end the fetch with a write error.
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        std::unique_lock lock(transfer->mutex);
        while (!transfer->stopped() && transfer->buffer.size() - transfer->consumed >= kBufferBytes)
            transfer->changed.wait_for(lock, kWakeInterval);
        if (transfer->stopped())
            return 0;
        // Drops bytes already read from the front once they make up at least half the buffer; e.g.
        // with 100 bytes held and 60 consumed, the 60 are erased and consumed goes back to 0.
        if (transfer->consumed > 0 && transfer->consumed >= transfer->buffer.size() / 2) {
            transfer->buffer.erase(0, transfer->consumed);
            transfer->consumed = 0;
        }
        transfer->buffer.append(data, size * count);
        transfer->changed.notify_all();
        return size * count;
    }

    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* transfer = static_cast<Transfer*>(self);
        std::lock_guard lock(transfer->mutex);
        return transfer->stopped() ? 1 : 0;
    }

    // Waits until bytes are unread, the fetch ends or the transfer stops; bytes left unread are
    // still handed out after a stop or an end. It answers 0 only at the end of a fetch that
    // succeeded, and -1 on failure, on stop or when the reader has left.
    std::ptrdiff_t read(char* into, std::size_t size) {
        std::unique_lock lock(mutex);
        while (!stopped() && buffer.size() == consumed && !ended) {
            // A server that sends nothing would otherwise hold this connection and the fetch
            // after the reader has gone.
            if (readerLeft && readerLeft()) {
                abandoned = true;
                changed.notify_all();
                return -1;
            }
            changed.wait_for(lock, kWakeInterval);
        }
        if (buffer.size() > consumed) {
            const std::size_t count = std::min(size, buffer.size() - consumed);
            std::memcpy(into, buffer.data() + consumed, count);
            consumed += count;
            changed.notify_all();
            return static_cast<std::ptrdiff_t>(count);
        }
        return ended && endedWell ? 0 : -1;
    }

    // Raises the flag and joins the fetch thread, which leaves curl at its next callback. The lock
    // is released before the join because those callbacks take it. A second call finds the thread
    // no longer joinable and only sets the flag.
    void abandon() {
        {
            std::lock_guard lock(mutex);
            abandoned = true;
            changed.notify_all();
        }
        if (thread.joinable())
            thread.join();
    }
};

StreamRelay::StreamRelay(CertificateCheck accepts, std::string trustAnchorsPem)
    : accepts_(std::move(accepts)),
      trustAnchorsPem_(std::move(trustAnchorsPem)),
      // Its addresses name 127.0.0.1, so [::1] is not needed, and nobody can stop it by holding it.
      server_(makeEmbeddedHttpServer(HttpServerLimits{16, std::chrono::minutes(5), true, true})),
      ending_(std::make_shared<std::atomic<bool>>(false)),
      transfers_(std::make_shared<std::atomic<std::size_t>>(0)) {
    // Accepts only the prefix followed by exactly 32 hex digits, the form newToken produces.
    server_->addStreamRoute(std::string("^") + std::string(kRoute) + "[0-9a-f]{32}$",
                            [this](const HttpServerRequest& request) { return answer(request); });
}

StreamRelay::~StreamRelay() {
    *ending_ = true;
    server_->stop();
}

std::optional<std::string> StreamRelay::relayedAddress(const std::string& address) {
    // Only https addresses are relayed; any other address gets none.
    if (!httpsHost(address))
        return std::nullopt;
    std::lock_guard lock(mutex_);
    // The server starts on the first address, on port 0 so the system picks a free port. A start
    // failure is kept for startFailure and cleared once a later start succeeds.
    if (!server_->isRunning()) {
        if (const auto error = server_->start(0)) {
            startFailure_ = "The relay for streams of hand-trusted servers could not start: " + error.message() + ".";
            log("Cannot start the stream relay: " + error.message(), kCategory);
            return std::nullopt;
        }
        startFailure_.clear();
    }
    const auto token = newToken();
    if (!token)
        return std::nullopt;
    // Each call registers a fresh token, even for an address registered before, with no failure
    // recorded.
    addresses_[*token] = Entry{address, {}};
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(kRoute) + *token;
}

void StreamRelay::forget(const std::string& relayedAddress) {
    std::lock_guard lock(mutex_);
    addresses_.erase(tokenOf(relayedAddress));
}

std::string StreamRelay::takeFailure(const std::string& relayedAddress) {
    std::lock_guard lock(mutex_);
    const auto found = addresses_.find(tokenOf(relayedAddress));
    // Hands a failure out once and leaves it empty; an unknown address gives an empty string.
    return found == addresses_.end() ? std::string() : std::exchange(found->second.failure, {});
}

std::string StreamRelay::startFailure() {
    std::lock_guard lock(mutex_);
    return startFailure_;
}

std::size_t StreamRelay::addressCount() {
    std::lock_guard lock(mutex_);
    return addresses_.size();
}

std::size_t StreamRelay::transfersUnderWay() const {
    return *transfers_;
}

void StreamRelay::fail(const std::string& token, std::string reason) {
    // The reason is always logged, but it is stored only while its token is still registered.
    log(reason, kCategory);
    std::lock_guard lock(mutex_);
    if (const auto found = addresses_.find(token); found != addresses_.end())
        found->second.failure = std::move(reason);
}

std::optional<HttpStreamResponse> StreamRelay::answer(const HttpServerRequest& request) {
    // The route pattern has already checked the path, so the token is everything after the prefix.
    const auto token = request.path.substr(kRoute.size());
    auto transfer = std::make_shared<Transfer>(transfers_);
    {
        std::lock_guard lock(mutex_);
        const auto found = addresses_.find(token);
        if (found == addresses_.end())
            return std::nullopt;
        transfer->address = found->second.address;
    }
    transfer->host = httpsHost(transfer->address).value_or("");
    transfer->headersOnly = request.method == "HEAD";
    transfer->range = request.range;
    transfer->accepts = accepts_;
    transfer->trustAnchorsPem = trustAnchorsPem_;
    transfer->relayEnding = ending_;
    transfer->readerLeft = request.clientLeft;
    // The thread holds the shared_ptr, so the Transfer lives until the thread and the response's
    // read and finished callbacks have all let go.
    transfer->thread = std::thread([transfer] { transfer->run(); });

    std::unique_lock lock(transfer->mutex);
    // Waits for the final response's headers or for the end of the fetch, and abandons the fetch
    // if the client leaves in the meantime.
    while (!transfer->headersDone && !transfer->ended) {
        if (request.clientLeft && request.clientLeft()) {
            lock.unlock();
            transfer->abandon();
            return std::nullopt;
        }
        transfer->changed.wait_for(lock, kWakeInterval);
    }
    std::string failure;
    // The first matching case names the failure: a refused certificate, no headers (a transport
    // error), a redirect, or a 4xx or 5xx status. A 416 is a failure only when the request had no
    // range.
    if (transfer->certificateRefused)
        failure = "The server at " + transfer->host + " showed a certificate other than the one trusted for it.";
    else if (!transfer->headersDone)
        failure = "The server at " + transfer->host + " could not be reached: " + transfer->transportError;
    else if (transfer->status >= 300 && transfer->status < 400)
        failure = "The server at " + transfer->host + " sent the stream elsewhere.";
    // A range past the end is how a reader learns where the stream ends: it ends nothing.
    else if (transfer->status >= 400 && !(transfer->status == 416 && request.range))
        failure = "The server at " + transfer->host + " answered HTTP " + std::to_string(transfer->status) + ".";
    if (!failure.empty())
        fail(token, failure);
    // Only a fetch without headers, or one that redirected, gets an empty 502; an error status
    // such as 404 is recorded and still relayed with its body.
    if (!transfer->headersDone || (transfer->status >= 300 && transfer->status < 400)) {
        lock.unlock();
        transfer->abandon();
        HttpStreamResponse refused;
        refused.status = 502;
        refused.length = 0;
        refused.read = [](char*, std::size_t) -> std::ptrdiff_t { return 0; };
        return refused;
    }
    HttpStreamResponse response;
    response.status = static_cast<unsigned>(transfer->status);
    response.headers = transfer->headers;
    response.length = transfer->length;
    // read and finished each hold the Transfer; finished abandons it and joins the fetch thread
    // once the response is done.
    response.read = [transfer](char* into, std::size_t size) { return transfer->read(into, size); };
    response.finished = [transfer] { transfer->abandon(); };
    return response;
}

} // namespace quro::platform
