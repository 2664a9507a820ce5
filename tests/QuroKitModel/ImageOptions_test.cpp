/*
 * Tests ImageType's raw values, names and JSON coding, and how ImageOptions becomes the path and
 * query of an image request along with its strict JSON decoding. Raw values follow the table order
 * from 0 through 11, and decoding any other value fails with a particular DecodingError kind. Each
 * RequestCase applies its setter to Logo options. The test then compares the path, the caller's
 * query after the items are added, and a JSON round trip.
 */
#include "QuroKitModel/ImageOptions.h"

#include <functional>
#include <gtest/gtest.h>

namespace quro {
namespace {

using json::DecodingError;
using Kind = DecodingError::Kind;
using Query = std::map<std::string, std::string>;

TEST(ImageType, RawValuesNamesAndCoding) {
    const std::vector<std::pair<ImageType, std::string_view>> cases = {
        {ImageType::Primary, "Primary"},
        {ImageType::Art, "Art"},
        {ImageType::Backdrop, "Backdrop"},
        {ImageType::Banner, "Banner"},
        {ImageType::Logo, "Logo"},
        {ImageType::Thumb, "Thumb"},
        {ImageType::Disc, "Disc"},
        {ImageType::Box, "Box"},
        {ImageType::Screenshot, "Screenshot"},
        {ImageType::Menu, "Menu"},
        {ImageType::Chapter, "Chapter"},
        {ImageType::BoxRear, "BoxRear"},
    };
    // A case's index in the table is its raw value, so the table must list the types in the same
    // order as their raw values.
    for (std::size_t raw = 0; raw < cases.size(); ++raw) {
        const auto& [type, text] = cases[raw];
        SCOPED_TRACE(text);
        EXPECT_EQ(rawValue(type), static_cast<int>(raw));
        EXPECT_EQ(imageTypeFromRawValue(static_cast<long long>(raw)), type);
        EXPECT_EQ(name(type), text);
        EXPECT_EQ(json::encode(type), std::to_string(raw));
        EXPECT_EQ(json::decode<ImageType>(std::to_string(raw)), type);
    }
    // 12 and -1 are the first values outside the table on either side.
    EXPECT_EQ(imageTypeFromRawValue(12), std::nullopt);
    EXPECT_EQ(imageTypeFromRawValue(-1), std::nullopt);
}

TEST(ImageType, DecodingRejectsNumbersOutsideTheCasesAndOtherKinds) {
    // A number that is not a whole case (12, -1, 2.5) is dataCorrupted, while another JSON kind is
    // typeMismatch and null is valueNotFound.
    const std::vector<std::pair<const char*, Kind>> cases = {
        {"12", Kind::dataCorrupted},          {"-1", Kind::dataCorrupted},  {"2.5", Kind::dataCorrupted},
        {R"("Primary")", Kind::typeMismatch}, {"true", Kind::typeMismatch}, {"null", Kind::valueNotFound},
    };
    for (const auto& [text, kind] : cases) {
        SCOPED_TRACE(text);
        try {
            json::decode<ImageType>(text);
            // Reached only if decoding did not throw.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), kind) << error.what();
        }
    }
}

// set changes the options under test, callerQuery holds the entries present before addQueryItems,
// and path and query are the expected results.
struct RequestCase {
    const char* name;
    std::function<void(ImageOptions&)> set;
    Query callerQuery;
    std::string path;
    Query query;
};

TEST(ImageOptions, BecomeThePathAndQueryOfTheImageRequest) {
    // An index of 0 still adds a path segment, so an unset index and index zero differ. A set
    // field overwrites the caller's entry of the same name, while unset fields leave caller
    // entries alone. The index goes to the path and never to the query. Negative and largest
    // 64-bit values, and text with spaces or '&', appear unchanged in the query map.
    const std::vector<RequestCase> cases = {
        {"type only", [](ImageOptions&) {}, {}, "Logo", {}},
        {"index zero is a segment", [](ImageOptions& o) { o.ImageIndex = 0; }, {}, "Logo/0", {}},
        {"index seven", [](ImageOptions& o) { o.ImageIndex = 7; }, {}, "Logo/7", {}},
        {"false is still written",
         [](ImageOptions& o) { o.CropWhitespace = false; },
         {},
         "Logo",
         {{"CropWhitespace", "false"}}},
        {"caller's entry replaced",
         [](ImageOptions& o) { o.MaxWidth = 300; },
         {{"MaxWidth", "10"}, {"api_key", "k"}},
         "Logo",
         {{"MaxWidth", "300"}, {"api_key", "k"}}},
        {"caller's entry kept", [](ImageOptions&) {}, {{"MaxWidth", "10"}}, "Logo", {{"MaxWidth", "10"}}},
        {"every field",
         [](ImageOptions& o) {
             o.ImageIndex = 2;
             o.Width = 1;
             o.Height = -2;
             o.MaxWidth = 3;
             o.MaxHeight = 4;
             o.Quality = 90;
             o.Tag = "a b&c";
             o.CropWhitespace = true;
             o.EnableImageEnhancers = false;
             o.AddPlayedIndicator = true;
             o.PercentPlayed = 50;
             o.UnPlayedCount = 9223372036854775807;
             o.BackgroundColor = "#000000";
         },
         {},
         "Logo/2",
         {{"Width", "1"},
          {"Height", "-2"},
          {"MaxWidth", "3"},
          {"MaxHeight", "4"},
          {"Quality", "90"},
          {"Tag", "a b&c"},
          {"CropWhitespace", "true"},
          {"EnableImageEnhancers", "false"},
          {"AddPlayedIndicator", "true"},
          {"PercentPlayed", "50"},
          {"UnPlayedCount", "9223372036854775807"},
          {"BackgroundColor", "#000000"}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ImageOptions options(ImageType::Logo);
        testCase.set(options);
        EXPECT_EQ(options.imagePath(), testCase.path);
        Query query = testCase.callerQuery;
        options.addQueryItems(query);
        EXPECT_EQ(query, testCase.query);

        // Every case must survive an encode and decode unchanged.
        auto copy = json::decode<ImageOptions>(json::encode(options));
        EXPECT_EQ(copy, options);
    }
}

TEST(ImageOptions, EncodesTheTypeAlwaysAndTheRestWhenSet) {
    // Thumb is raw value 5 by the table in the first test; the unset fields are left out of the
    // JSON.
    EXPECT_EQ(json::encode(ImageOptions(ImageType::Thumb)), R"({"ImageType":5})");
    ImageOptions options(ImageType::BoxRear);
    options.Tag = "t";
    options.AddPlayedIndicator = false;
    // A field set to false is still encoded, so unset is not the same as false.
    EXPECT_EQ(json::encodeValue(options),
              json::Value({{"ImageType", 11}, {"Tag", "t"}, {"AddPlayedIndicator", false}}));
}

TEST(ImageOptions, DecodingIsStrict) {
    struct Case {
        const char* json;
        std::optional<Kind> failure;
        std::string path;
    };
    // Null is accepted for optional fields, and 3.0 counts as a whole number. 3.5 and 2^63 are
    // dataCorrupted, and the coding path names the failing key. A key in different case
    // ("imageIndex") is ignored rather than rejected.
    const std::vector<Case> cases = {
        {R"({"ImageType":0})", std::nullopt, ""},
        {R"({"ImageType":0,"Width":null,"Tag":null,"CropWhitespace":null})", std::nullopt, ""},
        {R"({"ImageType":0,"Width":3.0})", std::nullopt, ""},
        {R"({})", Kind::keyNotFound, ""},
        {R"({"ImageType":null})", Kind::valueNotFound, "ImageType"},
        {R"({"ImageType":"Primary"})", Kind::typeMismatch, "ImageType"},
        {R"({"ImageType":12})", Kind::dataCorrupted, "ImageType"},
        {R"({"ImageType":0,"Width":3.5})", Kind::dataCorrupted, "Width"},
        {R"({"ImageType":0,"Width":9223372036854775808})", Kind::dataCorrupted, "Width"},
        {R"({"ImageType":0,"Width":"3"})", Kind::typeMismatch, "Width"},
        {R"({"ImageType":0,"CropWhitespace":1})", Kind::typeMismatch, "CropWhitespace"},
        {R"({"ImageType":0,"Tag":5})", Kind::typeMismatch, "Tag"},
        {R"({"ImageType":0,"imageIndex":"x"})", std::nullopt, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.json);
        try {
            json::decode<ImageOptions>(testCase.json);
            EXPECT_FALSE(testCase.failure) << "decoded";
        } catch (const DecodingError& error) {
            // An unexpected throw stops the test here, before the kind is compared against an
            // empty optional.
            ASSERT_TRUE(testCase.failure) << error.what();
            EXPECT_EQ(error.kind(), *testCase.failure) << error.what();
            EXPECT_EQ(error.codingPath(), testCase.path);
        }
    }
}

} // namespace
} // namespace quro
