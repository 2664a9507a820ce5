/*
 * Tests the default value transformer, which turns text lists and text maps into archive bytes and
 * reads them back. It checks the name it is registered under and the top-level classes it allows,
 * and that lists stay in the first byte form while maps need the second. Small helpers build
 * archive values by hand, and ArchiveRowRoundTrip visits every field of a decoded item and
 * round-trips those stored as archive rows. The later cases check which root shapes it accepts and
 * that it refuses record graphs when reading. They also check that malformed, truncated, too
 * deeply nested or misversioned bytes read as no value, while archives in the first form still
 * read.
 */
#include "QuroKitModel/ArchiveValue.h"
#include "QuroKitModel/ArchivedValueTransformers.h"
#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/DefaultValueTransformer.h"
#include "QuroKitModel/KeyedArchiver.h"
#include "QuroKitModel/NameIdPair.h"
#include "support/ArchiveTesting.h"

#include <gtest/gtest.h>
#include <type_traits>

namespace quro {
namespace {

using testing::array;
using testing::bytes;
using testing::transformer;

using TextList = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;

// Looks the transformer up by its registered name instead of constructing it, so each test also
// goes through registration.
std::shared_ptr<ValueTransformer> defaultTransformer() {
    return transformer(DefaultValueTransformer::transformerName());
}

ArchiveValue text(std::string value) {
    return ArchiveValue::string(std::move(value));
}
ArchiveValue dictionary(ArchiveValue::Dictionary entries) {
    return ArchiveValue::dictionary(std::move(entries));
}
// A NameIdPair object with only Name set, used as a root or element that the default transformer
// must refuse to read.
ArchiveValue pairRecord() {
    return ArchiveValue::object(
        ArchiveObject{archivedClassName(CodedClass::NameIdPair), {{"Name", text("n")}}});
}

TEST(DefaultValueTransformer, IsRegisteredUnderItsNameAndServesTheItemsArchiveRows) {
    EXPECT_EQ(DefaultValueTransformer::transformerName(), "NSSecureUnarchiveFromData");
    EXPECT_TRUE(std::dynamic_pointer_cast<DefaultValueTransformer>(defaultTransformer()));
    EXPECT_EQ(BaseItemDto::transformerName(ItemFieldStorage::archive),
              DefaultValueTransformer::transformerName());
    // The allowed classes are compared in order, so reordering the set's contents fails this check
    // even if the members stay the same.
    const std::vector<CodedClass> allowed(DefaultValueTransformer::allowedTopLevelClasses().begin(),
                                          DefaultValueTransformer::allowedTopLevelClasses().end());
    EXPECT_EQ(allowed, (std::vector{CodedClass::NSArray, CodedClass::NSDictionary, CodedClass::NSString}));
}

TEST(DefaultValueTransformer, TextListsRoundTrip) {
    // The cases are an empty list, an empty string, non-ASCII and quoted text, repeats (order and
    // duplicates must survive), and an embedded NUL. The NUL case is built with an explicit length
    // of 10 so the string is not cut at the NUL.
    const std::vector<TextList> cases = {
        {},
        {""},
        {"Drama", "Comédie", "Science \"Fiction\""},
        {"a", "a", "b"},
        {std::string("nul\0inside", 10)},
    };
    for (const auto& list : cases) {
        auto data = defaultTransformer()->transformedValue(ObjectGraph::strings(list));
        ASSERT_TRUE(data);
        // Lists need nothing newer than the first byte form.
        EXPECT_EQ((*data)[3], 1);
        auto read = defaultTransformer()->reverseTransformedValue(*data);
        ASSERT_TRUE(read);
        // The typed accessors are exclusive: a list that reads back must not also read as a map.
        EXPECT_EQ(read->asStrings(), list);
        EXPECT_FALSE(read->asStringMap());
    }
}

TEST(DefaultValueTransformer, TextMapsRoundTripInTheSecondByteForm) {
    const std::vector<TextMap> cases = {
        {},
        {{"Primary", "abc"}},
        {{"Primary", "abc"}, {"Logo", ""}, {"", "empty key"}, {"Thumb", "Grüße"}},
    };
    for (const auto& map : cases) {
        auto data = defaultTransformer()->transformedValue(ObjectGraph::stringMap(map));
        ASSERT_TRUE(data);
        // Index 3 is the byte right after the three-byte prefix, which the DictionaryBytes cases
        // below set to 1, 2 or 3.
        EXPECT_EQ((*data)[3], 2);
        auto read = defaultTransformer()->reverseTransformedValue(*data);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->asStringMap(), map);
        EXPECT_FALSE(read->asStrings());
    }
}

// The direct writers transformedStrings and transformedStringMap must produce exactly the bytes of
// the graph path and of writeArchive on a hand-built array or dictionary of text values.
TEST(DefaultValueTransformer, ListsAndMapsWrittenWithoutAGraphAreTheBytesOfTheirGraph) {
    // Lengths and counts from 128 on take a second byte.
    const std::string longText(200, 'x');
    const TextList manyTexts(130, "t");
    TextMap manyEntries;
    // Keys "k0" to "k129" give 130 distinct entries, so the entry count passes 128.
    for (int i = 0; i < 130; ++i)
        manyEntries.emplace("k" + std::to_string(i), "v");
    const std::vector<TextList> lists = {{}, {""}, {"Drama", "Comédie"}, {longText}, manyTexts,
                                         {std::string("nul\0inside", 10)}};
    for (const auto& list : lists) {
        // The trace shows only the size, because the lists themselves are long.
        SCOPED_TRACE(list.size());
        ArchiveValue::Array elements;
        for (const auto& entry : list)
            elements.push_back(text(entry));
        const auto direct = defaultTransformer()->transformedStrings(list);
        EXPECT_EQ(direct, defaultTransformer()->transformedValue(ObjectGraph::strings(list)));
        EXPECT_EQ(direct, writeArchive(array(std::move(elements))));
    }
    const std::vector<TextMap> maps = {{}, {{"Primary", "abc"}, {"", "empty key"}, {"Thumb", "Grüße"}},
                                       {{longText, longText}}, manyEntries};
    for (const auto& map : maps) {
        SCOPED_TRACE(map.size());
        ArchiveValue::Dictionary entries;
        for (const auto& [key, entry] : map)
            entries.emplace(key, text(entry));
        const auto direct = defaultTransformer()->transformedStringMap(map);
        EXPECT_EQ(direct, defaultTransformer()->transformedValue(ObjectGraph::stringMap(map)));
        EXPECT_EQ(direct, writeArchive(dictionary(std::move(entries))));
    }
}

// Every row the item table stores by the default transformer comes back unchanged, so the store
// can rely on the table alone.
struct ArchiveRowRoundTrip {
    // Counts only the fields stored as archive rows; the test checks it against 11 to prove that
    // every such row was visited.
    int rows = 0;

