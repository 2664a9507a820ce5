/*
 * Tests the sync records. The enum tests cover how SyncJobStatus, SyncCategory and ItemFileType
 * decode and encode. The record tests check strict key-by-key decoding of SyncJob, ItemFileInfo,
 * SyncJobItem, SyncJobCreationResult and SyncDataResponse. The last tests check the exact
 * encodings of SyncJobRequest and SyncDataRequest. Three helpers drive the strict tests: failureOf
 * turns a decode into an optional failure kind, patched builds a variant of a base object with one
 * key replaced or removed, and expectStrict asserts the base decodes before checking each variant.
 * The job item tests also capture log output, because a broken embedded item is logged while the
 * outer decode still succeeds.
 */
#include "QuroKitModel/ItemFileInfo.h"
#include "QuroKitModel/SyncCategory.h"
#include "QuroKitModel/SyncDataRequest.h"
#include "QuroKitModel/SyncDataResponse.h"
#include "QuroKitModel/SyncJob.h"
#include "QuroKitModel/SyncJobCreationResult.h"
#include "QuroKitModel/SyncJobItem.h"
#include "QuroKitModel/SyncJobRequest.h"
#include "QuroKitModel/SyncJobStatus.h"
#include "platform/Log.h"

#include <functional>
#include <gtest/gtest.h>

