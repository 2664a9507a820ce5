/*
 * Serves the car screen's browse tree: four root tabs whose children are filled lazily from a
 * MediaSource for the current server. make builds the root and subscribes to favorites and
 * server-list notifications, which hop to the main queue. numberOfChildItems starts loads and asks
 * the screen to reload when they land; contentItem answers copies; itemsForPlayback turns a path
 * into a play list and start index; selectServer switches servers. MediaSource answers come back
 * through onMain, which reposts them to the main queue and drops them once the tree is gone. A
 * path is a list of indices whose first element is a tab.
 */
#include "companions/BrowseTree.h"

#include "connection/ConnectionManager.h"
#include "connection/ItemFavoritesManager.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <algorithm>

namespace quro {
namespace {

// Paths longer than this are not opened. A five-index path reports no children and shows a
// container as playable instead.
constexpr std::size_t kDeepestOpenPath = 4;

struct RootTab {
    const char* identifier;
    const char* title;
};
// The order must match TabIndex: its values index this array and libraryItems_, and tabIndex
// accepts 0 to 3 only.
constexpr std::array<RootTab, 4> kRootTabs = {{
    {"suggestions", "Suggestions"},
    {"library", "Library"},
    {"favorites", "Favorites"},
    {"servers", "Servers"},
}};

// Audio under a container, recursively, in disc then track order. itemsForPlayback clears SortBy
// when the parent is a playlist.
MediaSource::Query playbackQuery() {
    return {{"MediaTypes", "Audio"}, {"Recursive", "true"}, {"SortBy", "ParentIndexNumber,IndexNumber"}};
}

// Formats a path for log lines: {1, 0, 3} gives "[1, 0, 3]".
std::string describe(const BrowseTree::IndexPath& path) {
    std::string text = "[";
    for (std::size_t i = 0; i < path.size(); ++i)
        text += (i ? ", " : "") + std::to_string(path[i]);
    return text + "]";
}

} // namespace

std::optional<BrowseTree::TabIndex> BrowseTree::tabIndex(std::uint64_t raw) {
    if (raw >= kRootTabs.size())
        return std::nullopt;
    return static_cast<TabIndex>(raw);
}

const std::vector<std::string>& BrowseTree::defaultSubviews() {
    static const std::vector<std::string> subviews = {"albums", "albumartists", "artists", "playlists",
                                                      "songs",  "genres",       "folders"};
    return subviews;
}

std::shared_ptr<BrowseTree> BrowseTree::make(std::shared_ptr<const MediaSource> mediaSource,
                                             std::weak_ptr<CarScreenContent> content, ContentItemArtwork artwork,
                                             platform::NotificationCenter* center) {
    auto tree = std::make_shared<BrowseTree>(Private{}, std::move(mediaSource), std::move(content), std::move(artwork));
    std::weak_ptr<BrowseTree> weak = tree;
    // Artwork that arrives later is pushed to the screen; nothing happens once the tree or the
    // screen is gone.
    tree->artwork_.artworkArrived = [weak](const std::shared_ptr<ContentItem>& changed) {
        auto self = weak.lock();
        if (auto content = self ? self->content_.lock() : nullptr)
            content->contentItemChanged(*changed);
    };
    tree->buildRoot();
    auto& observed = center ? *center : platform::NotificationCenter::defaultCenter();
    // Posted from any thread: the refresh itself runs on the main queue.
    tree->favoritesObserver_ =
        observed.observe(std::string(ItemFavoritesManager::itemFavoritesDidChange), [weak](const platform::Notification&) {
            platform::MainQueue::async([weak] {
                if (auto self = weak.lock())
                    self->refreshFavoritesSection();
            });
        });
    tree->serversObserver_ =
        observed.observe(std::string(ConnectionManager::apiClientsDidChange), [weak](const platform::Notification&) {
            platform::MainQueue::async([weak] {
                if (auto self = weak.lock())
                    self->serverListChanged();
            });
        });
    return tree;
}

BrowseTree::BrowseTree(Private, std::shared_ptr<const MediaSource> mediaSource, std::weak_ptr<CarScreenContent> content,
                       ContentItemArtwork artwork)
    : mediaSource_(std::move(mediaSource)), content_(std::move(content)), artwork_(std::move(artwork)) {}

std::shared_ptr<ApiClient> BrowseTree::currentApiClient() const {
    return currentServerId_ ? mediaSource_->apiClient(*currentServerId_) : nullptr;
}

// The servers tab is filled first, which also picks the first server as current. The library tab
// stays unloaded until it is first asked for.
void BrowseTree::buildRoot() {
    std::array<NodePtr, 4> tabs;
    for (std::size_t i = 0; i < tabs.size(); ++i)
        tabs[i] = BrowseTreeNode::container(kRootTabs[i].identifier, kRootTabs[i].title);
    loadServers(tabs[static_cast<std::size_t>(TabIndex::serverSection)]);
    libraryItems_ = tabs;
    fillFixedRoot(TabIndex::suggestionsSection);
    fillFixedRoot(TabIndex::favoritesSection);
}

// Only the first client becomes current, and only when none is. A current id missing from the new
// list stays current. The children are replaced whole, so nodes handed out earlier keep their old
// data.
void BrowseTree::loadServers(const NodePtr& serversNode) {
    std::vector<NodePtr> servers;
    for (const auto& client : mediaSource_->apiClients()) {
        if (!currentServerId_)
            currentServerId_ = client->serverId();
        auto node = std::make_shared<BrowseTreeNode>();
        node->value = std::make_shared<ContentItem>();
        node->value->identifier = client->serverId();
        node->value->title = client->serverName();
        redrawServerNode(*node);
        servers.push_back(std::move(node));
    }
    serversNode->children = std::move(servers);
    serversNode->isLoaded = true;
}

void BrowseTree::serverListChanged() {
    loadServers(libraryItems_[static_cast<std::size_t>(TabIndex::serverSection)]);
    if (auto content = content_.lock())
        content->reloadData();
}

// The selected server reads "Selected" and is not playable; every other server reads "Select
// Server" and is playable.
void BrowseTree::redrawServerNode(BrowseTreeNode& node) const {
    const bool current = node.value->identifier == currentServerId_;
    node.value->subtitle = current ? "Selected" : "Select Server";
    node.value->playable = !current;
}

BrowseTree::NodePtr BrowseTree::rootTab(std::uint32_t index) const {
    return index < libraryItems_.size() ? libraryItems_[index] : nullptr;
}

// Needs a tab and at least one child index, each in range, or the answer is null: {3, 1} is the
// second server in the servers tab.
BrowseTree::NodePtr BrowseTree::nodeAt(const IndexPath& path) const {
    if (path.size() < 2)
        return nullptr;
    auto node = rootTab(path.front());
    for (std::size_t i = 1; node && i < path.size(); ++i)
        node = path[i] < node->children.size() ? node->children[path[i]] : nullptr;
    return node;
}

BrowseTree::NodePtr BrowseTree::walk(const IndexPath& path) const {
    if (path.empty())
        return nullptr;
    return path.size() == 1 ? rootTab(path.front()) : nodeAt(path);
}

// An empty path answers the number of tabs (4). An unloaded node starts a load and answers its
// current count, often 0; the reload below makes the screen ask again.
std::optional<std::size_t> BrowseTree::numberOfChildItems(const IndexPath& path) {
    if (path.empty())
        return libraryItems_.size();
    auto node = walk(path);
    if (!node)
        return std::nullopt;
    if (path.size() > kDeepestOpenPath)
        return 0;
    if (!node->isLoaded) {
        // Reload only when the load filled the node: a load with nothing to ask (no server)
        // completes at once, and a reload would bring the same question back forever.
        std::weak_ptr<BrowseTree> weak = weak_from_this();
        std::weak_ptr<BrowseTreeNode> weakNode = node;
        // Both the tree and the node are held weakly: a server change or a reload can replace the
        // node before the answer lands.
        loadChildItems(path, [weak, weakNode, path](std::optional<MessageError> error) {
            auto self = weak.lock();
            auto loaded = weakNode.lock();
            if (!self || error || !loaded || !loaded->isLoaded)
                return;
            log("childItemCount at " + describe(path) + " reloadData", "BrowseTree");
            if (auto content = self->content_.lock())
                content->reloadData();
        });
    }
    return node->children.size();
}

std::optional<ContentItem> BrowseTree::contentItem(const IndexPath& path) const {
    auto node = walk(path);
    if (!node)
        return std::nullopt;
    // A copy: the node's own item is shared with the shorter paths that show it.
    ContentItem item = *node->value;
    // Past the depth limit, a container is offered for playing rather than opening.
    if (path.size() > kDeepestOpenPath && item.container)
        item.playable = true;
    return item;
}

void BrowseTree::itemsForPlayback(const IndexPath& path, PlaybackCompletion completion) {
    auto node = nodeAt(path);
    // Uses nodeAt, so a bare tab never plays. Each failure answers none with start 0.
    if (!node || !currentServerId_) {
        completion(std::nullopt, 0);
        return;
    }
    // A container plays all its audio; an empty answer is none.
    if (node->value->container) {
        mediaSource_->getItems(*currentServerId_, node->value->identifier, LibrarySubsectionType::folders,
                               playbackQuery(), onMain([completion](BrowseTree&, MediaSource::Items items) {
                                   if (items.empty())
                                       completion(std::nullopt, 0);
                                   else
                                       completion(std::move(items), 0);
                               }));
        return;
    }
    auto item = node->libraryItem;
    if (!node->value->playable || !item) {
        completion(std::nullopt, 0);
        return;
    }
    // setChildren gives each item its node's identifier as ParentId. An item without one plays
    // alone.
    if (!item->ParentId) {
        completion(MediaSource::Items{item}, 0);
        return;
    }
    auto query = playbackQuery();
    auto parent = node->parent.lock();
    // Inside a playlist the sort is cleared, so the server is not asked for disc and track order.
    if (parent && parent->libraryItem && parent->libraryItem->isPlaylist())
        query["SortBy"] = "";
    mediaSource_->getItems(
        *currentServerId_, *item->ParentId, LibrarySubsectionType::folders, query,
        onMain([completion, item](BrowseTree&, MediaSource::Items items) {
            // Start at the chosen item where the answer has it: the answer's order need not be
            // the order shown, so the index on the screen says nothing about it.
            auto found = std::find_if(items.begin(), items.end(),
                                      [&](const auto& candidate) { return candidate && candidate->Id == item->Id; });
            // When the chosen item is not in the answer, it plays alone.
            if (found == items.end()) {
                completion(MediaSource::Items{item}, 0);
                return;
            }
            // Taken before the move: argument order is unspecified.
            const auto start = static_cast<std::size_t>(found - items.begin());
            completion(std::move(items), start);
        }));
}

void BrowseTree::selectServer(const IndexPath& path, ReportCompletion completion) {
    const auto& servers = libraryItems_[static_cast<std::size_t>(TabIndex::serverSection)]->children;
    const auto previous = currentServerId_;
    // Only {servers tab, i, ...} with i in range selects, answering, for example, "Home Selected",
    // or "Server Selected" when the server has no title. The completion runs before the tree is
    // updated below.
    if (path.size() > 1 && path[0] == static_cast<std::uint32_t>(TabIndex::serverSection) && path[1] < servers.size()) {
        const auto& chosen = servers[path[1]]->value;
        currentServerId_ = chosen->identifier;
        completion(std::nullopt, chosen->title.value_or("Server") + " Selected");
    } else {
        completion(MessageError("Failed to select server"), {});
    }
    serverSelectionChanged(currentServerId_ != previous);
}

void BrowseTree::serverSelectionChanged(bool serverChanged) {
    // The library shown belongs to the current server: a failed choice keeps it.
    if (serverChanged) {
        auto& library = libraryItems_[static_cast<std::size_t>(TabIndex::browseSection)];
        library->children.clear();
        library->isLoaded = false;
    }
    for (const auto& server : libraryItems_[static_cast<std::size_t>(TabIndex::serverSection)]->children)
        redrawServerNode(*server);
}

// Null items are skipped. Each item's ParentId is overwritten with this node's identifier, and the
// item object is shared, not copied. The children hold a weak link to their parent, and the node
// is marked loaded.
void BrowseTree::setChildren(const NodePtr& node, const MediaSource::Items& items) {
    std::vector<NodePtr> children;
    for (const auto& item : items) {
        if (!item)
            continue;
        item->ParentId = node->value->identifier;
        auto child = std::make_shared<BrowseTreeNode>();
        child->parent = node;
        child->value = contentItemOf(item);
        child->libraryItem = item;
        children.push_back(std::move(child));
    }
    node->children = std::move(children);
    node->isLoaded = true;
}

std::shared_ptr<ContentItem> BrowseTree::contentItemOf(const std::shared_ptr<BaseItemDto>& item) const {
    return makeContentItem(item, artwork_);
}

// The item's own type wins (playlist, artist, genre, tag). Otherwise the node identifier is read
// as a subsection, and folders is the fallback.
LibrarySubsectionType BrowseTree::nodeType(const BrowseTreeNode& node) const {
    if (const auto& item = node.libraryItem) {
        if (item->isPlaylist())
            return LibrarySubsectionType::playlist;
        if (item->isMusicArtist())
            return LibrarySubsectionType::artist;
        if (item->isMusicGenre())
            return LibrarySubsectionType::genres;
        if (item->isTag())
            return LibrarySubsectionType::tags;
    }
    return librarySubsectionType(node.value->identifier).value_or(LibrarySubsectionType::folders);
}

// Refreshes only the "favorite.songs" child of the favorites tab; without that child or without a
// current server it does nothing. No screen reload is asked for here.
void BrowseTree::refreshFavoritesSection() {
    const auto& favorites = libraryItems_[static_cast<std::size_t>(TabIndex::favoritesSection)]->children;
    auto songs = std::find_if(favorites.begin(), favorites.end(),
                              [](const NodePtr& node) { return node->value->identifier == "favorite.songs"; });
    if (songs == favorites.end() || !currentServerId_)
        return;
    std::weak_ptr<BrowseTreeNode> weakNode = *songs;
    mediaSource_->getFavoriteSongs(*currentServerId_, onMain([weakNode](BrowseTree& tree, MediaSource::Items items) {
                                       if (auto node = weakNode.lock())
                                           tree.setChildren(node, items);
                                   }));
}

// The outer callable moves `then` on its first call, so each wrapper serves one answer. If the
// tree is destroyed before the main queue runs, the answer is dropped.
BrowseTree::ListCompletion BrowseTree::onMain(std::function<void(BrowseTree& tree, MediaSource::Items items)> then) {
    std::weak_ptr<BrowseTree> weak = weak_from_this();
    return [weak, then = std::move(then)](MediaSource::Items items) mutable {
        platform::MainQueue::async([weak, then = std::move(then), items = std::move(items)]() mutable {
            if (auto self = weak.lock())
                then(*self, std::move(items));
        });
    };
}

} // namespace quro
