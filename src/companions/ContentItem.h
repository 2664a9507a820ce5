// What the car screen shows for one node: a library item, a tab, a fixed list or a server.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "companions/ArtworkCache.h"
#include "platform/HttpSession.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quro {

/// Plain data; the browse tree changes it on the main thread only.
struct ContentItem {
    std::string identifier;
    std::optional<std::string> title;
    std::optional<std::string> subtitle;
    bool container = false;
    bool playable = false;
    bool streamingContent = false;
    /// A local file (never a URL): see `ArtworkCache`.
    std::optional<std::filesystem::path> artwork;
};

/// Where the artwork of content items comes from. Any part left empty means no artwork that way.
struct ContentItemArtwork {
    /// The item's artwork URL (normally `primaryImageUrl`).
    std::function<std::optional<std::string>(const BaseItemDto& item)> imageUrl;
    /// Downloads the URL.
    std::shared_ptr<platform::HttpSession> session;
    /// Turns pictures into files; without it no content item gets artwork.
    std::shared_ptr<ArtworkCache> cache;
    /// Called on the main queue once a downloaded picture has become a content item's artwork,
    /// unless the content item is gone by then.
    std::function<void(const std::shared_ptr<ContentItem>& changed)> artworkArrived;
};

/// `item` as a content item, returned at once:
/// - a folder, music artist, music genre or tag is a container (not playable) named by its `Id`;
///   anything else is playable streaming content named by its media identifier;
/// - title `Name`, subtitle the first of `Artists` (none for an empty list);
/// - artwork from the item's `image` at once, else from a download of its artwork URL that lands
///   later (see `ContentItemArtwork::artworkArrived`), else none.
/// Call on the main thread.
std::shared_ptr<ContentItem> makeContentItem(const std::shared_ptr<BaseItemDto>& item, const ContentItemArtwork& artwork);

} // namespace quro
