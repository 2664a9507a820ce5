/*
 * Tests the BaseItemDto model: its field table (order, rules, storage), the field visitor, JSON
 * round trips, strict per-kind decoding with the error kind and coding path of each failure, and
 * the derived accessors. A fixture file lists every key in table order and serves as both input
 * and expected output. Several tests check what happens on partial failure: which fields keep
 * their new values, how one bad item fails a whole list, and how a managed-object context hears of
 * an item that failed. The context tests show that insertion only happens when the decoding
 * options carry a context of the interface's exact pointer type.
 */
#include "QuroKitModel/BaseItemDto.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <utility>

namespace quro {
namespace {

using json::DecodingError;
using Kind = DecodingError::Kind;

// A missing fixture records a failure but still returns text (empty), so the caller's parse fails
// next instead of the test crashing here.
std::string readFixture(const std::string& name) {
    auto path = std::filesystem::path(QURO_TEST_MODEL_FIXTURES) / name;
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Default options carry no context, so items decoded this way come out detached.
std::shared_ptr<BaseItemDto> decodeItem(const std::string& text, const json::DecodingOptions& options = {}) {
    return json::decode<std::shared_ptr<BaseItemDto>>(text, options);
}

TEST(BaseItemDtoFields, FollowTheFixtureInOrderWithTheirRulesAndStorage) {
    const auto& fields = BaseItemDto::fields();
    // 122 rows split into 2 required, 3 empty-default, 48 scalar and 69 optional, as the rule
    // counts below add up.
    ASSERT_EQ(fields.size(), 122u);

    // The fixture lists every key in decoding order.
    auto fixture = nlohmann::ordered_json::parse(readFixture("BaseItemDto_all_keys.json"));
    // Equal sizes let the key loop compare each fixture key with the table row at the same
    // position.
    ASSERT_EQ(fixture.size(), fields.size());
    std::size_t index = 0;
    // `ordered_json` keeps document order; plain `json` would sort the keys and break the
    // positional comparison.
    for (const auto& [key, value] : fixture.items())
        EXPECT_EQ(fields[index++].key, key);

    std::map<ItemFieldRule, std::set<std::string_view>> byRule;
    std::map<std::string_view, std::set<std::string_view>> byTransformer;
    for (const auto& field : fields) {
        byRule[field.rule].insert(field.key);
        // Column storage has no transformer, so only structured fields are grouped; the check
        // below that no key lands under an empty name covers every such field.
        if (field.storage != ItemFieldStorage::column)
            byTransformer[BaseItemDto::transformerName(field.storage)].insert(field.key);
    }
    EXPECT_EQ(byRule[ItemFieldRule::required], (std::set<std::string_view>{"Id", "ServerId"}));
    EXPECT_EQ(byRule[ItemFieldRule::emptyDefault],
              (std::set<std::string_view>{"ImageTags", "AlbumArtists", "ArtistItems"}));
    EXPECT_EQ(byRule[ItemFieldRule::scalar].size(), 48u);
    EXPECT_EQ(byRule[ItemFieldRule::optional].size(), 69u);

    // Sixteen structured attributes; lists of objects need a transformer that takes arrays.
    EXPECT_EQ(byTransformer["NameIdPair"], (std::set<std::string_view>{"AlbumArtists", "ArtistItems"}));
    EXPECT_EQ(byTransformer["MediaSourceInfo"], (std::set<std::string_view>{"MediaSources", "MediaStreams"}));
    EXPECT_EQ(byTransformer["UserItemDataDto"], (std::set<std::string_view>{"UserData"}));
    // 11 plus the 2 NameIdPair, 2 MediaSourceInfo and 1 UserItemDataDto rows make the sixteen
    // structured attributes.
    EXPECT_EQ(byTransformer["NSSecureUnarchiveFromData"].size(), 11u);
    EXPECT_TRUE(byTransformer["NSSecureUnarchiveFromData"].contains("ImageTags"));
    EXPECT_TRUE(byTransformer["NSSecureUnarchiveFromData"].contains("ProviderIds"));
    EXPECT_FALSE(byTransformer.contains(""));
}

// Visits every member and writes a value of its own type through the visitor.
struct FillEveryField {
    int visited = 0;
    // Each typed overload checks that the row's type tag matches the C++ type it was visited with,
    // then writes a value the encoding test looks for.
    void operator()(const ItemFieldInfo& info, std::string& text) {
        check(info, ItemFieldType::Text), text = "t";
    }
    void operator()(const ItemFieldInfo& info, std::optional<std::string>& text) {
        check(info, ItemFieldType::OptionalText), text = "t";
    }
    void operator()(const ItemFieldInfo& info, std::int32_t& number) {
        check(info, ItemFieldType::Int32), number = -7;
    }
    void operator()(const ItemFieldInfo& info, std::int64_t& number) {
        check(info, ItemFieldType::Int64), number = -8;
    }
    void operator()(const ItemFieldInfo& info, bool& flag) { check(info, ItemFieldType::Bool), flag = true; }
    void operator()(const ItemFieldInfo& info, float& number) {
        check(info, ItemFieldType::Float32), number = 0.5f;
    }
    void operator()(const ItemFieldInfo& info, double& number) {
        check(info, ItemFieldType::Float64), number = 0.25;
    }
    // Non-template overloads win on an exact match, so only members of other types (lists,
    // dictionaries, nested objects) land here; they are counted but left unset.
    template <class Other> void operator()(const ItemFieldInfo&, Other&) { ++visited; }

    // Counting in `check` as well means each member adds exactly one to `visited`, whichever
    // overload takes it.
    void check(const ItemFieldInfo& info, ItemFieldType type) {
        EXPECT_EQ(info.type, type) << info.key;
        ++visited;
    }
};

TEST(BaseItemDtoFields, VisitingReachesEveryMemberByItsRow) {
    auto item = std::make_shared<BaseItemDto>();
    FillEveryField fill;
    item->visitFields(fill);
    // 122 means every row was reached exactly once.
    EXPECT_EQ(fill.visited, 122);

    auto encoded = json::encodeValue(item);
    std::size_t index = 0;
    // `as_const` selects the const visitor; the running index checks that visiting order matches
    // table order.
    std::as_const(*item).visitFields([&](const ItemFieldInfo& info, const auto&) {
        EXPECT_EQ(info.key, BaseItemDto::fields()[index++].key);
        const auto* value =
            encoded.contains(std::string(info.key)) ? &encoded[std::string(info.key)] : nullptr;
        switch (info.type) {
        case ItemFieldType::Text:
        case ItemFieldType::OptionalText:
            EXPECT_EQ(value ? *value : json::Value(), "t") << info.key;
            break;
        case ItemFieldType::Int32:
            EXPECT_EQ(value ? *value : json::Value(), -7) << info.key;
            break;
        case ItemFieldType::Int64:
            EXPECT_EQ(value ? *value : json::Value(), -8) << info.key;
            break;
        case ItemFieldType::Bool:
            EXPECT_EQ(value ? *value : json::Value(), true) << info.key;
            break;
        case ItemFieldType::Float32:
            // 0.5f is exact in binary, so the float written out compares equal to the double 0.5.
            EXPECT_EQ(value ? *value : json::Value(), 0.5) << info.key;
            break;
        case ItemFieldType::Float64:
            EXPECT_EQ(value ? *value : json::Value(), 0.25) << info.key;
            break;
        // Members of other types were not filled by FillEveryField, so there is nothing to
        // compare.
        default:
            break;
        }
    });
    EXPECT_EQ(index, 122u);
}

TEST(BaseItemDtoFields, StoreAttributesLowerTheFirstLetter) {
    // Only the first letter is lowered: "IsoSpeedRating" becomes "isoSpeedRating" and "Id" becomes
    // "id"; later capitals stay.
    const std::vector<std::pair<std::string_view, std::string>> cases = {
        {"MediaSources", "mediaSources"},
        {"Id", "id"},
        {"IsoSpeedRating", "isoSpeedRating"},
        {"Etag", "etag"},
        {"ServerId", "serverId"},
    };
    for (const auto& [key, attribute] : cases)
        EXPECT_EQ(BaseItemDto::attributeName(key), attribute);
}

TEST(BaseItemDto, AllKeysRoundTrip) {
    const std::string text = readFixture("BaseItemDto_all_keys.json");
    auto item = decodeItem(text);
    ASSERT_TRUE(item);

    EXPECT_EQ(item->Id, "local:item-1");
    EXPECT_EQ(item->RunTimeTicks, 72000000000);
    // The fixture holds the extreme values, so the decoder must accept the exact limits of each
    // integer width.
    EXPECT_EQ(item->GameSystemId, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(item->ParentIndexNumber, std::numeric_limits<std::int32_t>::min());
    // The fixture's decimal is rounded to the nearest float on decoding, so it compares equal to
    // the float literal.
    EXPECT_EQ(item->CommunityRating, 8.1f);
    ASSERT_TRUE(item->Subviews);
    EXPECT_TRUE(item->Subviews->empty());
    ASSERT_TRUE(item->MediaSources);
    ASSERT_EQ(item->MediaSources->size(), 1u);
    ASSERT_TRUE(item->UserData);
    ASSERT_EQ(item->ArtistItems.size(), 2u);
    // Decoded with default options, so no context took the item.
    EXPECT_TRUE(item->isDetached());

    // Re-encoding gives the parsed fixture back exactly, so every key is written again with its
    // own value.
    EXPECT_EQ(json::encodeValue(item), json::parse(text));
    // And once more through the text form.
    EXPECT_EQ(json::encodeValue(decodeItem(json::encode(item))), json::parse(text));
}

TEST(BaseItemDto, TextIsTheSerializedTree) {
    auto full = decodeItem(readFixture("BaseItemDto_all_keys.json"));
    auto bare = decodeItem(R"({"Id":"i","ServerId":"s","Name":"\u00fcn\"\\x"})");
    const std::vector<std::shared_ptr<BaseItemDto>> items = {full, bare, full};
    EXPECT_EQ(json::encode(full), json::serialize(json::encodeValue(full)));
    EXPECT_EQ(json::encode(items), json::serialize(json::encodeValue(items)));
}

TEST(BaseItemDto, IdAndServerIdAloneGiveDefaultsAndWriteEveryAlwaysWrittenKey) {
    auto item = decodeItem(R"({"Id":"i","ServerId":"s"})");
    auto encoded = json::encodeValue(item);

    // 2 identity keys + 3 empty-default keys + 48 scalars = 53; optional fields left unset are not
    // written at all.
    EXPECT_EQ(encoded.size(), 2u + 3u + 48u);
    EXPECT_EQ(encoded["Id"], "i");
    EXPECT_EQ(encoded["ServerId"], "s");
    EXPECT_EQ(encoded["ImageTags"], json::Value::object());
    EXPECT_EQ(encoded["AlbumArtists"], json::Value::array());
    EXPECT_EQ(encoded["ArtistItems"], json::Value::array());
    for (const auto& field : BaseItemDto::fields()) {
        if (field.rule != ItemFieldRule::scalar)
            continue;
        SCOPED_TRACE(field.key);
        const auto& value = encoded.at(std::string(field.key));
        // Scalars default to false for booleans and to numeric zero for everything else.
        EXPECT_TRUE(value == false || (value.is_number() && value == 0)) << value;
    }

    // An item not made by decoding writes its identity as empty strings.
    auto blank = std::make_shared<BaseItemDto>();
    auto blankEncoded = json::encodeValue(blank);
    EXPECT_EQ(blankEncoded["Id"], "");
    EXPECT_EQ(blankEncoded["ServerId"], "");
    // A default-made item writes the same 53 keys as a decoded bare one.
    EXPECT_EQ(blankEncoded.size(), encoded.size());
}

struct StrictCase {
    const char* members; // added to a valid item with "Id" and "ServerId", or the whole object
    std::optional<Kind> failure;
    std::string path;    // of the failure
    const char* key;     // of the success: the key to check in the re-encoded item
    const char* written; // its JSON text there, or nullptr when it is not written
};

// For `"Name":"n"` this gives {"Id":"i","ServerId":"s","Name":"n"}; an empty string gives the bare
// identity object.
std::string withIdentity(const char* members) {
    std::string text = R"({"Id":"i","ServerId":"s")";
    if (*members)
        text += std::string(",") + members;
    return text + "}";
}

TEST(BaseItemDto, StrictTypesPerKindOfField) {
    // The rules per kind: null on a scalar gives its default, which is written (IndexNumber "0",
    // IsFolder "false"); null on an optional field leaves the key unwritten. A whole-valued number
    // such as 3.0 fills an integer, but fractions and out-of-range values are dataCorrupted. A
    // wrong JSON type is typeMismatch. Null inside a list or dictionary is valueNotFound. Paths
    // join keys with dots and indexes with brackets. "ETag" is not a table key, so it is ignored
    // even with a wrong type.
    const std::vector<StrictCase> cases = {
        // required text
        {R"("Id":5)", Kind::typeMismatch, "Id", nullptr, nullptr},
        {R"("Id":null)", Kind::valueNotFound, "Id", nullptr, nullptr},
        {R"("ServerId":true)", Kind::typeMismatch, "ServerId", nullptr, nullptr},
        // optional text
        {R"("Name":"n")", std::nullopt, "", "Name", R"("n")"},
        {R"("Name":null)", std::nullopt, "", "Name", nullptr},
        {R"("Name":5)", Kind::typeMismatch, "Name", nullptr, nullptr},
        {R"("ETag":5)", std::nullopt, "", "Etag", nullptr},
        // 32-bit integer
        {R"("IndexNumber":3.0)", std::nullopt, "", "IndexNumber", "3"},
        {R"("IndexNumber":null)", std::nullopt, "", "IndexNumber", "0"},
        {R"("IndexNumber":3.5)", Kind::dataCorrupted, "IndexNumber", nullptr, nullptr},
        {R"("IndexNumber":2147483648)", Kind::dataCorrupted, "IndexNumber", nullptr, nullptr},
        {R"("IndexNumber":-2147483649)", Kind::dataCorrupted, "IndexNumber", nullptr, nullptr},
        {R"("IndexNumber":"3")", Kind::typeMismatch, "IndexNumber", nullptr, nullptr},
        {R"("IndexNumber":true)", Kind::typeMismatch, "IndexNumber", nullptr, nullptr},
        // 64-bit integer
        {R"("RunTimeTicks":-9223372036854775808)", std::nullopt, "", "RunTimeTicks", "-9223372036854775808"},
        {R"("RunTimeTicks":9223372036854775808)", Kind::dataCorrupted, "RunTimeTicks", nullptr, nullptr},
        {R"("RunTimeTicks":1e19)", Kind::dataCorrupted, "RunTimeTicks", nullptr, nullptr},
        // boolean
        {R"("IsFolder":true)", std::nullopt, "", "IsFolder", "true"},
        {R"("IsFolder":null)", std::nullopt, "", "IsFolder", "false"},
        {R"("IsFolder":1)", Kind::typeMismatch, "IsFolder", nullptr, nullptr},
        {R"("IsFolder":"true")", Kind::typeMismatch, "IsFolder", nullptr, nullptr},
        // 32-bit and 64-bit floats
        {R"("CommunityRating":7)", std::nullopt, "", "CommunityRating", "7.0"},
        {R"("CommunityRating":0.1)", std::nullopt, "", "CommunityRating", "0.1"},
        {R"("CommunityRating":1e39)", Kind::dataCorrupted, "CommunityRating", nullptr, nullptr},
        {R"("CommunityRating":"8")", Kind::typeMismatch, "CommunityRating", nullptr, nullptr},
        {R"("PrimaryImageAspectRatio":1.5)", std::nullopt, "", "PrimaryImageAspectRatio", "1.5"},
        {R"("PrimaryImageAspectRatio":false)", Kind::typeMismatch, "PrimaryImageAspectRatio", nullptr,
         nullptr},
        // optional list of texts
        {R"("Genres":[])", std::nullopt, "", "Genres", "[]"},
        {R"("Genres":null)", std::nullopt, "", "Genres", nullptr},
        {R"("Genres":["a",1])", Kind::typeMismatch, "Genres[1]", nullptr, nullptr},
        {R"("Genres":["a",null])", Kind::valueNotFound, "Genres[1]", nullptr, nullptr},
        {R"("Genres":"a")", Kind::typeMismatch, "Genres", nullptr, nullptr},
        // text dictionaries: always present, and optional
        {R"("ImageTags":null)", std::nullopt, "", "ImageTags", "{}"},
        {R"("ImageTags":{"Primary":5})", Kind::typeMismatch, "ImageTags.Primary", nullptr, nullptr},
        {R"("ImageTags":["Primary"])", Kind::typeMismatch, "ImageTags", nullptr, nullptr},
        {R"("ProviderIds":{})", std::nullopt, "", "ProviderIds", "{}"},
        {R"("ProviderIds":{"Tmdb":null})", Kind::valueNotFound, "ProviderIds.Tmdb", nullptr, nullptr},
        // lists of name and id pairs
        {R"("AlbumArtists":null)", std::nullopt, "", "AlbumArtists", "[]"},
        {R"("AlbumArtists":[{}])", std::nullopt, "", "AlbumArtists", "[{}]"},
        {R"("AlbumArtists":[{"Name":5}])", Kind::typeMismatch, "AlbumArtists[0].Name", nullptr, nullptr},
        {R"("ArtistItems":[null])", Kind::valueNotFound, "ArtistItems[0]", nullptr, nullptr},
        // nested objects
        {R"("UserData":null)", std::nullopt, "", "UserData", nullptr},
        {R"("UserData":{"Played":1})", Kind::typeMismatch, "UserData.Played", nullptr, nullptr},
        {R"("UserData":{"PlayCount":2.5})", Kind::dataCorrupted, "UserData.PlayCount", nullptr, nullptr},
        {R"("UserData":"played")", Kind::typeMismatch, "UserData", nullptr, nullptr},
        {R"("MediaSources":[{"MediaStreams":[{"Index":"1"}]}])", Kind::typeMismatch,
         "MediaSources[0].MediaStreams[0].Index", nullptr, nullptr},
        {R"("MediaStreams":[{"IsExternal":0}])", Kind::typeMismatch, "MediaStreams[0].IsExternal", nullptr,
         nullptr},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.members);
        std::string text = withIdentity(testCase.members);
        // A key given twice keeps the later value in the parser; the identity keys come first.
        try {
            auto item = decodeItem(text);
            // An expected failure that decodes ends the test here, naming the case through the
            // trace.
            ASSERT_FALSE(testCase.failure) << "decoded";
            auto encoded = json::encodeValue(item);
            // The written text is the dumped JSON, so a float from the whole number 7 must come
            // out as "7.0".
            if (testCase.written)
                EXPECT_EQ(encoded.at(testCase.key).dump(), testCase.written);
            else
                EXPECT_FALSE(encoded.contains(testCase.key));
        } catch (const DecodingError& error) {
            // An unexpected throw ends the test with the decoder's message.
            ASSERT_TRUE(testCase.failure) << error.what();
            EXPECT_EQ(error.kind(), *testCase.failure) << error.what();
            EXPECT_EQ(error.codingPath(), testCase.path);
        }
    }
}

TEST(BaseItemDto, MissingOrMisspelledIdentityFails) {
    // Key matching is case-sensitive, so "id" and "serverId" count as missing; a top-level array
    // is a type mismatch and a top-level null a missing value.
    const std::vector<std::pair<const char*, Kind>> cases = {
        {R"({"Id":"i"})", Kind::keyNotFound},
        {R"({"ServerId":"s"})", Kind::keyNotFound},
        {R"({"id":"i","serverId":"s"})", Kind::keyNotFound},
        {R"({"Id":null,"ServerId":"s"})", Kind::valueNotFound},
        {R"([])", Kind::typeMismatch},
        {R"(null)", Kind::valueNotFound},
    };
    for (const auto& [text, kind] : cases) {
        SCOPED_TRACE(text);
        try {
            decodeItem(text);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), kind) << error.what();
        }
    }
}

