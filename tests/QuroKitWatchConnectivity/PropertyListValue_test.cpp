/*
 * Checks that a property-list value keeps its four kinds apart and prints a one-line description
 * for each. Text is quoted with quotes, backslashes and control characters escaped. Data shows
 * only its byte count. Dates print as a calendar stamp, or as a plain number when no stamp can be
 * formed. Numbers print bare, and dictionaries list their entries in key order.
 */
#include "QuroKitWatchConnectivity/PropertyListValue.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace quro {
namespace {

TEST(PropertyListValue, KindsStayApart) {
    const PropertyListValue text("1");
    const PropertyListValue data(PropertyListValue::Data{'1'});
    const PropertyListValue date(platform::Date{1});
    const PropertyListValue number(NumberObject(1));
    EXPECT_EQ(text.kind(), PropertyListValue::Kind::text);
    EXPECT_EQ(data.kind(), PropertyListValue::Kind::data);
    EXPECT_EQ(date.kind(), PropertyListValue::Kind::date);
    EXPECT_EQ(number.kind(), PropertyListValue::Kind::number);
    // For each kind, exactly one accessor returns a value and the other three return empty.
    EXPECT_TRUE(text.asText() && !text.asData() && !text.asDate() && !text.asNumber());
    EXPECT_TRUE(!data.asText() && data.asData() && !data.asDate() && !data.asNumber());
    EXPECT_TRUE(!date.asText() && !date.asData() && date.asDate() && !date.asNumber());
    EXPECT_TRUE(!number.asText() && !number.asData() && !number.asDate() && number.asNumber());
    // Values of different kinds compare unequal even when built from the same content, such as the
    // character '1' or the number 1.
    EXPECT_NE(text, data);
    EXPECT_NE(date, number);
}

TEST(PropertyListValue, DescriptionsFitOnOneLineAndHideData) {
    struct Case {
        std::string name;
        PropertyListValue value;
        std::string text;
    };
    // Data prints as a byte count, so payload contents such as these six bytes never show up in a
    // description. A NaN date prints "nan", and a date too large for the calendar prints in
    // exponent form. The fraction of a second is dropped from the stamp, and a flag prints as 1.
    const std::vector<Case> cases = {
        {"text", "startPlayback", R"("startPlayback")"},
        {"text with quotes and breaks", "a\"b\\c\nd\re\tf\x01", R"("a\"b\\c\nd\re\tf\u0001")"},
        {"data", PropertyListValue::Data{'s', 'e', 'c', 'r', 'e', 't'}, "<6 bytes>"},
        {"empty data", PropertyListValue::Data{}, "<0 bytes>"},
        {"reference date", platform::Date{0}, "2001-01-01 00:00:00 +0000"},
        {"date with a fraction", platform::Date::fromSecondsSince1970(1700000000.75), "2023-11-14 22:13:20 +0000"},
        {"date before 1970", platform::Date::fromSecondsSince1970(-1), "1969-12-31 23:59:59 +0000"},
        {"date that is not a number", platform::Date{std::numeric_limits<double>::quiet_NaN()}, "nan"},
        {"date far beyond the calendar", platform::Date{1e300}, "1e+300"},
        {"integer", NumberObject(42), "42"},
        {"flag", NumberObject(true), "1"},
        {"real", NumberObject(0.5), "0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.description(), c.text);
    }
}

TEST(PropertyListValue, DictionaryDescriptionListsKeysInOrder) {
    // An empty dictionary prints as bare braces. Keys come out sorted rather than in insertion
    // order, with "key = value" pairs joined by "; ".
    EXPECT_EQ(describe({}), "{}");
    const PropertyListDictionary dictionary = {
        {"timestamp", platform::Date{0}},
        {"command", "getCredentials"},
        {"credentialsData", PropertyListValue::Data(3, 0)},
    };
    EXPECT_EQ(describe(dictionary),
              R"({"command" = "getCredentials"; "credentialsData" = <3 bytes>; "timestamp" = 2001-01-01 00:00:00 +0000})");
}

} // namespace
} // namespace quro
