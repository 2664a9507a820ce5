/*
 * Offers the car screen over D-Bus, once per process. It needs the default GApplication's
 * session-bus connection. One media source and one artwork setup feed the browse tree, which the
 * service's factory builds together with its content manager.
 */
#include "ApplicationServices.h"

#include "companions/ArtworkCache.h"
#include "companions/BrowseTree.h"
#include "companions/CarScreenService.h"
#include "companions/ItemImage.h"
#include "companions/PlayableContentManager.h"
#include "connection/ConnectionManager.h"
#include "connection/NSURLSession.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"

#include <gio/gio.h>

namespace quro {

void ApplicationServices::startCarScreen() {
    if (carScreen_ || ended_)
        return;
    auto* application = g_application_get_default();
    GDBusConnection* connection = application ? g_application_get_dbus_connection(application) : nullptr;
    if (!connection) {
        log("Not available in this build: The car screen (no session bus)", "AppDelegate");
        return;
    }
    // The known servers are loaded before the tree picks the current one.
    ConnectionManager::sharedInstance();
    // The image-URL lambda keeps its own reference to the source, so the artwork's use of it
    // outlives this function.
    auto mediaSource = std::make_shared<MediaSource>();
    ContentItemArtwork artwork;
    artwork.imageUrl = [mediaSource](const BaseItemDto& item) { return primaryImageUrl(item, *mediaSource); };
    artwork.session = NSURLSession::defaultSession();
    artwork.cache = std::make_shared<ArtworkCache>(platform::DataRoot::caches() / "CarScreenArtwork");
    // Taken once here, so the content manager receives this snapshot, which is null if
    // `makePlayback` has not run yet.
    const auto playbackManager = playback();
    carScreen_ = CarScreenService::start(connection, [&](std::weak_ptr<CarScreenContent> screen) {
        auto tree = BrowseTree::make(mediaSource, screen, artwork);
        return std::make_shared<PlayableContentManager>(tree, playbackManager, screen);
    });
    // `start` may answer null; then nothing is logged and `carScreen_` stays empty, so a later
    // call tries again.
    if (carScreen_)
        log(std::string("The car screen is offered on the session bus under ") +
                g_application_get_application_id(application),
            "AppDelegate");
}

// The object leaves the bus first, so that no call reaches the tree while it goes.
void ApplicationServices::endCarScreen() { carScreen_.reset(); }

} // namespace quro
