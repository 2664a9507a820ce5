/*
 * Holds a player event together with the current entry and queue already encoded as JSON texts, so
 * this payload's own JSON carries them as strings. The public constructor encodes them once.
 * currentItem and currentPlayQueue decode the texts again on each call, and decode keeps received
 * texts as they are.
 */
#include "QuroKitWatchConnectivity/WCPlaybackStateUpdateData.h"

namespace quro {

// A null entry or absent queue leaves its text none; the optional results of toJson and
// mediaItemsToJson are stored as they come.
WCPlaybackStateUpdateData::WCPlaybackStateUpdateData(
    PlayerEvent playerEvent, const std::shared_ptr<MediaItem>& currentItem,
    const std::optional<std::vector<std::shared_ptr<MediaItem>>>& currentPlayQueue)
    : playerEvent_(playerEvent)
    , currentItemJson_(currentItem ? currentItem->toJson() : std::nullopt)
    , currentPlayQueueJson_(currentPlayQueue ? MediaItem::mediaItemsToJson(*currentPlayQueue) : std::nullopt) {}

// Used only by decode, so received texts are kept verbatim without a round trip through MediaItem.
WCPlaybackStateUpdateData::WCPlaybackStateUpdateData(Texts, PlayerEvent playerEvent,
                                                     std::optional<std::string> currentItemJson,
                                                     std::optional<std::string> currentPlayQueueJson)
    : playerEvent_(playerEvent)
    , currentItemJson_(std::move(currentItemJson))
    , currentPlayQueueJson_(std::move(currentPlayQueueJson)) {}

// Each call parses the text anew, so two calls give two distinct objects.
std::shared_ptr<MediaItem> WCPlaybackStateUpdateData::currentItem() const {
    return currentItemJson_ ? MediaItem::fromJson(*currentItemJson_) : nullptr;
}

std::optional<std::vector<std::shared_ptr<MediaItem>>> WCPlaybackStateUpdateData::currentPlayQueue() const {
    return currentPlayQueueJson_ ? MediaItem::mediaItemsFromJson(*currentPlayQueueJson_) : std::nullopt;
}

WCPlaybackStateUpdateData WCPlaybackStateUpdateData::decode(const json::Decoder& decoder) {
    const auto keyed = decoder.keyed();
    auto playerEvent = keyed.decode<PlayerEvent>("playerEvent");
    auto currentItemJson = keyed.decodeIfPresent<std::string>("currentItemJson");
    auto currentPlayQueueJson = keyed.decodeIfPresent<std::string>("currentPlayQueueJson");
    return WCPlaybackStateUpdateData(Texts{}, playerEvent, std::move(currentItemJson), std::move(currentPlayQueueJson));
}

void WCPlaybackStateUpdateData::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encode("playerEvent", playerEvent_);
    keyed.encodeIfPresent("currentItemJson", currentItemJson_);
    keyed.encodeIfPresent("currentPlayQueueJson", currentPlayQueueJson_);
}

} // namespace quro
