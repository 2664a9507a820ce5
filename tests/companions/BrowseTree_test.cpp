/*
 * Tests BrowseTree, which shows a library as nodes addressed by index paths: four fixed root tabs,
 * fixed child nodes, and items filled by asynchronous loads from a FakeLibrary that records each
 * call and answers from a map keyed by operation or "operation:parentId". The fixture lists the
 * fake's clients before building the tree, hands it a RecordingCarScreen that counts reloads and a
 * NotificationCenter the tests post on, and wraps each callback API (loading, playback) so it
 * waits on the MainQueue until the callback runs. Counting a node's children can itself start a
 * load, so tests drain the queue before reading reload counts or calls.
 */
#include "companions/BrowseTree.h"
#include "companions/FakeLibrary.h"
#include "connection/ConnectionManager.h"
#include "connection/ItemFavoritesManager.h"
#include "platform/MainQueue.h"
#include "support/TestDataRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace quro::testing {
namespace {

using ::testing::ElementsAre;
using Path = BrowseTree::IndexPath;

// Sets only the server's Id and Name; the Name is what a server row shows as its title and what a
// selection reports, as in "Server B Selected".
std::shared_ptr<ApiClient> client(std::string id, std::string name) {
    ServerInfo info;
    info.Id = std::move(id);
    info.Name = std::move(name);
    return std::make_shared<ApiClient>(info, DeviceInfo("device-1", "Quro"));
}

// Lets a braced list of items stand where the fake's answers want MediaSource::Items.
MediaSource::Items items(std::initializer_list<std::shared_ptr<BaseItemDto>> list) {
    return list;
}

// Each id becomes an "Audio" item; the tests read such items back under the title "Name " followed
// by the id, as "Name t1".
MediaSource::Items tracks(const std::vector<std::string>& ids) {
    MediaSource::Items made;
    for (const auto& id : ids)
        made.push_back(libraryItem(id, "Audio"));
    return made;
}

// An absent list flattens to no ids, so a test that must tell nothing played from an empty list
// checks the optional itself.
std::vector<std::string> ids(const std::optional<MediaSource::Items>& list) {
    std::vector<std::string> result;
    for (const auto& item : list.value_or(MediaSource::Items{}))
        result.push_back(item->Id);
    return result;
}

class BrowseTreeTest : public ::testing::Test {
protected:
    // s2 is listed first, and the tests expect it to be the current server and the row {3, 0} of a
    // new tree.
    BrowseTreeTest() { library->clients = {client("s2", "Server B"), client("s1", "Server A")}; }
    // Members are destroyed only after this body, so any tasks still queued by the tree run while
    // the tree, fake and screen they reach still exist.
    ~BrowseTreeTest() override { platform::MainQueue::drain(); }

    // Building asks the library nothing, so answers may be set before or after this call.
    BrowseTree& build() {
        tree = BrowseTree::make(library, screen, {}, &center);
        return *tree;
    }

    /// The load's error text, or none.
    std::optional<std::string> load(const Path& path) {
        // The callback can run later on the main queue, so this waits for it; a success leaves the
        // result empty, a failure gives its description.
        bool done = false;
        std::optional<std::string> error;
        tree->loadChildItems(path, [&](std::optional<MessageError> failure) {
            done = true;
            if (failure)
                error = failure->errorDescription();
        });
        EXPECT_TRUE(platform::MainQueue::runUntil([&] { return done; }));
        return error;
    }

    std::vector<std::string> childTitles(const Path& path) {
        std::vector<std::string> titles;
        // An absent count compares as less than every index, so a path with no node yields no
        // titles rather than failing.
        const auto count = tree->numberOfChildItems(path);
        for (std::uint32_t i = 0; i < count; ++i) {
            auto child = path;
            child.push_back(i);
            // An untitled child reads as an empty string.
            titles.push_back(tree->contentItem(child)->title.value_or(""));
        }
        return titles;
    }

