/*
 * Tests the voice play-media path against a fake server. PlayMediaIntentHandler resolves a spoken
 * search into items. AppIntentHandler turns chosen items into one video request or one music queue
 * on a PlaybackIntentDelegate. PlaybackIntentHandler hands videos to the page, VoiceIntentReceiver
 * holds requests until the page has loaded, and SuggestionHistory writes donated items to a file.
 * The VoiceTest fixture points one stored server at the fake server, and `resolve` pumps the main
 * queue until the asynchronous answer arrives. Most tests count server requests to prove that
 * nothing extra was sent.
 */
#include "companions/AppIntentHandler.h"
#include "companions/PlayMediaIntentHandler.h"
#include "companions/PlaybackIntentHandler.h"
#include "companions/SuggestionHistory.h"
#include "companions/VoiceIntentReceiver.h"
#include "platform/MainQueue.h"
#include "support/ConnectionManagerTesting.h"
#include "support/RecordingPage.h"
#include "webhost/MyMainViewController.h"
#include "VoiceLibraryRoutes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace quro::testing {
namespace {

using Status = PlayMediaIntentHandler::ResolutionStatus;
using Response = PlayMediaIntentHandler::Response;

// Goes into the stored credentials, and the suggestion history test later checks that this text
// never reaches the history file.
constexpr const char* kVoiceToken = "voice-secret-token";

MediaSearch searchFor(MediaKind kind, std::optional<std::string> name) {
    MediaSearch search;
    search.mediaType = kind;
    search.mediaName = std::move(name);
    return search;
}

std::string queryValue(const std::string& query, const std::string& name) {
    const auto start = query.find(name + "=");
    if (start == std::string::npos)
        return "<none>";
    const auto end = query.find('&', start);
    // The length `end - start - name.size() - 1` counts only the characters between '=' and the
    // next '&'.
    return query.substr(start + name.size() + 1, end == std::string::npos ? std::string::npos : end - start - name.size() - 1);
}

class VoiceTest : public ConnectionManagerTesting {
protected:
    // The voice library routes are added in the constructor, so every search the handler sends has
    // a reply before any test runs.
    VoiceTest() { addVoiceLibraryRoutes(server); }

    // Stores one server "srv-1" with the token, the fake server's base URL as its local address
    // and user "user-1". The manager already exists by then, so the tests show it picks up
    // credentials stored after it started.
    void signIn() {
        storeCredentials(credentialsText({serverJson("srv-1", std::string(kVoiceToken),
                                                     {{"LocalAddress", server.baseUrl()}, {"UserId", "user-1"}})}));
    }

    // Starts the asynchronous `resolveMediaItems`, then pumps the main queue until the callback
    // has stored an answer. The mutex guards `answer` because the callback may run on another
    // thread. If `runUntil` gives up, a failure is recorded and a default Resolution is returned
    // so the caller's checks still run.
    PlayMediaIntentHandler::Resolution resolve(const PlayMediaIntent& intent) {
        std::optional<PlayMediaIntentHandler::Resolution> answer;
        std::mutex mutex;
        handler.resolveMediaItems(intent, [&](PlayMediaIntentHandler::Resolution resolution) {
            std::lock_guard lock(mutex);
            answer = std::move(resolution);
        });
        EXPECT_TRUE(platform::MainQueue::runUntil([&] {
            std::lock_guard lock(mutex);
            return answer.has_value();
        }));
        return answer.value_or(PlayMediaIntentHandler::Resolution{});
    }

