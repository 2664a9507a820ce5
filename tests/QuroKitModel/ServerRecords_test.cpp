/*
 * Tests how server connection records are decoded from JSON and written back. ConnectionMode maps
 * raw integers. ServerInfo is a keyed object that needs Id and Name. NativeCredentials holds a
 * list of servers plus an optional connect token and user id. Each test walks a table of inputs
 * through json::decode or json::encode, and on failure compares the DecodingError kind, with
 * SCOPED_TRACE naming the input.
 */
#include "QuroKitModel/NativeCredentials.h"

#include <gtest/gtest.h>

namespace quro {
namespace {

using json::DecodingError;
using Kind = DecodingError::Kind;

// The raw-value function and decoding disagree on purpose: connectionModeFromRawValue gives none
// outside 1 to 4, while decoding turns any integer into a mode, e.g. raw 7 gives nullopt from the
// first but ConnectionMode::unknown from the second; raw 4 is unknown in both.
TEST(ConnectionMode, RawValuesAndDecodingDiffer) {
    struct Case {
        long long raw;
        std::optional<ConnectionMode> fromRawValue;
        ConnectionMode decoded;
    };
    const std::vector<Case> cases = {
        {1, ConnectionMode::local, ConnectionMode::local},
        {2, ConnectionMode::remote, ConnectionMode::remote},
        {3, ConnectionMode::manual, ConnectionMode::manual},
        {4, ConnectionMode::unknown, ConnectionMode::unknown},
        {0, std::nullopt, ConnectionMode::unknown},
        {5, std::nullopt, ConnectionMode::unknown},
        {7, std::nullopt, ConnectionMode::unknown},
        {-1, std::nullopt, ConnectionMode::unknown},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.raw);
        EXPECT_EQ(connectionModeFromRawValue(testCase.raw), testCase.fromRawValue);
        EXPECT_EQ(json::decode<ConnectionMode>(std::to_string(testCase.raw)), testCase.decoded);
    }
    // A mode is written as its raw number, so manual becomes "3".
    EXPECT_EQ(json::encode(ConnectionMode::manual), "3");
    // Only JSON integers decode, so a quoted digit, a boolean and a fractional number each throw.
    for (const char* bad : {R"("2")", "true", "2.5"})
        EXPECT_THROW(json::decode<ConnectionMode>(bad), DecodingError) << bad;
}

// Wraps member text in braces, e.g. serverJson("\"Id\":\"s1\"") yields {"Id":"s1"}.
std::string serverJson(const std::string& members) { return "{" + members + "}"; }

// Each case gives an object and the failure kind it must raise, or none when it must decode. A
// null AccessToken counts as absent. An out-of-range mode such as 7 still decodes, a quoted mode
// is typeMismatch but 2.5 is dataCorrupted, and unknown keys are ignored however deep. Keys are
// case-sensitive, so "id" leaves Id missing, and a null Name is valueNotFound rather than
// keyNotFound.
TEST(ServerInfo, DecodingTable) {
    struct Case {
        std::string json;
        std::optional<Kind> failure;
    };
    const std::string idAndName = R"("Id":"s1","Name":"Home")";
    const std::vector<Case> cases = {
        {serverJson(idAndName), std::nullopt},
        {serverJson(idAndName + R"(,"AccessToken":null)"), std::nullopt},
        {serverJson(idAndName + R"(,"AccessToken":5)"), Kind::typeMismatch},
        {serverJson(idAndName + R"(,"LastConnectionMode":7)"), std::nullopt},
        {serverJson(idAndName + R"(,"LastConnectionMode":"2")"), Kind::typeMismatch},
        {serverJson(idAndName + R"(,"LastConnectionMode":2.5)"), Kind::dataCorrupted},
        {serverJson(idAndName + R"(,"DateLastAccessed":"yesterday")"), Kind::typeMismatch},
        {serverJson(idAndName + R"(,"Unknown":{"deep":[1]})"), std::nullopt},
        {serverJson(R"("Id":"s1")"), Kind::keyNotFound},
        {serverJson(R"("Id":"s1","Name":null)"), Kind::valueNotFound},
        {serverJson(R"("id":"s1","Name":"Home")"), Kind::keyNotFound},
        {serverJson(R"("Id":1,"Name":"Home")"), Kind::typeMismatch},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.json);
        // A successful decode must have no expected failure. A thrown error must match the
        // expected kind. ASSERT_TRUE returns from the whole test on an unexpected error.
        try {
            json::decode<ServerInfo>(testCase.json);
            EXPECT_FALSE(testCase.failure) << "decoded";
        } catch (const DecodingError& error) {
            ASSERT_TRUE(testCase.failure) << error.what();
            EXPECT_EQ(error.kind(), *testCase.failure) << error.what();
        }
    }
}