    struct Played {
        std::optional<MediaSource::Items> items;
        // 99 shows when the callback never ran, since any call overwrites both fields.
        std::size_t start = 99;
    };
    // Waits for the playback callback as load does, keeping the list and the index playback starts
    // at.
    Played play(const Path& path) {
        bool done = false;
        Played played;
        tree->itemsForPlayback(path, [&](std::optional<MediaSource::Items> list, std::size_t start) {
            done = true;
            played = {std::move(list), start};
        });
        EXPECT_TRUE(platform::MainQueue::runUntil([&] { return done; }));
        return played;
    }

    TestDataRoot root;
    std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
    std::shared_ptr<RecordingCarScreen> screen = std::make_shared<RecordingCarScreen>();
    // Declared before tree, so the tree, which is given its address, is destroyed first.
    platform::NotificationCenter center;
    std::shared_ptr<BrowseTree> tree;
};

TEST_F(BrowseTreeTest, RootTabsFixedNodesAndServersOfANewTree) {
    build();
    // The two server rows follow the client list order: {3, 0} is s2 and {3, 1} is s1.
    EXPECT_EQ(tree->currentServerId(), "s2") << "the most recently accessed server";
    EXPECT_EQ(tree->numberOfChildItems({}), 4u);
    // Only four tabs exist, so index 9 finds nothing.
    EXPECT_EQ(tree->contentItem({9}), std::nullopt);

    struct Case {
        Path path;
        std::string identifier;
        std::string title;
        std::optional<std::string> subtitle;
        bool container;
        bool playable;
    };
    // The current server's row reads "Selected" and is not playable; every other server's row
    // reads "Select Server" and is playable, which is how choosing it is offered.
    const Case cases[] = {
        {{0}, "suggestions", "Suggestions", std::nullopt, true, false},
        {{1}, "library", "Library", std::nullopt, true, false},
        {{2}, "favorites", "Favorites", std::nullopt, true, false},
        {{3}, "servers", "Servers", std::nullopt, true, false},
        {{0, 0}, "suggestions.latest", "Latest Music", std::nullopt, true, false},
        {{0, 1}, "suggestions.recent", "Recently Played", std::nullopt, true, false},
        {{0, 2}, "suggestions.frequent", "Frequently Played", std::nullopt, true, false},
        {{2, 0}, "favorite.artists", "Favorite Artists", std::nullopt, true, false},
        {{2, 1}, "favorite.albums", "Favorite Albums", std::nullopt, true, false},
        {{2, 2}, "favorite.songs", "Favorite Songs", std::nullopt, true, false},
        {{3, 0}, "s2", "Server B", "Selected", false, false},
        {{3, 1}, "s1", "Server A", "Select Server", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.path));
        const auto item = tree->contentItem(c.path);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->identifier, c.identifier);
        EXPECT_EQ(item->title, c.title);
        EXPECT_EQ(item->subtitle, c.subtitle);
        EXPECT_EQ(item->container, c.container);
        EXPECT_EQ(item->playable, c.playable);
    }
    EXPECT_TRUE(library->calls().empty()) << "building asks the library nothing";
}

