/*
 * Builds, decodes and encodes the stopped report body in the same pattern as the progress report.
 * A public constructor takes the five required fields, and decode fills the private default value.
 * Encode writes keys in the order decode reads them. `Item` is again a shared pointer handled
 * outside the optional helpers.
 */
#include "QuroKitModel/PlaybackStopInfo.h"

#include <utility>

namespace quro {

// The two integers come first here, unlike the progress constructor. The three ids share one
// string type, so passing them in the wrong order still compiles.
PlaybackStopInfo::PlaybackStopInfo(std::int64_t PlaylistIndex, std::int64_t PlaylistLength,
                                   std::string ItemId, std::string MediaSourceId, std::string PlaySessionId)
    : PlaylistIndex(PlaylistIndex)
    , PlaylistLength(PlaylistLength)
    , ItemId(std::move(ItemId))
    , MediaSourceId(std::move(MediaSourceId))
    , PlaySessionId(std::move(PlaySessionId)) {}

PlaybackStopInfo PlaybackStopInfo::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    PlaybackStopInfo info;
    info.NowPlayingQueue = keyed.decodeIfPresent<std::vector<QueueItem>>("NowPlayingQueue");
    info.PlaylistItemId = keyed.decodeIfPresent<std::string>("PlaylistItemId");
    info.PlaylistIndex = keyed.decode<std::int64_t>("PlaylistIndex");
    info.PlaylistLength = keyed.decode<std::int64_t>("PlaylistLength");
    // A missing key and a null value both end up as a null pointer.
    info.Item = keyed.decodeIfPresent<std::shared_ptr<BaseItemDto>>("Item").value_or(nullptr);
    info.ItemId = keyed.decode<std::string>("ItemId");
    info.SessionId = keyed.decodeIfPresent<std::string>("SessionId");
    info.MediaSourceId = keyed.decode<std::string>("MediaSourceId");
    info.PositionTicks = keyed.decodeIfPresent<Ticks>("PositionTicks");
    info.LiveStreamId = keyed.decodeIfPresent<std::string>("LiveStreamId");
    info.PlaySessionId = keyed.decode<std::string>("PlaySessionId");
    // Absent leaves none, which is distinct from false; encode writes the key back only when it is
    // set.
    info.Failed = keyed.decodeIfPresent<bool>("Failed");
    info.NextMediaType = keyed.decodeIfPresent<std::string>("NextMediaType");
    return info;
}

void PlaybackStopInfo::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encodeIfPresent("NowPlayingQueue", NowPlayingQueue);
    keyed.encodeIfPresent("PlaylistItemId", PlaylistItemId);
    keyed.encode("PlaylistIndex", PlaylistIndex);
    keyed.encode("PlaylistLength", PlaylistLength);
    // A null Item leaves the key out rather than writing null.
    if (Item)
        keyed.encode("Item", Item);
    keyed.encode("ItemId", ItemId);
    keyed.encodeIfPresent("SessionId", SessionId);
    keyed.encode("MediaSourceId", MediaSourceId);
    keyed.encodeIfPresent("PositionTicks", PositionTicks);
    keyed.encodeIfPresent("LiveStreamId", LiveStreamId);
    keyed.encode("PlaySessionId", PlaySessionId);
    keyed.encodeIfPresent("Failed", Failed);
    keyed.encodeIfPresent("NextMediaType", NextMediaType);
}

} // namespace quro
