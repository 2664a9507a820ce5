/*
 * Exercises ApiClient's library endpoints against a fake server. It covers request method, path,
 * query and headers, decoding of replies, and failure when no address or user is set. It also
 * covers image and universal audio URL building and the choice of streaming bitrate. Asynchronous
 * calls are wrapped as Call functions that report only whether a value arrived, and run() blocks
 * on a promise until that happens. Path segments and query values are percent-encoded, and query
 * keys come out sorted. The bitrate tests swap ApiClient's static bandwidth provider per case, and
 * check that the endpoint answer is kept per address while the estimate is read on every call.
 */
#include "connection/ApiClient.h"

#include "platform/Log.h"
#include "support/FakeQuroServer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

namespace quro {
namespace {

using testing::FakeQuroServer;
using testing::FakeReply;

// The smallest item that decodes, with both Id and ServerId; kItems wraps it in a list with a
// TotalRecordCount of 7.
constexpr const char* kItem = R"({"Id":"i1","ServerId":"server-1"})";
constexpr const char* kItems = R"({"Items":[{"Id":"i1","ServerId":"server-1"}],"TotalRecordCount":7})";

ServerInfo makeServerInfo(std::optional<std::string> userId = "user-1") {
    ServerInfo info;
    info.Id = "server-1";
    info.Name = "Living Room";
    info.AccessToken = "token-1";
    info.UserId = std::move(userId);
    return info;
}

// An absent address leaves the client without a server URL; an absent userId leaves the server
// record without a user.
std::shared_ptr<ApiClient> makeClient(std::optional<std::string> address, std::optional<std::string> userId = "user-1") {
    auto client = std::make_shared<ApiClient>(makeServerInfo(std::move(userId)), DeviceInfo("device-1", "Quro"));
    client->setServerAddress(std::move(address));
    return client;
}

/// Runs `call` and waits for the completion it hands on: whether a value came back.
using Call = std::function<void(ApiClient& client, std::function<void(bool gotValue)> done)>;

bool run(ApiClient& client, const Call& call) {
    std::promise<bool> done;
    // done is captured by reference. That holds because get() waits for the completion before run
    // returns.
    call(client, [&done](bool gotValue) { done.set_value(gotValue); });
    return done.get_future().get();
}

// Adapts endpoints whose completion takes an optional GetItemsResponse; any value counts as
// success.
Call itemsCall(std::function<void(ApiClient&, ApiClient::ItemsResponseCompletion)> start) {
    return [start](ApiClient& client, std::function<void(bool)> done) {
        start(client, [done](std::optional<GetItemsResponse> response) { done(response.has_value()); });
    };
}

Call getItemCall(std::optional<std::string> userId, std::string itemId) {
    return [=](ApiClient& client, std::function<void(bool)> done) {
        // The ItemCompletion wrapper selects the one-argument form of getItem; the form that also
        // hands on an error is tested separately.
        client.getItem(userId, itemId, {}, ApiClient::ItemCompletion([done](std::shared_ptr<BaseItemDto> item) { done(item != nullptr); }));
    };
}

Call favoriteCall(std::string itemId, bool isFavorite) {
    return [=](ApiClient& client, std::function<void(bool)> done) {
        client.favoriteItem(itemId, isFavorite, [done](std::shared_ptr<UserItemDataDto> data) { done(data != nullptr); });
    };
}

Call latestCall(std::optional<std::string> userId, ApiClient::Query query) {
    return [=](ApiClient& client, std::function<void(bool)> done) {
        client.getLatestItems(userId, query, ApiClient::ItemListCompletion([done](auto items) { done(items.has_value()); }));
    };
}

TEST(LibraryEndpointsTest, EachEndpointSendsItsMethodPathQueryAndBody) {
    FakeQuroServer server;
    struct Case {
        std::string name;
        Call call;
        std::string method;
        std::string path; // as sent, percent-encoded
        std::string query;
        std::string reply;
        std::string accept; // the transport's own unless the endpoint sets it
    };
    // Paths are compared as sent. "u/2" becomes u%2F2 and "item 1" becomes item%201, and even the
    // dots of "../abc" are encoded so the id stays one segment. Query values are encoded too, so
    // "a&Limit=1#x" stays a single SearchTerm. getGenres drops the caller's UserId, adds the
    // record's own, and sorts the keys.
    const std::vector<Case> cases = {
        {"views of the record's user", itemsCall([](ApiClient& c, auto done) { c.getUserViews(std::nullopt, {}, done); }), "GET",
         "/quro/Users/user-1/Views", "", kItems, "*/*"},
        {"views of a given user", itemsCall([](ApiClient& c, auto done) { c.getUserViews("u/2", {{"Limit", "5"}}, done); }), "GET",
         "/quro/Users/u%2F2/Views", "Limit=5", kItems, "*/*"},
        {"item without user ignores the record's", getItemCall(std::nullopt, "item 1"), "GET", "/quro/Items/item%201", "", kItem,
         "*/*"},
        {"item of a user", getItemCall("u1", "../abc"), "GET", "/quro/Users/u1/Items/%2E%2E%2Fabc", "", kItem, "*/*"},
        {"items", itemsCall([](ApiClient& c, auto done) { c.getItems(std::nullopt, {{"Recursive", "true"}}, done); }), "GET",
         "/quro/Items", "Recursive=true", kItems, "*/*"},
        {"items of a user, a value cannot add a parameter",
         itemsCall([](ApiClient& c, auto done) { c.getItems("u1", {{"SearchTerm", "a&Limit=1#x"}}, done); }), "GET",
         "/quro/Users/u1/Items", "SearchTerm=a%26Limit%3D1%23x", kItems, "*/*"},
        {"latest", latestCall(std::nullopt, {{"Limit", "20"}}), "GET", "/quro/Users/user-1/Items/Latest", "Limit=20",
         std::string("[") + kItem + "]", "*/*"},
        {"latest of a given user", latestCall("u?1", {}), "GET", "/quro/Users/u%3F1/Items/Latest", "", "[]", "*/*"},
        {"artists", itemsCall([](ApiClient& c, auto done) { c.getArtistItems({{"SortBy", "SortName"}}, done); }), "GET",
         "/quro/Artists", "SortBy=SortName", kItems, "*/*"},
        {"album artists", itemsCall([](ApiClient& c, auto done) { c.getAlbumArtists({}, done); }), "GET",
         "/quro/Artists/AlbumArtists", "", kItems, "*/*"},
        {"genres take the record's user",
         itemsCall([](ApiClient& c, auto done) { c.getGenres({{"UserId", "x"}, {"Recursive", "true"}}, done); }), "GET",
         "/quro/Genres", "Recursive=true&UserId=user-1", kItems, "*/*"},
        {"add a favourite", favoriteCall("abc", true), "POST", "/quro/Users/user-1/FavoriteItems/abc", "", R"({"IsFavorite":true})",
         "application/json"},
        {"remove a favourite", favoriteCall("a#b", false), "DELETE", "/quro/Users/user-1/FavoriteItems/a%23b", "",
         R"({"IsFavorite":false})", "application/json"},
        {"endpoint information",
         [](ApiClient& c, std::function<void(bool)> done) {
             // Succeeds only when the in-network reply yields inNetworkStreamingBitrate.
             c.getMaxStreamingBitrate([done](std::int64_t bitrate) { done(bitrate == ApiClient::inNetworkStreamingBitrate); });
         },
         "GET", "/quro/System/Endpoint", "", R"({"IsInNetwork":true,"IsLocal":true})", "*/*"},
    };
    // All routes are registered before any call, and each case gets a fresh client so no state
    // kept by a client carries over between cases.
    for (const auto& c : cases)
        server.route(c.method, c.path, FakeReply(200, c.reply));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = makeClient(server.baseUrl());
        const auto before = server.requestCount();
        EXPECT_TRUE(run(*client, c.call));
        ASSERT_EQ(server.requestCount(), before + 1);
        const auto sent = server.requests().back();
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.path, c.path);
        EXPECT_EQ(sent.query, c.query);
        // None of these endpoints sends a body or a Content-Type, and only the favourite calls
        // override Accept, with application/json.
        EXPECT_EQ(sent.body, "");
        EXPECT_EQ(sent.header("Accept"), c.accept);
        EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
        const auto authorization = sent.header("X-Quro-Authorization");
        ASSERT_TRUE(authorization);
        // The leading comma in each pattern makes DeviceId and Token match as separate fields of
        // the header, not as the tail of another field.
        EXPECT_NE(authorization->find(",DeviceId=device-1,"), std::string::npos);
        EXPECT_NE(authorization->find(",Token=token-1"), std::string::npos);
    }
}

