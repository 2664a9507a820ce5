/*
 * Tests that pin down the player vocabulary: the integer-backed MediaType and JSPlayerClient, the
 * string-backed PlayerCommand and PlayerEvent, the JSON form of PlayerCommandWrapper, and the
 * value argumentObject hands to a player. A wrapper is read from an object whose required
 * "command" key names a PlayerCommand and whose optional "arg" holds an integer or text. A bad
 * argument raises PlayerCommandArg::CodingError, which is also a json::DecodingError, while a bad
 * command raises an ordinary json::DecodingError. Each test builds its own table of cases and
 * shares no state with the others.
 */
#include "playback/JSPlayerClient.h"
#include "playback/MediaType.h"
#include "playback/PlayerCommandWrapper.h"
#include "playback/PlayerEvent.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace quro {
namespace {

using Kind = json::DecodingError::Kind;

// Both enumerations are checked against the same raw integer in each row. rawValue is checked for
// a round trip only where a case exists. Note that 0 is audio for MediaType but videoPlayer for
// JSPlayerClient, so raw numbers do not line up across the two types.
TEST(PlayerVocabulary, IntegerEnumerationsMakeNoValueOutsideTheirCases) {
    struct Case {
        std::int64_t raw;
        std::optional<MediaType> mediaType;
        std::optional<JSPlayerClient> client;
    };
    // -1 and 1<<32 (4294967296) must give nullopt rather than wrap. If 1<<32 were cut to 32 bits
    // it would become 0 and read as a valid case.
    const std::vector<Case> cases = {
        {0, MediaType::audio, JSPlayerClient::videoPlayer},
        {1, MediaType::video, JSPlayerClient::audioPlayer},
        {2, std::nullopt, std::nullopt},
        {-1, std::nullopt, std::nullopt},
        {std::int64_t{1} << 32, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE tags every failure in this iteration with the raw value.
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(mediaTypeFromRawValue(c.raw), c.mediaType);
        EXPECT_EQ(jsPlayerClientFromRawValue(c.raw), c.client);
        if (c.mediaType) {
            EXPECT_EQ(rawValue(*c.mediaType), c.raw);
        }
        if (c.client) {
            EXPECT_EQ(rawValue(*c.client), c.raw);
        }
    }
}

// The mapping goes by kind, audio to audioPlayer, even though their raw values differ.
TEST(PlayerVocabulary, MediaTypeSelectsThePageObjectOfItsKind) {
    EXPECT_EQ(jsPlayerClientFor(MediaType::audio), JSPlayerClient::audioPlayer);
    EXPECT_EQ(jsPlayerClientFor(MediaType::video), JSPlayerClient::videoPlayer);
    EXPECT_EQ(pageObjectName(JSPlayerClient::audioPlayer), "MpvAudioPlayer");
    EXPECT_EQ(pageObjectName(JSPlayerClient::videoPlayer), "MpvVideoPlayer");
}

// A case travels as its exact name in a quoted JSON string, and decode turns that string back into
// the same case.
TEST(PlayerVocabulary, CommandsAndEventsTravelAsTheirRawValues) {
    const std::vector<std::pair<PlayerCommand, std::string>> commands = {
        {PlayerCommand::destroyPlayer, "destroyPlayer"}, {PlayerCommand::stop, "stop"},
        {PlayerCommand::playAtIndex, "playAtIndex"},     {PlayerCommand::playPause, "playPause"},
        {PlayerCommand::nextTrack, "nextTrack"},         {PlayerCommand::prevTrack, "prevTrack"},
    };
    for (const auto& [command, raw] : commands) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(json::encode(command), "\"" + raw + "\"");
        EXPECT_EQ(json::decode<PlayerCommand>("\"" + raw + "\""), command);
    }
    const std::vector<std::pair<PlayerEvent, std::string>> events = {
        {PlayerEvent::fileDidLoad, "fileDidLoad"}, {PlayerEvent::fileDidEnd, "fileDidEnd"},
        {PlayerEvent::paused, "paused"},           {PlayerEvent::unpaused, "unpaused"},
        {PlayerEvent::shutdown, "shutdown"},
    };
    for (const auto& [event, raw] : events) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(json::encode(event), "\"" + raw + "\"");
        EXPECT_EQ(json::decode<PlayerEvent>("\"" + raw + "\""), event);
    }
}

