/*
 * Tests the message two peers exchange as a property-list dictionary. It holds the command's raw
 * value as text, a timestamp as a date, and optional playback and credentials payloads stored as
 * JSON bytes. toDictionary writes a message and fromDictionary reads one back, and a round trip
 * must keep every field. Reading refuses a dictionary only when command or timestamp is missing or
 * of the wrong kind, and logs exactly one warning when it does. A payload that fails to encode or
 * decode is dropped without any log. The constructor, unlike reading, stops the process when a
 * command lacks the payload it requires.
 */
#include "QuroKitWatchConnectivity/WCMessage.h"

#include "WatchTestRecords.h"
#include "platform/Log.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quro {
namespace {

using testing::dataOf;
using testing::textOf;

// Payloads are compared through their JSON text. An absent payload maps to nullopt, so an absent
// payload never matches a present one.
std::optional<std::string> payloadJson(const std::optional<WCPlaybackData>& payload) {
    if (!payload)
        return std::nullopt;
    return json::encode(*payload);
}

// make builds a fresh message on each call, so every test gets its own timestamp and payload
// objects.
struct MessageCase {
    std::string name;
    std::function<WCMessage()> make;
};

// Covers one message per command, plus payload variants: two items, an empty list, a player
// command with an integer, text or no argument, and state updates with and without queue entries.
std::vector<MessageCase> everyKindOfMessage() {
    return {
        {"updateCredentials",
         [] { return WCMessage(Command::updateCredentials, WCCredentialsData(testing::sampleCredentials())); }},
        {"getCredentials", [] { return WCMessage(Command::getCredentials); }},
        {"startPlayback with items",
         [] {
             // startIndex 1 selects the second of the two items.
             return WCMessage(Command::startPlayback, std::nullopt,
                              WCPlaybackData({testing::libraryItem("a", "One"), testing::libraryItem("b", "Two")}, 1));
         }},
        {"startPlayback with an empty list",
         [] { return WCMessage(Command::startPlayback, std::nullopt, WCPlaybackData(WCPlaybackData::Items{}, 0)); }},
        {"sendPlayerCommand with an index",
         [] {
             // playAtIndex carries an integer argument. The cases below carry the text "true" for
             // stop and no argument for nextTrack.
             return WCMessage(Command::sendPlayerCommand, std::nullopt,
                              WCPlaybackData(PlayerCommandWrapper{PlayerCommand::playAtIndex, PlayerCommandArg(3)}));
         }},
        {"sendPlayerCommand with a text argument",
         [] {
             return WCMessage(Command::sendPlayerCommand, std::nullopt,
                              WCPlaybackData(PlayerCommandWrapper{PlayerCommand::stop, PlayerCommandArg("true")}));
         }},
        {"sendPlayerCommand without argument",
         [] {
             return WCMessage(Command::sendPlayerCommand, std::nullopt,
                              WCPlaybackData(PlayerCommandWrapper{PlayerCommand::nextTrack, std::nullopt}));
         }},
        {"plyabackStateUpdate for a loaded file",
         [] {
             // A fileDidLoad update carries the current entry and the whole queue, here the
             // entries a and b.
             return WCMessage(Command::plyabackStateUpdate, std::nullopt,
                              WCPlaybackData(WCPlaybackStateUpdateData(
                                  PlayerEvent::fileDidLoad, testing::queueEntry("b"),
                                  std::vector{testing::queueEntry("a"), testing::queueEntry("b")})));
         }},
        {"plyabackStateUpdate for a pause",
         [] {
             return WCMessage(Command::plyabackStateUpdate, std::nullopt,
                              WCPlaybackData(WCPlaybackStateUpdateData(PlayerEvent::paused)));
         }},
        {"getCredentials carrying both payloads",
         [] {
             // getCredentials needs neither payload, yet both are given here to check that both
             // still travel through the dictionary.
             return WCMessage(Command::getCredentials, WCCredentialsData(testing::sampleCredentials()),
                              WCPlaybackData(PlayerCommandWrapper{PlayerCommand::playPause, std::nullopt}));
         }},
    };
}

// Writes each message to a dictionary and reads it back. The timestamps must compare equal, so the
// date survives without rounding.
TEST(WCMessage, EveryCommandSurvivesTheDictionaryForm) {
    for (const auto& c : everyKindOfMessage()) {
        SCOPED_TRACE(c.name);
        const WCMessage sent = c.make();
        const auto received = WCMessage::fromDictionary(sent.toDictionary());
        // ASSERT rather than EXPECT, because the checks below dereference received.
        ASSERT_TRUE(received);
        EXPECT_EQ(received->command(), sent.command());
        EXPECT_EQ(received->timestamp(), sent.timestamp());
        EXPECT_EQ(received->credentialsData(), sent.credentialsData());
        EXPECT_EQ(payloadJson(received->playbackData()), payloadJson(sent.playbackData()));
    }
}

// For every case here, the dictionary holds command and timestamp, plus each payload key only when
// that payload is set, and no other keys.
TEST(WCMessage, DictionaryHoldsTheFixedKeysWithTheirKinds) {
    for (const auto& c : everyKindOfMessage()) {
        SCOPED_TRACE(c.name);
        const WCMessage message = c.make();
        const auto dictionary = message.toDictionary();

        std::set<std::string> expectedKeys = {"command", "timestamp"};
        if (message.playbackData())
            expectedKeys.insert("playbackData");
        if (message.credentialsData())
            expectedKeys.insert("credentialsData");
        std::set<std::string> keys;
        for (const auto& entry : dictionary)
            keys.insert(entry.first);
        EXPECT_EQ(keys, expectedKeys);

        ASSERT_TRUE(dictionary.at("command").asText());
        // The command key holds the same raw value text that fromRawValue accepts.
        EXPECT_EQ(*dictionary.at("command").asText(), rawValue(message.command()));
        ASSERT_TRUE(dictionary.at("timestamp").asDate());
        EXPECT_EQ(*dictionary.at("timestamp").asDate(), message.timestamp());
        if (message.playbackData()) {
            // Payloads are stored as data whose bytes are exactly the text from json::encode, not
            // as nested dictionaries.
            ASSERT_TRUE(dictionary.at("playbackData").asData());
            EXPECT_EQ(textOf(*dictionary.at("playbackData").asData()), json::encode(*message.playbackData()));
        }
        if (message.credentialsData()) {
            ASSERT_TRUE(dictionary.at("credentialsData").asData());
            EXPECT_EQ(textOf(*dictionary.at("credentialsData").asData()), json::encode(*message.credentialsData()));
        }
    }
}

// A pause update has no current item or queue. Its JSON therefore holds only the event, plus a
// startIndex of 0 that was never given.
TEST(WCMessage, PauseUpdateCarriesOnlyTheEventAndTheStartIndex) {
    const WCMessage message(Command::plyabackStateUpdate, std::nullopt,
                            WCPlaybackData(WCPlaybackStateUpdateData(PlayerEvent::paused)));
    const auto dictionary = message.toDictionary();
    EXPECT_EQ(*dictionary.at("command").asText(), "plyabackStateUpdate");
    const auto payload = json::parse(textOf(*dictionary.at("playbackData").asData()));
    // Comparing parsed JSON makes key order and spacing irrelevant.
    EXPECT_EQ(payload, json::parse(R"({"startIndex":0,"playbackState":{"playerEvent":"paused"}})"));
}

// The message command sits at the top level of the dictionary. The player command is nested in the
// playbackData JSON under its own "command" key, so one key name appears at two levels.
TEST(WCMessage, MessageCommandAndPlayerCommandAreSeparateKeys) {
    const WCMessage message(Command::sendPlayerCommand, std::nullopt,
                            WCPlaybackData(PlayerCommandWrapper{PlayerCommand::playAtIndex, PlayerCommandArg(2)}));
    const auto dictionary = message.toDictionary();
    EXPECT_EQ(*dictionary.at("command").asText(), "sendPlayerCommand");
    EXPECT_EQ(json::parse(textOf(*dictionary.at("playbackData").asData())),
              json::parse(R"({"startIndex":0,"command":{"command":"playAtIndex","arg":2}})"));
}

// Server dates are written as plain seconds on the same scale as platform::Date, and keep their
// fraction: 800000000.25 stays 800000000.25.
TEST(WCMessage, CredentialsTravelWithTheirDateInSecondsSince2001) {
    const WCMessage message(Command::updateCredentials, WCCredentialsData(testing::sampleCredentials()));
    const auto payload = json::parse(textOf(*message.toDictionary().at("credentialsData").asData()));
    const auto& server = payload.at("credentials").at("Servers").at(0);
    EXPECT_EQ(server.at("AccessToken"), testing::kSampleAccessToken);
    EXPECT_EQ(server.at("DateLastAccessed"), 800000000.25);
    EXPECT_EQ(payload.at("credentials").at("ConnectUserId"), "connect-user");
}

// The constructor takes the timestamp once, and it must fall between the two now() readings. None
// of the three setters changes it, and toDictionary writes that same stamp.
TEST(WCMessage, ConstructorStampsTheCurrentTimeAndSettersKeepIt) {
    const auto before = platform::Date::now();
    WCMessage message(Command::getCredentials);
    const auto after = platform::Date::now();
    EXPECT_LE(before, message.timestamp());
    EXPECT_GE(after, message.timestamp());

    const auto stamp = message.timestamp();
    message.setCommand(Command::sendPlayerCommand);
    message.setPlaybackData(WCPlaybackData(PlayerCommandWrapper{PlayerCommand::stop, std::nullopt}));
    message.setCredentialsData(WCCredentialsData(NativeCredentials{}));
    EXPECT_EQ(message.timestamp(), stamp);
    const auto dictionary = message.toDictionary();
    EXPECT_EQ(*dictionary.at("command").asText(), "sendPlayerCommand");
    EXPECT_EQ(*dictionary.at("timestamp").asDate(), stamp);
    // Empty credentials still encode, with an empty Servers array and no other members.
    EXPECT_EQ(textOf(*dictionary.at("credentialsData").asData()), R"({"credentials":{"Servers":[]}})");
}

// An encoding failure is not an error. The payload key is simply missing, command and timestamp
// are still written, and nothing is logged.
TEST(WCMessage, PayloadThatCannotBeEncodedIsLeftOutSilently) {
    auto unwritableItem = testing::libraryItem("a", "One");
    // NaN has no JSON form, so this item cannot be encoded.
    unwritableItem->CommunityRating = std::numeric_limits<float>::quiet_NaN();
    auto unwritableCredentials = testing::sampleCredentials();
    // These two bytes are not valid UTF-8, which makes the credentials impossible to encode.
    unwritableCredentials.Servers[0].AccessToken = std::string("\xff\xfe", 2);

    struct Case {
        std::string name;
        std::function<WCMessage()> make;
        std::string missingKey;
    };
    const std::vector<Case> cases = {
        {"a null item",
         [] { return WCMessage(Command::startPlayback, std::nullopt, WCPlaybackData({nullptr}, 0)); },
         "playbackData"},
        {"an item with a number JSON cannot carry",
         [&] { return WCMessage(Command::startPlayback, std::nullopt, WCPlaybackData({unwritableItem}, 0)); },
         "playbackData"},
        {"credentials with text that is not UTF-8",
         [&] { return WCMessage(Command::updateCredentials, WCCredentialsData(unwritableCredentials)); },
         "credentialsData"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is created inside the loop, so each case checks only its own log entries.
        platform::ScopedLogCapture capture;
        const auto dictionary = c.make().toDictionary();
        EXPECT_FALSE(dictionary.contains(c.missingKey));
        EXPECT_TRUE(dictionary.contains("command"));
        EXPECT_TRUE(dictionary.contains("timestamp"));
        EXPECT_TRUE(capture.sink().entries().empty());
    }
}

// ---- reading what the peer sends ----

const platform::Date kStamp{790000000.5};

// Reading fails when command is absent, not text, or not an exact raw value. It also fails when
// timestamp is absent or not a date: numbers, text, data and flags are all refused. Since a
// dictionary lacking both keys reports the command warning, command is checked before timestamp.
TEST(WCMessage, DictionaryWithoutValidCommandOrTimestampIsRefusedWithItsWarning) {
    const std::string commandWarning = "Warning: WCMessage missing command! ";
    const std::string timestampWarning = "Warning: WCMessage missing timestamp! ";
    struct Case {
        std::string name;
        PropertyListDictionary dictionary;
        std::string warning;
    };
    // Command matching is exact. Another case, lower case, a trailing space, an empty string and
    // "playbackStateUpdate" are all refused.
    const std::vector<Case> cases = {
        {"empty", {}, commandWarning},
        {"no command", {{"timestamp", kStamp}}, commandWarning},
        {"neither key", {{"other", "x"}}, commandWarning},
        {"command as a number", {{"command", NumberObject(1)}, {"timestamp", kStamp}}, commandWarning},
        {"command as data", {{"command", dataOf("getCredentials")}, {"timestamp", kStamp}}, commandWarning},
        {"command as a date", {{"command", kStamp}, {"timestamp", kStamp}}, commandWarning},
        {"command in another case", {{"command", "GetCredentials"}, {"timestamp", kStamp}}, commandWarning},
        {"command in lower case", {{"command", "getcredentials"}, {"timestamp", kStamp}}, commandWarning},
        {"command with a trailing space", {{"command", "getCredentials "}, {"timestamp", kStamp}}, commandWarning},
        {"command spelled the usual way", {{"command", "playbackStateUpdate"}, {"timestamp", kStamp}},
         commandWarning},
        {"empty command", {{"command", ""}, {"timestamp", kStamp}}, commandWarning},
        {"no timestamp", {{"command", "getCredentials"}}, timestampWarning},
        {"timestamp as a real number", {{"command", "getCredentials"}, {"timestamp", NumberObject(790000000.5)}},
         timestampWarning},
        {"timestamp as an integer", {{"command", "getCredentials"}, {"timestamp", NumberObject(790000000)}},
         timestampWarning},
        {"timestamp as text", {{"command", "getCredentials"}, {"timestamp", "2026-01-01 00:00:00 +0000"}},
         timestampWarning},
        {"timestamp as data", {{"command", "getCredentials"}, {"timestamp", dataOf("790000000")}}, timestampWarning},
        {"timestamp as a flag", {{"command", "startPlayback"}, {"timestamp", NumberObject(true)}}, timestampWarning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedLogCapture capture;
        EXPECT_FALSE(WCMessage::fromDictionary(c.dictionary));
        // Only lines from the WCMessage source are counted here. entries() then confirms that no
        // other source logged anything.
        const auto lines = capture.sink().messages("WCMessage");
        ASSERT_EQ(lines.size(), 1u);
        // The single warning is its fixed prefix followed by the dictionary's one-line
        // description.
        EXPECT_EQ(lines[0], c.warning + describe(c.dictionary));
        EXPECT_EQ(capture.sink().entries().size(), 1u);
    }
}

// Anything wrong inside a payload drops just that payload. The message still reads with its
// command and timestamp, and no log line is written.
TEST(WCMessage, PayloadThatDoesNotReadIsLeftOutSilently) {
    const std::string validItem = R"({"Id":"a","ServerId":"srv-1"})";
    // Fifty thousand nested brackets. This depth is treated as one more bad payload, and the
    // message still reads.
    const std::string deepArray = std::string(50000, '[') + std::string(50000, ']');
    struct Case {
        std::string name;
        std::string key;
        PropertyListValue value;
    };
    // A payload must be data holding a JSON object. startIndex must be present and must be an
    // integer that fits in a signed 64-bit value; 9223372036854775808 is one past the largest such
    // value. One bad item, an unknown player command, or an event in the wrong case spoils the
    // whole payload. Credentials need a credentials object with Servers, each server needs its
    // Name, and a date given as text is refused.
    const std::vector<Case> cases = {
        {"playback JSON as text", "playbackData", R"({"startIndex":0})"},
        {"playback as a number", "playbackData", NumberObject(0)},
        {"playback as a date", "playbackData", kStamp},
        {"bytes that are not JSON", "playbackData", dataOf("not json")},
        {"no bytes", "playbackData", dataOf("")},
        {"bytes that are not UTF-8", "playbackData", dataOf("{\"startIndex\":0,\"items\":\"\xff\"}")},
        {"a JSON array", "playbackData", dataOf("[]")},
        {"JSON null", "playbackData", dataOf("null")},
        {"valid items without startIndex", "playbackData", dataOf(R"({"items":[)" + validItem + "]}")},
        {"startIndex null", "playbackData", dataOf(R"({"startIndex":null})")},
        {"startIndex with a fraction", "playbackData", dataOf(R"({"startIndex":1.5})")},
        {"startIndex as text", "playbackData", dataOf(R"({"startIndex":"1"})")},
        {"startIndex beyond 64 bits", "playbackData", dataOf(R"({"startIndex":9223372036854775808})")},
        {"an item without its ids", "playbackData", dataOf(R"({"startIndex":0,"items":[{"Name":"x"}]})")},
        {"a null item", "playbackData", dataOf(R"({"startIndex":0,"items":[)" + validItem + ",null]}")},
        {"items as an object", "playbackData", dataOf(R"({"startIndex":0,"items":{}})")},
        {"items nested very deep", "playbackData", dataOf(R"({"startIndex":0,"items":)" + deepArray + "}")},
        {"an unknown player command", "playbackData", dataOf(R"({"startIndex":0,"command":{"command":"rewind"}})")},
        {"a player command without its name", "playbackData", dataOf(R"({"startIndex":0,"command":{"arg":1}})")},
        {"a fractional argument", "playbackData",
         dataOf(R"({"startIndex":0,"command":{"command":"playAtIndex","arg":3.5}})")},
        {"an event in another case", "playbackData",
         dataOf(R"({"startIndex":0,"playbackState":{"playerEvent":"Paused"}})")},
        {"a state without its event", "playbackData", dataOf(R"({"startIndex":0,"playbackState":{}})")},
        {"an item text that is a number", "playbackData",
         dataOf(R"({"startIndex":0,"playbackState":{"playerEvent":"paused","currentItemJson":5}})")},
        {"credentials JSON as text", "credentialsData", R"({"credentials":{"Servers":[]}})"},
        {"credentials as a number", "credentialsData", NumberObject(7)},
        {"no credentials member", "credentialsData", dataOf("{}")},
        {"credentials null", "credentialsData", dataOf(R"({"credentials":null})")},
        {"credentials without servers", "credentialsData", dataOf(R"({"credentials":{}})")},
        {"a server without its name", "credentialsData", dataOf(R"({"credentials":{"Servers":[{"Id":"x"}]}})")},
        {"a server date as text", "credentialsData",
         dataOf(R"({"credentials":{"Servers":[{"Id":"x","Name":"n","DateLastAccessed":"yesterday"}]}})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedLogCapture capture;
        // Command and timestamp are always valid here; only the payload key under test varies.
        const PropertyListDictionary dictionary = {
            {"command", "startPlayback"}, {"timestamp", kStamp}, {c.key, c.value}};
        const auto message = WCMessage::fromDictionary(dictionary);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->command(), Command::startPlayback);
        EXPECT_EQ(message->timestamp(), kStamp);
        EXPECT_FALSE(message->playbackData());
        EXPECT_FALSE(message->credentialsData());
        EXPECT_TRUE(capture.sink().entries().empty());
    }
}

// Payloads are read independently: bad credentials leave a good playback payload in place. Unknown
// keys are ignored both in the dictionary and inside the JSON.
TEST(WCMessage, OnePayloadFailingLeavesTheOtherAndIgnoresUnknownKeys) {
    const PropertyListDictionary dictionary = {
        {"command", "sendPlayerCommand"},
        {"timestamp", kStamp},
        {"playbackData", dataOf(R"({"startIndex":4,"command":{"command":"playAtIndex","arg":"4"},"extra":true})")},
        {"credentialsData", dataOf(R"({"credentials":"none"})")},
        {"replyTo", "watch"},
        {"version", NumberObject(2)},
    };
    const auto message = WCMessage::fromDictionary(dictionary);
    ASSERT_TRUE(message);
    ASSERT_TRUE(message->playbackData());
    EXPECT_EQ(message->playbackData()->startIndex(), 4);
    // A text argument stays text: "4" is not turned into the integer 4.
    EXPECT_EQ(message->playbackData()->command(),
              (PlayerCommandWrapper{PlayerCommand::playAtIndex, PlayerCommandArg("4")}));
    EXPECT_FALSE(message->credentialsData());
}

TEST(WCMessage, ReadingNeverDemandsTheCommandsPayload) {
    // What the constructor insists on is the sender's duty; a bare message from the peer still reads.
    for (const auto command : {Command::updateCredentials, Command::getCredentials, Command::startPlayback,
                               Command::sendPlayerCommand, Command::plyabackStateUpdate}) {
        SCOPED_TRACE(std::string(rawValue(command)));
        const auto message =
            WCMessage::fromDictionary({{"command", std::string(rawValue(command))}, {"timestamp", kStamp}});
        ASSERT_TRUE(message);
        EXPECT_EQ(message->command(), command);
        EXPECT_EQ(message->timestamp(), kStamp);
        EXPECT_FALSE(message->playbackData());
        EXPECT_FALSE(message->credentialsData());
    }
    // A startPlayback payload without items still reads, with items() empty. Reading therefore
    // does not check the payload against the command, as the constructor does.
    const auto wrongPayload = WCMessage::fromDictionary(
        {{"command", "startPlayback"}, {"timestamp", kStamp}, {"playbackData", dataOf(R"({"startIndex":0})")}});
    ASSERT_TRUE(wrongPayload);
    ASSERT_TRUE(wrongPayload->playbackData());
    EXPECT_FALSE(wrongPayload->playbackData()->items());
}

// The warning describes the dictionary with data shown as a byte count and text escaped. The token
// bytes therefore never appear, and the embedded newline cannot start a second log line.
TEST(WCMessage, WarningLinesNeverShowPayloadBytes) {
    const WCMessage message(Command::updateCredentials, WCCredentialsData(testing::sampleCredentials()));
    auto dictionary = message.toDictionary();
    // Removing the timestamp forces the warning path while the credentials data stays in the
    // dictionary.
    dictionary.erase("timestamp");
    dictionary.emplace("note", "line one\nWarning: forged");

    platform::ScopedLogCapture capture;
    EXPECT_FALSE(WCMessage::fromDictionary(dictionary));
    const auto lines = capture.sink().messages("WCMessage");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(testing::kSampleAccessToken), std::string::npos);
    EXPECT_EQ(lines[0].find('\n'), std::string::npos);
    const auto bytes = dictionary.at("credentialsData").asData()->size();
    EXPECT_NE(lines[0].find("\"credentialsData\" = <" + std::to_string(bytes) + " bytes>"), std::string::npos);
}

// Building a message whose command needs a payload, with that payload missing or of the wrong
// kind, ends the process with a fatal error naming the expected type. The threadsafe style runs
// the test binary afresh for each death check.
TEST(WCMessageDeathTest, ConstructorWithoutTheCommandsPayloadStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::string name;
        std::function<void()> build;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"credentials update without credentials", [] { WCMessage message(Command::updateCredentials); },
         "WCSession: Failed to provide WCCredentialsData for updateCredentials command."},
        {"start without playback data", [] { WCMessage message(Command::startPlayback); },
         "WCSession: Failed to provide BaseItemDto for startPlayback command."},
        {"start with a command instead of items",
         [] {
             WCMessage message(Command::startPlayback, std::nullopt,
                               WCPlaybackData(PlayerCommandWrapper{PlayerCommand::stop, std::nullopt}));
         },
         "WCSession: Failed to provide BaseItemDto for startPlayback command."},
        {"player command without playback data", [] { WCMessage message(Command::sendPlayerCommand); },
         "WCSession: Failed to provide PlayerCommandWrapper for sendPlayerCommand."},
        {"player command with items instead",
         [] {
             WCMessage message(Command::sendPlayerCommand, std::nullopt, WCPlaybackData(WCPlaybackData::Items{}, 0));
         },
         "WCSession: Failed to provide PlayerCommandWrapper for sendPlayerCommand."},
        {"state update without playback data", [] { WCMessage message(Command::plyabackStateUpdate); },
         "WCSession: Failed to provide WCPlaybackStateUpdateData for plyabackStateUpdate command."},
        {"state update with a command instead",
         [] {
             WCMessage message(Command::plyabackStateUpdate, std::nullopt,
                               WCPlaybackData(PlayerCommandWrapper{PlayerCommand::stop, std::nullopt}));
         },
         "WCSession: Failed to provide WCPlaybackStateUpdateData for plyabackStateUpdate command."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_DEATH takes a regular expression, so each dot in the message is escaped. These
        // messages contain no other characters that need escaping.
        std::string pattern = "Fatal error: ";
        for (const char ch : c.message) {
            if (ch == '.')
                pattern += "\\.";
            else
                pattern += ch;
        }
        EXPECT_DEATH(c.build(), pattern);
    }
}

// The enumerators count up from 0 in this order, and raw values map both ways. Near-misses in
// case, spacing or spelling give no command.
TEST(Command, MatchesItsRawValuesExactly) {
    const std::vector<std::pair<Command, std::string>> commands = {
        {Command::updateCredentials, "updateCredentials"},
        {Command::getCredentials, "getCredentials"},
        {Command::startPlayback, "startPlayback"},
        {Command::sendPlayerCommand, "sendPlayerCommand"},
        {Command::plyabackStateUpdate, "plyabackStateUpdate"},
    };
    int tag = 0;
    for (const auto& [command, raw] : commands) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(static_cast<int>(command), tag++);
        EXPECT_EQ(rawValue(command), raw);
        EXPECT_EQ(fromRawValue<Command>(raw), command);
    }
    for (const std::string other : {"", "StartPlayback", "startplayback", "playbackStateUpdate", " getCredentials"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(fromRawValue<Command>(other));
    }
}

} // namespace
} // namespace quro
