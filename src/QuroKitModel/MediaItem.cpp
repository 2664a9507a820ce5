/*
 * Implements a playback-queue entry: resolving its path against Documents, guarding its changeable
 * fields with a mutex, issuing process-wide play session ids, and JSON coding. The four text
 * helpers wrap `json::encode`/`json::decode` and turn any std::exception into none. `decode` reads
 * the keys in order and builds through the private constructor that carries `itemJson`. The
 * shared_ptr `Coder` allocates with `new` because an entry cannot be copied. `encode` reads
 * `itemJson` through its locked getter.
 */
#include "QuroKitModel/MediaItem.h"

#include "QuroKitModel/BaseItemDto.h"
#include "platform/DataRoot.h"
#include "platform/PathResolver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

namespace quro {

namespace {

// Seeded once, at first call, with the seconds since the Unix epoch; static initialisation is
// thread-safe, and the atomic gives concurrent callers distinct values.
std::atomic<std::int64_t>& localPlaySessionCounter() {
    static std::atomic<std::int64_t> counter{
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()};
    return counter;
}

} // namespace

// Delegates with no `itemJson`, so a new entry has no library item text.
MediaItem::MediaItem(std::string path, std::string title, std::string album, std::string artist,
                     std::string coverURL, std::string serverId, std::string itemId,
                     std::string playlistItemId)
    : MediaItem(std::move(path), std::move(title), std::move(album), std::move(artist), std::move(coverURL),
                std::move(serverId), std::move(itemId), std::move(playlistItemId), std::nullopt) {}

MediaItem::MediaItem(std::string path, std::string title, std::string album, std::string artist,
                     std::string coverURL, std::string serverId, std::string itemId,
                     std::string playlistItemId, std::optional<std::string> itemJson)
    : localPath_(std::move(path))
    , title_(std::move(title))
    , album_(std::move(album))
    , artist_(std::move(artist))
    , coverUrl_(std::move(coverURL))
    , itemId_(std::move(itemId))
    , serverId_(std::move(serverId))
    , playlistItemId_(std::move(playlistItemId))
    , itemJson_(std::move(itemJson)) {}

// An empty path, or one not starting with "/", is returned as stored. Example: "/Music/a.mp3"
// outside Documents has its leading slashes dropped to resolve "Music/a.mp3"; on success the
// result is the Documents base followed by the stored "/Music/a.mp3", and on failure it is the
// empty string.
std::string MediaItem::path() const {
    if (localPath_.empty() || localPath_.front() != '/')
        return localPath_;
    const platform::PathResolver documents(platform::DataRoot::documents());
    if (documents.contains(localPath_))
        return localPath_;
    // Anything else that begins with "/" names a file below Documents, and must stay there.
    std::string_view relative = localPath_;
    // `find_first_not_of` gives npos for an all-slash path such as "///"; `min` clamps it, so the
    // view simply becomes empty.
    relative.remove_prefix(std::min(relative.find_first_not_of('/'), relative.size()));
    if (!documents.resolve(relative))
        return {};
    return documents.base().string() + localPath_;
}

std::optional<std::string> MediaItem::itemJson() const {
    // Returns a copy made under the lock, so the caller never holds a reference into guarded
    // state.
    std::lock_guard lock(mutex_);
    return itemJson_;
}

void MediaItem::setItemJson(std::optional<std::string> itemJson) {
    std::lock_guard lock(mutex_);
    itemJson_ = std::move(itemJson);
}

std::optional<std::string> MediaItem::openedPlaySessionId() const {
    std::lock_guard lock(mutex_);
    return openedPlaySessionId_;
}

void MediaItem::setOpenedPlaySessionId(std::string playSessionId) {
    std::lock_guard lock(mutex_);
    openedPlaySessionId_ = std::move(playSessionId);
}

std::shared_ptr<const MediaItem::Image> MediaItem::CoverArt() const {
    std::lock_guard lock(mutex_);
    // The image is const, so the shared_ptr copy can be used after the lock is released.
    return coverArt_;
}

void MediaItem::setCoverArt(std::shared_ptr<const Image> image) {
    std::lock_guard lock(mutex_);
    coverArt_ = std::move(image);
}

std::shared_ptr<BaseItemDto> MediaItem::libraryItem() const {
    // The text is copied under the lock and decoded outside it; each call builds a new object.
    const auto text = itemJson();
    if (!text)
        return nullptr;
    return BaseItemDto::fromJson(*text);
}

std::string MediaItem::localPlaySessionId() const {
    // `fetch_add` returns the previous value, so the `+ 1` makes the first id the seed plus one: a
    // seed of 1000 gives "local-1001", and the next call gives "local-1002".
    return "local-" + std::to_string(localPlaySessionCounter().fetch_add(1) + 1);
}

std::optional<std::string> MediaItem::toJson() const {
    try {
        return json::encode(*this);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::shared_ptr<MediaItem> MediaItem::fromJson(std::string_view json) {
    try {
        return json::decode<std::shared_ptr<MediaItem>>(json);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::optional<std::string> MediaItem::mediaItemsToJson(const std::vector<std::shared_ptr<MediaItem>>& items) {
    try {
        // A null entry anywhere in the list makes the `Coder` throw, so the whole list gives none.
        return json::encode(items);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::shared_ptr<MediaItem>>> MediaItem::mediaItemsFromJson(std::string_view json) {
    try {
        return json::decode<std::vector<std::shared_ptr<MediaItem>>>(json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

MediaItem MediaItem::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    // Read in coding order, so that the first bad key is the one reported.
    auto path = keyed.decode<std::string>("Path");
    auto title = keyed.decode<std::string>("Title");
    auto album = keyed.decode<std::string>("Album");
    auto artist = keyed.decode<std::string>("Artist");
    auto coverUrl = keyed.decode<std::string>("CoverUrl");
    auto itemId = keyed.decode<std::string>("ItemId");
    auto serverId = keyed.decode<std::string>("ServerId");
    auto playlistItemId = keyed.decode<std::string>("PlaylistItemId");
    // Optional: a missing or null key gives none instead of throwing.
    auto itemJson = keyed.decodeIfPresent<std::string>("ItemJson");
    return MediaItem(std::move(path), std::move(title), std::move(album), std::move(artist),
                     std::move(coverUrl), std::move(serverId), std::move(itemId), std::move(playlistItemId),
                     std::move(itemJson));
}

void MediaItem::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encode("Path", localPath_);
    keyed.encode("Title", title_);
    keyed.encode("Album", album_);
    keyed.encode("Artist", artist_);
    keyed.encode("CoverUrl", coverUrl_);
    keyed.encode("ItemId", itemId_);
    keyed.encode("ServerId", serverId_);
    keyed.encode("PlaylistItemId", playlistItemId_);
    // Read through the locked getter, because `itemJson` can change on another thread while the
    // entry is being encoded.
    keyed.encodeIfPresent("ItemJson", itemJson());
}

namespace json {

std::shared_ptr<MediaItem> Coder<std::shared_ptr<MediaItem>>::decode(const Decoder& decoder) {
    // Built in place: an entry is an identity and neither copies nor moves.
    return std::shared_ptr<MediaItem>(new MediaItem(MediaItem::decode(decoder)));
}

void Coder<std::shared_ptr<MediaItem>>::encode(Encoder& encoder, const std::shared_ptr<MediaItem>& item) {
    // A hole in an entry list fails the whole encode instead of being skipped.
    if (!item)
        throw EncodingError("a queue entry list holds no entry at one place");
    item->encode(encoder);
}

} // namespace json
} // namespace quro
