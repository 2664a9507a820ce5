/*
 * Decodes and encodes the subtitle appearance JSON. Enumerations decode through decodeEnum from a
 * case-insensitive name or an integer; integers decode through integerOf, and the opacity decodes
 * from text through opacityOf. fieldOr wraps each field, so a bad value only resets that field to
 * its default. Encoding writes the enumerations as integers and writes the opacity as a number
 * widened through its shortest text.
 */
#include "QuroKitModel/SubtitleStyles.h"

#include "platform/Json.h"
#include "platform/MessageError.h"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <utility>

namespace quro {

namespace {

using Json = nlohmann::json;

// Ordered by raw value, because name() indexes this array by the enum's number.
constexpr std::array<std::pair<std::string_view, SubtitleTextSize>, 6> kTextSizeNames{{
    {"smaller", SubtitleTextSize::smaller},
    {"small", SubtitleTextSize::small},
    {"normal", SubtitleTextSize::normal},
    {"large", SubtitleTextSize::large},
    {"larger", SubtitleTextSize::larger},
    {"extralarge", SubtitleTextSize::extralarge},
}};

// Ordered by raw value for the same indexing by name().
constexpr std::array<std::pair<std::string_view, SubtitleDropShadow>, 5> kDropShadowNames{{
    {"none", SubtitleDropShadow::none},
    {"raised", SubtitleDropShadow::raised},
    {"depressed", SubtitleDropShadow::depressed},
    {"uniform", SubtitleDropShadow::uniform},
    {"dropShadow", SubtitleDropShadow::dropShadow},
}};

// ASCII only, so matching names does not depend on the process locale.
char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

template <typename Enum, std::size_t N>
std::optional<Enum> byName(const std::array<std::pair<std::string_view, Enum>, N>& names,
                           std::string_view text) {
    // The lengths must be equal, so "LARGE" gives large and never larger.
    for (const auto& [name, value] : names)
        if (equalsIgnoringCase(text, name))
            return value;
    return std::nullopt;
}

// A JSON number is an integer when it has no fraction and fits 64 signed bits ("2.0" and "1e2"
// count, "2.5" does not); booleans are not numbers.
std::optional<std::int64_t> integerOf(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_integer:
        return value.get<std::int64_t>();
    // Values above the int64 maximum, such as 2^63, give none rather than wrapping to a negative
    // number.
    case Json::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    case Json::value_t::number_float: {
        const double number = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        constexpr double kLimit = 9223372036854775808.0;
        if (!std::isfinite(number) || std::trunc(number) != number || number < -kLimit || number >= kLimit)
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    default:
        return std::nullopt;
    }
}

template <typename Enum, std::size_t N>
Enum decodeEnum(const std::array<std::pair<std::string_view, Enum>, N>& names, const Json& value,
                Enum fallback, std::optional<Enum> (*fromRaw)(std::int64_t), const char* typeName) {
    // A string that is no name falls through to integerOf, which refuses strings, so the call
    // throws; "2" is not read as 2.
    if (value.is_string())
        if (auto named = byName(names, value.get_ref<const std::string&>()))
            return *named;
    if (auto number = integerOf(value))
        return fromRaw(*number).value_or(fallback);
    throw MessageError(std::string("Expected to decode ") + typeName + " but found " + value.type_name() +
                       " instead.");
}

locale_t cLocale() {
    // Created once per process, so strtof_l reads "." as the decimal point whatever the current
    // locale is.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strtof in the C locale, but only when it consumes the whole text and does not start on a blank
// (which strtof would skip); a non-finite result is no opacity either.
std::optional<float> opacityOf(const std::string& text) {
    // Empty text gives none rather than 0.
    if (text.empty() || isBlank(text.front()))
        return std::nullopt;
    const char* begin = text.c_str();
    char* end = nullptr;
    const float number = strtof_l(begin, &end, cLocale());
    // For example, "0.5" gives 0.5, while "0.5x" gives none for its leftover character and "inf"
    // gives none for being non-finite.
    if (end != begin + text.size() || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// Each field on its own: an error in one only costs that field its default.
template <typename T, typename Read> T fieldOr(const Json& object, const char* key, T fallback, Read read) {
    // A missing or null key gives the default without calling read.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return fallback;
    try {
        // An empty result and a thrown MessageError both give the default; any other exception
        // still propagates.
        if (std::optional<T> value = read(*found))
            return std::move(*value);
    } catch (const MessageError&) {
    }
    return fallback;
}

std::optional<std::string> textOf(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

// The float's shortest text read back as a double, so 0.1F is written "0.1", not 0.10000000149...
double widenedForText(float number) {
    std::array<char, 64> buffer{};
    // to_chars with no format gives the shortest text that reads back as the same float.
    const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    double wide = number;
    // If parsing fails, wide keeps the plainly widened float.
    std::from_chars(buffer.data(), written.ptr, wide);
    return wide;
}

} // namespace

std::optional<SubtitleTextSize> subtitleTextSize(std::int64_t rawValue) {
    // The bounds cover the six cases, so a stored 6 gives none.
    if (rawValue < 0 || rawValue > 5)
        return std::nullopt;
    return static_cast<SubtitleTextSize>(rawValue);
}

std::optional<SubtitleDropShadow> subtitleDropShadow(std::int64_t rawValue) {
    if (rawValue < 0 || rawValue > 4)
        return std::nullopt;
    return static_cast<SubtitleDropShadow>(rawValue);
}

std::string_view name(SubtitleTextSize size) {
    return kTextSizeNames.at(static_cast<std::size_t>(size)).first;
}

std::string_view name(SubtitleDropShadow style) {
    return kDropShadowNames.at(static_cast<std::size_t>(style)).first;
}

SubtitleTextSize decodeSubtitleTextSize(const Json& value) {
    return decodeEnum(kTextSizeNames, value, SubtitleTextSize::normal, &subtitleTextSize, "SubtitleTextSize");
}

SubtitleDropShadow decodeSubtitleDropShadow(const Json& value) {
    return decodeEnum(kDropShadowNames, value, SubtitleDropShadow::dropShadow, &subtitleDropShadow,
                      "SubtitleDropShadow");
}

SubtitleStyles SubtitleStyles::decode(const Json& json) {
    // Only a non-object fails outright; fieldOr absorbs every error in a single field.
    if (!json.is_object())
        throw MessageError(std::string("Expected to decode SubtitleStyles from an object but found ") +
                           json.type_name() + " instead.");
    // A default-constructed value supplies each field's fallback.
    const SubtitleStyles defaults;
    SubtitleStyles styles;
    styles.verticalPosition = fieldOr(json, "verticalPosition", defaults.verticalPosition, integerOf);
    styles.textSize = fieldOr(json, "textSize", defaults.textSize,
                              [](const Json& v) { return std::optional(decodeSubtitleTextSize(v)); });
    styles.dropShadow = fieldOr(json, "dropShadow", defaults.dropShadow,
                                [](const Json& v) { return std::optional(decodeSubtitleDropShadow(v)); });
    styles.textBackground = fieldOr(json, "textBackground", defaults.textBackground, textOf);
    styles.textColor = fieldOr(json, "textColor", defaults.textColor, textOf);
    styles.textBackgroundOpacity =
        fieldOr(json, "textBackgroundOpacity", defaults.textBackgroundOpacity, [](const Json& v) {
            const auto text = textOf(v);
            return text ? opacityOf(*text) : std::nullopt;
        });
    return styles;
}

SubtitleStyles SubtitleStyles::decode(std::string_view jsonText) {
    Json value;
    try {
        // Parse errors are rethrown as MessageError, so callers catch one type for both failures.
        value = json::parse(jsonText);
    } catch (const json::DecodingError&) {
        throw MessageError("The given data was not valid JSON.");
    }
    return decode(value);
}

nlohmann::ordered_json SubtitleStyles::toJson() const {
    // Checked first so that NaN or infinity never reaches the JSON value.
    if (!std::isfinite(textBackgroundOpacity))
        throw MessageError("Unable to encode textBackgroundOpacity: the number is not finite.");
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["verticalPosition"] = verticalPosition;
    // Enumerations go out as raw numbers, which decodeEnum reads back through integerOf.
    json["textSize"] = static_cast<std::int64_t>(textSize);
    json["dropShadow"] = static_cast<std::int64_t>(dropShadow);
    json["textBackground"] = textBackground;
    json["textColor"] = textColor;
    // For example, 0.8F is written as 0.8 rather than 0.800000011920929.
    json["textBackgroundOpacity"] = widenedForText(textBackgroundOpacity);
    return json;
}

std::string SubtitleStyles::encode() const {
    // Compact output; the replace handler substitutes invalid UTF-8 in the texts instead of
    // throwing.
    return toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace quro