    // Called once per item field. Fields not stored by archive return before counting, and the
    // member type is chosen at compile time. Optional lists and maps are asserted set because the
    // item JSON gives each one a value, and any other type stored by archive fails the test.
    template <class Member> void operator()(const ItemFieldInfo& info, const Member& member) {
        if (info.storage != ItemFieldStorage::archive)
            return;
        ++rows;
        SCOPED_TRACE(info.key);
        if constexpr (std::is_same_v<Member, item_fields::OptionalTextList>) {
            ASSERT_TRUE(member);
            EXPECT_EQ(readBack(ObjectGraph::strings(*member))->asStrings(), *member);
        } else if constexpr (std::is_same_v<Member, item_fields::OptionalTextMap>) {
            ASSERT_TRUE(member);
            EXPECT_EQ(readBack(ObjectGraph::stringMap(*member))->asStringMap(), *member);
        } else if constexpr (std::is_same_v<Member, item_fields::TextMap>) {
            EXPECT_EQ(readBack(ObjectGraph::stringMap(member))->asStringMap(), member);
        } else {
            ADD_FAILURE() << "a row of another type is stored by the default transformer";
        }
    }

    // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
    // returning void. A failed write skips the read and returns nullopt.
    static std::optional<ObjectGraph> readBack(const ObjectGraph& graph) {
        auto data = defaultTransformer()->transformedValue(graph);
        EXPECT_TRUE(data);
        auto read = data ? defaultTransformer()->reverseTransformedValue(*data) : std::nullopt;
        EXPECT_TRUE(read);
        return read;
    }
};

TEST(DefaultValueTransformer, CarriesEveryArchiveRowOfTheLibraryItem) {
    // The JSON sets eleven list or map fields, including an empty Tags list, which matches the row
    // count expected below.
    auto item = BaseItemDto::fromJson(
        R"({"Id":"i","ServerId":"s","ImageTags":{"Primary":"p","Logo":"l"},"ProviderIds":{"Imdb":"tt1"},
            "ProductionLocations":["FR"],"Taglines":["t"],"Genres":["Drama","Crime"],
            "ParentBackdropImageTags":["b1"],"AirDays":["Monday"],"Tags":[],"Artists":["A","B"],
            "BackdropImageTags":["x"],"Subviews":["movies"]})");
    ASSERT_TRUE(item);
    ArchiveRowRoundTrip check;
    item->visitFields(check);
    EXPECT_EQ(check.rows, 11);
}