namespace quro {
namespace {

using json::DecodingError;
using Kind = DecodingError::Kind;

/// None when `text` decodes as T, otherwise the kind of the failure.
template <class T> std::optional<Kind> failureOf(const std::string& text) {
    // Only DecodingError is caught; any other exception escapes and fails the test.
    try {
        json::decode<T>(text);
        return std::nullopt;
    } catch (const DecodingError& error) {
        return error.kind();
    }
}

/// `base` with `key` set to the JSON text `value`, or removed when `value` is empty.
std::string patched(const json::Value& base, const std::string& key, const std::string& value) {
    // Works on a copy so the shared base constants stay unchanged for later cases. Because empty
    // text means removal, an empty JSON string must be passed as R"("")".
    json::Value copy = base;
    if (value.empty())
        copy.erase(key);
    else
        copy[key] = json::parse(value);
    return copy.dump();
}

// ---- SyncJobStatus ----

TEST(SyncJobStatus, DecodesFromItsExactNameOrItsNumber) {
    // A status decodes from its exact, case-sensitive name or from any integer that fits int16, so
    // 4.0 counts as 4. Integers outside 0 to 6, such as 7, -1 and 32767, become Queued. 40000 and
    // -32769 overflow int16 and, like 2.5, are dataCorrupted. A lowercase name, a quoted digit or
    // an empty string is typeMismatch, and null is valueNotFound.
    struct Case {
        const char* json;
        std::optional<SyncJobStatus> status; // none: the decode fails
        // Defaults to none so that success cases need only two initializers.
        std::optional<Kind> failure = std::nullopt;
    };
    const std::vector<Case> cases = {
        {R"("Queued")", SyncJobStatus::Queued},
        {R"("Converting")", SyncJobStatus::Converting},
        {R"("ReadyToTransfer")", SyncJobStatus::ReadyToTransfer},
        {R"("Transferring")", SyncJobStatus::Transferring},
        {R"("Completed")", SyncJobStatus::Completed},
        {R"("CompletedWithError")", SyncJobStatus::CompletedWithError},
        {R"("Failed")", SyncJobStatus::Failed},
        {"0", SyncJobStatus::Queued},
        {"2", SyncJobStatus::ReadyToTransfer},
        {"4", SyncJobStatus::Completed},
        {"6", SyncJobStatus::Failed},
        {"4.0", SyncJobStatus::Completed},
        {"7", SyncJobStatus::Queued},
        {"9", SyncJobStatus::Queued},
        {"-1", SyncJobStatus::Queued},
        {"32767", SyncJobStatus::Queued},
        {"-32768", SyncJobStatus::Queued},
        {R"("completed")", std::nullopt, Kind::typeMismatch},
        {R"("4")", std::nullopt, Kind::typeMismatch},
        {R"("")", std::nullopt, Kind::typeMismatch},
        {"40000", std::nullopt, Kind::dataCorrupted},
        {"-32769", std::nullopt, Kind::dataCorrupted},
        {"2.5", std::nullopt, Kind::dataCorrupted},
        {"true", std::nullopt, Kind::typeMismatch},
        {"[4]", std::nullopt, Kind::typeMismatch},
        {"null", std::nullopt, Kind::valueNotFound},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.json);
        if (test.status) {
            EXPECT_EQ(json::decode<SyncJobStatus>(test.json), *test.status);
        } else {
            EXPECT_EQ(failureOf<SyncJobStatus>(test.json), test.failure);
        }
    }
}

// One table ties each status to its number, its name and whether it counts as downloaded; only
// Completed and CompletedWithError do.
TEST(SyncJobStatus, NamesNumbersAndDownloadedFollowOneTable) {
    struct Row {
        std::int16_t number;
        const char* name;
        bool downloaded;
    };
    const Row rows[] = {
        {0, "Queued", false},       {1, "Converting", false}, {2, "ReadyToTransfer", false},
        {3, "Transferring", false}, {4, "Completed", true},   {5, "CompletedWithError", true},
        {6, "Failed", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // syncJobStatusFromRawValue accepts only 0 to 6, unlike decoding, which maps other int16
        // values to Queued.
        auto status = syncJobStatusFromRawValue(row.number);
        ASSERT_TRUE(status);
        EXPECT_EQ(rawValue(*status), row.number);
        EXPECT_EQ(name(*status), row.name);
        EXPECT_EQ(syncJobStatusNamed(row.name), status);
        EXPECT_EQ(isDownloaded(*status), row.downloaded);
        // Written as its number, never as its name.
        EXPECT_EQ(json::encode(*status), std::to_string(row.number));
    }
    // downloadedSyncJobStatuses holds exactly the two downloaded statuses, in this order.
    EXPECT_EQ(downloadedSyncJobStatuses,
              (std::array{SyncJobStatus::Completed, SyncJobStatus::CompletedWithError}));
    for (std::int16_t outside : {std::int16_t{-1}, std::int16_t{7}, std::int16_t{32767}})
        EXPECT_FALSE(syncJobStatusFromRawValue(outside)) << outside;
    // Lookup by name is exact: no case folding, no trimming and no numbers.
    for (const char* notAName : {"completed", "COMPLETED", "Completed ", "", "4"})
        EXPECT_FALSE(syncJobStatusNamed(notAName)) << notAName;
}

// ---- SyncCategory and ItemFileType ----

TEST(SyncCategory, IsOneOfThreeNumbers) {
    // A category decodes only from the integers 0, 1 or 2. Other integers and fractions are
    // dataCorrupted, and names or quoted digits are typeMismatch.
    struct Case {
        const char* json;
        std::optional<SyncCategory> category;
        std::optional<Kind> failure = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"0", SyncCategory::Latest},
        {"1", SyncCategory::NextUp},
        {"2", SyncCategory::Resume},
        {"3", std::nullopt, Kind::dataCorrupted},
        {"255", std::nullopt, Kind::dataCorrupted},
        {"256", std::nullopt, Kind::dataCorrupted},
        {"-1", std::nullopt, Kind::dataCorrupted},
        {"1.5", std::nullopt, Kind::dataCorrupted},
        {R"("NextUp")", std::nullopt, Kind::typeMismatch},
        {R"("1")", std::nullopt, Kind::typeMismatch},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.json);
        if (test.category) {
            EXPECT_EQ(json::decode<SyncCategory>(test.json), *test.category);
            // Encoding a decoded category reproduces the input text, so categories are written as
            // numbers.
            EXPECT_EQ(json::encode(*test.category), test.json);
        } else {
            EXPECT_EQ(failureOf<SyncCategory>(test.json), test.failure);
        }
    }
    EXPECT_EQ(syncCategoryFromRawValue(2), SyncCategory::Resume);
    EXPECT_FALSE(syncCategoryFromRawValue(3));
}