TEST(BaseItemDto, OneBadItemFailsTheWholeList) {
    try {
        json::decode<std::vector<std::shared_ptr<BaseItemDto>>>(
            R"([{"Id":"a","ServerId":"s"},{"Id":"b","ServerId":"s","IsFolder":1}])");
        FAIL() << "decoded";
    } catch (const DecodingError& error) {
        // The index of the failing element leads the path, so one bad element fails the whole
        // list.
        EXPECT_EQ(error.codingPath(), "[1].IsFolder");
    }
}

TEST(BaseItemDto, ErrorsNameTheKeyWithoutEchoingItsText) {
    try {
        // The key's value is given as text; the message must name the key and must not repeat that
        // text.
        decodeItem(withIdentity(R"("IndexNumber":"http://h/x?api_key=secret-token")"));
        FAIL() << "decoded";
    } catch (const DecodingError& error) {
        std::string message = error.what();
        EXPECT_NE(message.find("IndexNumber"), std::string::npos) << message;
        EXPECT_EQ(message.find("secret-token"), std::string::npos) << message;
    }
}

TEST(BaseItemDto, FieldsAreSetInOrderUntilTheFirstFailure) {
    BaseItemDto item;
    // The setup comments below rely on CanDelete coming before IndexNumber in the table and
    // SeriesName after it.
    item.CanDelete = true;      // before the failing key: reset by its missing key
    item.SeriesName = "before"; // after it: untouched
    auto value = json::parse(R"({"Id":"i","ServerId":"s","Name":"new","IndexNumber":3.5,"SeriesName":"x"})");
    json::DecodingOptions options;
    json::Decoder decoder(value, options);
    // Fields are assigned in table order and nothing is rolled back, so those before the failing
    // key keep their new values, or their defaults when absent.
    EXPECT_THROW(item.decodeFields(decoder.keyed()), DecodingError);
    EXPECT_EQ(item.Id, "i");
    EXPECT_EQ(item.Name, "new");
    EXPECT_FALSE(item.CanDelete);
    EXPECT_EQ(item.SeriesName, "before");
}

TEST(BaseItemDto, NonFiniteNumbersFailTheEncoding) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        auto item = decodeItem(R"({"Id":"i","ServerId":"s"})");
        // NaN and infinity have no JSON form, so encoding throws for the double field here.
        item->Latitude = bad;
        EXPECT_THROW(json::encode(item), json::EncodingError);
        // Latitude is reset first, so the second throw can only come from the float field.
        item->Latitude = 0;
        item->CriticRating = static_cast<float>(bad);
        EXPECT_THROW(json::encode(item), json::EncodingError);
    }
    // A null item pointer also fails the encoding instead of writing null.
    EXPECT_THROW(json::encode(std::shared_ptr<BaseItemDto>()), json::EncodingError);
}

