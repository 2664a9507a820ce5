// The operations of the native player that the page and the playback manager call by name
// (`NativeMpvPlayer::execute`). Each entry reads its argument as the operation needs it; an
// argument of the wrong kind does nothing.
#include "playback/NativeMpvPlayer.h"

#include "playback/NumberObject.h"

namespace quro {
namespace {

using Native = NativeMpvPlayer;

// Every numeric operation reads its argument through here, so a value that `fromJson` refuses
// leaves the operation unrun.
std::optional<NumberObject> number(const json::Value& argument) {
    return NumberObject::fromJson(argument);
}

/// Text arguments may also come as numbers ("seek" with 30).
std::optional<std::string> text(const json::Value& argument) {
    // A string passes through unchanged; a number is turned into its description, so "seek" with
    // 30 gets the same text as any other number the engine accepts.
    if (argument.is_string())
        return argument.get<std::string>();
    if (const auto value = number(argument))
        return value->description();
    return std::nullopt;
}

// The argument is ignored, so a stray argument sent with an operation that takes none still runs
// it.
template <void (Native::*operation)()> void withoutArgument(Native& player, const json::Value&) {
    (player.*operation)();
}

// The member function is fixed as a template parameter, so each table entry is a plain function
// that matches `Operation` without a capture.
template <void (Native::*operation)(const NumberObject&)> void withNumber(Native& player, const json::Value& argument) {
    if (const auto value = number(argument))
        (player.*operation)(*value);
}

} // namespace

// Builds the table once, on the first call, and keeps it for the program's lifetime; the returned
// reference stays valid that long. Names ending in a colon read their argument, and the rest
// ignore it. `std::less<>` lets callers look a name up without first building a `std::string`.
const std::map<std::string, NativeMpvPlayer::Operation, std::less<>>& NativeMpvPlayer::operationsByName() {
    static const std::map<std::string, Operation, std::less<>> operations = {
        {"playPause", &withoutArgument<&Native::playPause>},
        {"pause", &withoutArgument<&Native::pause>},
        {"unpause", &withoutArgument<&Native::unpause>},
        {"nextTrack", &withoutArgument<&Native::nextTrack>},
        {"prevTrack", &withoutArgument<&Native::prevTrack>},
        {"playAtIndex:", &withNumber<&Native::playAtIndex>},
        {"stop:", &withNumber<&Native::stop>},
        {"seek:",
         [](Native& player, const json::Value& argument) {
             // Read as text, so both "30" and 30 reach `seek`.
             if (const auto value = text(argument))
                 player.seek(*value);
         }},
        {"seekRelative:", &withNumber<&Native::seekRelative>},
        {"setPosition:", &withNumber<&Native::setPosition>},
        {"setRepeatMode:",
         [](Native& player, const json::Value& argument) {
             if (const auto value = text(argument))
                 player.setRepeatMode(*value);
         }},
        {"setShuffleOn:",
         [](Native& player, const json::Value& argument) {
             // Shuffle comes as a number and is turned into on or off by `boolValue`.
             if (const auto value = number(argument))
                 player.setShuffleOn(value->boolValue());
         }},
        {"destroyPlayer", &withoutArgument<&Native::destroyPlayer>},
        {"destroyPlayerAsync", &withoutArgument<&Native::destroyPlayerAsync>},
        {"setAudioStreamIndex:", &withNumber<&Native::setAudioStreamIndex>},
        {"setSubtitleStreamIndex:", &withNumber<&Native::setSubtitleStreamIndex>},
        {"setAspectRatio:",
         [](Native& player, const json::Value& argument) {
             // Only a string is accepted here, unlike "seek:"; a number does nothing, and the
             // result of `setAspectRatio` is dropped.
             if (argument.is_string())
                 player.setAspectRatio(argument.get<std::string>());
         }},
        {"zoomUnzoom", &withoutArgument<&Native::zoomUnzoom>},
        {"setSubtitleOffset:", &withNumber<&Native::setSubtitleOffset>},
        {"incrementSubtitleOffset:", &withNumber<&Native::incrementSubtitleOffset>},
        {"setPlaybackRate:", &withNumber<&Native::setPlaybackRate>},
        {"setSubtitleClearance:", &withNumber<&Native::setSubtitleClearance>},
        {"enableVideo", &withoutArgument<&Native::enableVideo>},
        {"disableVideo", &withoutArgument<&Native::disableVideo>},
        {"setVolume:", &withNumber<&Native::setVolume>},
        {"volumeUp", &withoutArgument<&Native::volumeUp>},
        {"volumeDown", &withoutArgument<&Native::volumeDown>},
    };
    return operations;
}

} // namespace quro
