// The body of the playback stopped report.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/PlaybackReportingInfo.h"
#include "QuroKitModel/QueueItem.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro {

/// A plain value; the library item `Item` points to is shared, not copied. Coded by the same
/// rules as PlaybackProgressInfo.
struct PlaybackStopInfo {
    std::optional<std::vector<QueueItem>> NowPlayingQueue;
    std::optional<std::string> PlaylistItemId;
    std::int64_t PlaylistIndex = 0;
    std::int64_t PlaylistLength = 0;
    std::shared_ptr<BaseItemDto> Item;
    std::string ItemId;
    std::optional<std::string> SessionId;
    std::string MediaSourceId;
    std::optional<Ticks> PositionTicks;
    std::optional<std::string> LiveStreamId;
    std::string PlaySessionId;
    std::optional<bool> Failed;
    std::optional<std::string> NextMediaType;

    /// Every other field starts as none.
    PlaybackStopInfo(std::int64_t PlaylistIndex, std::int64_t PlaylistLength, std::string ItemId,
                     std::string MediaSourceId, std::string PlaySessionId);

    static PlaybackStopInfo decode(const json::Decoder& decoder);
    void encode(json::Encoder& encoder) const;

private:
    PlaybackStopInfo() = default;
};

} // namespace quro
