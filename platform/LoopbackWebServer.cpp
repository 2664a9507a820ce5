/*
 * Builds the routes of the loopback server and starts it on a free port. The constructor adds the
 * static root route on the web client folder, then one GET route for each data-root prefix. Each
 * route resolves the rest of the request path inside its folder through a PathResolver that
 * refuses a base link, and returns no response for paths it cannot resolve and for files that are
 * not regular. startServer walks ports upward and records a sentence for the user in
 * startFailure_.
 */
#include "platform/LoopbackWebServer.h"

#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/PathResolver.h"

#include <stdexcept>

namespace quro::platform {

namespace {

constexpr std::string_view kLogCategory = "LoopbackWebServer";

// The folder is looked up when the route is added. Any prefix other than these three throws, so no
// route is added for it.
std::filesystem::path dataRootFolder(const std::string& basePath) {
    if (basePath == "/Library/")
        return DataRoot::library();
    if (basePath == "/Documents/")
        return DataRoot::documents();
    if (basePath == "/tmp/")
        return DataRoot::tmp();
    throw std::invalid_argument("no data-root folder is served at " + basePath);
}

} // namespace

LoopbackWebServer::LoopbackWebServer(std::filesystem::path wwwFolder, std::unique_ptr<EmbeddedHttpServer> server)
    : server_(std::move(server)) {
    server_->addDirectoryRoute("/", std::move(wwwFolder), std::nullopt, kWebClientCacheAge, true);
    addHandlerForPath("/Library/");
    addHandlerForPath("/Documents/");
    addHandlerForPath("/tmp/");
}

void LoopbackWebServer::addHandlerForPath(const std::string& basePath) {
    // The pattern is anchored at the start of the path. The resolver is built once here and
    // captured by value.
    server_->addRoute("GET", "^" + basePath + ".*",
                      [basePath, folder = PathResolver(dataRootFolder(basePath), PathResolver::BaseLink::refused)](
                          const HttpServerRequest& request) -> std::optional<HttpFileResponse> {
                          // This check also keeps the substr below within the path.
                          if (!request.path.starts_with(basePath))
                              return std::nullopt;
                          // For example, "/Documents/a%20b.txt" leaves "a%20b.txt", which is
                          // decoded and resolved inside the Documents folder.
                          auto file = folder.resolvePercentEncoded(
                              std::string_view(request.path).substr(basePath.size()));
                          if (!file || !PathResolver::isRegularFile(*file))
                              return std::nullopt;
                          return HttpFileResponse::forRequest(std::move(*file), request);
                      });
}

bool LoopbackWebServer::startServer(std::uint16_t basePort, int attempts) {
    startFailure_.clear();
    // port is 32-bit, so it reaches 65536 and ends the loop instead of wrapping to 0; base 65530
    // with 100 attempts tries only 65530 to 65535.
    std::uint32_t port = basePort;
    for (int attempt = 0; attempt < attempts && port <= 65535; ++attempt, ++port) {
        const auto error = server_->start(static_cast<std::uint16_t>(port));
        if (!error) {
            server_->setLogLevel(3);
            quro::log("Started http daemon: " + server_->serverURL() + " ", kLogCategory);
            return true;
        }
        // Only a taken port moves on to the next one; any other error ends the attempts at once.
        if (error != std::errc::address_in_use) {
            startFailure_ = "The local web server could not listen on port " + std::to_string(port) + ": " +
                            error.message() + ".";
            quro::log("Could not start the http daemon on port " + std::to_string(port) + ": " + error.message(),
                      kLogCategory);
            return false;
        }
    }
    // port - 1 is the last port tried; base 12344 with 100 taken ports reports 12344 to 12443.
    startFailure_ = "Every port from " + std::to_string(basePort) + " to " + std::to_string(port - 1) +
                    " is taken on the loopback interface, so the local web server that shows the "
                    "application could not start.";
    quro::log("Could not start the http daemon: ports " + std::to_string(basePort) + " to " +
                  std::to_string(port - 1) + " are taken",
              kLogCategory);
    return false;
}

std::string LoopbackWebServer::startURL(std::uint16_t port, std::string_view startPage,
                                        std::string_view startParams) {
    if (port == 0)
        port = kDefaultBasePort;
    return "http://localhost:" + std::to_string(port) + "/" + std::string(startPage) + "?" +
           std::string(startParams);
}

} // namespace quro::platform
