/*
 * Maps media kinds to the lowercase names used in the JSON of play requests, and reads and writes
 * the request's items and search. The kind names sit in one array whose index is the enum value,
 * so mediaKindName and mediaKindFromName are inverse lookups over it. Decoding rejects an unknown
 * kind name and too many media items; encoding leaves out absent optional fields and an empty item
 * list.
 */
#include "companions/PlayMediaIntent.h"

#include "companions/IntentMediaItem.h"

#include <array>

namespace quro {
namespace {

// The order must match MediaKind's values, because names are found by index: e.g. index 2 is
// album.
constexpr std::array<std::string_view, 6> kKindNames = {"unknown", "song", "album", "artist", "movie", "music"};

// An unknown name is reported to the decoder as corrupted data instead of being mapped to unknown.
MediaKind decodeKind(const json::Decoder& decoder) {
    const auto name = decoder.decode<std::string>();
    const auto kind = mediaKindFromName(name);
    if (!kind)
        decoder.fail(json::DecodingError::Kind::dataCorrupted, "unknown media type");
    return *kind;
}

} // namespace

// Indexes the array directly, so kind must be one of the six values listed in kKindNames.
std::string_view mediaKindName(MediaKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

// An exact, case-sensitive match: e.g. "Song" gives none.
std::optional<MediaKind> mediaKindFromName(std::string_view name) {
    for (std::size_t index = 0; index < kKindNames.size(); ++index)
        if (kKindNames[index] == name)
            return static_cast<MediaKind>(index);
    return std::nullopt;
}

// Never returns music: only the four intent types map to a kind, and unknown falls through to
// MediaKind::unknown.
MediaKind mediaKindOf(const BaseItemDto& item) {
    switch (intentMediaItemType(item)) {
    case IntentMediaItemType::song:
        return MediaKind::song;
    case IntentMediaItemType::album:
        return MediaKind::album;
    case IntentMediaItemType::artist:
        return MediaKind::artist;
    case IntentMediaItemType::movie:
        return MediaKind::movie;
    case IntentMediaItemType::unknown:
        break;
    }
    return MediaKind::unknown;
}

PlayMediaItem PlayMediaItem::decode(const json::Decoder& decoder) {
    const auto keyed = decoder.keyed();
    PlayMediaItem item;
    item.identifier = keyed.decode<std::string>("identifier");
    // type is read through withMember, so a bad kind name fails at that member.
    keyed.withMember("type", [&](const json::Decoder& type) { item.type = decodeKind(type); });
    item.title = keyed.decodeIfPresent<std::string>("title");
    return item;
}

void PlayMediaItem::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encode("identifier", identifier);
    keyed.encode("type", std::string(mediaKindName(type)));
    keyed.encodeIfPresent("title", title);
}

MediaSearch MediaSearch::decode(const json::Decoder& decoder) {
    const auto keyed = decoder.keyed();
    MediaSearch search;
    keyed.withMember("mediaType", [&](const json::Decoder& type) { search.mediaType = decodeKind(type); });
    search.mediaName = keyed.decodeIfPresent<std::string>("mediaName");
    search.albumName = keyed.decodeIfPresent<std::string>("albumName");
    search.artistName = keyed.decodeIfPresent<std::string>("artistName");
    return search;
}

void MediaSearch::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encode("mediaType", std::string(mediaKindName(mediaType)));
    keyed.encodeIfPresent("mediaName", mediaName);
    keyed.encodeIfPresent("albumName", albumName);
    keyed.encodeIfPresent("artistName", artistName);
}

PlayMediaIntent PlayMediaIntent::decode(const json::Decoder& decoder) {
    const auto keyed = decoder.keyed();
    PlayMediaIntent intent;
    keyed.withMember("mediaItems", [&](const json::Decoder& items) {
        // The count is checked on the raw array before any element is decoded, so an oversized
        // list fails without decoding its items; a value that is not an array passes this check.
        if (items.value().is_array() && items.value().size() > kMaxMediaItems)
            items.fail(json::DecodingError::Kind::dataCorrupted, "too many media items");
        intent.mediaItems = items.decode<std::vector<PlayMediaItem>>();
    });
    intent.mediaSearch = keyed.decodeIfPresent<MediaSearch>("mediaSearch");
    return intent;
}

void PlayMediaIntent::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    // An empty item list writes no mediaItems member at all.
    if (!mediaItems.empty())
        keyed.encode("mediaItems", mediaItems);
    keyed.encodeIfPresent("mediaSearch", mediaSearch);
}

} // namespace quro
