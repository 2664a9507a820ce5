/*
 * Tests MediaItem: strict JSON decoding that reports a typed error kind, encoding of the stored
 * path and item JSON, lists that fail as a whole on one bad element, and mapping of stored paths
 * into the Documents folder of the current data root. It also covers fresh decoding of the library
 * item and a session-id counter that every MediaItem in the process shares. The kEightKeys object
 * is the valid baseline, and helpers remove or replace one key to build each failing case. Tests
 * that resolve paths create a TestDataRoot, and path() follows whichever root is current.
 */
#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/MediaItem.h"
#include "support/TestDataRoot.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace quro {
namespace {

using json::DecodingError;
using Kind = DecodingError::Kind;

// The eight keys a MediaItem needs in order to decode; ItemJson is optional and so is left out.
const std::string kEightKeys =
    R"("Path":"/Music/a.flac","Title":"Song","Album":"Disc","Artist":"Band",)"
    R"("CoverUrl":"http://srv/Items/1/Images/Primary","ItemId":"i1","ServerId":"s1",)"
    R"("PlaylistItemId":"p1")";

std::string entry(const std::string& members) {
    return "{" + members + "}";
}

// Parses the baseline, drops one key and dumps it again, giving JSON that lacks exactly that key.
std::string without(const std::string& key) {
    auto object = json::parse(entry(kEightKeys));
    object.erase(key);
    return object.dump();
}

// Adds or overwrites one key with any JSON value, so a test can give a field the wrong type or
// null.
std::string with(const std::string& key, const json::Value& value) {
    auto object = json::parse(entry(kEightKeys));
    object[key] = value;
    return object.dump();
}

TEST(MediaItem, DecodingIsStrict) {
    struct Case {
        std::string json;
        std::optional<Kind> failure;
    };
    // The cases show the rules. Unknown keys are ignored. ItemJson must be a string or null, not
    // an object or a number. A missing key, including one whose case differs ("path"), is
    // keyNotFound. Null where text is required is valueNotFound. The wrong type, or a top-level
    // array, is typeMismatch, and broken JSON is dataCorrupted.
    const std::vector<Case> cases = {
        {entry(kEightKeys), std::nullopt},
        {with("ItemJson", nullptr), std::nullopt},
        {with("ItemJson", R"({"Id":"i1"})"), std::nullopt},
        {with("Unknown", json::Value::array({1, 2})), std::nullopt},
        {with("ItemJson", json::parse(R"({"Id":"i1"})")), Kind::typeMismatch},
        {with("ItemJson", 3), Kind::typeMismatch},
        {without("Album"), Kind::keyNotFound},
        {without("PlaylistItemId"), Kind::keyNotFound},
        {with("Title", nullptr), Kind::valueNotFound},
        {with("Title", 5), Kind::typeMismatch},
        {with("ItemId", 3.0), Kind::typeMismatch},
        {with("Artist", true), Kind::typeMismatch},
        {with("ServerId", json::Value::array({"s1"})), Kind::typeMismatch},
        {[] {
             auto object = json::parse(without("Path"));
             object["path"] = "/Music/a.flac";
             return object.dump();
         }(),
         Kind::keyNotFound},
        {"[" + entry(kEightKeys) + "]", Kind::typeMismatch},
        {"null", Kind::valueNotFound},
        {"{", Kind::dataCorrupted},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.json);
        // fromJson gives null on any failure, while json::decode throws a DecodingError whose kind
        // must match the case.
        EXPECT_EQ(MediaItem::fromJson(testCase.json) != nullptr, !testCase.failure);
        try {
            json::decode<std::shared_ptr<MediaItem>>(testCase.json);
            EXPECT_FALSE(testCase.failure) << "decoded";
        } catch (const DecodingError& error) {
            ASSERT_TRUE(testCase.failure) << error.what();
            EXPECT_EQ(error.kind(), *testCase.failure) << error.what();
        }
    }
}

TEST(MediaItem, ConstructorTakesServerIdBeforeItemId) {
    // The constructor order is path, title, album, artist, cover URL, server id, item id, playlist
    // item id, so server id comes before item id here.
    MediaItem item("/Music/a.flac", "Song", "Disc", "Band", "cover", "server", "item", "entry");
    EXPECT_EQ(item.serverId(), "server");
    EXPECT_EQ(item.itemId(), "item");
    EXPECT_EQ(item.playlistItemId(), "entry");
    EXPECT_EQ(item.coverUrl(), "cover");
    EXPECT_FALSE(item.itemJson());
    EXPECT_FALSE(item.CoverArt());
}

