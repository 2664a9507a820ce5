// An HTTP server embedded in the process, serving files to the web view over the loopback
// interface only.
//
// What the host relies on:
//
//     auto server = makeEmbeddedHttpServer();
//     server->addDirectoryRoute("/", wwwFolder, std::nullopt, std::chrono::seconds(30), true);
//     server->addRoute("GET", "^/Documents/.*", [](const HttpServerRequest& request) {
//         return std::optional<HttpFileResponse>{...};   // or none: 404
//     });
//     if (auto error = server->start(port)) { ... error == std::errc::address_in_use ... }
//     server->isRunning(); server->port(); server->serverURL();
//
// Routes are added before `start` and never change afterwards; requests are answered on the
// server's own threads, so route handlers must be safe to call concurrently. The route added last
// is tried first, so a route on "/Documents/" wins over the directory route on "/".
//
// Connections (HttpServerLimits): at most `connectionsPerAddress` are served at once on each
// address; further ones wait, open and unanswered, in the listen queue until one ends, and are
// never closed unanswered for want of room. A connection that neither sends nor takes a byte for
// `idleTimeout` is closed, so idle or stalled clients cannot hold every place for long. A server
// with a thread per connection that finds no descriptor left for a new connection (the process's
// or the system's) rests from accepting a while (longer at each failure in a row, at most a
// second, by the shared scheduler's clock) or until one of its connections ends, instead of trying
// again at once.
//
// Every answer obeys these rules, whatever the routes say:
// - the server listens on 127.0.0.1 and on ::1 at the same port ("localhost" may resolve to either
//   first, and whoever held the other would serve our origin); on a machine without ::1, or when
//   made `ipv4Only`, on 127.0.0.1 alone;
// - a request from a process of another local account (the owner of the peer's socket,
//   TcpPeerOwner.h, is not this process's user, or is unknown) is refused with 403 on every
//   path: other users of the machine reach loopback too, whatever the served files allow;
// - a request whose Host is not "localhost", "127.0.0.1" or "[::1]" with the server's port is
//   refused with 421 (400 without a Host), so a page of another origin that resolves its own name
//   to 127.0.0.1 cannot read our files;
// - only GET and HEAD are answered (405 otherwise); HEAD gets the headers of the GET answer;
// - a path that no route serves, a folder, a missing file and a path refused by the resolver
//   (PathResolver) are all answered 404;
// - a file is answered with sendfile from its descriptor, never read into memory, with its
//   Content-Type (MimeTypes.h), Content-Length, "Accept-Ranges: bytes" where the route honours
//   ranges, and Cache-Control: "max-age=N, public" for the route's cache age, "no-cache" for 0;
// - a single byte range is answered with 206 and Content-Range, a range beyond the end with 416
//   and "Content-Range: bytes */size", anything else in a Range header (ByteRange.h) with the whole
//   file. A request that carries If-Range is answered whole: no answer carries a validator that
//   could match it.
#pragma once

#include "platform/ByteRange.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quro::platform {

/// What a route handler learns of a request.
struct HttpServerRequest {
    std::string method;  ///< "GET" or "HEAD"
    /// The URL path exactly as sent, percent escapes still in it (no query): decode it once,
    /// through PathResolver::resolvePercentEncoded.
    std::string path;
    /// The request's byte range; none when it asked for the whole file (or its header is ignored).
    std::optional<ByteRange> range;
    /// For stream routes: whether the client has closed its connection (or the connection broke).
    /// Ask only on the connection's thread, in the handler or the answer's `read`, which would
    /// otherwise not learn of it while they wait.
    std::function<bool()> clientLeft;
};

/// A file to answer with: the part `range` names, or the whole file when it is none.
struct HttpFileResponse {
    std::filesystem::path file;
    std::optional<ByteRange> range;
    std::chrono::seconds cacheAge{0};

    /// The answer for `file` and the request's own range.
    static HttpFileResponse forRequest(std::filesystem::path file, const HttpServerRequest& request) {
        return HttpFileResponse{std::move(file), request.range, std::chrono::seconds(0)};
    }
};