    FakeQuroServer server;
    std::shared_ptr<ConnectionManager> connections = makeManager();
    // Declared after `connections`, so the handler is built from the manager that was already
    // created.
    PlayMediaIntentHandler handler{connections};
};

// With no credentials stored, resolution stops at loginRequired before any request is sent.
TEST_F(VoiceTest, WithoutASignedInServerLoginIsRequired) {
    PlayMediaIntent intent;
    intent.mediaSearch = searchFor(MediaKind::song, "One");
    EXPECT_EQ(resolve(intent).status, Status::loginRequired);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(VoiceTest, SearchesByKindAgainstTheServerKeptInTheSharedKeychain) {
    // Stored after the manager started, as for a fresh process that has no servers yet.
    signIn();
    // Song, album and movie searches all go to the items path and get the same three fake items
    // back, so only IncludeItemTypes tells them apart, with a limit of 16. An artist search uses
    // the artists path, sends no item types and has a limit of 1. Each identifier is the server id
    // and the item id joined by '/'.
    const struct {
        const char* name;
        MediaSearch search;
        const char* path;
        const char* itemTypes;
        const char* limit;
        std::vector<std::string> identifiers;
        std::vector<MediaKind> kinds;
    } cases[] = {
        {"song", searchFor(MediaKind::song, "One"), kVoiceItemsPath, "Audio", "16",
         {"srv-1/song-1", "srv-1/album-1", "srv-1/movie-1"}, {MediaKind::song, MediaKind::album, MediaKind::movie}},
        {"album", searchFor(MediaKind::album, "One"), kVoiceItemsPath, "MusicAlbum", "16",
         {"srv-1/song-1", "srv-1/album-1", "srv-1/movie-1"}, {MediaKind::song, MediaKind::album, MediaKind::movie}},
        {"movie", searchFor(MediaKind::movie, "One"), kVoiceItemsPath, "Video,Movie", "16",
         {"srv-1/song-1", "srv-1/album-1", "srv-1/movie-1"}, {MediaKind::song, MediaKind::album, MediaKind::movie}},
        {"artist", searchFor(MediaKind::artist, "One"), kVoiceArtistsPath, "<none>", "1", {"srv-1/artist-1"},
         {MediaKind::artist}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Taking the count before each case lets the check below require exactly one new request
        // per case.
        const auto before = server.requestCount();
        PlayMediaIntent intent;
        intent.mediaSearch = test.search;
        const auto resolution = resolve(intent);
        ASSERT_EQ(resolution.status, Status::success);
        std::vector<std::string> identifiers;
        std::vector<MediaKind> kinds;
        for (const auto& item : resolution.items) {
            identifiers.push_back(item.identifier);
            kinds.push_back(item.type);
        }
        EXPECT_EQ(identifiers, test.identifiers);
        EXPECT_EQ(kinds, test.kinds);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().path, test.path);
        EXPECT_EQ(queryValue(requests.back().query, "IncludeItemTypes"), test.itemTypes);
        EXPECT_EQ(queryValue(requests.back().query, "Limit"), test.limit);
        EXPECT_EQ(queryValue(requests.back().query, "SearchTerm"), "One");
    }
}

TEST_F(VoiceTest, AnUnknownKindSearchesItemsAlbumsAndOneArtist) {
    signIn();
    PlayMediaIntent intent;
    intent.mediaSearch = searchFor(MediaKind::unknown, "One");
    const auto resolution = resolve(intent);
    ASSERT_EQ(resolution.status, Status::success);
    // Seven items are three from the items search, three from the album search and one artist,
    // which match the three requests counted below.
    EXPECT_EQ(resolution.items.size(), 7u);
    EXPECT_EQ(server.requestCount(), 3u);

    // Nothing to search for, or a kind the assistant has no search for: unsupported, nothing sent.
    for (const auto& search : {searchFor(MediaKind::song, std::nullopt), searchFor(MediaKind::unknown, std::nullopt)}) {
        PlayMediaIntent nameless;
        nameless.mediaSearch = search;
        EXPECT_EQ(resolve(nameless).status, Status::unsupported);
    }
    // An intent with no media search at all is also unsupported.
    EXPECT_EQ(resolve(PlayMediaIntent{}).status, Status::unsupported);
    EXPECT_EQ(server.requestCount(), 3u);
}

// Builds an items reply of `count` Audio entries with ids s0 to s(count-1). For example,
// manySongs(2) gives two entries, "s0" and "s1", and a TotalRecordCount of 2.
std::string manySongs(int count) {
    std::string body = R"({"Items":[)";
    for (int i = 0; i < count; ++i)
        body += std::string(i ? "," : "") + R"({"Id":"s)" + std::to_string(i) + R"(","ServerId":"srv-1","Name":"S","Type":"Audio"})";
    return body + R"(],"TotalRecordCount":)" + std::to_string(count) + "}";
}

TEST_F(VoiceTest, ASilentServerIsToldFromNoMatchAndAWrongAnswerAndAnswersAreCutAtTheLimit) {
    signIn();
    struct Case {
        const char* name;
        MediaSearch search;
        FakeReply items;
        FakeReply artists;
        Status status;
        std::size_t count;
    };
    // A dropped song reply gives noAnswer. An unknown-kind search whose items reply is a 503 and
    // whose artists reply is dropped also gives noAnswer, while a 502 with a "null" artists body
    // gives badAnswer. Error statuses, HTML and JSON of the wrong shape give badAnswer, and empty
    // lists give unsupported. Large replies are cut to 50 random songs, 16 items, 1 artist, or 16
    // + 16 + 1 for an unknown kind.
    const Case cases[] = {
        {"a song search the server drops", searchFor(MediaKind::song, "One"), FakeReply(200, manySongs(3)).dropping(),
         FakeReply(200, manySongs(1)), Status::noAnswer, 0},
        {"a search of every kind no part answers", searchFor(MediaKind::unknown, "One"), FakeReply(503),
         FakeReply(200, manySongs(1)).dropping(), Status::noAnswer, 0},
        {"no match", searchFor(MediaKind::song, "One"), FakeReply(200, manySongs(0)), FakeReply(200, manySongs(0)),
         Status::unsupported, 0},
        {"a song search answered with a 500", searchFor(MediaKind::song, "One"), FakeReply(500, "oops"),
         FakeReply(200, manySongs(1)), Status::badAnswer, 0},
        {"a song search answered with a page", searchFor(MediaKind::song, "One"),
         FakeReply(200, "<html><body>Sign in</body></html>"), FakeReply(200, manySongs(1)), Status::badAnswer, 0},
        {"an artist search answered with JSON of another shape", searchFor(MediaKind::artist, "One"),
         FakeReply(200, manySongs(1)), FakeReply(200, R"({"Items":"none"})"), Status::badAnswer, 0},
        {"random songs answered with a list instead of an object", searchFor(MediaKind::music, std::nullopt),
         FakeReply(200, "[]"), FakeReply(200, manySongs(0)), Status::badAnswer, 0},
        {"a search of every kind every part answers wrongly", searchFor(MediaKind::unknown, "One"), FakeReply(502),
         FakeReply(200, "null"), Status::badAnswer, 0},
        {"50 random songs", searchFor(MediaKind::music, std::nullopt), FakeReply(200, manySongs(2000)),
         FakeReply(200, manySongs(0)), Status::success, 50},
        {"16 songs", searchFor(MediaKind::song, "One"), FakeReply(200, manySongs(2000)), FakeReply(200, manySongs(0)),
         Status::success, 16},
        {"one artist", searchFor(MediaKind::artist, "One"), FakeReply(200, manySongs(0)), FakeReply(200, manySongs(40)),
         Status::success, 1},
        {"items, albums and one artist", searchFor(MediaKind::unknown, "One"), FakeReply(200, manySongs(2000)),
         FakeReply(200, manySongs(40)), Status::success, 16 + 16 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Routes are replaced in every case, so each search sees only that case's replies.
        server.route("GET", kVoiceItemsPath, c.items);
        server.route("GET", kVoiceArtistsPath, c.artists);
        PlayMediaIntent intent;
        intent.mediaSearch = c.search;
        const auto resolution = resolve(intent);
        EXPECT_EQ(resolution.status, c.status);
        EXPECT_EQ(resolution.items.size(), c.count);
        // A reason must be present exactly when the status is badAnswer, and absent for every
        // other status.
        EXPECT_EQ(resolution.reason.empty(), c.status != Status::badAnswer) << resolution.reason;
    }
}

// Needs no server or sign-in: a list of songs is handled in the app, and adding a movie anywhere
// in the list turns the response into continueInApp.
TEST_F(VoiceTest, MoviesContinueInTheApplicationAndTheRestIsHandledThere) {
    PlayMediaIntent intent;
    intent.mediaItems = {{"srv-1/song-1", MediaKind::song, std::nullopt}};
    EXPECT_EQ(handler.handlePlayMedia(intent), Response::handleInApp);
    intent.mediaItems.push_back({"srv-1/movie-1", MediaKind::movie, std::nullopt});
    EXPECT_EQ(handler.handlePlayMedia(intent), Response::continueInApp);
}

/// Records what the application side asked to play.
class RecordingPlayback : public PlaybackIntentDelegate {
public:
    // Records the call as "video <server> <item>" and returns `videoTaken`, so a case can make the
    // application refuse the movie.
    bool playVideo(const std::string& serverId, const std::string& itemId) override {
        std::lock_guard lock(mutex);
        calls.push_back("video " + serverId + " " + itemId);
        return videoTaken;
    }
    // Records the queued ids in order and completes with true at once.
    void playMusicQueue(const std::shared_ptr<ApiClient>&, const std::vector<std::shared_ptr<BaseItemDto>>& items,
                        std::function<void(bool)> completion) override {
        std::string ids;
        for (const auto& item : items)
            ids += " " + item->Id;
        {
            std::lock_guard lock(mutex);
            calls.push_back("queue" + ids);
        }
        completion(true);
    }
    // Guards `calls` because the delegate may be called off the test thread.
    std::mutex mutex;
    std::vector<std::string> calls;
    bool videoTaken = true;
};

// A movie goes straight to playVideo without any request, and a refused movie gives failure. A
// single song is fetched from the user's item path. Artists are queued through an items search
// filtered by every artist id, with the album ignored, and several albums queue only the first
// through ParentId. The fake items reply always fills the queue with song-1, album-1 and movie-1.
TEST_F(VoiceTest, TheApplicationPlaysWhatTheItemsAskFor) {
    signIn();
    connections->credentialsManager()->loadCredentials();
    const struct {
        const char* name;
        std::vector<PlayMediaItem> items;
        std::string call;
        std::string requestPath;
        std::string filter;
        bool videoTaken = true;
        Response answer = Response::success;
    } cases[] = {
        {"a song, then a movie: only the movie",
         {{"srv-1/song-1", MediaKind::song, {}}, {"srv-1/movie-1", MediaKind::movie, {}}},
         "video srv-1 movie-1", "", ""},
        {"a movie the application refuses: a failure", {{"srv-1/movie-1", MediaKind::movie, {}}}, "video srv-1 movie-1",
         "", "", false, Response::failure},
        {"one song: that item", {{"srv-1/song-1", MediaKind::song, {}}}, "queue song-1",
         "/quro/Users/user-1/Items/song-1", ""},
        {"two artists and an album: the artists",
         {{"srv-1/a1", MediaKind::artist, {}}, {"srv-1/alb", MediaKind::album, {}}, {"srv-1/a2", MediaKind::artist, {}}},
         "queue song-1 album-1 movie-1", kVoiceItemsPath, "ArtistIds=a1,a2"},
        {"albums: the first", {{"srv-1/alb1", MediaKind::album, {}}, {"srv-1/alb2", MediaKind::album, {}}},
         "queue song-1 album-1 movie-1", kVoiceItemsPath, "ParentId=alb1"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto playback = std::make_shared<RecordingPlayback>();
        playback->videoTaken = test.videoTaken;
        AppIntentHandler app(playback, connections);
        std::optional<Response> answer;
        std::mutex mutex;
        const auto before = server.requestCount();
        PlayMediaIntent intent;
        intent.mediaItems = test.items;
        app.handleIntent(intent, [&](Response response) {
            std::lock_guard lock(mutex);
            answer = response;
        });
        ASSERT_TRUE(platform::MainQueue::runUntil([&] {
            std::lock_guard lock(mutex);
            return answer.has_value();
        }));
        EXPECT_EQ(*answer, test.answer);
        // Each case must make exactly one call on the delegate.
        EXPECT_EQ(playback->calls, std::vector<std::string>{test.call});
        // An empty request path means the case must not send any request.
        if (test.requestPath.empty()) {
            EXPECT_EQ(server.requestCount(), before);
        } else {
            ASSERT_GT(server.requestCount(), before);
            EXPECT_EQ(server.requests().back().path, test.requestPath);
            EXPECT_NE(server.requests().back().query.find(test.filter), std::string::npos)
                << server.requests().back().query;
        }
    }
}

// Ids with brackets, spaces, quotes, newlines or non-ASCII letters, and the empty id, fail
// isPlainItemId, and playVideo then returns false without running any script. An accepted id is
// written into a JSON "ids" array, and a quote in the server id appears as \' in the script.
// Without a page, playVideo returns false.
TEST(PlaybackIntentHandler, AMovieIdThatIsNotPlainNeverReachesThePage) {
    const auto page = std::make_shared<RecordingPage>();
    PlaybackIntentHandler handler({}, page);
    for (const std::string id : {"1]});alert(document.cookie);//", "a b", "", "abc'", "id\n", "ä"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(PlaybackIntentHandler::isPlainItemId(id));
        EXPECT_FALSE(handler.playVideo("srv-1", id)) << "a refused id is reported";
    }
    EXPECT_TRUE(page->scripts().empty());

    EXPECT_TRUE(handler.playVideo("srv'1", "Movie_1-a"));
    ASSERT_EQ(page->scripts().size(), 1u);
    const auto script = page->scripts()[0];
    EXPECT_NE(script.find(R"("ids":["Movie_1-a"])"), std::string::npos) << script;
    EXPECT_NE(script.find(R"("serverId":"srv\'1")"), std::string::npos) << script;
    EXPECT_FALSE(PlaybackIntentHandler({}, {}).playVideo("srv-1", "Movie_1-a")) << "no page: nothing was handed over";
}

// The completion is checked with no main-queue pumping, so it must have run synchronously with
// false.
TEST(PlaybackIntentHandler, WithoutAPlaybackManagerTheQueueFailsAtOnce) {
    PlaybackIntentHandler handler({}, {});
    std::optional<bool> started;
    handler.playMusicQueue(nullptr, {}, [&](bool success) { started = success; });
    EXPECT_EQ(started, false);
}

// Before the page-loaded notification, a later valid request replaces an earlier one. A "podcast"
// item and text that is not JSON are dropped and do not displace the request already held, so only
// "second" runs when the page loads. After that, each request is handled at once.
TEST_F(VoiceTest, ARequestWaitsForThePageAndALaterOneReplacesIt) {
    std::vector<std::string> handled;
    VoiceIntentReceiver receiver([&](const PlayMediaIntent& intent) { handled.push_back(intent.mediaItems[0].identifier); },
                                 &center);
    receiver.receive(R"({"mediaItems":[{"identifier":"srv-1/first","type":"song"}]})");
    receiver.receive(R"({"mediaItems":[{"identifier":"srv-1/second","type":"song"}]})");
    receiver.receive(R"({"mediaItems":[{"identifier":"srv-1/x","type":"podcast"}]})");
    receiver.receive("not json");
    EXPECT_TRUE(handled.empty());
    center.post(platform::Notification(std::string(kApphostLoadedNotification)));
    EXPECT_EQ(handled, std::vector<std::string>{"srv-1/second"});
    receiver.receive(R"({"mediaItems":[{"identifier":"srv-1/third","type":"movie"}]})");
    EXPECT_EQ(handled, (std::vector<std::string>{"srv-1/second", "srv-1/third"}));
    EXPECT_TRUE(logs.sink().contains("Dropped a play-media request that does not read"));
}

TEST_F(VoiceTest, TheSuggestionHistoryKeepsNoAddressOrToken) {
    signIn();
    connections->credentialsManager()->loadCredentials();
    auto item = std::make_shared<BaseItemDto>();
    item->Id = "song-1";
    item->ServerId = "srv-1";
    item->Name = "Song One";
    item->Type = "Audio";
    // An image tag is set so the "http" check below also covers any image address the history
    // might build from it.
    item->ImageTags = std::map<std::string, std::string>{{"Primary", "tag-1"}};
    item->Artists = std::vector<std::string>{"Artist One"};
    const auto file = dataRoot.path() / "Suggestions" / "history.json";
    SuggestionHistory history(file);
    history.donate(item);
    // Donating the same item twice writes two entries, so repeats are not merged.
    history.donate(item);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const auto entries = json::parse(text.str());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["identifier"], "srv-1/song-1");
    EXPECT_EQ(entries[0]["artist"], "Artist One");
    EXPECT_EQ(text.str().find(kVoiceToken), std::string::npos);
    EXPECT_EQ(text.str().find("http"), std::string::npos);
}

} // namespace
} // namespace quro::testing