TEST(MediaItem, EncodesTheStoredPathAndItemJsonAsText) {
    testing::TestDataRoot root;
    MediaItem item("/Music/a.flac", "Song", "Disc", "Band", "http://srv/Items/1/Images/Primary", "s1", "i1",
                   "p1");
    // path() gives the path resolved under the data root, not the stored text, while toJson below
    // writes the stored text.
    ASSERT_NE(item.path(), "/Music/a.flac");

    auto written = item.toJson();
    ASSERT_TRUE(written);
    EXPECT_EQ(json::parse(*written), json::parse(entry(kEightKeys)));

    item.setItemJson(R"({"Id":"i1","ServerId":"s1"})");
    written = item.toJson();
    ASSERT_TRUE(written);
    const auto object = json::parse(*written);
    EXPECT_EQ(object.size(), 9u);
    // ItemJson is written as a string that holds JSON text, not as a nested object, which brings
    // the key count to nine.
    EXPECT_EQ(object.at("ItemJson"), R"({"Id":"i1","ServerId":"s1"})");
}

TEST(MediaItem, RoundTripsFieldByFieldWithoutCoverArt) {
    // Covers a URL path, a title with non-ASCII and quotes, and an empty album; the cover art set
    // below is not encoded, so it is lost on the trip.
    MediaItem item("https://srv/Audio/1/stream?static=true", "Tïtle \"q\"", "", "Band", "c", "s1", "i1",
                   "p1");
    item.setItemJson(R"({"Id":"i1"})");
    item.setCoverArt(std::make_shared<const MediaItem::Image>(MediaItem::Image{0x89, 'P', 'N', 'G'}));

    const auto again = MediaItem::fromJson(item.toJson().value());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->path(), item.path());
    EXPECT_EQ(again->title(), item.title());
    EXPECT_EQ(again->album(), item.album());
    EXPECT_EQ(again->artist(), item.artist());
    EXPECT_EQ(again->coverUrl(), item.coverUrl());
    EXPECT_EQ(again->itemId(), item.itemId());
    EXPECT_EQ(again->serverId(), item.serverId());
    EXPECT_EQ(again->playlistItemId(), item.playlistItemId());
    EXPECT_EQ(again->itemJson(), item.itemJson());
    EXPECT_FALSE(again->CoverArt());
}

TEST(MediaItem, ListsFailAtTheirFirstBadElement) {
    struct Case {
        std::string json;
        std::optional<std::vector<std::string>> playlistItemIds;
    };
    const std::string good = entry(kEightKeys);
    const std::string second = with("PlaylistItemId", "p2");
    // One bad element, whether a missing key or null, fails the whole list, as does a lone object
    // or an unclosed array. Lists that do read are encoded again and must give the same JSON.
    const std::vector<Case> cases = {
        {"[]", std::vector<std::string>{}},
        {"[" + good + "," + second + "]", std::vector<std::string>{"p1", "p2"}},
        {"[" + good + "," + without("Album") + "]", std::nullopt},
        {"[" + good + ",null]", std::nullopt},
        {good, std::nullopt},
        {"[" + good, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.json);
        const auto items = MediaItem::mediaItemsFromJson(testCase.json);
        ASSERT_EQ(items.has_value(), testCase.playlistItemIds.has_value());
        if (!items)
            continue;
        std::vector<std::string> ids;
        for (const auto& item : *items)
            ids.push_back(item->playlistItemId());
        EXPECT_EQ(ids, *testCase.playlistItemIds);
        EXPECT_EQ(json::parse(MediaItem::mediaItemsToJson(*items).value()), json::parse(testCase.json));
    }
}

TEST(MediaItem, WritingFailsAsNone) {
    const auto good = MediaItem::fromJson(entry(kEightKeys));
    // A null element makes the whole list fail to encode.
    EXPECT_FALSE(MediaItem::mediaItemsToJson({good, nullptr}));

    // Text that is not UTF-8 makes toJson give nothing. The no-op deleter lets the stack object
    // sit in a shared_ptr for the list case without being freed.
    MediaItem notUtf8("/a", "\xff\xfe", "", "", "", "", "", "");
    EXPECT_FALSE(notUtf8.toJson());
    EXPECT_FALSE(
        MediaItem::mediaItemsToJson({good, std::shared_ptr<MediaItem>(&notUtf8, [](MediaItem*) {})}));
}

