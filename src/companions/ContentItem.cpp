/*
 * Builds the car-screen entry for a library item and attaches its artwork. A folder, music artist,
 * music genre or tag becomes a container named by `Id`; anything else is playable streaming
 * content named by its media identifier. Artwork comes at once from the item's `image` through the
 * cache. Otherwise a `loadImage` download stores it later and reports it through `artworkArrived`.
 */
#include "companions/ContentItem.h"

#include "companions/ItemImage.h"
#include "companions/MediaItemIdentifier.h"

namespace quro {

std::shared_ptr<ContentItem> makeContentItem(const std::shared_ptr<BaseItemDto>& item, const ContentItemArtwork& artwork) {
    auto content = std::make_shared<ContentItem>();
    const bool container = item->IsFolder || item->isMusicArtist() || item->isMusicGenre() || item->isTag();
    content->identifier = container ? item->Id : mediaItemIdentifier(*item);
    content->container = container;
    content->playable = !container;
    content->streamingContent = !container;
    content->title = item->Name;
    if (item->Artists && !item->Artists->empty())
        content->subtitle = item->Artists->front();

    if (!artwork.cache)
        return content;
    // The cache key is always the media identifier, even for a container whose `identifier` is its
    // `Id`.
    const auto key = mediaItemIdentifier(*item);
    if (item->image) {
        content->artwork = artwork.cache->store(key, *item->image);
        return content;
    }
    // An empty `imageUrl` function means no download, and neither does a missing session.
    const auto url = artwork.imageUrl ? artwork.imageUrl(*item) : std::nullopt;
    if (!url || !artwork.session)
        return content;
    // The pending download holds only a weak reference, so it does not keep the content item
    // alive. A dropped item makes the completion do nothing.
    std::weak_ptr<ContentItem> weakContent = content;
    loadImage(item, *url, *artwork.session,
              [weakContent, key, cache = artwork.cache, arrived = artwork.artworkArrived](ItemImageData image) {
                  auto content = weakContent.lock();
                  if (!content || !image)
                      return;
                  content->artwork = cache->store(key, *image);
                  // The arrival is reported only when the cache actually produced a file.
                  if (content->artwork && arrived)
                      arrived(content);
              });
    return content;
}

} // namespace quro