// The views answer holds five folders; only v1 (music), v4 (playlists) and v5 (audiobooks) are
// kept as library views, so {1, 0} is v1, {1, 1} is v4 and {1, 2} is v5, while v2 (movies) and the
// plain Folder v3 are dropped.
TEST_F(BrowseTreeTest, EachNodeAsksItsQuestionAndIsFilledOnce) {
    library->answers["latest"] = items({libraryItem("al", "MusicAlbum", true)});
    library->answers["favoriteArtists"] = items({libraryItem("ar", "MusicArtist")});
    // Subviews limit an audiobooks view to the subsections listed, shown here as Books, Authors
    // and Folders.
    auto audiobooks = libraryItem("v5", "CollectionFolder", true, "audiobooks");
    audiobooks->Subviews = std::vector<std::string>{"albums", "artists"};
    library->answers["views"] = items({libraryItem("v1", "CollectionFolder", true, "Music"),
                                       libraryItem("v2", "CollectionFolder", true, "movies"),
                                       libraryItem("v3", "Folder", true), libraryItem("v4", "CollectionFolder", true, "playlists"),
                                       audiobooks});
    library->answers["genres:v1"] = items({libraryItem("g1", "MusicGenre")});
    build();

    struct Case {
        Path path;
        std::optional<std::string> error;
        std::vector<std::string> asked;
        std::optional<LibrarySubsectionType> type;
    };
    // Worked through v1: its subsection index 5 is Genres and asks "genres:v1", index 1 is Album
    // Artists and asks "albumArtists:v1", index 0 is Albums and asks items of type albums; the
    // playlists view v4 is not divided and asks its items directly. {2, 0} and {1} ask nothing
    // when loaded again, while {0, 0, 0}, whose answer was never set, asks both times; an unknown
    // tab 7 fails without asking.
    const Case cases[] = {
        {{0, 0}, std::nullopt, {"s2 latest"}, std::nullopt},
        {{0, 0, 0}, std::nullopt, {"s2 items:al"}, LibrarySubsectionType::folders},
        {{0, 0, 0}, std::nullopt, {"s2 items:al"}, LibrarySubsectionType::folders},
        {{0, 1}, std::nullopt, {"s2 recent"}, std::nullopt},
        {{2, 0}, std::nullopt, {"s2 favoriteArtists"}, std::nullopt},
        {{2, 0}, std::nullopt, {}, std::nullopt},
        {{2, 0, 0}, std::nullopt, {"s2 items:ar"}, LibrarySubsectionType::artist},
        {{2, 2}, std::nullopt, {"s2 favoriteSongs"}, std::nullopt},
        {{1}, std::nullopt, {"s2 views"}, std::nullopt},
        {{1}, std::nullopt, {}, std::nullopt},
        {{1, 0, 5}, std::nullopt, {"s2 genres:v1"}, std::nullopt},
        {{1, 0, 5, 0}, std::nullopt, {"s2 items:g1"}, LibrarySubsectionType::genres},
        {{1, 0, 1}, std::nullopt, {"s2 albumArtists:v1"}, std::nullopt},
        {{1, 0, 0}, std::nullopt, {"s2 items:v1"}, LibrarySubsectionType::albums},
        {{1, 1}, std::nullopt, {"s2 items:v4"}, LibrarySubsectionType::playlist},
        {{1, 2, 1}, std::nullopt, {"s2 artists:v5"}, std::nullopt},
        {{7}, "Unknown section 7", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.path));
        library->clearCalls();
        EXPECT_EQ(load(c.path), c.error);
        std::vector<std::string> asked;
        for (const auto& call : library->calls())
            asked.push_back(call.serverId + " " + call.operation + (call.parentId ? ":" + *call.parentId : ""));
        EXPECT_EQ(asked, c.asked);
        // A type is checked only where one call is expected, and such loads must send an empty
        // query.
        if (c.type) {
            ASSERT_EQ(library->calls().size(), 1u);
            EXPECT_EQ(library->calls().front().type, c.type);
            EXPECT_TRUE(library->calls().front().query.empty()) << "loads send no query of their own";
        }
        // The first load of a node with children fills it; a second asks nothing (rows above).
    }

    // "Music" here and "music" in other tests are both taken as music views.
    EXPECT_THAT(childTitles({1}), ElementsAre("Name v1", "Name v4", "Name v5")) << "music, playlists and audiobooks views";
    EXPECT_THAT(childTitles({1, 0}),
                ElementsAre("Albums", "Album Artists", "Artists", "Composers", "Playlists", "Genres", "Songs", "Folders"));
    EXPECT_THAT(childTitles({1, 2}), ElementsAre("Books", "Authors", "Folders"));
    EXPECT_EQ(tree->contentItem({1, 0, 5, 0})->identifier, "g1");
    EXPECT_EQ(tree->contentItem({0, 0, 0})->identifier, "al");
}

