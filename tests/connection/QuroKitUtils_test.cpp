/*
 * Pins the exact outputs of the QuroKitUtils helpers: JSON escaping with quotes dropped, optional
 * writes into a string map or JSON object, decimal text for 64-bit integers, and UTF-8 checking.
 * Most tests are table driven, and each expected value is a literal.
 */
#include "connection/QuroKitUtils.h"

#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

namespace quro {
namespace {

// The expected values show the rule. The text is JSON-escaped first and then quote characters are
// removed, so a"b becomes a\b: the quote goes but the backslash the escape added stays.
TEST(JSONEscapedString, EncodesAsJSONThenDropsEveryKindOfQuote) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"plain text", "Abbey Road", "Abbey Road"},
        {"empty text", "", ""},
        {"inner double quote keeps its backslash", "a\"b", "a\\b"},
        {"apostrophe", "Don't Stop", "Dont Stop"},
        {"solidus", "AC/DC", "AC\\/DC"},
        {"backslash", "a\\b", "a\\\\b"},
        {"curly quotes",
         "\xe2\x80\x98"
         "one"
         "\xe2\x80\x99 \xe2\x80\x9c"
         "two"
         "\xe2\x80\x9d",
         "one two"},
        {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"other control characters", std::string("\x01\x1f\x0b\0", 4), "\\u0001\\u001f\\u000b\\u0000"},
        {"delete and non-ASCII stay", "\x7f\xc3\xa9\xf0\x9f\x8e\xb5", "\x7f\xc3\xa9\xf0\x9f\x8e\xb5"},
        {"other typographic quotes stay", "\xc2\xab\xe2\x80\x9a\xc2\xbb", "\xc2\xab\xe2\x80\x9a\xc2\xbb"},
        {"invalid UTF-8", "abc\xff", std::nullopt},
        {"truncated sequence", "caf\xc3", std::nullopt},
        {"encoded surrogate", "\xed\xa0\x80", std::nullopt},
        {"overlong solidus", "\xc0\xaf", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JSONEscapedString(c.text), c.expected);
    }
}

TEST(SetIfPresent, WritesOnlyAPresentValueAndReplacesAnEntry) {
    std::map<std::string, std::string> query = {{"UserId", "user"}, {"Container", "flac"}};
    // A missing optional writes nothing, even for a key that is already present, so Container
    // keeps flac.
    setIfPresent(query, "Container", std::optional<std::string>());
    setIfPresent(query, "AudioCodec", std::optional<std::string>());
    setIfPresent(query, "MaxStreamingBitrate", std::optional<std::int64_t>());
    EXPECT_EQ(query, (std::map<std::string, std::string>{{"UserId", "user"}, {"Container", "flac"}}));

    // Present values replace or add entries, and integers are written in decimal with their sign.
    setIfPresent(query, "Container", std::optional<std::string>("mp3"));
    setIfPresent(query, "MaxStreamingBitrate", std::optional<std::int64_t>(140000000));
    setIfPresent(query, "MaxAudioBitDepth", std::optional<int>(-16));
    EXPECT_EQ(query, (std::map<std::string, std::string>{{"UserId", "user"},
                                                         {"Container", "mp3"},
                                                         {"MaxStreamingBitrate", "140000000"},
                                                         {"MaxAudioBitDepth", "-16"}}));
}

TEST(SetIfPresent, KeepsTheTypeOfAValueInJSON) {
    nlohmann::json object = {{"Kept", true}};
    // In JSON the int64 maximum stays a number rather than text, and a missing bool leaves Kept
    // true.
    setIfPresent(object, "Ticks", std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max()));
    setIfPresent(object, "Kept", std::optional<bool>());
    setIfPresent(object, "Name", std::optional<std::string>("x"));
    EXPECT_EQ(
        object,
        (nlohmann::json{{"Kept", true}, {"Ticks", std::numeric_limits<std::int64_t>::max()}, {"Name", "x"}}));
}

TEST(DecimalText, WritesEverySignedSixtyFourBitValue) {
    struct Case {
        std::int64_t value;
        const char* text;
    };
    // Both ends of int64 are included; the minimum has no positive counterpart in int64, so its
    // text cannot come from negating the value.
    const std::vector<Case> cases = {
        {0, "0"},
        {-1, "-1"},
        {1500000, "1500000"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decimalText(c.value), c.text);
}

TEST(IsUTF8Text, AcceptsNulAndRefusesMalformedSequences) {
    EXPECT_TRUE(isUTF8Text(""));
    // The explicit length keeps NUL bytes in the string; a NUL is valid UTF-8 and must not end the
    // check.
    EXPECT_TRUE(isUTF8Text(std::string("\0", 1)));
    EXPECT_TRUE(isUTF8Text(std::string("a\0\xc3\xa9\0", 5)));
    // An invalid byte after a NUL still fails the text, so the check reads past NULs.
    EXPECT_FALSE(isUTF8Text(std::string("a\0\xff", 3)));
    EXPECT_FALSE(isUTF8Text("\xf4\x90\x80\x80"));
}

} // namespace
} // namespace quro
