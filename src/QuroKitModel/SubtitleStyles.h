// How the local player draws subtitles, as the page stores it in the setting
// "localplayersubtitleappearance3".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

/// Text size; the player maps the six sizes to font sizes 35 to 85. Written as its raw value.
enum class SubtitleTextSize : std::int64_t {
    smaller = 0,
    small = 1,
    normal = 2,
    large = 3,
    larger = 4,
    extralarge = 5,
};

/// Edge style of the text. Written as its raw value.
enum class SubtitleDropShadow : std::int64_t {
    none = 0,
    raised = 1,
    depressed = 2,
    uniform = 3,
    dropShadow = 4,
};

/// 0 to 5 give that size; anything else none.
std::optional<SubtitleTextSize> subtitleTextSize(std::int64_t rawValue);
/// 0 to 4 give that style; anything else none.
std::optional<SubtitleDropShadow> subtitleDropShadow(std::int64_t rawValue);

/// "smaller", "small", "normal", "large", "larger", "extralarge".
std::string_view name(SubtitleTextSize size);
/// "none", "raised", "depressed", "uniform", "dropShadow".
std::string_view name(SubtitleDropShadow style);

/// Reads one JSON value: a text equal to a name in any letter case gives that size; otherwise an
/// integer (a JSON number without fraction within 64 bits) gives the size of that raw value, or
/// normal when there is none. A text that is no name is not read as a number. Throws MessageError
/// when the value is neither a name nor an integer.
SubtitleTextSize decodeSubtitleTextSize(const nlohmann::json& value);
/// As `decodeSubtitleTextSize`, with the style names; an integer out of 0..4 gives dropShadow.
SubtitleDropShadow decodeSubtitleDropShadow(const nlohmann::json& value);

/// The player's subtitle appearance. The decoder is lenient: a field that is missing, null or
/// unreadable takes its default, and keys it does not name are ignored; only input that is not a
/// JSON object fails. Nothing is logged.
struct SubtitleStyles {
    std::int64_t verticalPosition = 10;
    SubtitleTextSize textSize = SubtitleTextSize::normal;
    SubtitleDropShadow dropShadow = SubtitleDropShadow::dropShadow;
    /// "transparent" for no background, else "#" and hex digits as the page wrote it; unchecked.
    std::string textBackground = "transparent";
    std::string textColor = "#ffffff";
    /// 0 clear to 1 opaque as the page sets it; not clamped. Read only from a JSON text, the way
    /// strtof reads it in the C locale with the whole text consumed and no leading blank; a number,
    /// an unreadable text and a non-finite result all give 1.0.
    float textBackgroundOpacity = 1.0F;

    /// Throws MessageError when `json` is not an object.
    static SubtitleStyles decode(const nlohmann::json& json);
    /// Throws MessageError when `jsonText` is not JSON or not an object.
    static SubtitleStyles decode(std::string_view jsonText);

    /// All six keys in field order; the enumerations as integers, the opacity as a number (so it
    /// decodes back as 1.0). Throws MessageError when the opacity is not finite.
    nlohmann::ordered_json toJson() const;
    /// `toJson()` as compact text.
    std::string encode() const;

    friend bool operator==(const SubtitleStyles&, const SubtitleStyles&) = default;
};

} // namespace quro
