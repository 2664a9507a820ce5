/*
 * Checks how library items become media identifiers, car-screen content items and intent media
 * items, and how their artwork is fetched. Pure conversions are table-driven over items that
 * makeItem builds from an ItemSpec. Artwork tests run against a fake server through a connection
 * manager with one server s1. Downloads complete on the main queue, so those tests run it until a
 * callback arrives; content items start without artwork and report it later through the arrival
 * callback of a ContentItemArtwork.
 */
#include "companions/ArtworkCache.h"
#include "companions/ContentItem.h"
#include "companions/IntentMediaItem.h"
#include "companions/ItemImage.h"
#include "companions/MediaItemIdentifier.h"
#include "companions/MediaSource.h"
#include "connection/NSURLSession.h"
#include "platform/MainQueue.h"
#include "support/ConnectionManagerTesting.h"
#include "support/FakeQuroServer.h"
#include "support/FileBytes.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace quro::testing {
namespace {

// The defaults describe an item i1 of server s1 with no type, name or artists; designated
// initializers override single fields.
struct ItemSpec {
    std::string id = "i1";
    std::string serverId = "s1";
    std::optional<std::string> type{};
    bool isFolder = false;
    std::optional<std::string> name{};
    std::optional<std::vector<std::string>> artists{};
};

std::shared_ptr<BaseItemDto> makeItem(const ItemSpec& spec) {
    auto item = std::make_shared<BaseItemDto>();
    item->Id = spec.id;
    item->ServerId = spec.serverId;
    item->Type = spec.type;
    item->IsFolder = spec.isFolder;
    item->Name = spec.name;
    item->Artists = spec.artists;
    return item;
}

/// A real 2x2 picture in the given format ("png" or "jpeg").
std::string picture(const char* format) {
    // Opaque 8-bit RGB filled with one colour; the encoded bytes are what the artwork tests
    // compare downloads and cached files against.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 2, 2);
    gdk_pixbuf_fill(pixbuf, 0x336699ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, nullptr, nullptr);
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

// Copies text into the image byte type byte for byte, which lets tests feed bytes that are not a
// picture.
BaseItemDto::Image bytesOf(const std::string& text) {
    return BaseItemDto::Image(text.begin(), text.end());
}

// The identifier is the server id, a slash and the item id with everything through the first
// local: removed; an id without local: is kept whole, and an empty id gives s1/.
TEST(MediaItemIdentifierTest, NamesServerAndItemWithoutTheLocalPrefix) {
    struct Case {
        const char* name;
        std::string id;
        std::string identifier;
    };
    const Case cases[] = {
        {"local prefix dropped", "local:abc", "s1/abc"},
        {"plain id kept whole", "abc", "s1/abc"},
        {"everything up to the first local: goes", "x-local:ab-local:c", "s1/ab-local:c"},
        {"an empty id", "", "s1/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mediaItemIdentifier(*makeItem({.id = c.id})), c.identifier);
    }
}

// Parsing splits at the first and the last slash and drops anything between them; text with no
// slash does not parse.
TEST(MediaItemIdentifierTest, ReadsTheServerBeforeTheFirstSlashAndTheItemAfterTheLast) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::pair<std::string, std::string>> parts;
    };
    const Case cases[] = {
        {"two parts", "s1/abc", std::pair{"s1", "abc"}},
        {"inner parts are skipped", "s1/x/y/abc", std::pair{"s1", "abc"}},
        {"empty item", "s1/", std::pair{"s1", ""}},
        {"no slash", "s1abc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = MediaItemIdentifier::parse(c.text);
        ASSERT_EQ(parsed.has_value(), c.parts.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->serverId, c.parts->first);
            EXPECT_EQ(parsed->itemId, c.parts->second);
        }
    }
}

// Artists, genres in any case, tags and folders are containers named by their raw id. Everything
// else, including an item with no type, is playable and streaming under its server/id identifier.
// The subtitle is the first artist, with none for an empty list, and an empty artwork source gives
// no artwork.
TEST(ContentItemTest, ContainersAreNamedByIdAndEverythingElseIsPlayableByMediaIdentifier) {
    struct Case {
        const char* name;
        ItemSpec item;
        std::string identifier;
        bool container;
        std::optional<std::string> subtitle;
    };
    const Case cases[] = {
        {"music artist", {.id = "local:ar", .type = "MusicArtist"}, "local:ar", true, std::nullopt},
        {"music genre in any case", {.id = "g", .type = "MUSICGENRE"}, "g", true, std::nullopt},
        {"tag", {.id = "t", .type = "Tag"}, "t", true, std::nullopt},
        {"audio is playable", {.id = "local:a", .type = "Audio", .artists = {{"First", "Second"}}}, "s1/a", false, "First"},
        {"a folder test comes first", {.id = "a", .type = "Audio", .isFolder = true}, "a", true, std::nullopt},
        {"album folder", {.id = "al", .type = "MusicAlbum", .isFolder = true, .artists = {{"Band"}}}, "al", true, "Band"},
        {"no type", {.id = "x"}, "s1/x", false, std::nullopt},
        {"empty artists give no subtitle", {.id = "a", .type = "Audio", .artists = std::vector<std::string>{}}, "s1/a",
         false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = c.item;
        spec.name = "Title";
        const auto content = makeContentItem(makeItem(spec), {});
        EXPECT_EQ(content->identifier, c.identifier);
        EXPECT_EQ(content->container, c.container);
        EXPECT_EQ(content->playable, !c.container);
        EXPECT_EQ(content->streamingContent, !c.container);
        EXPECT_EQ(content->title, "Title");
        EXPECT_EQ(content->subtitle, c.subtitle);
        EXPECT_EQ(content->artwork, std::nullopt);
    }
}

// Type names compare ignoring case: Audio is a song, Movie and Video are movies, and other, empty
// or missing types are unknown.
TEST(IntentMediaItemTest, TypesFollowTheItemTypeInAnyCase) {
    struct Case {
        std::optional<std::string> type;
        IntentMediaItemType expected;
    };
    const Case cases[] = {
        {"Audio", IntentMediaItemType::song},       {"musicalbum", IntentMediaItemType::album},
        {"MusicAlbum", IntentMediaItemType::album}, {"Artist", IntentMediaItemType::artist},
        {"MUSICARTIST", IntentMediaItemType::artist}, {"Movie", IntentMediaItemType::movie},
        {"Video", IntentMediaItemType::movie},      {"Episode", IntentMediaItemType::unknown},
        {"", IntentMediaItemType::unknown},         {std::nullopt, IntentMediaItemType::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.value_or("(none)"));
        EXPECT_EQ(intentMediaItemType(*makeItem({.type = c.type})), c.expected);
    }
}

// Artwork prefers decodable image bytes, re-encoded as PNG when they are not already PNG, and
// otherwise falls back to the item's image URL. With no image and no URL, or with no URL function
// at all, there is no artwork. The artist is the first of the item's artists.
TEST(IntentMediaItemTest, CarriesIdentifierTitleArtistAndArtworkByPreference) {
    const auto png = picture("png");
    const auto jpeg = picture("jpeg");
    const auto url = [](const BaseItemDto&) -> std::optional<std::string> { return "http://server/artwork"; };
    const auto noUrl = [](const BaseItemDto&) -> std::optional<std::string> { return std::nullopt; };
    struct Case {
        const char* name;
        std::optional<std::string> image;
        std::function<std::optional<std::string>(const BaseItemDto&)> imageUrl;
        std::optional<std::vector<std::string>> artists;
        bool pngArtwork;
        std::optional<std::string> urlArtwork;
        std::optional<std::string> artist;
    };
    const Case cases[] = {
        {"png image kept", png, url, {{"A", "B"}}, true, std::nullopt, "A"},
        {"jpeg image encoded as png", jpeg, url, std::nullopt, true, std::nullopt, std::nullopt},
        {"undecodable image falls back to the url", std::string("not a picture"), url, std::vector<std::string>{},
         false, "http://server/artwork", std::nullopt},
        {"url without image", std::nullopt, url, std::nullopt, false, "http://server/artwork", std::nullopt},
        {"unknown server: no artwork", std::nullopt, noUrl, std::nullopt, false, std::nullopt, std::nullopt},
        {"no url function: no artwork", std::nullopt, nullptr, std::nullopt, false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = makeItem({.id = "local:song", .type = "Audio", .name = "Song", .artists = c.artists});
        if (c.image)
            item->image = std::make_shared<const BaseItemDto::Image>(bytesOf(*c.image));
        const auto media = makeIntentMediaItem(*item, c.imageUrl);
        EXPECT_EQ(media.identifier, "s1/song");
        EXPECT_EQ(media.title, "Song");
        EXPECT_EQ(media.type, IntentMediaItemType::song);
        EXPECT_EQ(media.artist, c.artist);
        const bool hasPng = media.artwork && media.artwork->pngData;
        EXPECT_EQ(hasPng, c.pngArtwork);
        if (hasPng) {
            // The carried PNG data must decode as an image again.
            EXPECT_TRUE(imageFromData(std::string(media.artwork->pngData->begin(), media.artwork->pngData->end())));
        }
        EXPECT_EQ(media.artwork ? media.artwork->url : std::nullopt, c.urlArtwork);
    }
}

class ItemArtworkTest : public ConnectionManagerTesting {
protected:
    // Server s1 with token token-1 points at the fake server, which answers i1 with the PNG, empty
    // with no bytes and text with an HTML page; any other id, such as missing, has no route.
    ItemArtworkTest() {
        auto info = serverInfo("s1", "token-1");
        info.UserId = "user-1";
        manager->updateServers({info});
        manager->apiClient("s1")->setServerAddress(server.baseUrl());
        server.route("GET", "/quro/Items/i1/Images/Primary", FakeReply(200, png).withContentType("image/png"));
        server.route("GET", "/quro/Items/empty/Images/Primary", FakeReply(200, "").withContentType("image/png"));
        server.route("GET", "/quro/Items/text/Images/Primary", FakeReply(200, "<html>").withContentType("text/html"));
    }

    // The Primary image tag p is what lets primaryImageUrl build a URL for the item.
    std::shared_ptr<BaseItemDto> withArtwork(std::string id, std::string serverId = "s1") {
        auto item = makeItem({.id = std::move(id), .serverId = std::move(serverId), .type = "Audio"});
        item->ImageTags = {{"Primary", "p"}};
        return item;
    }

    // Artwork source for makeContentItem: URLs come from primaryImageUrl, fetches use the default
    // session, files go to the shared cache, and the arrival callback appends each updated content
    // item to arrived.
    ContentItemArtwork artwork(std::vector<std::shared_ptr<ContentItem>>* arrived) {
        return {[this](const BaseItemDto& item) { return primaryImageUrl(item, source); }, NSURLSession::defaultSession(),
                cache, [arrived](const std::shared_ptr<ContentItem>& changed) { arrived->push_back(changed); }};
    }

    const std::string png = picture("png");
    FakeQuroServer server;
    std::shared_ptr<ConnectionManager> manager = makeManager([](ServerInfo info, DeviceInfo device) {
        return std::make_shared<ApiClient>(std::move(info), std::move(device));
    });
    MediaSource source{manager};
    // Artwork files land in a folder under the platform caches root; tests compare file paths
    // against its folder().
    std::shared_ptr<ArtworkCache> cache =
        std::make_shared<ArtworkCache>(platform::DataRoot::caches() / "artwork");
};

// The URL carries width 400, the image tag and the server's access token; an item of a server the
// manager does not know gets none.
TEST_F(ItemArtworkTest, ImageUrlNeedsAKnownServer) {
    EXPECT_EQ(primaryImageUrl(*withArtwork("i1"), source),
              server.baseUrl() + "/quro/Items/i1/Images/Primary?MaxWidth=400&Tag=p&api_key=token-1");
    EXPECT_EQ(primaryImageUrl(*withArtwork("i1", "unknown"), source), std::nullopt);
}

// Each item starts with stale bytes. After the download, its image is the PNG for i1 and is
// cleared for an empty body, an HTML body or a missing route. The callback runs on the main thread
// with the same pointer the item now holds.
TEST_F(ItemArtworkTest, ADownloadStoresAPictureOrNoneInTheItemOnTheMainQueue) {
    struct Case {
        const char* id;
        bool picture;
    };
    const Case cases[] = {{"i1", true}, {"empty", false}, {"text", false}, {"missing", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto item = withArtwork(c.id);
        item->image = std::make_shared<const BaseItemDto::Image>(bytesOf("old"));
        bool called = false;
        bool onMain = false;
        ItemImageData heard;
        loadImage(item, *primaryImageUrl(*item, source), *NSURLSession::defaultSession(), [&](ItemImageData image) {
            called = true;
            onMain = platform::MainQueue::isMainThread();
            heard = image;
        });
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return called; }));
        EXPECT_TRUE(onMain);
        EXPECT_EQ(heard, item->image);
        EXPECT_EQ(item->image != nullptr, c.picture);
        if (c.picture) {
            EXPECT_EQ(*item->image, bytesOf(png));
        }
    }
}

// The content item returns before the download without artwork; the arrival callback then hands
// back the same item, pointing at a cache file with the PNG and no token in its path. An item
// already holding bytes gets a cache file at once, and its id ../../held cannot move that file out
// of the cache folder.
TEST_F(ItemArtworkTest, ContentItemArtworkIsACachedFileNeverTheTokenUrl) {
    std::vector<std::shared_ptr<ContentItem>> arrived;
    const auto downloaded = makeContentItem(withArtwork("i1"), artwork(&arrived));
    EXPECT_EQ(downloaded->artwork, std::nullopt) << "returned before the download";
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !arrived.empty(); }));
    ASSERT_EQ(arrived.front(), downloaded);
    ASSERT_TRUE(downloaded->artwork);
    EXPECT_EQ(downloaded->artwork->parent_path(), cache->folder());
    EXPECT_EQ(downloaded->artwork->string().find("token"), std::string::npos);
    EXPECT_EQ(testing::fileBytes(*downloaded->artwork), png);

    auto held = makeItem({.id = "../../held", .type = "Audio"});
    held->image = std::make_shared<const BaseItemDto::Image>(bytesOf(png));
    const auto fromMemory = makeContentItem(held, artwork(&arrived));
    ASSERT_TRUE(fromMemory->artwork) << "an image in memory is artwork at once";
    EXPECT_EQ(fromMemory->artwork->parent_path(), cache->folder()) << "ids choose no path";
    EXPECT_NE(fromMemory->artwork, downloaded->artwork);
    EXPECT_EQ(testing::fileBytes(*fromMemory->artwork), png);
}

// The empty body is fetched once and the unknown server is never asked, so the request count grows
// by exactly one. A further 300 ms wait, whose runUntil must time out, lets any late completion
// land before the test checks that nothing arrived.
TEST_F(ItemArtworkTest, ContentItemKeepsNoArtworkWhenNothingCameOrNoServerIsKnown) {
    std::vector<std::shared_ptr<ContentItem>> arrived;
    const auto before = server.requestCount();
    const auto empty = makeContentItem(withArtwork("empty"), artwork(&arrived));
    const auto unknown = makeContentItem(withArtwork("i1", "unknown"), artwork(&arrived));
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return server.requestCount() == before + 1; }));
    // The answer's completion has time to land; nothing may arrive.
    EXPECT_FALSE(platform::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(300)));
    EXPECT_TRUE(arrived.empty());
    EXPECT_EQ(empty->artwork, std::nullopt);
    EXPECT_EQ(unknown->artwork, std::nullopt);
}

} // namespace
} // namespace quro::testing
