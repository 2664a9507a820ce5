// The player events that travel to the watch.
//
// JSON: a string holding the raw value (case-sensitive: "Paused" is not "paused"); any other
// string fails with dataCorrupted, another kind of value with typeMismatch.
#pragma once

#include "QuroKitModel/RawStringEnum.h"

namespace quro {

enum class PlayerEvent { fileDidLoad, fileDidEnd, paused, unpaused, shutdown };

template <> struct RawStrings<PlayerEvent> {
    static constexpr std::string_view typeName = "PlayerEvent";
    static constexpr std::array<std::string_view, 5> names = {"fileDidLoad", "fileDidEnd", "paused",
                                                              "unpaused", "shutdown"};
    static constexpr std::array<std::string_view, 5> rawValues = names;
};

} // namespace quro
