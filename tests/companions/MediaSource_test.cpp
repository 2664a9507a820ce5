/*
 * Drives MediaSource against a FakeQuroServer through a ConnectionManager. The fixture registers
 * four servers (signed in, no token, empty token, and one left without an address), points three
 * of them at the fake server and routes every path to a fixed JSON reply. Each test calls an
 * operation with an AnswerRecorder completion, marks the moment the call returned, then runs the
 * main queue until the completion fires. Sent queries are split and decoded into multimaps, so key
 * order is ignored but missing, extra or duplicated keys are caught. Covers query building, failed
 * replies, absent clients or tokens, client ordering and reconnects, random items, search fan-out
 * and image URLs.
 */
#include "companions/MediaSource.h"
#include "platform/MainQueue.h"
#include "support/ConnectionManagerTesting.h"
#include "support/FakeQuroServer.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quro::testing {
namespace {

using Query = MediaSource::Query;
using QueryItems = std::multimap<std::string, std::string>;

// Exclusion list that every getItems request ends with, whatever ExcludeItemTypes the caller
// passed.
constexpr const char* kExcluded =
    "Movie,Series,Season,Episode,Trailer,Video,Game,Photo,PhotoAlbum,LiveTvProgram,LiveTvChannel,Channel";
// Sort that album artist, artist, composers and folders fall back to when no other sort applies.
constexpr const char* kDefaultSort = "ParentIndexNumber,IndexNumber,SortName";

// Request paths for user "user-1" on the fake server; answerEveryRoute routes each of them.
constexpr const char* kItemsPath = "/quro/Users/user-1/Items";
constexpr const char* kLatestPath = "/quro/Users/user-1/Items/Latest";
constexpr const char* kViewsPath = "/quro/Users/user-1/Views";
constexpr const char* kArtistsPath = "/quro/Artists";
constexpr const char* kGenresPath = "/quro/Genres";

// Three items but a TotalRecordCount of 7, so a test can tell the server's total apart from the
// list length.
constexpr const char* kThreeItems =
    R"({"Items":[{"Id":"a","ServerId":"s1"},{"Id":"b","ServerId":"s1"},{"Id":"c","ServerId":"s1"}],"TotalRecordCount":7})";
// Bare JSON array, served only on the latest-items path.
constexpr const char* kThreeItemsList =
    R"([{"Id":"a","ServerId":"s1"},{"Id":"b","ServerId":"s1"},{"Id":"c","ServerId":"s1"}])";
// Single artist "r", which shows in search results what the artist part contributed.
constexpr const char* kOneArtist = R"({"Items":[{"Id":"r","ServerId":"s1"}],"TotalRecordCount":1})";

// Replaces each "%XY" with the byte whose hex value is XY and copies every other character as is,
// so "%2E" becomes '.'. A '%' with fewer than two characters after it is copied literally, and '+'
// is not turned into a space.
std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

/// The query as the server reads it: split at "&" and the first "=", then decoded, so a value
/// that escaped its encoding shows up as an extra item.
QueryItems queryItems(const std::string& raw) {
    // Example: "a=1&b=x%3Dy&c" gives a→"1", b→"x=y" and c→"" (no '=' means an empty value). An
    // empty string gives no items, a trailing '&' adds none, and "&&" adds an item with an empty
    // key.
    QueryItems items;
    std::size_t start = 0;
    while (start < raw.size()) {
        auto end = raw.find('&', start);
        if (end == std::string::npos)
            end = raw.size();
        const auto pair = raw.substr(start, end - start);
        const auto equals = pair.find('=');
        // Splitting happens before decoding, so an encoded '&' or '=' stays inside its value while
        // a raw one starts a new item or key.
        items.emplace(percentDecode(pair.substr(0, equals)),
                      equals == std::string::npos ? "" : percentDecode(pair.substr(equals + 1)));
        // Steps past the '&'; when no '&' was found, end is raw.size() and this ends the loop.
        start = end + 1;
    }
    return items;
}

// Query is a range of key/value pairs; as a multimap, comparisons ignore order but still count
// duplicates.
QueryItems itemsOf(const Query& query) {
    return {query.begin(), query.end()};
}

// Keeps the order the completion delivered, so tests can assert the server's order was preserved.
std::vector<std::string> itemIds(const MediaSource::Items& items) {
    std::vector<std::string> ids;
    for (const auto& item : items)
        ids.push_back(item->Id);
    return ids;
}

/// What one completion brought, and where it ran.
struct Answer {
    // How many times the completion ran; every test expects exactly one.
    int calls = 0;
    // For counted completions, whether the optional held a list; list completions always record
    // true.
    bool hasList = false;
    std::vector<std::string> ids;
    // Count given to a counted completion; list completions record 0.
    std::int64_t count = 0;
    bool onMainThread = false;
    // True when the completion ran before returned() was called, that is, synchronously inside the
    // operation.
    bool beforeReturn = false;
};

/// Records answers from any thread and waits for the first one while running the main queue.
class AnswerRecorder {
public:
    // The completion captures this recorder by pointer; runList and runCounted keep it alive until
    // wait() has seen the answer.
    MediaSource::ListCompletion list() {
        return [this](MediaSource::Items items) { record(true, itemIds(items), 0); };
    }
    MediaSource::CountedCompletion counted() {
        return [this](std::optional<MediaSource::Items> items, std::int64_t count) {
            // An empty optional is recorded with no ids and hasList false, which separates "no
            // list" from "an empty list".
            record(items.has_value(), items ? itemIds(*items) : std::vector<std::string>{}, count);
        };
    }
    // Called right after the operation returns; any answer recorded earlier is marked
    // beforeReturn.
    void returned() {
        std::lock_guard lock(mutex_);
        returned_ = true;
    }
    // Runs main-queue tasks until an answer arrives from any thread, then drains what is left so a
    // second completion already queued there is counted before the answer is read.
    Answer wait() {
        EXPECT_TRUE(platform::MainQueue::runUntil([this] {
            std::lock_guard lock(mutex_);
            return answer_.calls > 0;
        }));
        platform::MainQueue::drain();
        std::lock_guard lock(mutex_);
        return answer_;
    }

private:
    // Each call overwrites the earlier answer's fields; only the call count accumulates.
    void record(bool hasList, std::vector<std::string> ids, std::int64_t count) {
        std::lock_guard lock(mutex_);
        ++answer_.calls;
        answer_.hasList = hasList;
        answer_.ids = std::move(ids);
        answer_.count = count;
        answer_.onMainThread = platform::MainQueue::isMainThread();
        // Read under the same lock as returned() writes it, so a completion racing the return sees
        // a consistent flag.
        answer_.beforeReturn = !returned_;
    }

