/*
 * Checks RemoteControls against fakes: FakeMediaControls records each published state and exposes
 * the desktop's handlers, NotingPlayer stands in for the native player, and PendingLoads keeps
 * artwork loads for a test to complete by hand. Each test feeds page sessions (directly or through
 * MediaSessionMessageHandler) or player events, then reads shown->last() or where the commands
 * went. Because postToMain runs work inline, each effect is visible right after its call. The last
 * tests cover platform::positionAfter and isSeek, then NowPlayingArtwork's local path rules, cache
 * names, remote fetches and size limit against a fake server.
 */
#include "playback/RemoteControls.h"

#include "QuroKitModel/MediaItem.h"
#include "playback/NowPlayingArtwork.h"
#include "playback/RemotePlayer.h"
#include "platform/MainQueue.h"
#include "support/FakeMediaControls.h"
#include "support/FakeQuroServer.h"
#include "support/OversizedBody.h"
#include "support/FakePlayer.h"
#include "support/FakeSystemVolume.h"
#include "support/RecordingPage.h"
#include "support/TestDataRoot.h"
#include "webhost/MediaSessionMessageHandler.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>

namespace quro {
namespace {

using platform::MediaControls;
using platform::PlaybackStatus;
using testing::FakeMediaControls;
using testing::FakeMediaControlsRecord;

/// A player that also notes the shuffle and repeat requests.
struct NotingPlayer : testing::FakePlayer {
    // Shuffle and repeat requests, in the order they arrived, as readable words.
    std::vector<std::string> requests;
    void setShuffleOn(bool on) override { requests.push_back(on ? "shuffle on" : "shuffle off"); }
    void setRepeatMode(const std::string& mode) override { requests.push_back("repeat " + mode); }
    /// What the native player tells its listeners as the current entry's file starts.
    void fileWillStartFor(PlayerEventDelegate& listener) { listener.fileWillStart(currentMediaItem(), std::nullopt); }
};

/// Artwork loads that a test completes by hand.
struct PendingLoads {
    // Loads are kept with their URLs in call order. Nothing completes until a test calls a
    // completion, so a test can choose the order of arrival.
    std::vector<std::pair<std::string, std::function<void(std::optional<std::string>)>>> loads;
    RemoteControls::ArtworkLoader loader() {
        // Captures this; PendingLoads is a fixture member, so it outlives every controls object
        // the fixture makes.
        return [this](const std::string& url, std::function<void(std::optional<std::string>)> completion) {
            loads.emplace_back(url, std::move(completion));
        };
    }
};

// The default empty cover makes the controls start no artwork load.
std::shared_ptr<MediaItem> item(const std::string& id, const std::string& cover = "") {
    return std::make_shared<MediaItem>("/music/" + id + ".mp3", "Title " + id, "Album", "Artist", cover, "server-1", id,
                                       "playlist-" + id);
}

struct RemoteControlsTest : ::testing::Test {
    std::shared_ptr<FakeMediaControlsRecord> shown = std::make_shared<FakeMediaControlsRecord>();
    PendingLoads artwork;
    std::vector<std::string> favourites;
    std::shared_ptr<NotingPlayer> player = std::make_shared<NotingPlayer>();

    std::shared_ptr<RemoteControls> make(bool desktopOffersCarCommands = false,
                                         std::shared_ptr<WebViewMessageDelegate> page = nullptr) {
        RemoteControls::Dependencies dependencies;
        dependencies.page = page;
        dependencies.makeControls = FakeMediaControls::factory(shown);
        dependencies.loadImage = artwork.loader();
        // Runs the work at once instead of posting it, so the tests need no main loop.
        dependencies.postToMain = [](std::function<void()> work) { work(); };
        // Notes "is server/id" and answers true, so an item whose like state is looked up shows as
        // liked.
        dependencies.isFavorite = [this](const std::string& server, const std::string& id,
                                         RemoteControls::FavoriteCompletion completion) {
            favourites.push_back("is " + server + "/" + id);
            completion(true);
        };
        // Notes set or unset, then reports the requested value as the new state.
        dependencies.setFavorite = [this](const std::string& server, const std::string& id, bool favourite,
                                          RemoteControls::FavoriteCompletion completion) {
            favourites.push_back(std::string(favourite ? "set " : "unset ") + server + "/" + id);
            completion(favourite);
        };
        dependencies.desktopOffersCarCommands = desktopOffersCarCommands;
        auto controls = RemoteControls::make(std::move(dependencies));
        controls->setPlayer(player);
        return controls;
    }