TEST(LibraryEndpointsTest, CountedAndListFormsHandOnTheItems) {
    FakeQuroServer server;
    server.route("GET", "/quro/Items", FakeReply(200, kItems));
    server.route("GET", "/quro/Users/user-1/Views", FakeReply(200, kItems));
    server.route("GET", "/quro/Genres", FakeReply(500));
    auto client = makeClient(server.baseUrl());

    std::promise<std::pair<std::size_t, std::int64_t>> items;
    client->getItems(std::nullopt, {}, [&](std::optional<std::vector<std::shared_ptr<BaseItemDto>>> list, std::int64_t total) {
        // The counted form hands on both the list and TotalRecordCount: one item and 7.
        items.set_value({list ? list->size() : 0, total});
    });
    EXPECT_EQ(items.get_future().get(), std::make_pair(std::size_t{1}, std::int64_t{7}));

    std::promise<std::string> views;
    client->getUserViews(std::nullopt, {}, [&](std::optional<std::vector<std::shared_ptr<BaseItemDto>>> list) {
        views.set_value(list && list->size() == 1 ? list->front()->Id : "");
    });
    EXPECT_EQ(views.get_future().get(), "i1");

    std::promise<std::pair<bool, std::int64_t>> genres;
    // A 500 gives no list and a total of 0.
    client->getGenres({}, [&](std::optional<std::vector<std::shared_ptr<BaseItemDto>>> list, std::int64_t total) {
        genres.set_value({list.has_value(), total});
    });
    EXPECT_EQ(genres.get_future().get(), std::make_pair(false, std::int64_t{0}));
}

