/*
 * Turns facts about a media source, subtitle styles, a clearance share and an aspect mode into
 * ordered lists of engine option pairs. The local helpers fold case, trim blanks and check or
 * parse colours. mediaSourceOptions always ends with the three options that must be set again for
 * each source. subtitleStyleOptions pairs its options with console lines. The numeric values are
 * formatted with to_chars or snprintf on integers, so the locale cannot change them.
 */
#include "playback/MpvMediaOptions.h"

#include "QuroKitModel/MediaSourceInfo.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace quro {
namespace {

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upperCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string trimmed(const std::string& text) {
    const auto isBlank = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), isBlank);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isBlank).base();
    // For blank or empty text, first reaches the end and last the beginning, so first < last fails
    // and the result is empty.
    return first < last ? std::string(first, last) : std::string();
}

bool isHexColor(const std::string& text) {
    // Only "#RGB" and "#RRGGBB" are accepted here; an alpha form such as "#AARRGGBB" is not.
    if (text.size() != 4 && text.size() != 7)
        return false;
    if (text[0] != '#')
        return false;
    return std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// What sets text of `textColor` ("#RRGGBB" or "#AARRGGBB"; any other text counts as white) off
// from any picture: black around light text, white around dark text.
std::string outlineColorFor(const std::string& textColor) {
    unsigned rgb = 0xFFFFFF;
    if (textColor.size() == 7 || textColor.size() == 9) {
        // The last six characters are taken as RGB, so "#80FF0000" and "#FF0000" both read FF0000;
        // the alpha digits are skipped unread.
        const char* digits = textColor.data() + textColor.size() - 6;
        unsigned parsed = 0;
        const auto [end, error] = std::from_chars(digits, digits + 6, parsed, 16);
        // Any character that is not a hex digit stops from_chars early, and rgb then stays white.
        if (error == std::errc() && end == digits + 6)
            rgb = parsed;
    }
    // The weights are those of Rec. 709 luma. Pure red (FF0000) gives 0.2126 × 255 ≈ 54, below
    // 128, so the outline is white. Yellow (FFFF00) gives about 237, so the outline is black.
    const double luminance =
        0.2126 * ((rgb >> 16) & 0xFF) + 0.7152 * ((rgb >> 8) & 0xFF) + 0.0722 * (rgb & 0xFF);
    return luminance >= 128 ? "#FF000000" : "#FFFFFFFF";
}

} // namespace

MpvOptionList mediaSourceOptions(const MediaSourceInfo* source, std::int64_t mediaType, bool isTranscodedVideo) {
    MpvOptionList options;
    // No source at all, an infinite stream, or a run time that tests false all count as live.
    const bool live = !source || source->isInfiniteStream() || !source->runTimeTicks();
    if (live) {
        options.insert(options.end(), {{"demuxer-readahead-secs", "1800"},
                                       {"cache-secs", "1800"},
                                       {"force-seekable", "yes"},
                                       {"hr-seek", "yes"},
                                       {"demuxer-lavf-analyzeduration", "3"}});
    }
    if (mediaType == 0)
        options.emplace_back("gapless-audio", "weak");

    bool interlaced = false;
    bool ac3 = false;
    if (source) {
        for (const auto& stream : source->MediaStreams()) {
            if (!stream)
                continue;
            // A single interlaced video stream or AC3-family audio stream sets the flag for the
            // whole source. The substring test also matches codecs such as "eac3".
            if (stream->getStreamType() == static_cast<int>(MediaStreamType::Video) && stream->isInterlaced())
                interlaced = true;
            if (stream->getStreamType() == static_cast<int>(MediaStreamType::Audio) && stream->Codec() &&
                lowerCased(*stream->Codec()).find("ac3") != std::string::npos)
                ac3 = true;
        }
    }
    // Each of the last three options is set on every call, to yes or no, so a value from the
    // previous source never carries over.
    options.emplace_back("stop-playback-on-init-failure", ac3 || isTranscodedVideo ? "yes" : "no");
    options.emplace_back("hwdec", interlaced ? "auto-copy" : "yes");
    // The empty "vf" value clears the deinterlacer that an interlaced source before this one would
    // have set.
    options.emplace_back("vf", interlaced ? "bwdif" : "");
    return options;
}

std::string subtitleFontSize(SubtitleTextSize size) {
    switch (size) {
    case SubtitleTextSize::smaller:
        return "35";
    case SubtitleTextSize::small:
        return "45";
    case SubtitleTextSize::normal:
        return "55";
    case SubtitleTextSize::large:
        return "65";
    case SubtitleTextSize::larger:
        return "75";
    case SubtitleTextSize::extralarge:
        return "85";
    }
    // Reached only for a value outside the listed enumerators; it falls back to the normal size.
    return "55";
}

