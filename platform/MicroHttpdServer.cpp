#include "platform/EmbeddedHttpServer.h"
#include "platform/Log.h"
#include "platform/MimeTypes.h"
#include "platform/NoDestructor.h"
#include "platform/PathResolver.h"
#include "platform/Scheduler.h"
#include "platform/TcpPeerOwner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quro::platform {

namespace {

constexpr std::string_view kLogCategory = "EmbeddedHttpServer";
// Longer paths are refused before any regular expression sees them.
constexpr std::size_t kMaxPathLength = 4096;
// Epoll workers per listening address: each serves many connections, since a connection's
// sendfile holds its worker only for one chunk at a time.
constexpr unsigned kMaxWorkerThreads = 4;

struct Route {
    std::string method;
    std::regex pathPattern;
    std::string basePath; ///< directory routes match by prefix instead of a pattern
    bool isDirectoryRoute = false;
    bool allowRangeRequests = true;
    HttpFileRouteHandler handler;
    HttpStreamRouteHandler streamHandler; ///< set for stream routes, instead of `handler`

    bool matches(std::string_view requestMethod, const std::string& path) const {
        const bool methodMatches = requestMethod == method || (requestMethod == "HEAD" && method == "GET");
        if (!methodMatches)
            return false;
        if (isDirectoryRoute)
            return path.starts_with(basePath);
        return std::regex_search(path, pathPattern, std::regex_constants::match_continuous);
    }
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Loopback names only, with exactly our port: a foreign name that resolves to 127.0.0.1 (DNS
// rebinding) or another local service's port is not ours.
bool isOwnLoopbackHost(std::string_view host, std::uint16_t port) {
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    const auto name = host.substr(0, colon);
    if (host.substr(colon + 1) != std::to_string(port))
        return false;
    return equalsIgnoringCase(name, "localhost") || name == "127.0.0.1" || name == "[::1]";
}

const char* headerValue(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

/// Tries of a free port when any will do: the kernel picks another each time, and a port held on
/// ::1 alone by someone else is given back.
constexpr int kFreePortAttempts = 64;

/// How long accepting rests after the process or the system ran out of descriptors: the waiting
/// connection keeps the listening socket readable, so trying again at once would spin. Doubled at
/// each failure in a row, up to the longest.
constexpr std::chrono::milliseconds kFirstAcceptPause{20};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

bool isOutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

using AcceptFunction = std::function<int(int listenFd, sockaddr* peer, socklen_t* length, int flags)>;

std::mutex& acceptForTestingMutex() {
    static std::mutex mutex;
    return mutex;
}

AcceptFunction& acceptForTesting() {
    static NoDestructor<AcceptFunction> accept;
    return *accept;
}

int acceptConnection(int listenFd, sockaddr* peer, socklen_t* length, int flags) {
    AcceptFunction replaced;
    {
        std::lock_guard lock(acceptForTestingMutex());
        replaced = acceptForTesting();
    }
    return replaced ? replaced(listenFd, peer, length, flags) : ::accept4(listenFd, peer, length, flags);
}

/// One listening socket: the address it listens on, for the accept policy, and for servers with a
/// thread per connection the accepting itself. Their daemon would accept past its limit and close
/// the extra connections unanswered; here the connection waits in the listen queue until one ends.
/// Out of descriptors, the accepting thread rests (kFirstAcceptPause) until the shared scheduler's
/// timer ends the rest or one of its connections ends.
struct Listener {
    /// What the accepting thread waits on; shared with the timer that ends a rest, which may fire
    /// after the listener is gone.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        unsigned open = 0;
        bool resting = false;
        bool ending = false;
        TimerHandle restTimer;
    };

    sockaddr_storage address{};

    int listenFd = -1;
    int wakeFd = -1;
    unsigned limit = 0;
    MHD_Daemon* daemon = nullptr;
    std::thread thread;
    const std::shared_ptr<State> state = std::make_shared<State>();

    ~Listener() {
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    /// Accepts while under the limit and hands each connection of this user to the daemon.
    void accept() {
        std::chrono::milliseconds rest{0};
        for (;;) {
            {
                std::unique_lock lock(state->mutex);
                state->changed.wait(lock, [this] { return state->ending || (state->open < limit && !state->resting); });
                if (state->ending)
                    return;
            }
            pollfd waiting[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(waiting, 2, -1) < 0 || (waiting[1].revents & POLLIN) != 0)
                continue;
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int connection = acceptConnection(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (connection < 0) {
                if (isOutOfDescriptors(errno)) {
                    if (rest.count() == 0)
                        log(std::string("No descriptor is left to accept a connection (") + std::strerror(errno) +
                                "); accepting rests",
                            kLogCategory);
                    rest = rest.count() == 0 ? kFirstAcceptPause : std::min(rest * 2, kLongestAcceptPause);
                    restFor(rest);
                }
                continue;
            }
            rest = std::chrono::milliseconds(0);
            if (tcpPeerOwner(reinterpret_cast<const sockaddr*>(&address), reinterpret_cast<const sockaddr*>(&peer)) !=
                ::geteuid()) {
                ::close(connection);
                continue;
            }
            {
                std::lock_guard lock(state->mutex);
                ++state->open;
            }
            // The daemon closes the socket whatever it answers.
            if (MHD_add_connection(daemon, connection, reinterpret_cast<const sockaddr*>(&peer), length) != MHD_YES)
                closed();
        }
    }

    void restFor(std::chrono::milliseconds rest) {
        std::lock_guard lock(state->mutex);
        if (state->ending)
            return;
        state->resting = true;
        state->restTimer = Scheduler::shared().schedule(rest, [state = state] {
            std::lock_guard resumed(state->mutex);
            state->resting = false;
            state->changed.notify_all();
        });
    }

    /// A connection ended: its descriptor is free for the next.
    void closed() {
        std::lock_guard lock(state->mutex);
        if (state->open > 0)
            --state->open;
        state->resting = false;
        state->changed.notify_all();
    }

    void stopAccepting() {
        {
            std::lock_guard lock(state->mutex);
            state->ending = true;
            state->changed.notify_all();
            state->restTimer.cancel();
        }
        if (wakeFd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
        }
        if (thread.joinable())
            thread.join();
    }
};

// The path stays as sent; it is decoded exactly once, by the path resolver.
size_t keepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

class OpenFile {
public:
    explicit OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    /// The size of a regular file; none for anything else.
    std::optional<std::uint64_t> regularFileSize() const {
        struct stat info {};
        if (fd_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))
            return std::nullopt;
        return static_cast<std::uint64_t>(info.st_size);
    }
    int get() const { return fd_; }
    /// Once a response holds the descriptor: the response closes it.
    void release() { fd_ = -1; }

private:
    int fd_;
};

class MicroHttpdServer final : public EmbeddedHttpServer {
public:
    explicit MicroHttpdServer(HttpServerLimits limits) : limits_(limits) {}
    ~MicroHttpdServer() override { stop(); }

    void addDirectoryRoute(std::string basePath, std::filesystem::path directory,
                           std::optional<std::string> indexFileName, std::chrono::seconds cacheAge,
                           bool allowRangeRequests) override {
        Route route;
        route.method = "GET";
        route.basePath = basePath;
        route.isDirectoryRoute = true;
        route.allowRangeRequests = allowRangeRequests;
        route.handler = [basePath, resolver = PathResolver(std::move(directory)), indexFileName,
                         cacheAge](const HttpServerRequest& request) -> std::optional<HttpFileResponse> {
            auto file = resolver.resolvePercentEncoded(std::string_view(request.path).substr(basePath.size()));
            if (!file)
                return std::nullopt;
            std::error_code error;
            if (indexFileName && std::filesystem::is_directory(*file, error)) {
                file = resolver.resolve((file->lexically_relative(resolver.base()) / *indexFileName).string());
                if (!file)
                    return std::nullopt;
            }
            if (!PathResolver::isRegularFile(*file))
                return std::nullopt;
            return HttpFileResponse{*file, request.range, cacheAge};
        };
        routes_.push_back(std::move(route));
    }

    void addRoute(std::string method, std::string pathRegex, HttpFileRouteHandler handler) override {
        Route route;
        route.method = std::move(method);
        route.pathPattern = std::regex(pathRegex, std::regex::ECMAScript);
        route.handler = std::move(handler);
        routes_.push_back(std::move(route));
    }

    void addStreamRoute(std::string pathRegex, HttpStreamRouteHandler handler) override {
        Route route;
        route.method = "GET";
        route.pathPattern = std::regex(pathRegex, std::regex::ECMAScript);
        route.streamHandler = std::move(handler);
        routes_.push_back(std::move(route));
    }

    std::error_code start(std::uint16_t port) override {
        if (!daemons_.empty())
            return std::make_error_code(std::errc::already_connected);
        auto bound = bindListeners(port);
        for (int attempt = 1; port == 0 && bound.error == std::errc::address_in_use && attempt < kFreePortAttempts;
             ++attempt)
            bound = bindListeners(0);
        if (bound.error)
            return bound.error;
        port_ = bound.port; // before the first request can arrive
        const auto& listeners = bound.fds;
        for (std::size_t index = 0; index < listeners.size(); ++index) {
            auto listener = std::make_unique<Listener>();
            socklen_t length = sizeof listener->address;
            ::getsockname(listeners[index], reinterpret_cast<sockaddr*>(&listener->address), &length);
            MHD_Daemon* daemon = startDaemon(listeners[index], *listener);
            Listener& started = *listener;
            listenerAddresses_.push_back(std::move(listener));
            if (!daemon) {
                for (std::size_t rest = index; rest < listeners.size(); ++rest)
                    ::close(listeners[rest]);
                stop();
                return std::make_error_code(std::errc::io_error);
            }
            daemons_.push_back(daemon);
            if (limits_.threadPerConnection) {
                started.listenFd = listeners[index];
                started.daemon = daemon;
                started.thread = std::thread([&started] { started.accept(); });
            }
        }
        return {};
    }

    void stop() override {
        for (auto& listener : listenerAddresses_)
            listener->stopAccepting();
        // Closes the listening sockets too, or, with a thread per connection, ends them.
        for (MHD_Daemon* daemon : daemons_)
            MHD_stop_daemon(daemon);
        for (auto& listener : listenerAddresses_)
            if (listener->listenFd >= 0)
                ::close(listener->listenFd);
        daemons_.clear();
        listenerAddresses_.clear();
        port_ = 0;
    }

    bool isRunning() const override { return !daemons_.empty(); }

    std::uint16_t port() const override { return port_; }

    std::string serverURL() const override {
        return isRunning() ? "http://localhost:" + std::to_string(port_) + "/" : std::string();
    }

    void setLogLevel(int level) override { logLevel_ = level; }

private:
    struct BoundListeners {
        std::vector<int> fds;
        std::uint16_t port = 0;
        std::error_code error;
    };

    /// 127.0.0.1 at `port` (0: one the kernel picks), and ::1 at the same port unless IPv4 alone was
    /// asked for or the machine has no ::1.
    BoundListeners bindListeners(std::uint16_t port) const {
        BoundListeners result;
        auto ipv4 = bindLoopback(AF_INET, port);
        if (!ipv4) {
            result.error = ipv4.error;
            return result;
        }
        result.fds.push_back(ipv4.fd);
        result.port = ipv4.port;
        if (limits_.ipv4Only)
            return result;
        // "localhost" may resolve to ::1 first: whoever holds [::1] at our port would be the page's
        // origin, so that port counts as taken. A machine without ::1 is served on 127.0.0.1 alone.
        auto ipv6 = bindLoopback(AF_INET6, ipv4.port);
        if (ipv6)
            result.fds.push_back(ipv6.fd);
        else if (!isMissingFamily(ipv6.error)) {
            ::close(ipv4.fd);
            result.fds.clear();
            result.error = ipv6.error;
        }
        return result;
    }

    struct BoundSocket {
        int fd = -1;
        std::uint16_t port = 0;
        std::error_code error;
        explicit operator bool() const { return fd >= 0; }
    };

    /// A listening socket on the loopback address of `family` (AF_INET or AF_INET6) at `port`.
    static BoundSocket bindLoopback(int family, std::uint16_t port) {
        BoundSocket result;
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            result.error = {errno, std::system_category()};
            return result;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
            ipv6.sin6_family = AF_INET6;
            ipv6.sin6_port = htons(port);
            ipv6.sin6_addr = in6addr_loopback;
            length = sizeof ipv6;
        } else {
            auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
            ipv4.sin_family = AF_INET;
            ipv4.sin_port = htons(port);
            ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof ipv4;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            result.error = {errno, std::system_category()};
            ::close(fd);
            return result;
        }
        result.fd = fd;
        result.port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(address).sin_port);
        return result;
    }

    /// IPv6 switched off in the kernel, or no ::1 on the loopback interface.
    static bool isMissingFamily(std::error_code error) {
        return error.value() == EAFNOSUPPORT || error.value() == EADDRNOTAVAIL ||
               error.value() == EPROTONOSUPPORT;
    }

    // Workers on epoll take a connection only while under their share of the limit; beyond it,
    // new connections wait in the listen queue instead of being closed unanswered.
    // With a thread per connection the listener accepts by itself (Listener) and the daemon takes
    // what it hands over.
    MHD_Daemon* startDaemon(int listener, Listener& accepting) {
        const unsigned cores = std::thread::hardware_concurrency();
        const unsigned workers =
            std::max(1u, std::min({kMaxWorkerThreads, cores, limits_.connectionsPerAddress}));
        const auto idle = static_cast<unsigned>(std::max<std::int64_t>(1, limits_.idleTimeout.count()));
        if (limits_.threadPerConnection) {
            accepting.limit = std::max(1u, limits_.connectionsPerAddress);
            accepting.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (accepting.wakeFd < 0)
                return nullptr;
            // The daemon listens on nothing: the listener's own thread accepts, so MHD's limit is
            // left at its default, above ours.
            return MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL |
                                        MHD_USE_ITC | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG,
                                    0, nullptr, nullptr, &MicroHttpdServer::onRequest, this,
                                    MHD_OPTION_EXTERNAL_LOGGER, &MicroHttpdServer::onLog, this,
                                    MHD_OPTION_NOTIFY_CONNECTION, &MicroHttpdServer::onConnection, &accepting,
                                    MHD_OPTION_UNESCAPE_CALLBACK, &keepEscapes, nullptr,
                                    MHD_OPTION_CONNECTION_TIMEOUT, idle, MHD_OPTION_END);
        }
        // Turbo: no shutdown() before close and fewer system calls per request, for one client's
        // back-to-back small ranges.
        const auto flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_USE_ERROR_LOG;
        return MHD_start_daemon(flags, 0, &MicroHttpdServer::acceptsPeer, &accepting, &MicroHttpdServer::onRequest, this,
                                MHD_OPTION_EXTERNAL_LOGGER, &MicroHttpdServer::onLog, this,
                                MHD_OPTION_LISTEN_SOCKET, listener, MHD_OPTION_UNESCAPE_CALLBACK,
                                &keepEscapes, nullptr, MHD_OPTION_THREAD_POOL_SIZE, workers,
                                MHD_OPTION_CONNECTION_TIMEOUT, idle, MHD_OPTION_CONNECTION_LIMIT,
                                limits_.connectionsPerAddress, MHD_OPTION_END);
    }