    std::mutex mutex_;
    bool returned_ = false;
    Answer answer_;
};

// Server record with user "user-1", the user every expected path is built for.
ServerInfo signedInServer(std::string id, std::string token = "token-1") {
    auto info = serverInfo(std::move(id), std::move(token));
    info.UserId = "user-1";
    return info;
}

/// One library operation on a server id, answering a list.
using ListCall =
    std::function<void(const MediaSource&, const std::string& serverId, MediaSource::ListCompletion)>;

// Captures parentId, type and query by value so the same call can be replayed for several server
// ids.
ListCall itemsCall(std::optional<std::string> parentId, LibrarySubsectionType type, Query query = {}) {
    return [=](const MediaSource& source, const std::string& serverId, MediaSource::ListCompletion done) {
        source.getItems(serverId, parentId, type, query, std::move(done));
    };
}

// Binds a MediaSource member that takes a server id and a parent id into a ListCall with a fixed
// parent.
ListCall parentCall(void (MediaSource::*operation)(const std::string&, const std::string&,
                                                   MediaSource::ListCompletion) const,
                    std::string parentId) {
    return [=](const MediaSource& source, const std::string& serverId, MediaSource::ListCompletion done) {
        (source.*operation)(serverId, parentId, std::move(done));
    };
}

// Binds a MediaSource member that takes only a server id into a ListCall.
ListCall serverCall(void (MediaSource::*operation)(const std::string&, MediaSource::ListCompletion) const) {
    return [=](const MediaSource& source, const std::string& serverId, MediaSource::ListCompletion done) {
        (source.*operation)(serverId, std::move(done));
    };
}

// name labels failures; path and query are exactly what the fake server must receive.
struct ListCase {
    std::string name;
    ListCall call;
    std::string path;
    Query query;
};

/// Every list operation with the request it must send for server "s1" (user "user-1").
std::vector<ListCase> listCases() {
    using T = LibrarySubsectionType;
    // The same parent lands in ParentId, AlbumArtistIds, GenreIds or TagIds depending on the
    // subsection type.
    const std::string p = "p1";
    // The table pins getItems' rules: albums, songs, genres and tags force their own SortBy;
    // artist keeps a caller's SortBy, even an empty one; playlist sorts only when asked; albums
    // keep unrelated keys such as Fields but overwrite IncludeItemTypes; ExcludeItemTypes is
    // always replaced; with no parent, the key the type would have set is removed from the
    // caller's query while others stay. The parent "a&Limit=1#x/y;z=%41" must arrive as one
    // decoded value. Playlists and tags ask for 50 entries, and library views send no query at
    // all.
    return {
        {"albums",
         itemsCall(p, T::albums),
         kItemsPath,
         {{"IncludeItemTypes", "MusicAlbum"},
          {"SortBy", "SortName"},
          {"ParentId", p},
          {"ExcludeItemTypes", kExcluded}}},
        {"albums replace the caller's sort and keep its other keys",
         itemsCall(p, T::albums,
                   {{"SortBy", "DateCreated"}, {"Fields", "Genres"}, {"IncludeItemTypes", "Audio"}}),
         kItemsPath,
         {{"IncludeItemTypes", "MusicAlbum"},
          {"SortBy", "SortName"},
          {"ParentId", p},
          {"Fields", "Genres"},
          {"ExcludeItemTypes", kExcluded}}},
        {"album artist",
         itemsCall(p, T::albumArtist),
         kItemsPath,
         {{"AlbumArtistIds", p},
          {"IncludeItemTypes", "MusicAlbum"},
          {"Recursive", "true"},
          {"SortBy", kDefaultSort},
          {"ExcludeItemTypes", kExcluded}}},
        {"artist keeps an empty caller sort",
         itemsCall(p, T::artist, {{"SortBy", ""}}),
         kItemsPath,
         {{"AlbumArtistIds", p},
          {"IncludeItemTypes", "MusicAlbum"},
          {"Recursive", "true"},
          {"SortBy", ""},
          {"ExcludeItemTypes", kExcluded}}},
        {"composers",
         itemsCall(p, T::composers),
         kItemsPath,
         {{"ParentId", p}, {"SortBy", kDefaultSort}, {"ExcludeItemTypes", kExcluded}}},
        {"playlist without a sort keeps the server's order",
         itemsCall(p, T::playlist),
         kItemsPath,
         {{"ParentId", p}, {"ExcludeItemTypes", kExcluded}}},
        {"playlist keeps the caller's sort",
         itemsCall(p, T::playlist, {{"SortBy", "SortName"}}),
         kItemsPath,
         {{"ParentId", p}, {"SortBy", "SortName"}, {"ExcludeItemTypes", kExcluded}}},
        {"folders replace the caller's exclusions",
         itemsCall(p, T::folders, {{"ExcludeItemTypes", "Audio"}}),
         kItemsPath,
         {{"ParentId", p}, {"SortBy", kDefaultSort}, {"ExcludeItemTypes", kExcluded}}},
        {"genres",
         itemsCall(p, T::genres, {{"SortBy", "Random"}}),
         kItemsPath,
         {{"GenreIds", p},
          {"IncludeItemTypes", "MusicAlbum"},
          {"Recursive", "true"},
          {"SortBy", "SortName"},
          {"ExcludeItemTypes", kExcluded}}},
        {"songs replace the caller's sort",
         itemsCall(p, T::songs, {{"SortBy", "DatePlayed"}}),
         kItemsPath,
         {{"IncludeItemTypes", "Audio"},
          {"SortBy", "SortName"},
          {"ParentId", p},
          {"ExcludeItemTypes", kExcluded}}},
        {"tags",
         itemsCall(p, T::tags),
         kItemsPath,
         {{"TagIds", p}, {"Recursive", "true"}, {"SortBy", "SortName"}, {"ExcludeItemTypes", kExcluded}}},
        {"albums without a parent drop the caller's",
         itemsCall(std::nullopt, T::albums, {{"ParentId", "old"}}),
         kItemsPath,
         {{"IncludeItemTypes", "MusicAlbum"}, {"SortBy", "SortName"}, {"ExcludeItemTypes", kExcluded}}},
        {"artist without a parent drops the caller's",
         itemsCall(std::nullopt, T::artist, {{"AlbumArtistIds", "old"}, {"ParentId", "kept"}}),
         kItemsPath,
         {{"ParentId", "kept"},
          {"IncludeItemTypes", "MusicAlbum"},
          {"Recursive", "true"},
          {"SortBy", kDefaultSort},
          {"ExcludeItemTypes", kExcluded}}},
        {"folders without a parent drop the caller's",
         itemsCall(std::nullopt, T::folders, {{"ParentId", "old"}}),
         kItemsPath,
         {{"SortBy", kDefaultSort}, {"ExcludeItemTypes", kExcluded}}},
        {"genres without a parent drop the caller's",
         itemsCall(std::nullopt, T::genres, {{"GenreIds", "old"}}),
         kItemsPath,
         {{"IncludeItemTypes", "MusicAlbum"},
          {"Recursive", "true"},
          {"SortBy", "SortName"},
          {"ExcludeItemTypes", kExcluded}}},
        {"tags without a parent drop the caller's",
         itemsCall(std::nullopt, T::tags, {{"TagIds", "old"}}),
         kItemsPath,
         {{"Recursive", "true"}, {"SortBy", "SortName"}, {"ExcludeItemTypes", kExcluded}}},
        {"a parent id cannot add query items",
         itemsCall("a&Limit=1#x/y;z=%41", T::albumArtist),
         kItemsPath,
         {{"AlbumArtistIds", "a&Limit=1#x/y;z=%41"},
          {"IncludeItemTypes", "MusicAlbum"},
          {"Recursive", "true"},
          {"SortBy", kDefaultSort},
          {"ExcludeItemTypes", kExcluded}}},
        {"album artists",
         parentCall(&MediaSource::getAlbumArtists, p),
         kArtistsPath,
         {{"SortBy", "SortName"}, {"Recursive", "true"}, {"ArtistType", "AlbumArtist"}, {"ParentId", p}}},
        {"artists",
         parentCall(&MediaSource::getArtists, p),
         kArtistsPath,
         {{"SortBy", "SortName"},
          {"Recursive", "true"},
          {"ArtistType", "Artist,AlbumArtist"},
          {"ParentId", p}}},
        {"composer artists",
         parentCall(&MediaSource::getComposers, p),
         kArtistsPath,
         {{"SortBy", "SortName"}, {"Recursive", "true"}, {"ArtistType", "Composer"}, {"ParentId", p}}},
        {"playlists",
         parentCall(&MediaSource::getPlaylists, p),
         kItemsPath,
         {{"SortBy", "SortName"},
          {"Recursive", "true"},
          {"IncludeItemTypes", "Playlist"},
          {"ParentId", p},
          {"Limit", "50"}}},
        {"tag list",
         parentCall(&MediaSource::getTags, p),
         kItemsPath,
         {{"SortBy", "SortName"},
          {"Recursive", "true"},
          {"IncludeItemTypes", "Tag"},
          {"ParentId", p},
          {"Limit", "50"}}},
        {"genre list",
         parentCall(&MediaSource::getGenres, p),
         kGenresPath,
         {{"SortBy", "SortName"},
          {"Recursive", "true"},
          {"IncludeItemTypes", "MusicAlbum"},
          {"ParentId", p},
          {"UserId", "user-1"}}},
        {"latest music",
         serverCall(&MediaSource::getLatestMusic),
         kLatestPath,
         {{"IncludeItemTypes", "Audio,MusicAlbum"}, {"Limit", "24"}}},
        {"recently played",
         serverCall(&MediaSource::getRecentlyPlayed),
         kItemsPath,
         {{"SortBy", "DatePlayed"},
          {"SortOrder", "Descending"},
          {"Filters", "IsPlayed"},
          {"Recursive", "true"},
          {"Limit", "24"},
          {"IncludeItemTypes", "Audio"}}},
        {"frequently played",
         serverCall(&MediaSource::getFrequentlyPlayed),
         kItemsPath,
         {{"SortBy", "PlayCount"},
          {"SortOrder", "Descending"},
          {"Filters", "IsPlayed"},
          {"Recursive", "true"},
          {"Limit", "24"},
          {"IncludeItemTypes", "Audio"}}},
        {"favourite artists",
         serverCall(&MediaSource::getFavoriteArtists),
         kArtistsPath,
         {{"SortBy", "SortName"},
          {"SortOrder", "Ascending"},
          {"Filters", "IsFavorite"},
          {"Recursive", "true"},
          {"IncludeMedia", "false"},
          {"IncludeArtists", "true"},
          {"EnableTotalRecordCount", "false"},
          {"UserId", "user-1"}}},
        {"favourite songs",
         serverCall(&MediaSource::getFavoriteSongs),
         kItemsPath,
         {{"SortBy", "Random"},
          {"Filters", "IsFavorite"},
          {"Recursive", "true"},
          {"IncludeItemTypes", "Audio"},
          {"Limit", "24"}}},
        {"favourite albums",
         serverCall(&MediaSource::getFavoriteAlbums),
         kItemsPath,
         {{"SortBy", "Random"},
          {"Filters", "IsFavorite"},
          {"Recursive", "true"},
          {"IncludeItemTypes", "MusicAlbum"},
          {"Limit", "24"}}},
        {"library views", serverCall(&MediaSource::getLibraryViews), kViewsPath, {}},
    };
}

// Servers: s1 is signed in, no-token has no token, empty-token has an empty one, and offline has a
// token but is never given an address.
class MediaSourceTest : public ConnectionManagerTesting {
protected:
    MediaSourceTest() {
        manager->updateServers({signedInServer("s1"), serverInfo("no-token"), serverInfo("empty-token", ""),
                                signedInServer("offline", "token-2")});
        manager->apiClient("s1")->setServerAddress(server.baseUrl());
        manager->apiClient("no-token")->setServerAddress(server.baseUrl());
        manager->apiClient("empty-token")->setServerAddress(server.baseUrl());
        // Every route answers 200 with three items by default; tests change statuses or bodies per
        // route.
        answerEveryRoute(200);
    }

