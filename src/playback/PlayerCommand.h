// The commands that the watch and the playback manager send to the current player by name.
//
// JSON: a string holding the raw value; any other string fails with dataCorrupted, another kind of
// value with typeMismatch. The raw value is also the name handed to `Player::execute`.
#pragma once

#include "QuroKitModel/RawStringEnum.h"

namespace quro {

enum class PlayerCommand { destroyPlayer, stop, playAtIndex, playPause, nextTrack, prevTrack };

template <> struct RawStrings<PlayerCommand> {
    static constexpr std::string_view typeName = "PlayerCommand";
    static constexpr std::array<std::string_view, 6> names = {"destroyPlayer", "stop",      "playAtIndex",
                                                              "playPause",     "nextTrack", "prevTrack"};
    static constexpr std::array<std::string_view, 6> rawValues = names;
};

} // namespace quro
