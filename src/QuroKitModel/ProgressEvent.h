// The event a playback progress report tells the server about.
#pragma once

#include "QuroKitModel/RawStringEnum.h"

namespace quro {

// The enumerator order is the index into both string tables below: rawValue and caseName cast the
// case to size_t, so StateChange (index 11) maps to entry 11, "statechange".
enum class ProgressEvent {
    TimeUpdate,
    Pause,
    Unpause,
    VolumeChange,
    RepeatModeChange,
    AudioTrackChange,
    SubtitleTrackChange,
    PlaylistItemMove,
    PlaylistItemRemove,
    PlaylistItemAdd,
    QualityChange,
    StateChange,
    SubtitleOffsetChange,
    PlaybackRateChange,
};

// Each array must hold exactly one entry per case, 14 here. If a case is added to the enum without
// entries, rawValue and caseName throw std::out_of_range through std::array::at.
template <> struct RawStrings<ProgressEvent> {
    static constexpr std::string_view typeName = "ProgressEvent";
    static constexpr std::array<std::string_view, 14> names = {
        "TimeUpdate",
        "Pause",
        "Unpause",
        "VolumeChange",
        "RepeatModeChange",
        "AudioTrackChange",
        "SubtitleTrackChange",
        "PlaylistItemMove",
        "PlaylistItemRemove",
        "PlaylistItemAdd",
        "QualityChange",
        "StateChange",
        "SubtitleOffsetChange",
        "PlaybackRateChange",
    };
    // These lowercase forms are what travel in JSON, and decoding compares against them
    // case-sensitively.
    static constexpr std::array<std::string_view, 14> rawValues = {
        "timeupdate",
        "pause",
        "unpause",
        "volumechange",
        "repeatmodechange",
        "audiotrackchange",
        "subtitletrackchange",
        "playlistitemmove",
        "playlistitemremove",
        "playlistitemadd",
        "qualitychange",
        "statechange",
        "subtitleoffsetchange",
        "playbackratechange",
    };
};

} // namespace quro
