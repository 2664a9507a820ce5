// How players read the arguments of their operations called by name and of their text operations.
#pragma once

#include "QuroKitModel/RepeatMode.h"
#include "platform/Json.h"

#include <string>
#include <string_view>

namespace quro {

/// An argument of `Player::execute` counts when it is present and not JSON null.
bool argumentCounts(const json::Value& argument);

/// The operation `Player::execute` looks up: the name followed by ":" when the argument counts,
/// the bare name otherwise ("playAtIndex" with 2 is "playAtIndex:"; "stop" without an argument is
/// "stop", which is not `stop:`).
std::string executeOperationName(std::string_view name, const json::Value& argument);

/// The mode that a `setRepeatMode` text names, compared without regard to ASCII case: "RepeatOne",
/// "RepeatAll", and `RepeatNone` for "RepeatNone" and every other text.
RepeatMode repeatModeFromText(std::string_view mode);

} // namespace quro
