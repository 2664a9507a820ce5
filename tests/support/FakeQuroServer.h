// A scripted media server on loopback for tests: records every request and answers per route.
#pragma once

#include "support/TestCertificates.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace quro::testing {

struct RecordedRequest {
    std::string method;
    /// As sent, still percent-encoded, without the query.
    std::string path;
    /// As sent after "?", still percent-encoded; empty when there was none.
    std::string query;
    /// As cpp-httplib hands them over: it decodes %XX sequences in header values.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /// The first value of `name` (any letter case).
    std::optional<std::string> header(const std::string& name) const;
};

/// What one route answers.
struct FakeReply {
    FakeReply(int status = 200, std::string body = {}) : status(status), body(std::move(body)) {}

    FakeReply& withHeader(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    FakeReply& withDelay(std::chrono::milliseconds wait) {
        delay = wait;
        return *this;
    }
    FakeReply& dropping() {
        dropConnection = true;
        return *this;
    }
    FakeReply& withContentType(std::string type) {
        contentType = std::move(type);
        return *this;
    }
    /// Use a type the server does not compress (such as "application/octet-stream"): a
    /// compressed reply is held back until it is complete.
    FakeReply& trickling(std::chrono::milliseconds interval) {
        trickleInterval = interval;
        return *this;
    }

    /// Sends the body at about this many bytes a second (answering byte ranges as asked), so that
    /// a large download takes a while.
    FakeReply& paced(std::size_t rate) {
        bytesPerSecond = rate;
        return *this;
    }

    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    /// Waits this long before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    /// Sends the status line and headers (announcing the body's length) and then closes the
    /// connection without the body.
    bool dropConnection = false;
    /// When set, sends the body one byte per interval (chunked), so the reply takes long while
    /// bytes keep moving.
    std::chrono::milliseconds trickleInterval{0};
    /// When set, see `paced`.
    std::size_t bytesPerSecond = 0;
};

/// A file's bytes as a server sends a download.
inline FakeReply fileReply(std::string body, int status = 200) {
    return FakeReply(status, std::move(body)).withContentType("application/octet-stream");
}

/// Listens on 127.0.0.1 at a free port until destroyed. Unknown routes answer 404 with no body.
class FakeQuroServer {
public:
    /// What an HTTPS server presents: its certificate and key, then the further certificates of
    /// its chain in order (for example its issuing authority).
    struct TlsIdentity {
        TestIdentity server;
        std::vector<TestIdentity> chain;
    };

    FakeQuroServer();
    explicit FakeQuroServer(TlsIdentity tls);
    ~FakeQuroServer();
    FakeQuroServer(const FakeQuroServer&) = delete;
    FakeQuroServer& operator=(const FakeQuroServer&) = delete;

    int port() const { return port_; }
    /// "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing slash.
    std::string baseUrl() const;
    /// The same with `host` in place of 127.0.0.1 (for example "localhost", which is another host).
    std::string baseUrl(const std::string& host) const;

    /// Answers `method` requests for `path` (matched without the query) with `reply`.
    void route(const std::string& method, const std::string& path, FakeReply reply);

    /// Answers `method` requests for `path` by calling `handler` (after recording them), on the
    /// server's worker thread; for answers made per request, such as tests/support/FakeMediaFile.h.
    using Handler = std::function<void(const httplib::Request& request, httplib::Response& response)>;
    void routeHandler(const std::string& method, const std::string& path, Handler handler);
    /// Answers what no `route` matches (called on the server's threads, no lock held); a fallback
    /// that answers none, or no fallback, gives 404. Delays and dropping apply as for routes.
    /// Returns once no call of the fallback it replaces runs any more.
    using Fallback = std::function<std::optional<FakeReply>(const RecordedRequest&)>;
    void setFallback(Fallback fallback);

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;

    void stop();

private:
    void start();
    void handle(const void* request, void* response);

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, FakeReply> routes_;
    std::map<std::pair<std::string, std::string>, Handler> handlers_;
    Fallback fallback_;
    int fallbackCalls_ = 0;
    std::condition_variable fallbackIdle_;
    std::vector<RecordedRequest> requests_;
};

} // namespace quro::testing