    // Routing the same method and path again replaces the earlier reply, which the failure tests
    // rely on.
    void answerEveryRoute(int status) {
        server.route("GET", kItemsPath, FakeReply(status, kThreeItems));
        server.route("GET", kViewsPath, FakeReply(status, kThreeItems));
        server.route("GET", kArtistsPath, FakeReply(status, kThreeItems));
        server.route("GET", kGenresPath, FakeReply(status, kThreeItems));
        server.route("GET", kLatestPath, FakeReply(status, kThreeItemsList));
    }

    // Marks the return straight after the call, so an answer recorded inside the call counts as
    // synchronous.
    Answer runList(const ListCall& call, const std::string& serverId) {
        AnswerRecorder recorder;
        call(source, serverId, recorder.list());
        recorder.returned();
        return recorder.wait();
    }

    template <class Call> Answer runCounted(Call call) {
        AnswerRecorder recorder;
        call(recorder.counted());
        recorder.returned();
        return recorder.wait();
    }

    // Members are built in declaration order, so the server exists before the manager and source
    // and is destroyed after them.
    FakeQuroServer server;
    // Builds a plain ApiClient for each server record the manager is given.
    std::shared_ptr<ConnectionManager> manager = makeManager([](ServerInfo info, DeviceInfo device) {
        return std::make_shared<ApiClient>(std::move(info), std::move(device));
    });
    // Built after manager, which it is handed at construction.
    MediaSource source{manager};
};

// Each case runs against s1 and must send exactly one GET and deliver the three ids in the
// server's order.
TEST_F(MediaSourceTest, EachListOperationSendsItsQueryAndHandsBackTheItemsInOrder) {
    for (const auto& c : listCases()) {
        SCOPED_TRACE(c.name);
        const auto before = server.requestCount();
        const auto answer = runList(c.call, "s1");
        EXPECT_EQ(answer.calls, 1);
        EXPECT_THAT(answer.ids, ::testing::ElementsAre("a", "b", "c"));
        EXPECT_FALSE(answer.onMainThread) << "answers arrive on the client's reply queue";
        ASSERT_EQ(server.requestCount(), before + 1);
        const auto sent = server.requests().back();
        EXPECT_EQ(sent.method, "GET");
        EXPECT_EQ(sent.path, c.path);
        // Decoded multimaps: key order is free, but a missing, extra or duplicated key fails the
        // case.
        EXPECT_EQ(queryItems(sent.query), itemsOf(c.query)) << sent.query;
    }
}

// Server errors and an undecodable body both give one completion with an empty list rather than no
// answer.
TEST_F(MediaSourceTest, FailedRequestsGiveAnEmptyListOnce) {
    for (int status : {500, 404}) {
        answerEveryRoute(status);
        for (const auto& c : listCases()) {
            SCOPED_TRACE(c.name + " " + std::to_string(status));
            const auto answer = runList(c.call, "s1");
            EXPECT_EQ(answer.calls, 1);
            EXPECT_TRUE(answer.ids.empty());
        }
    }
    // Only the items path gets the bad body; folders reads from it.
    server.route("GET", kItemsPath, FakeReply(200, "not json"));
    const auto answer = runList(itemsCall("p", LibrarySubsectionType::folders), "s1");
    EXPECT_EQ(answer.calls, 1);
    EXPECT_TRUE(answer.ids.empty()) << "an undecodable reply reads as an empty library";
}

// An unknown id, a missing token and an empty token all stop early: the completion runs inside the
// call on the calling main thread, nothing is logged and no request reaches the server.
TEST_F(MediaSourceTest, UnknownServerOrMissingTokenCompletesEmptyBeforeReturningAndSendsNothing) {
    for (const std::string serverId : {"unknown", "no-token", "empty-token"}) {
        for (const auto& c : listCases()) {
            SCOPED_TRACE(serverId + ": " + c.name);
            // Cleared for each case so the check sees only this call's log lines.
            logs.sink().clear();
            const auto answer = runList(c.call, serverId);
            EXPECT_EQ(answer.calls, 1);
            EXPECT_TRUE(answer.ids.empty());
            EXPECT_TRUE(answer.beforeReturn);
            EXPECT_TRUE(answer.onMainThread) << "on the caller's thread";
            EXPECT_TRUE(logs.sink().entries().empty()) << "nothing is logged";
        }
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

// A manager without servers: the lookup yields null and getItems completes empty inside the call.
TEST_F(MediaSourceTest, AnEmptyClientTableCompletesEmpty) {
    auto empty = makeManager([](ServerInfo info, DeviceInfo device) {
        return std::make_shared<ApiClient>(std::move(info), std::move(device));
    });
    MediaSource lonely(empty);
    AnswerRecorder recorder;
    lonely.getItems("s1", "p", LibrarySubsectionType::songs, {}, recorder.list());
    recorder.returned();
    const auto answer = recorder.wait();
    EXPECT_TRUE(answer.beforeReturn);
    EXPECT_TRUE(answer.ids.empty());
    EXPECT_EQ(lonely.apiClient("s1"), nullptr);
    EXPECT_EQ(server.requestCount(), 0u);
}

// offline has a token but no address, so the request waits on a reconnect that answers later on
// the main queue, and the fake server sees nothing.
TEST_F(MediaSourceTest, LibraryViewsGiveAnEmptyListOnTheMainQueueWhenTheServerCannotBeReached) {
    const auto answer = runList(serverCall(&MediaSource::getLibraryViews), "offline");
    EXPECT_EQ(answer.calls, 1);
    EXPECT_TRUE(answer.ids.empty());
    EXPECT_FALSE(answer.beforeReturn) << "the reconnect answers later";
    EXPECT_TRUE(answer.onMainThread);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(MediaSourceTest, ApiClientLooksUpWithoutATokenTest) {
    EXPECT_EQ(source.apiClient("s1"), manager->apiClient("s1"));
    EXPECT_EQ(source.apiClient("no-token"), manager->apiClient("no-token"));
    EXPECT_EQ(source.apiClient("missing"), nullptr);
}

// apiClients orders by DateLastAccessed, newest first with the undated record last (200, 100, 50,
// none), and starts one tryReconnect for each client without an address: offline, never reached,
// and no-token, cleared below.
TEST_F(MediaSourceTest, ApiClientsAreNewestFirstAndThoseWithoutAddressStartReconnecting) {
    // Records as the page sends them: the ones whose client has an address hold it.
    auto dated = [this](ServerInfo info, std::optional<double> seconds, bool reached = true) {
        if (seconds)
            info.DateLastAccessed = platform::Date{*seconds};
        if (reached)
            info.LocalAddress = server.baseUrl();
        return info;
    };
    manager->updateServers({dated(signedInServer("s1"), 100), dated(serverInfo("no-token"), 50),
                            dated(serverInfo("empty-token", ""), std::nullopt),
                            dated(signedInServer("offline", "token-2"), 200, false)});
    // Clearing no-token's address makes the second addressless client; the drain and log clear
    // keep work from the update out of the checks.
    manager->apiClient("no-token")->clearServerAddress();
    platform::MainQueue::drain();
    logs.sink().clear();

    const auto clients = source.apiClients();
    EXPECT_THAT(idsOf(clients), ::testing::ElementsAre("offline", "s1", "no-token", "empty-token"));
    const auto lines = logs.sink().messages("ApiClient");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "tryReconnect to server"), 2)
        << "one per client without an address";
    // s1 had an address and keeps it.
    EXPECT_EQ(manager->apiClient("s1")->serverAddress(), server.baseUrl());
    EXPECT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(server.requestCount(), 0u);
}

// getRandomItems takes a client rather than a server id and forwards its counted answer unchanged:
// the list plus the server's TotalRecordCount of 7, not the three items received.
TEST_F(MediaSourceTest, RandomItemsPassTheClientsAnswerOnUnchanged) {
    const auto client = manager->apiClient("s1");
    auto answer = runCounted([&](auto done) { source.getRandomItems(client, "Audio", done); });
    EXPECT_EQ(answer.calls, 1);
    EXPECT_TRUE(answer.hasList);
    EXPECT_THAT(answer.ids, ::testing::ElementsAre("a", "b", "c"));
    EXPECT_EQ(answer.count, 7) << "the server's total, not the number of items";
    ASSERT_EQ(server.requestCount(), 1u);
    const auto sent = server.requests().back();
    EXPECT_EQ(sent.path, kItemsPath);
    EXPECT_EQ(queryItems(sent.query), itemsOf({{"IncludeItemTypes", "Audio"},
                                               {"IncludeMedia", "true"},
                                               {"IncludeArtists", "false"},
                                               {"Recursive", "true"},
                                               {"EnableTotalRecordCount", "false"},
                                               {"Limit", "50"},
                                               {"SortBy", "Random"}}));

    // On a 500 the completion gets no list and a count of 0.
    answerEveryRoute(500);
    answer = runCounted([&](auto done) { source.getRandomItems(client, "Audio", done); });
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.hasList);
    EXPECT_EQ(answer.count, 0);

    // No token test: a signed-out client still asks.
    const auto before = server.requestCount();
    runCounted([&](auto done) { source.getRandomItems(manager->apiClient("no-token"), "Audio", done); });
    EXPECT_EQ(server.requestCount(), before + 1);
}

// With no search text, the completion runs inside the call with no list and a count of 0, and
// nothing is sent.
TEST_F(MediaSourceTest, SearchWithoutTextAnswersNoneAtOnce) {
    const auto answer =
        runCounted([&](auto done) { source.search(manager->apiClient("s1"), std::nullopt, done); });
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.hasList);
    EXPECT_EQ(answer.count, 0);
    EXPECT_TRUE(answer.beforeReturn);
    EXPECT_EQ(server.requestCount(), 0u);
}

