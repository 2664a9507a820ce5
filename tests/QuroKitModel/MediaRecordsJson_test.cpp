/*
 * Checks the JSON coding of the media records. Decoding into NameIdPair, UserItemDataDto,
 * MediaStream or MediaSourceInfo must reject wrong JSON types, numbers that are not whole or are
 * out of range, and enumeration names that do not match exactly. Encoding writes only the fields
 * that were set, with keys sorted. decodeAndEncode runs every table row through one
 * decode-then-encode round trip, so a success and a failure compare as one variant. Later tests
 * pin the accessor fallbacks for unset fields, the initWithJson entry points that answer none and
 * log without echoing input, deep copies, and exact enumeration lookups.
 */
#include "QuroKitModel/MediaProtocol.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "QuroKitModel/MediaStream.h"
#include "QuroKitModel/NameIdPair.h"
#include "QuroKitModel/SharedRecordCoding.h"
#include "QuroKitModel/UserItemDataDto.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <variant>

namespace quro {
namespace {

using Kind = json::DecodingError::Kind;

// Chooses the record type that decodeAndEncode decodes into; each value has exactly one switch
// case.
enum class Record { NameIdPair, UserItemDataDto, MediaStream, MediaSourceInfo };

// Decodes `text` as the record and answers its re-encoded JSON text, or the failure's kind.
std::variant<std::string, Kind> decodeAndEncode(Record record, const std::string& text) {
    // Only json::DecodingError is caught. Any other exception, such as an encoding error,
    // propagates and fails the test instead of being compared as a value.
    try {
        switch (record) {
        case Record::NameIdPair:
            // The decoded shared_ptr is encoded straight back, so the answer is the record's own
            // re-encoded text with sorted keys, not the input text.
            return json::encode(json::decode<std::shared_ptr<NameIdPair>>(text));
        case Record::UserItemDataDto:
            return json::encode(json::decode<std::shared_ptr<UserItemDataDto>>(text));
        case Record::MediaStream:
            return json::encode(json::decode<std::shared_ptr<MediaStream>>(text));
        case Record::MediaSourceInfo:
            return json::encode(json::decode<std::shared_ptr<MediaSourceInfo>>(text));
        }
    } catch (const json::DecodingError& error) {
        // Only the kind is kept, so rows compare on the failure kind alone and not on message text
        // or coding path.
        return error.kind();
    }
    // Reached only when record matches no case; keeps every path returning a value of the variant.
    return std::string();
}

// One table row: which record to decode, its JSON input, and either the expected re-encoded text
// or the expected failure kind.
struct StrictRecordCase {
    Record record;
    const char* input;
    std::variant<std::string, Kind> expected; // the re-encoded text (keys sorted) or the failure
};

// Worked examples from the table: {"PlayCount":3.0} decodes because 3.0 is whole and re-encodes as
// 3, but 2.5 gives dataCorrupted. {"Rating":3} re-encodes as 3.0 because Rating is a floating
// field. Int64 limits round-trip exactly, and one past the maximum is dataCorrupted. A null value
// counts as unset and is dropped. Unknown or differently cased keys are ignored rather than
// rejected. LastPlayedDate is kept as the given string even when it is not a real date.
TEST(ArchivedRecordJson, DecodingIsStrictAndEncodingWritesOnlySetFields) {
    const std::vector<StrictRecordCase> cases = {
        // NameIdPair: both keys optional, strings only, keys matched exactly.
        {Record::NameIdPair, R"({})", std::string(R"({})")},
        {Record::NameIdPair, R"({"Name":"Artist"})", std::string(R"({"Name":"Artist"})")},
        {Record::NameIdPair, R"({"Name":null,"Id":"7"})", std::string(R"({"Id":"7"})")},
        {Record::NameIdPair, R"({"name":"lower","Extra":1})", std::string(R"({})")},
        {Record::NameIdPair, R"({"Name":3})", Kind::typeMismatch},
        {Record::NameIdPair, R"({"Id":true})", Kind::typeMismatch},
        {Record::NameIdPair, R"([])", Kind::typeMismatch},
        // UserItemDataDto: bools are only bools, integers only whole numbers in range.
        {Record::UserItemDataDto, R"({})", std::string(R"({})")},
        {Record::UserItemDataDto, R"({"Played":true})", std::string(R"({"Played":true})")},
        {Record::UserItemDataDto, R"({"Played":1})", Kind::typeMismatch},
        {Record::UserItemDataDto, R"({"Played":null})", std::string(R"({})")},
        {Record::UserItemDataDto, R"({"Likes":"true"})", Kind::typeMismatch},
        {Record::UserItemDataDto, R"({"PlayCount":3.0})", std::string(R"({"PlayCount":3})")},
        {Record::UserItemDataDto, R"({"PlayCount":2.5})", Kind::dataCorrupted},
        {Record::UserItemDataDto, R"({"PlayCount":"2"})", Kind::typeMismatch},
        {Record::UserItemDataDto, R"({"UnplayedItemCount":1e30})", Kind::dataCorrupted},
        {Record::UserItemDataDto, R"({"PlaybackPositionTicks":9223372036854775807})",
         std::string(R"({"PlaybackPositionTicks":9223372036854775807})")},
        {Record::UserItemDataDto, R"({"PlaybackPositionTicks":-9223372036854775808})",
         std::string(R"({"PlaybackPositionTicks":-9223372036854775808})")},
        {Record::UserItemDataDto, R"({"PlaybackPositionTicks":9223372036854775808})", Kind::dataCorrupted},
        {Record::UserItemDataDto, R"({"Rating":3})", std::string(R"({"Rating":3.0})")},
        {Record::UserItemDataDto, R"({"Rating":3.5,"PlayedPercentage":0.25})",
         std::string(R"({"PlayedPercentage":0.25,"Rating":3.5})")},
        {Record::UserItemDataDto, R"({"Rating":"3.5"})", Kind::typeMismatch},
        {Record::UserItemDataDto, R"({"LastPlayedDate":"2024-02-30T99:00:00Z"})",
         std::string(R"({"LastPlayedDate":"2024-02-30T99:00:00Z"})")},
        // MediaStream: enumerations by exact name; floats in the shortest form of the float.
        {Record::MediaStream, R"({"Type":"Audio","DeliveryMethod":"External"})",
         std::string(R"({"DeliveryMethod":"External","Type":"Audio"})")},
        {Record::MediaStream, R"({"Type":"audio"})", Kind::dataCorrupted},
        {Record::MediaStream, R"({"Type":"Lyrics"})", Kind::dataCorrupted},
        {Record::MediaStream, R"({"Type":1})", Kind::typeMismatch},
        {Record::MediaStream, R"({"Type":null})", std::string(R"({})")},
        {Record::MediaStream, R"({"DeliveryMethod":"embed"})", Kind::dataCorrupted},
        {Record::MediaStream, R"({"AverageFrameRate":23.976})", std::string(R"({"AverageFrameRate":23.976})")},
        {Record::MediaStream, R"({"RealFrameRate":1e40})", Kind::dataCorrupted},
        {Record::MediaStream, R"({"Level":3})", std::string(R"({"Level":3.0})")},
        {Record::MediaStream, R"({"Index":1.0})", std::string(R"({"Index":1})")},
        {Record::MediaStream, R"({"IsExternal":0})", Kind::typeMismatch},
        {Record::MediaStream, R"({"Codec":5})", Kind::typeMismatch},
        // MediaSourceInfo: "MediaStreams" required; the first bad stream fails the source.
        {Record::MediaSourceInfo, R"({"Id":"a"})", Kind::keyNotFound},
        {Record::MediaSourceInfo, R"({"Id":"a","MediaStreams":[]})", std::string(R"({"Id":"a","MediaStreams":[]})")},
        {Record::MediaSourceInfo, R"({"MediaStreams":null})", Kind::valueNotFound},
        {Record::MediaSourceInfo, R"({"MediaStreams":{}})", Kind::typeMismatch},
        {Record::MediaSourceInfo, R"({"MediaStreams":[null]})", Kind::valueNotFound},
        {Record::MediaSourceInfo, R"({"MediaStreams":[{"Type":"audio"}]})", Kind::dataCorrupted},
        {Record::MediaSourceInfo, R"({"MediaStreams":[{"Type":"Audio"},{"Codec":5}]})", Kind::typeMismatch},
        {Record::MediaSourceInfo, R"({"MediaStreams":[],"RunTimeTicks":0})",
         std::string(R"({"MediaStreams":[],"RunTimeTicks":0})")},
        {Record::MediaSourceInfo, R"({"MediaStreams":[],"IsInfiniteStream":1})", Kind::typeMismatch},
        {Record::MediaSourceInfo, R"({"MediaStreams":[],"BufferMs":3.5})", Kind::dataCorrupted},
        {Record::MediaSourceInfo, R"({"MediaStreams":[],"StreamUrl":null,"Path":"/a"})",
         std::string(R"({"MediaStreams":[],"Path":"/a"})")},
    };
    // SCOPED_TRACE prints the row's input beside any failure, so the failing row can be found in
    // the table.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.input);
        // Variant equality needs the same alternative, so an expected text never equals a failure
        // kind.
        EXPECT_EQ(decodeAndEncode(test.record, test.input), test.expected);
    }
}

// A bad enumeration name must be reported with the array index in its coding path, the enum type
// name and the expected kind "a string", but never with the offending value taken from the input.
TEST(ArchivedRecordJson, AnUnknownStreamTypeNamesTheKeyAndTheKindButNotTheValue) {
    const std::string text = R"({"MediaStreams":[{"Type":"Audio"},{"Type":"SecretLyrics"}]})";
    try {
        // Decodes by value rather than through shared_ptr. The first stream is valid, so the
        // failure comes from index 1.
        json::decode<MediaSourceInfo>(text);
        FAIL() << "an unknown stream type must fail the source";
    } catch (const json::DecodingError& error) {
        const std::string message = error.what();
        EXPECT_EQ(error.kind(), Kind::dataCorrupted);
        EXPECT_EQ(error.codingPath(), "MediaStreams[1].Type");
        EXPECT_NE(message.find("MediaStreamType"), std::string::npos) << message;
        EXPECT_NE(message.find("a string"), std::string::npos) << message;
        EXPECT_EQ(message.find("SecretLyrics"), std::string::npos) << message;
    }
}

// Expected accessor results for one JSON stream. streamType and deliveryMethod are the plain
// integers that the getters answer.
struct StreamAccessorCase {
    const char* json;
    int streamType;
    int deliveryMethod;
    std::int64_t index;
    bool isExternal;
    bool isInterlaced;
};

// An unset Type falls back to 0, the same as an explicit "Unknown", and an unset DeliveryMethod
// falls back to 1. Index defaults to 0 and both booleans to false. Names map to fixed numbers:
// Subtitle is 3, Data is 6, Encode is 0, External is 2, VideoSideData is 4. A negative Index such
// as -1 is kept, not replaced by the fallback.
TEST(MediaStreamAccessors, UnsetFieldsGiveTheirFixedFallbacks) {
    const std::vector<StreamAccessorCase> cases = {
        {R"({})", 0, 1, 0, false, false},
        {R"({"Type":"Unknown"})", 0, 1, 0, false, false},
        {R"({"Type":"Subtitle","DeliveryMethod":"Encode"})", 3, 0, 0, false, false},
        {R"({"Type":"Data","DeliveryMethod":"VideoSideData"})", 6, 4, 0, false, false},
        {R"({"DeliveryMethod":"External","Index":7,"IsExternal":true,"IsInterlaced":true})", 0, 2, 7, true, true},
        {R"({"IsExternal":false,"IsInterlaced":false,"Index":0})", 0, 1, 0, false, false},
        {R"({"Index":-1})", 0, 1, -1, false, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.json);
        auto stream = MediaStream::initWithJson(test.json);
        // ASSERT returns from the whole test, so a decode that fails stops the remaining rows
        // instead of dereferencing null.
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->getStreamType(), test.streamType);
        EXPECT_EQ(stream->getDeliveryMethod(), test.deliveryMethod);
        EXPECT_EQ(stream->index(), test.index);
        EXPECT_EQ(stream->isExternal(), test.isExternal);
        EXPECT_EQ(stream->isInterlaced(), test.isInterlaced);
    }
    // Unlike the integer getters above, the raw optional getters report an unset field as empty
    // rather than as a fallback value.
    auto bare = MediaStream::initWithJson("{}");
    EXPECT_FALSE(bare->Codec());
    EXPECT_FALSE(bare->DeliveryUrl());
    EXPECT_FALSE(bare->DisplayTitle());
    EXPECT_FALSE(bare->Extradata());
    EXPECT_FALSE(bare->Type());
    EXPECT_FALSE(bare->DeliveryMethod());
}