TEST(MediaItem, PathStaysInsideDocuments) {
    testing::TestDataRoot root;
    const std::string documents = platform::DataRoot::documents().string();
    std::filesystem::create_directories(root.path() / "outside");
    // Documents/out is a symlink to a folder outside Documents, so a path through it must count as
    // escaping.
    std::filesystem::create_symlink(root.path() / "outside", platform::DataRoot::documents() / "out");

    struct Case {
        std::string localPath;
        std::string expected; // "{D}" stands for the Documents folder
    };
    // A leading "/" is taken relative to Documents, while paths already inside Documents are kept.
    // URLs, relative paths and the empty string pass through unchanged. A path that escapes
    // through "..", through the symlink or that holds a NUL gives "".
    const std::vector<Case> cases = {
        {"/Music/a.flac", "{D}/Music/a.flac"},
        {"{D}/Music/a.flac", "{D}/Music/a.flac"},
        {"{D}", "{D}"},
        {"https://srv/Audio/1/stream.mp3?api_key=k", "https://srv/Audio/1/stream.mp3?api_key=k"},
        {"music/a.flac", "music/a.flac"},
        {"/", "{D}/"},
        {"", ""},
        // A sibling that shares the folder's name as a prefix is not inside it.
        {"{D}2/x", "{D}{D}2/x"},
        {"/../settings.json", ""},
        {"/Music/../../settings.json", ""},
        {"{D}/../settings.json", ""},
        {"/out/x.flac", ""},
        {std::string("/Music/a\0.flac", 14), ""},
    };
    // Replaces every "{D}" in turn, including repeats, since the search restarts from the start
    // after each replacement.
    auto expand = [&](std::string text) {
        for (auto at = text.find("{D}"); at != std::string::npos; at = text.find("{D}"))
            text.replace(at, 3, documents);
        return text;
    };
    for (const auto& testCase : cases) {
        const auto localPath = expand(testCase.localPath);
        SCOPED_TRACE(localPath);
        MediaItem item(localPath, "", "", "", "", "", "", "");
        EXPECT_EQ(item.path(), expand(testCase.expected));
        // Whatever path() gives, the JSON always keeps the local path as it was passed in.
        EXPECT_EQ(json::parse(item.toJson().value()).at("Path"), localPath);
    }
}

TEST(MediaItem, PathFollowsTheDataRoot) {
    MediaItem item("/Music/a.flac", "", "", "", "", "", "", "");
    testing::TestDataRoot first;
    // The item was built before either root existed, and each call resolves against the root
    // current at that moment, so the second root takes the place of the first.
    EXPECT_EQ(item.path(), (first.path() / "Documents").string() + "/Music/a.flac");
    testing::TestDataRoot second;
    EXPECT_EQ(item.path(), (second.path() / "Documents").string() + "/Music/a.flac");
}

TEST(MediaItem, LibraryItemIsDecodedAfreshOnEveryRead) {
    MediaItem item("/a", "", "", "", "", "s1", "i1", "p1");
    EXPECT_FALSE(item.libraryItem());
    // Empty text, a missing Id or ServerId, a field of the wrong type and a top-level array all
    // give no library item.
    for (const char* bad :
         {"", "{}", R"({"Id":"i1"})", R"({"Id":"i1","ServerId":"s1","IsFolder":1})", "[]"}) {
        item.setItemJson(bad);
        EXPECT_FALSE(item.libraryItem()) << bad;
    }
    item.setItemJson(R"({"Id":"i1","ServerId":"s1","Name":"Song"})");
    const auto first = item.libraryItem();
    const auto second = item.libraryItem();
    ASSERT_TRUE(first && second);
    // Each call decodes anew, so two reads give different objects with the same content, and the
    // result is detached.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->Name, "Song");
    EXPECT_TRUE(first->isDetached());
}

std::int64_t sessionNumber(const std::string& id) {
    // Checks the "local-" prefix, then parses the number after its six characters.
    EXPECT_EQ(id.rfind("local-", 0), 0u) << id;
    return std::stoll(id.substr(6));
}

TEST(MediaItem, EveryReadOfTheSessionIdAdvancesOneCounter) {
    MediaItem first("/a", "", "", "", "", "", "", "");
    MediaItem second("http://srv/b", "", "", "", "", "", "", "");
    const auto before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();

    // The counter is shared across instances: reads alternate between items yet give n, n + 1 and
    // n + 2.
    const auto n = sessionNumber(first.localPlaySessionId());
    EXPECT_EQ(sessionNumber(first.localPlaySessionId()), n + 1);
    EXPECT_EQ(sessionNumber(second.localPlaySessionId()), n + 2);
    // Seeded from the clock in seconds when first used, earlier in this process.
    EXPECT_LE(n, before + 3);
    // The lower bound rules out a counter that starts at zero rather than from the clock.
    EXPECT_GT(n, 1'600'000'000);
}

TEST(MediaItem, ConcurrentReadsOfTheSessionIdNeverRepeat) {
    constexpr int threads = 8;
    constexpr int readsPerThread = 2000;
    std::vector<std::vector<std::int64_t>> seen(threads);
    MediaItem shared("/a", "", "", "", "", "", "", "");
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < readsPerThread; ++i)
                    seen[t].push_back(sessionNumber(shared.localPlaySessionId()));
            });
    }
    std::vector<std::int64_t> all;
    for (const auto& values : seen) {
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        all.insert(all.end(), values.begin(), values.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a session id was given twice";
    // With all values unique, a spread of exactly 8 × 2000 − 1 = 15999 means no number was
    // skipped.
    EXPECT_EQ(all.back() - all.front(), threads * readsPerThread - 1);
}

} // namespace
} // namespace quro