// Every key is read. Mode 9 is outside the known values and becomes unknown, and the date number
// is kept as seconds since the reference date.
TEST(ServerInfo, ReadsEveryFieldAndWritesOnlyWhatIsSet) {
    auto info = json::decode<ServerInfo>(R"({"AccessToken":"tok","Id":"s1","LastConnectionMode":9,"Name":"Home",
        "LocalAddress":"http://10.0.0.2:8096","ManualAddress":"https://media.example","RemoteAddress":"https://r.example",
        "Type":"Server","UserId":"u1","DateLastAccessed":600000000})");
    EXPECT_EQ(info.id(), "s1");
    EXPECT_EQ(info.AccessToken, "tok");
    EXPECT_EQ(info.LastConnectionMode, ConnectionMode::unknown);
    EXPECT_EQ(info.LocalAddress, "http://10.0.0.2:8096");
    EXPECT_EQ(info.ManualAddress, "https://media.example");
    EXPECT_EQ(info.RemoteAddress, "https://r.example");
    EXPECT_EQ(info.Type, "Server");
    EXPECT_EQ(info.UserId, "u1");
    ASSERT_TRUE(info.DateLastAccessed);
    EXPECT_DOUBLE_EQ(info.DateLastAccessed->secondsSinceReferenceDate, 600000000.0);
    // Re-decoding the encoded record must give an equal value.
    EXPECT_EQ(json::decode<ServerInfo>(json::encode(info)), info);

    // With only Id and Name set, the encoded object holds just those two keys, so unset optional
    // members are left out rather than written as null.
    ServerInfo minimal;
    minimal.Id = "s2";
    minimal.Name = "Other";
    EXPECT_EQ(json::encodeValue(minimal), json::Value({{"Id", "s2"}, {"Name", "Other"}}));
}

// Servers is required and must be an array. One bad entry makes the whole document throw: a
// missing Name, a quoted mode or a null element. A top-level array is rejected too.
TEST(NativeCredentials, OneBadServerFailsTheDocument) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"Servers":[]})", true},
        {R"({"Servers":[{"Id":"a","Name":"A"}],"ConnectAccessToken":"c","ConnectUserId":"u"})", true},
        {R"({"Servers":[{"Id":"a","Name":"A"},{"Id":"b"}]})", false},
        {R"({"Servers":[{"Id":"a","Name":"A","LastConnectionMode":"2"}]})", false},
        {R"({"Servers":[{"Id":"a","Name":"A"},null]})", false},
        {R"({"Servers":null})", false},
        {R"({"ConnectAccessToken":"c"})", false},
        {R"([])", false},
    };
    for (const auto& [text, decodes] : cases) {
        SCOPED_TRACE(text);
        if (decodes)
            EXPECT_NO_THROW(json::decode<NativeCredentials>(text));
        else
            EXPECT_THROW(json::decode<NativeCredentials>(text), DecodingError);
    }
}

// An empty record still writes Servers as an empty array and round-trips to an equal value.
TEST(NativeCredentials, EncodesServersAlwaysAndTheRestWhenSet) {
    NativeCredentials empty;
    EXPECT_EQ(json::encode(empty), R"({"Servers":[]})");
    EXPECT_EQ(json::decode<NativeCredentials>(json::encode(empty)), empty);

    NativeCredentials full = json::decode<NativeCredentials>(
        R"({"Servers":[{"Id":"a","Name":"A","AccessToken":"t"}],"ConnectAccessToken":"c","ConnectUserId":"u"})");
    EXPECT_EQ(json::decode<NativeCredentials>(json::encode(full)), full);
}

// With DateStrategy::millisecondsSince1970, the number 1577836800000 is divided by 1000, giving
// 1577836800 seconds since 1970. With default options the same number is stored unchanged as
// seconds since the reference date.
TEST(NativeCredentials, PageDatesAreMillisecondsSince1970OnlyThroughThatStrategy) {
    const std::string text = R"({"Servers":[{"Id":"a","Name":"A","DateLastAccessed":1577836800000}]})";
    json::DecodingOptions pageDates{json::DateStrategy::millisecondsSince1970, {}};
    auto fromPage = json::decode<NativeCredentials>(text, pageDates);
    EXPECT_DOUBLE_EQ(fromPage.Servers[0].DateLastAccessed->secondsSince1970(), 1577836800.0);

    auto fromDefault = json::decode<NativeCredentials>(text);
    EXPECT_DOUBLE_EQ(fromDefault.Servers[0].DateLastAccessed->secondsSinceReferenceDate, 1577836800000.0);
}

} // namespace
} // namespace quro