TEST(LibraryEndpointsTest, RepliesThatDoNotDecodeGiveNone) {
    FakeQuroServer server;
    struct Case {
        std::string name;
        FakeReply reply;
        bool decodes;
    };
    // Decoding needs an integer TotalRecordCount, a non-null Items array and every item valid. One
    // item without ServerId fails the whole reply, and a 404 fails even with a valid body.
    const std::vector<Case> cases = {
        {"valid", FakeReply(200, kItems), true},
        {"no total", FakeReply(200, R"({"Items":[]})"), false},
        {"total as text", FakeReply(200, R"({"Items":[],"TotalRecordCount":"7"})"), false},
        {"total with a fraction", FakeReply(200, R"({"Items":[],"TotalRecordCount":7.5})"), false},
        {"null items", FakeReply(200, R"({"Items":null,"TotalRecordCount":0})"), false},
        {"one bad item", FakeReply(200, R"({"Items":[{"Id":"i1","ServerId":"s"},{"Id":"i2"}],"TotalRecordCount":2})"), false},
        {"a list instead", FakeReply(200, "[]"), false},
        {"empty body", FakeReply(200), false},
        {"not found", FakeReply(404, kItems), false},
    };
    platform::ScopedLogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", "/quro/Users/user-1/Views", c.reply);
        logs.sink().clear();
        auto client = makeClient(server.baseUrl());
        EXPECT_EQ(run(*client, itemsCall([](ApiClient& cl, auto done) { cl.getUserViews(std::nullopt, {}, done); })), c.decodes);
        if (!c.decodes) {
            const auto lines = logs.sink().messages("ApiClient");
            ASSERT_FALSE(lines.empty());
            // rfind at position 0 tests for a prefix; either a decode error or a fetch error
            // counts, depending on how the case failed.
            const bool logged = lines.back().rfind("Error deserializing json ", 0) == 0 ||
                                lines.back().rfind("Error fetching content for ", 0) == 0;
            EXPECT_TRUE(logged) << lines.back();
        }
    }

    // The second form of getItem passes the decoder's error on.
    server.route("GET", "/quro/Items/i1", FakeReply(200, R"({"Id":"i1"})"));
    auto client = makeClient(server.baseUrl());
    std::promise<std::pair<bool, bool>> outcome;
    client->getItem(std::nullopt, "i1", {}, [&](std::shared_ptr<BaseItemDto> item, std::optional<MessageError> error) {
        outcome.set_value({item != nullptr, error.has_value()});
    });
    EXPECT_EQ(outcome.get_future().get(), std::make_pair(false, true));
}

