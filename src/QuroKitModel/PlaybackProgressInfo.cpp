/*
 * Builds, decodes and encodes the progress report body. The two constructors fill the fields a
 * caller must supply, and the second delegates to the first. Decode starts from the private
 * default-constructed value and reads every key, and encode makes its calls in the same key order.
 * Required keys go through decode and encode, and optional ones through decodeIfPresent and
 * encodeIfPresent. `Item` is handled on its own because it is a shared pointer, not an optional.
 */
#include "QuroKitModel/PlaybackProgressInfo.h"

#include <utility>

namespace quro {

// Fields not named here keep their member initializers, so a freshly built report carries
// EventName StateChange and PlaybackRate 1.0 until the caller changes them.
PlaybackProgressInfo::PlaybackProgressInfo(bool CanSeek, std::string ItemId, std::string MediaSourceId,
                                           bool IsPaused, std::int64_t PlaylistIndex,
                                           std::int64_t PlaylistLength, bool IsMuted,
                                           std::string PlaySessionId, quro::RepeatMode RepeatMode,
                                           std::int64_t SubtitleOffset)
    : CanSeek(CanSeek)
    , ItemId(std::move(ItemId))
    , MediaSourceId(std::move(MediaSourceId))
    , IsPaused(IsPaused)
    , PlaylistIndex(PlaylistIndex)
    , PlaylistLength(PlaylistLength)
    , IsMuted(IsMuted)
    , PlaySessionId(std::move(PlaySessionId))
    , RepeatMode(RepeatMode)
    , SubtitleOffset(SubtitleOffset) {}

PlaybackProgressInfo::PlaybackProgressInfo(bool CanSeek, std::string ItemId, std::string MediaSourceId,
                                           bool IsPaused, std::int64_t PlaylistIndex,
                                           std::int64_t PlaylistLength, bool IsMuted,
                                           std::string PlaySessionId, quro::RepeatMode RepeatMode,
                                           std::optional<std::vector<std::string>> PlaylistItemIds)
    : PlaybackProgressInfo(CanSeek, std::move(ItemId), std::move(MediaSourceId), IsPaused, PlaylistIndex,
                           PlaylistLength, IsMuted, std::move(PlaySessionId), RepeatMode, 0) {
    // Assigned in the body because a delegating constructor cannot also initialise members in its
    // initializer list; until this line the delegated call has left it as none.
    this->PlaylistItemIds = std::move(PlaylistItemIds);
}

// Any failing decode call fails the whole record. Keys are read in the order the fields are
// declared, and optional keys that are absent or null leave their field as none.
PlaybackProgressInfo PlaybackProgressInfo::decode(const json::Decoder& decoder) {
    auto keyed = decoder.keyed();
    PlaybackProgressInfo info;
    info.CanSeek = keyed.decode<bool>("CanSeek");
    // A missing key and a null value both become a null pointer, so decode cannot tell them apart,
    // and encode then leaves the key out.
    info.Item = keyed.decodeIfPresent<std::shared_ptr<BaseItemDto>>("Item").value_or(nullptr);
    info.NowPlayingQueue = keyed.decodeIfPresent<std::vector<QueueItem>>("NowPlayingQueue");
    info.PlaylistItemId = keyed.decodeIfPresent<std::string>("PlaylistItemId");
    info.ItemId = keyed.decode<std::string>("ItemId");
    info.SessionId = keyed.decodeIfPresent<std::string>("SessionId");
    info.MediaSourceId = keyed.decode<std::string>("MediaSourceId");
    info.AudioStreamIndex = keyed.decodeIfPresent<std::int64_t>("AudioStreamIndex");
    info.SubtitleStreamIndex = keyed.decodeIfPresent<std::int64_t>("SubtitleStreamIndex");
    info.IsPaused = keyed.decode<bool>("IsPaused");
    info.PlaylistIndex = keyed.decode<std::int64_t>("PlaylistIndex");
    info.PlaylistLength = keyed.decode<std::int64_t>("PlaylistLength");
    info.IsMuted = keyed.decode<bool>("IsMuted");
    // Positions are in ticks: a position of 90 seconds arrives as 900,000,000 (90,000 ms times
    // 10,000).
    info.PositionTicks = keyed.decodeIfPresent<Ticks>("PositionTicks");
    info.RunTimeTicks = keyed.decodeIfPresent<Ticks>("RunTimeTicks");
    info.PlaybackStartTimeTicks = keyed.decodeIfPresent<Ticks>("PlaybackStartTimeTicks");
    info.VolumeLevel = keyed.decodeIfPresent<std::int64_t>("VolumeLevel");
    info.Brightness = keyed.decodeIfPresent<std::int64_t>("Brightness");
    info.AspectRatio = keyed.decodeIfPresent<std::string>("AspectRatio");
    // Required, and matched case-sensitively against the lowercase raw strings, so "timeupdate"
    // decodes while "TimeUpdate" fails the record.
    info.EventName = keyed.decode<ProgressEvent>("EventName");
    info.PlayMethod = keyed.decodeIfPresent<quro::PlayMethod>("PlayMethod");
    info.LiveStreamId = keyed.decodeIfPresent<std::string>("LiveStreamId");
    info.PlaySessionId = keyed.decode<std::string>("PlaySessionId");
    info.RepeatMode = keyed.decode<quro::RepeatMode>("RepeatMode");
    info.SubtitleOffset = keyed.decode<std::int64_t>("SubtitleOffset");
    // Required in JSON even though the member defaults to 1.0; that default only applies to
    // constructed reports.
    info.PlaybackRate = keyed.decode<double>("PlaybackRate");
    info.PlaylistItemIds = keyed.decodeIfPresent<std::vector<std::string>>("PlaylistItemIds");
    return info;
}

void PlaybackProgressInfo::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    keyed.encode("CanSeek", CanSeek);
    // A null pointer omits the key instead of writing null, which matches decode turning a missing
    // Item into null.
    if (Item)
        keyed.encode("Item", Item);
    keyed.encodeIfPresent("NowPlayingQueue", NowPlayingQueue);
    keyed.encodeIfPresent("PlaylistItemId", PlaylistItemId);
    keyed.encode("ItemId", ItemId);
    keyed.encodeIfPresent("SessionId", SessionId);
    keyed.encode("MediaSourceId", MediaSourceId);
    keyed.encodeIfPresent("AudioStreamIndex", AudioStreamIndex);
    keyed.encodeIfPresent("SubtitleStreamIndex", SubtitleStreamIndex);
    keyed.encode("IsPaused", IsPaused);
    keyed.encode("PlaylistIndex", PlaylistIndex);
    keyed.encode("PlaylistLength", PlaylistLength);
    keyed.encode("IsMuted", IsMuted);
    keyed.encodeIfPresent("PositionTicks", PositionTicks);
    keyed.encodeIfPresent("RunTimeTicks", RunTimeTicks);
    keyed.encodeIfPresent("PlaybackStartTimeTicks", PlaybackStartTimeTicks);
    keyed.encodeIfPresent("VolumeLevel", VolumeLevel);
    keyed.encodeIfPresent("Brightness", Brightness);
    keyed.encodeIfPresent("AspectRatio", AspectRatio);
    keyed.encode("EventName", EventName);
    keyed.encodeIfPresent("PlayMethod", PlayMethod);
    keyed.encodeIfPresent("LiveStreamId", LiveStreamId);
    keyed.encode("PlaySessionId", PlaySessionId);
    keyed.encode("RepeatMode", RepeatMode);
    keyed.encode("SubtitleOffset", SubtitleOffset);
    keyed.encode("PlaybackRate", PlaybackRate);
    keyed.encodeIfPresent("PlaylistItemIds", PlaylistItemIds);
}

} // namespace quro