// The text holds '&', '=' and '#', yet each of the three requests carries it as a single
// SearchTerm value; the requests may arrive in any order.
TEST_F(MediaSourceTest, SearchSendsThreeQueriesWithTheTextAsOneValue) {
    const std::string text = "rock & roll&Limit=99#x";
    runCounted([&](auto done) { source.search(manager->apiClient("s1"), text, done); });
    std::vector<std::pair<std::string, QueryItems>> sent;
    for (const auto& request : server.requests())
        sent.emplace_back(request.path, queryItems(request.query));
    const Query common = {{"SearchTerm", text}, {"Recursive", "true"}, {"EnableTotalRecordCount", "false"}};
    // Adds the keys every search part shares to one part's own keys before comparing.
    auto with = [&common](Query extra) {
        extra.insert(common.begin(), common.end());
        return itemsOf(extra);
    };
    EXPECT_THAT(
        sent, ::testing::UnorderedElementsAre(
                  std::pair{std::string(kItemsPath), with({{"IncludeItemTypes", "Audio,Video,Movie"},
                                                           {"IncludeMedia", "true"},
                                                           {"Limit", "16"}})},
                  std::pair{std::string(kItemsPath), with({{"IncludeItemTypes", "MusicAlbum"},
                                                           {"IncludeMedia", "true"},
                                                           {"IncludeArtists", "false"},
                                                           {"Limit", "16"}})},
                  std::pair{std::string(kArtistsPath),
                            with({{"IncludeMedia", "false"}, {"IncludeArtists", "true"}, {"Limit", "1"}})}));
}