// The file type must be one of three exact, case-sensitive texts. A wrong-case text is
// dataCorrupted rather than typeMismatch, and a number is typeMismatch.
TEST(ItemFileType, IsOneOfThreeExactTexts) {
    EXPECT_EQ(json::decode<ItemFileType>(R"("Media")"), ItemFileType::Media);
    EXPECT_EQ(json::decode<ItemFileType>(R"("Image")"), ItemFileType::Image);
    EXPECT_EQ(json::decode<ItemFileType>(R"("Subtitles")"), ItemFileType::Subtitles);
    EXPECT_EQ(failureOf<ItemFileType>(R"("subtitles")"), Kind::dataCorrupted);
    EXPECT_EQ(failureOf<ItemFileType>("2"), Kind::typeMismatch);
    EXPECT_EQ(fromRawValue<ItemFileType>("Subtitles"), ItemFileType::Subtitles);
    EXPECT_FALSE(fromRawValue<ItemFileType>("Subtitle"));
}

// ---- strict types, key by key ----

struct StrictMemberCase {
    const char* key;
    std::string value; // JSON text; empty removes the key
    std::optional<Kind> failure;
};

// Asserting first that the base decodes ensures each expected failure comes from the patched key
// alone.
template <class Record> void expectStrict(const json::Value& base, const std::vector<StrictMemberCase>& cases) {
    ASSERT_FALSE(failureOf<Record>(base.dump()));
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.key) + " = " + (test.value.empty() ? "<missing>" : test.value));
        EXPECT_EQ(failureOf<Record>(patched(base, test.key, test.value)), test.failure);
    }
}

// The base object that every strict SyncJob case patches.
const json::Value kMinimalJob =
    json::parse(R"({"Id":1,"Status":"Queued","UserId":2,"RequestedItemIds":[],"ItemCount":0})");

// Integer keys accept a whole-valued float such as 3.0, but reject 3.5 and anything past the int64
// maximum. Status accepts an out-of-range number such as 9. Optional keys such as ParentId accept
// null. Booleans, strings and numbers must have their exact JSON type. Keys are case-sensitive, so
// "id" is just an ignored extra key.
TEST(SyncJob, KeysAreStrictlyTyped) {
    expectStrict<SyncJob>(kMinimalJob, {
                                           {"Id", "", Kind::keyNotFound},
                                           {"Id", "null", Kind::valueNotFound},
                                           {"Id", "3.5", Kind::dataCorrupted},
                                           {"Id", "3.0", std::nullopt},
                                           {"Id", R"("1")", Kind::typeMismatch},
                                           {"Id", "9223372036854775808", Kind::dataCorrupted},
                                           {"Status", "null", Kind::valueNotFound},
                                           {"Status", "", Kind::keyNotFound},
                                           {"Status", "9", std::nullopt},
                                           {"UserId", R"("2")", Kind::typeMismatch},
                                           {"RequestedItemIds", R"(["1"])", Kind::typeMismatch},
                                           {"RequestedItemIds", "[1,null]", Kind::valueNotFound},
                                           {"RequestedItemIds", "", Kind::keyNotFound},
                                           {"ItemCount", "", Kind::keyNotFound},
                                           {"ParentId", R"("p")", Kind::typeMismatch},
                                           {"ParentId", "null", std::nullopt},
                                           {"UnwatchedOnly", "1", Kind::typeMismatch},
                                           {"UnwatchedOnly", "true", std::nullopt},
                                           {"SyncNewContent", R"("false")", Kind::typeMismatch},
                                           {"Progress", R"("0.5")", Kind::typeMismatch},
                                           {"Progress", "50", std::nullopt},
                                           {"Category", "3", Kind::dataCorrupted},
                                           {"Category", "2", std::nullopt},
                                           {"Bitrate", "1.5", Kind::dataCorrupted},
                                           {"Name", "3", Kind::typeMismatch},
                                           {"DateCreated", "0", Kind::typeMismatch},
                                           {"id", "\"ignored\"", std::nullopt},
                                       });
}

