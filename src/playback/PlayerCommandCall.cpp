/*
 * Maps each player command to the operation name and argument a player is called with; playAtIndex
 * reads its index through integer, which takes an integer argument or a text holding one.
 */
#include "playback/PlayerCommandCall.h"

#include <charconv>

namespace quro {
namespace {

std::optional<std::int64_t> integer(const std::optional<PlayerCommandArg>& argument) {
    if (!argument)
        return std::nullopt;
    if (const auto* number = argument->asInt())
        return *number;
    const auto& text = *argument->asString();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a base-10 number that fits in 64 bits: "12" and "-3" give values,
    // while "", "12a", " 12", "+12" and too many digits give none.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

} // namespace

std::optional<PlayerCommandCall> playerCommandCall(PlayerCommand command, const std::optional<PlayerCommandArg>& argument) {
    const std::string name(rawValue(command));
    switch (command) {
    case PlayerCommand::stop:
        // Only an integer argument passes through; a text such as "1" still sends false.
        if (argument && argument->asInt())
            return PlayerCommandCall{name, *argument->asInt()};
        return PlayerCommandCall{name, false};
    case PlayerCommand::playAtIndex:
        if (const auto index = integer(argument))
            return PlayerCommandCall{name, *index};
        return std::nullopt;
    case PlayerCommand::destroyPlayer:
    case PlayerCommand::playPause:
    case PlayerCommand::nextTrack:
    case PlayerCommand::prevTrack:
        return PlayerCommandCall{name, nullptr};
    }
    // Reached only for a value outside the enumeration, since every enumerator returns above.
    return std::nullopt;
}

} // namespace quro
