/*
 * Adapts car-screen requests to the browse tree and the playback manager. Tree queries pass
 * straight through. initiatePlayback either selects a server, or fetches items, switches to local
 * playback under the player id carplay, starts a queue and, once it has started, records the
 * items' media identifiers and forwards them to the car-screen content. A player observer
 * registered in the constructor clears those identifiers when another player takes over; the
 * shared alive_ flag stops posted work from touching a destroyed object.
 */
#include "companions/PlayableContentManager.h"

#include "companions/MediaItemIdentifier.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"

namespace quro {
namespace {

constexpr const char* kPlaybackFailed = "Failed to get items for playback";
constexpr const char* kPlayerId = "carplay";

} // namespace

PlayableContentManager::PlayableContentManager(std::shared_ptr<BrowseTree> browseTree,
                                               std::shared_ptr<PlaybackManager> playbackManager,
                                               std::weak_ptr<CarScreenContent> content)
    : browseTree_(std::move(browseTree)), playbackManager_(std::move(playbackManager)), content_(std::move(content)) {
    // Without a playback manager no observer is registered, so playerObserver_ stays empty and the
    // destructor removes nothing.
    if (!playbackManager_)
        return;
    // Called with the manager's observer table locked: only post.
    playerObserver_ = playbackManager_->addPlayerObserver(
        [this, alive = alive_, local = std::weak_ptr<Player>(playbackManager_->localPlayer())](
            const std::shared_ptr<Player>&, const std::shared_ptr<Player>& now) {
            // The local player is captured weakly at registration; switching back to it leaves the
            // identifiers in place.
            if (now == local.lock())
                return;
            // The posted block holds this as a raw pointer, and its body runs only while the
            // shared alive flag is still true.
            platform::MainQueue::async([this, alive] {
                if (*alive && !nowPlayingIdentifiers_.empty())
                    setNowPlayingIdentifiers({});
            });
        });
}

PlayableContentManager::~PlayableContentManager() {
    *alive_ = false;
    if (playerObserver_)
        playbackManager_->removePlayerObserver(*playerObserver_);
}

std::optional<std::size_t> PlayableContentManager::numberOfChildItems(const IndexPath& path) {
    return browseTree_->numberOfChildItems(path);
}

std::optional<ContentItem> PlayableContentManager::contentItem(const IndexPath& path) {
    // The load is started with an empty handler and not awaited, so the answer reflects whatever
    // the tree holds right now.
    browseTree_->loadChildItems(path, [](std::optional<MessageError>) {});
    return browseTree_->contentItem(path);
}

void PlayableContentManager::beginLoadingChildItems(const IndexPath& path, Handler handler) {
    browseTree_->loadChildItems(path, std::move(handler));
}

void PlayableContentManager::initiatePlayback(const IndexPath& path, ReportHandler handler) {
    // A path whose first index is the servers tab is a server choice, not playback; an empty path
    // falls through to playback.
    if (!path.empty() && path.front() == static_cast<std::uint32_t>(BrowseTree::TabIndex::serverSection)) {
        browseTree_->selectServer(path, std::move(handler));
        return;
    }
    auto client = browseTree_->currentApiClient();
    if (!playbackManager_ || !client) {
        handler(MessageError(kPlaybackFailed), {});
        return;
    }
    // The items callback holds only a weak reference. If this object is gone when the items
    // arrive, the handler still hears the failure.
    std::weak_ptr<PlayableContentManager> weak = weak_from_this();
    browseTree_->itemsForPlayback(path, [weak, client, handler](std::optional<MediaSource::Items> items,
                                                                std::size_t startIndex) {
        auto self = weak.lock();
        if (!self || !items) {
            handler(MessageError(kPlaybackFailed), {});
            return;
        }
        // Playback is switched to the local player under the carplay id before the queue starts,
        // with the tree's start index.
        self->playbackManager_->setPlaybackIsLocal(true, std::string(kPlayerId));
        self->playbackManager_->playMusicQueue(
            client, *items, static_cast<std::int64_t>(startIndex), 0, [weak, items, handler](bool started) {
                // The start callback may come on the API client's queue, hence the hop to the main
                // queue before any member is touched.
                platform::MainQueue::async([weak, items, handler, started] {
                    auto self = weak.lock();
                    if (!self || !started) {
                        handler(MessageError(kPlaybackFailed), {});
                        return;
                    }
                    // One identifier per queued item, in queue order.
                    std::vector<std::string> identifiers;
                    for (const auto& item : *items)
                        identifiers.push_back(mediaItemIdentifier(*item));
                    self->setNowPlayingIdentifiers(std::move(identifiers));
                    handler(std::nullopt, {});
                });
            });
    });
}

void PlayableContentManager::setNowPlayingIdentifiers(std::vector<std::string> identifiers) {
    nowPlayingIdentifiers_ = std::move(identifiers);
    // The list is stored even when the content object is gone, so nowPlayingIdentifiers() still
    // reports it.
    if (auto content = content_.lock())
        content->setNowPlayingIdentifiers(nowPlayingIdentifiers_);
}

void PlayableContentManager::didUpdateContext(bool endpointAvailable) {
    consoleLog(std::string("MPPlayableContentDelegate Context update: endpointAvailable ") +
               (endpointAvailable ? "true" : "false"));
    // Only an available endpoint triggers the library-tab load, again with an empty handler.
    if (endpointAvailable)
        browseTree_->loadChildItems({static_cast<std::uint32_t>(BrowseTree::TabIndex::browseSection)},
                                    [](std::optional<MessageError>) {});
}

} // namespace quro