// The designated initializers leave every other member at its default, so equality shows each
// optional member is none.
TEST(SyncJob, AMinimalJobHasEveryOtherFieldNone) {
    const auto job = json::decode<SyncJob>(kMinimalJob.dump());
    const SyncJob expected{
        .Id = 1, .Status = SyncJobStatus::Queued, .UserId = 2, .RequestedItemIds = {}, .ItemCount = 0};
    EXPECT_EQ(job, expected);
    EXPECT_FALSE(job.UnwatchedOnly);
    EXPECT_FALSE(job.SyncNewContent);
    EXPECT_FALSE(job.Category);
}

// The int64 maximum Id survives. Date keys hold their text as given, so "yesterday" is kept as it
// is, and Category 1 reads as NextUp.
TEST(SyncJob, AFullJobKeepsEveryValue) {
    const auto job = json::decode<SyncJob>(R"({
        "Id":9223372036854775807,"TargetId":"t","TargetName":"Phone","Quality":"high","Bitrate":4000000,
        "Container":"mp4","VideoCodec":"h264","AudioCodec":"aac","Profile":"p","Category":1,"ParentId":-5,
        "Progress":12.5,"Name":"Job","Status":"CompletedWithError","UserId":7,"UnwatchedOnly":false,
        "SyncNewContent":true,"ItemLimit":3,"RequestedItemIds":[1,2],"DateCreated":"2024-01-01T00:00:00Z",
        "DateLastModified":"yesterday","ItemCount":2,"ParentName":"Music","PrimaryImageItemId":"pi",
        "PrimaryImageTag":"pt"})");
    EXPECT_EQ(job.Id, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(job.Category, SyncCategory::NextUp);
    EXPECT_EQ(job.ParentId, -5);
    EXPECT_EQ(job.Progress, 12.5);
    EXPECT_EQ(job.Status, SyncJobStatus::CompletedWithError);
    EXPECT_EQ(job.UnwatchedOnly, false);
    EXPECT_EQ(job.SyncNewContent, true);
    EXPECT_EQ(job.RequestedItemIds, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(job.DateLastModified, "yesterday");
    EXPECT_EQ(job.PrimaryImageTag, "pt");
}

const json::Value kFile = json::parse(R"({"Type":"Image","Name":"cover.jpg","Index":0})");

// Type needs an exact name, Path is an optional string, and ImageType is a number where 11 is
// accepted and 12 is dataCorrupted.
TEST(ItemFileInfo, KeysAreStrictlyTyped) {
    expectStrict<ItemFileInfo>(kFile, {
                                          {"Type", "", Kind::keyNotFound},
                                          {"Type", R"("image")", Kind::dataCorrupted},
                                          {"Name", "null", Kind::valueNotFound},
                                          {"Index", "", Kind::keyNotFound},
                                          {"Index", "0.5", Kind::dataCorrupted},
                                          {"Path", "null", std::nullopt},
                                          {"Path", "1", Kind::typeMismatch},
                                          {"ImageType", "11", std::nullopt},
                                          {"ImageType", "12", Kind::dataCorrupted},
                                          {"ImageType", R"("Primary")", Kind::typeMismatch},
                                      });
    // The raw ImageType 5 decodes to ImageType::Thumb.
    const auto file = json::decode<ItemFileInfo>(patched(kFile, "ImageType", "5"));
    EXPECT_EQ(file, (ItemFileInfo{ItemFileType::Image, "cover.jpg", std::nullopt, ImageType::Thumb, 0}));
}

// Returns a fresh base on each call, so a test can change its copy without touching other tests.
json::Value jobItemJson() {
    return json::parse(
        R"({"ServerId":"srv","SyncJobId":12,"SyncJobName":"Job","SyncJobDateCreated":"2024-05-01",
        "SyncJobItemId":34,"UserId":"u","AdditionalFiles":[{"Type":"Subtitles","Name":"en.srt","Index":2}],
        "Item":{"Id":"item","ServerId":"srv","Name":"Song","Genres":["Pop"]}})");
}

