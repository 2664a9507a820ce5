// Connects the car screen to the browse tree and the playback manager: it forwards the screen's
// questions and loads, turns a chosen item into a queue on the native player, and keeps the
// media identifiers of what it started.
//
// Threads: main thread only. Handlers are called on the main queue (at once when no server is
// involved); playback answers from the API client's queue are moved there first.
#pragma once

#include "companions/BrowseTree.h"
#include "companions/CarScreenContent.h"
#include "platform/MessageError.h"
#include "playback/PlaybackManager.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro {

class PlayableContentManager : public std::enable_shared_from_this<PlayableContentManager> {
public:
    using Handler = std::function<void(std::optional<MessageError> error)>;
    /// An error, or done with a text for the screen (empty when there is nothing to say).
    using ReportHandler = BrowseTree::ReportCompletion;
    using IndexPath = BrowseTree::IndexPath;

    /// `playbackManager` may be null (nothing can be played then); `content` hears the
    /// now-playing identifiers and is held weakly. When the playback manager switches to a player
    /// other than its local one (the page's or a Cast player), the now-playing identifiers are
    /// cleared, since what the car screen started no longer plays.
    PlayableContentManager(std::shared_ptr<BrowseTree> browseTree, std::shared_ptr<PlaybackManager> playbackManager,
                           std::weak_ptr<CarScreenContent> content);
    ~PlayableContentManager();
    PlayableContentManager(const PlayableContentManager&) = delete;
    PlayableContentManager& operator=(const PlayableContentManager&) = delete;

    /// None for a path past the tree.
    std::optional<std::size_t> numberOfChildItems(const IndexPath& path);

    /// Starts loading the node's children (an empty container is filled as soon as it is shown),
    /// then answers the tree's item.
    std::optional<ContentItem> contentItem(const IndexPath& path);

    /// The tree's load; its error goes to the handler unchanged.
    void beginLoadingChildItems(const IndexPath& path, Handler handler);

    /// A servers-tab path selects that server (reporting "<name> Selected", or failing with
    /// "Failed to select server"). Anything else plays the tree's items for the path on the native player with
    /// the player id "carplay"; "Failed to get items for playback" when there is no playback
    /// manager, no client for the current server, nothing to play, or playback did not start.
    /// On success the now-playing identifiers are set before the handler runs.
    void initiatePlayback(const IndexPath& path, ReportHandler handler);

    /// Logs "MPPlayableContentDelegate Context update: endpointAvailable true" (or "false"); an
    /// available endpoint starts loading the library tab.
    void didUpdateContext(bool endpointAvailable);

    const std::vector<std::string>& nowPlayingIdentifiers() const { return nowPlayingIdentifiers_; }
    const std::shared_ptr<BrowseTree>& browseTree() const { return browseTree_; }

private:
    void setNowPlayingIdentifiers(std::vector<std::string> identifiers);

    std::shared_ptr<BrowseTree> browseTree_;
    std::shared_ptr<PlaybackManager> playbackManager_;
    std::weak_ptr<CarScreenContent> content_;
    std::vector<std::string> nowPlayingIdentifiers_;
    std::optional<std::size_t> playerObserver_;
    /// Cleared by the destructor; read on the main queue by work the player observer posted.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quro
