// A library item as the voice assistant names it: identifier, title, kind, artwork and artist.
#pragma once

#include "QuroKitModel/BaseItemDto.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

enum class IntentMediaItemType { unknown, song, album, artist, movie };

/// "unknown", "song", "album", "artist", "movie".
std::string_view intentMediaItemTypeName(IntentMediaItemType type);

/// By `Type` in lower case: "audio" song, "musicalbum" album, "artist" or "musicartist" artist,
/// "movie" or "video" movie; any other type, or none, unknown.
IntentMediaItemType intentMediaItemType(const BaseItemDto& item);

/// Artwork of a media item: PNG bytes, or else the artwork URL. The URL carries the server's
/// access token: it may be fetched, never written down or handed to another program.
struct IntentImage {
    std::optional<BaseItemDto::Image> pngData;
    std::optional<std::string> url;
};

struct IntentMediaItem {
    std::string identifier;
    std::optional<std::string> title;
    IntentMediaItemType type = IntentMediaItemType::unknown;
    std::optional<IntentImage> artwork;
    std::optional<std::string> artist;
};

/// The media identifier, `Name`, the type above, the first of `Artists` (none for an empty list),
/// and artwork: the item's `image` as PNG when it can be encoded, else `imageUrl(item)` as a URL
/// (an empty function or none: no artwork).
IntentMediaItem makeIntentMediaItem(
    const BaseItemDto& item, const std::function<std::optional<std::string>(const BaseItemDto& item)>& imageUrl);

} // namespace quro