// The job item's own keys are strict, and so are the entries of AdditionalFiles, where a
// wrong-case type fails the whole item. Item is required and must be an object, yet {} decodes,
// since the embedded item's fields are not required here.
TEST(SyncJobItem, KeysAreStrictlyTyped) {
    expectStrict<SyncJobItem>(
        jobItemJson(),
        {
            {"ServerId", "", Kind::keyNotFound},
            {"SyncJobId", R"("12")", Kind::typeMismatch},
            {"SyncJobName", "null", Kind::valueNotFound},
            {"SyncJobDateCreated", "0", Kind::typeMismatch},
            {"SyncJobItemId", "1.5", Kind::dataCorrupted},
            {"OriginalFileName", "null", std::nullopt},
            {"OriginalFileName", "false", Kind::typeMismatch},
            {"UserId", "5", Kind::typeMismatch},
            {"AdditionalFiles", "", Kind::keyNotFound},
            {"AdditionalFiles", "null", Kind::valueNotFound},
            {"AdditionalFiles", "[]", std::nullopt},
            {"AdditionalFiles", R"([{"Type":"subtitles","Name":"a","Index":0}])", Kind::dataCorrupted},
            {"Item", "", Kind::keyNotFound},
            {"Item", "null", Kind::valueNotFound},
            {"Item", R"("item")", Kind::typeMismatch},
            {"Item", "[]", Kind::typeMismatch},
            {"Item", "{}", std::nullopt},
        });
}

// ScopedLogCapture collects log messages for its lifetime. A well-formed job item must log
// nothing, and its Item is detached.
TEST(SyncJobItem, DecodesADetachedItemAndItsFiles) {
    platform::ScopedLogCapture capture;
    const auto jobItem = json::decode<SyncJobItem>(jobItemJson().dump());
    EXPECT_EQ(jobItem.ServerId, "srv");
    EXPECT_EQ(jobItem.SyncJobId, 12);
    EXPECT_EQ(jobItem.SyncJobItemId, 34);
    EXPECT_FALSE(jobItem.OriginalFileName);
    ASSERT_EQ(jobItem.AdditionalFiles.size(), 1u);
    EXPECT_EQ(jobItem.AdditionalFiles[0].Type, ItemFileType::Subtitles);
    EXPECT_EQ(jobItem.AdditionalFiles[0].Index, 2);
    ASSERT_TRUE(jobItem.Item);
    EXPECT_TRUE(jobItem.Item->isDetached());
    EXPECT_EQ(jobItem.Item->Id, "item");
    EXPECT_EQ(jobItem.Item->Genres, (std::vector<std::string>{"Pop"}));
    EXPECT_TRUE(capture.sink().messages().empty());
}