/// An answer made while it is sent: its status and fields, then its body as `read` yields it.
struct HttpStreamResponse {
    unsigned status = 200;
    /// Sent as given, after the server's own (Content-Length and Transfer-Encoding are the server's).
    std::vector<std::pair<std::string, std::string>> headers;
    /// The body's length when known; without it the body is sent chunked until `read` ends it.
    std::optional<std::uint64_t> length;
    /// Fills at most `size` bytes of `buffer`, waiting for them: answers how many, 0 at the end of
    /// the body, a negative number when the body breaks off (the connection is then closed). Not
    /// called for HEAD.
    std::function<std::ptrdiff_t(char* buffer, std::size_t size)> read;
    /// Called once when the answer is over, sent whole or not (the client may leave at any time).
    std::function<void()> finished;
};

/// Answers a request with a streamed answer, or with none (404).
using HttpStreamRouteHandler = std::function<std::optional<HttpStreamResponse>(const HttpServerRequest&)>;

/// How many connections a server takes at once, and how long it keeps an idle one.
struct HttpServerLimits {
    /// Connections served at once on each listening address; more wait in the listen queue.
    unsigned connectionsPerAddress = 256;
    /// A connection without a byte sent or received for this long is closed (at least 1 s).
    std::chrono::seconds idleTimeout{10};
    /// Each connection is served by a thread of its own instead of a few shared workers: for
    /// servers with stream routes, whose reads wait on something else.
    bool threadPerConnection = false;
    /// Listens on 127.0.0.1 alone: for a server whose addresses name 127.0.0.1 and never
    /// "localhost", which nobody can take from it by holding [::1].
    bool ipv4Only = false;
};

/// Answers a request with a file, or with none (404).
using HttpFileRouteHandler = std::function<std::optional<HttpFileResponse>(const HttpServerRequest&)>;

class EmbeddedHttpServer {
public:
    virtual ~EmbeddedHttpServer() = default;

    /// Serves the regular files below `directory` at `basePath` followed by their relative path.
    /// `indexFileName` is served for a folder when given; a folder without it is 404.
    virtual void addDirectoryRoute(std::string basePath, std::filesystem::path directory,
                                   std::optional<std::string> indexFileName, std::chrono::seconds cacheAge,
                                   bool allowRangeRequests) = 0;

    /// Calls `handler` for requests of `method` (HEAD goes with GET) whose path matches the
    /// ECMAScript regular expression `pathRegex`.
    virtual void addRoute(std::string method, std::string pathRegex, HttpFileRouteHandler handler) = 0;

    /// Calls `handler` for GET and HEAD requests whose path matches `pathRegex`, on the
    /// connection's thread; the request's `range` is set from its Range field (ignored with
    /// If-Range). Stream routes belong on a server made with `threadPerConnection`: a waiting
    /// handler or read holds its thread.
    virtual void addStreamRoute(std::string pathRegex, HttpStreamRouteHandler handler) = 0;

    /// Listens on 127.0.0.1:`port` and [::1]:`port`. With 0 the kernel picks a free port of
    /// 127.0.0.1, and another while ::1 is taken at the one it picked (a bounded number of times).
    /// Answers no error once the server listens; otherwise the reason, std::errc::address_in_use
    /// when another socket holds the port on either address. A running server is not started again
    /// (std::errc::already_connected).
    virtual std::error_code start(std::uint16_t port) = 0;

    /// Stops listening and waits for the request threads to end.
    virtual void stop() = 0;

    virtual bool isRunning() const = 0;

    /// The port it listens on; 0 when not running.
    virtual std::uint16_t port() const = 0;

    /// "http://localhost:PORT/" while running; empty otherwise.
    virtual std::string serverURL() const = 0;

    /// The server's own diagnostics: levels 0 (debug) to 4 (errors only); at 3 and above only
    /// warnings and errors reach the log.
    virtual void setLogLevel(int level) = 0;
};

/// The libmicrohttpd backend: one daemon per address, each with a few workers on epoll.
std::unique_ptr<EmbeddedHttpServer> makeEmbeddedHttpServer(HttpServerLimits limits = {});

/// Replaces accept4(2) where servers with a thread per connection accept (an empty function puts
/// it back), for tests that make accepting fail as it does when descriptors run out.
void setAcceptForTesting(std::function<int(int listenFd, sockaddr* peer, socklen_t* length, int flags)> accept);

} // namespace quro::platform
