/*
 * Builds the playback payload through one private constructor, which the three public constructors
 * and the decoder all pass through, and maps the record to and from a keyed JSON object.
 */
#include "QuroKitWatchConnectivity/WCPlaybackData.h"

namespace quro {

WCPlaybackData::WCPlaybackData(Items items, std::int64_t startIndex)
    : WCPlaybackData(std::optional<Items>(std::move(items)), startIndex, std::nullopt, std::nullopt) {}

// Command and state records get startIndex 0 so the always-written "startIndex" key still has a
// value.
WCPlaybackData::WCPlaybackData(PlayerCommandWrapper command)
    : WCPlaybackData(std::nullopt, 0, std::move(command), std::nullopt) {}

WCPlaybackData::WCPlaybackData(WCPlaybackStateUpdateData playbackState)
    : WCPlaybackData(std::nullopt, 0, std::nullopt, std::move(playbackState)) {}

WCPlaybackData::WCPlaybackData(std::optional<Items> items, std::int64_t startIndex,
                               std::optional<PlayerCommandWrapper> command,
                               std::optional<WCPlaybackStateUpdateData> playbackState)
    : items_(std::move(items))
    , startIndex_(startIndex)
    , command_(std::move(command))
    , playbackState_(std::move(playbackState)) {}

WCPlaybackData WCPlaybackData::decode(const json::Decoder& decoder) {
    const auto keyed = decoder.keyed();
    auto items = keyed.decodeIfPresent<Items>("items");
    // Unlike the optional members, a missing "startIndex" fails the decode, so WCMessage's reader
    // then leaves the whole playback payload absent.
    const auto startIndex = keyed.decode<std::int64_t>("startIndex");
    auto command = keyed.decodeIfPresent<PlayerCommandWrapper>("command");
    auto playbackState = keyed.decodeIfPresent<WCPlaybackStateUpdateData>("playbackState");
    return WCPlaybackData(std::move(items), startIndex, std::move(command), std::move(playbackState));
}

void WCPlaybackData::encode(json::Encoder& encoder) const {
    auto keyed = encoder.keyed();
    // Optional members are written only when present, so a decoded copy comes back with the same
    // members present.
    keyed.encodeIfPresent("items", items_);
    keyed.encode("startIndex", startIndex_);
    keyed.encodeIfPresent("command", command_);
    keyed.encodeIfPresent("playbackState", playbackState_);
}

} // namespace quro
