/*
 * Tests the keyed archive end to end: the byte form that writeArchive writes and readArchive
 * parses, the archiver that writes model records straight to bytes, and the value transformers
 * that turn bytes back into object graphs while checking class names. The helpers build
 * ArchiveValue trees by hand, so a test can feed in archives the archiver would never write. Each
 * tree is encoded and then read through a named transformer. Failures are expected as empty
 * results. The one exception is JSON encoding of a non-finite number, which throws. One fixture
 * puts NameIdPair's secure-coding switch back after each test, because that switch is static and
 * every test shares it.
 */
#include "QuroKitModel/ArchiveByteWriter.h"
#include "QuroKitModel/ArchiveValue.h"
#include "QuroKitModel/ArchivedValueTransformers.h"
#include "QuroKitModel/KeyedArchiver.h"
#include "QuroKitModel/KeyedUnarchiver.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "QuroKitModel/MediaSourceInfoValueTransformer.h"
#include "QuroKitModel/MediaStreamValueTransformer.h"
#include "QuroKitModel/NameIdPair.h"
#include "QuroKitModel/NameIdPairValueTransformer.h"
#include "QuroKitModel/SharedRecordCoding.h"
#include "QuroKitModel/UserItemDataDto.h"
#include "QuroKitModel/UserItemDataDtoValueTransformer.h"
#include "support/ArchiveTesting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quro {
namespace {

using testing::array;
using testing::bytes;
using testing::transformer;

using Members = std::vector<std::pair<std::string, ArchiveValue>>;

// Wraps a class name and its ordered members into an object value; members default to empty so a
// bare object can be built.
ArchiveValue object(std::string className, Members members = {}) {
    return ArchiveValue::object(ArchiveObject{std::move(className), std::move(members)});
}

// Takes the class name from archivedClassName, so the record carries the same name the archiver
// writes for that coded class and the test need not spell it out.
ArchiveValue record(CodedClass codedClass, Members members = {}) {
    return object(archivedClassName(codedClass), std::move(members));
}

// Encodes the hand-built tree with writeArchive and runs the named transformer's reverse transform
// on those bytes, so a test goes through the real byte parser and class checks; an empty result
// means the transformer rejected the archive.
std::optional<ObjectGraph> readThrough(std::string_view transformerName, const ArchiveValue& root) {
    return transformer(transformerName)->reverseTransformedValue(writeArchive(root));
}

// ---- the byte form ----

TEST(ArchiveBytes, EveryKindRoundTripsExactly) {
    // The tree covers every value kind and its edges: nil, non-ASCII and quoted text, an empty
    // string, both booleans, the int64 extremes, -1, a whole double, NaN, a float, and an array
    // that mixes kinds and nests an object.
    const ArchiveValue root = object(
        "QuroKitModel.Test",
        {{"nil", ArchiveValue()},
         {"text", ArchiveValue::string("Grüße \"quoted\"")},
         {"empty", ArchiveValue::string("")},
         {"yes", ArchiveValue::boolean(true)},
         {"no", ArchiveValue::boolean(false)},
         {"max", ArchiveValue::integer(std::numeric_limits<std::int64_t>::max())},
         {"min", ArchiveValue::integer(std::numeric_limits<std::int64_t>::min())},
         {"minusOne", ArchiveValue::integer(-1)},
         {"wholeDouble", ArchiveValue::real(3.0)},
         {"nan", ArchiveValue::real(std::nan(""))},
         {"float", ArchiveValue::float32(23.976f)},
         {"list", array({ArchiveValue::integer(3), ArchiveValue::real(3.0), object("QuroKitModel.Inner")})}});
    auto read = readArchive(writeArchive(root));
    ASSERT_TRUE(read);
    // Comparing the re-encoded bytes checks the whole tree in one step, member order included; the
    // checks below then look at single kinds.
    ASSERT_EQ(writeArchive(*read), writeArchive(root));
    const ArchiveObject& copy = *read->asObject();
    EXPECT_EQ(copy.className, "QuroKitModel.Test");
    // All 12 members come back, so nil and empty-string members are kept rather than dropped.
    ASSERT_EQ(copy.members.size(), 12u);
    EXPECT_TRUE(copy.find("nil")->isNil());
    EXPECT_EQ(*copy.find("text")->asString(), "Grüße \"quoted\"");
    EXPECT_EQ(*copy.find("max")->asInteger(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(*copy.find("min")->asInteger(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*copy.find("minusOne")->asInteger(), -1);
    // An integer and a whole double stay different kinds.
    EXPECT_EQ(copy.find("wholeDouble")->kind(), ArchiveValue::Kind::real);
    EXPECT_EQ(copy.find("list")->asArray()->at(0).kind(), ArchiveValue::Kind::integer);
    EXPECT_EQ(copy.find("list")->asArray()->at(1).kind(), ArchiveValue::Kind::real);
    // NaN never compares equal to itself, so it is checked with isnan instead of an equality test.
    EXPECT_TRUE(std::isnan(*copy.find("nan")->asReal()));
    EXPECT_EQ(*copy.find("float")->asFloat(), 23.976f);
    EXPECT_EQ(copy.find("yes")->kind(), ArchiveValue::Kind::boolean);
}

// Puts the 'Q','K','A' magic and version 1 in front of raw body bytes, so each malformed case can
// be spelled byte by byte.
ArchiveBytes withHeader(std::initializer_list<int> body) {
    ArchiveBytes result = bytes({'Q', 'K', 'A', 1});
    for (int value : body)
        result.push_back(static_cast<std::uint8_t>(value));
    return result;
}

// Wraps a final 0x02 byte in depth one-element arrays (0x07 then count 0x01); for example
// nested(2) is the header followed by 07 01 07 01 02.
ArchiveBytes nested(std::size_t depth) {
    ArchiveBytes result = bytes({'Q', 'K', 'A', 1});
    for (std::size_t i = 0; i < depth; ++i)
        result.insert(result.end(), {0x07, 0x01});
    result.insert(result.end(), {0x02});
    return result;
}

// Every case must read as no value; the case's description is streamed into the failure message so
// a failing case can be told apart.
TEST(ArchiveBytes, MalformedBytesGiveNoValue) {
    struct Case {
        const char* what;
        ArchiveBytes data;
    };
    // The cases cover a missing or wrong header, a missing root, leftover bytes after the root,
    // lengths and counts that run past the end of the data, bad or surrogate UTF-8, varints that
    // never end or overflow 64 bits, nil as an array element, a repeated key and nesting that is
    // one level too deep.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"header only", bytes({'Q', 'K', 'A', 1})},
        {"wrong magic", bytes({'Q', 'K', 'B', 1, 0x00})},
        {"newer version", bytes({'Q', 'K', 'A', 3, 0x00})},
        {"unknown tag", withHeader({0x09})},
        {"trailing byte", withHeader({0x00, 0x00})},
        {"string longer than the bytes", withHeader({0x01, 0x05, 'a'})},
        {"string that is not UTF-8", withHeader({0x01, 0x02, 0xC3, 0x28})},
        {"surrogate in UTF-8", withHeader({0x01, 0x03, 0xED, 0xA0, 0x80})},
        {"truncated double", withHeader({0x05, 0, 0, 0, 0})},
        {"truncated float", withHeader({0x06, 0, 0})},
        {"varint without end", withHeader({0x04, 0xFF, 0xFF})},
        {"varint over 64 bits", withHeader({0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})},
        {"array count beyond the bytes", withHeader({0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00})},
        {"nil inside an array", withHeader({0x07, 0x01, 0x00})},
        {"duplicate key", withHeader({0x08, 0x01, 'C', 0x02, 0x01, 'k', 0x02, 0x01, 'k', 0x03})},
        {"object count beyond the bytes", withHeader({0x08, 0x01, 'C', 0x7F})},
        {"nesting too deep", nested(maximumArchiveDepth + 1)},
    };
    for (const auto& test : cases)
        EXPECT_FALSE(readArchive(test.data)) << test.what;
    // The depth limit is inclusive: exactly maximumArchiveDepth nested arrays still read, while
    // one more fails, so together with the last case this pins the boundary from both sides.
    EXPECT_TRUE(readArchive(nested(maximumArchiveDepth)));
}

// Cuts an archive made by the real archiver at every length short of its full size; no prefix may
// read as a complete archive.
TEST(ArchiveBytes, EveryTruncationOfARealArchiveGivesNoValue) {
    auto source = MediaSourceInfo::initWithJson(
        R"({"Id":"s","RunTimeTicks":-5,"MediaStreams":[{"Type":"Audio","Level":1.5,"RealFrameRate":25}]})");
    auto data = KeyedArchiver::archivedData(source);
    ASSERT_TRUE(data);
    ASSERT_TRUE(readArchive(*data));
    // Lengths run from 0 to size − 1, so the full archive, already checked above, is left out.
    for (std::size_t length = 0; length < data->size(); ++length)
        EXPECT_FALSE(readArchive(std::span(data->data(), length))) << length;
}

// The graphs are a record with nested streams, a string map, a string array and an array of
// records, so every shape the archiver writes is compared.
TEST(ArchiveBytes, ArchivedRecordsAreTheBytesOfTheirTree) {
    // Records are written straight as bytes; the tree writer is the reference for every byte.
    auto source = MediaSourceInfo::initWithJson(
        R"({"Id":"s","RunTimeTicks":-5,"MediaStreams":[{"Type":"Audio","Level":1.5,"RealFrameRate":25},{"Index":2}]})");
    std::map<std::string, std::string> tags = {{"Primary", "p"}, {"Thumb", "\u00fc"}};
    const std::vector<ObjectGraph> graphs = {ObjectGraph(source), ObjectGraph::stringMap(tags),
                                             ObjectGraph::strings({"a", "b"}),
                                             ObjectGraph::array(std::vector{std::make_shared<NameIdPair>("n", "i")})};
    for (const auto& graph : graphs) {
        auto data = KeyedArchiver::archivedData(graph);
        ASSERT_TRUE(data);
        auto tree = readArchive(*data);
        ASSERT_TRUE(tree);
        // Byte-for-byte equality with the re-encoded tree means the direct writer must match
        // writeArchive exactly, including member order and how each number is encoded.
        EXPECT_EQ(*data, writeArchive(*tree));
    }
}

// The member count is reserved before the members are written and filled in afterwards. The result
// must match writeArchive for each count, so 127 and 128 sit on either side of a one-byte count
// and 300 needs more than one byte.
TEST(ArchiveBytes, AMemberCountFilledInAfterTheMembersTakesTheBytesItNeeds) {
    for (std::size_t count : {0u, 1u, 127u, 128u, 300u}) {
        Members members;
        ArchiveByteWriter writer;
        // Writes the object tag 0x08 and the class name by hand, the same leading bytes
        // writeArchive produces for an object, as the equality check at the end shows.
        writer.byte(0x08);
        writer.text("C");
        const std::size_t at = writer.reserveCount();
        for (std::size_t i = 0; i < count; ++i) {
            members.emplace_back("k" + std::to_string(i), ArchiveValue::integer(static_cast<std::int64_t>(i)));
            writer.text(members.back().first);
            writer.integer(static_cast<std::int64_t>(i));
        }
        writer.fillCount(at, count);
        // finish is called on an rvalue, so the writer is used up and gives back its bytes.
        EXPECT_EQ(std::move(writer).finish(), writeArchive(object("C", members))) << count;
    }
}

// ---- writing and reading records ----

TEST(RecordArchive, AFreshUserItemDataDtoArchivesElevenNilKeys) {
    // A default UserItemDataDto writes all 11 of its keys as nil rather than leaving them out.
    // Reading that back gives JSON of "{}", so nil members read as unset fields.
    auto data = KeyedArchiver::archivedData(std::make_shared<UserItemDataDto>());
    ASSERT_TRUE(data);
    auto root = readArchive(*data);
    ASSERT_TRUE(root && root->asObject());
    EXPECT_EQ(root->asObject()->className, "QuroKitModel.UserItemDataDto");
    ASSERT_EQ(root->asObject()->members.size(), 11u);
    for (const auto& [key, value] : root->asObject()->members)
        EXPECT_TRUE(value.isNil()) << key;

    auto read = transformer("UserItemDataDto")->reverseTransformedValue(*data);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->as<UserItemDataDto>());
    EXPECT_EQ(json::encode(read->as<UserItemDataDto>()), "{}");
}

// The extremes and kinds are chosen so that a whole double (Rating 3.0) must stay real and the
// int64 limits must survive exactly.
TEST(RecordArchive, ValuesKeepTheirKindsAndExtremes) {
    auto data = std::make_shared<UserItemDataDto>();
    data->PlaybackPositionTicks = std::numeric_limits<std::int64_t>::max();
    data->PlayCount = std::numeric_limits<std::int64_t>::min();
    data->Rating = 3.0;
    data->PlayedPercentage = 0.1;
    data->Played = false;
    data->LastPlayedDate = "2024-01-01T00:00:00.0000000Z";

    auto bytes = transformer("UserItemDataDto")->transformedValue(data);
    ASSERT_TRUE(bytes);
    const auto root = readArchive(*bytes);
    ASSERT_TRUE(root && root->asObject());
    const ArchiveObject& archived = *root->asObject();
    EXPECT_EQ(archived.find("PlaybackPositionTicks")->kind(), ArchiveValue::Kind::integer);
    EXPECT_EQ(archived.find("Rating")->kind(), ArchiveValue::Kind::real);
    EXPECT_EQ(archived.find("Played")->kind(), ArchiveValue::Kind::boolean);
    EXPECT_EQ(archived.find("LastPlayedDate")->kind(), ArchiveValue::Kind::string);

    auto read = transformer("UserItemDataDto")->reverseTransformedValue(*bytes)->as<UserItemDataDto>();
    ASSERT_TRUE(read);
    // The read gives a new object, not the pointer that was archived, yet its JSON matches.
    EXPECT_NE(read, data);
    EXPECT_EQ(json::encode(read), json::encode(data));
    // Fields that were never set, such as IsFavorite and ItemId, are still empty after the read.
    EXPECT_FALSE(read->IsFavorite);
    EXPECT_FALSE(read->ItemId);
}

TEST(RecordArchive, MembersReadWhateverTheirOrderInTheArchive) {
    // Written backwards, with keys missing: each field still reads its own member.
    const auto read = readThrough("UserItemDataDto",
                                  record(CodedClass::UserItemDataDto, {{"ItemId", ArchiveValue::string("i")},
                                                                       {"Played", ArchiveValue::boolean(true)},
                                                                       {"PlayCount", ArchiveValue::integer(4)},
                                                                       {"Rating", ArchiveValue::real(2.5)}}));
    ASSERT_TRUE(read && read->as<UserItemDataDto>());
    // The JSON follows the record's own key order, whatever the order of the members in the
    // archive.
    EXPECT_EQ(json::encode(read->as<UserItemDataDto>()), R"({"ItemId":"i","PlayCount":4,"Played":true,"Rating":2.5})");
}

// Uses int64 min for RunTimeTicks, float and double frame rates, and a subtitle stream with an
// external delivery method, to exercise each numeric kind and an enum on a nested record.
TEST(RecordArchive, ASourceWithStreamsRoundTrips) {
    auto source = MediaSourceInfo::initWithJson(
        R"({"Id":"s","Type":"Default","Container":"mkv","IsRemote":false,"SupportsDirectPlay":true,
            "RunTimeTicks":-9223372036854775808,"BufferMs":0,"DefaultAudioStreamIndex":1,
            "MediaStreams":[{"Type":"Video","Codec":"h264","AverageFrameRate":23.976,"RealFrameRate":0.1,
                             "Level":4.1,"Width":1920,"IsAVC":true},
                            {"Type":"Subtitle","DeliveryMethod":"External","DeliveryUrl":"/s.srt","Index":2}]})");
    ASSERT_TRUE(source);
    // The single source is wrapped in an array, so the archive's root is an array and is read back
    // with arrayOf.
    auto bytes = transformer("MediaSourceInfo")->transformedValue(ObjectGraph::array(std::vector{source}));
    ASSERT_TRUE(bytes);

    const auto root = readArchive(*bytes);
    ASSERT_TRUE(root && root->asArray());
    const auto& archivedStream =
        *root->asArray()->at(0).asObject()->find("MediaStreams")->asArray()->at(0).asObject();
    EXPECT_EQ(archivedStream.className, "QuroKitModel.MediaStream");
    // The field's type decides the archived kind: AverageFrameRate is written as float32, while
    // Level is written as a double.
    EXPECT_EQ(archivedStream.find("AverageFrameRate")->kind(), ArchiveValue::Kind::float32);
    EXPECT_EQ(archivedStream.find("Level")->kind(), ArchiveValue::Kind::real);
    EXPECT_EQ(*archivedStream.find("Type")->asString(), "Video");
    // The video stream's JSON has no DeliveryMethod, so that key is archived as nil rather than
    // left out.
    EXPECT_TRUE(archivedStream.find("DeliveryMethod")->isNil());

    auto read = transformer("MediaSourceInfo")->reverseTransformedValue(*bytes);
    ASSERT_TRUE(read);
    auto sources = read->arrayOf<MediaSourceInfo>();
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->size(), 1u);
    EXPECT_EQ(json::encode((*sources)[0]), json::encode(source));
    // The second stream's delivery method comes back from the archive in its numeric form.
    EXPECT_EQ((*sources)[0]->MediaStreams()[1]->getDeliveryMethod(), 2);
}