// runTimeTicks stays optional, so the table can tell an unset value from an explicit 0.
struct SourceAccessorCase {
    const char* json;
    bool isInfiniteStream;
    std::optional<std::int64_t> runTimeTicks;
};

// isInfiniteStream falls back to false when unset. RunTimeTicks is answered exactly as given,
// including 0 and the int64 minimum.
TEST(MediaSourceInfoAccessors, UnsetFieldsGiveTheirFixedFallbacks) {
    const std::vector<SourceAccessorCase> cases = {
        {R"({"MediaStreams":[]})", false, std::nullopt},
        {R"({"MediaStreams":[],"RunTimeTicks":0})", false, 0},
        {R"({"MediaStreams":[],"RunTimeTicks":-9223372036854775808})", false, std::numeric_limits<std::int64_t>::min()},
        {R"({"MediaStreams":[],"IsInfiniteStream":false})", false, std::nullopt},
        {R"({"MediaStreams":[],"IsInfiniteStream":true,"RunTimeTicks":10})", true, 10},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.json);
        auto source = MediaSourceInfo::initWithJson(test.json);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->isInfiniteStream(), test.isInfiniteStream);
        EXPECT_EQ(source->runTimeTicks(), test.runTimeTicks);
        // MediaStreams is required in the input, but an empty array yields an empty list.
        // StreamUrl and IsRemote stay unset because no row gives them.
        EXPECT_TRUE(source->MediaStreams().empty());
        EXPECT_FALSE(source->StreamUrl());
        EXPECT_FALSE(source->IsRemote());
    }
}

