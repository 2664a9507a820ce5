// How the browse tree fills a node when the car screen asks for its children: each root tab has a
// loader that picks the library question from the node's depth and identifier.
#include "companions/BrowseTree.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"

#include <glib.h>

#include <algorithm>

namespace quro {
namespace {

using MediaSourceList = void (MediaSource::*)(const std::string& serverId, MediaSource::ListCompletion completion) const;
using MediaSourceParentList = void (MediaSource::*)(const std::string& serverId, const std::string& parentId,
                                                    MediaSource::ListCompletion completion) const;

// A fixed child of the suggestions or favourites tab: `identifier` is matched against a depth-two
// node in loadFixedSection, `title` is what the screen shows, and `question` is the MediaSource
// list asked with the current server id for that node's children.
struct FixedNode {
    const char* identifier;
    const char* title;
    MediaSourceList question;
};

// The order here is the order of the suggestions tab's children, because fillFixedRoot appends
// them as listed; path {0, 1} is "Recently Played".
constexpr FixedNode kSuggestionNodes[] = {
    {"suggestions.latest", "Latest Music", &MediaSource::getLatestMusic},
    {"suggestions.recent", "Recently Played", &MediaSource::getRecentlyPlayed},
    {"suggestions.frequent", "Frequently Played", &MediaSource::getFrequentlyPlayed},
};
// The favourites tab's children in shown order; path {2, 2} is "Favorite Songs" and is filled by
// getFavoriteSongs.
constexpr FixedNode kFavoriteNodes[] = {
    {"favorite.artists", "Favorite Artists", &MediaSource::getFavoriteArtists},
    {"favorite.albums", "Favorite Albums", &MediaSource::getFavoriteAlbums},
    {"favorite.songs", "Favorite Songs", &MediaSource::getFavoriteSongs},
};

// Any tab other than suggestions gets the favourite nodes, so callers pass only those two tabs;
// returning a reference to a three-element array lets range-for and std::begin/std::end walk it.
const FixedNode (&fixedNodes(BrowseTree::TabIndex tab))[3] {
    return tab == BrowseTree::TabIndex::suggestionsSection ? kSuggestionNodes : kFavoriteNodes;
}

// Lowers ASCII letters only, through glib with an explicit length; the result is copied into a
// std::string so glib's buffer can be freed before returning.
std::string asciiLowered(const std::string& text) {
    gchar* lowered = g_ascii_strdown(text.c_str(), static_cast<gssize>(text.size()));
    std::string result = lowered;
    g_free(lowered);
    return result;
}

// Only views whose collection type, ignoring ASCII case, is music, audiobooks or playlists become
// library-tab nodes; "Music" passes as "music", a view with no type is skipped.
bool isLibraryView(const BaseItemDto& view) {
    if (!view.CollectionType)
        return false;
    const auto type = asciiLowered(*view.CollectionType);
    return type == "music" || type == "audiobooks" || type == "playlists";
}

} // namespace

// Dispatches on the first index; an empty path has nothing to load and completes without error.
void BrowseTree::loadChildItems(const IndexPath& path, Completion completion) {
    if (path.empty()) {
        completion(std::nullopt);
        return;
    }
    // Past the tree: the same answer the screen gets when it asks such a path for a count or an item.
    if (path.front() < libraryItems_.size() && path.size() > 1 && !nodeAt(path)) {
        completion(MessageError(kNoNodeError));
        return;
    }
    // The cases are the raw TabIndex values.
    switch (path.front()) {
    case 0:
        loadSuggestions(path, std::move(completion));
        return;
    case 1:
        loadBrowseSection(path, std::move(completion));
        return;
    case 2:
        loadFavorites(path, std::move(completion));
        return;
    case 3:
        loadServerSection(path, std::move(completion));
        return;
    default:
        // For example {7} or {7, 3} fails with "Unknown section 7".
        completion(MessageError("Unknown section " + std::to_string(path.front())));
    }
}

void BrowseTree::loadSuggestions(const IndexPath& path, Completion completion) {
    loadFixedSection(TabIndex::suggestionsSection, path, std::move(completion));
}

void BrowseTree::loadFavorites(const IndexPath& path, Completion completion) {
    loadFixedSection(TabIndex::favoritesSection, path, std::move(completion));
}

// Adds the tab's three fixed containers once; a root that already has children is left alone, so
// repeated asks never duplicate them. The fixed nodes get no parent.
void BrowseTree::fillFixedRoot(TabIndex tab) {
    const auto& root = libraryItems_[static_cast<std::size_t>(tab)];
    if (!root->children.empty())
        return;
    for (const auto& fixed : fixedNodes(tab))
        root->children.push_back(BrowseTreeNode::container(fixed.identifier, fixed.title));
    root->isLoaded = true;
}

void BrowseTree::loadFixedSection(TabIndex tab, const IndexPath& path, Completion completion) {
    // A path of another tab, or no current server, completes without error and loads nothing, so
    // the tab stays empty until a server is current.
    if (path.front() != static_cast<std::uint32_t>(tab) || !currentServerId_) {
        completion(std::nullopt);
        return;
    }
    if (path.size() == 1) {
        fillFixedRoot(tab);
        completion(std::nullopt);
        return;
    }
    auto node = nodeAt(path);
    // A non-container (a song) or a node that already has children completes without error; a
    // container whose load gave zero items stays empty and is asked again on the next call.
    if (!node || !node->value->container || !node->children.empty()) {
        completion(std::nullopt);
        return;
    }
    // Depth three or more is a library item below a fixed node, such as an album under "Latest
    // Music", filled by its own identifier.
    if (path.size() > 2) {
        loadItemsInto(node, std::move(completion));
        return;
    }
    // Depth two is one of the fixed nodes; its identifier picks the MediaSource list, and an
    // identifier that matches none completes without error.
    const auto& fixed = fixedNodes(tab);
    auto found = std::find_if(std::begin(fixed), std::end(fixed),
                              [&](const FixedNode& candidate) { return node->value->identifier == candidate.identifier; });
    if (found == std::end(fixed)) {
        completion(std::nullopt);
        return;
    }
    ((*mediaSource_).*(found->question))(*currentServerId_,
                                         onMain([node, completion](BrowseTree& tree, MediaSource::Items items) {
                                             tree.setChildrenThen(node, completion, items);
                                         }));
}

// Needs currentServerId_ set, which every caller has checked; the node's identifier is the parent
// asked for. The answer is applied on the main queue and dropped if the tree is gone.
void BrowseTree::loadItemsInto(const NodePtr& node, Completion completion) {
    mediaSource_->getItems(*currentServerId_, node->value->identifier, nodeType(*node), {},
                           onMain([node, completion](BrowseTree& tree, MediaSource::Items items) {
                               tree.setChildrenThen(node, completion, items);
                           }));
}

// Completes without error whatever arrived, including an empty list; setChildren decides what the
// node holds.
void BrowseTree::setChildrenThen(const NodePtr& node, Completion completion, const MediaSource::Items& items) {
    setChildren(node, items);
    completion(std::nullopt);
}

void BrowseTree::loadBrowseSection(const IndexPath& path, Completion completion) {
    if (path.front() != static_cast<std::uint32_t>(TabIndex::browseSection) || !currentServerId_) {
        completion(std::nullopt);
        return;
    }
    // The tab root asks for views only while the library is empty; the server id is copied so
    // libraryViewsLoaded can tell whether the answer still belongs to the current server.
    if (path.size() == 1) {
        if (!libraryItems_[static_cast<std::size_t>(TabIndex::browseSection)]->children.empty()) {
            completion(std::nullopt);
            return;
        }
        log("loadBrowseSection", "BrowseTree");
        const auto serverId = *currentServerId_;
        mediaSource_->getLibraryViews(serverId,
                                      onMain([completion, serverId](BrowseTree& tree, MediaSource::Items views) {
                                          tree.libraryViewsLoaded(views, completion, serverId);
                                      }));
        return;
    }
    auto node = nodeAt(path);
    if (!node || !node->value->container || !node->children.empty()) {
        completion(std::nullopt);
        return;
    }
    // A node whose identifier names a subsection and whose parent (the view) still lives is loaded
    // by loadLibrarySection; any other container, such as an album under a subsection, by
    // loadItemsInto.
    auto parent = node->parent.lock();
    if (librarySubsectionType(node->value->identifier) && parent)
        loadLibrarySection(*currentServerId_, parent, node, std::move(completion));
    else
        loadItemsInto(node, std::move(completion));
}

void BrowseTree::libraryViewsLoaded(const MediaSource::Items& views, const Completion& completion,
                                    const std::string& serverId) {
    // The views of a server that is no longer current would show its library under another.
    if (currentServerId_ != serverId) {
        log("loadBrowseSection dropped the views of a server no longer selected", "BrowseTree");
        completion(std::nullopt);
        return;
    }
    // An empty answer fails and leaves the library tab as it was.
    if (views.empty()) {
        completion(MessageError("Failed to fetch items"));
        return;
    }
    std::vector<NodePtr> nodes;
    for (const auto& view : views) {
        if (!view || !isLibraryView(*view))
            continue;
        auto node = std::make_shared<BrowseTreeNode>();
        node->value = contentItemOf(view);
        node->libraryItem = view;
        nodes.push_back(std::move(node));
    }
    // Playlist views get no subsections here; each other view gets the default subsections at once
    // from the short record.
    for (const auto& node : nodes) {
        const auto& view = node->libraryItem;
        if (view->isPlaylist())
            continue;
        // The full record, when it arrives, replaces these subsections wholesale; with no client
        // or a null record the defaults stay.
        addLibrarySubsections(node, *view);
        auto client = mediaSource_->apiClient(serverId);
        if (!client)
            continue;
        // The full record carries the view's own subviews.
        std::weak_ptr<BrowseTree> weakTree = weak_from_this();
        std::weak_ptr<BrowseTreeNode> weakNode = node;
        // The answer comes off the main queue and is moved onto it; weak pointers drop it when the
        // tree is gone or the view node was discarded by a later load of the tab.
        client->getItem(client->userId(), view->Id, json::DecodingOptions{},
                        [weakTree, weakNode](std::shared_ptr<BaseItemDto> item) {
                            if (!item)
                                return;
                            platform::MainQueue::async([weakTree, weakNode, item] {
                                auto tree = weakTree.lock();
                                auto node = weakNode.lock();
                                if (tree && node)
                                    tree->addLibrarySubsections(node, *item);
                            });
                        });
    }
    auto& library = libraryItems_[static_cast<std::size_t>(TabIndex::browseSection)];
    // The screen is told to reload only when the tab was empty before; replacing existing views
    // leaves the reload to whoever asked.
    const bool hadChildren = !library->children.empty();
    library->children = std::move(nodes);
    library->isLoaded = true;
    if (!hadChildren) {
        log("loadBrowseSection reloadData", "BrowseTree");
        if (auto content = content_.lock())
            content->reloadData();
    }
    completion(std::nullopt);
}

// A row is kept when `present` holds; Folders always is. A music view with subviews {"albums",
// "genres"} gets Albums, Album Artists, Composers, Genres, Songs and Folders; an audiobooks view
// with the same list gets Books, Genres and Folders.
void BrowseTree::addLibrarySubsections(const NodePtr& viewNode, const BaseItemDto& item) {
    const bool audiobooks = item.CollectionType == "audiobooks";
    const auto& subviews = item.Subviews ? *item.Subviews : defaultSubviews();
    const auto has = [&](const char* name) { return std::find(subviews.begin(), subviews.end(), name) != subviews.end(); };
    struct Row {
        LibrarySubsectionType type;
        const char* title;
        bool present;
    };
    const Row rows[] = {
        {LibrarySubsectionType::albums, audiobooks ? "Books" : "Albums", has("albums")},
        {LibrarySubsectionType::albumArtist, "Album Artists", !audiobooks},
        {LibrarySubsectionType::artist, audiobooks ? "Authors" : "Artists", has("artists")},
        {LibrarySubsectionType::composers, "Composers", !audiobooks},
        {LibrarySubsectionType::playlist, "Playlists", has("playlists")},
        {LibrarySubsectionType::genres, "Genres", has("genres")},
        {LibrarySubsectionType::songs, "Songs", !audiobooks},
        {LibrarySubsectionType::tags, "Tags", has("tags")},
        {LibrarySubsectionType::folders, "Folders", true},
    };
    std::vector<NodePtr> subsections;
    for (const auto& row : rows)
        if (row.present)
            subsections.push_back(BrowseTreeNode::container(std::string(nodeIdentifier(row.type)), row.title, viewNode));
    // Replaces any earlier subsections along with everything already loaded below them.
    viewNode->children = std::move(subsections);
    viewNode->isLoaded = true;
}

void BrowseTree::loadLibrarySection(const std::string& serverId, const NodePtr& viewNode, const NodePtr& subsectionNode,
                                    Completion completion) {
    const auto type = librarySubsectionType(subsectionNode->value->identifier);
    // A view node without its library item, or an identifier naming no subsection, fails instead
    // of asking the server.
    if (!viewNode->libraryItem || !type) {
        completion(MessageError("Unable to load library section"));
        return;
    }
    // Every question is scoped to the view: the view's Id is the parent of the list.
    const auto& parentId = viewNode->libraryItem->Id;
    auto answer = onMain([subsectionNode, completion](BrowseTree& tree, MediaSource::Items items) {
        tree.setChildrenThen(subsectionNode, completion, items);
    });
    MediaSourceParentList question = nullptr;
    switch (*type) {
    // Albums, songs and folders go through getItems with the subsection's node type; the remaining
    // types use a dedicated MediaSource list.
    case LibrarySubsectionType::albums:
    case LibrarySubsectionType::songs:
    case LibrarySubsectionType::folders:
        mediaSource_->getItems(serverId, parentId, nodeType(*subsectionNode), {}, std::move(answer));
        return;
    case LibrarySubsectionType::albumArtist:
        question = &MediaSource::getAlbumArtists;
        break;
    case LibrarySubsectionType::artist:
        question = &MediaSource::getArtists;
        break;
    case LibrarySubsectionType::composers:
        question = &MediaSource::getComposers;
        break;
    case LibrarySubsectionType::playlist:
        question = &MediaSource::getPlaylists;
        break;
    case LibrarySubsectionType::genres:
        question = &MediaSource::getGenres;
        break;
    case LibrarySubsectionType::tags:
        question = &MediaSource::getTags;
        break;
    }
    ((*mediaSource_).*question)(serverId, parentId, std::move(answer));
}

// Only the servers tab is refilled, and only when no server is current or the tab is empty; the
// completion does not wait for, or report on, loadServers and never carries an error.
void BrowseTree::loadServerSection(const IndexPath& path, Completion completion) {
    const auto& servers = libraryItems_[static_cast<std::size_t>(TabIndex::serverSection)];
    if (path.front() == static_cast<std::uint32_t>(TabIndex::serverSection) &&
        (!currentServerId_ || servers->children.empty()))
        loadServers(servers);
    completion(std::nullopt);
}

} // namespace quro
