// The body of the playback start and progress reports.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/PlayMethod.h"
#include "QuroKitModel/PlaybackReportingInfo.h"
#include "QuroKitModel/ProgressEvent.h"
#include "QuroKitModel/QueueItem.h"
#include "QuroKitModel/RepeatMode.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro {

/// A plain value; the library item `Item` points to is shared, not copied.
///
/// Encoding writes every non-optional field and each optional one that holds a value (never
/// null): booleans as JSON booleans, integers and ticks as JSON integers, `PlaybackRate` as a
/// number, the enumerations as their raw strings, `Item` as a library item object and
/// `NowPlayingQueue` as an array of queue items. A non-finite `PlaybackRate` fails the encoding
/// with json::EncodingError. Decoding mirrors it strictly: a non-optional key that is missing,
/// null or of another kind fails the record, and so does an unknown enumeration string.
struct PlaybackProgressInfo {
    bool CanSeek = false;
    std::shared_ptr<BaseItemDto> Item;
    std::optional<std::vector<QueueItem>> NowPlayingQueue;
    std::optional<std::string> PlaylistItemId;
    std::string ItemId;
    std::optional<std::string> SessionId;
    std::string MediaSourceId;
    std::optional<std::int64_t> AudioStreamIndex;
    std::optional<std::int64_t> SubtitleStreamIndex;
    bool IsPaused = false;
    std::int64_t PlaylistIndex = 0;
    std::int64_t PlaylistLength = 0;
    bool IsMuted = false;
    std::optional<Ticks> PositionTicks;
    std::optional<Ticks> RunTimeTicks;
    std::optional<Ticks> PlaybackStartTimeTicks;
    std::optional<std::int64_t> VolumeLevel;
    std::optional<std::int64_t> Brightness;
    std::optional<std::string> AspectRatio;
    ProgressEvent EventName = ProgressEvent::StateChange;
    std::optional<quro::PlayMethod> PlayMethod;
    std::optional<std::string> LiveStreamId;
    std::string PlaySessionId;
    quro::RepeatMode RepeatMode = quro::RepeatMode::RepeatNone;
    std::int64_t SubtitleOffset = 0;
    double PlaybackRate = 1.0;
    std::optional<std::vector<std::string>> PlaylistItemIds;

    /// Every other field starts as none, `EventName` as StateChange, `PlaybackRate` as 1.0.
    PlaybackProgressInfo(bool CanSeek, std::string ItemId, std::string MediaSourceId, bool IsPaused,
                         std::int64_t PlaylistIndex, std::int64_t PlaylistLength, bool IsMuted,
                         std::string PlaySessionId, quro::RepeatMode RepeatMode, std::int64_t SubtitleOffset);

    /// The form the player event handling builds: `SubtitleOffset` starts as 0 and
    /// `PlaylistItemIds` takes the last argument.
    PlaybackProgressInfo(bool CanSeek, std::string ItemId, std::string MediaSourceId, bool IsPaused,
                         std::int64_t PlaylistIndex, std::int64_t PlaylistLength, bool IsMuted,
                         std::string PlaySessionId, quro::RepeatMode RepeatMode,
                         std::optional<std::vector<std::string>> PlaylistItemIds);

    static PlaybackProgressInfo decode(const json::Decoder& decoder);
    void encode(json::Encoder& encoder) const;

private:
    PlaybackProgressInfo() = default;
};

} // namespace quro
