// A player command with its optional argument, as the watch sends it.
//
// JSON: an object with "command" (required) and "arg" (written only when there is an argument;
// missing or null reads as none; any other value must read as a `PlayerCommandArg`, or the whole
// wrapper fails).
#pragma once

#include "playback/PlayerCommand.h"
#include "playback/PlayerCommandArg.h"

#include <optional>

namespace quro {

struct PlayerCommandWrapper {
    PlayerCommand command;
    std::optional<PlayerCommandArg> arg;

    bool operator==(const PlayerCommandWrapper&) const = default;

    static PlayerCommandWrapper decode(const json::Decoder& decoder);
    void encode(json::Encoder& encoder) const;
};

} // namespace quro
