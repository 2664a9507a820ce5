// The player's repeat setting as a playback report carries it.
#pragma once

#include "QuroKitModel/RawStringEnum.h"

namespace quro {

enum class RepeatMode { RepeatNone, RepeatAll, RepeatOne };

template <> struct RawStrings<RepeatMode> {
    static constexpr std::string_view typeName = "RepeatMode";
    static constexpr std::array<std::string_view, 3> names = {"RepeatNone", "RepeatAll", "RepeatOne"};
    static constexpr std::array<std::string_view, 3> rawValues = names;
};

} // namespace quro