// Reads a one-field record of `codedClass` through `transformerName` and answers its JSON, or
// "none" when the archive does not read.
std::string readField(CodedClass codedClass, std::string_view transformerName, const std::string& key,
                      ArchiveValue value) {
    // The record's type is tested with as<> in turn, and the first that matches is encoded as
    // JSON; "unexpected" shows a read that gave some other type.
    auto read = readThrough(transformerName, record(codedClass, {{key, std::move(value)}}));
    if (!read)
        return "none";
    if (auto data = read->as<UserItemDataDto>())
        return json::encode(data);
    if (auto stream = read->as<MediaStream>())
        return json::encode(stream);
    if (auto source = read->as<MediaSourceInfo>())
        return json::encode(source);
    if (auto pair = read->as<NameIdPair>())
        return json::encode(pair);
    return "unexpected";
}

// Each case archives one member and compares the JSON that comes back. "{}" means the value was
// dropped but the record still read, and "none" means the whole read failed.
TEST(RecordArchive, NumbersReadLenientlyAndOtherClassesFail) {
    struct Case {
        CodedClass codedClass;
        const char* key;
        ArchiveValue value;
        const char* expected;
    };
    const auto data = CodedClass::UserItemDataDto;
    const auto stream = CodedClass::MediaStream;
    // 1e19 is above the int64 maximum of about 9.22e18, so it cannot become a PlayCount even
    // though it is a whole number.
    const double big = 1e19;
    // The cases show the rules. Played takes only 0 or 1 as a number. An integer field takes whole
    // doubles and floats within range, and takes true as 1. Rating refuses int64 max, which a
    // double cannot hold exactly. AverageFrameRate takes 16777216 (2^24) but not 16777217, which a
    // float cannot hold, and refuses 1e300. Enum text is case-sensitive and is dropped if unknown.
    // A value of the wrong kind for a text or enum field fails the whole read, while nil and
    // unknown keys are ignored.
    const std::vector<Case> cases = {
        {data, "Played", ArchiveValue::integer(1), R"({"Played":true})"},
        {data, "Played", ArchiveValue::real(0.0), R"({"Played":false})"},
        {data, "Played", ArchiveValue::integer(2), "{}"},
        {data, "Played", ArchiveValue::real(0.5), "{}"},
        {data, "Played", ArchiveValue::string("true"), "none"},
        {data, "PlayCount", ArchiveValue::real(2.5), "{}"},
        {data, "PlayCount", ArchiveValue::real(3.0), R"({"PlayCount":3})"},
        {data, "PlayCount", ArchiveValue::float32(4.0f), R"({"PlayCount":4})"},
        {data, "PlayCount", ArchiveValue::real(big), "{}"},
        {data, "PlayCount", ArchiveValue::real(std::nan("")), "{}"},
        {data, "PlayCount", ArchiveValue::boolean(true), R"({"PlayCount":1})"},
        {data, "Rating", ArchiveValue::integer(3), R"({"Rating":3.0})"},
        {data, "Rating", ArchiveValue::integer(std::numeric_limits<std::int64_t>::max()), "{}"},
        {data, "Rating", ArchiveValue::float32(0.5f), R"({"Rating":0.5})"},
        {data, "Key", ArchiveValue::integer(5), "none"},
        {data, "Key", array({ArchiveValue::string("k")}), "none"},
        {data, "Key", record(CodedClass::NameIdPair), "none"},
        {data, "Key", ArchiveValue(), "{}"},
        {data, "SomethingElse", ArchiveValue::string("ignored"), "{}"},
        {stream, "AverageFrameRate", ArchiveValue::real(0.1), R"({"AverageFrameRate":0.1})"},
        {stream, "AverageFrameRate", ArchiveValue::real(1e300), "{}"},
        {stream, "AverageFrameRate", ArchiveValue::integer(16777217), "{}"},
        {stream, "AverageFrameRate", ArchiveValue::integer(16777216), R"({"AverageFrameRate":16777216.0})"},
        {stream, "Type", ArchiveValue::string("audio"), "{}"},
        {stream, "Type", ArchiveValue::string(""), "{}"},
        {stream, "Type", ArchiveValue::string("Audio"), R"({"Type":"Audio"})"},
        {stream, "Type", ArchiveValue::integer(1), "none"},
        {stream, "DeliveryMethod", ArchiveValue::string("Embed"), R"({"DeliveryMethod":"Embed"})"},
        {stream, "DeliveryMethod", ArchiveValue::string("embed"), "{}"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.key);
        // plainName gives the transformer name that matches the record's coded class, so each
        // record is read by its own transformer.
        EXPECT_EQ(readField(test.codedClass, plainName(test.codedClass), test.key, test.value), test.expected);
    }
}

