// The watch's player commands carried out by the real native player, through the handler the
// application uses.
#include "QuroKitModel/MediaItem.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "QuroKitModel/OfflineDataController.h"
#include "QuroKitWatchConnectivity/WCMessage.h"
#include "companions/WCMessageHandler.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "playback/NativeMpvPlayer.h"
#include "support/FakeSystemVolume.h"
#include "support/TestAudio.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace quro::testing {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;

// Screen dimming that does nothing, for a player running without a display.
class NoDimming : public ScreenDimming {
public:
    void setAutomaticDimming(bool) override {}
};

class WatchPlayerCommandsTest : public ::testing::Test {
protected:
    WatchPlayerCommandsTest() {
        // wavItem writes its files into the documents folder, so that folder must exist first.
        std::filesystem::create_directories(platform::DataRoot::documents());
        NativeMpvPlayer::Dependencies engine;
        // Null video and audio outputs let the real engine play without a display or a sound
        // device.
        engine.engineOptions.videoOutput = "null";
        engine.engineOptions.audioOutput = "null";
        engine.systemVolume = std::make_shared<FakeSystemVolume>(0.5f);
        engine.screenDimming = std::make_shared<NoDimming>();
        player = NativeMpvPlayer::create(engine);
        PlaybackManager::Dependencies playback;
        playback.localPlayer = player;
        playback.offlineStore = &store;
        playbackManager = std::make_shared<PlaybackManager>(std::move(playback));
        // The handler gets only the playback manager and the notification center, with null
        // session and connection manager. The player commands below run with just these.
        handler = WCMessageHandler::make({playbackManager, nullptr, nullptr, &center});
    }
    // The handler is released first. The engine, if still up, is destroyed and waited for up to 30
    // s, and the main queue is drained so that no queued work runs after the fixture is gone.
    ~WatchPlayerCommandsTest() override {
        handler.reset();
        if (player->isInitialized())
            player->destroyPlayer();
        MainQueue::runUntil([&] { return !player->isInitialized(); }, 30s);
        MainQueue::drain();
    }

    // Writes a 30-second WAV file named after name and returns a media item that plays it.
    std::shared_ptr<MediaItem> wavItem(const std::string& name) {
        const auto path = platform::DataRoot::documents() / (name + ".wav");
        writeWav(path, 30.0);
        return std::make_shared<MediaItem>(path.string(), name, "", "", "", "server", name, "entry-" + name);
    }

    // Reads an mpv property as text, giving an empty string when the engine is gone or the
    // property has no value. The string mpv returns is freed here.
    std::string engineText(const char* property) const {
        mpv_handle* engine = player->mpv();
        char* value = engine ? mpv_get_property_string(engine, property) : nullptr;
        std::string text = value ? value : "";
        if (value)
            mpv_free(value);
        return text;
    }

    /// What the watch sends for a player command.
    void send(PlayerCommand command, std::optional<PlayerCommandArg> argument) {
        // A null reply handler, so the command is sent with no way to answer.
        handler->didReceiveMessage(
            WCMessage(Command::sendPlayerCommand, std::nullopt, WCPlaybackData(PlayerCommandWrapper{command, argument})),
            nullptr);
    }

    TestDataRoot dataRoot;
    OfflineDataController store{dataRoot.path() / "store.sqlite"};
    platform::NotificationCenter center;
    std::shared_ptr<NativeMpvPlayer> player;
    std::shared_ptr<PlaybackManager> playbackManager;
    std::shared_ptr<WCMessageHandler> handler;
};

TEST_F(WatchPlayerCommandsTest, EveryCommandTheWatchSendsReachesThePlayer) {
    const auto source = MediaSourceInfo::initWithJson(R"({"RunTimeTicks":300000000,"MediaStreams":[{"Type":"Audio"}]})");
    // Three local WAV items. The cases below start only once all three are queued and playing.
    player->playAudio({wavItem("a1"), wavItem("a2"), wavItem("a3")}, true, source, 0, 0);
    ASSERT_TRUE(MainQueue::runUntil([&] { return player->getCurrentQueue().size() == 3 && player->isPlaying(); }, 30s));

    struct Case {
        PlayerCommand command;
        std::optional<PlayerCommandArg> argument;
        std::string expected;
        std::function<bool()> done;
    };
    // A case is done only when both the player's index and mpv's playlist-pos reach index, which
    // shows the command reached the engine.
    const auto atIndex = [this](std::int64_t index) {
        return [this, index] { return player->getCurrentPlaylistIndex() == index && engineText("playlist-pos") == std::to_string(index); };
    };
    // The cases run in order on one player, each starting where the last one left off: index 2;
    // then the string "1", taken as index 1; next to 2; previous to 1, with its argument 7
    // ignored; pause; play; stop; destroy.
    const Case cases[] = {
        {PlayerCommand::playAtIndex, PlayerCommandArg(std::int64_t{2}), "at index 2", atIndex(2)},
        {PlayerCommand::playAtIndex, PlayerCommandArg(std::string("1")), "at index 1", atIndex(1)},
        {PlayerCommand::nextTrack, std::nullopt, "at index 2", atIndex(2)},
        {PlayerCommand::prevTrack, PlayerCommandArg(std::int64_t{7}), "at index 1", atIndex(1)},
        {PlayerCommand::playPause, std::nullopt, "paused", [this] { return engineText("pause") == "yes"; }},
        {PlayerCommand::playPause, std::nullopt, "playing", [this] { return engineText("pause") == "no"; }},
        {PlayerCommand::stop, std::nullopt, "stopped, engine kept",
         [this] { return player->isInitialized() && engineText("playlist-count") == "0"; }},
        {PlayerCommand::destroyPlayer, std::nullopt, "destroyed", [this] { return !player->isInitialized(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.command)) + " -> " + c.expected);
        // Each case gets its own log capture, and no command may log a line containing "not
        // defined".
        platform::ScopedLogCapture logs;
        send(c.command, c.argument);
        EXPECT_TRUE(MainQueue::runUntil(c.done, 30s));
        EXPECT_FALSE(logs.sink().contains("not defined")) << ::testing::PrintToString(logs.sink().messages());
    }
}

TEST_F(WatchPlayerCommandsTest, AnIndexThatIsNoNumberIsIgnoredWithALine) {
    platform::ScopedLogCapture logs;
    send(PlayerCommand::playAtIndex, PlayerCommandArg(std::string("third")));
    EXPECT_TRUE(logs.sink().contains("Ignored the player command playAtIndex"));
    EXPECT_FALSE(logs.sink().contains("not defined"));
    // Nothing was played in this test, so the player stays uninitialized when the command is
    // ignored.
    EXPECT_FALSE(player->isInitialized()) << "nothing was asked of the player";
}

} // namespace
} // namespace quro::testing
