/*
 * Tests SubtitleStyles, a six-field record decoded leniently: each field is read on its own and
 * falls back to its default when missing or invalid. decode throws MessageError only when the
 * input is not one JSON object. Further tests cover encoding all six keys in field order, the
 * refusal to encode a non-finite opacity, and the raw-value and name helpers of SubtitleTextSize
 * and SubtitleDropShadow. PrintTo gives gtest a readable form of a record when an equality check
 * fails.
 */
#include "QuroKitModel/SubtitleStyles.h"
#include "platform/MessageError.h"

#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <vector>

namespace quro {

// Declared in namespace quro rather than the anonymous one, so gtest finds it by
// argument-dependent lookup on SubtitleStyles. The enums are cast to int so they print as numbers.
void PrintTo(const SubtitleStyles& s, std::ostream* out) {
    *out << "{verticalPosition " << s.verticalPosition << ", textSize " << static_cast<int>(s.textSize)
         << ", dropShadow " << static_cast<int>(s.dropShadow) << ", textBackground \"" << s.textBackground
         << "\", textColor \"" << s.textColor << "\", textBackgroundOpacity " << s.textBackgroundOpacity
         << "}";
}

namespace {

using Size = SubtitleTextSize;
using Shadow = SubtitleDropShadow;

// The expected record is written with designated initializers, so every field not named keeps its
// default.
struct DecodeCase {
    const char* json;
    SubtitleStyles expected;
};

// textSize takes a case-insensitive name such as LARGE or extraLarge, or a whole number 0 to 5,
// 4.0 included. Any other value falls back to normal: out-of-range, quoted digits, fractions, huge
// numbers, booleans, null or arrays. dropShadow follows the same rules with 0 to 4. Its cases
// naming DropShadow match the default, so they also set textSize small to prove the object was
// read. Opacity is read only from a string parsed whole as a float. Sign, exponent, leading dot
// and hex forms pass. Spaces, trailing text, commas, empty text, NaN, infinity, values beyond
// float range such as 1e39, and bare numbers fall back. verticalPosition needs a whole number
// within int64.
TEST(SubtitleStyles, DecodesEachFieldOnItsOwnAndFallsBackToItsDefault) {
    // The int64 maximum decodes while the next integer falls back, which pins the upper bound
    // exactly.
    constexpr auto kMaxInt64 = std::numeric_limits<std::int64_t>::max();
    const std::vector<DecodeCase> cases = {
        {R"({})", {}},
        {R"(  {}  )", {}},
        {R"({"verticalPosition": 3, "textSize": 4, "dropShadow": 0, "textBackground": "#000000",
             "textColor": "#ff0000", "textBackgroundOpacity": "0.25"})",
         {3, Size::larger, Shadow::none, "#000000", "#ff0000", 0.25F}},
        // Unknown keys, and keys that differ only in case, are ignored.
        {R"({"foo": 1, "TextSize": 3, "TEXTCOLOR": "#000000", "nested": {"textSize": 3}})", {}},

        {R"({"textSize": "LARGE"})", {.textSize = Size::large}},
        {R"({"textSize": "extraLarge"})", {.textSize = Size::extralarge}},
        {R"({"textSize": "smaller"})", {.textSize = Size::smaller}},
        {R"({"textSize": 3})", {.textSize = Size::large}},
        {R"({"textSize": 0})", {.textSize = Size::smaller}},
        {R"({"textSize": 4.0})", {.textSize = Size::larger}},
        {R"({"textSize": 9})", {}},
        {R"({"textSize": -1})", {}},
        {R"({"textSize": "3"})", {}},
        {R"({"textSize": 2.5})", {}},
        {R"({"textSize": 18446744073709551615})", {}},
        {R"({"textSize": true})", {}},
        {R"({"textSize": null})", {}},
        {R"({"textSize": [3]})", {}},

        {R"({"dropShadow": "DropShadow", "textSize": "small"})", {.textSize = Size::small}},
        {R"({"dropShadow": "dropshadow", "textSize": "small"})", {.textSize = Size::small}},
        {R"({"dropShadow": "DROPSHADOW", "textSize": "small"})", {.textSize = Size::small}},
        {R"({"dropShadow": "Uniform"})", {.dropShadow = Shadow::uniform}},
        {R"({"dropShadow": "raised"})", {.dropShadow = Shadow::raised}},
        {R"({"dropShadow": "NONE"})", {.dropShadow = Shadow::none}},
        {R"({"dropShadow": 2})", {.dropShadow = Shadow::depressed}},
        {R"({"dropShadow": 7})", {}},
        {R"({"dropShadow": -1})", {}},
        {R"({"dropShadow": true})", {}},
        {R"({"dropShadow": "1"})", {}},
        {R"({"dropShadow": 1.5})", {}},

        {R"({"textBackgroundOpacity": "0.5"})", {.textBackgroundOpacity = 0.5F}},
        {R"({"textBackgroundOpacity": "2"})", {.textBackgroundOpacity = 2.0F}},
        {R"({"textBackgroundOpacity": "-0.5"})", {.textBackgroundOpacity = -0.5F}},
        {R"({"textBackgroundOpacity": "+0.25"})", {.textBackgroundOpacity = 0.25F}},
        {R"({"textBackgroundOpacity": "1e3"})", {.textBackgroundOpacity = 1000.0F}},
        {R"({"textBackgroundOpacity": "0"})", {.textBackgroundOpacity = 0.0F}},
        {R"({"textBackgroundOpacity": ".5"})", {.textBackgroundOpacity = 0.5F}},
        {R"({"textBackgroundOpacity": "0x1p-2"})", {.textBackgroundOpacity = 0.25F}},
        {R"({"textBackgroundOpacity": 0.5})", {}},
        {R"({"textBackgroundOpacity": 0})", {}},
        {R"({"textBackgroundOpacity": " 0.5"})", {}},
        {R"({"textBackgroundOpacity": "\t0.5"})", {}},
        {R"({"textBackgroundOpacity": "0.5 "})", {}},
        {R"({"textBackgroundOpacity": "0.5x"})", {}},
        {R"({"textBackgroundOpacity": "0,5"})", {}},
        {R"({"textBackgroundOpacity": "abc"})", {}},
        {R"({"textBackgroundOpacity": ""})", {}},
        {R"({"textBackgroundOpacity": "nan"})", {}},
        {R"({"textBackgroundOpacity": "NaN"})", {}},
        {R"({"textBackgroundOpacity": "inf"})", {}},
        {R"({"textBackgroundOpacity": "-Infinity"})", {}},
        {R"({"textBackgroundOpacity": "1e39"})", {}},
        {R"({"textBackgroundOpacity": "0.5\u0000"})", {}},
        {R"({"textBackgroundOpacity": null})", {}},

        {R"({"verticalPosition": "5"})", {}},
        {R"({"verticalPosition": -3})", {.verticalPosition = -3}},
        {R"({"verticalPosition": 7.0})", {.verticalPosition = 7}},
        {R"({"verticalPosition": 7.5})", {}},
        {R"({"verticalPosition": true})", {}},
        {R"({"verticalPosition": 9223372036854775807})", {.verticalPosition = kMaxInt64}},
        {R"({"verticalPosition": 9223372036854775808})", {}},
        {R"({"verticalPosition": 1e300})", {}},

        {R"({"textColor": null})", {}},
        {R"({"textColor": 16777215})", {}},
        {R"({"textColor": ""})", {.textColor = ""}},
        {R"({"textBackground": "#00000080"})", {.textBackground = "#00000080"}},
        {R"({"textBackground": false})", {}},
        // A bad field costs only itself.
        {R"({"textSize": "huge", "dropShadow": "Uniform", "textColor": 5, "textBackgroundOpacity": "0.75"})",
         {.dropShadow = Shadow::uniform, .textBackgroundOpacity = 0.75F}},
    };
    // The explicit std::string_view picks the text overload of decode; the nlohmann::json overload
    // is used separately further down.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(SubtitleStyles::decode(std::string_view(c.json)), c.expected);
    }
}

// The defaults that every fallback in the decoding table compares against.
TEST(SubtitleStyles, DefaultsAreTheDocumentedOnes) {
    const SubtitleStyles styles;
    EXPECT_EQ(styles.verticalPosition, 10);
    EXPECT_EQ(styles.textSize, Size::normal);
    EXPECT_EQ(styles.dropShadow, Shadow::dropShadow);
    EXPECT_EQ(styles.textBackground, "transparent");
    EXPECT_EQ(styles.textColor, "#ffffff");
    EXPECT_EQ(styles.textBackgroundOpacity, 1.0F);
}

// Input that is not exactly one object throws: arrays, scalars, empty text, a truncated brace,
// trailing text after the object, and a string holding the byte 0xff, which is not valid UTF-8.
// The json overload throws the same way for an array.
TEST(SubtitleStyles, FailsOnlyWhenTheInputIsNotAJsonObject) {
    const std::vector<const char*> failing = {
        "[]",
        "[{}]",
        "not json",
        R"("a string")",
        "",
        "null",
        "42",
        "true",
        "{",
        "{} x",
        "{\"textColor\": \"\xff\"}",
    };
    for (const char* text : failing)
        EXPECT_THROW(SubtitleStyles::decode(std::string_view(text)), MessageError) << text;
    EXPECT_THROW(SubtitleStyles::decode(nlohmann::json::array()), MessageError);
}

// Enums are written as their numbers, so extralarge is 5 and raised is 1, and opacity is written
// as a JSON number.
TEST(SubtitleStyles, EncodesAllSixKeysInFieldOrder) {
    SubtitleStyles styles;
    styles.verticalPosition = -4;
    styles.textSize = Size::extralarge;
    styles.dropShadow = Shadow::raised;
    styles.textBackground = "#123456";
    styles.textColor = "#abcdef";
    styles.textBackgroundOpacity = 0.1F;
    EXPECT_EQ(styles.encode(),
              R"({"verticalPosition":-4,"textSize":5,"dropShadow":1,"textBackground":"#123456",)"
              R"("textColor":"#abcdef","textBackgroundOpacity":0.1})");

    // The opacity is read back only from text, so an encoded record decodes with 1.0.
    SubtitleStyles expected = styles;
    // Encoding writes opacity as a number while decoding reads it only from text, so it comes back
    // as the default.
    expected.textBackgroundOpacity = 1.0F;
    EXPECT_EQ(SubtitleStyles::decode(std::string_view(styles.encode())), expected);
}

// JSON cannot hold NaN or infinity, so encode throws MessageError for either.
TEST(SubtitleStyles, EncodingANonFiniteOpacityFails) {
    for (float opacity : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SubtitleStyles styles;
        styles.textBackgroundOpacity = opacity;
        EXPECT_THROW(styles.encode(), MessageError);
    }
}

// The range -1 to 6 covers every valid raw value plus one outside each end: text sizes are valid
// for 0 to 5, drop shadows for 0 to 4. Each valid enum's underlying number equals its raw value,
// and its name decodes back to the same enum.
TEST(SubtitleStyles, EnumerationsFromRawValuesAndSingleValues) {
    for (std::int64_t raw = -1; raw <= 6; ++raw) {
        const auto size = subtitleTextSize(raw);
        const auto style = subtitleDropShadow(raw);
        EXPECT_EQ(size.has_value(), raw >= 0 && raw <= 5) << raw;
        EXPECT_EQ(style.has_value(), raw >= 0 && raw <= 4) << raw;
        if (size) {
            EXPECT_EQ(static_cast<std::int64_t>(*size), raw);
            EXPECT_EQ(decodeSubtitleTextSize(nlohmann::json(name(*size))), *size);
        }
        if (style) {
            EXPECT_EQ(static_cast<std::int64_t>(*style), raw);
            EXPECT_EQ(decodeSubtitleDropShadow(nlohmann::json(name(*style))), *style);
        }
    }
    // Unlike decoding a whole record, where a bad field quietly takes its default, the
    // single-value decoders throw on a quoted digit, a boolean or null.
    EXPECT_THROW(decodeSubtitleTextSize(nlohmann::json("3")), MessageError);
    EXPECT_THROW(decodeSubtitleDropShadow(nlohmann::json(true)), MessageError);
    EXPECT_THROW(decodeSubtitleDropShadow(nlohmann::json()), MessageError);
}

} // namespace
} // namespace quro