// A lowercase "audio" is not a known type. The stream still reads, with no Type, and the numeric
// getters give 0 and 1 instead.
TEST(RecordArchive, AnUnknownStreamTypeReadsAsUnknown) {
    auto read = readThrough("MediaStream", record(CodedClass::MediaStream, {{"Type", ArchiveValue::string("audio")}}));
    ASSERT_TRUE(read);
    auto stream = read->as<MediaStream>();
    ASSERT_TRUE(stream);
    EXPECT_FALSE(stream->Type());
    EXPECT_EQ(stream->getStreamType(), 0);
    EXPECT_EQ(stream->getDeliveryMethod(), 1);
}

// The MediaStreams member is lenient about shape but strict about kind and class. A missing key,
// nil, a lone stream or an array of arrays each read as an empty list. A string, a pair inside the
// array or a source in its place fails the whole read.
TEST(RecordArchive, AStreamListThatIsNotAnArrayOfStreamsReadsEmpty) {
    const auto stream = record(CodedClass::MediaStream, {{"Index", ArchiveValue::integer(4)}});
    struct Case {
        const char* what;
        std::optional<ArchiveValue> streams; // none: the key is missing
        std::optional<std::size_t> count;    // none: the archive does not read
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, 0},
        {"nil", ArchiveValue(), 0},
        {"one stream instead of an array", stream, 0},
        {"an array of arrays", array({array({stream})}), 0},
        {"an array of two streams", array({stream, stream}), 2},
        {"an empty array", array({}), 0},
        {"a string", ArchiveValue::string("x"), std::nullopt},
        {"an array with a pair", array({stream, record(CodedClass::NameIdPair)}), std::nullopt},
        {"a source", record(CodedClass::MediaSourceInfo), std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        Members members = {{"Id", ArchiveValue::string("s")}};
        if (test.streams)
            members.emplace_back("MediaStreams", *test.streams);
        auto read = readThrough("MediaSourceInfo", record(CodedClass::MediaSourceInfo, members));
        // A case without a count expects the read to fail, so nothing else is checked for it.
        if (!test.count) {
            EXPECT_FALSE(read);
            continue;
        }
        ASSERT_TRUE(read);
        auto source = read->as<MediaSourceInfo>();
        ASSERT_TRUE(source);
        EXPECT_EQ(source->Id(), "s");
        EXPECT_EQ(source->MediaStreams().size(), *test.count);
    }
}