// The test expects a container at depth five to be playable while the same kind of node at depth
// four is not, and the depth-five node to count no children.
TEST_F(BrowseTreeTest, AContainerAtDepthFiveIsAlsoPlayable) {
    library->answers["latest"] = items({libraryItem("a", "MusicAlbum", true)});
    library->answers["items:a"] = items({libraryItem("b", "Folder", true)});
    library->answers["items:b"] = items({libraryItem("c", "Folder", true)});
    build();
    ASSERT_EQ(load({0, 0}), std::nullopt);
    ASSERT_EQ(load({0, 0, 0}), std::nullopt);
    ASSERT_EQ(load({0, 0, 0, 0}), std::nullopt);
    const auto deep = tree->contentItem({0, 0, 0, 0, 0});
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->identifier, "c");
    EXPECT_TRUE(deep->container);
    EXPECT_TRUE(deep->playable);
    EXPECT_FALSE(tree->contentItem({0, 0, 0, 0})->playable);
    EXPECT_EQ(tree->numberOfChildItems({0, 0, 0, 0, 0}), 0u) << "never opened";
}

/// Every field of the item, for comparing what the tree shows before and after.
std::string shown(const std::optional<ContentItem>& item) {
    if (!item)
        return "none";
    return item->identifier + "|" + item->title.value_or("-") + "|" + item->subtitle.value_or("-") + "|" +
           (item->container ? "c" : "") + (item->playable ? "p" : "");
}