    // Asked at accept, before a byte is read, while the peer still holds its socket. Other
    // accounts of this machine reach loopback too; our files are for our own processes, and a
    // foreign client must not even hold one of our places by sending slowly.
    static MHD_Result acceptsPeer(void* listener, const sockaddr* peer, socklen_t) {
        const auto* local = reinterpret_cast<const sockaddr*>(&static_cast<Listener*>(listener)->address);
        return tcpPeerOwner(local, peer) == ::geteuid() ? MHD_YES : MHD_NO;
    }

    static void onConnection(void* listener, MHD_Connection*, void** context, MHD_ConnectionNotificationCode code) {
        static int counted;
        if (code == MHD_CONNECTION_NOTIFY_STARTED)
            *context = &counted;
        else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *context == &counted)
            static_cast<Listener*>(listener)->closed();
    }

    static void onLog(void* self, const char* format, va_list arguments) {
        if (static_cast<MicroHttpdServer*>(self)->logLevel_ > 3)
            return;
        char line[512];
        std::vsnprintf(line, sizeof line, format, arguments);
        std::string_view text(line);
        while (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        quro::log(text, kLogCategory);
    }

    static MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url, const char* method,
                                const char*, const char*, size_t* uploadSize, void** requestState) {
        // An answer queued on the first call, before the request was read to its end, makes
        // libmicrohttpd close the connection afterwards; the web view's media loader keeps it alive.
        static int headerReceived;
        const std::string_view verb(method);
        if (verb != "GET" && verb != "HEAD") // refused at once, without reading a body
            return static_cast<MicroHttpdServer*>(self)->answer(connection, url, method);
        if (!*requestState) {
            *requestState = &headerReceived;
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            *uploadSize = 0; // a body is not wanted by any route
            return MHD_YES;
        }
        return static_cast<MicroHttpdServer*>(self)->answer(connection, url, method);
    }

