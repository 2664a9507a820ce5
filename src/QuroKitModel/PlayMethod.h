// How the media of a playback report reaches the player.
#pragma once

#include "QuroKitModel/RawStringEnum.h"

namespace quro {

enum class PlayMethod { Transcode, DirectStream, DirectPlay };

template <> struct RawStrings<PlayMethod> {
    static constexpr std::string_view typeName = "PlayMethod";
    static constexpr std::array<std::string_view, 3> names = {"Transcode", "DirectStream", "DirectPlay"};
    static constexpr std::array<std::string_view, 3> rawValues = {"transcode", "directstream", "directplay"};
};

} // namespace quro
