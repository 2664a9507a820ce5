// One library item that the offline sync has taken onto the device: a media file that is queued,
// being downloaded or downloaded, or a folder or parent record kept without a file so that the
// downloaded items can be browsed. It points to its full library item record.
//
// A record of the offline store's context ("LocalItem" rows). Shared as std::shared_ptr<LocalItem>;
// read and written only on the main thread (or inside the controller's perform blocks). Setting a
// field of a record that belongs to a context marks it changed there, so that queries see the
// change before it is saved and `saveContext` writes it.
//
// JSON: "ItemId" (required), "LocalPath", "ServerId" (optional), "Status" (a status name or a
// number, written as its number), "SyncGuid", "SyncJobItemId" (32-bit numbers, 0 when missing,
// always written), "Item" (required, the library item object). Reading needs a decoder from
// `OfflineDataController::makeDecoder`: without one it throws MessageError "managedObjectContextKey
// missing from decoder" and creates nothing; any other failure throws json::DecodingError and leaves
// nothing behind in the context (neither the record nor its item).
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/FetchRequest.h"
#include "QuroKitModel/StoredObjectState.h"
#include "QuroKitModel/SyncJobStatus.h"
#include "platform/Json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

class LocalItem : public std::enable_shared_from_this<LocalItem> {
public:
    /// The error text when the decoder carries no store context.
    static constexpr std::string_view missingContextMessage = "managedObjectContextKey missing from decoder";
    static constexpr std::string_view entityName = "LocalItem";

    /// A request for every record: no predicate, no limit.
    static FetchRequest<LocalItem> fetchRequest() { return {std::string(entityName), std::nullopt, std::nullopt}; }

    /// A detached record with every field at its default (status `Queued`).
    LocalItem() = default;
    LocalItem(const LocalItem&) = delete;
    LocalItem& operator=(const LocalItem&) = delete;

    /// The library item's id as the server gives it.
    const std::string& itemId() const { return itemId_; }
    void setItemId(std::string itemId);
    /// Where the media file lies, relative to Documents; none for folder and parent records.
    const std::optional<std::string>& localPath() const { return localPath_; }
    void setLocalPath(std::optional<std::string> localPath);
    const std::optional<std::string>& serverId() const { return serverId_; }
    void setServerId(std::optional<std::string> serverId);
    /// The download state; stored as its 16-bit number, which may lie outside the named cases.
    SyncJobStatus status() const { return status_; }
    void setStatus(SyncJobStatus status);
    /// A number that only the page sets and reads.
    std::int32_t syncGuid() const { return syncGuid_; }
    void setSyncGuid(std::int32_t syncGuid);
    /// The server's sync job item the download came from; 0 when none.
    std::int32_t syncJobItemId() const { return syncJobItemId_; }
    void setSyncJobItemId(std::int32_t syncJobItemId);
    /// The library item record; setting a detached item on a stored record brings the item into the
    /// same context.
    const std::shared_ptr<BaseItemDto>& item() const { return item_; }
    void setItem(std::shared_ptr<BaseItemDto> item);

    /// Reads a record into the decoder's context. Throws MessageError or json::DecodingError.
    static std::shared_ptr<LocalItem> decode(const json::Decoder& decoder);
    /// Throws json::EncodingError (a missing item, a non-finite number in it).
    void encode(json::Encoder& encoder) const;

    const StoredObjectState& storeState() const { return state_; }

private:
    friend class OfflineStoreContext;
    void noteChanged();
    void decodeFields(const json::KeyedDecoder& keyed);

    std::string itemId_;
    std::optional<std::string> localPath_;
    std::optional<std::string> serverId_;
    SyncJobStatus status_ = SyncJobStatus::Queued;
    std::int32_t syncGuid_ = 0;
    std::int32_t syncJobItemId_ = 0;
    std::shared_ptr<BaseItemDto> item_;
    StoredObjectState state_;
};

namespace json {
template <> struct Coder<std::shared_ptr<LocalItem>> {
    static std::shared_ptr<LocalItem> decode(const Decoder& decoder) { return LocalItem::decode(decoder); }
    static void encode(Encoder& encoder, const std::shared_ptr<LocalItem>& record);
};
} // namespace json

} // namespace quro