TEST(BaseItemDto, FromJsonGivesADetachedItemOrNone) {
    // fromJson returns no item instead of throwing: for empty text, text that is not JSON, missing
    // identity, a bad field type, or an array where an object is expected.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"", false},
        {"not json", false},
        {R"({"ServerId":"s"})", false},
        {R"({"Id":"i","ServerId":"s","IsFolder":"yes"})", false},
        {R"([{"Id":"i","ServerId":"s"}])", false},
        {R"({"Id":"i","ServerId":"s"})", true},
    };
    for (const auto& [text, decodes] : cases) {
        SCOPED_TRACE(text);
        auto item = BaseItemDto::fromJson(text);
        EXPECT_EQ(static_cast<bool>(item), decodes);
        if (item) {
            EXPECT_TRUE(item->isDetached());
            // A detached item has no store object id and no image.
            EXPECT_FALSE(item->storeLink().objectId);
            EXPECT_EQ(item->image, nullptr);
        }
    }
}

class RecordingContext : public ManagedObjectContext {
public:
    // Id is recorded at insertion, so the test can show that insertion comes before any field is
    // read.
    void insert(const std::shared_ptr<BaseItemDto>& item) override {
        // Taken in before any field is read.
        idsAtInsert.push_back(item->Id);
        inserted.push_back(item);
    }
    void decodingFailed(const std::shared_ptr<BaseItemDto>& item) override { failed.push_back(item); }

