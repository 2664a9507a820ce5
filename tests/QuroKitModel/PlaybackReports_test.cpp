/*
 * Tests the JSON form of the two playback report types, the queue item they carry and the three
 * enumerations they use. Encoding tests compare serialized output with expected text that has
 * passed through the same parser and serializer. Decoding tests start from an encoded default
 * report, change or remove one key, and expect either success or one particular DecodingError
 * kind. Round trips check that decoding gives back exactly what was encoded. A concept-constrained
 * helper checks that both report types expose the same position field.
 */
#include "QuroKitModel/PlaybackProgressInfo.h"
#include "QuroKitModel/PlaybackStopInfo.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace quro {
namespace {

using json::DecodingError;
using Kind = DecodingError::Kind;

// Compile-time checks that both report types satisfy the concept that moveTo below is constrained
// on.
static_assert(PlaybackReportingInfo<PlaybackProgressInfo>);
static_assert(PlaybackReportingInfo<PlaybackStopInfo>);

// The exact text, so that an integer written as 1.0 or a number written as a string is caught.
std::string written(const json::Value& value) {
    return json::serialize(value);
}
std::string canonical(const std::string& text) {
    // Parsing and then re-serializing puts the expected literal through the same serializer as the
    // actual output, so only differences in keys, values or number types remain.
    return json::serialize(json::parse(text));
}

PlaybackProgressInfo progress() {
    // From the expected text below, the arguments are CanSeek, ItemId, MediaSourceId, IsPaused,
    // PlaylistIndex, PlaylistLength, IsMuted, PlaySessionId, RepeatMode and SubtitleOffset.
    return PlaybackProgressInfo(true, "i1", "m1", false, 2, 5, false, "ps1", RepeatMode::RepeatNone, 0);
}

PlaybackStopInfo stop() {
    // The arguments fill PlaylistIndex, PlaylistLength, ItemId, MediaSourceId and PlaySessionId,
    // which are the five keys a bare stop report writes.
    return PlaybackStopInfo(2, 5, "i1", "m1", "ps1");
}

std::shared_ptr<BaseItemDto> item() {
    // Only Id, ServerId and Name are given.
    return BaseItemDto::fromJson(R"({"Id":"i1","ServerId":"s1","Name":"Song"})");
}

TEST(PlaybackReports, EncodeExactly) {
    struct Case {
        std::string name;
        std::function<json::Value()> encode;
        std::string expected;
    };
    // EventName "statechange" and PlaybackRate 1.0 are not constructor arguments, so the report
    // writes them as defaults; together with the ten arguments that makes the 12 keys counted at
    // the end of this test.
    const std::string constructed =
        R"("CanSeek":true,"ItemId":"i1","MediaSourceId":"m1","IsPaused":false,"PlaylistIndex":2,"PlaylistLength":5,)"
        R"("IsMuted":false,"EventName":"statechange","PlaySessionId":"ps1","RepeatMode":"RepeatNone",)"
        R"("SubtitleOffset":0,"PlaybackRate":1.0)";
    const std::string stopped = R"("PlaylistIndex":2,"PlaylistLength":5,"ItemId":"i1","MediaSourceId":"m1",)"
                                R"("PlaySessionId":"ps1")";
    // Built from the item's own encoding, so these cases test where Item sits in a report, not how
    // an item is encoded.
    const std::string itemJson = json::encode(item());
    const std::vector<Case> cases = {
        {"progress as constructed", [] { return json::encodeValue(progress()); }, "{" + constructed + "}"},
        {"progress with playlist item ids",
         [] {
             // This overload takes playlist item ids as its last argument; the expected text still
             // writes SubtitleOffset as 0.
             return json::encodeValue(PlaybackProgressInfo(false, "i1", "m1", true, 0, 1, true, "ps1",
                                                           RepeatMode::RepeatOne,
                                                           std::vector<std::string>{"a", "b"}));
         },
         R"({"CanSeek":false,"ItemId":"i1","MediaSourceId":"m1","IsPaused":true,"PlaylistIndex":0,"PlaylistLength":1,)"
         R"("IsMuted":true,"EventName":"statechange","PlaySessionId":"ps1","RepeatMode":"RepeatOne",)"
         R"("SubtitleOffset":0,"PlaybackRate":1.0,"PlaylistItemIds":["a","b"]})"},
        {"progress with every optional set",
         [] {
             // Edge values: a negative subtitle offset, a stream index of -1, zero position and
             // brightness, the largest Ticks value written as an integer, and an empty id list
             // written as [].
             auto info =
                 PlaybackProgressInfo(true, "i1", "m1", false, 2, 5, false, "ps1", RepeatMode::RepeatAll, -3);
             info.Item = item();
             info.NowPlayingQueue = std::vector<QueueItem>{{"i1", "p1"}, {"i2", "p2"}};
             info.PlaylistItemId = "p1";
             info.SessionId = "sess";
             info.AudioStreamIndex = 1;
             info.SubtitleStreamIndex = -1;
             info.PositionTicks = 0;
             info.RunTimeTicks = std::numeric_limits<Ticks>::max();
             info.PlaybackStartTimeTicks = 638000000000000000;
             info.VolumeLevel = 100;
             info.Brightness = 0;
             info.AspectRatio = "16:9";
             info.EventName = ProgressEvent::TimeUpdate;
             info.PlayMethod = PlayMethod::DirectStream;
             info.LiveStreamId = "live";
             info.PlaybackRate = 1.25;
             info.PlaylistItemIds = std::vector<std::string>{};
             return json::encodeValue(info);
         },
         R"({"CanSeek":true,"Item":)" + itemJson +
             R"(,"NowPlayingQueue":[{"Id":"i1","PlaylistItemId":"p1"},{"Id":"i2","PlaylistItemId":"p2"}],)"
             R"("PlaylistItemId":"p1","ItemId":"i1","SessionId":"sess","MediaSourceId":"m1","AudioStreamIndex":1,)"
             R"("SubtitleStreamIndex":-1,"IsPaused":false,"PlaylistIndex":2,"PlaylistLength":5,"IsMuted":false,)"
             R"("PositionTicks":0,"RunTimeTicks":9223372036854775807,"PlaybackStartTimeTicks":638000000000000000,)"
             R"("VolumeLevel":100,"Brightness":0,"AspectRatio":"16:9","EventName":"timeupdate",)"
             R"("PlayMethod":"directstream","LiveStreamId":"live","PlaySessionId":"ps1","RepeatMode":"RepeatAll",)"
             R"("SubtitleOffset":-3,"PlaybackRate":1.25,"PlaylistItemIds":[]})"},
        {"stop as constructed", [] { return json::encodeValue(stop()); }, "{" + stopped + "}"},
        {"stop with zero position, failure false and an empty queue",
         [] {
             // Zero, false and empty optionals are still written, so whether an optional appears
             // depends on whether it is set, not on its value.
             auto info = stop();
             info.PositionTicks = 0;
             info.Failed = false;
             info.NowPlayingQueue = std::vector<QueueItem>{};
             return json::encodeValue(info);
         },
         R"({"NowPlayingQueue":[],"PositionTicks":0,"Failed":false,)" + stopped + "}"},
        {"stop with every optional set",
         [] {
             auto info = stop();
             info.NowPlayingQueue = std::vector<QueueItem>{{"i1", "p1"}};
             info.PlaylistItemId = "p1";
             info.Item = item();
             info.SessionId = "sess";
             // The smallest Ticks value must be written exactly as -9223372036854775808.
             info.PositionTicks = std::numeric_limits<Ticks>::min();
             info.LiveStreamId = "live";
             info.Failed = true;
             info.NextMediaType = "Audio";
             return json::encodeValue(info);
         },
         R"({"NowPlayingQueue":[{"Id":"i1","PlaylistItemId":"p1"}],"PlaylistItemId":"p1","Item":)" +
             itemJson +
             R"(,"SessionId":"sess","PositionTicks":-9223372036854775808,"LiveStreamId":"live","Failed":true,)"
             R"("NextMediaType":"Audio",)" +
             stopped + "}"},
        {"queue item", [] { return json::encodeValue(QueueItem("i1", "p1")); },
         R"({"Id":"i1","PlaylistItemId":"p1"})"},
    };
    for (const auto& testCase : cases) {
        // Labels any failure with the case name.
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(written(testCase.encode()), canonical(testCase.expected));
    }
    // Key counts: a default progress report writes 12 keys and a default stop report writes 5, so
    // no unset optional appears as null.
    EXPECT_EQ(json::encodeValue(progress()).size(), 12u);
    EXPECT_EQ(json::encodeValue(stop()).size(), 5u);
}

TEST(PlaybackReports, NonFinitePlaybackRateFailsTheEncoding) {
    // JSON has no literal for NaN or infinity, so encoding either rate must throw EncodingError
    // rather than write text.
    for (double rate : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        auto info = progress();
        info.PlaybackRate = rate;
        EXPECT_THROW(json::encode(info), json::EncodingError) << rate;
    }
}

TEST(PlaybackReports, AMissingItemIsLeftOutAndASharedOneIsNotCopied) {
    auto info = stop();
    info.Item = item();
    // Copying a report shares the pointed-to item; resetting the copy's pointer leaves the
    // original's item in place.
    auto copy = info;
    EXPECT_EQ(copy.Item.get(), info.Item.get());
    copy.Item.reset();
    // A null Item is left out of the object entirely.
    EXPECT_FALSE(json::encodeValue(copy).contains("Item"));
}

// One enumerator, its case name and the exact raw string it is written as.
template <RawStringEnum E> struct EnumCase {
    E value;
    std::string_view name;
    std::string_view raw;
};

template <RawStringEnum E> void expectRawStrings(const std::vector<EnumCase<E>>& cases) {
    // The case list must be as long as the enum's raw value table, so an enumerator added without
    // a test case fails here.
    ASSERT_EQ(cases.size(), RawStrings<E>::rawValues.size());
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.raw);
        EXPECT_EQ(rawValue(testCase.value), testCase.raw);
        EXPECT_EQ(caseName(testCase.value), testCase.name);
        EXPECT_EQ(fromRawValue<E>(testCase.raw), testCase.value);
        // An enumerator is written as a JSON string that holds its raw text.
        EXPECT_EQ(json::encode(testCase.value), "\"" + std::string(testCase.raw) + "\"");
        EXPECT_EQ(json::decode<E>("\"" + std::string(testCase.raw) + "\""), testCase.value);
    }
}

