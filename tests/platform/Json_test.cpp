/*
 * Tests the strict JSON layer: decoding single values, keyed records and nested lists, encoding
 * records and numbers, date strategies, and the parser's nesting limit. The table-driven tests
 * send each input through decodeAs. It parses the text, decodes it as one chosen C++ type and
 * wraps the result back into a Value, so a success and a DecodingError kind compare inside one
 * std::variant. Sample, Outer and Mixed are the record types under test, built on keyed
 * containers. Several encoding tests require encode's text to equal serialize applied to
 * encodeValue's tree.
 */
#include "platform/Json.h"
#include "support/CommaNumericLocale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <variant>

namespace quro::json {
namespace {

using Kind = DecodingError::Kind;

// One tag per target type that decodeAs can request. Float and Date results are turned into
// doubles before wrapping, so every expected success is a plain Value.
enum class Type { String, Bool, Int8, Int32, Int64, UInt8, UInt64, Double, Float, Date, Strings };

// Decodes `text` as the given type and answers the result as JSON, or the failure's kind.
std::variant<Value, Kind> decodeAs(Type type, const std::string& text) {
    // parse sits inside the try as well, so text that is not JSON comes back as a Kind
    // (dataCorrupted in the table) instead of escaping as an exception.
    try {
        Value value = parse(text);
        switch (type) {
        case Type::String:
            return Value(decodeValue<std::string>(value));
        case Type::Bool:
            return Value(decodeValue<bool>(value));
        case Type::Int8:
            return Value(decodeValue<std::int8_t>(value));
        case Type::Int32:
            return Value(decodeValue<std::int32_t>(value));
        case Type::Int64:
            return Value(decodeValue<std::int64_t>(value));
        case Type::UInt8:
            return Value(decodeValue<std::uint8_t>(value));
        case Type::UInt64:
            return Value(decodeValue<std::uint64_t>(value));
        case Type::Double:
            return Value(decodeValue<double>(value));
        case Type::Float:
            // Widened to double so the result compares with a double Value; 0.5 is exact in both
            // widths, so the Float case expects Value(0.5).
            return Value(static_cast<double>(decodeValue<float>(value)));
        case Type::Date:
            // A Date is compared by its secondsSinceReferenceDate count, so under the default
            // strategy "631152000.5" comes back as 631152000.5 unchanged.
            return Value(decodeValue<platform::Date>(value).secondsSinceReferenceDate);
        case Type::Strings:
            return Value(decodeValue<std::vector<std::string>>(value));
        }
    } catch (const DecodingError& error) {
        return error.kind();
    }
    // Reached only when type holds a value outside the listed enumerators; it keeps every path
    // returning something.
    return Value();
}

// expected holds either the Value a successful decode must produce or the Kind its DecodingError
// must carry.
struct DecodeCase {
    Type type;
    const char* json;
    std::variant<Value, Kind> expected;
};

TEST(StrictJsonDecoding, SingleValuesFollowTheStrictRules) {
    // Integer bounds are exact. 2147483647 decodes, but 2147483648 and 2147483648.0 fail as
    // dataCorrupted. INT32_MIN is written -2147483647 - 1 because the literal 2147483648 does not
    // fit in int. For Int64, -9223372036854775808.0 is accepted but 9223372036854775808.0 is not:
    // the negative bound is a power of two that a double holds exactly, while the positive one
    // lies one past the maximum. 1e39 suits a double but exceeds the float range, which tops out
    // near 3.4e38.
    const std::vector<DecodeCase> cases = {
        // Strings are only strings.
        {Type::String, R"("abc")", Value("abc")},
        {Type::String, R"("")", Value("")},
        {Type::String, "3", Kind::typeMismatch},
        {Type::String, "true", Kind::typeMismatch},
        {Type::String, "null", Kind::valueNotFound},
        {Type::String, "[]", Kind::typeMismatch},
        // Bools are only bools.
        {Type::Bool, "true", Value(true)},
        {Type::Bool, "false", Value(false)},
        {Type::Bool, "1", Kind::typeMismatch},
        {Type::Bool, "0", Kind::typeMismatch},
        {Type::Bool, R"("true")", Kind::typeMismatch},
        // Integers from integers in range, or from floats without a fraction that fit.
        {Type::Int32, "3", Value(3)},
        {Type::Int32, "-3", Value(-3)},
        {Type::Int32, "3.0", Value(3)},
        {Type::Int32, "-0.0", Value(0)},
        {Type::Int32, "3e2", Value(300)},
        {Type::Int32, "3.5", Kind::dataCorrupted},
        {Type::Int32, "2147483647", Value(2147483647)},
        {Type::Int32, "2147483648", Kind::dataCorrupted},
        {Type::Int32, "-2147483648", Value(-2147483647 - 1)},
        {Type::Int32, "-2147483649", Kind::dataCorrupted},
        {Type::Int32, "2147483648.0", Kind::dataCorrupted},
        {Type::Int32, "true", Kind::typeMismatch},
        {Type::Int32, R"("3")", Kind::typeMismatch},
        {Type::Int32, "null", Kind::valueNotFound},
        {Type::Int8, "127", Value(127)},
        {Type::Int8, "128", Kind::dataCorrupted},
        {Type::Int8, "-129", Kind::dataCorrupted},
        {Type::UInt8, "255", Value(255)},
        {Type::UInt8, "-1", Kind::dataCorrupted},
        {Type::UInt8, "256", Kind::dataCorrupted},
        {Type::Int64, "9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
        {Type::Int64, "-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        {Type::Int64, "9223372036854775808", Kind::dataCorrupted},
        {Type::Int64, "9223372036854775808.0", Kind::dataCorrupted},
        {Type::Int64, "-9223372036854775808.0", Value(std::numeric_limits<std::int64_t>::min())},
        {Type::Int64, "1e300", Kind::dataCorrupted},
        {Type::UInt64, "18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
        {Type::UInt64, "18446744073709551616", Kind::dataCorrupted},
        {Type::UInt64, "-1", Kind::dataCorrupted},
        // Doubles from any number; floats only within their range.
        {Type::Double, "3", Value(3.0)},
        {Type::Double, "3.5", Value(3.5)},
        {Type::Double, "-1e308", Value(-1e308)},
        {Type::Double, "true", Kind::typeMismatch},
        {Type::Double, R"("3.5")", Kind::typeMismatch},
        {Type::Float, "0.5", Value(0.5)},
        {Type::Float, "1e39", Kind::dataCorrupted},
        {Type::Float, "-1e39", Kind::dataCorrupted},
        // Dates are numbers under the default strategy.
        {Type::Date, "0", Value(0.0)},
        {Type::Date, "631152000.5", Value(631152000.5)},
        {Type::Date, R"("2020-01-01")", Kind::typeMismatch},
        // Lists fail at their first bad element; a null element is not skipped.
        {Type::Strings, R"(["a","b"])", Value({"a", "b"})},
        {Type::Strings, "[]", Value::array()},
        {Type::Strings, R"(["a",1,"b"])", Kind::typeMismatch},
        {Type::Strings, R"(["a",null])", Kind::valueNotFound},
        {Type::Strings, R"({"a":"b"})", Kind::typeMismatch},
        // Text that is not JSON.
        {Type::String, "", Kind::dataCorrupted},
        {Type::String, R"("abc)", Kind::dataCorrupted},
        {Type::Int32, "NaN", Kind::dataCorrupted},
        {Type::String, "\"\xff\"", Kind::dataCorrupted},
    };
    for (const auto& testCase : cases) {
        // Tags any failure with the JSON text of the case that produced it.
        SCOPED_TRACE(testCase.json);
        auto actual = decodeAs(testCase.type, testCase.json);
        // Checks that both sides took the same alternative first, so the std::get calls below
        // cannot throw bad_variant_access on a mismatch.
        ASSERT_EQ(actual.index(), testCase.expected.index());
        if (std::holds_alternative<Kind>(actual))
            EXPECT_EQ(std::get<Kind>(actual), std::get<Kind>(testCase.expected));
        else
            EXPECT_EQ(std::get<Value>(actual), std::get<Value>(testCase.expected));
    }
}

// A record with one required key and two optional ones. decode reads "Name" strictly: a missing
// key gives keyNotFound and null gives valueNotFound. The other two go through decodeIfPresent,
// which the record test shows accepts both an absent key and null. encode writes the optionals
// only when they hold a value.
struct Sample {
    std::string name;
    std::optional<std::int32_t> count;
    std::optional<std::vector<std::string>> tags;

    static Sample decode(const Decoder& decoder) {
        auto keyed = decoder.keyed();
        Sample sample;
        sample.name = keyed.decode<std::string>("Name");
        sample.count = keyed.decodeIfPresent<std::int32_t>("Count");
        sample.tags = keyed.decodeIfPresent<std::vector<std::string>>("Tags");
        return sample;
    }
    void encode(Encoder& encoder) const {
        auto keyed = encoder.keyed();
        keyed.encode("Name", name);
        keyed.encodeIfPresent("Count", count);
        keyed.encodeIfPresent("Tags", tags);
    }
};

// Its single key "Items" holds a list of Sample records, which gives the nested coding path the
// error test checks.
struct Outer {
    std::vector<Sample> items;
    static Outer decode(const Decoder& decoder) { return {decoder.keyed().decode<std::vector<Sample>>("Items")}; }
};

// An empty failure means decoding must succeed. path is the codingPath the error must name, and it
// is empty for failures at the top level.
struct RecordCase {
    const char* json;
    std::optional<Kind> failure;
    std::string path;
};

TEST(StrictJsonDecoding, RecordsSeparateMissingNullAndWrongKinds) {
    // Keys compare case-sensitively ("name" does not satisfy "Name"). Unknown keys such as "Other"
    // are skipped along with their contents. A top-level array, string or null fails before any
    // key is read, and a fractional Count fails at the path "Count".
    const std::vector<RecordCase> cases = {
        {R"({"Name":"a"})", std::nullopt, ""},
        {R"({"Name":"a","Count":null,"Tags":null})", std::nullopt, ""},
        {R"({"Name":"a","Other":[1,2,{}]})", std::nullopt, ""},
        {R"({})", Kind::keyNotFound, ""},
        {R"({"name":"a"})", Kind::keyNotFound, ""},
        {R"({"Name":null})", Kind::valueNotFound, "Name"},
        {R"({"Name":1})", Kind::typeMismatch, "Name"},
        {R"({"Name":"a","Count":"3"})", Kind::typeMismatch, "Count"},
        {R"({"Name":"a","Count":3.5})", Kind::dataCorrupted, "Count"},
        {R"({"Name":"a","Count":3.0})", std::nullopt, ""},
        {R"({"Name":"a","Tags":["x",2]})", Kind::typeMismatch, "Tags[1]"},
        {R"([])", Kind::typeMismatch, ""},
        {R"("Name")", Kind::typeMismatch, ""},
        {R"(null)", Kind::valueNotFound, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.json);
        try {
            // The result is discarded; only whether decoding throws, and with what kind and path,
            // matters here.
            decode<Sample>(testCase.json);
            EXPECT_FALSE(testCase.failure.has_value());
        } catch (const DecodingError& error) {
            ASSERT_TRUE(testCase.failure.has_value()) << error.what();
            EXPECT_EQ(error.kind(), *testCase.failure);
            EXPECT_EQ(error.codingPath(), testCase.path);
        }
    }
}

TEST(StrictJsonDecoding, ErrorsNameThePathOfNestedFailures) {
    try {
        decode<Outer>(R"({"Items":[{"Name":"a"},{"Name":"b","Tags":["x",null]}]})");
        FAIL() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), Kind::valueNotFound);
        // Keys are joined by dots and indexes shown in brackets: the second element of Items, then
        // the second element of its Tags, which is the null.
        EXPECT_EQ(error.codingPath(), "Items[1].Tags[1]");
        EXPECT_NE(std::string(error.what()).find("Items[1].Tags[1]"), std::string::npos);
    }
}

TEST(StrictJsonEncoding, OptionalMembersAreLeftOutNeverNull) {
    EXPECT_EQ(encode(Sample{"a", std::nullopt, std::nullopt}), R"({"Name":"a"})");
    // Keys come out sorted ("Count", "Name", "Tags") even though encode writes Name first. An
    // empty but present vector still appears as [].
    EXPECT_EQ(encode(Sample{"a", 3, std::vector<std::string>{}}), R"({"Count":3,"Name":"a","Tags":[]})");
}

TEST(StrictJsonEncoding, NonFiniteNumbersFailInsteadOfWritingNull) {
    // NaN and both infinities must be rejected as a double, as a float, inside a list, and as a
    // Date's count.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(encode(bad), EncodingError);
        EXPECT_THROW(encode(static_cast<float>(bad)), EncodingError);
        EXPECT_THROW(encode(std::vector<double>{1.0, bad}), EncodingError);
        EXPECT_THROW(encode(platform::Date{bad}), EncodingError);
    }
}

TEST(StrictJsonEncoding, FloatsAreWrittenInTheirShortestForm) {
    // Whatever a library set the numeric locale to.
    quro::testing::CommaNumericLocale comma;
    // Each float prints as the shortest text that reads back to the same float. 0.1f gives "0.1",
    // not its longer double expansion. Integral values keep ".0", and exponents carry at least two
    // digits, as in "1e-07". The expected texts use a decimal point while the comma guard is in
    // scope.
    const std::vector<std::pair<float, const char*>> cases = {
        {0.1f, "0.1"},        {0.5f, "0.5"},          {1.0f, "1.0"}, {-2.75f, "-2.75"},
        {0.3f, "0.3"},        {16777216.0f, "16777216.0"}, {1e-7f, "1e-07"},
        {3.4028235e38f, "3.4028235e+38"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(encode(value), text);
        // The written text must decode back to the identical float.
        EXPECT_EQ(decode<float>(encode(value)), value);
    }
}

TEST(StrictJsonEncoding, TextThatIsNotUtf8Fails) {
    // Byte 0xff never occurs in valid UTF-8, so encoding fails instead of writing or escaping the
    // raw bytes.
    EXPECT_THROW(encode(std::string("\xff\xfe")), EncodingError);
}

TEST(StrictJsonCoding, DatesFollowTheChosenStrategy) {
    // 2020-01-01T00:00:00Z
    const double unixSeconds = 1577836800.0;
    // With this strategy, 1577836800000 is read as milliseconds, giving 1577836800 seconds since
    // 1970.
    DecodingOptions milliseconds{DateStrategy::millisecondsSince1970, {}};
    auto fromMilliseconds = decode<platform::Date>("1577836800000", milliseconds);
    EXPECT_DOUBLE_EQ(fromMilliseconds.secondsSince1970(), unixSeconds);

    // The same number read by a default decoder is seconds since 2001.
    auto fromDefault = decode<platform::Date>("1577836800000");
    EXPECT_DOUBLE_EQ(fromDefault.secondsSinceReferenceDate, 1577836800000.0);

    // The default encoder writes seconds since the reference date. 1577836800 − 599529600 =
    // 978307200 seconds separate the two epochs. The milliseconds strategy instead writes
    // 1577836800000.0, with the ".0" of a double.
    EXPECT_EQ(encode(fromMilliseconds), "599529600.0");
    EXPECT_EQ(encode(fromMilliseconds, EncodingOptions{DateStrategy::millisecondsSince1970}), "1577836800000.0");
}

TEST(StrictJsonCoding, Int64ExtremesRoundTrip) {
    for (std::int64_t value : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                               std::int64_t{0}, std::int64_t{-1}}) {
        // Both extremes, zero and -1 must survive encode then decode without loss.
        EXPECT_EQ(decode<std::int64_t>(encode(value)), value);
    }
}

// Writes its members out of key order, one key twice, and nested records, lists and maps.
struct Mixed {
    std::string text;
    std::map<std::string, std::string> tags;
    std::vector<std::optional<Sample>> samples;
    std::uint64_t big = 0;
    double ratio = 0;
    float rating = 0;
    Value extra;

