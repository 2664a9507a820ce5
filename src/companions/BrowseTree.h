// What the car screen shows: four root tabs (suggestions, library, favourites, servers), the nodes
// below them loaded so far, and the server whose library is browsed. The screen asks by index
// path: a list of indexes, the first naming a root tab, each further one a child of the node
// reached so far. Children are offered down to paths of four indexes; a node at depth five is
// shown but never opened (it can only be played).
//
// Threads. Main thread only: every call, every change of a node, every completion and every call
// of the content interface. Library answers arrive on the API client's queue and are moved to the
// main queue before they touch the tree, so the tree needs no lock; answers that arrive after the
// tree is gone are dropped with their completions.
#pragma once

#include "platform/MessageError.h"
#include "companions/BrowseTreeNode.h"
#include "companions/CarScreenContent.h"
#include "companions/ContentItem.h"
#include "companions/LibrarySubsectionType.h"
#include "companions/MediaSource.h"
#include "platform/NotificationCenter.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro {

class BrowseTree : public std::enable_shared_from_this<BrowseTree> {
public:
    enum class TabIndex { suggestionsSection = 0, browseSection = 1, favoritesSection = 2, serverSection = 3 };
    /// None for any other raw value.
    static std::optional<TabIndex> tabIndex(std::uint64_t raw);

    using IndexPath = std::vector<std::uint32_t>;
    /// The error of a path that leads past the tree.
    static constexpr const char* kNoNodeError = "No item at this path";
    /// No error: done (or nothing to do).
    using Completion = std::function<void(std::optional<MessageError> error)>;
    /// An error, or done with a text for the screen (empty when there is nothing to say).
    using ReportCompletion = std::function<void(std::optional<MessageError> error, std::string report)>;
    /// None and 0 when there is nothing to play.
    using PlaybackCompletion = std::function<void(std::optional<MediaSource::Items> items, std::size_t startIndex)>;

    /// The subviews a library view without its own list gets.
    static const std::vector<std::string>& defaultSubviews();

    /// Builds the root (the servers tab picks the most recently accessed server) and observes
    /// "itemFavoritesDidChange" and "apiClientsDidChange" on `center` (null: the default center)
    /// until destroyed: a new server list (a sign-in) refills the servers tab at once.
    /// `artwork.artworkArrived` is replaced: arrivals go to `content->contentItemChanged`.
    /// `content` is held weakly (it normally owns the tree through the content manager).
    static std::shared_ptr<BrowseTree> make(std::shared_ptr<const MediaSource> mediaSource,
                                            std::weak_ptr<CarScreenContent> content, ContentItemArtwork artwork,
                                            platform::NotificationCenter* center = nullptr);

    BrowseTree(const BrowseTree&) = delete;
    BrowseTree& operator=(const BrowseTree&) = delete;

    const std::optional<std::string>& currentServerId() const { return currentServerId_; }
    /// The client of the current server (no token test), or null.
    std::shared_ptr<ApiClient> currentApiClient() const;

    /// 4 for the empty path; none when an index of the path is out of range; 0 beyond four
    /// indexes; else the node's children at this moment. A node that is not loaded starts
    /// loading; when the load leaves it loaded, the content is told to reload.
    std::optional<std::size_t> numberOfChildItems(const IndexPath& path);

    /// The root tab of a one-index path, else the node of the path; a container beyond depth
    /// four is also playable (in the answer only). None for the empty path or when an index of
    /// the path is out of range. Never changes the tree.
    std::optional<ContentItem> contentItem(const IndexPath& path) const;

    /// Fills the node of `path` when it is an empty container (see BrowseTreeLoading.cpp); a path
    /// past the tree fails with kNoNodeError.
    void loadChildItems(const IndexPath& path, Completion completion);

    /// The items to play for the node of `path`: a container's audio from the server, or a song
    /// with its siblings starting at the song. Completes on the main queue.
    void itemsForPlayback(const IndexPath& path, PlaybackCompletion completion);

    /// Makes the server of a servers-tab path current. Reports "<name> Selected" on success and
    /// fails with "Failed to select server" otherwise; then redraws the server nodes, and empties
    /// the library tab when the current server changed (a failed choice leaves it as it was).
    void selectServer(const IndexPath& path, ReportCompletion completion);

    /// Reloads the favourite songs of the current server (on "itemFavoritesDidChange").
    void refreshFavoritesSection();

private:
    struct Private {};

public:
    BrowseTree(Private, std::shared_ptr<const MediaSource> mediaSource, std::weak_ptr<CarScreenContent> content,
               ContentItemArtwork artwork);

private:
    using NodePtr = std::shared_ptr<BrowseTreeNode>;
    using ListCompletion = MediaSource::ListCompletion;

    void buildRoot();
    void loadServers(const NodePtr& serversNode);
    void serverSelectionChanged(bool serverChanged);
    /// Refills the servers tab from the known servers and asks the screen to reload.
    void serverListChanged();
    void redrawServerNode(BrowseTreeNode& node) const;

    NodePtr rootTab(std::uint32_t index) const;
    /// The node of the last index; none when an index is out of range or the path has one index.
    NodePtr nodeAt(const IndexPath& path) const;
    /// Like `nodeAt`, but a one-index path gives its root tab.
    NodePtr walk(const IndexPath& path) const;
    LibrarySubsectionType nodeType(const BrowseTreeNode& node) const;
    void setChildren(const NodePtr& node, const MediaSource::Items& items);
    std::shared_ptr<ContentItem> contentItemOf(const std::shared_ptr<BaseItemDto>& item) const;
    /// Runs `then` with the answer on the main queue while the tree lives.
    ListCompletion onMain(std::function<void(BrowseTree& tree, MediaSource::Items items)> then);

    // Loaders, one per root tab.
    void loadSuggestions(const IndexPath& path, Completion completion);
    void loadBrowseSection(const IndexPath& path, Completion completion);
    void loadFavorites(const IndexPath& path, Completion completion);
    void loadServerSection(const IndexPath& path, Completion completion);
    void loadFixedSection(TabIndex tab, const IndexPath& path, Completion completion);
    void fillFixedRoot(TabIndex tab);
    void libraryViewsLoaded(const MediaSource::Items& views, const Completion& completion, const std::string& serverId);
    void addLibrarySubsections(const NodePtr& viewNode, const BaseItemDto& item);
    void loadLibrarySection(const std::string& serverId, const NodePtr& viewNode, const NodePtr& subsectionNode,
                            Completion completion);
    void loadItemsInto(const NodePtr& node, Completion completion);
    void setChildrenThen(const NodePtr& node, Completion completion, const MediaSource::Items& items);

    std::array<NodePtr, 4> libraryItems_;
    std::shared_ptr<const MediaSource> mediaSource_;
    std::weak_ptr<CarScreenContent> content_;
    ContentItemArtwork artwork_;
    std::optional<std::string> currentServerId_;
    platform::ObserverToken favoritesObserver_;
    platform::ObserverToken serversObserver_;
};

} // namespace quro