// Search sends two item parts and one artist part and completes once, after all three. The two
// item parts share a route, so each item id appears twice, and "r" comes from the artist part. The
// count is the number of joined entries, and hasList is false only when no part answered.
TEST_F(MediaSourceTest, SearchDeliversWhatEveryPartBroughtAfterTheThirdAnswer) {
    struct Case {
        std::string name;
        FakeReply items;
        FakeReply artists;
        std::vector<std::string> expected;
        /// False when no part answered: the server did not answer.
        bool hasList = true;
    };
    const std::vector<Case> cases = {
        {"all parts answer",
         FakeReply(200, kThreeItems),
         FakeReply(200, kOneArtist),
         {"a", "a", "b", "b", "c", "c", "r"}},
        {"the artist part fails",
         FakeReply(200, kThreeItems),
         FakeReply(500),
         {"a", "a", "b", "b", "c", "c"}},
        {"a slow artist part is still waited for",
         FakeReply(200, kThreeItems),
         FakeReply(200, kOneArtist).withDelay(std::chrono::milliseconds(50)),
         {"a", "a", "b", "b", "c", "c", "r"}},
        {"both item parts fail", FakeReply(503), FakeReply(200, kOneArtist), {"r"}},
        {"every part fails", FakeReply(200, "[]"), FakeReply(500), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", kItemsPath, c.items);
        server.route("GET", kArtistsPath, c.artists);
        const auto before = server.requestCount();
        const auto answer =
            runCounted([&](auto done) { source.search(manager->apiClient("s1"), "x", done); });
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(server.requestCount(), before + 3) << "the completion waits for all three parts";
        EXPECT_EQ(answer.hasList, c.hasList);
        EXPECT_THAT(answer.ids, ::testing::UnorderedElementsAreArray(c.expected));
        EXPECT_EQ(answer.count, static_cast<std::int64_t>(c.expected.size())) << "the number of entries";
    }
}

// A client made outside the manager and never given an address: all three parts fail without a
// request, and the single completion runs inside the call.
TEST_F(MediaSourceTest, SearchWhosePartsFailAtOnceCompletesOnceOnTheCallersThread) {
    const auto client =
        std::make_shared<ApiClient>(signedInServer("unplaced"), DeviceInfo("device-1", "Quro"));
    const auto answer = runCounted([&](auto done) { source.search(client, "x", done); });
    EXPECT_EQ(answer.calls, 1);
    EXPECT_TRUE(answer.beforeReturn);
    EXPECT_FALSE(answer.hasList) << "no part answered";
    EXPECT_TRUE(answer.ids.empty());
    EXPECT_EQ(answer.count, 0);
}

// Item with the given image tags and optional album id and tag; the id defaults to "i1" and the
// server to "s1".
std::shared_ptr<BaseItemDto> item(std::map<std::string, std::string> tags,
                                  std::optional<std::string> albumId = std::nullopt,
                                  std::optional<std::string> albumTag = std::nullopt, std::string id = "i1") {
    auto made = std::make_shared<BaseItemDto>();
    made->Id = std::move(id);
    made->ServerId = "s1";
    made->ImageTags = std::move(tags);
    made->AlbumId = std::move(albumId);
    made->AlbumPrimaryImageTag = std::move(albumTag);
    return made;
}

// imageUrl tries Primary, then the album's Primary (which needs both AlbumId and
// AlbumPrimaryImageTag), then Thumb, Logo, Art and Banner. Other kinds give no URL. The width is
// always 400, the client's token goes in api_key, and the id and tag are percent-encoded so
// "../a?b" stays one path segment and "p&api_key=x" stays one Tag value.
TEST_F(MediaSourceTest, ImageUrlPicksTheFirstTagPresent) {
    struct Case {
        std::string name;
        std::shared_ptr<BaseItemDto> item;
        std::optional<std::string> pathAndQuery;
    };
    const std::vector<Case> cases = {
        {"primary before the album's", item({{"Primary", "p"}, {"Thumb", "t"}}, "al", "ap"),
         "/quro/Items/i1/Images/Primary?MaxWidth=400&Tag=p&api_key=token-1"},
        {"the album's primary", item({{"Thumb", "t"}}, "al", "ap"),
         "/quro/Items/al/Images/Primary?MaxWidth=400&Tag=ap&api_key=token-1"},
        {"an album id without its tag falls through to logo", item({{"Logo", "l"}}, "al"),
         "/quro/Items/i1/Images/Logo?MaxWidth=400&Tag=l&api_key=token-1"},
        {"an album tag without its id falls through", item({{"Banner", "b"}}, std::nullopt, "ap"),
         "/quro/Items/i1/Images/Banner?MaxWidth=400&Tag=b&api_key=token-1"},
        {"thumb before logo, art and banner",
         item({{"Banner", "b"}, {"Art", "r"}, {"Logo", "l"}, {"Thumb", "t"}}),
         "/quro/Items/i1/Images/Thumb?MaxWidth=400&Tag=t&api_key=token-1"},
        {"logo before art", item({{"Banner", "b"}, {"Art", "r"}, {"Logo", "l"}}),
         "/quro/Items/i1/Images/Logo?MaxWidth=400&Tag=l&api_key=token-1"},
        {"art before banner", item({{"Banner", "b"}, {"Art", "r"}}),
         "/quro/Items/i1/Images/Art?MaxWidth=400&Tag=r&api_key=token-1"},
        {"other picture kinds are not used", item({{"Backdrop", "k"}, {"Disc", "d"}}), std::nullopt},
        {"no tag", item({}), std::nullopt},
        {"ids and tags stay inside their places",
         item({{"Primary", "p&api_key=x"}}, std::nullopt, std::nullopt, "../a?b"),
         "/quro/Items/%2E%2E%2Fa%3Fb/Images/Primary?MaxWidth=400&Tag=p%26api_key%3Dx&api_key=token-1"},
    };
    const auto client = manager->apiClient("s1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = MediaSource::imageUrl(*c.item, *client);
        if (c.pathAndQuery)
            EXPECT_EQ(url, server.baseUrl() + *c.pathAndQuery);
        else
            EXPECT_EQ(url, std::nullopt);
    }
}

// A client without a token still gets a URL whose api_key is empty, while a client with no address
// gets none.
TEST_F(MediaSourceTest, ImageUrlWithoutTokenSendsAnEmptyKeyAndWithoutAddressGivesNone) {
    const auto primary = item({{"Primary", "p"}});
    EXPECT_EQ(MediaSource::imageUrl(*primary, *manager->apiClient("no-token")),
              server.baseUrl() + "/quro/Items/i1/Images/Primary?MaxWidth=400&Tag=p&api_key=");
    EXPECT_EQ(MediaSource::imageUrl(*primary, *manager->apiClient("offline")), std::nullopt);
    EXPECT_TRUE(platform::MainQueue::drain());
}

} // namespace
} // namespace quro::testing