    // duration and currentTime are in milliseconds (215999 and 1999), so the microsecond
    // conversion can be checked. An empty cover is sent as JSON null.
    static MediaSessionUpdate session(const std::string& cover = "", bool paused = false) {
        return MediaSessionMessageHandler::updateFromBody(json::parse(
            R"({"artist":"Band","title":"Song","album":"Record","duration":215999,"currentTime":1999,"paused":)" +
            std::string(paused ? "true" : "false") + R"(,"coverUrl":)" + (cover.empty() ? "null" : "\"" + cover + "\"") +
            "}"));
    }
};

TEST_F(RemoteControlsTest, ThePageSessionShowsItsTimesToTheMillisecondAndItsPauseState) {
    auto controls = make();
    controls->updateMediaSession(session());
    const auto info = controls->nowPlaying();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->durationMs, 215999);
    EXPECT_EQ(info->elapsedMs, 1999);
    EXPECT_EQ(info->rate, 1.0);
    EXPECT_FALSE(info->queueIndex);
    const auto& state = shown->last();
    ASSERT_TRUE(state.nowPlaying);
    EXPECT_EQ(state.nowPlaying->title, "Song");
    EXPECT_EQ(state.nowPlaying->album, "Record");
    EXPECT_EQ(state.nowPlaying->artist, "Band");
    // Times are multiplied by 1000 without rounding to seconds: 215999 ms → 215999000 µs, 1999 ms
    // → 1999000 µs.
    EXPECT_EQ(state.nowPlaying->lengthUs, 215'999'000);
    EXPECT_EQ(state.positionUs, 1'999'000);
    EXPECT_EQ(state.status, PlaybackStatus::playing);
    EXPECT_TRUE(state.canPlay && state.canPause && state.canGoNext && state.canGoPrevious && state.canSeek);