    MHD_Result answer(MHD_Connection* connection, std::string path, std::string_view method) const {
        if (method != "GET" && method != "HEAD")
            return answerStatus(connection, MHD_HTTP_METHOD_NOT_ALLOWED, {{"Allow", "GET, HEAD"}});
        const char* host = headerValue(connection, "Host");
        if (!host)
            return answerStatus(connection, MHD_HTTP_BAD_REQUEST);
        if (!isOwnLoopbackHost(host, port_))
            return answerStatus(connection, MHD_HTTP_MISDIRECTED_REQUEST);
        if (path.size() > kMaxPathLength)
            return answerStatus(connection, MHD_HTTP_URI_TOO_LONG);

        for (auto route = routes_.rbegin(); route != routes_.rend(); ++route) {
            if (!route->matches(method, path))
                continue;
            HttpServerRequest request{std::string(method), path, std::nullopt, {}};
            if (route->allowRangeRequests && !headerValue(connection, "If-Range"))
                if (const char* range = headerValue(connection, "Range"))
                    request.range = parseRangeHeader(range);
            if (route->streamHandler) {
                request.clientLeft = clientLeftTest(connection);
                auto streamed = route->streamHandler(request);
                if (!streamed)
                    return answerStatus(connection, MHD_HTTP_NOT_FOUND);
                return answerStream(connection, std::move(*streamed));
            }
            auto response = route->handler(request);
            if (!response)
                return answerStatus(connection, MHD_HTTP_NOT_FOUND);
            return answerFile(connection, *response, route->allowRangeRequests);
        }
        return answerStatus(connection, MHD_HTTP_NOT_FOUND);
    }

