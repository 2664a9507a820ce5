// The playback state of the application's player as the watch receives it: the event, and for a loaded
// file the current queue entry and the whole queue.
//
// The entry and the queue travel as JSON texts inside this payload's own JSON, so the watch
// decodes twice. JSON: an object with "playerEvent" (the event's raw value; always written,
// required when read) and "currentItemJson", "currentPlayQueueJson" (strings; written only when
// present, missing or null read as none, another kind of value fails the payload).
#pragma once

#include "QuroKitModel/MediaItem.h"
#include "platform/Json.h"
#include "playback/PlayerEvent.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro {

class WCPlaybackStateUpdateData {
public:
    /// `currentItemJson` is `MediaItem::toJson` of the entry, `currentPlayQueueJson`
    /// `MediaItem::mediaItemsToJson` of the list; each is none when its input is none (a null
    /// entry counts as none) or does not encode.
    explicit WCPlaybackStateUpdateData(
        PlayerEvent playerEvent, const std::shared_ptr<MediaItem>& currentItem = nullptr,
        const std::optional<std::vector<std::shared_ptr<MediaItem>>>& currentPlayQueue = std::nullopt);

    PlayerEvent playerEvent() const { return playerEvent_; }
    const std::optional<std::string>& currentItemJson() const { return currentItemJson_; }
    const std::optional<std::string>& currentPlayQueueJson() const { return currentPlayQueueJson_; }

    /// The entry read back from `currentItemJson`, a new object; null when there is no text or it
    /// does not read.
    std::shared_ptr<MediaItem> currentItem() const;
    /// The queue read back from `currentPlayQueueJson`; none when there is no text or it does not
    /// read.
    std::optional<std::vector<std::shared_ptr<MediaItem>>> currentPlayQueue() const;

    bool operator==(const WCPlaybackStateUpdateData&) const = default;

    static WCPlaybackStateUpdateData decode(const json::Decoder& decoder);
    void encode(json::Encoder& encoder) const;

private:
    struct Texts {};
    WCPlaybackStateUpdateData(Texts, PlayerEvent playerEvent, std::optional<std::string> currentItemJson,
                              std::optional<std::string> currentPlayQueueJson);

    PlayerEvent playerEvent_;
    std::optional<std::string> currentItemJson_;
    std::optional<std::string> currentPlayQueueJson_;
};

} // namespace quro