// On failure initWithJson answers none and logs once under the MediaSourceInfo category, with a
// fixed prefix and the error (coding path or kind name). The log line must never contain any part
// of the input text; here the input holds a URL with a query string.
TEST(MediaSourceInfoJsonEntry, AFailureIsLoggedWithTheErrorButNeverTheText) {
    platform::ScopedLogCapture capture;
    const std::string text =
        R"({"StreamUrl":"http://host/videos/1/stream?api_key=abc123secret","MediaStreams":[{"Index":"x"}]})";
    EXPECT_FALSE(MediaSourceInfo::initWithJson(text));
    EXPECT_FALSE(MediaSourceInfo::initWithJson(R"({"Id":"a"})"));
    // messages filters by category. Each of the two failing calls above must produce exactly one
    // line.
    auto lines = capture.sink().messages("MediaSourceInfo");
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.rfind("Error deserializing MediaSourceInfo ", 0), 0u) << line;
        EXPECT_EQ(line.find("abc123secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("http://host"), std::string::npos) << line;
    }
    // Lines come in call order: the first from the non-integer Index at stream 0, the second from
    // the missing MediaStreams key.
    EXPECT_NE(lines[0].find("MediaStreams[0].Index"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("keyNotFound"), std::string::npos) << lines[1];
}

TEST(MediaSourceInfoJsonEntry, TextThatIsNotJsonOrNotUtf8GivesNone) {
    platform::ScopedLogCapture capture;
    EXPECT_FALSE(MediaSourceInfo::initWithJson(""));
    EXPECT_FALSE(MediaSourceInfo::initWithJson(R"({"MediaStreams":[)"));
    // The \xff byte makes the text invalid UTF-8. Of the three source calls, this is the one not
    // counted among the two log lines.
    EXPECT_FALSE(MediaSourceInfo::initWithJson("{\"Id\":\"\xff\",\"MediaStreams\":[]}"));
    // A lowercase enumeration name fails, and so does an array where an object is expected;
    // MediaStream's entry answers none for both.
    EXPECT_FALSE(MediaStream::initWithJson(R"({"Type":"audio"})"));
    EXPECT_FALSE(MediaStream::initWithJson("[]"));
    // Only the source's entry logs, and not for text that cannot be a platform string.
    EXPECT_EQ(capture.sink().messages("MediaSourceInfo").size(), 2u);
    EXPECT_TRUE(capture.sink().messages("MediaStream").empty());
}

// The two-argument constructor sets only Id and RunTimeTicks. MediaStreams is encoded as an empty
// array even when both arguments are nullopt, and an unset isInfiniteStream reads false.
TEST(MediaSourceInfoInitializer, KnowsOnlyItsIdAndRunTime) {
    EXPECT_EQ(json::encode(MediaSourceInfo(std::nullopt, std::nullopt)), R"({"MediaStreams":[]})");
    MediaSourceInfo source("item-1", 0);
    EXPECT_EQ(json::encode(source), R"({"Id":"item-1","MediaStreams":[],"RunTimeTicks":0})");
    EXPECT_EQ(source.runTimeTicks(), 0);
    EXPECT_FALSE(source.isInfiniteStream());
}

// The input includes RunTimeTicks at the int64 maximum and a fractional Level; the copy must
// encode to the same text. Editing the copy's Path and one stream's DeliveryMethod and Path must
// leave the original unchanged, which shows that no stream object is shared.
TEST(MediaSourceInfoDeepCopy, SharesNoObjectWithTheSource) {
    auto source = MediaSourceInfo::initWithJson(
        R"({"Id":"s","Path":"/media/a.mkv","RunTimeTicks":9223372036854775807,"MediaStreams":[
            {"Type":"Video","Index":0,"AverageFrameRate":23.976,"Level":4.1},
            {"Type":"Subtitle","Index":1,"IsExternal":false}]})");
    ASSERT_TRUE(source);
    auto copy = source->deepCopy();
    ASSERT_TRUE(copy);
    // shared_ptr comparison is by identity, so this shows that the copy is a new object and not
    // the source itself.
    EXPECT_NE(copy, source);
    EXPECT_EQ(json::encode(*copy), json::encode(*source));
    ASSERT_EQ(copy->MediaStreams().size(), 2u);
    // Each stream pointer must differ too, not only the outer source.
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_NE(copy->MediaStreams()[i], source->MediaStreams()[i]);

    copy->setPath("/local/a.mkv");
    copy->MediaStreams()[1]->setDeliveryMethod(SubtitleDeliveryMethod::Embed);
    copy->MediaStreams()[1]->setPath("/local/a.srt");
    EXPECT_EQ(source->Path(), "/media/a.mkv");
    // The original stream never had DeliveryMethod or Path, so both must still be unset after the
    // copy is edited.
    EXPECT_FALSE(source->MediaStreams()[1]->DeliveryMethod());
    EXPECT_FALSE(source->MediaStreams()[1]->Path());
}