TEST(PlaybackReports, EnumerationsTravelAsTheirRawStrings) {
    // Event raw strings are lowercase forms of their case names.
    expectRawStrings<ProgressEvent>({
        {ProgressEvent::TimeUpdate, "TimeUpdate", "timeupdate"},
        {ProgressEvent::Pause, "Pause", "pause"},
        {ProgressEvent::Unpause, "Unpause", "unpause"},
        {ProgressEvent::VolumeChange, "VolumeChange", "volumechange"},
        {ProgressEvent::RepeatModeChange, "RepeatModeChange", "repeatmodechange"},
        {ProgressEvent::AudioTrackChange, "AudioTrackChange", "audiotrackchange"},
        {ProgressEvent::SubtitleTrackChange, "SubtitleTrackChange", "subtitletrackchange"},
        {ProgressEvent::PlaylistItemMove, "PlaylistItemMove", "playlistitemmove"},
        {ProgressEvent::PlaylistItemRemove, "PlaylistItemRemove", "playlistitemremove"},
        {ProgressEvent::PlaylistItemAdd, "PlaylistItemAdd", "playlistitemadd"},
        {ProgressEvent::QualityChange, "QualityChange", "qualitychange"},
        {ProgressEvent::StateChange, "StateChange", "statechange"},
        {ProgressEvent::SubtitleOffsetChange, "SubtitleOffsetChange", "subtitleoffsetchange"},
        {ProgressEvent::PlaybackRateChange, "PlaybackRateChange", "playbackratechange"},
    });
    // Repeat mode raw strings are the same as their case names.
    expectRawStrings<RepeatMode>({
        {RepeatMode::RepeatNone, "RepeatNone", "RepeatNone"},
        {RepeatMode::RepeatAll, "RepeatAll", "RepeatAll"},
        {RepeatMode::RepeatOne, "RepeatOne", "RepeatOne"},
    });
    // Play method raw strings are lowercase forms of their case names.
    expectRawStrings<PlayMethod>({
        {PlayMethod::Transcode, "Transcode", "transcode"},
        {PlayMethod::DirectStream, "DirectStream", "directstream"},
        {PlayMethod::DirectPlay, "DirectPlay", "directplay"},
    });
}

