/*
 * Checks NumberObject's conversions with three tables of cases. The first reads values built from
 * a bool, an integer, an unsigned or a double through boolValue, longLongValue, intValue and
 * doubleValue, covering truncation and clamping at the integer limits. The second pins
 * description() to locale-independent text while a comma-decimal locale is active. The third
 * checks that fromJson accepts only JSON numbers and booleans, and that it keeps their kind.
 */
#include "playback/NumberObject.h"
#include "support/CommaNumericLocale.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace quro {
namespace {

// Clamping bounds: a double past the 64-bit range reads as int64Max or int64Min. A 64-bit extreme
// read through intValue clamps to int32Max or int32Min rather than wrapping.
constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto int32Max = std::numeric_limits<std::int32_t>::max();
constexpr auto int32Min = std::numeric_limits<std::int32_t>::min();

TEST(NumberObject, ReadsEveryKindAsTheOperationNeeds) {
    // Each field is what the matching accessor must return for number. real is compared with
    // EXPECT_EQ, so doubleValue must give the value bit for bit.
    struct Case {
        std::string name;
        NumberObject number;
        bool flag;
        std::int64_t longLong;
        std::int32_t integer;
        double real;
    };
    // NaN cannot sit in the table, because EXPECT_EQ on doubleValue would fail: NaN never equals
    // itself. It is checked separately below.
    const double nan = std::nan("");
    // Worked bounds: 9223372036854775808.0 is 2^63, one past int64Max, so it already clamps. -0.5
    // truncates to 0 yet stays true because the value is non-zero. An unsigned 2^63 does not fit
    // int64, so it reads as the double 2^63.
    const std::vector<Case> cases = {
        {"true", NumberObject(true), true, 1, 1, 1.0},
        {"false", NumberObject(false), false, 0, 0, 0.0},
        {"zero", NumberObject(0), false, 0, 0, 0.0},
        {"negative integer", NumberObject(-1500), true, -1500, -1500, -1500.0},
        {"integer beyond 32 bits", NumberObject(int64Max), true, int64Max, int32Max, 9223372036854775807.0},
        {"negative integer beyond 32 bits", NumberObject(int64Min), true, int64Min, int32Min,
         -9223372036854775808.0},
        {"fraction truncates toward zero", NumberObject(90500.7), true, 90500, 90500, 90500.7},
        {"negative fraction truncates toward zero", NumberObject(-0.5), true, 0, 0, -0.5},
        {"double beyond 64 bits clamps", NumberObject(1e19), true, int64Max, int32Max, 1e19},
        {"negative double beyond 64 bits clamps", NumberObject(-1e19), true, int64Min, int32Min, -1e19},
        {"double at 2^63 clamps", NumberObject(9223372036854775808.0), true, int64Max, int32Max,
         9223372036854775808.0},
        {"infinity clamps", NumberObject(std::numeric_limits<double>::infinity()), true, int64Max, int32Max,
         std::numeric_limits<double>::infinity()},
        {"unsigned beyond 64 bits becomes a double", NumberObject(std::uint64_t{1} << 63), true, int64Max,
         int32Max, 9223372036854775808.0},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags every failure below with the case name, since all cases share the same
        // four expectations.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.number.boolValue(), c.flag);
        EXPECT_EQ(c.number.longLongValue(), c.longLong);
        EXPECT_EQ(c.number.intValue(), c.integer);
        EXPECT_EQ(c.number.doubleValue(), c.real);
    }
    // NaN reads as true, but as 0 for both integer readings rather than clamping to a limit.
    const NumberObject notANumber(nan);
    EXPECT_TRUE(notANumber.boolValue());
    EXPECT_EQ(notANumber.longLongValue(), 0);
    EXPECT_EQ(notANumber.intValue(), 0);
}

TEST(NumberObject, DescriptionIsTheStandardText) {
    // The text goes into the page's scripts: a library's decimal comma must not reach it.
    testing::CommaNumericLocale comma;
    // Expected texts: an integral double prints without a fraction (1500.0 gives "1500"), and 1e16
    // switches to exponent form. 1/3 prints 16 significant digits, and booleans print as 1 and 0.
    struct Case {
        NumberObject number;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {NumberObject(1500.0), "1500"},
        {NumberObject(1234.5), "1234.5"},
        {NumberObject(0.1), "0.1"},
        {NumberObject(1e16), "1e+16"},
        {NumberObject(1.0 / 3.0), "0.3333333333333333"},
        {NumberObject(-2.25), "-2.25"},
        {NumberObject(1500), "1500"},
        {NumberObject(int64Min), "-9223372036854775808"},
        {NumberObject(true), "1"},
        {NumberObject(false), "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.number.description(), c.expected);
}

TEST(NumberObject, FromJsonKeepsTheKindOfTheValue) {
    // JSON 2 and 2.0 must give different kinds, and 18446744073709551615, which exceeds int64, is
    // expected as a double. Strings, null, arrays and objects give nullopt.
    struct Case {
        json::Value value;
        std::optional<NumberObject> expected;
    };
    const std::vector<Case> cases = {
        {json::parse("2"), NumberObject(2)},
        {json::parse("-2"), NumberObject(-2)},
        {json::parse("2.0"), NumberObject(2.0)},
        {json::parse("true"), NumberObject(true)},
        {json::parse("18446744073709551615"), NumberObject(18446744073709551615.0)},
        {json::parse("\"2\""), std::nullopt},
        {json::parse("null"), std::nullopt},
        {json::parse("[2]"), std::nullopt},
        {json::parse("{}"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const auto number = NumberObject::fromJson(c.value);
        EXPECT_EQ(number, c.expected);
        // kind() is compared only when both sides hold a value. A mismatch in presence is already
        // reported by the EXPECT_EQ above.
        if (number && c.expected) {
            EXPECT_EQ(number->kind(), c.expected->kind());
        }
    }
}

} // namespace
} // namespace quro
