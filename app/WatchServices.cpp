/*
 * Starts the watch link once a playback manager exists. It derives the socket path, publishes a
 * new WatchSession as the default, and builds the message handlers on the manager and that
 * session; `endWatch` undoes both.
 */
#include "ApplicationServices.h"

#include "companions/WCSessionManager.h"
#include "platform/AppIdentity.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "webhost/ApplicationInstance.h"

namespace quro {

void ApplicationServices::startWatch(const std::shared_ptr<PlaybackManager>& playbackManager) {
    if (watch_ || ended_ || !playbackManager)
        return;
    auto path = WatchSocket::defaultPath();
    if (!path) {
        log("Not available in this build: The watch (no XDG_RUNTIME_DIR)", "AppDelegate");
        return;
    }
    const auto id =
        ApplicationInstance::applicationId(platform::DataRoot::path(), platform::DataRoot::defaultPath());
    // For the default folder the id equals the bundle identifier and the default path stands; any
    // other id moves the socket, within the same folder, to its own file name.
    if (id != platform::kBundleIdentifier)
        path = path->parent_path() / ("watch-" + id + ".sock");
    WatchSession::Options options;
    options.socketPath = *path;
    options.stateFolder = platform::DataRoot::library() / "Watch";
    auto session = WatchSession::make(std::move(options));
    WatchSession::setDefaultSession(session);
    watch_ = std::make_unique<WCSessionManager>(WCMessageHandler::Dependencies{playbackManager, session});
}

// The handlers go before the session they answer through, which then closes its socket.
void ApplicationServices::endWatch() {
    // The handlers go first; clearing the default afterwards drops this side's hold on the
    // session.
    watch_.reset();
    WatchSession::setDefaultSession(nullptr);
}

} // namespace quro