    std::vector<std::string> idsAtInsert;
    std::vector<std::shared_ptr<BaseItemDto>> inserted;
    std::vector<std::shared_ptr<BaseItemDto>> failed;
};

TEST(BaseItemDto, ADecoderCarryingAContextTakesTheItemIntoIt) {
    auto context = std::make_shared<RecordingContext>();
    json::DecodingOptions options;
    // It must be stored as a pointer to the interface type; the next test shows that the concrete
    // pointer type is not recognised.
    options.userInfo[CodingUserInfoKey::managedObjectContext] =
        std::shared_ptr<ManagedObjectContext>(context);

    auto item = decodeItem(R"({"Id":"i","ServerId":"s"})", options);
    ASSERT_EQ(context->inserted.size(), 1u);
    EXPECT_EQ(context->inserted[0], item);
    // Empty because the item is inserted before its Id is decoded.
    EXPECT_EQ(context->idsAtInsert[0], "");
    EXPECT_TRUE(context->failed.empty());
    EXPECT_FALSE(item->isDetached());
    // The store link holds the context through a weak pointer, so `lock` yields the same object
    // while the test keeps it alive.
    EXPECT_EQ(item->storeLink().context.lock(), context);

    // A later key that fails still went through the context, which hears of the failure.
    EXPECT_THROW(decodeItem(R"({"Id":"j","ServerId":"s","IsFolder":1})", options), DecodingError);
    ASSERT_EQ(context->inserted.size(), 2u);
    ASSERT_EQ(context->failed.size(), 1u);
    EXPECT_EQ(context->failed[0], context->inserted[1]);
    EXPECT_EQ(context->failed[0]->Id, "j");
}

