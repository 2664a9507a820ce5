// A request to play something from the library, as a voice assistant hands it over: the media
// items it names (resolved to media identifiers) or the search that is to find them.
//
// JSON (the form quro-voice hands to the application): {"mediaItems": [{"identifier": "<server
// id>/<item id>", "type": "song", "title": "..."}], "mediaSearch": {"mediaType": "album",
// "mediaName": "...", "albumName": "...", "artistName": "..."}}; every member optional, "type" and
// "mediaType" one of the kind names below. Read strictly, at most kMaxMediaItems items; artwork
// never travels (its URL carries the server's token).
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "platform/Json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

/// The assistant's media types that this system tells apart.
enum class MediaKind { unknown, song, album, artist, movie, music };

std::string_view mediaKindName(MediaKind kind);
std::optional<MediaKind> mediaKindFromName(std::string_view name);
/// By the item's type, as the voice media items of library items are typed.
MediaKind mediaKindOf(const BaseItemDto& item);

struct PlayMediaItem {
    std::string identifier;
    MediaKind type = MediaKind::unknown;
    std::optional<std::string> title;

    bool operator==(const PlayMediaItem&) const = default;
    static PlayMediaItem decode(const json::Decoder& decoder);
    void encode(json::Encoder& encoder) const;
};

struct MediaSearch {
    MediaKind mediaType = MediaKind::unknown;
    std::optional<std::string> mediaName;
    std::optional<std::string> albumName;
    std::optional<std::string> artistName;

    bool operator==(const MediaSearch&) const = default;
    static MediaSearch decode(const json::Decoder& decoder);
    void encode(json::Encoder& encoder) const;
};

struct PlayMediaIntent {
    static constexpr std::size_t kMaxMediaItems = 100;

    std::vector<PlayMediaItem> mediaItems;
    std::optional<MediaSearch> mediaSearch;

    bool operator==(const PlayMediaIntent&) const = default;
    /// Throws json::DecodingError, also for more than kMaxMediaItems items.
    static PlayMediaIntent decode(const json::Decoder& decoder);
    void encode(json::Encoder& encoder) const;
};

} // namespace quro
