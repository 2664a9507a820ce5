// The playback payload of a watch message. One record serves three uses, each with its own
// constructor: library items to play from a start index, a player command, or the application's
// playback state.
//
// JSON: an object with "items" (an array of library items), "startIndex" (a signed 64-bit
// integer), "command" (a player command object) and "playbackState". "startIndex" is always
// written and required when read; the others are written only when present and read as none when
// missing or null. A present member that does not read (one bad item, an unknown command or
// event, a fraction for "startIndex") fails the whole payload. Items read here are detached
// records, never entries of the offline store.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitWatchConnectivity/WCPlaybackStateUpdateData.h"
#include "platform/Json.h"
#include "playback/PlayerCommandWrapper.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quro {

class WCPlaybackData {
public:
    using Items = std::vector<std::shared_ptr<BaseItemDto>>;

    /// Items to play, from the entry at `startIndex`.
    WCPlaybackData(Items items, std::int64_t startIndex);
    /// A player command; `startIndex` 0.
    explicit WCPlaybackData(PlayerCommandWrapper command);
    /// The player's state; `startIndex` 0.
    explicit WCPlaybackData(WCPlaybackStateUpdateData playbackState);

    /// The items share their objects with the record they came from.
    const std::optional<Items>& items() const { return items_; }
    std::int64_t startIndex() const { return startIndex_; }
    const std::optional<PlayerCommandWrapper>& command() const { return command_; }
    const std::optional<WCPlaybackStateUpdateData>& playbackState() const { return playbackState_; }

    static WCPlaybackData decode(const json::Decoder& decoder);
    /// Throws json::EncodingError for a null item or one that JSON cannot carry.
    void encode(json::Encoder& encoder) const;

private:
    WCPlaybackData(std::optional<Items> items, std::int64_t startIndex, std::optional<PlayerCommandWrapper> command,
                   std::optional<WCPlaybackStateUpdateData> playbackState);

    std::optional<Items> items_;
    std::int64_t startIndex_ = 0;
    std::optional<PlayerCommandWrapper> command_;
    std::optional<WCPlaybackStateUpdateData> playbackState_;
};

} // namespace quro