TEST(LibraryEndpointsTest, WithoutAUrlEveryCallFailsAtOnceWithItsOwnLine) {
    struct Case {
        std::string name;
        std::optional<std::string> address;
        std::optional<std::string> userId;
        Call call;
        std::vector<std::string> lines;
    };
    // A missing address logs these two lines before the endpoint's own line. A set address with no
    // user logs only the endpoint's line.
    const std::vector<std::string> noAddress = {"Error: Server address not set", "tryReconnect to server"};
    auto with = [&](std::string last) {
        auto lines = noAddress;
        lines.push_back(std::move(last));
        return lines;
    };
    // Album artists and genres both report under the getArtistItems name.
    const std::vector<Case> cases = {
        {"views", std::nullopt, "user-1", itemsCall([](ApiClient& c, auto done) { c.getUserViews(std::nullopt, {}, done); }),
         with("Error: getUserViews invalid url")},
        {"views without any user", "http://h:1", std::nullopt,
         itemsCall([](ApiClient& c, auto done) { c.getUserViews(std::nullopt, {}, done); }), {"Error: getUserViews invalid url"}},
        {"item", std::nullopt, "user-1", getItemCall("u1", "i1"), with("Error: getItem invalid url")},
        {"items", std::nullopt, "user-1", itemsCall([](ApiClient& c, auto done) { c.getItems(std::nullopt, {}, done); }),
         with("Error: getItems invalid url")},
        {"latest", std::nullopt, "user-1", latestCall(std::nullopt, {}), with("Error: getLatestItems invalid url")},
        {"latest without any user", "http://h:1", std::nullopt, latestCall(std::nullopt, {}), {"Error: getLatestItems invalid url"}},
        {"artists", std::nullopt, "user-1", itemsCall([](ApiClient& c, auto done) { c.getArtistItems({}, done); }),
         with("Error: getArtistItems invalid url")},
        {"album artists", std::nullopt, "user-1", itemsCall([](ApiClient& c, auto done) { c.getAlbumArtists({}, done); }),
         with("Error: getArtistItems invalid url")},
        {"genres", std::nullopt, "user-1", itemsCall([](ApiClient& c, auto done) { c.getGenres({}, done); }),
         with("Error: getArtistItems invalid url")},
        {"favourite", std::nullopt, "user-1", favoriteCall("i1", true), with("Error: favoriteItem invalid url")},
        {"favourite without a user", "http://h:1", std::nullopt, favoriteCall("i1", true), {"Error: favoriteItem invalid url"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedLogCapture logs;
        auto client = makeClient(c.address, c.userId);
        const auto caller = std::this_thread::get_id();
        std::optional<std::thread::id> completedOn;
        bool gotValue = true;
        // The completion records its thread, so the test can show that it ran on the caller's
        // thread before call returned.
        c.call(*client, [&](bool value) {
            gotValue = value;
            completedOn = std::this_thread::get_id();
        });
        EXPECT_EQ(completedOn, caller);
        EXPECT_FALSE(gotValue);
        EXPECT_EQ(logs.sink().messages("ApiClient"), c.lines);
    }

    platform::ScopedLogCapture logs;
    auto client = makeClient(std::nullopt);
    std::optional<std::string> error;
    client->getItem(std::nullopt, "i1", {}, [&](std::shared_ptr<BaseItemDto>, std::optional<MessageError> failure) {
        // The error's description is the same line the endpoint logs.
        error = failure ? failure->errorDescription() : "";
    });
    EXPECT_EQ(error, "Error: getItem invalid url");
}

TEST(LibraryEndpointsTest, ImageUrlsCarryTypeIndexAndOptions) {
    auto client = makeClient("http://h:8096");
    auto options = [](ImageType type, std::function<void(ImageOptions&)> set = {}) {
        ImageOptions made(type);
        if (set)
            set(made);
        return made;
    };
    struct Case {
        std::string name;
        std::string itemId;
        ImageOptions options;
        ApiClient::Query query;
        std::string url;
    };
    // Keys are sorted, options replace caller entries of the same name, and values are encoded
    // ("#fff" gives %23fff). Index 0 still adds a path segment, and an empty query leaves a
    // trailing "?".
    const std::vector<Case> cases = {
        {"type and index 0", "abc", options(ImageType::Primary, [](auto& o) { o.ImageIndex = 0; }), {},
         "http://h:8096/quro/Items/abc/Images/Primary/0?"},
        {"an option replaces the caller's entry", "abc", options(ImageType::Backdrop, [](auto& o) { o.Width = 300; }),
         {{"Width", "10"}, {"api_key", "k"}}, "http://h:8096/quro/Items/abc/Images/Backdrop?Width=300&api_key=k"},
        {"no option leaves the caller's query", "abc", options(ImageType::Thumb), {{"Width", "10"}, {"Tag", "t"}},
         "http://h:8096/quro/Items/abc/Images/Thumb?Tag=t&Width=10"},
        {"every option", "abc",
         options(ImageType::BoxRear,
                 [](auto& o) {
                     o.ImageIndex = 2;
                     o.Height = 1;
                     o.MaxWidth = 2;
                     o.MaxHeight = 3;
                     o.Quality = 90;
                     o.Tag = "t&x";
                     o.CropWhitespace = false;
                     o.EnableImageEnhancers = true;
                     o.AddPlayedIndicator = false;
                     o.PercentPlayed = 50;
                     o.UnPlayedCount = 4;
                     o.BackgroundColor = "#fff";
                 }),
         {},
         "http://h:8096/quro/Items/abc/Images/BoxRear/2?AddPlayedIndicator=false&BackgroundColor=%23fff&CropWhitespace=false&"
         "EnableImageEnhancers=true&Height=1&MaxHeight=3&MaxWidth=2&PercentPlayed=50&Quality=90&Tag=t%26x&UnPlayedCount=4"},
        {"an id stays one path segment", "../x?y", options(ImageType::Logo), {},
         "http://h:8096/quro/Items/%2E%2E%2Fx%3Fy/Images/Logo?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(client->getImageUrl(c.itemId, c.options, c.query), c.url);
    }
    platform::ScopedLogCapture logs;
    auto unaddressed = makeClient(std::nullopt);
    // Without an address no URL is built, and the same two address lines are logged.
    EXPECT_EQ(unaddressed->getImageUrl("abc", ImageOptions(ImageType::Primary), {}), std::nullopt);
    EXPECT_EQ(logs.sink().messages("ApiClient"), (std::vector<std::string>{"Error: Server address not set", "tryReconnect to server"}));
}

TEST(LibraryEndpointsTest, UniversalAudioUrlsNumberTheirPlaySessions) {
    struct Case {
        std::string name;
        std::optional<std::string> transcodingContainer, transcodingProtocol, audioCodec, container;
        std::optional<std::int64_t> maxStreamingBitrate, maxAudioSampleRate, maxAudioBitDepth;
        std::int64_t startTicks;
        bool remote;
        std::string query; // "%s" stands for the play session
    };
    // Keys come out sorted and EnableRemoteMedia follows the remote flag. The comma in "mp3,flac"
    // is left as it is, while "&" and "=" inside a value are encoded.
    const std::vector<Case> cases = {
        {"only the fixed keys", {}, {}, {}, {}, {}, {}, {}, 0, false,
         "DeviceId=device-1&EnableRedirection=true&EnableRemoteMedia=false&PlaySessionId=%s&StartTimeTicks=0&UserId=user-1&"
         "api_key=token-1"},
        {"every key", "ts", "hls", "aac", "mp3,flac", 320000, 48000, 16, 12345, true,
         "AudioCodec=aac&Container=mp3,flac&DeviceId=device-1&EnableRedirection=true&EnableRemoteMedia=true&"
         "MaxAudioBitDepth=16&MaxAudioSampleRate=48000&MaxStreamingBitrate=320000&PlaySessionId=%s&StartTimeTicks=12345&"
         "TranscodingContainer=ts&TranscodingProtocol=hls&UserId=user-1&api_key=token-1"},
        {"a value cannot add a parameter", {}, {}, "a&api_key=x", {}, {}, {}, {}, 0, false,
         "AudioCodec=a%26api_key%3Dx&DeviceId=device-1&EnableRedirection=true&EnableRemoteMedia=false&PlaySessionId=%s&"
         "StartTimeTicks=0&UserId=user-1&api_key=token-1"},
    };
    const auto createdAt = static_cast<std::int64_t>(platform::Date::now().secondsSince1970());
    auto client = makeClient("http://h:8096");
    // The first play session number comes from the client's creation time in seconds, hence the
    // one-second window.
    const auto first = client->startingPlaySession();
    EXPECT_GE(first, createdAt);
    EXPECT_LE(first, createdAt + 1);
    BaseItemDto item;
    item.Id = "local:a/b";
    std::int64_t expected = first;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string query = c.query;
        // Each URL takes the next session number, so the three cases use first, first+1 and
        // first+2, leaving expected at first+3.
        query.replace(query.find("%s"), 2, std::to_string(expected++));
        EXPECT_EQ(client->getUniversalAudioUrl(item, c.transcodingContainer, c.transcodingProtocol, c.audioCodec, c.container,
                                               c.maxStreamingBitrate, c.maxAudioSampleRate, c.maxAudioBitDepth, c.startTicks, c.remote),
                  "http://h:8096/quro/Audio/local%3Aa%2Fb/universal?" + query);
    }

    // No stored token: no URL and the counter stays; an empty stored token still gives one.
    client->clearAccessToken();
    EXPECT_EQ(client->getUniversalAudioUrl(item, {}, {}, {}, {}, {}, {}, {}, 0, false), std::nullopt);
    EXPECT_EQ(client->startingPlaySession(), expected);
    client->setAccessToken("");
    auto url = client->getUniversalAudioUrl(item, {}, {}, {}, {}, {}, {}, {}, 0, false);
    ASSERT_TRUE(url);
    EXPECT_NE(url->find("&api_key="), std::string::npos);
    EXPECT_EQ(url->substr(url->size() - 9), "&api_key=");

    // Without an address the counter has moved all the same.
    platform::ScopedLogCapture logs;
    client->clearServerAddress();
    EXPECT_EQ(client->getUniversalAudioUrl(item, {}, {}, {}, {}, {}, {}, {}, 0, false), std::nullopt);
    // The empty-token URL used expected and the address-less call consumed expected+1, so the next
    // number is expected+2.
    EXPECT_EQ(client->startingPlaySession(), expected + 2);
}

// Installs a static bandwidth provider for its lifetime and removes it on destruction, so one
// case's estimate cannot reach the next.
class BandwidthProvider {
public:
    explicit BandwidthProvider(std::function<double()> provider) { ApiClient::setMaxBandwidthProvider(std::move(provider)); }
    ~BandwidthProvider() { ApiClient::setMaxBandwidthProvider(nullptr); }
};

std::int64_t bitrate(ApiClient& client) {
    std::promise<std::int64_t> done;
    client.getMaxStreamingBitrate([&](std::int64_t value) { done.set_value(value); });
    return done.get_future().get();
}

TEST(LibraryEndpointsTest, StreamingBitrateFollowsTheServersViewAndTheEstimate) {
    FakeQuroServer server;
    struct Case {
        std::string name;
        FakeReply reply;
        double estimate;
        std::int64_t bitrate;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    // In network, the estimate is ignored and 140000000 comes back; outside, the estimate is
    // turned into a bitrate. A reply that fails to decode, such as one with no IsLocal, a text
    // IsInNetwork or a 404, falls back to 1500000. In the eHRPD case, 21 × 1000000 × 0.7 evaluates
    // in double to 14699999.999999998, which truncates to 14699999.
    const std::vector<Case> cases = {
        {"in network", FakeReply(200, R"({"IsInNetwork":true,"IsLocal":false})"), 5.0, 140000000},
        {"outside, before any estimate", FakeReply(200, R"({"IsInNetwork":false,"IsLocal":false})"), 1500000.0, 1500000},
        {"outside on eHRPD drops the fraction", FakeReply(200, R"({"IsInNetwork":false,"IsLocal":true})"), 21 * 1000000.0 * 0.7,
         14699999},
        {"outside on an unknown radio", FakeReply(200, R"({"IsInNetwork":false,"IsLocal":false})"), infinity, 140000000},
        {"outside, largest finite estimate", FakeReply(200, R"({"IsInNetwork":false,"IsLocal":false})"),
         std::numeric_limits<double>::max(), 140000000},
        {"no IsLocal", FakeReply(200, R"({"IsInNetwork":true})"), 5.0, 1500000},
        {"IsInNetwork as text", FakeReply(200, R"({"IsInNetwork":"true","IsLocal":true})"), 5.0, 1500000},
        {"not found", FakeReply(404, R"({"IsInNetwork":true,"IsLocal":true})"), 5.0, 1500000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", "/quro/System/Endpoint", c.reply);
        // Constructed inside the loop, so each case replaces the provider and removes it when the
        // iteration ends.
        BandwidthProvider provider([estimate = c.estimate] { return estimate; });
        auto client = makeClient(server.baseUrl());
        EXPECT_EQ(bitrate(*client), c.bitrate);
    }

    platform::ScopedLogCapture logs;
    auto unaddressed = makeClient(std::nullopt);
    // Without an address the endpoint request cannot be made, and the fallback of 1500000 is used.
    EXPECT_EQ(bitrate(*unaddressed), 1500000);
    EXPECT_EQ(logs.sink().messages("ApiClient").back(), "Error: getEndpointInfo invalid url");
}

TEST(LibraryEndpointsTest, TheServersViewIsKeptUntilTheAddressChanges) {
    FakeQuroServer server;
    server.route("GET", "/quro/System/Endpoint", FakeReply(200, R"({"IsInNetwork":false,"IsLocal":false})"));
    // 2000000.5 truncates to 2000000.
    double estimate = 2000000.5;
    BandwidthProvider provider([&estimate] { return estimate; });
    auto client = makeClient(server.baseUrl());
    EXPECT_EQ(client->endpointInfo(), std::nullopt);
    // The first bitrate request fetches the endpoint answer and stores it on the client.
    EXPECT_EQ(bitrate(*client), 2000000);
    EXPECT_EQ(client->endpointInfo(), (EndpointInfo{false, false}));

    // The kept answer decides, but the estimate is read afresh.
    estimate = 3000000.0;
    EXPECT_EQ(bitrate(*client), 3000000);
    // Still one request, because the stored answer was reused.
    EXPECT_EQ(server.requestCount(), 1u);

    server.route("GET", "/quro/System/Endpoint", FakeReply(200, R"({"IsInNetwork":true,"IsLocal":true})"));
    // Clearing the address drops the stored answer, so the next call fetches again and sees the
    // new in-network reply.
    client->clearServerAddress();
    EXPECT_EQ(client->endpointInfo(), std::nullopt);
    client->setServerAddress(server.baseUrl());
    EXPECT_EQ(bitrate(*client), 140000000);
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(LibraryEndpointsTest, BandwidthEstimatesBecomeBoundedBitrates) {
    struct Case {
        double estimate;
        std::int64_t bitrate;
    };
    // Estimates truncate toward zero and are clamped to the range 0 through 140000000. Very large
    // finite values and infinity give the cap, negatives give 0, and NaN gives 1500000.
    const std::vector<Case> cases = {
        {0.0, 0},
        {1500000.0, 1500000},
        {14699999.999999998, 14699999},
        {139999999.9, 139999999},
        {140000000.0, 140000000},
        {420000000.0, 140000000},
        {9223372036854774784.0, 140000000},
        {std::numeric_limits<double>::max(), 140000000},
        {std::numeric_limits<double>::infinity(), 140000000},
        {-1.0, 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::nan(""), 1500000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.estimate);
        EXPECT_EQ(ApiClient::bitrateFromBandwidth(c.estimate), c.bitrate);
    }
}

} // namespace
} // namespace quro