    static MHD_Result answerFile(MHD_Connection* connection, const HttpFileResponse& file, bool allowRanges) {
        OpenFile opened(file.file);
        const auto size = opened.regularFileSize();
        if (!size)
            return answerStatus(connection, MHD_HTTP_NOT_FOUND);
        const auto resolved = resolveByteRange(allowRanges ? file.range : std::nullopt, *size);
        if (resolved.kind == ResolvedRange::Kind::Unsatisfiable)
            return answerStatus(connection, MHD_HTTP_RANGE_NOT_SATISFIABLE,
                                {{"Content-Range", contentRangeValue(resolved, *size)}});

        MHD_Response* response = MHD_create_response_from_fd_at_offset64(
            resolved.length, opened.get(), static_cast<int64_t>(resolved.offset));
        if (!response)
            return MHD_NO; // the descriptor stays ours, closed with `opened`
        opened.release();
        MHD_add_response_header(response, "Content-Type", std::string(mimeTypeForPath(file.file)).c_str());
        if (allowRanges)
            MHD_add_response_header(response, "Accept-Ranges", "bytes");
        const auto age = file.cacheAge.count();
        MHD_add_response_header(response, "Cache-Control",
                                age > 0 ? ("max-age=" + std::to_string(age) + ", public").c_str() : "no-cache");
        unsigned status = MHD_HTTP_OK;
        if (resolved.kind == ResolvedRange::Kind::Partial) {
            status = MHD_HTTP_PARTIAL_CONTENT;
            MHD_add_response_header(response, "Content-Range", contentRangeValue(resolved, *size).c_str());
        }
        const auto queued = MHD_queue_response(connection, status, response);
        MHD_destroy_response(response);
        return queued;
    }

