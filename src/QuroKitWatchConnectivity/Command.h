// What a watch message asks for. The case names equal the raw values, typo included: the watch
// application knows them as they stand.
//
// `fromRawValue<Command>(text)` matches exactly (case-sensitive) or gives none; `rawValue(command)`
// gives the text, which is also how a command is written into a log line.
#pragma once

#include "QuroKitModel/RawStringEnum.h"

namespace quro {

enum class Command {
    /// The application's stored server credentials; needs `credentialsData`.
    updateCredentials,
    /// The watch asks for the credentials, with a reply handler; no payload.
    getCredentials,
    /// Play library items in the application; needs `playbackData` with `items`.
    startPlayback,
    /// A transport command for the application's current player; needs `playbackData` with `command`.
    sendPlayerCommand,
    /// The playback state of the application's player; needs `playbackData` with `playbackState`.
    plyabackStateUpdate,
};

template <> struct RawStrings<Command> {
    static constexpr std::string_view typeName = "Command";
    static constexpr std::array<std::string_view, 5> names = {
        "updateCredentials", "getCredentials", "startPlayback", "sendPlayerCommand", "plyabackStateUpdate"};
    static constexpr std::array<std::string_view, 5> rawValues = names;
};

} // namespace quro