// A Path holding the byte \xff is not valid UTF-8, which JSON text cannot carry. deepCopy answers
// none rather than a copy with altered text.
TEST(MediaSourceInfoDeepCopy, TextThatJsonCannotCarryGivesNone) {
    auto source = MediaSourceInfo::initWithJson(R"({"MediaStreams":[]})");
    source->setPath(std::string("/media/\xff.mkv"));
    EXPECT_FALSE(source->deepCopy());
}

// A vector of shared_ptr encodes as a JSON array of objects, each with sorted keys and unset
// fields left out. A null element cannot be encoded and throws EncodingError instead of writing
// null.
TEST(NameIdPairJson, AListIsAnArrayOfObjects) {
    std::vector<std::shared_ptr<NameIdPair>> pairs = {std::make_shared<NameIdPair>("Camera Roll", "folder-1"),
                                                      std::make_shared<NameIdPair>("Untitled", std::nullopt)};
    EXPECT_EQ(json::encode(pairs), R"([{"Id":"folder-1","Name":"Camera Roll"},{"Name":"Untitled"}])");
    std::vector<std::shared_ptr<NameIdPair>> missing = {nullptr};
    EXPECT_THROW(json::encode(missing), json::EncodingError);
}

// Every field of a default-constructed record is unset, so nothing is written.
TEST(UserItemDataDtoJson, AFreshRecordEncodesToAnEmptyObject) {
    EXPECT_EQ(json::encode(UserItemDataDto()), "{}");
}