TEST(PlaybackReports, RawStringsAreExact) {
    // Raw lookup is exact: a case name, a trailing space or an empty string is not accepted.
    EXPECT_FALSE(fromRawValue<ProgressEvent>("TimeUpdate"));
    EXPECT_FALSE(fromRawValue<ProgressEvent>("timeupdate "));
    EXPECT_FALSE(fromRawValue<ProgressEvent>(""));
    EXPECT_FALSE(fromRawValue<RepeatMode>("repeatall"));
    EXPECT_FALSE(fromRawValue<PlayMethod>("DirectStream"));
    struct Case {
        std::string json;
        Kind failure;
    };
    // A known case name in the wrong spelling is dataCorrupted, a number is typeMismatch and null
    // is valueNotFound.
    for (const auto& testCase : std::vector<Case>{{R"("TimeUpdate")", Kind::dataCorrupted},
                                                  {"0", Kind::typeMismatch},
                                                  {"null", Kind::valueNotFound}}) {
        SCOPED_TRACE(testCase.json);
        try {
            json::decode<ProgressEvent>(testCase.json);
            // Reached only when the decode did not throw.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), testCase.failure) << error.what();
        }
    }
}

// Starts from the encoded default progress report; a discarded value removes the key, any other
// value replaces or adds it.
std::string progressWith(const std::string& key, const json::Value& value) {
    auto object = json::encodeValue(progress());
    if (value.is_discarded())
        object.erase(key);
    else
        object[key] = value;
    return object.dump();
}