    /// Whether the peer of `connection` has closed or broken it, without waiting or reading.
    static std::function<bool()> clientLeftTest(MHD_Connection* connection) {
        const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        const int socket = info ? info->connect_fd : -1;
        return [socket] {
            pollfd peer{socket, POLLRDHUP, 0};
            return socket >= 0 && ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        };
    }

    static MHD_Result answerStream(MHD_Connection* connection, HttpStreamResponse streamed) {
        auto owned = std::make_unique<HttpStreamResponse>(std::move(streamed));
        const auto reader = [](void* context, std::uint64_t, char* buffer, std::size_t size) -> ssize_t {
            const auto count = static_cast<HttpStreamResponse*>(context)->read(buffer, size);
            if (count == 0)
                return MHD_CONTENT_READER_END_OF_STREAM;
            return count < 0 ? MHD_CONTENT_READER_END_WITH_ERROR : static_cast<ssize_t>(count);
        };
        const auto release = [](void* context) {
            std::unique_ptr<HttpStreamResponse> response(static_cast<HttpStreamResponse*>(context));
            if (response->finished)
                response->finished();
        };
        const unsigned status = owned->status;
        const std::uint64_t length = owned->length.value_or(MHD_SIZE_UNKNOWN);
        const auto headers = owned->headers;
        HttpStreamResponse* context = owned.release();
        MHD_Response* response = MHD_create_response_from_callback(length, 64 * 1024, reader, context, release);
        if (!response) {
            release(context);
            return MHD_NO;
        }
        for (const auto& [name, value] : headers)
            MHD_add_response_header(response, name.c_str(), value.c_str());
        const auto queued = MHD_queue_response(connection, status, response);
        MHD_destroy_response(response);
        return queued;
    }

