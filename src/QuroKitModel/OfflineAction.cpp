/*
 * Holds the fields of one offline action. Each setter reports the change to the store context that
 * owns the record. The file also turns records into JSON and back. Decoding takes the context from
 * the decoder's user info and inserts the new record before reading its fields. On any failure it
 * tells the context and rethrows. The shared_ptr coder specialisation sends library JSON coding of
 * action pointers to these methods.
 */
#include "QuroKitModel/OfflineAction.h"

#include "QuroKitModel/OfflineStoreContext.h"
#include "platform/MessageError.h"

namespace quro {

void OfflineAction::noteChanged() {
    // The context is held weakly. A record in no context, or whose context is gone, only changes
    // its own field and sends no notice.
    if (auto context = state_.context.lock())
        context->noteChanged(shared_from_this());
}

void OfflineAction::setDate(std::optional<platform::Date> date) {
    date_ = date;
    noteChanged();
}

void OfflineAction::setItemId(std::optional<std::string> itemId) {
    itemId_ = std::move(itemId);
    noteChanged();
}

void OfflineAction::setServerId(std::optional<std::string> serverId) {
    serverId_ = std::move(serverId);
    noteChanged();
}

void OfflineAction::setPositionTicks(double positionTicks) {
    positionTicks_ = positionTicks;
    noteChanged();
}

void OfflineAction::setType(std::int16_t type) {
    type_ = type;
    noteChanged();
}

void OfflineAction::setUserId(std::optional<std::string> userId) {
    userId_ = std::move(userId);
    noteChanged();
}

std::shared_ptr<OfflineAction> OfflineAction::decode(const json::Decoder& decoder) {
    const auto& userInfo = decoder.options().userInfo;
    std::shared_ptr<OfflineStoreContext> context;
    // The context must be carried as exactly shared_ptr<ManagedObjectContext> inside the std::any.
    // Any other stored type, or a context that is not an OfflineStoreContext, leaves context null
    // and leads to the MessageError below.
    if (auto found = userInfo.find(CodingUserInfoKey::managedObjectContext); found != userInfo.end())
        if (auto carried = std::any_cast<std::shared_ptr<ManagedObjectContext>>(&found->second))
            context = std::dynamic_pointer_cast<OfflineStoreContext>(*carried);
    if (!context)
        throw MessageError(std::string(missingContextMessage));
    auto action = std::make_shared<OfflineAction>();
    // The record joins the context before its fields are read. decodeFields writes the members
    // directly rather than through the setters, so no change notice is sent per field.
    context->insert(action);
    try {
        action->decodeFields(decoder.keyed());
    } catch (...) {
        // Lets the context drop the half-read record. The bare throw then rethrows the original
        // exception unchanged.
        context->decodingFailed(action);
        throw;
    }
    return action;
}

void OfflineAction::decodeFields(const json::KeyedDecoder& keyed) {
    date_ = keyed.decodeIfPresent<platform::Date>("Date");
    itemId_ = keyed.decodeIfPresent<std::string>("ItemId");
    serverId_ = keyed.decodeIfPresent<std::string>("ServerId");
    // PositionTicks and Type are required: a missing key throws here and the record is discarded
    // through the catch above.
    positionTicks_ = keyed.decode<double>("PositionTicks");
    type_ = keyed.decode<std::int16_t>("Type");
    userId_ = keyed.decodeIfPresent<std::string>("UserId");
}

void OfflineAction::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encodeIfPresent("Date", date_);
    keyed.encodeIfPresent("ItemId", itemId_);
    keyed.encodeIfPresent("ServerId", serverId_);
    keyed.encode("PositionTicks", positionTicks_);
    keyed.encode("Type", type_);
    keyed.encodeIfPresent("UserId", userId_);
}

void json::Coder<std::shared_ptr<OfflineAction>>::encode(Encoder& encoder,
                                                        const std::shared_ptr<OfflineAction>& record) {
    // A null pointer fails as an EncodingError instead of being dereferenced.
    if (!record)
        throw EncodingError("unable to encode a missing OfflineAction");
    record->encode(encoder);
}

} // namespace quro
