// One playback report of a downloaded item that was not sent to the server and waits for the next
// sync, which posts all of them and then deletes them.
//
// A record of the offline store's context ("OfflineAction" rows), under the same rules as
// LocalItem.h: shared by pointer, used on the main thread, setters mark a stored record changed.
//
// JSON: "Date" (optional; by the coder's date strategy, by default seconds since 2001-01-01),
// "ItemId", "ServerId", "UserId" (optional texts), "PositionTicks" (required number), "Type"
// (required 16-bit integer). Reading needs a decoder from `OfflineDataController::makeDecoder`:
// without one it throws MessageError with `missingContextMessage` and creates nothing; any other
// failure throws json::DecodingError and leaves nothing behind in the context.
#pragma once

#include "QuroKitModel/FetchRequest.h"
#include "QuroKitModel/StoredObjectState.h"
#include "platform/Date.h"
#include "platform/Json.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

class OfflineAction : public std::enable_shared_from_this<OfflineAction> {
public:
    static constexpr std::string_view missingContextMessage =
        "Failed to decode OfflineAction. Did you forget to set CodingUserInfoKey.managedObjectContext?";
    static constexpr std::string_view entityName = "OfflineAction";

    /// A request for every record: no predicate, no limit.
    static FetchRequest<OfflineAction> fetchRequest() { return {std::string(entityName), std::nullopt, std::nullopt}; }

    OfflineAction() = default;
    OfflineAction(const OfflineAction&) = delete;
    OfflineAction& operator=(const OfflineAction&) = delete;

    /// When the report was made.
    const std::optional<platform::Date>& date() const { return date_; }
    void setDate(std::optional<platform::Date> date);
    const std::optional<std::string>& itemId() const { return itemId_; }
    void setItemId(std::optional<std::string> itemId);
    const std::optional<std::string>& serverId() const { return serverId_; }
    void setServerId(std::optional<std::string> serverId);
    /// The playback position in ticks of 100 ns.
    double positionTicks() const { return positionTicks_; }
    void setPositionTicks(double positionTicks);
    /// The kind of action; 0 for the playback stops the offline-aware client stores.
    std::int16_t type() const { return type_; }
    void setType(std::int16_t type);
    const std::optional<std::string>& userId() const { return userId_; }
    void setUserId(std::optional<std::string> userId);

    /// Reads a record into the decoder's context. Throws MessageError or json::DecodingError.
    static std::shared_ptr<OfflineAction> decode(const json::Decoder& decoder);
    /// Throws json::EncodingError (a non-finite number).
    void encode(json::Encoder& encoder) const;

    const StoredObjectState& storeState() const { return state_; }

private:
    friend class OfflineStoreContext;
    void noteChanged();
    void decodeFields(const json::KeyedDecoder& keyed);

    std::optional<platform::Date> date_;
    std::optional<std::string> itemId_;
    std::optional<std::string> serverId_;
    double positionTicks_ = 0;
    std::int16_t type_ = 0;
    std::optional<std::string> userId_;
    StoredObjectState state_;
};

namespace json {
template <> struct Coder<std::shared_ptr<OfflineAction>> {
    static std::shared_ptr<OfflineAction> decode(const Decoder& decoder) { return OfflineAction::decode(decoder); }
    static void encode(Encoder& encoder, const std::shared_ptr<OfflineAction>& record);
};
} // namespace json

} // namespace quro