std::optional<std::string> subtitleBackgroundColor(const std::string& color, double opacity) {
    const std::string hex = upperCased(color);
    if (!isHexColor(hex))
        return std::nullopt;
    std::string digits = hex.substr(1);
    if (digits.size() == 3)
        digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
    // NaN or an infinite opacity counts as opaque. For example, 0.5 gives 127.5, which rounds to
    // 128, hex "80", so "#FFFFFF" becomes "#80FFFFFF".
    const double scaled = std::isfinite(opacity) ? std::clamp(opacity * 255.0, 0.0, 255.0) : 255.0;
    char alpha[3];
    // The buffer holds two hex digits and the terminator; scaled never exceeds 255, so the value
    // always fits.
    std::snprintf(alpha, sizeof alpha, "%02X", static_cast<unsigned>(std::round(scaled)));
    return "#" + std::string(alpha) + digits;
}

SubtitleStyleOptions subtitleStyleOptions(const SubtitleStyles& styles) {
    SubtitleStyleOptions result;
    const std::string size = subtitleFontSize(styles.textSize);
    result.options.emplace_back("sub-font-size", size);
    result.logLines.push_back("Subtitle text size " + size);

    const std::string textColor = upperCased(trimmed(styles.textColor));
    // Only the '#' and the length (7 or 9) are checked. Digits that are not hex pass here, and
    // outlineColorFor reads them as white.
    const bool validTextColor =
        !textColor.empty() && textColor[0] == '#' && (textColor.size() == 7 || textColor.size() == 9);
    if (validTextColor) {
        result.logLines.push_back("Subtitle font color " + textColor);
        result.options.emplace_back("sub-color", textColor);
    } else {
        result.logLines.push_back("Invalid subtitle font color " + textColor);
    }
    // An invalid colour is passed as empty text, which outlineColorFor treats as white, giving a
    // black outline.
    result.options.emplace_back("sub-border-color", outlineColorFor(validTextColor ? textColor : std::string()));
    result.options.emplace_back("sub-border-size", "3");

    // The comparison uses the raw text, before trimming and case folding, so only an exact
    // "transparent" skips the background.
    if (styles.textBackground != "transparent") {
        const std::string background = upperCased(trimmed(styles.textBackground));
        if (const auto color = subtitleBackgroundColor(background, styles.textBackgroundOpacity)) {
            result.logLines.push_back("Subtitle background color " + *color);
            result.options.emplace_back("sub-back-color", *color);
        } else {
            result.logLines.push_back("Invalid subtitle background color " + background);
        }
    }

    result.options.emplace_back("sub-font", "Noto Sans CJK TC Regular");
    return result;
}

std::optional<std::string> subtitlePositionForClearance(double clearance) {
    if (!std::isfinite(clearance) || clearance < 0 || clearance > 1)
        return std::nullopt;
    char text[16];
    // For example, a clearance of 0.25 gives 100 − 25 = 75, and 0.333 gives 66.7, which rounds to
    // 67. The result always lies from 0 to 100, so the buffer is large enough.
    const auto written = std::to_chars(text, text + sizeof text, static_cast<int>(std::lround(100 - clearance * 100)));
    return std::string(text, written.ptr);
}

std::optional<MpvOptionList> aspectRatioOptions(const std::string& mode, const std::optional<ScreenSize>& screen) {
    // Each mode sets all three options, so switching modes undoes the previous mode's panscan or
    // aspect.
    if (mode == "auto")
        return MpvOptionList{{"video-unscaled", "no"}, {"video-aspect", "-1"}, {"panscan", "0"}};
    if (mode == "cover")
        return MpvOptionList{{"video-unscaled", "no"}, {"video-aspect", "-1"}, {"panscan", "1"}};
    if (mode == "fill") {
        if (!screen || screen->width <= 0 || screen->height <= 0)
            return std::nullopt;
        // Six decimals like "%f", but with a point whatever the process locale says.
        char ratio[64];
        // For example, a 1920×1080 screen gives "1.777778".
        const auto written = std::to_chars(ratio, ratio + sizeof ratio,
                                           static_cast<double>(screen->width) / static_cast<double>(screen->height),
                                           std::chars_format::fixed, 6);
        return MpvOptionList{
            {"video-unscaled", "no"}, {"video-aspect", std::string(ratio, written.ptr)}, {"panscan", "0"}};
    }
    return std::nullopt;
}

} // namespace quro