TEST(DefaultValueTransformer, AcceptsOnlyTextsArraysAndDictionaries) {
    // Each case writes its root with writeArchive and reads it with the named transformer; reads
    // says whether any value comes back.
    struct Case {
        const char* what;
        const char* transformer;
        ArchiveValue root;
        bool reads;
    };
    // The same name that transformerName is checked to return in the first test.
    const char* const byDefault = "NSSecureUnarchiveFromData";
    // The default transformer accepts a text, lists, and maps whose values are texts or lists. It
    // refuses a record, a number, a boolean or nil at any depth. Each record transformer in turn
    // refuses these non-record roots.
    const std::vector<Case> cases = {
        {"a text", byDefault, text("x"), true},
        {"texts", byDefault, array({text("a"), text("b")}), true},
        {"a map of texts", byDefault, dictionary({{"k", text("v")}}), true},
        {"a map of lists", byDefault, dictionary({{"k", array({text("v")})}}), true},
        {"a record", byDefault, pairRecord(), false},
        {"records", byDefault, array({pairRecord()}), false},
        {"texts with a record", byDefault, array({text("a"), pairRecord()}), false},
        {"a map with a record", byDefault, dictionary({{"k", pairRecord()}}), false},
        {"texts with a number", byDefault, array({text("a"), ArchiveValue::integer(1)}), false},
        {"a map with a boolean", byDefault, dictionary({{"k", ArchiveValue::boolean(true)}}), false},
        {"a number", byDefault, ArchiveValue::integer(1), false},
        {"a nil", byDefault, ArchiveValue(), false},
        {"texts as pairs", "NameIdPair", array({text("a")}), false},
        {"a map as pairs", "NameIdPair", dictionary({{"k", pairRecord()}}), false},
        {"a map as sources", "MediaSourceInfo", dictionary({}), false},
        {"a text as user data", "UserItemDataDto", text("x"), false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(bool(transformer(test.transformer)->reverseTransformedValue(writeArchive(test.root))),
                  test.reads);
    }
}

// Each of these roots reads (see the accepted cases above), but neither typed accessor yields a
// value for it.
TEST(DefaultValueTransformer, AShapeOtherThanTheAttributesGivesNoTypedValue) {
    const struct {
        const char* what;
        ArchiveValue root;
    } cases[] = {
        {"a single text", text("x")},
        {"a list of lists", array({array({text("a")})})},
        {"a map of lists", dictionary({{"k", array({text("v")})}})},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        auto read = defaultTransformer()->reverseTransformedValue(writeArchive(test.root));
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->asStrings());
        EXPECT_FALSE(read->asStringMap());
    }
}

TEST(DefaultValueTransformer, RecordsAndTextsCannotBeMixedOnTheWayIn) {
    // The record transformers write any graph, but the default one refuses to read a record back.
    auto data = defaultTransformer()->transformedValue(std::make_shared<NameIdPair>("n", "i"));
    ASSERT_TRUE(data);
    EXPECT_FALSE(defaultTransformer()->reverseTransformedValue(*data));
    // The pair transformer reads the same bytes, so the default transformer's refusal comes from
    // the class check and not from bad bytes.
    EXPECT_TRUE(transformer("NameIdPair")->reverseTransformedValue(*data));
}