// Only {0, 0}, {0, 0, 0} and, through counting, {0, 0, 0, 0} are loaded; the paths below run past
// those nodes, past the two servers, past index limits up to the largest 32-bit index, or past the
// deepest node.
TEST_F(BrowseTreeTest, APathPastTheTreeFindsNothingAndChangesNothing) {
    library->answers["latest"] = items({libraryItem("a", "MusicAlbum", true)});
    library->answers["items:a"] = items({libraryItem("b", "Folder", true)});
    build();
    ASSERT_EQ(load({0, 0}), std::nullopt);
    ASSERT_EQ(load({0, 0, 0}), std::nullopt);
    const std::vector<Path> known = {{0}, {1}, {2}, {3}, {0, 0}, {0, 1}, {0, 0, 0}, {0, 0, 0, 0}, {2, 2}, {3, 0}, {3, 1}};
    std::vector<std::string> before;
    for (const auto& path : known)
        before.push_back(shown(tree->contentItem(path)));

    const Path pastTheTree[] = {
        {0, 99},
        {1, 4294967295u},
        {0, 1, 7},
        {3, 2},
        {9},
        {4294967295u},
        {1, 0, 0, 0, 0},
        {0, 0, 0, 0, 0},
        {0, 0, 0, 5},
        {0, 0, 0, 0, 0, 0},
        {2, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& path : pastTheTree) {
        SCOPED_TRACE(::testing::PrintToString(path));
        EXPECT_EQ(tree->contentItem(path), std::nullopt);
        EXPECT_EQ(tree->numberOfChildItems(path), std::nullopt);
        // A path under a known tab fails with kNoNodeError; one under an unknown tab names it, as
        // "Unknown section 4294967295".
        EXPECT_EQ(load(path), path.front() < 4 ? std::string(BrowseTree::kNoNodeError)
                                               : "Unknown section " + std::to_string(path.front()));
    }
    std::vector<std::string> after;
    for (const auto& path : known)
        after.push_back(shown(tree->contentItem(path)));
    EXPECT_EQ(after, before);
    EXPECT_FALSE(tree->contentItem({1})->playable);
    // Drained first so any reload a lookup had queued would have run before the count is read.
    EXPECT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(screen->reloads, 0) << "nothing was loaded for a path past the tree";
}

// Without clients no server is current and loads end at once with nothing filled; counts then read
// 0 and must not reload the screen, or the screen would ask for the count again and again.
TEST_F(BrowseTreeTest, ChildCountsReloadTheScreenOnlyWhenALoadFilledTheNode) {
    library->clients.clear();
    build();
    EXPECT_EQ(tree->currentServerId(), std::nullopt);
    // Without a server the loaders finish at once and fill nothing: a reload here would make the
    // screen ask for the same count again, and again.
    EXPECT_EQ(tree->numberOfChildItems({1}), 0u);
    EXPECT_EQ(tree->numberOfChildItems({2, 0}), 0u);
    EXPECT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(screen->reloads, 0);
    EXPECT_TRUE(library->calls().empty());

    library->clients = {client("s1", "Server A")};
    // Loading the servers tab rereads the clients and makes the only one current.
    ASSERT_EQ(load({3}), std::nullopt) << "the server tab finds the new server";
    EXPECT_EQ(tree->currentServerId(), "s1");
    // Counting starts the load and answers 0 before it ends; the empty answer then fills the node
    // and reloads the screen once, and a second count neither reloads nor asks again, leaving a
    // single favoriteArtists call.
    EXPECT_EQ(tree->numberOfChildItems({2, 0}), 0u) << "counted before the answer";
    EXPECT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(screen->reloads, 1) << "an empty answer still fills the node";
    EXPECT_EQ(tree->numberOfChildItems({2, 0}), 0u);
    EXPECT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(screen->reloads, 1);
    EXPECT_THAT(library->operations(), ElementsAre("favoriteArtists"));
}

// Posting apiClientsDidChange makes the tree reread its clients and reload the screen once; the
// count of {3} is right at once, before any server row is read.
TEST_F(BrowseTreeTest, ASignInFillsTheServersTabAtOnce) {
    library->clients.clear();
    build();
    EXPECT_EQ(tree->numberOfChildItems({3}), 0u);

    library->clients = {client("s1", "Server A")};
    center.post(platform::Notification(std::string(ConnectionManager::apiClientsDidChange), {}));
    EXPECT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(screen->reloads, 1);
    EXPECT_EQ(tree->numberOfChildItems({3}), 1u) << "read before any of its items";
    EXPECT_EQ(tree->currentServerId(), "s1");
    EXPECT_EQ(tree->contentItem({3, 0})->subtitle, "Selected");

    library->clients = {client("s2", "Server B"), client("s1", "Server A")};
    center.post(platform::Notification(std::string(ConnectionManager::apiClientsDidChange), {}));
    EXPECT_TRUE(platform::MainQueue::drain());
    std::string report;
    // After the second post s2 is listed first, so {3, 0} now selects Server B.
    tree->selectServer({3, 0}, [&](std::optional<MessageError> error, std::string text) {
        report = error ? error->errorDescription() : text;
    });
    EXPECT_EQ(report, "Server B Selected");
    EXPECT_EQ(tree->currentServerId(), "s2");
}

// With answers held, the views load for s2 is still pending when s1 is selected; once released it
// ends without error, yet s2's views are not kept for s1.
TEST_F(BrowseTreeTest, ViewsOfAServerNoLongerSelectedAreDropped) {
    library->answers["views"] = items({libraryItem("v1", "CollectionFolder", true, "music")});
    build();
    library->holdAnswers = true;
    bool done = false;
    std::optional<MessageError> error;
    tree->loadChildItems({1}, [&](std::optional<MessageError> failure) {
        done = true;
        error = failure;
    });
    std::string selected;
    tree->selectServer({3, 1}, [&](std::optional<MessageError> error, std::string report) {
        EXPECT_FALSE(error);
        selected = report;
    });
    EXPECT_EQ(selected, "Server A Selected");
    library->release();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return done; }));
    EXPECT_FALSE(error);
    // Counting {1} for s1 starts a second load, itself held; the second release delivers it, so
    // the views show and the calls read s2 then s1.
    EXPECT_EQ(tree->numberOfChildItems({1}), 0u) << "server B's views are not shown for server A";

    library->holdAnswers = false;
    library->release();
    EXPECT_TRUE(platform::MainQueue::drain());
    EXPECT_THAT(childTitles({1}), ElementsAre("Name v1"));
    ASSERT_EQ(library->calls().size(), 2u);
    EXPECT_EQ(library->calls()[0].serverId, "s2");
    EXPECT_EQ(library->calls()[1].serverId, "s1");
}