// Reading demands an exact match. A capital letter, a trailing space or empty text fails as
// dataCorrupted, while a non-string fails as typeMismatch. For PlayerCommand only the throw is
// checked, not the kind.
TEST(PlayerVocabulary, TextThatIsNoRawValueDoesNotRead) {
    struct Case {
        std::string json;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {R"("Paused")", Kind::dataCorrupted},
        {R"("paused ")", Kind::dataCorrupted},
        {R"("")", Kind::dataCorrupted},
        {R"(2)", Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            json::decode<PlayerEvent>(c.json);
            ADD_FAILURE() << "read";
        } catch (const json::DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
        EXPECT_THROW(json::decode<PlayerCommand>(c.json), json::DecodingError);
    }
}

// The argument may be an integer or text, and "3" stays text, distinct from 3. 5.0 reads as the
// integer 5, and int64 minimum fits. A missing arg and an explicit null both give nullopt. Key
// order and unknown keys do not matter.
TEST(PlayerCommandWrapperJson, ReadsCommandsWithAndWithoutArgument) {
    struct Case {
        std::string json;
        PlayerCommandWrapper expected;
    };
    const std::vector<Case> cases = {
        {R"({"command":"playAtIndex","arg":3})", {PlayerCommand::playAtIndex, PlayerCommandArg(3)}},
        {R"({"command":"playAtIndex","arg":"3"})", {PlayerCommand::playAtIndex, PlayerCommandArg("3")}},
        {R"({"command":"playAtIndex","arg":5.0})", {PlayerCommand::playAtIndex, PlayerCommandArg(5)}},
        {R"({"command":"playAtIndex","arg":-9223372036854775808})",
         {PlayerCommand::playAtIndex, PlayerCommandArg(std::numeric_limits<std::int64_t>::min())}},
        {R"({"command":"stop","arg":""})", {PlayerCommand::stop, PlayerCommandArg("")}},
        {R"({"command":"nextTrack"})", {PlayerCommand::nextTrack, std::nullopt}},
        {R"({"command":"nextTrack","arg":null})", {PlayerCommand::nextTrack, std::nullopt}},
        {R"({"arg":1,"command":"prevTrack","other":true})", {PlayerCommand::prevTrack, PlayerCommandArg(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json::decode<PlayerCommandWrapper>(c.json), c.expected);
    }
}

// A fraction, a bool, an object, an array and 2^63 (one past int64 maximum) are all rejected.
// Together with the int64-minimum case above, this bounds integers to the int64 range.
TEST(PlayerCommandWrapperJson, AnArgumentThatIsNeitherIntegerNorTextFailsTheWrapper) {
    const std::vector<std::string> cases = {
        R"({"command":"playAtIndex","arg":3.5})",
        R"({"command":"playAtIndex","arg":true})",
        R"({"command":"playAtIndex","arg":{"index":3}})",
        R"({"command":"playAtIndex","arg":[3]})",
        R"({"command":"playAtIndex","arg":9223372036854775808})",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        try {
            json::decode<PlayerCommandWrapper>(text);
            ADD_FAILURE() << "read";
        } catch (const PlayerCommandArg::CodingError& error) {
            EXPECT_EQ(error.errorCase(), PlayerCommandArg::CodingError::Case::decoding);
            EXPECT_EQ(error.message(), "Decoding Failed.");
            // Callers that decode a larger record catch it with the other decoding errors.
            const json::DecodingError& general = error;
            EXPECT_EQ(general.kind(), Kind::dataCorrupted);
            EXPECT_EQ(general.codingPath(), "arg");
        }
    }
}

// Command failures must come from the general decoder. The CodingError handler sits first because
// a base-class handler placed before it would catch it too. The kinds are: unknown name
// dataCorrupted, missing key keyNotFound, null valueNotFound, top-level array typeMismatch.
TEST(PlayerCommandWrapperJson, AMissingOrUnknownCommandFails) {
    struct Case {
        std::string json;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {R"({"command":"rewind"})", Kind::dataCorrupted}, {R"({"arg":1})", Kind::keyNotFound},
        {R"({"command":null})", Kind::valueNotFound},     {R"({"command":"NextTrack"})", Kind::dataCorrupted},
        {R"(["nextTrack"])", Kind::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            json::decode<PlayerCommandWrapper>(c.json);
            ADD_FAILURE() << "read";
        } catch (const PlayerCommandArg::CodingError&) {
            ADD_FAILURE() << "failed as an argument";
        } catch (const json::DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
}

// An absent argument omits the "arg" key entirely instead of writing null.
TEST(PlayerCommandWrapperJson, WritesTheArgumentOnlyWhenThereIsOne) {
    struct Case {
        PlayerCommandWrapper wrapper;
        json::Value expected;
    };
    const std::vector<Case> cases = {
        {{PlayerCommand::playAtIndex, PlayerCommandArg(3)}, {{"command", "playAtIndex"}, {"arg", 3}}},
        {{PlayerCommand::playAtIndex, PlayerCommandArg("3")}, {{"command", "playAtIndex"}, {"arg", "3"}}},
        {{PlayerCommand::nextTrack, std::nullopt}, {{"command", "nextTrack"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.dump());
        const json::Value written = json::encodeValue(c.wrapper);
        EXPECT_EQ(written, c.expected);
        // Only for an integer argument, this makes sure it is written as a JSON integer and not as
        // a floating value such as 3.0.
        if (c.wrapper.arg && c.wrapper.arg->asInt()) {
            EXPECT_TRUE(written.at("arg").is_number_integer());
        }
        // Decoding what was written must give back the same wrapper.
        EXPECT_EQ(json::decodeValue<PlayerCommandWrapper>(written), c.wrapper);
    }
}

// The player receives the bare argument value, or JSON null when there is none.
TEST(PlayerCommandArgument, BecomesTheObjectAPlayerReceives) {
    struct Case {
        std::optional<PlayerCommandArg> arg;
        json::Value expected;
    };
    const std::vector<Case> cases = {
        {PlayerCommandArg(2), 2},
        {PlayerCommandArg("2"), "2"},
        {std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.dump());
        const json::Value object = argumentObject(c.arg);
        EXPECT_EQ(object, c.expected);
        // The stored JSON type is compared as well, so an integer argument must not come out as
        // another numeric kind.
        EXPECT_EQ(object.type(), c.expected.type());
    }
}

} // namespace
} // namespace quro