TEST(DictionaryBytes, MalformedOrMisversionedBytesGiveNoValue) {
    struct Case {
        const char* what;
        ArchiveBytes data;
    };
    const std::vector<Case> cases = {
        {"a dictionary in the first byte form", bytes({'Q', 'K', 'A', 1, 0x09, 0x00})},
        {"a version after the second", bytes({'Q', 'K', 'A', 3, 0x09, 0x00})},
        {"duplicate key",
         bytes({'Q', 'K', 'A', 2, 0x09, 0x02, 0x01, 'k', 0x01, 0x00, 0x01, 'k', 0x01, 0x00})},
        {"nil entry", bytes({'Q', 'K', 'A', 2, 0x09, 0x01, 0x01, 'k', 0x00})},
        {"count beyond the bytes", bytes({'Q', 'K', 'A', 2, 0x09, 0xFF, 0xFF, 0x03})},
        {"key that is not UTF-8", bytes({'Q', 'K', 'A', 2, 0x09, 0x01, 0x01, 0xFF, 0x01, 0x00})},
        {"missing entry value", bytes({'Q', 'K', 'A', 2, 0x09, 0x01, 0x01, 'k'})},
        {"trailing byte", bytes({'Q', 'K', 'A', 2, 0x09, 0x00, 0x00})},
    };
    // Each case must fail both at the raw archive reader and through the transformer.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_FALSE(readArchive(test.data));
        EXPECT_FALSE(defaultTransformer()->reverseTransformedValue(test.data));
    }
    // A well-formed one-entry archive reads, so the cases above fail for their stated defect
    // rather than for the prefix.
    EXPECT_TRUE(readArchive(bytes({'Q', 'K', 'A', 2, 0x09, 0x01, 0x01, 'k', 0x01, 0x00})));
}

TEST(DictionaryBytes, TooDeepNestingGivesNoValue) {
    ArchiveBytes data = bytes({'Q', 'K', 'A', 2});
    // The loop runs maximumArchiveDepth + 1 times (i from 0 through the maximum), so the nesting
    // goes one level past the limit before the closing bytes.
    for (std::size_t i = 0; i <= maximumArchiveDepth; ++i)
        data.insert(data.end(), {0x09, 0x01, 0x01, 'k'});
    data.insert(data.end(), {0x01, 0x00});
    EXPECT_FALSE(readArchive(data));
}

TEST(DictionaryBytes, EveryTruncationOfAMapArchiveGivesNoValue) {
    auto data =
        defaultTransformer()->transformedValue(ObjectGraph::stringMap({{"Primary", "abc"}, {"Logo", "d"}}));
    ASSERT_TRUE(data);
    // Every proper prefix, from length 0 up to size - 1, is checked; a span over the same buffer
    // gives each length without copying.
    for (std::size_t length = 0; length < data->size(); ++length)
        EXPECT_FALSE(defaultTransformer()->reverseTransformedValue(std::span(data->data(), length)))
            << length;
}

TEST(DictionaryBytes, ArchivesOfTheFirstByteFormStillRead) {
    // A pair ("n", unset id) and a list of two texts as written before dictionaries existed.
    const ArchiveBytes pair =
        bytes({'Q', 'K',  'A',  1,   0x08, 0x17, 'Q', 'u',  'r',  'o', 'K',  'i', 't', 'M',
               'o', 'd',  'e',  'l', '.',  'N',  'a', 'm',  'e',  'I', 'd',  'P', 'a', 'i',
               'r', 0x02, 0x04, 'N', 'a',  'm',  'e', 0x01, 0x01, 'n', 0x02, 'I', 'd', 0x00});
    auto read = transformer("NameIdPair")->reverseTransformedValue(pair);
    ASSERT_TRUE(read && read->as<NameIdPair>());
    EXPECT_EQ(read->as<NameIdPair>()->Name, "n");
    EXPECT_FALSE(read->as<NameIdPair>()->Id);
    // Archiving the pair again gives back the first-form bytes exactly, so writing a pair still
    // emits that form.
    EXPECT_EQ(KeyedArchiver::archivedData(read->as<NameIdPair>()), pair);

    const ArchiveBytes list = bytes({'Q', 'K', 'A', 1, 0x07, 0x02, 0x01, 0x01, 'a', 0x01, 0x00});
    auto texts = defaultTransformer()->reverseTransformedValue(list);
    ASSERT_TRUE(texts);
    // The second element reads as an empty string.
    EXPECT_EQ(texts->asStrings(), (TextList{"a", ""}));
}

} // namespace
} // namespace quro
