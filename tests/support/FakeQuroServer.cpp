/*
 * Runs a cpp-httplib server, plain or TLS, on a free loopback port in its own thread, and sends
 * every request of every method through handle. handle records the request, then picks in order a
 * per-path handler, a fixed route reply or the fallback; when none answers, the reply is 404. The
 * chosen FakeReply is then sent with its delay, byte-range status, trickling, pacing or dropped
 * connection. Routes, handlers, fallback, the request log and the stopping flag share one mutex.
 * stop sets the flag and signals `stopped_`, so every worker waiting in a delay or a slow body
 * gives up at once.
 */
#include "support/FakeQuroServer.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <stdexcept>

namespace quro::testing {

namespace {

// Compares letter case-insensitively: "etag" equals "ETag". Strings of different lengths are
// unequal without comparing any character.
bool namesEqual(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Fields that cpp-httplib adds to a request itself.
bool isAddedByServer(const std::string& name) {
    // handle leaves these names out of the recorded headers, so a record holds only what the
    // client sent.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// cpp-httplib keeps an idle kept-alive connection open for seconds after `stop`; ending the
// server's side of each connection lets its worker finish at once.
void shutDownConnectionsOnPort(int port) {
    // The error_code overload keeps an unreadable /proc/self/fd from throwing; the loop then
    // simply has nothing to visit.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        try {
            // Entries whose names are not numbers are skipped by the catch below.
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{};
        socklen_t length = sizeof local;
        // Only IPv4 sockets whose local port is this server's port pass.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port)
            continue;
        sockaddr_in peer{};
        length = sizeof peer;
        // The listening socket shares the local port but has no peer, so getpeername fails for it
        // and it is left alone. Only accepted connections are shut down.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
            ::shutdown(fd, SHUT_RDWR);
    }
}

} // namespace

// With repeated fields, the earliest recorded one wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [fieldName, value] : headers)
        if (namesEqual(fieldName, name))
            return value;
    return std::nullopt;
}

FakeQuroServer::FakeQuroServer() : server_(std::make_unique<httplib::Server>()) { start(); }

FakeQuroServer::FakeQuroServer(TlsIdentity tls)
    : server_(std::make_unique<httplib::SSLServer>([tls](SSL_CTX& context) {
        // A false return makes the TLS setup fail; start then throws when the server reports
        // itself invalid.
        if (SSL_CTX_use_certificate(&context, tls.server.certificate.get()) != 1 ||
            SSL_CTX_use_PrivateKey(&context, tls.server.key.get()) != 1)
            return false;
        // Chain certificates follow the server's own, in the order given.
        for (const auto& link : tls.chain)
            if (SSL_CTX_add1_chain_cert(&context, link.certificate.get()) != 1)
                return false;
        return true;
    }))
    , tls_(true) {
    start();
}

FakeQuroServer::~FakeQuroServer() { stop(); }

void FakeQuroServer::start() {
    if (!server_->is_valid())
        throw std::runtime_error("fake server: invalid setup");
    httplib::Server::Handler handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(&request, &response);
    };
    // Replies leave at once, as a real server's do, instead of waiting on the client's delayed ACK;
    // and a browser's kept-alive connections (six and more per origin, each holding a worker until
    // it idles out) find a free worker.
    server_->set_tcp_nodelay(true);
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // The ".*" pattern matches every path, so all requests reach handle. cpp-httplib serves HEAD
    // through the Get registration, which is why the route lookup maps HEAD to GET.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);
    // A port of zero or below means binding failed.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("fake server: cannot bind to loopback");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // `stop` only reaches a server that has begun to listen.
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set under the lock before the notify, so a waiter cannot miss it. A second call, as
// from the destructor after an explicit stop, finds the thread already joined and only sets the
// flag again.
void FakeQuroServer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        shutDownConnectionsOnPort(port_);
        thread_.join();
    }
}

std::string FakeQuroServer::baseUrl() const { return baseUrl("127.0.0.1"); }

std::string FakeQuroServer::baseUrl(const std::string& host) const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void FakeQuroServer::setFallback(Fallback fallback) {
    std::unique_lock lock(mutex_);
    fallback_ = std::move(fallback);
    // The owner of the old fallback may be ending: none of its calls may still run.
    fallbackIdle_.wait(lock, [this] { return fallbackCalls_ == 0; });
}

void FakeQuroServer::route(const std::string& method, const std::string& path, FakeReply reply) {
    std::lock_guard lock(mutex_);
    // A later call for the same method and path replaces the earlier reply.
    routes_[{method, path}] = std::move(reply);
}