// Same as progressWith, for the default stop report.
std::string stopWith(const std::string& key, const json::Value& value) {
    auto object = json::encodeValue(stop());
    if (value.is_discarded())
        object.erase(key);
    else
        object[key] = value;
    return object.dump();
}

TEST(PlaybackReports, DecodingIsStrict) {
    // A discarded value serves as the marker for removing the key rather than setting it.
    const auto missing = json::Value(json::Value::value_t::discarded);
    struct Case {
        bool isStop;
        std::string json;
        std::optional<Kind> failure;
    };
    // Unknown keys are ignored and null is accepted for optionals. A whole number written as 1e3
    // decodes, but 1.5 or a value past the integer range such as 1e19 is dataCorrupted. Strings
    // where numbers belong are typeMismatch, a missing required key is keyNotFound and a null
    // required value is valueNotFound; the same rules hold inside nested queue items, items and
    // arrays.
    const std::vector<Case> cases = {
        {false, progressWith("Unknown", 1), std::nullopt},
        {false, progressWith("PositionTicks", nullptr), std::nullopt},
        {false, progressWith("PositionTicks", 1e3), std::nullopt},
        {false, progressWith("PositionTicks", 1.5), Kind::dataCorrupted},
        {false, progressWith("PositionTicks", "10"), Kind::typeMismatch},
        {false, progressWith("CanSeek", 1), Kind::typeMismatch},
        {false, progressWith("CanSeek", missing), Kind::keyNotFound},
        {false, progressWith("PlaybackRate", "1"), Kind::typeMismatch},
        {false, progressWith("PlaybackRate", nullptr), Kind::valueNotFound},
        {false, progressWith("PlaylistIndex", 2.5), Kind::dataCorrupted},
        {false, progressWith("PlaylistIndex", 1e19), Kind::dataCorrupted},
        {false, progressWith("EventName", "TimeUpdate"), Kind::dataCorrupted},
        {false, progressWith("RepeatMode", 1), Kind::typeMismatch},
        {false, progressWith("PlayMethod", "DirectPlay"), Kind::dataCorrupted},
        {false, progressWith("PlayMethod", nullptr), std::nullopt},
        {false, progressWith("NowPlayingQueue", json::parse(R"([{"Id":"i1"}])")), Kind::keyNotFound},
        {false, progressWith("NowPlayingQueue", json::parse(R"([null])")), Kind::valueNotFound},
        {false, progressWith("Item", json::parse(R"({"Id":"i1"})")), Kind::keyNotFound},
        {false, progressWith("PlaylistItemIds", json::parse(R"(["a",1])")), Kind::typeMismatch},
        {true, stopWith("Failed", nullptr), std::nullopt},
        {true, stopWith("Failed", 0), Kind::typeMismatch},
        {true, stopWith("PlaySessionId", missing), Kind::keyNotFound},
        {true, stopWith("ItemId", nullptr), Kind::valueNotFound},
        {true, "[]", Kind::typeMismatch},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.json);
        try {
            if (testCase.isStop)
                json::decode<PlaybackStopInfo>(testCase.json);
            else
                json::decode<PlaybackProgressInfo>(testCase.json);
            // Success passes only for cases that expect no failure.
            EXPECT_FALSE(testCase.failure) << "decoded";
        } catch (const DecodingError& error) {
            // An unexpected throw stops the test, since *testCase.failure below would otherwise
            // read an empty optional.
            ASSERT_TRUE(testCase.failure) << error.what();
            EXPECT_EQ(error.kind(), *testCase.failure) << error.what();
        }
    }
}

