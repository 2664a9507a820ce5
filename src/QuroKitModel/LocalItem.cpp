/*
 * Implements `LocalItem`'s setters, its JSON coding and its tie to the offline store context. Each
 * setter stores the field, then calls `noteChanged`, which tells the owning context only when the
 * record has an object id and the context is still alive. `decode` takes the store context from
 * the decoder's user info, inserts the new record before any field is read, and on failure reports
 * it through `decodingFailed` before rethrowing. `encode` writes the plain fields, then the
 * library item as a nested object built by its `encodeFields`.
 */
#include "QuroKitModel/LocalItem.h"

#include "QuroKitModel/OfflineStoreContext.h"
#include "platform/MessageError.h"


namespace quro {

namespace {

// Gives null when the key is missing, when the value is not a `shared_ptr<ManagedObjectContext>`
// (the pointer form of `any_cast` returns null instead of throwing), or when the context is not an
// `OfflineStoreContext`.
std::shared_ptr<OfflineStoreContext> carriedContext(const json::Decoder& decoder) {
    const auto& userInfo = decoder.options().userInfo;
    auto found = userInfo.find(CodingUserInfoKey::managedObjectContext);
    if (found == userInfo.end())
        return nullptr;
    auto carried = std::any_cast<std::shared_ptr<ManagedObjectContext>>(&found->second);
    return carried ? std::dynamic_pointer_cast<OfflineStoreContext>(*carried) : nullptr;
}

} // namespace

void LocalItem::noteChanged() {
    // Only a saved record has changes to note; a new one is written whole.
    if (!state_.objectId)
        return;
    // The context is held weakly; once it is gone, `lock` gives null and nothing is noted.
    if (auto context = state_.context.lock())
        context->noteChanged(shared_from_this());
}

void LocalItem::setItemId(std::string itemId) {
    itemId_ = std::move(itemId);
    noteChanged();
}

void LocalItem::setLocalPath(std::optional<std::string> localPath) {
    localPath_ = std::move(localPath);
    noteChanged();
}

void LocalItem::setServerId(std::optional<std::string> serverId) {
    serverId_ = std::move(serverId);
    noteChanged();
}

void LocalItem::setStatus(SyncJobStatus status) {
    status_ = status;
    noteChanged();
}

void LocalItem::setSyncGuid(std::int32_t syncGuid) {
    syncGuid_ = syncGuid;
    noteChanged();
}

void LocalItem::setSyncJobItemId(std::int32_t syncJobItemId) {
    syncJobItemId_ = syncJobItemId;
    noteChanged();
}

void LocalItem::setItem(std::shared_ptr<BaseItemDto> item) {
    item_ = std::move(item);
    // Only a non-null, detached item is inserted, and only while the context lives. This happens
    // before `noteChanged`, so the context knows the item by the time the change is noted.
    if (auto context = state_.context.lock(); context && item_ && item_->isDetached())
        context->insert(item_);
    noteChanged();
}

std::shared_ptr<LocalItem> LocalItem::decode(const json::Decoder& decoder) {
    auto context = carriedContext(decoder);
    if (!context)
        throw MessageError(std::string(missingContextMessage));
    auto localItem = std::make_shared<LocalItem>();
    // The record enters the context before its fields are read; the catch below then hands it back
    // through `decodingFailed`.
    context->insert(localItem);
    try {
        localItem->decodeFields(decoder.keyed());
    } catch (...) {
        // Catches every exception type, then rethrows the original so the caller sees the real
        // error.
        context->decodingFailed(localItem);
        throw;
    }
    return localItem;
}

void LocalItem::decodeFields(const json::KeyedDecoder& keyed) {
    // Fields are set directly: the record is new in its context, not a change of a saved one.
    itemId_ = keyed.decode<std::string>("ItemId");
    localPath_ = keyed.decodeIfPresent<std::string>("LocalPath");
    serverId_ = keyed.decodeIfPresent<std::string>("ServerId");
    // Missing values fall back to the same defaults a new record has.
    status_ = keyed.decodeIfPresent<SyncJobStatus>("Status").value_or(SyncJobStatus::Queued);
    syncGuid_ = keyed.decodeIfPresent<std::int32_t>("SyncGuid").value_or(0);
    syncJobItemId_ = keyed.decodeIfPresent<std::int32_t>("SyncJobItemId").value_or(0);
    item_ = keyed.decode<std::shared_ptr<BaseItemDto>>("Item");
}

void LocalItem::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encode("ItemId", itemId_);
    keyed.encodeIfPresent("LocalPath", localPath_);
    keyed.encodeIfPresent("ServerId", serverId_);
    keyed.encode("Status", status_);
    keyed.encode("SyncGuid", syncGuid_);
    keyed.encode("SyncJobItemId", syncJobItemId_);
    // The check comes after the other keys are written, so a throw leaves them already in the
    // encoder.
    if (!item_)
        throw json::EncodingError("unable to encode a LocalItem without its item");
    json::Value object = json::Value::object();
    // The item is encoded into a separate object with the same options, then stored under "Item"
    // as a single value.
    json::KeyedEncoder itemKeyed(object, encoder.options());
    item_->encodeFields(itemKeyed);
    keyed.encode("Item", object);
}

void json::Coder<std::shared_ptr<LocalItem>>::encode(Encoder& encoder, const std::shared_ptr<LocalItem>& record) {
    // A null record throws rather than being dereferenced.
    if (!record)
        throw EncodingError("unable to encode a missing LocalItem");
    record->encode(encoder);
}

} // namespace quro