TEST(BaseItemDto, AnythingElseUnderTheContextKeyGivesADetachedItem) {
    auto context = std::make_shared<RecordingContext>();
    json::DecodingOptions options;
    // The stored type is a pointer to RecordingContext, which the decoder does not accept; the key
    // "other" is ignored whatever it holds.
    options.userInfo[CodingUserInfoKey::managedObjectContext] = context; // not the interface's pointer
    options.userInfo["other"] = std::shared_ptr<ManagedObjectContext>(context);

    auto item = decodeItem(R"({"Id":"i","ServerId":"s"})", options);
    EXPECT_TRUE(item->isDetached());
    EXPECT_TRUE(context->inserted.empty());
}

// Builds a default item and applies the setter, so accessors are tested without decoding.
std::shared_ptr<BaseItemDto> itemWith(const std::function<void(BaseItemDto&)>& set) {
    auto item = std::make_shared<BaseItemDto>();
    set(*item);
    return item;
}

TEST(BaseItemDto, ImageTagsByKind) {
    auto item = itemWith([](BaseItemDto& i) {
        i.ImageTags = {{"Primary", "p"}, {"Logo", "l"}, {"Art", "a"}, {"Banner", "b"}, {"Thumb", "t"}};
    });
    // Tags are looked up by exact key, so "primary" in lower case matches nothing, and "Backdrop"
    // belongs to none of these five accessors.
    EXPECT_EQ(item->primaryImageTag(), "p");
    EXPECT_EQ(item->logoImageTag(), "l");
    EXPECT_EQ(item->artImageTag(), "a");
    EXPECT_EQ(item->bannerImageTag(), "b");
    EXPECT_EQ(item->thumbImageTag(), "t");

    auto other = itemWith([](BaseItemDto& i) { i.ImageTags = {{"primary", "p"}, {"Backdrop", "d"}}; });
    EXPECT_EQ(other->primaryImageTag(), std::nullopt);
    EXPECT_EQ(other->logoImageTag(), std::nullopt);
    EXPECT_EQ(other->artImageTag(), std::nullopt);
    EXPECT_EQ(other->bannerImageTag(), std::nullopt);
    EXPECT_EQ(other->thumbImageTag(), std::nullopt);
}