// ---- the transformers' class checks ----

TEST(ValueTransformers, AcceptOnlyTheirAllowedTopLevelClasses) {
    // Shared records for the cases: an empty stream, a named pair, empty user data, and a source
    // holding one stream.
    const auto stream = record(CodedClass::MediaStream);
    const auto pair = record(CodedClass::NameIdPair, {{"Name", ArchiveValue::string("n")}});
    const auto data = record(CodedClass::UserItemDataDto);
    const auto source = record(CodedClass::MediaSourceInfo, {{"MediaStreams", array({stream})}});
    struct Case {
        const char* what;
        const char* transformer;
        ArchiveValue root;
        const char* expected; // "none", "object" or "array"
    };
    // The MediaSourceInfo transformer accepts sources, arrays and a bare stream, while the
    // MediaStream transformer rejects an array. UserItemDataDto takes only a single record.
    // NameIdPair takes arrays, even nested ones, but every element must be a pair. Class names
    // must match exactly, module prefix included.
    const std::vector<Case> cases = {
        {"streams as a stream", "MediaStream", array({stream, stream}), "none"},
        {"streams as sources", "MediaSourceInfo", array({stream, stream}), "array"},
        {"one stream as a stream", "MediaStream", stream, "object"},
        {"one stream as sources", "MediaSourceInfo", stream, "object"},
        {"sources", "MediaSourceInfo", array({source}), "array"},
        {"a pair as sources", "MediaSourceInfo", pair, "none"},
        {"a source with a pair for streams", "MediaSourceInfo",
         record(CodedClass::MediaSourceInfo, {{"MediaStreams", array({pair})}}), "none"},
        {"user data list", "UserItemDataDto", array({data}), "none"},
        {"a pair as user data", "UserItemDataDto", pair, "none"},
        {"user data", "UserItemDataDto", data, "object"},
        {"pairs", "NameIdPair", array({pair, pair}), "array"},
        {"nested pairs", "NameIdPair", array({pair, array({pair})}), "array"},
        {"pairs with user data", "NameIdPair", array({pair, data}), "none"},
        {"pairs with a text", "NameIdPair", array({pair, ArchiveValue::string("x")}), "none"},
        {"an unknown class", "NameIdPair", object("Other.NameIdPair"), "none"},
        {"a plain class name", "NameIdPair", object("NameIdPair"), "none"},
        {"a text root", "NameIdPair", ArchiveValue::string("x"), "none"},
        {"an integer root", "UserItemDataDto", ArchiveValue::integer(1), "none"},
        {"a nil root", "UserItemDataDto", ArchiveValue(), "none"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        auto read = readThrough(test.transformer, test.root);
        // A failed read counts as "none"; otherwise the graph's root decides between "array" and
        // "object".
        const std::string kind = !read ? "none" : read->isArray() ? "array" : "object";
        EXPECT_EQ(kind, test.expected);
    }
}

// Archives whose class names use the "QuroKit." module prefix read as the current classes, and the
// object that comes back reports the current coded class.
TEST(ValueTransformers, TheEarlierModuleNameReadsAsTheCurrentClass) {
    const std::vector<std::pair<std::string, std::string>> aliases = {
        {"QuroKit.NameIdPair", "NameIdPair"},
        {"QuroKit.UserItemDataDto", "UserItemDataDto"},
        {"QuroKit.MediaStream", "MediaStream"},
        {"QuroKit.MediaSourceInfo", "MediaSourceInfo"},
    };
    for (const auto& [className, transformerName] : aliases) {
        SCOPED_TRACE(className);
        auto read = readThrough(transformerName, object(className, {{"Id", ArchiveValue::string("7")}}));
        ASSERT_TRUE(read);
        ASSERT_TRUE(read->object());
        EXPECT_EQ(plainName(read->object()->codedClass()), transformerName);
    }
    auto pair = readThrough("NameIdPair", object("QuroKit.NameIdPair", {{"Id", ArchiveValue::string("7")}}));
    // The aliased pair keeps its member values, not just its class.
    EXPECT_EQ(pair->as<NameIdPair>()->Id, "7");
    // The alias names its own class only: it is still checked against the allowed classes.
    EXPECT_FALSE(readThrough("UserItemDataDto", object("QuroKit.NameIdPair")));
}

TEST(ValueTransformers, AreRegisteredUnderThePlainClassNames) {
    // Registration makes forName hand back an instance of each transformer's own class under its
    // plain class name.
    registerArchivedValueTransformers();
    EXPECT_TRUE(std::dynamic_pointer_cast<NameIdPairValueTransformer>(ValueTransformer::forName("NameIdPair")));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<MediaSourceInfoValueTransformer>(ValueTransformer::forName("MediaSourceInfo")));
    EXPECT_TRUE(
        std::dynamic_pointer_cast<UserItemDataDtoValueTransformer>(ValueTransformer::forName("UserItemDataDto")));
    EXPECT_TRUE(std::dynamic_pointer_cast<MediaStreamValueTransformer>(ValueTransformer::forName("MediaStream")));
    // Lookup by name is case-sensitive: a lowercase name finds nothing.
    EXPECT_FALSE(ValueTransformer::forName("mediastream"));
    // The allowed classes are compared as an ordered list: the source, then array, then stream.
    const std::vector<CodedClass> sourceClasses(MediaSourceInfoValueTransformer::allowedTopLevelClasses().begin(),
                                                MediaSourceInfoValueTransformer::allowedTopLevelClasses().end());
    EXPECT_EQ(sourceClasses,
              (std::vector{CodedClass::MediaSourceInfo, CodedClass::NSArray, CodedClass::MediaStream}));
}