void FakeQuroServer::routeHandler(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> FakeQuroServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeQuroServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void FakeQuroServer::handle(const void* requestPointer, void* responsePointer) {
    const auto& request = *static_cast<const httplib::Request*>(requestPointer);
    auto& response = *static_cast<httplib::Response*>(responsePointer);

    RecordedRequest record;
    record.method = request.method;
    // A target "/Items?Limit=5" gives path "/Items" and query "Limit=5". With no '?', substr up to
    // npos keeps the whole target as the path and the query stays empty.
    const auto questionMark = request.target.find('?');
    record.path = request.target.substr(0, questionMark);
    if (questionMark != std::string::npos)
        record.query = request.target.substr(questionMark + 1);
    for (const auto& [name, value] : request.headers)
        if (!isAddedByServer(name))
            record.headers.emplace_back(name, value);
    record.body = request.body;

    Handler handler;
    std::optional<FakeReply> routed;
    Fallback fallback;
    {
        std::lock_guard lock(mutex_);
        // Recorded before any answer is chosen, so handler routes and 404s also appear in
        // requests().
        requests_.push_back(record);
        if (auto custom = handlers_.find({record.method, record.path}); custom != handlers_.end())
            handler = custom->second;
    }
    // The handler runs outside the lock and writes the whole response itself; delay, ranges and
    // pacing below do not apply to it.
    if (handler) {
        handler(request, response);
        return;
    }
    {
        std::unique_lock lock(mutex_);
        auto found = routes_.find({record.method == "HEAD" ? std::string("GET") : record.method, record.path});
        if (found != routes_.end())
            routed = found->second;
        else if (fallback_) {
            // The fallback is copied and its call counted under the lock, then called unlocked.
            // setFallback waits for this count to return to zero.
            fallback = fallback_;
            ++fallbackCalls_;
        }
    }
    if (fallback) {
        routed = fallback(record);
        std::lock_guard lock(mutex_);
        if (--fallbackCalls_ == 0)
            fallbackIdle_.notify_all();
    }
    if (!routed) {
        response.status = 404;
        return;
    }
    FakeReply reply = std::move(*routed);
    {
        std::unique_lock lock(mutex_);
        // The delay waits on `stopped_`, so stop cuts it short. A server already stopping answers
        // 503 even when there is no delay.
        if (reply.delay.count() > 0)
            stopped_.wait_for(lock, reply.delay, [this] { return stopping_; });
        if (stopping_) {
            response.status = 503;
            return;
        }
    }

    response.status = reply.status;
    for (const auto& [name, value] : reply.headers)
        response.set_header(name, value);
    // cpp-httplib cuts a body to the asked range but keeps the status: a range comes as a 206, as
    // from a real server, unless If-Range names another version than the reply's tag (then whole).
    if (reply.status == 200 && !request.ranges.empty()) {
        const auto ifRange = request.get_header_value("If-Range");
        std::string tag;
        for (const auto& [name, value] : reply.headers)
            if (name == "ETag")
                tag = value;
        if (!ifRange.empty() && ifRange != tag)
            const_cast<httplib::Request&>(request).ranges.clear();
        else
            response.status = 206;
    }
    if (reply.trickleInterval.count() > 0) {
        // Each call of the provider waits one interval, then writes the single byte at `offset`.
        // Reaching the body's end finishes the chunked reply, and returning false on stop ends the
        // connection.
        response.set_chunked_content_provider(
            reply.contentType, [this, body = reply.body, interval = reply.trickleInterval](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                std::unique_lock lock(mutex_);
                if (stopped_.wait_for(lock, interval, [this] { return stopping_; }))
                    return false;
                lock.unlock();
                return sink.write(body.data() + offset, 1);
            });
        return;
    }
    if (reply.bytesPerSecond > 0) {
        // The body is moved into a shared pointer that the content provider keeps across its
        // calls.
        auto body = std::make_shared<const std::string>(std::move(reply.body));
        response.set_content_provider(
            body->size(), reply.contentType,
            [this, body, rate = reply.bytesPerSecond](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // Ten steps a second.
                const auto step = std::max<std::size_t>(1, std::min(length, rate / 10));
                std::unique_lock lock(mutex_);
                if (stopped_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; }))
                    return false;
                lock.unlock();
                return sink.write(body->data() + offset, step);
            });
        return;
    }
    if (reply.dropConnection) {
        // The announced length exceeds the body, and the provider fails on its first call. The
        // client gets the headers and then a closed connection with no body.
        const std::size_t announced = reply.body.size() + 1024;
        response.set_content_provider(announced, reply.contentType,
                                      [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
    }
    // An empty body sets no content, so the reply carries only its status and headers.
    if (!reply.body.empty())
        response.set_content(reply.body, reply.contentType);
}

} // namespace quro::testing
