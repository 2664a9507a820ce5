/*
 * Maps a library item's `Type` text to a voice-assistant kind and name. Builds the assistant's
 * item, preferring the item's own picture as PNG bytes over the artwork URL.
 */
#include "companions/IntentMediaItem.h"

#include "companions/ItemImage.h"
#include "companions/MediaItemIdentifier.h"

#include <glib.h>

namespace quro {

std::string_view intentMediaItemTypeName(IntentMediaItemType type) {
    switch (type) {
    case IntentMediaItemType::song:
        return "song";
    case IntentMediaItemType::album:
        return "album";
    case IntentMediaItemType::artist:
        return "artist";
    case IntentMediaItemType::movie:
        return "movie";
    // This case breaks to the shared return, which a value outside the listed cases also reaches.
    case IntentMediaItemType::unknown:
        break;
    }
    return "unknown";
}

IntentMediaItemType intentMediaItemType(const BaseItemDto& item) {
    if (!item.Type)
        return IntentMediaItemType::unknown;
    // ASCII-only lowering, so "MusicAlbum" becomes "musicalbum" and maps to album; non-ASCII bytes
    // are left as they are.
    gchar* lowered = g_ascii_strdown(item.Type->c_str(), static_cast<gssize>(item.Type->size()));
    const std::string type = lowered;
    g_free(lowered);
    if (type == "audio")
        return IntentMediaItemType::song;
    if (type == "musicalbum")
        return IntentMediaItemType::album;
    if (type == "artist" || type == "musicartist")
        return IntentMediaItemType::artist;
    if (type == "movie" || type == "video")
        return IntentMediaItemType::movie;
    return IntentMediaItemType::unknown;
}

IntentMediaItem makeIntentMediaItem(
    const BaseItemDto& item, const std::function<std::optional<std::string>(const BaseItemDto& item)>& imageUrl) {
    IntentMediaItem media;
    media.identifier = mediaItemIdentifier(item);
    media.title = item.Name;
    media.type = intentMediaItemType(item);
    if (item.Artists && !item.Artists->empty())
        media.artist = item.Artists->front();
    if (item.image) {
        // When the picture cannot be decoded, artwork stays empty and the URL below is tried
        // instead.
        if (auto png = pngData(*item.image))
            media.artwork = IntentImage{std::move(*png), std::nullopt};
    }
    if (!media.artwork && imageUrl) {
        if (auto url = imageUrl(item))
            media.artwork = IntentImage{std::nullopt, std::move(*url)};
    }
    return media;
}

} // namespace quro