    // Map, list-of-optional and raw Value fields drive the nested encoding paths. The test
    // compares the resulting text with serialize of the tree, so both routes must agree on key
    // order, escaping and number formatting.
    void encode(Encoder& encoder) const {
        auto keyed = encoder.keyed();
        keyed.encode("zeta", text);
        keyed.encode("Tags", tags);
        keyed.encode("alpha", ratio);
        keyed.encode("Samples", samples);
        keyed.encode("zeta", big); // the last write of a key is the one kept
        keyed.encode("rating", rating);
        keyed.encode("Extra", extra);
        keyed.encode(text, true); // a key that needs escaping when the text does
        keyed.encode("Empty", std::map<std::string, std::vector<Sample>>{});
    }
};

// Writes nothing, or writes a value and then another over it.
struct Blank {
    // Writing nothing encodes as null, both alone and as list elements.
    void encode(Encoder&) const {}
};
struct Overwritten {
    void encode(Encoder& encoder) const {
        encoder.keyed().encode("dropped", 1);
        // Replaces the keyed object opened on the line above. The test only requires the text form
        // to match the tree form.
        encoder.set(Value::array({1, "two"}));
    }
};
struct ThroughTheTree {
    // Writes straight into the tree through value(). Inside a map, the object nests under the
    // map's key.
    void encode(Encoder& encoder) const { encoder.value()["b"] = {1, 2}; }
};

TEST(StrictJsonEncoding, TextIsTheSerializedTree) {
    // The texts cover quote, backslash, tab and newline escapes, the control bytes 0x01 and 0x1f,
    // multibyte UTF-8, DEL and an empty string. Each text is used as a value, a map key, a list
    // element and a nested record field.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"plain", "plain"},
        {"escapes", "a \"quoted\" back\\slash\ttab\nline \x01\x1f"},
        {"unicode", "ünïcode – \xe2\x82\xac \xf0\x9f\x8e\xb5"},
        {"delete", "a\x7f"},
        {"empty", ""},
    };
    for (const auto& [label, text] : texts) {
        SCOPED_TRACE(label);
        Mixed mixed{text,
                    {{"Primary", text}, {text, "x"}, {"B", "b"}},
                    {Sample{text, 3, std::vector<std::string>{text, "y"}}, std::nullopt, Sample{"b", {}, {}}},
                    std::numeric_limits<std::uint64_t>::max(),
                    1.7777777777777777,
                    7.4f,
                    Value::parse(R"({"z":[1,2.5,null],"a":{"k":"v"}})")};
        // Direct encoding and tree-then-serialize must produce the same bytes, both for one record
        // and for a list of them.
        EXPECT_EQ(encode(mixed), serialize(encodeValue(mixed)));
        EXPECT_EQ(encode(std::vector<Mixed>{mixed, mixed}), serialize(encodeValue(std::vector<Mixed>{mixed, mixed})));
    }
    EXPECT_EQ(encode(Blank{}), "null");
    EXPECT_EQ(encode(std::vector<Blank>(2)), "[null,null]");
    EXPECT_EQ(encode(Overwritten{}), serialize(encodeValue(Overwritten{})));
    EXPECT_EQ(encode(ThroughTheTree{}), R"({"b":[1,2]})");
    EXPECT_EQ(encode(std::map<std::string, ThroughTheTree>{{"k", {}}}), R"({"k":{"b":[1,2]}})");
    // Includes -0.0, the subnormal 5e-324 and an integer above 2^53, cases where two number
    // writers could differ.
    const std::vector<double> numbers = {0.0, -0.0, 1e300, 5e-324, 123456789012345678.0, 0.1, -2.5};
    EXPECT_EQ(encode(numbers), serialize(encodeValue(numbers)));
    const std::vector<std::int64_t> integers = {std::numeric_limits<std::int64_t>::min(), -1, 0, 42};
    // INT64_MIN must print exactly, digit for digit.
    EXPECT_EQ(encode(integers), "[-9223372036854775808,-1,0,42]");
}

TEST(StrictJsonEncoding, TextThatIsNotUtf8FailsAnywhereInARecord) {
    Mixed inText{"\xff", {}, {}, 0, 0, 0, {}};
    EXPECT_THROW(encode(inText), EncodingError);
    // "\xc3" opens a two-byte UTF-8 sequence with nothing after it, so a map key is checked as
    // strictly as a value.
    Mixed inAKey{"ok", {{"\xc3", "v"}}, {}, 0, 0, 0, {}};
    EXPECT_THROW(encode(inAKey), EncodingError);
    // A number that cannot be written fails as such, even after bad text.
    Mixed both{"\xff", {}, {}, 0, std::nan(""), 0, {}};
    EXPECT_THROW(encode(both), EncodingError);
    // A second encode reads the message: with both faults present, the reported error must mention
    // non-finite.
    try {
        encode(both);
    } catch (const EncodingError& error) {
        EXPECT_NE(std::string(error.what()).find("non-finite"), std::string::npos) << error.what();
    }
}

// Builds depth copies of open, then inner, then depth copies of close; nested(2, "[", "", "]")
// gives "[[]]".
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    for (std::size_t level = 0; level < depth; ++level)
        text += open;
    text += inner;
    for (std::size_t level = 0; level < depth; ++level)
        text += close;
    return text;
}