TEST(ValueTransformers, GarbageGivesNoValue) {
    // The inputs are empty bytes, one byte that is not the magic, JSON text, and a valid header
    // followed by an object tag with nothing after it.
    const std::vector<ArchiveBytes> inputs = {{}, bytes({0xFF}), bytes({'{', '}'}), bytes({'Q', 'K', 'A', 1, 0x08})};
    for (const char* name : {"NameIdPair", "MediaSourceInfo", "UserItemDataDto", "MediaStream"})
        for (const auto& input : inputs)
            EXPECT_FALSE(transformer(name)->reverseTransformedValue(input)) << name;
}

TEST(ValueTransformers, AGraphWithANullObjectCannotBeArchived) {
    // A null root, or a null element in an array, makes the whole transform give nothing instead
    // of partial bytes.
    EXPECT_FALSE(transformer("NameIdPair")->transformedValue(std::shared_ptr<NameIdPair>()));
    EXPECT_FALSE(transformer("NameIdPair")->transformedValue(
        ObjectGraph::array(std::vector<std::shared_ptr<NameIdPair>>{std::make_shared<NameIdPair>("a", "b"), nullptr})));
}

// setSupportsSecureCoding changes static state that every test shares. TearDown sets it back to
// true even when an assertion ends the test early, so later tests start from the default.
class SecureCodingSwitch : public ::testing::Test {
protected:
    void TearDown() override { NameIdPair::setSupportsSecureCoding(true); }
};

