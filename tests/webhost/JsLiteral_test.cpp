/*
 * Checks jsStringLiteral and jsJsonLiteral, which turn text and JSON values into JavaScript
 * source. Each string case checks the exact literal and that it holds only printable ASCII. It
 * also checks that JavaScriptCore reads it back as the original text, or with U+FFFD where the
 * input was not valid UTF-8. The JSON tests cover strings escaped inside values, compact output
 * for every shape, very deep nesting, and refusal of non-finite numbers.
 */
#include "webhost/JsLiteral.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <optional>
#include <string>

namespace quro {
namespace {

using namespace std::string_literals;

/// What a JavaScript engine reads back from `expression`, as UTF-8; none when it threw.
std::optional<std::string> readBack(const std::string& expression, const char* reader = "(function(v){return v;})") {
    // Wraps the expression in a call to reader and returns nullopt when evaluation threw. The
    // value is null-checked before it is released.
    JSCContext* context = jsc_context_new();
    const std::string script = std::string(reader) + "(" + expression + ")";
    JSCValue* value = jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
    std::optional<std::string> text;
    if (!jsc_context_get_exception(context) && value) {
        gchar* string = jsc_value_to_string(value);
        text = string;
        g_free(string);
    }
    if (value)
        g_object_unref(value);
    g_object_unref(context);
    return text;
}

struct LiteralCase {
    const char* label;
    std::string text;
    std::string literal;
    std::string readsAs; ///< what the page sees; the text itself unless invalid UTF-8 was replaced
};

// Lets gtest print a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const LiteralCase& sample, std::ostream* out) { *out << sample.label; }

class JsStringLiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(JsStringLiteralTest, WritesAnAsciiLiteralThatReadsBackAsTheText) {
    const auto& sample = GetParam();
    const std::string literal = jsStringLiteral(sample.text);
    EXPECT_EQ(literal, sample.literal);
    // Each byte must lie in 0x20..0x7E, so line breaks, control bytes, DEL and every UTF-8 byte
    // have to appear as escapes.
    for (unsigned char byte : literal)
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << int(byte) << " in " << literal;
    // Compared as JSON text, which keeps a NUL that a C string would end at.
    const std::string expected = sample.readsAs.empty() ? sample.text : sample.readsAs;
    // An empty readsAs means the text itself. For the "empty" case both choices are "" anyway.
    EXPECT_EQ(readBack(literal, "JSON.stringify"), json::Value(expected).dump());
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsStringLiteralTest,
    ::testing::Values(
        LiteralCase{"plain", "Living room", R"("Living room")", ""},
        LiteralCase{"empty", "", R"("")", ""},
        LiteralCase{"quotes", R"(Bob's "TV")", R"("Bob\'s \"TV\"")", ""},
        LiteralCase{"backslashes", R"(C:\media\x41\u0041)", R"("C:\\media\\x41\\u0041")", ""},
        LiteralCase{"breakout", R"(');alert(1);//)", R"("\');alert(1);//")", ""},
        LiteralCase{"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")", ""},
        LiteralCase{"control characters", "a\nb\rc\td\x01\x1f\x7f", R"("a\nb\rc\td\u0001\u001f\u007f")", ""},
        LiteralCase{"script end", "</script><!--", R"("\u003c/script\u003e\u003c!--")", ""},
        LiteralCase{"NUL before a digit", "a\0"s "1", R"("a\u00001")", ""},
        LiteralCase{"accents", "Caf\xc3\xa9", R"("Caf\u00e9")", ""},
        LiteralCase{"astral", "\xf0\x9f\x8e\xac", R"("\ud83c\udfac")", ""},
        LiteralCase{"lone continuation byte", "a\x80z", R"("a\ufffdz")", "a\xef\xbf\xbdz"},
        LiteralCase{"truncated sequence", "a\xe2\x80", R"("a\ufffd\ufffd")", "a\xef\xbf\xbd\xef\xbf\xbd"},
        LiteralCase{"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")", "\xef\xbf\xbd\xef\xbf\xbd"},
        LiteralCase{"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")",
                    "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}),
    [](const ::testing::TestParamInfo<LiteralCase>& info) {
        // gtest test names may only hold letters, digits and '_', so every other character of the
        // label becomes '_'. For example, "NUL before a digit" becomes NUL_before_a_digit.
        std::string name;
        for (char c : std::string(info.param.label))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(JsJsonLiteralTest, StringsInsideValuesAreEscapedLikeLiterals) {
    const json::Value value = {{"path", "</script>\u2028"}, {"exists", true}, {"size", 3}, {"list", {"a\"b", nullptr}}};
    const std::string literal = jsJsonLiteral(value);
    // Neither a raw '<' nor the UTF-8 bytes of U+2028 may survive inside a nested string, yet the
    // value must still read back unchanged.
    EXPECT_EQ(literal.find('<'), std::string::npos);
    EXPECT_EQ(literal.find("\xe2\x80\xa8"), std::string::npos);
    EXPECT_EQ(readBack(literal, "JSON.stringify"), value.dump());
}

TEST(JsJsonLiteralTest, EveryShapeIsWrittenAsCompactJson) {
    const std::vector<std::string> texts = {
        "[]", "{}", "[[]]", R"({"a":{}})", "[1,2,3]", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
        R"([{"a":[{},[]]},[[1],[2,[3]]],"x"])", "-0.5", R"("text")", "null",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // Each output must equal its input text exactly, so no whitespace may be added at any
        // depth.
        EXPECT_EQ(jsJsonLiteral(json::parse(text)), text);
    }
}

TEST(JsJsonLiteralTest, NestingDeeperThanAnyParsedValueIsWrittenWithoutRecursion) {
    // Builds 199999 wrappers around an innermost []: odd levels are {"k":…}, even levels are
    // arrays. The expected text opens from the outermost level inward and closes in the reverse
    // order. With depth 4 it would be {"k":[{"k":[]}]}.
    constexpr std::size_t depth = 200000;
    json::Value value = json::Value::array();
    for (std::size_t level = 1; level < depth; ++level) {
        json::Value outer = level % 2 ? json::Value::object() : json::Value::array();
        if (outer.is_object())
            outer["k"] = std::move(value);
        else
            outer.push_back(std::move(value));
        value = std::move(outer);
    }
    const std::string literal = jsJsonLiteral(value);
    std::string expected;
    // level is unsigned, so the loop ends when it reaches 0 and the test level >= 1 fails.
    for (std::size_t level = depth - 1; level >= 1; --level)
        expected += level % 2 ? "{\"k\":" : "[";
    expected += "[]";
    for (std::size_t level = 1; level < depth; ++level)
        expected += level % 2 ? "}" : "]";
    EXPECT_EQ(literal, expected);
}

TEST(JsJsonLiteralTest, NonFiniteNumbersAreRefused) {
    // JSON has no literal for NaN or infinity, so both must throw invalid_argument, whether they
    // appear nested or at the top level.
    EXPECT_THROW(jsJsonLiteral(json::Value{{"x", std::nan("")}}), std::invalid_argument);
    EXPECT_THROW(jsJsonLiteral(json::Value(std::numeric_limits<double>::infinity())), std::invalid_argument);
}

} // namespace
} // namespace quro