TEST(PlaybackReports, DecodingMirrorsEncoding) {
    auto info = progress();
    info.Item = item();
    info.NowPlayingQueue = std::vector<QueueItem>{{"i1", "p1"}};
    info.PositionTicks = 123456789;
    info.EventName = ProgressEvent::Pause;
    info.PlayMethod = PlayMethod::Transcode;
    info.PlaybackRate = 0.75;
    // Sets optionals of several kinds (nested item, queue, ticks, two enums, a non-default rate)
    // so that the round trip covers each decoding path.
    const auto text = json::encode(info);
    const auto decoded = json::decode<PlaybackProgressInfo>(text);
    // Re-encoding must give the identical text, so decoding drops or changes none of the set
    // fields.
    EXPECT_EQ(json::encode(decoded), text);
    ASSERT_TRUE(decoded.Item);
    // The test requires the decoded item to report isDetached().
    EXPECT_TRUE(decoded.Item->isDetached());
    EXPECT_EQ(decoded.Item->Name, "Song");

    auto stopped = stop();
    stopped.Failed = false;
    stopped.NextMediaType = "Video";
    EXPECT_EQ(json::encode(json::decode<PlaybackStopInfo>(json::encode(stopped))), json::encode(stopped));
}

// Compiles only for types that satisfy PlaybackReportingInfo, and its body needs a PositionTicks
// that a Ticks can be assigned to.
template <PlaybackReportingInfo Report> void moveTo(Report& report, Ticks position) {
    report.PositionTicks = position;
}

TEST(PlaybackReports, BothReportsShareTheirPosition) {
    auto started = progress();
    auto stopped = stop();
    moveTo(started, 42);
    moveTo(stopped, 43);
    // The two positions differ, so a value written into the wrong report would show here.
    EXPECT_EQ(json::encodeValue(started).at("PositionTicks"), 42);
    EXPECT_EQ(json::encodeValue(stopped).at("PositionTicks"), 43);
}

} // namespace
} // namespace quro