    static MHD_Result answerStatus(MHD_Connection* connection, unsigned status,
                                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        const std::string body = std::to_string(status) + "\n";
        MHD_Response* response =
            MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
        if (!response)
            return MHD_NO;
        MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
        for (const auto& [name, value] : headers)
            MHD_add_response_header(response, name.c_str(), value.c_str());
        const auto queued = MHD_queue_response(connection, status, response);
        MHD_destroy_response(response);
        return queued;
    }

    HttpServerLimits limits_;
    std::vector<Route> routes_;
    std::vector<MHD_Daemon*> daemons_; ///< one per loopback address
    std::vector<std::unique_ptr<Listener>> listenerAddresses_; ///< one per daemon, for its accept policy
    std::atomic<std::uint16_t> port_{0};
    std::atomic<int> logLevel_{2};
};

} // namespace

void setAcceptForTesting(std::function<int(int listenFd, sockaddr* peer, socklen_t* length, int flags)> accept) {
    std::lock_guard lock(acceptForTestingMutex());
    acceptForTesting() = std::move(accept);
}

std::unique_ptr<EmbeddedHttpServer> makeEmbeddedHttpServer(HttpServerLimits limits) {
    return std::make_unique<MicroHttpdServer>(limits);
}

} // namespace quro::platform