// No views answer is set: the load fails, nothing is kept, so a second load asks again and the
// screen never reloads.
TEST_F(BrowseTreeTest, EmptyViewsFailAndAreAskedAgain) {
    build();
    EXPECT_EQ(load({1}), "Failed to fetch items");
    EXPECT_EQ(load({1}), "Failed to fetch items");
    EXPECT_THAT(library->operations(), ElementsAre("views", "views"));
    EXPECT_EQ(screen->reloads, 0);
}

TEST_F(BrowseTreeTest, SelectingAServerReportsItsNameRedrawsServersAndEmptiesTheLibrary) {
    library->answers["views"] = items({libraryItem("v1", "CollectionFolder", true, "music")});
    library->answers["latest"] = tracks({"t1"});
    build();
    ASSERT_EQ(load({1}), std::nullopt);
    ASSERT_EQ(load({0, 0}), std::nullopt);

    struct Case {
        Path path;
        std::string report;
        std::string current;
        std::size_t libraryViews;
    };
    // A failed choice keeps the library of the server still current.
    const Case cases[] = {
        {{3, 1}, "Server A Selected", "s1", 0},
        {{3}, "Failed to select server", "s1", 1},
        {{3, 2}, "Failed to select server", "s1", 1},
        {{3, 99}, "Failed to select server", "s1", 1},
        {{0, 1}, "Failed to select server", "s1", 1},
        {{3, 0}, "Server B Selected", "s2", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.path));
        std::string report;
        bool failed = false;
        tree->selectServer(c.path, [&](std::optional<MessageError> error, std::string text) {
            failed = error.has_value();
            report = error ? error->errorDescription() : text;
        });
        EXPECT_EQ(report, c.report);
        EXPECT_EQ(failed, c.report == "Failed to select server") << "a selection is a success";
        EXPECT_EQ(tree->currentServerId(), c.current);
        for (std::uint32_t i = 0; i < 2; ++i) {
            const auto server = tree->contentItem({3, i});
            const bool current = server->identifier == c.current;
            EXPECT_EQ(server->subtitle, current ? "Selected" : "Select Server");
            // Exactly the server rows other than the current one are playable.
            EXPECT_EQ(server->playable, !current);
        }
        EXPECT_EQ(tree->numberOfChildItems({1}), c.libraryViews) << "the library tab is emptied on a change only";
        EXPECT_TRUE(platform::MainQueue::drain());
    }
    // A server change leaves the suggestions already loaded in place.
    EXPECT_EQ(childTitles({0, 0}), std::vector<std::string>{"Name t1"}) << "suggestions stay";
}