TEST(BaseItemDto, ServerItemIdDropsTheLocalMark) {
    // Everything up to and including the first "local:" is dropped, wherever it appears:
    // "xlocal:abc" gives "abc" and "local:local:abc" gives "local:abc". The match is
    // case-sensitive, and text without the mark is returned unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"local:abc", "abc"},
        {"xlocal:abc", "abc"},
        {"local:local:abc", "local:abc"},
        {"LOCAL:abc", "LOCAL:abc"},
        {"abc", "abc"},
        {"", ""},
        {"local:", ""},
        {"abclocal", "abclocal"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.first);
        EXPECT_EQ(itemWith([&](BaseItemDto& i) { i.Id = testCase.first; })->serverItemId(), testCase.second);
    }
}

TEST(BaseItemDto, TypeTests) {
    using Text = std::optional<std::string>;
    struct Case {
        Text type;
        Text collectionType;
        bool musicArtist, playlist, musicGenre, tag;
    };
    // Type names compare without regard to case. Playlist also holds when CollectionType equals
    // "Playlists" in any case, but not for the singular "playlist". "Tags" is not a tag.
    const std::vector<Case> cases = {
        {"MusicArtist", {}, true, false, false, false},
        {"musicartist", {}, true, false, false, false},
        {"MusicGenre", {}, false, false, true, false},
        {"Tag", {}, false, false, false, true},
        {"Tags", {}, false, false, false, false},
        {"Playlist", {}, false, true, false, false},
        {"Folder", "Playlists", false, true, false, false},
        {"Folder", "playlist", false, false, false, false},
        {{}, "PLAYLISTS", false, true, false, false},
        {"Playlist", "boxsets", false, true, false, false},
        {{}, {}, false, false, false, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.type.value_or("<none>") + " / " + testCase.collectionType.value_or("<none>"));
        auto item = itemWith([&](BaseItemDto& i) {
            i.Type = testCase.type;
            i.CollectionType = testCase.collectionType;
        });
        EXPECT_EQ(item->isMusicArtist(), testCase.musicArtist);
        EXPECT_EQ(item->isPlaylist(), testCase.playlist);
        EXPECT_EQ(item->isMusicGenre(), testCase.musicGenre);
        EXPECT_EQ(item->isTag(), testCase.tag);
    }
}

