// The application's loopback web server: the bundled web client at "/", and the data root's
// Library, Documents and tmp folders at "/Library/", "/Documents/" and "/tmp/", for the web view.
//
//     LoopbackWebServer server(wwwFolder);             // routes added here
//     if (server.startServer())                         // 12344, else the next free port
//         webView.load(LoopbackWebServer::startURL(server.port(), "index.html", startParams));
//
// Every file path from a request is confined by PathResolver: a path that leaves its folder (by
// "..", escapes, or a symbolic link pointing out), a folder and a missing file are answered 404.
// The server listens on 127.0.0.1 and ::1 at one port, answers only its own loopback Host and
// only processes of this user (EmbeddedHttpServer.h).
#pragma once

#include "platform/EmbeddedHttpServer.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quro::platform {

class LoopbackWebServer {
public:
    static constexpr std::uint16_t kDefaultBasePort = 12344;
    /// Ports tried from the base before giving up: enough to pass a few stale instances, few enough
    /// that a failing start ends quickly.
    static constexpr int kMaxStartAttempts = 100;
    static constexpr std::chrono::seconds kWebClientCacheAge{30};

    /// Adds the root route on `wwwFolder` (cache age 30 s, byte ranges) and the data-root routes.
    explicit LoopbackWebServer(std::filesystem::path wwwFolder,
                               std::unique_ptr<EmbeddedHttpServer> server = makeEmbeddedHttpServer());

    /// Serves the folder of the data root named by `basePath` ("/Library/", "/Documents/", "/tmp/")
    /// at that path, with byte ranges and no caching. The folder is the one the data root names
    /// now: choose the data root before making the server.
    void addHandlerForPath(const std::string& basePath);

    /// Starts on `basePort`, then on the next port after each start that failed because the port
    /// was taken on either loopback address, at most `attempts` ports and never past 65535.
    /// Any other failure ends the attempts. Logs "Started http daemon: <server URL> " on success;
    /// answers whether it runs. On failure `startFailure` tells why, in a sentence for the user.
    bool startServer(std::uint16_t basePort = kDefaultBasePort, int attempts = kMaxStartAttempts);

    /// Why the last `startServer` failed; empty after a successful start.
    const std::string& startFailure() const { return startFailure_; }

    bool isRunning() const { return server_->isRunning(); }
    std::uint16_t port() const { return server_->port(); }
    std::string serverURL() const { return server_->serverURL(); }
    EmbeddedHttpServer& server() { return *server_; }

    /// "http://localhost:%hu/%@?%@" filled with the port (kDefaultBasePort for 0), the start page
    /// and the start parameters.
    static std::string startURL(std::uint16_t port, std::string_view startPage, std::string_view startParams);

private:
    std::unique_ptr<EmbeddedHttpServer> server_;
    std::string startFailure_;
};

} // namespace quro::platform