TEST_F(SecureCodingSwitch, AClassWithoutSecureCodingIsNeitherWrittenNorRead) {
    EXPECT_TRUE(NameIdPair::supportsSecureCoding());
    auto pair = std::make_shared<NameIdPair>("a", "b");
    auto data = transformer("NameIdPair")->transformedValue(pair);
    ASSERT_TRUE(data);
    // Once the switch is off, both writing and reading fail, even for bytes written while it was
    // on. Switching it back on lets the same bytes read again.
    NameIdPair::setSupportsSecureCoding(false);
    EXPECT_FALSE(transformer("NameIdPair")->transformedValue(pair));
    EXPECT_FALSE(transformer("NameIdPair")->reverseTransformedValue(*data));
    NameIdPair::setSupportsSecureCoding(true);
    EXPECT_TRUE(transformer("NameIdPair")->reverseTransformedValue(*data));
}

// ---- non-finite numbers: archives hold them, JSON does not ----

TEST(NonFiniteNumbers, ASourceHoldingOneHasNoJsonAndNoDeepCopy) {
    // Each case puts one non-finite number on a stream inside a source. The archive reads, but
    // JSON encoding throws EncodingError and deepCopy gives nothing, while writing the archive
    // again still succeeds.
    struct Case {
        const char* key;
        ArchiveValue value;
    };
    const std::vector<Case> cases = {
        {"Level", ArchiveValue::real(std::nan(""))},
        {"Level", ArchiveValue::real(-std::numeric_limits<double>::infinity())},
        {"AverageFrameRate", ArchiveValue::float32(std::numeric_limits<float>::infinity())},
        {"RealFrameRate", ArchiveValue::real(std::numeric_limits<double>::infinity())},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.key);
        auto read = readThrough(
            "MediaSourceInfo",
            record(CodedClass::MediaSourceInfo,
                   {{"MediaStreams", array({record(CodedClass::MediaStream, {{test.key, test.value}})})}}));
        ASSERT_TRUE(read);
        auto source = read->as<MediaSourceInfo>();
        ASSERT_TRUE(source);
        ASSERT_EQ(source->MediaStreams().size(), 1u);
        EXPECT_THROW(json::encode(source), json::EncodingError);
        EXPECT_FALSE(source->deepCopy());
        // The archive itself keeps the value.
        EXPECT_TRUE(transformer("MediaSourceInfo")->transformedValue(source));
    }
}

} // namespace
} // namespace quro