TEST(BaseItemDto, DisplayName) {
    using Text = std::optional<std::string>;
    using Texts = std::optional<std::vector<std::string>>;
    struct Case {
        Text type;
        Texts artists;
        Text name;
        Text expected;
    };
    // For Audio and MusicAlbum (any case), only the first artist goes before the name with " - ",
    // even when the name is absent ("A - "). With no artists, or an empty list, the name alone is
    // used, and other types always give the name alone, which may be none.
    const std::vector<Case> cases = {
        {"Audio", Texts{{"A", "B"}}, "Song", "A - Song"},
        {"Audio", Texts{std::vector<std::string>{}}, "Song", "Song"},
        {"Audio", std::nullopt, "Song", "Song"},
        {"MusicAlbum", Texts{{"A"}}, std::nullopt, "A - "},
        {"musicalbum", Texts{{"A"}}, "Album", "A - Album"},
        {"AUDIO", Texts{{"A"}}, "Song", "A - Song"},
        {"Movie", Texts{{"A"}}, "Film", "Film"},
        {"Movie", std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, Texts{{"A"}}, "Thing", "Thing"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.type.value_or("<none>") + " " + testCase.name.value_or("<none>"));
        auto item = itemWith([&](BaseItemDto& i) {
            i.Type = testCase.type;
            i.Artists = testCase.artists;
            i.Name = testCase.name;
        });
        EXPECT_EQ(item->displayName(), testCase.expected);
    }
}

} // namespace
} // namespace quro