// A bad field inside Item does not fail the outer decode. The item keeps what was read before the
// failure and leaves the rest unset, and exactly one message is logged under "SyncJobItem". In "no
// Id", Name and ServerId are kept while Overview stays unset. In the flag case, CanDelete 1 fails,
// so SupportsResume stays unset.
TEST(SyncJobItem, ABrokenItemFieldIsLoggedAndKeepsTheFieldsBeforeIt) {
    struct Case {
        const char* what;
        const char* item;
        std::function<void(const BaseItemDto&)> check;
    };
    const std::vector<Case> cases = {
        {"no Id", R"({"Name":"N","ServerId":"s","Overview":"o"})",
         [](const BaseItemDto& item) {
             EXPECT_EQ(item.Name, "N");
             EXPECT_EQ(item.ServerId, "s");
             EXPECT_EQ(item.Id, "");
             EXPECT_FALSE(item.Overview);
         }},
        {"a number for a flag", R"({"Id":"i","ServerId":"s","CanDelete":1,"SupportsResume":true})",
         [](const BaseItemDto& item) {
             EXPECT_EQ(item.Id, "i");
             EXPECT_FALSE(item.SupportsResume);
         }},
        {"a stream type from a newer server",
         R"({"Id":"i","ServerId":"s","MediaStreams":[{"Type":"Hologram"}]})",
         [](const BaseItemDto& item) {
             EXPECT_FALSE(item.MediaStreams);
             EXPECT_FALSE(item.Name);
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        platform::ScopedLogCapture capture;
        const auto jobItem = json::decode<SyncJobItem>(patched(jobItemJson(), "Item", test.item));
        ASSERT_TRUE(jobItem.Item);
        EXPECT_TRUE(jobItem.Item->isDetached());
        test.check(*jobItem.Item);
        const auto lines = capture.sink().messages("SyncJobItem");
        ASSERT_EQ(lines.size(), 1u);
        // rfind from position 0 only matches at the start, so this checks the message prefix.
        EXPECT_EQ(lines[0].rfind("Failed to initialize BaseItemDto properties ", 0), 0u) << lines[0];
        // Requiring a single message over all categories rules out any other logging.
        EXPECT_EQ(capture.sink().messages().size(), 1u);
    }
}

// One bad entry fails the whole list decode. codingPath names the failing value by index and key,
// here the second item's first file's Type.
TEST(SyncJobItem, OneBadFileFailsTheWholeReadyList) {
    json::Value good = jobItemJson();
    json::Value bad = jobItemJson();
    bad["AdditionalFiles"][0]["Type"] = "subtitles";
    const std::string list = json::Value::array({good, good}).dump();
    EXPECT_EQ(json::decode<std::vector<SyncJobItem>>(list).size(), 2u);
    try {
        json::decode<std::vector<SyncJobItem>>(json::Value::array({good, bad}).dump());
        // ADD_FAILURE records the failure without stopping, and is reached only when the decode
        // did not throw.
        ADD_FAILURE() << "the list decoded";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.codingPath(), "[1].AdditionalFiles[0].Type");
    }
}

// Both Job and JobItems are required. A strict failure inside Job surfaces as its own kind, an
// empty item list decodes, and an object where the list belongs is typeMismatch.
TEST(SyncJobCreationResult, NeedsAValidJobAndItsItems) {
    json::Value result = {{"Job", kMinimalJob}, {"JobItems", json::Value::array({jobItemJson()})}};
    const auto decoded = json::decode<SyncJobCreationResult>(result.dump());
    EXPECT_EQ(decoded.Job.Id, 1);
    ASSERT_EQ(decoded.JobItems.size(), 1u);
    EXPECT_EQ(decoded.JobItems[0].Item->Name, "Song");

    expectStrict<SyncJobCreationResult>(
        result, {
                    {"Job", "", Kind::keyNotFound},
                    {"Job", patched(kMinimalJob, "UserId", R"("2")"), Kind::typeMismatch},
                    {"JobItems", "", Kind::keyNotFound},
                    {"JobItems", "[]", std::nullopt},
                    {"JobItems", "{}", Kind::typeMismatch},
                });
}

// ItemIdsToRemove is required and must be an array of strings. A top-level array in place of the
// object is typeMismatch.
TEST(SyncDataResponse, NeedsItsListOfIds) {
    EXPECT_EQ(json::decode<SyncDataResponse>(R"({"ItemIdsToRemove":["a","b"]})").ItemIdsToRemove,
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(json::decode<SyncDataResponse>(R"({"ItemIdsToRemove":[]})").ItemIdsToRemove.empty());
    EXPECT_EQ(failureOf<SyncDataResponse>("{}"), Kind::keyNotFound);
    EXPECT_EQ(failureOf<SyncDataResponse>(R"({"ItemIdsToRemove":null})"), Kind::valueNotFound);
    EXPECT_EQ(failureOf<SyncDataResponse>(R"({"ItemIdsToRemove":[1]})"), Kind::typeMismatch);
    EXPECT_EQ(failureOf<SyncDataResponse>(R"([])"), Kind::typeMismatch);
}

// ---- exact encodings ----

TEST(SyncRequests, EncodeExactlyTheirMembers) {
    struct Case {
        const char* what;
        std::function<json::Value()> encode;
        const char* expected;
    };
    // Constructor arguments map in order to TargetId, ItemIds, ParentId, UserId, UnwatchedOnly,
    // SyncNewContent, ItemLimit and Downloaded. A none ItemLimit and unset optional members are
    // left out, while an empty ParentId is still written as "". ItemLimit and Bitrate keep the
    // full int64 range.
    const std::vector<Case> cases = {
        {"a job request with an item limit",
         [] {
             return json::encodeValue(SyncJobRequest("t", {"i1", "i2"}, "p", "u", true, false, 1, false));
         },
         R"({"TargetId":"t","ItemIds":["i1","i2"],"ParentId":"p","UserId":"u","UnwatchedOnly":true,
             "SyncNewContent":false,"ItemLimit":1,"Downloaded":false})"},
        {"a job request without an item limit",
         [] { return json::encodeValue(SyncJobRequest("t", {}, "", "u", false, false, std::nullopt, true)); },
         R"({"TargetId":"t","ItemIds":[],"ParentId":"","UserId":"u","UnwatchedOnly":false,
             "SyncNewContent":false,"Downloaded":true})"},
        {"a job request with every field set",
         [] {
             // The minimum is written as -9223372036854775807 - 1 because the literal
             // 9223372036854775808 does not fit in a signed 64-bit type.
             SyncJobRequest request("t", {"i"}, "p", "u", false, true, -9223372036854775807 - 1, false);
             request.Category = SyncCategory::Resume;
             request.Quality = "high";
             request.Profile = "pr";
             request.Container = "mkv";
             request.VideoCodec = "hevc";
             request.AudioCodec = "opus";
             request.Name = "n";
             request.Bitrate = 9223372036854775807;
             return json::encodeValue(request);
         },
         R"({"TargetId":"t","ItemIds":["i"],"Category":2,"ParentId":"p","Quality":"high","Profile":"pr",
             "Container":"mkv","VideoCodec":"hevc","AudioCodec":"opus","Name":"n","UserId":"u",
             "UnwatchedOnly":false,"SyncNewContent":true,"ItemLimit":-9223372036854775808,
             "Bitrate":9223372036854775807,"Downloaded":false})"},
        {"a data request with no ids", [] { return json::encodeValue(SyncDataRequest("t", {})); },
         R"({"TargetId":"t","LocalItemIds":[]})"},
        {"a data request with ids",
         [] {
             return json::encodeValue(SyncDataRequest("t", {"a", "local:b"}));
         },
         R"({"TargetId":"t","LocalItemIds":["a","local:b"]})"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // Both sides are compared as parsed values, so the line breaks and spaces in the expected
        // text do not matter.
        EXPECT_EQ(test.encode(), json::parse(test.expected));
    }
}

TEST(SyncRequests, TheJobRequestConstructorLeavesTheOtherEightFieldsNone) {
    // With ItemLimit passed as none, none of the listed optional members holds a value.
    const SyncJobRequest request("t", {"i"}, "p", "u", true, true, std::nullopt, true);
    EXPECT_FALSE(request.Category || request.Quality || request.Profile || request.Container ||
                 request.VideoCodec || request.AudioCodec || request.Name || request.Bitrate ||
                 request.ItemLimit);
}

} // namespace
} // namespace quro