// Name lookups are case-sensitive and answer nullopt for unknown or empty names; name() gives back
// the exact spelling. mediaProtocol maps the raw values 0 through 5 and answers nullopt on both
// sides of that range (6 and -1).
TEST(MediaEnumerations, NamesAndRawValuesMatchExactly) {
    EXPECT_EQ(mediaStreamType("EmbeddedImage"), MediaStreamType::EmbeddedImage);
    EXPECT_EQ(mediaStreamType("Attachment"), MediaStreamType::Attachment);
    EXPECT_EQ(mediaStreamType("subtitle"), std::nullopt);
    EXPECT_EQ(mediaStreamType(""), std::nullopt);
    EXPECT_EQ(subtitleDeliveryMethod("Hls"), SubtitleDeliveryMethod::Hls);
    EXPECT_EQ(subtitleDeliveryMethod("HLS"), std::nullopt);
    EXPECT_EQ(name(MediaStreamType::Data), "Data");
    EXPECT_EQ(name(SubtitleDeliveryMethod::VideoSideData), "VideoSideData");

    const std::vector<std::pair<std::int64_t, std::optional<MediaProtocol>>> protocols = {
        {0, MediaProtocol::file}, {1, MediaProtocol::http}, {2, MediaProtocol::rtmp}, {3, MediaProtocol::rtsp},
        {4, MediaProtocol::udp},  {5, MediaProtocol::rtp},  {6, std::nullopt},        {-1, std::nullopt},
    };
    // Streaming raw into the assertion labels the failing value.
    for (const auto& [raw, expected] : protocols)
        EXPECT_EQ(mediaProtocol(raw), expected) << raw;
}

} // namespace
} // namespace quro
