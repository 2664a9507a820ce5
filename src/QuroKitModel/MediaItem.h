// One entry of a playback queue: where its media is, what to show for it, and the identifiers that
// tie it to the server's library.
//
// An entry is a reference object (share it as std::shared_ptr<MediaItem>; two entries are the same
// only when they are the same object). The eight strings are fixed at construction and may be read
// from any thread; `itemJson`, `CoverArt` and `openedPlaySessionId` change afterwards and are
// guarded by the entry.
//
// JSON form, one object per entry: "Path" (the stored, unresolved path), "Title", "Album",
// "Artist", "CoverUrl", "ItemId", "ServerId", "PlaylistItemId" (required strings, always written)
// and "ItemJson" (a string holding the library item's JSON text; written only when set, read as
// none when missing or null). A list is a JSON array of such objects and fails at its first bad
// element. `CoverArt` is never coded. The four text operations turn every failure into none and
// log nothing.
#pragma once

#include "platform/Json.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

class BaseItemDto;

class MediaItem {
public:
    /// Artwork held for the entry in memory: the encoded image file (PNG, JPEG, ...).
    using Image = std::vector<std::uint8_t>;

    /// Stored unchanged; note that `serverId` comes before `itemId` here, unlike the field order.
    MediaItem(std::string path, std::string title, std::string album, std::string artist,
              std::string coverURL, std::string serverId, std::string itemId, std::string playlistItemId);

    MediaItem(const MediaItem&) = delete;
    MediaItem& operator=(const MediaItem&) = delete;

    /// Where to play from, computed on every read:
    /// - a path that does not begin with "/" (a stream address, a relative name) as it is;
    /// - an absolute path that lies inside Documents (whole components, symbolic links followed)
    ///   as it is;
    /// - any other path beginning with "/" is an offline file relative to Documents: Documents
    ///   followed by the path. When that would leave Documents (a ".." component, a NUL, a
    ///   symbolic link pointing out) the answer is the empty string, which plays nothing.
    std::string path() const;

    const std::string& title() const { return title_; }
    const std::string& album() const { return album_; }
    const std::string& artist() const { return artist_; }
    const std::string& coverUrl() const { return coverUrl_; }
    const std::string& itemId() const { return itemId_; }
    const std::string& serverId() const { return serverId_; }
    const std::string& playlistItemId() const { return playlistItemId_; }

    /// The JSON text of the library item, or none.
    std::optional<std::string> itemJson() const;
    void setItemJson(std::optional<std::string> itemJson);

    /// The play session opened for a stream entry whose address names none, once it came to
    /// play; none before. Not coded.
    std::optional<std::string> openedPlaySessionId() const;
    void setOpenedPlaySessionId(std::string playSessionId);

    /// None at construction and after decoding.
    std::shared_ptr<const Image> CoverArt() const;
    void setCoverArt(std::shared_ptr<const Image> image);

    /// `itemJson` decoded as a detached library item, a new object on every read; none when there
    /// is no text or it does not decode.
    std::shared_ptr<BaseItemDto> libraryItem() const;

    /// "local-" followed by a process-wide counter that starts at the Unix time of its first use
    /// and grows by one on every read, of whichever entry and from whichever thread: no two reads
    /// in a process give the same id.
    std::string localPlaySessionId() const;

    std::optional<std::string> toJson() const;
    static std::shared_ptr<MediaItem> fromJson(std::string_view json);
    static std::optional<std::string> mediaItemsToJson(const std::vector<std::shared_ptr<MediaItem>>& items);
    static std::optional<std::vector<std::shared_ptr<MediaItem>>> mediaItemsFromJson(std::string_view json);

    /// Throws json::DecodingError; see the JSON form above.
    static MediaItem decode(const json::Decoder& decoder);
    void encode(json::Encoder& encoder) const;

private:
    MediaItem(std::string path, std::string title, std::string album, std::string artist,
              std::string coverURL, std::string serverId, std::string itemId, std::string playlistItemId,
              std::optional<std::string> itemJson);

    const std::string localPath_;
    const std::string title_;
    const std::string album_;
    const std::string artist_;
    const std::string coverUrl_;
    const std::string itemId_;
    const std::string serverId_;
    const std::string playlistItemId_;

    mutable std::mutex mutex_;
    std::optional<std::string> itemJson_;
    std::shared_ptr<const Image> coverArt_;
    std::optional<std::string> openedPlaySessionId_;
};

namespace json {

/// Lists of entries are lists of shared entries.
template <> struct Coder<std::shared_ptr<MediaItem>> {
    static std::shared_ptr<MediaItem> decode(const Decoder& decoder);
    static void encode(Encoder& encoder, const std::shared_ptr<MediaItem>& item);
};

} // namespace json
} // namespace quro