TEST(StrictJsonParsing, NestingIsBoundedAtTheLimit) {
    struct Case {
        const char* label;
        std::string text;
        bool accepted;
    };
    // kMaxDepth levels parse and one more fails with dataCorrupted. The mixed case uses kMaxDepth
    // / 2 repetitions because each one opens both an object and an array. Brackets inside strings,
    // including after an escaped quote, must not count toward the depth.
    const std::vector<Case> cases = {
        {"arrays at the limit", nested(kMaxDepth, "[", "", "]"), true},
        {"objects at the limit", nested(kMaxDepth, R"({"a":)", "1", "}"), true},
        {"objects and arrays at the limit", nested(kMaxDepth / 2, R"({"a":[)", "", "]}"), true},
        {"arrays one past the limit", nested(kMaxDepth + 1, "[", "", "]"), false},
        {"objects one past the limit", nested(kMaxDepth + 1, R"({"a":)", "1", "}"), false},
        {"a datagram 25,000 deep", nested(25000, "[", "", "]"), false},
        {"a million open brackets", std::string(1000000, '['), false},
        {"brackets inside strings do not count", R"({"a":")" + std::string(100000, '[') + R"(\"["})", true},
        {"escaped quotes do not end a string", nested(kMaxDepth, "[", R"("\"[[[[")", "]"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.accepted) {
            EXPECT_NO_THROW(parse(c.text));
            continue;
        }
        try {
            parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), Kind::dataCorrupted);
        }
    }
    // Decoding into a list of Value meets the same limit, not only a bare parse.
    EXPECT_THROW(decode<std::vector<Value>>(nested(25000, "[", "", "]")), DecodingError);
}

} // namespace
} // namespace quro::json
