/*
 * Tests RemotePlayer against a recording page and a fake system volume that starts at 0.4.
 * Transport calls each become one remote-event script, and operations with no remote meaning send
 * nothing and report fixed state. Volume observing sends the present level as a percentage, then
 * each change, until it is stopped. A player with a null page sends nothing.
 */
#include "playback/RemotePlayer.h"

#include "support/FakeSystemVolume.h"
#include "support/RecordingPage.h"

#include <gtest/gtest.h>

#include <functional>

namespace quro {
namespace {

using testing::FakeSystemVolume;
using testing::RecordingPage;

// The exact script expected for a named media-session event; tests compare whole strings, so any
// change to its quoting breaks them.
std::string remoteEvent(const std::string& name) {
    return "if(window.navigator&&window.navigator.mediaSession){window.navigator.mediaSession.onRemoteEvent(\"" + name +
           "\", null);}";
}

// `level` is the percentage as text, so the fake's 0.4 is expected as "40".
std::string volume(const std::string& level) {
    return "require(['playbackManager'], function (playbackManager) { playbackManager.setVolume(" + level + "); });";
}

struct RemotePlayerTest : ::testing::Test {
    std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
    // 0.4 is the level present at the first start, hence the first expected script, volume("40").
    std::shared_ptr<FakeSystemVolume> system = std::make_shared<FakeSystemVolume>(0.4f);
    std::shared_ptr<RemotePlayer> player = std::make_shared<RemotePlayer>(page, system);
};

TEST_F(RemotePlayerTest, TransportOperationsBecomeTheirRemoteEvents) {
    const std::vector<std::pair<std::function<void(Player&)>, std::string>> cases = {
        {[](Player& p) { p.playPause(); }, "playPause"}, {[](Player& p) { p.pause(); }, "pause"},
        {[](Player& p) { p.unpause(); }, "play"},        {[](Player& p) { p.nextTrack(); }, "nextTrack"},
        {[](Player& p) { p.prevTrack(); }, "previousTrack"},
    };
    for (const auto& [call, event] : cases) {
        SCOPED_TRACE(event);
        // Cleared per case so each expectation holds only that one call's script.
        page->clear();
        call(*player);
        EXPECT_EQ(page->scripts(), std::vector<std::string>{remoteEvent(event)});
    }
}

TEST_F(RemotePlayerTest, OperationsThatDoNotApplySendNothing) {
    player->stop(NumberObject(true));
    player->setPosition(NumberObject(1000));
    player->seekRelative(NumberObject(-10));
    player->seek("30");
    player->execute("playAtIndex", json::Value(2));
    player->queueItems({}, true);
    player->zoomUnzoom();
    EXPECT_TRUE(page->scripts().empty());
    EXPECT_TRUE(player->isPlaying());
    EXPECT_FALSE(player->hasMedia());
    EXPECT_FALSE(player->isLocalPlayer());
    EXPECT_EQ(player->currentMediaType(), 1);
    EXPECT_FALSE(player->setAspectRatio("fill"));
}

TEST_F(RemotePlayerTest, VolumeObservingSendsThePresentVolumeThenEachChangeUntilStopped) {
    player->stopVolumeObserving();
    EXPECT_TRUE(page->scripts().empty()) << "a stop before any start does nothing";

    player->startVolumeObserving();
    // A second start adds nothing: only one "40" is expected.
    player->startVolumeObserving();
    system->changeOutputVolume(0.75f);
    player->stopVolumeObserving();
    // Not sent after the stop, but it is the present level at the restart below, hence "10".
    system->changeOutputVolume(0.1f);
    EXPECT_EQ(page->scripts(), (std::vector<std::string>{volume("40"), volume("75")}))
        << "observed once, and nothing after the stop";

    player->startVolumeObserving();
    EXPECT_EQ(page->scripts().back(), volume("10")) << "the kept observer starts again";
}

TEST_F(RemotePlayerTest, APlayerWithoutAPageChannelSendsNothing) {
    auto lonely = std::make_shared<RemotePlayer>(nullptr, system);
    lonely->unpause();
    lonely->startVolumeObserving();
    system->changeOutputVolume(0.5f);
    lonely->onVolumeChanged(-3, 100);
    // volumeScript writes the level as given, with no clamping, so -3 stays -3.
    EXPECT_EQ(RemotePlayer::volumeScript(-3), volume("-3"));
}

} // namespace
} // namespace quro
