// A player command as the call of the player's operation that carries it out (`Player::execute`).
//
// The names follow the native player's operations: "destroyPlayer", "stop:" (the argument is the
// destroy flag, false unless an integer says otherwise), "playAtIndex:" (the index, as an integer
// or a text holding one), "playPause", "nextTrack", "prevTrack" (any argument is ignored).
//
// Plain functions: any thread.
#pragma once

#include "platform/Json.h"
#include "playback/PlayerCommand.h"
#include "playback/PlayerCommandArg.h"

#include <optional>
#include <string>

namespace quro {

struct PlayerCommandCall {
    /// The name handed to `Player::execute`.
    std::string name;
    /// Null for an operation without an argument.
    json::Value argument;
};

/// None when the command cannot be carried out with this argument (a "playAtIndex" without an index).
std::optional<PlayerCommandCall> playerCommandCall(PlayerCommand command, const std::optional<PlayerCommandArg>& argument);

} // namespace quro
