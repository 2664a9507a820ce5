// The engine options the native player chooses for a media source, a subtitle appearance and an
// aspect-ratio mode. Pure functions: the player sets each pair with `mpv_set_option_string`, in
// order, one option per call, so no value can add options of its own.
#pragma once

#include "QuroKitModel/SubtitleStyles.h"
#include "playback/MpvEngineOptions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quro {

class MediaSourceInfo;

/// Option name and value.
using MpvOptionList = std::vector<std::pair<std::string, std::string>>;

/// The options for playing `source` (none: a source that did not decode, which counts as live and
/// has no streams):
/// - a live source (infinite, or without a run time) gets a long read-ahead cache, forced
///   seeking, exact seeks and a short probe;
/// - an audio queue (`mediaType` 0) gets weak gapless audio;
/// - "stop-playback-on-init-failure" is "yes" for an AC3-family audio stream or a transcode, so
///   that a failing pass-through output ends the file and can be retried;
/// - an interlaced video stream gets copy-back hardware decoding and the "bwdif" deinterlacer;
///   otherwise both are set back, so nothing carries over from the previous source.
MpvOptionList mediaSourceOptions(const MediaSourceInfo* source, std::int64_t mediaType, bool isTranscodedVideo);

/// The options of one subtitle appearance and the console lines that report them. Colours that
/// are not of the accepted forms are reported and left out. The text always has an outline that
/// sets it off from any picture (black around light text, white around dark).
struct SubtitleStyleOptions {
    MpvOptionList options;
    std::vector<std::string> logLines;
};
SubtitleStyleOptions subtitleStyleOptions(const SubtitleStyles& styles);

/// "sub-font-size" for a text size: "35" for the smallest up to "85" for the largest.
std::string subtitleFontSize(SubtitleTextSize size);

/// The "#AARRGGBB" text of a "#RGB" or "#RRGGBB" colour (any letter case) with `opacity` (0 clear
/// to 1 opaque, clamped) as alpha; none for any other text.
std::optional<std::string> subtitleBackgroundColor(const std::string& color, double opacity);

/// The subtitles' margin above the bottom of the view ("sub-margin-y", the engine's scaled pixels,
/// 720 to the view's height), which the player sets at set-up: engines differ in their own.
inline constexpr const char* kSubtitleMarginY = "22";

/// The "sub-pos" value (in percent of the view's height, 100 the subtitles' usual place) that keeps
/// subtitles above a bar over the bottom `clearance` of the view (0 none to 1 all): 100 less the
/// bar's share, in whole percent; none for a share that is not a finite number from 0 to 1.
/// Written without the locale. The engine moves a subtitle on screen to it at once; a margin, by
/// contrast, reaches only subtitles decoded after it.
std::optional<std::string> subtitlePositionForClearance(double clearance);

/// "auto" (fit), "cover" (crop to fill) and "fill" (stretch to the screen's shape); none for any
/// other mode, and for "fill" when the screen is not known.
std::optional<MpvOptionList> aspectRatioOptions(const std::string& mode, const std::optional<ScreenSize>& screen);

} // namespace quro
