/*
 * Checks that number text is written and read with a point as the decimal separator whatever the
 * numeric locale, by running case tables while a comma locale is held. generalNumberText(value,
 * 16) must match what printf's %.16g gives in the C locale, and fixedNumberText(value, 6) what
 * %.6f gives. parseNumberText must take a whole text or return nullopt.
 */
#include "platform/NumberText.h"
#include "support/CommaNumericLocale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quro::platform {
namespace {

// Each table runs under a decimal comma, where printf and strtod would write and read "0,5".
TEST(NumberText, WritesAPointWhateverTheNumericLocale) {
    // Held for the whole test so every call below runs under the comma locale when this machine
    // has one.
    testing::CommaNumericLocale comma;
    struct Case {
        double value;
        std::string general16;
        std::string fixed6;
    };
    // 1e16 has 17 digits, more than the 16 significant ones allowed, so the general form switches
    // to an exponent. 1e-7 rounds to zero at six decimals.
    const std::vector<Case> cases = {
        {0.5, "0.5", "0.500000"},
        {1500.0, "1500", "1500.000000"},
        {1234.5, "1234.5", "1234.500000"},
        {-2.25, "-2.25", "-2.250000"},
        {1.0 / 3.0, "0.3333333333333333", "0.333333"},
        {1e16, "1e+16", "10000000000000000.000000"},
        {1e-7, "1e-07", "0.000000"},
        {0.0, "0", "0.000000"},
        {std::numeric_limits<double>::infinity(), "inf", "inf"},
        {std::numeric_limits<double>::max(), "1.797693134862316e+308", ""},
    };
    for (const auto& c : cases) {
        // The expected general text labels a failure with the row it came from.
        SCOPED_TRACE(c.general16);
        EXPECT_EQ(generalNumberText(c.value, 16), c.general16);
        // An empty fixed6 marks the largest double, whose fixed text is checked by its length
        // after the loop instead.
        if (!c.fixed6.empty()) {
            EXPECT_EQ(fixedNumberText(c.value, 6), c.fixed6);
        }
    }
    // The largest double in fixed notation: 309 digits, the point, six decimals.
    EXPECT_EQ(fixedNumberText(std::numeric_limits<double>::max(), 6).size(), 316u);
    // The checks above have already run, in the C locale if need be; the skip only keeps such a
    // pass from counting as a check under a comma.
    if (!comma.active())
        GTEST_SKIP() << "checked in the C locale only: no comma locale here (scripts/setup makes one)";
}

TEST(NumberText, ReadsOnlyAWholeNumberWithAPoint) {
    testing::CommaNumericLocale comma;
    struct Case {
        std::string text;
        std::optional<double> expected;
    };
    // Each rejected text gets nullopt rather than a partial or infinite number. strtod would skip
    // the leading space, take the plus, stop before "x" or ",5", and turn 1e999 into infinity.
    const std::vector<Case> cases = {
        {"0.5", 0.5},
        {"-2.25", -2.25},
        {"1e+16", 1e16},
        {"42", 42.0},
        {"0,5", std::nullopt},
        {"1.5x", std::nullopt},
        {" 1.5", std::nullopt},
        {"+1.5", std::nullopt},
        {"", std::nullopt},
        {"1e999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseNumberText(c.text), c.expected);
    }
    if (!comma.active())
        GTEST_SKIP() << "checked in the C locale only: no comma locale here (scripts/setup makes one)";
}

} // namespace
} // namespace quro::platform