    controls->updateMediaSession(session("", true));
    EXPECT_EQ(shown->last().status, PlaybackStatus::paused);
    // The rate reads 1.0 while playing and 0.0 once the session is paused.
    EXPECT_EQ(controls->nowPlaying()->rate, 0.0);
    EXPECT_TRUE(controls->paused());
}

TEST_F(RemoteControlsTest, AMissingArtistOrTitleStillShowsTheSession) {
    auto controls = make();
    // A numeric artist is not taken as text, a missing title shows as "", and a paused value of 1
    // counts as paused.
    controls->updateMediaSession(MediaSessionMessageHandler::updateFromBody(json::parse(R"({"artist":3,"paused":1})")));
    ASSERT_TRUE(shown->last().nowPlaying);
    EXPECT_EQ(shown->last().nowPlaying->artist, std::nullopt);
    EXPECT_EQ(shown->last().nowPlaying->title, "");
    EXPECT_EQ(shown->last().status, PlaybackStatus::paused);
}

TEST_F(RemoteControlsTest, ThePagesMessagesShowAndHideItsSession) {
    auto controls = make();
    MediaSessionMessageHandler handler(controls);
    handler.userContentController(ScriptMessage{"updateMediaSession", json::parse(R"({"title":"Song","paused":false})"), ""});
    ASSERT_TRUE(shown->last().nowPlaying);
    EXPECT_EQ(shown->last().nowPlaying->title, "Song");
    // Hiding clears the shown item and disables the commands until the page sends another session.
    handler.userContentController(ScriptMessage{"hideMediaSession", json::Value(), ""});
    EXPECT_FALSE(shown->last().nowPlaying);
    EXPECT_FALSE(shown->last().canPlay);
    handler.userContentController(ScriptMessage{"updateMediaSession", json::parse(R"({"title":"Again"})"), ""});
    EXPECT_TRUE(shown->last().canPlay) << "a new session installs the commands again";
}

TEST_F(RemoteControlsTest, ANullCoverLoadsNothingAndTheSameCoverIsNotLoadedTwice) {
    auto controls = make();
    controls->updateMediaSession(session());
    EXPECT_TRUE(artwork.loads.empty());
    EXPECT_FALSE(shown->last().nowPlaying->artUrl);

    controls->updateMediaSession(session("https://server/Items/1/Images/Primary?api_key=SECRET"));
    ASSERT_EQ(artwork.loads.size(), 1u);
    // Completing the load swaps the remote address for the cached file URL.
    artwork.loads[0].second("file:///data/Library/Caches/artwork/1.image");
    EXPECT_EQ(shown->last().nowPlaying->artUrl, "file:///data/Library/Caches/artwork/1.image");

    // The same cover URL again starts no second load and keeps the file already shown.
    controls->updateMediaSession(session("https://server/Items/1/Images/Primary?api_key=SECRET"));
    EXPECT_EQ(artwork.loads.size(), 1u);
    EXPECT_EQ(shown->last().nowPlaying->artUrl, "file:///data/Library/Caches/artwork/1.image");
}

TEST_F(RemoteControlsTest, AnArtworkThatArrivesAfterTheCoverChangedIsNotShown) {
    auto controls = make();
    controls->updateMediaSession(session("https://server/a.jpg"));
    controls->updateMediaSession(session("https://server/b.jpg"));
    ASSERT_EQ(artwork.loads.size(), 2u);
    // The loads complete in reverse. The late answer for a.jpg is dropped because b.jpg is now the
    // cover.
    artwork.loads[1].second("file:///b.image");
    artwork.loads[0].second("file:///a.image");
    EXPECT_EQ(shown->last().nowPlaying->artUrl, "file:///b.image");
    EXPECT_EQ(controls->nowPlaying()->artwork, "file:///b.image");
}

TEST_F(RemoteControlsTest, TheDesktopsCommandsReachTheCurrentPlayerWhileInstalled) {
    auto controls = make();
    player->queue = {item("1"), item("2")};
    player->fileWillStartFor(*controls);
    auto& handlers = shown->handlers;
    handlers.command(MediaControls::Command::pause);
    EXPECT_FALSE(player->playing);
    // playPause after a pause toggles back to playing.
    handlers.command(MediaControls::Command::playPause);
    EXPECT_TRUE(player->playing);
    handlers.command(MediaControls::Command::next);
    EXPECT_EQ(player->playlistIndex, 1);
    handlers.command(MediaControls::Command::previous);
    EXPECT_EQ(player->playlistIndex, 0);
    // The desktop speaks microseconds: 42'500'000 µs becomes 42'500 ms, and a seek of -10'000'000
    // µs then lands at 32'500 ms.
    handlers.setPosition(shown->last().nowPlaying->trackId, 42'500'000);
    EXPECT_EQ(player->positionMs, 42'500);
    handlers.seek(-10'000'000);
    EXPECT_EQ(player->positionMs, 32'500);

    // After the hide, the handlers reach nothing: the index and position below are unchanged.
    controls->hideMediaSession();
    EXPECT_FALSE(shown->last().canPlay);
    EXPECT_FALSE(shown->last().nowPlaying);
    handlers.command(MediaControls::Command::next);
    handlers.seek(5'000'000);
    EXPECT_EQ(player->playlistIndex, 0);
    EXPECT_EQ(player->positionMs, 32'500);
}

TEST_F(RemoteControlsTest, TheCommandsReachThePagePlayerAsItsRemoteEvents) {
    auto page = std::make_shared<testing::RecordingPage>();
    auto pagePlayer = std::make_shared<RemotePlayer>(page, std::make_shared<testing::FakeSystemVolume>(0.5f));
    auto controls = make();
    controls->setPlayer(pagePlayer);
    controls->updateMediaSession(session());
    shown->handlers.command(MediaControls::Command::next);
    shown->handlers.command(MediaControls::Command::previous);
    shown->handlers.command(MediaControls::Command::play);
    // With a RemotePlayer, each command becomes its remote-event script for the page, in the order
    // given.
    EXPECT_EQ(page->scripts(),
              (std::vector<std::string>{RemotePlayer::remoteEventScript("nextTrack"),
                                        RemotePlayer::remoteEventScript("previousTrack"),
                                        RemotePlayer::remoteEventScript("play")}));
}

TEST_F(RemoteControlsTest, ShuffleOfItemsReportsCollectionsAndRepeatFollowsThePlayer) {
    auto controls = make(true);
    shown->handlers.setShuffle(true);
    // Shuffle from the desktop is reported as the collections type and forwarded to the player as
    // "shuffle on".
    EXPECT_EQ(controls->shuffleType(), RemoteControls::ShuffleType::collections);
    EXPECT_TRUE(shown->last().shuffle);
    shown->handlers.setShuffle(false);
    EXPECT_EQ(controls->shuffleType(), RemoteControls::ShuffleType::off);
    shown->handlers.setLoopStatus(platform::LoopStatus::track);
    EXPECT_EQ(player->requests, (std::vector<std::string>{"shuffle on", "shuffle off", "repeat RepeatOne"}));

    // Mode names match without regard to case ("REPEATONE" gives track), and any unknown name
    // shows as no loop.
    const std::vector<std::pair<std::string, platform::LoopStatus>> modes = {
        {"REPEATONE", platform::LoopStatus::track},
        {"RepeatAll", platform::LoopStatus::playlist},
        {"RepeatNone", platform::LoopStatus::none},
        {"other", platform::LoopStatus::none},
    };
    for (const auto& [mode, loop] : modes) {
        SCOPED_TRACE(mode);
        controls->onRepeatModeChanged(mode);
        EXPECT_EQ(shown->last().loop, loop);
    }
}

TEST_F(RemoteControlsTest, WithoutTheCarTheRepeatAndLikeCommandsAreNotOffered) {
    auto controls = make(false);
    player->queue = {item("1")};
    player->fileWillStartFor(*controls);
    shown->handlers.setLoopStatus(platform::LoopStatus::track);
    shown->handlers.command(MediaControls::Command::toggleFavorite);
    // Without the flag, the loop and like commands do nothing: no request to the player, no
    // favourite call, and liked stays empty.
    EXPECT_TRUE(player->requests.empty());
    EXPECT_TRUE(favourites.empty());
    EXPECT_FALSE(shown->last().nowPlaying->liked);

    // After this playback context is set, the next file start looks up the item's favourite state
    // even without the flag.
    controls->setPlaybackContext("CarPlay");
    player->fileWillStartFor(*controls);
    EXPECT_EQ(favourites, (std::vector<std::string>{"is server-1/1"}));
}

TEST_F(RemoteControlsTest, TheLikeCommandTogglesTheFavouriteOfTheNativeItem) {
    auto controls = make(true);
    player->queue = {item("7")};
    player->fileWillStartFor(*controls);
    // The lookup answers true, so like starts active; toggling it sends "unset" and shows false.
    EXPECT_TRUE(controls->likeActive());
    EXPECT_EQ(shown->last().nowPlaying->liked, true);
    shown->handlers.command(MediaControls::Command::toggleFavorite);
    EXPECT_FALSE(controls->likeActive());
    EXPECT_EQ(shown->last().nowPlaying->liked, false);
    EXPECT_EQ(favourites, (std::vector<std::string>{"is server-1/7", "unset server-1/7"}));
}

TEST_F(RemoteControlsTest, TheNativePlayersEventsFollowItsQueue) {
    auto controls = make();
    player->queue = {item("1", "https://server/1.jpg"), item("2", "https://server/2.jpg")};
    player->fileWillStartFor(*controls);
    // Duration and time updates are in milliseconds and appear unchanged in nowPlaying, alongside
    // the entry's index and the queue's count.
    controls->onPlaylistChanged(player->queue);
    controls->onDurationChanged(180'500);
    controls->onTimeUpdate(12'345, 0, 0);
    auto info = controls->nowPlaying();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, "Title 1");
    EXPECT_EQ(info->durationMs, 180'500);
    EXPECT_EQ(info->elapsedMs, 12'345);
    EXPECT_EQ(info->queueIndex, 0);
    EXPECT_EQ(info->queueCount, 2);
    controls->onTimeUpdate(20'000, 0, 0);
    EXPECT_EQ(controls->nowPlaying()->elapsedMs, 20'000);
    controls->onTimeUpdate(60'000, 0, 0);
    controls->playbackDidPause();
    EXPECT_EQ(shown->last().status, PlaybackStatus::paused);

    // A position change prefetches the next entry's cover.
    controls->playlistPositionChanged(0);
    std::vector<std::string> loaded;
    for (const auto& [url, completion] : artwork.loads)
        loaded.push_back(url);
    EXPECT_EQ(loaded, (std::vector<std::string>{"https://server/1.jpg", "https://server/2.jpg"}));
    const auto firstTrack = shown->last().nowPlaying->trackId;
    player->playlistIndex = 1;
    player->fileWillStartFor(*controls);
    // A new file start gives a new track id and shows playing again after the earlier pause.
    EXPECT_NE(shown->last().nowPlaying->trackId, firstTrack);
    EXPECT_EQ(shown->last().status, PlaybackStatus::playing);
}

TEST_F(RemoteControlsTest, TheNativeShutdownEmptiesTheDisplayAndDisablesTheCommands) {
    auto controls = make();
    player->queue = {item("1")};
    player->fileWillStartFor(*controls);
    controls->shutdown();
    EXPECT_FALSE(controls->nowPlaying());
    EXPECT_FALSE(controls->currentItem());
    EXPECT_FALSE(controls->commandsEnabled());
    const auto& state = shown->last();
    EXPECT_FALSE(state.nowPlaying);
    EXPECT_EQ(state.status, PlaybackStatus::stopped);
    // After shutdown, no command is offered.
    EXPECT_FALSE(state.canPlay || state.canPause || state.canGoNext || state.canGoPrevious || state.canSeek);
    shown->handlers.command(MediaControls::Command::play);
    shown->handlers.command(MediaControls::Command::pause);
    // Play and pause are both ignored: a forwarded pause would have left playing false.
    EXPECT_TRUE(player->playing);
}

TEST_F(RemoteControlsTest, TheRateFollowsTheNativeSpeedAndThePositionRunsOnAtItFromTheMediasPosition) {
    auto controls = make();
    player->queue = {item("1")};
    player->fileWillStartFor(*controls);
    controls->onDurationChanged(600'000);
    controls->onTimeUpdate(10'000, 0, 0);
    EXPECT_EQ(shown->last().rate, 1.0);
    controls->onTimeUpdate(40'000, 0, 0);
    // A rate change republishes the state from where the media is. Three seconds later at 2× the
    // position is 40 s + 2 × 3 s = 46 s.
    controls->onPlaybackRateChanged(2.0);
    const auto state = shown->last();
    EXPECT_EQ(state.rate, 2.0);
    EXPECT_EQ(state.positionUs, 40'000'000) << "published from where the media is at the change";
    EXPECT_EQ(platform::positionAfter(state, 3'000'000), 46'000'000);
    controls->playbackDidPause();
    // Pausing keeps the rate at 2.0 and changes only the status.
    EXPECT_EQ(shown->last().rate, 2.0) << "the speed stays while paused";
    EXPECT_EQ(shown->last().status, PlaybackStatus::paused);
    controls->onPlaybackRateChanged(0.5);
    EXPECT_EQ(shown->last().rate, 0.5);
}

// The desktop runs the position on with its own clock between states; the engine's clock stands
// while its output starts or stalls. Each time update sets the position the desktop shows to the
// engine's again, to the millisecond, also where it pauses; a new file starts at 0.
TEST_F(RemoteControlsTest, ThePositionShownIsTheEnginesAtEachTimeUpdate) {
    auto controls = make();
    player->queue = {item("1"), item("2")};
    player->fileWillStartFor(*controls);
    controls->onDurationChanged(20'500);
    // Each step gives the engine's position in ms, whether to pause, and the expected position in
    // µs and status.
    const struct {
        double engineMs;
        bool pause;
        std::int64_t shownUs;
        PlaybackStatus status;
    } steps[] = {
        {40, false, 40'000, PlaybackStatus::playing},
        // The output started: the engine's clock stood for 1.8 s while the desktop's ran on.
        {121, false, 121'000, PlaybackStatus::playing},
        {1431, false, 1'431'000, PlaybackStatus::playing},
        {3800, true, 3'800'000, PlaybackStatus::paused},
        {20'400, false, 20'400'000, PlaybackStatus::playing},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.engineMs);
        // Unpausing comes before the time update and pausing after it, so each step's position is
        // published for the status that step ends with.
        if (!step.pause)
            controls->playbackDidUnpause();
        controls->onTimeUpdate(step.engineMs, 0, 0);
        if (step.pause)
            controls->playbackDidPause();
        EXPECT_EQ(platform::positionAfter(shown->last(), 0), step.shownUs);
        EXPECT_EQ(shown->last().status, step.status);
    }
    // The last step is at 20.4 s of a 20.5 s file. One more second would give 21.4 s, but the
    // position is held at the length, 20'500'000 µs.
    EXPECT_EQ(platform::positionAfter(shown->last(), 1'000'000), 20'500'000) << "never past the length";

    player->playlistIndex = 1;
    player->fileWillStartFor(*controls);
    // A new file resets the shown position to 0, whatever the previous file reached.
    EXPECT_EQ(platform::positionAfter(shown->last(), 0), 0) << "the next file starts at its own start";
}

TEST_F(RemoteControlsTest, AStopFromAnywhereOrTheEndOfTheQueueLeavesTheControlsStoppedAndEmpty) {
    struct Case {
        const char* name;
        std::function<void(RemoteControls&)> stop;
    };
    const std::vector<Case> cases = {
        // The page's and the watch's stop reach the native player, whose queue then has no entry.
        {"the player's queue ends or is stopped", [](RemoteControls& controls) { controls.playlistPositionChanged(-1); }},
        {"the desktop's stop", [this](RemoteControls& controls) {
             shown->handlers.command(MediaControls::Command::stop);
             EXPECT_FALSE(player->media) << "the player was stopped";
             // The desktop's stop drops the media without pausing, so playing stays true on the
             // fake.
             EXPECT_TRUE(player->playing) << "not merely paused";
             controls.playlistPositionChanged(-1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto controls = make();
        player->media = true;
        player->playing = true;
        player->queue = {item("1"), item("2")};
        player->playlistIndex = 0;
        player->fileWillStartFor(*controls);
        controls->onPlaylistChanged(player->queue);
        // The rate of 1.5 makes the state differ from the defaults before the stop.
        controls->onPlaybackRateChanged(1.5);
        ASSERT_EQ(shown->last().status, PlaybackStatus::playing);
        c.stop(*controls);
        const auto& state = shown->last();
        EXPECT_EQ(state.status, PlaybackStatus::stopped);
        EXPECT_FALSE(state.nowPlaying) << "the old title is gone";
        EXPECT_FALSE(controls->currentItem());
        EXPECT_FALSE(state.canPause || state.canGoNext || state.canSeek);
        // Play remains offered, since it starts again the entry that was playing.
        EXPECT_TRUE(state.canPlay) << "play starts what was playing again";
    }
}

TEST_F(RemoteControlsTest, NextAndPreviousAreOfferedOnlyWhereTheNativeQueueGoesOn) {
    struct Case {
        std::int64_t index;
        bool next;
        bool previous;
    };
    // In a queue of three: index 0 offers only next, 1 offers both, and 2 offers only previous.
    const Case cases[] = {{0, true, false}, {1, true, true}, {2, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        auto controls = make();
        player->queue = {item("1"), item("2"), item("3")};
        player->playlistIndex = c.index;
        player->fileWillStartFor(*controls);
        controls->onPlaylistChanged(player->queue);
        controls->playlistPositionChanged(static_cast<std::int32_t>(c.index));
        controls->playbackDidPause();
        EXPECT_EQ(shown->last().canGoNext, c.next);
        EXPECT_EQ(shown->last().canGoPrevious, c.previous);
    }
    // The page's sessions say nothing of a queue: both stay offered.
    auto controls = make();
    controls->updateMediaSession(session());
    EXPECT_TRUE(shown->last().canGoNext);
    EXPECT_TRUE(shown->last().canGoPrevious);
}

// The native player knows no series: on its video, next and previous are the page's (the episode
// after it, the one before or its start), and next is offered only where the page found an
// episode after it, whenever its word comes.
TEST_F(RemoteControlsTest, NextAndPreviousOnTheNativeVideoAreThePagesAndNextOnlyWhereItFoundAnEpisode) {
    struct Case {
        const char* name;
        bool wordBeforeTheStart;
        const char* wordFor;
        bool hasNext;
        bool offered;
    };
    // Next is offered only where the word names the current video's id and says it has a next,
    // whether the word came before or after the file start.
    const Case cases[] = {
        {"a film: no word", false, nullptr, false, false},
        {"the last episode", false, "episode-3", false, false},
        {"an episode with a next, told after its start", false, "episode-3", true, true},
        {"an episode with a next, told before its start", true, "episode-3", true, true},
        {"a word for another video", false, "episode-2", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = std::make_shared<testing::RecordingPage>();
        auto controls = make(false, page);
        MediaSessionMessageHandler handler(controls);
        const auto tell = [&] {
            if (c.wordFor)
                handler.userContentController(ScriptMessage{
                    "setVideoHasNext",
                    json::Value{{"itemId", c.wordFor}, {"hasNext", c.hasNext}}, ""});
        };
        // mediaType 1 marks the entry as video, so next and previous go to the page as remote
        // events.
        player->mediaType = 1;
        player->queue = {item("episode-3")};
        player->playlistIndex = 0;
        if (c.wordBeforeTheStart)
            tell();
        player->fileWillStartFor(*controls);
        if (!c.wordBeforeTheStart)
            tell();
        EXPECT_EQ(shown->last().canGoNext, c.offered);
        EXPECT_TRUE(shown->last().canGoPrevious) << "previous at least starts the video again";

        shown->handlers.command(MediaControls::Command::previous);
        shown->handlers.command(MediaControls::Command::next);
        std::vector<std::string> sent{RemotePlayer::remoteEventScript("previousTrack")};
        if (c.offered)
            sent.push_back(RemotePlayer::remoteEventScript("nextTrack"));
        EXPECT_EQ(page->scripts(), sent);
        EXPECT_EQ(player->playlistIndex, 0) << "nothing went to the player's queue of one video";
    }
}

TEST_F(RemoteControlsTest, AfterTheVideoNextAndPreviousFollowTheNativeQueueAgain) {
    auto page = std::make_shared<testing::RecordingPage>();
    auto controls = make(false, page);
    player->mediaType = 1;
    player->queue = {item("episode-3")};
    player->fileWillStartFor(*controls);
    controls->setVideoHasNext("episode-3", true);
    // Back to audio: the earlier word about the episode no longer counts, and the native queue of
    // two decides next and previous.
    player->mediaType = 0;
    player->queue = {item("1"), item("2")};
    player->fileWillStartFor(*controls);
    controls->onPlaylistChanged(player->queue);
    EXPECT_TRUE(shown->last().canGoNext);
    EXPECT_FALSE(shown->last().canGoPrevious);
    shown->handlers.command(MediaControls::Command::next);
    EXPECT_EQ(player->playlistIndex, 1);
    // No script reaches the page; next went to the player's queue.
    EXPECT_TRUE(page->scripts().empty());
}

TEST(MediaControlsPosition, ThePublishedPositionAdvancesWhilePlayingAndJumpsAreSeeks) {
    platform::MediaControlsState playing;
    playing.nowPlaying = platform::NowPlayingInfo{"/t/1", "T", "A", std::nullopt, 10'000'000, std::nullopt, {}};
    playing.status = PlaybackStatus::playing;
    playing.positionUs = 2'000'000;
    auto paused = playing;
    paused.status = PlaybackStatus::paused;
    // Playing: 2 s + 3 s = 5 s. After 30 s it is held at the 10 s length. Paused: it stays at 2 s.
    EXPECT_EQ(platform::positionAfter(playing, 3'000'000), 5'000'000);
    EXPECT_EQ(platform::positionAfter(playing, 30'000'000), 10'000'000);
    EXPECT_EQ(platform::positionAfter(paused, 3'000'000), 2'000'000);
    auto fast = playing;
    fast.rate = 1.5;
    // At rate 1.5, 2 s of elapsed time moves the position 3 s: 2 s + 3 s = 5 s.
    EXPECT_EQ(platform::positionAfter(fast, 2'000'000), 5'000'000) << "at the playback speed";

    struct Case {
        const char* name;
        std::int64_t elapsedUs;
        std::int64_t nextPositionUs;
        const char* nextTrack;
        bool seek;
    };
    // Expected position = 2 s plus elapsed. "Played on" reaches 5 s, as expected. "Jumped ahead"
    // expects 3 s but is at 8 s. "Jumped back" expects 5 s but is at 0. A new track id is never a
    // seek.
    const std::vector<Case> cases = {
        {"played on", 3'000'000, 5'000'000, "/t/1", false},
        {"jumped ahead", 1'000'000, 8'000'000, "/t/1", true},
        {"jumped back", 3'000'000, 0, "/t/1", true},
        {"another track", 0, 8'000'000, "/t/2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto next = playing;
        next.positionUs = c.nextPositionUs;
        next.nowPlaying->trackId = c.nextTrack;
        EXPECT_EQ(platform::isSeek(playing, c.elapsedUs, next), c.seek);
    }
}

// The data folder:
//   Documents/cover.png      an image
//   Documents/notes.png      text, not an image
//   Library/Caches/art.png   an image outside Documents
//   outside/cover.png        an image outside the data folder (beside it)
struct NowPlayingArtworkTest : ::testing::Test {
    testing::TestDataRoot root;
    // A sibling of the data root, named after it with "-outside", so paths can step out of the
    // root with "..".
    std::filesystem::path outside = root.path().parent_path() / (root.path().filename().string() + "-outside");

    void SetUp() override {
        std::filesystem::create_directories(platform::DataRoot::documents());
        std::filesystem::create_directories(platform::DataRoot::caches());
        std::filesystem::create_directories(outside);
        writePng(platform::DataRoot::documents() / "cover.png");
        writePng(platform::DataRoot::caches() / "art.png");
        writePng(outside / "cover.png");
        std::ofstream(platform::DataRoot::documents() / "notes.png") << "not an image";
    }
    // The sibling lies outside the test data root, so it is removed here.
    void TearDown() override { std::filesystem::remove_all(outside); }

    // Its fill differs from writePng's, so this is the image the fake server serves and the bytes
    // its cached copy must match.
    static std::string pngBytes() {
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
        gdk_pixbuf_fill(pixbuf, 0x00ff00ff);
        gchar* buffer = nullptr;
        gsize size = 0;
        gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
        std::string bytes(buffer, size);
        g_free(buffer);
        g_object_unref(pixbuf);
        return bytes;
    }

    // Bridges the asynchronous completion to a value, waiting up to 30 s for it.
    static std::optional<std::string> loaded(const std::string& url) {
        std::promise<std::optional<std::string>> answer;
        NowPlayingArtwork::load(url, [&answer](std::optional<std::string> artUrl) { answer.set_value(artUrl); });
        auto future = answer.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }

    static void writePng(const std::filesystem::path& path) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
        gdk_pixbuf_fill(pixbuf, 0xff0000ff);
        ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
        g_object_unref(pixbuf);
    }
};

TEST_F(NowPlayingArtworkTest, LocalArtworkStaysInsideItsFolder) {
    const auto documents = platform::DataRoot::documents();
    // Plain or slash-led names resolve under Documents, and file URLs are accepted inside
    // Documents or Caches. Non-images, ".." escapes, paths outside the data root, missing files,
    // "" and http addresses all yield nullopt.
    const std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> cases = {
        {"cover.png", documents / "cover.png"},
        {"/cover.png", documents / "cover.png"},
        {"file://" + (documents / "cover.png").string(), documents / "cover.png"},
        {"file://" + (platform::DataRoot::caches() / "art.png").string(), platform::DataRoot::caches() / "art.png"},
        {"notes.png", std::nullopt},
        {"../outside/cover.png", std::nullopt},
        {"/../Library/Caches/art.png", std::nullopt},
        {"file://" + (outside / "cover.png").string(), std::nullopt},
        {"file://" + (documents / ".." / ".." / outside.filename() / "cover.png").string(), std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"missing.png", std::nullopt},
        {"", std::nullopt},
        {"https://server/cover.png", std::nullopt},
    };
    for (const auto& [url, expected] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(NowPlayingArtwork::localImage(url), expected);
    }
}

TEST_F(NowPlayingArtworkTest, AFetchedImageIsKeptUnderANameThatHidesItsAddress) {
    const std::string url = "https://server:8096/Items/1/Images/Primary?api_key=SECRETTOKEN";
    // The cache file sits in caches/artwork and contains neither the token nor the path's words,
    // and each URL gets its own file (adding "x" changes the name).
    const auto file = NowPlayingArtwork::cacheFile(url);
    EXPECT_EQ(file.parent_path(), platform::DataRoot::caches() / "artwork");
    EXPECT_EQ(file.string().find("SECRETTOKEN"), std::string::npos);
    EXPECT_EQ(file.string().find("Items"), std::string::npos);
    EXPECT_NE(file, NowPlayingArtwork::cacheFile(url + "x"));
}

TEST_F(NowPlayingArtworkTest, ARemoteImageIsShownFromItsCachedCopyAndOtherBodiesAreNot) {
    testing::FakeQuroServer server;
    server.route("GET", "/Items/1/Images/Primary", testing::FakeReply(200, pngBytes()).withContentType("image/png"));
    server.route("GET", "/Items/2/Images/Primary", testing::FakeReply(200, "<html>").withContentType("text/html"));
    server.route("GET", "/Items/3/Images/Primary", testing::FakeReply(404, ""));
    const std::string url = server.baseUrl() + "/Items/1/Images/Primary?api_key=SECRETTOKEN";
    const auto artUrl = loaded(url);
    ASSERT_TRUE(artUrl);
    // The answer is the cached copy's file URL, whose bytes are the served PNG.
    EXPECT_EQ(*artUrl, NowPlayingArtwork::fileUrl(NowPlayingArtwork::cacheFile(url)));
    EXPECT_EQ(artUrl->find("SECRETTOKEN"), std::string::npos);
    std::ifstream cached(NowPlayingArtwork::cacheFile(url), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(cached), {}), pngBytes());
    // An HTML body and a 404 both yield nullopt. A plain local name resolves to the file in
    // Documents.
    EXPECT_EQ(loaded(server.baseUrl() + "/Items/2/Images/Primary"), std::nullopt);
    EXPECT_EQ(loaded(server.baseUrl() + "/Items/3/Images/Primary"), std::nullopt);
    EXPECT_EQ(loaded("cover.png"), NowPlayingArtwork::fileUrl(platform::DataRoot::documents() / "cover.png"));
}

// A cover past the limit is dropped as soon as that shows, by its announced length or by the
// bytes counted: the server sees the connection closed before its body ends.
TEST_F(NowPlayingArtworkTest, ACoverPastTheLimitStopsItsTransfer) {
    testing::FakeQuroServer server;
    // Runs once with a Content-Length and once chunked, each with a body four times the limit.
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "chunked");
        auto body = std::make_shared<testing::OversizedBody>();
        body->total = 4 * NowPlayingArtwork::kMaxImageBytes;
        body->announced = announced;
        const std::string path = announced ? "/Items/1/Images/Primary" : "/Items/2/Images/Primary";
        testing::routeOversizedBody(server, path, body);
        EXPECT_EQ(loaded(server.baseUrl() + path), std::nullopt);
        // Waits for the server side to end either way before checking that it was dropped early.
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return body->dropped || body->finished; }));
        EXPECT_TRUE(body->dropped);
        EXPECT_FALSE(body->finished);
        // Fewer than half the bytes were written, so the transfer stopped well before the body's
        // end.
        EXPECT_LT(body->written, body->total / 2);
    }
}

} // namespace
} // namespace quro