TEST_F(BrowseTreeTest, ItemsForPlaybackOfContainersAndSongs) {
    library->answers["latest"] = items({libraryItem("al", "MusicAlbum", true), libraryItem("lt", "Audio")});
    library->answers["items:al"] = tracks({"t1", "t2", "t3", "t4", "t5"});
    library->answers["audio:al"] = tracks({"t5", "t4", "t3", "t2", "t1"});
    library->answers["views"] = items({libraryItem("v4", "CollectionFolder", true, "playlists")});
    library->answers["items:v4"] = items({libraryItem("pl", "Playlist", true)});
    library->answers["items:pl"] = tracks({"p1", "p2"});
    library->answers["audio:pl"] = tracks({"p1", "p2"});
    build();
    // Loads the album under Latest and the playlist under the playlists view, so both have
    // children on screen.
    for (const Path& path : {Path{0, 0}, Path{0, 0, 0}, Path{1}, Path{1, 0}, Path{1, 0, 0}})
        ASSERT_EQ(load(path), std::nullopt);

    struct Case {
        const char* name;
        Path path;
        std::vector<std::string> played;
        std::size_t start;
        std::optional<std::string> parentAsked;
        std::optional<std::string> sortBy;
    };
    // The album lists t1 to t5 on screen but its audio answer runs t5 to t1, so the fourth row,
    // t4, starts at index 1 of the answer; a playlist sorts by nothing so its order stays; the
    // song lt, whose parent is the fixed node, gets no answer and plays alone; a fixed node and a
    // path to nothing play nothing, and only the latter asks nothing.
    const Case cases[] = {
        {"an album plays its audio from the start", {0, 0, 0}, {"t5", "t4", "t3", "t2", "t1"}, 0, "al",
         "ParentIndexNumber,IndexNumber"},
        {"a song starts where the answer has it, not at its place on the screen", {0, 0, 0, 3},
         {"t5", "t4", "t3", "t2", "t1"}, 1, "al", "ParentIndexNumber,IndexNumber"},
        {"a playlist song keeps the playlist's order", {1, 0, 0, 1}, {"p1", "p2"}, 1, "pl", ""},
        {"a song whose siblings cannot be fetched plays alone", {0, 0, 1}, {"lt"}, 0, "suggestions.latest",
         "ParentIndexNumber,IndexNumber"},
        {"a fixed node has nothing of its own", {0, 1}, {}, 0, "suggestions.recent", "ParentIndexNumber,IndexNumber"},
        {"a path to nothing", {0, 0, 0, 9}, {}, 0, std::nullopt, std::nullopt},
        {"a root tab", {0}, {}, 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        library->clearCalls();
        const auto played = play(c.path);
        EXPECT_EQ(ids(played.items), c.played);
        EXPECT_EQ(played.start, c.start);
        if (!c.parentAsked) {
            EXPECT_TRUE(library->calls().empty());
            continue;
        }
        const auto calls = library->calls();
        ASSERT_EQ(calls.size(), 1u);
        const auto& call = calls.front();
        EXPECT_EQ(call.parentId, c.parentAsked);
        EXPECT_EQ(call.type, LibrarySubsectionType::folders);
        // Every playback asks for audio items of the parent, recursively, with the sort shown in
        // the row.
        EXPECT_EQ(call.query, (MediaSource::Query{{"MediaTypes", "Audio"}, {"Recursive", "true"}, {"SortBy", *c.sortBy}}));
    }
}

TEST_F(BrowseTreeTest, WithoutAServerNothingIsPlayed) {
    library->clients.clear();
    build();
    // The answer exists, yet without a current server nothing is asked and no list is given.
    library->answers["items:suggestions.latest"] = tracks({"t1"});
    const auto played = play({0, 0});
    EXPECT_EQ(played.items, std::nullopt);
    EXPECT_EQ(played.start, 0u);
    EXPECT_TRUE(library->calls().empty());
}

// The favourites notification is posted from another thread; the tree must pick it up on the main
// queue, and the first call marks its arrival before the queue is drained.
TEST_F(BrowseTreeTest, AFavouriteChangeReloadsOnlyTheFavouriteSongs) {
    library->answers["favoriteArtists"] = items({libraryItem("ar", "MusicArtist")});
    build();
    ASSERT_EQ(load({2, 0}), std::nullopt);
    library->answers["favoriteSongs"] = tracks({"f1", "f2"});
    library->answers["favoriteArtists"] = {};
    library->clearCalls();
    // Posted from another thread, as the favourites manager does.
    std::thread([this] { center.post(platform::Notification(std::string(ItemFavoritesManager::itemFavoritesDidChange))); }).join();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !library->calls().empty(); }));
    EXPECT_TRUE(platform::MainQueue::drain());
    // Only the favourite songs are asked again; the favourite artists keep their earlier row
    // although the answer for them is now empty.
    EXPECT_THAT(library->operations(), ElementsAre("favoriteSongs"));
    EXPECT_EQ(tree->numberOfChildItems({2, 2}), 2u);
    EXPECT_THAT(childTitles({2, 0}), ElementsAre("Name ar"));
    EXPECT_EQ(tree->contentItem({2, 2, 1})->identifier, "s1/f2");
}

} // namespace
} // namespace quro::testing
