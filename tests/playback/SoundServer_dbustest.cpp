// Against a real sound server: the private PulseAudio daemon scripts/with-pulse starts with a null
// sink, its address in PULSE_SERVER. Without it every test here skips.
#include "QuroKitModel/MediaItem.h"
#include "platform/AppIdentity.h"
#include "platform/DataRoot.h"
#include "platform/MainQueue.h"
#include "platform/SystemVolume.h"
#include "playback/AudioReactions.h"
#include "playback/MpvFatalError.h"
#include "playback/NativeMpvPlayer.h"
#include "playback/PlayerEventDelegate.h"
#include "playback/RemotePlayer.h"
#include "support/FakePlayer.h"
#include "platform/Log.h"
#include "support/EncodedAudio.h"
#include "support/FakeQuroServer.h"
#include "support/FileBytes.h"
#include "support/FakeSystemVolume.h"
#include "support/RecordingPage.h"
#include "support/SoundingClip.h"
#include "support/TestAudio.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;

constexpr auto kTimeout = 20s;

/// What `command` prints, and whether it succeeded.
std::pair<std::string, bool> run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return {"", false};
    std::array<char, 512> chunk{};
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe))
        output += chunk.data();
    return {output, ::pclose(pipe) == 0};
}

class SoundServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("PULSE_SERVER") || !run("pactl info").second)
            GTEST_SKIP() << "no private sound server: run under scripts/with-pulse";
    }

    /// A connection to the server whose output is known, its volume read.
    std::shared_ptr<platform::SystemVolume> connectedVolume() {
        auto volume = platform::makePulseSystemVolume();
        EXPECT_TRUE(MainQueue::runUntil([&] { return volume->outputVolume().has_value(); }, kTimeout))
            << "the sound server's volume never became known";
        return volume;
    }

    /// A native player on this server, playing a 30 s tone from Documents (the test's data root);
    /// `listener` hears it from its start.
    static std::shared_ptr<NativeMpvPlayer> playTone(std::shared_ptr<PlayerEventDelegate> listener = nullptr) {
        std::filesystem::create_directories(platform::DataRoot::documents());
        const auto tone = platform::DataRoot::documents() / "tone.wav";
        testing::writeWav(tone, 30.0);
        NativeMpvPlayer::Dependencies dependencies;
        dependencies.engineOptions.videoOutput = "null";
        dependencies.engineOptions.audioOutput = "pulse";
        dependencies.systemVolume = std::make_shared<testing::FakeSystemVolume>(0.5f);
        auto player = NativeMpvPlayer::create(std::move(dependencies));
        if (listener)
            player->addDelegate(listener);
        player->initMpv();
        player->queueItems(
            {std::make_shared<MediaItem>(tone.string(), "tone", "", "", "", "server", "tone", "entry-tone")}, false);
        player->playAtIndex(NumberObject(0));
        return player;
    }

    static bool near(std::optional<float> volume, float expected) {
        return volume && std::fabs(*volume - expected) < 0.01f;
    }
};

TEST_F(SoundServerTest, AVolumeSetOnTheServerReachesThePage) {
    ASSERT_TRUE(run("pactl set-sink-volume @DEFAULT_SINK@ 40%").second);
    auto volume = connectedVolume();
    ASSERT_TRUE(MainQueue::runUntil([&] { return near(volume->outputVolume(), 0.4f); }, kTimeout));
    auto page = std::make_shared<testing::RecordingPage>();
    auto player = std::make_shared<RemotePlayer>(page, volume);
    player->startVolumeObserving();

    ASSERT_TRUE(run("pactl set-sink-volume @DEFAULT_SINK@ 73%").second);
    EXPECT_TRUE(MainQueue::runUntil(
        [&] { return !page->scripts().empty() && page->scripts().back() == RemotePlayer::volumeScript(73); },
        kTimeout))
        << (page->scripts().empty() ? std::string("nothing heard") : page->scripts().back());
    player->stopVolumeObserving();
}

TEST_F(SoundServerTest, RemovingTheOutputInUsePausesAPlayingPlayer) {
    // An output of its own, made the default, with a volume to tell when the backend follows it.
    auto [module, loaded] = run("pactl load-module module-null-sink sink_name=quro_unplugged_sink");
    ASSERT_TRUE(loaded) << module;
    module.erase(module.find_last_not_of("\n") + 1);
    ASSERT_TRUE(run("pactl set-sink-volume quro_unplugged_sink 21%").second);
    ASSERT_TRUE(run("pactl set-default-sink quro_unplugged_sink").second);
    auto volume = connectedVolume();
    ASSERT_TRUE(MainQueue::runUntil([&] { return near(volume->outputVolume(), 0.21f); }, kTimeout))
        << "the backend does not follow the new default output";

    auto player = std::make_shared<testing::FakePlayer>();
    AudioReactions reactions({[player] { return std::static_pointer_cast<Player>(player); }, {}, nullptr, {}});
    // As the application connects them.
    volume->addOutputObserver([&reactions](platform::SystemVolume::OutputChange change) {
        reactions.handleAudioOutputChanged(change == platform::SystemVolume::OutputChange::oldDeviceUnavailable
                                               ? AudioReactions::RouteChangeReason::oldDeviceUnavailable
                                               : AudioReactions::RouteChangeReason::newDeviceAvailable);
    });
    ASSERT_TRUE(player->isPlaying());

    ASSERT_TRUE(run("pactl unload-module " + module).second);
    EXPECT_TRUE(MainQueue::runUntil([&] { return !player->isPlaying(); }, kTimeout))
        << "the player plays on after its output went away";
    run("pactl set-default-sink quro_test_sink");
}

TEST_F(SoundServerTest, TheEnginesStreamIsOnTheServerWhileItPlays) {
    testing::TestDataRoot root;
    const auto previousHandler = setMpvFatalErrorHandler(
        [](const std::string& name, const std::string& reason) { ADD_FAILURE() << name << ": " << reason; });
    auto player = playTone();

    const auto streams = [] { return run("pactl list short sink-inputs").first; };
    bool appeared = false;
    for (auto waited = 0ms; !appeared && waited < kTimeout; waited += 100ms) {
        appeared = !streams().empty();
        if (!appeared)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(appeared) << "no stream of the engine on the server";
    EXPECT_TRUE(player->isPlaying());
    // Every program of the user (a volume control, pactl) reads a stream's name: a streamed
    // file's address carries its server's token, so the stream is named after the application.
    const auto described = run("pactl list sink-inputs").first;
    EXPECT_NE(described.find("media.name = \"" + std::string(platform::kAppDisplayName)), std::string::npos)
        << described;
    EXPECT_EQ(described.find("tone.wav"), std::string::npos) << described;

    player->destroyPlayer();
    bool gone = false;
    for (auto waited = 0ms; !gone && waited < kTimeout; waited += 100ms) {
        gone = streams().empty();
        if (!gone)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone) << "the engine's stream stays after its end: " << streams();
    setMpvFatalErrorHandler(previousHandler);
}

/// The furthest position the player reported, in ms.
class FurthestPosition : public PlayerEventDelegate {
public:
    void onTimeUpdate(double position, double, double) override {
        double seen = furthest.load();
        while (position > seen && !furthest.compare_exchange_weak(seen, position)) {
        }
    }
    std::atomic<double> furthest{0};
};

TEST_F(SoundServerTest, ATrackTheSoundServerCannotTakeAsItIsPlaysDecodedFromWhereItStands) {
    // Pass-through needs a receiver behind the output; a desktop's sound server, like this one,
    // takes only decoded sound. The engine has the application's outputs: none takes the stream,
    // and the engine's own turn to decoding then stands still at the first frame.
    testing::TestDataRoot root;
    const auto previousHandler = setMpvFatalErrorHandler(
        [](const std::string& name, const std::string& reason) { ADD_FAILURE() << name << ": " << reason; });
    std::filesystem::create_directories(platform::DataRoot::documents());
    // Every codec the engine can pass through and the codec library can make (no encoder makes
    // the lossless extension of DTS); the application itself passes AC3 through.
    const std::string everyPassThrough = "ac3,eac3,dts,dts-hd,truehd";
    struct Case {
        const char* encoder;
        const char* serverCodec;
        std::string passThrough;
        /// A film with this sound from the server, as films play, instead of the sound alone from
        /// the disk, as downloads do.
        bool streamedFilm;
    };
    const Case cases[] = {
        {"ac3", "ac3", "", true},
        {"ac3", "ac3", "", false},
        {"ac3", "ac3", everyPassThrough, false},
        {"eac3", "eac3", everyPassThrough, false},
        {"dca", "dts", everyPassThrough, false},
        {"truehd", "truehd", everyPassThrough, false},
    };
    testing::FakeQuroServer server;
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.encoder) + " passed through as " +
                     (test.passThrough.empty() ? std::string("the application does") : test.passThrough) +
                     (test.streamedFilm ? ", a film from the server" : ", from the disk"));
        const auto clip = platform::DataRoot::documents() / (std::string(test.streamedFilm ? "film.mkv." : "tone.") + test.encoder);
        // Every build of the codec library makes AC3; not every one makes the others (Debian 13's
        // TrueHD encoder refuses this tone), and a clip that cannot be made cannot be played.
        if (!(test.streamedFilm ? testing::writeSoundingClip(clip, 30) : testing::writeEncodedTone(clip, test.encoder, 30.0))) {
            ASSERT_STRNE(test.encoder, "ac3") << "the codec library made no AC3";
            continue;
        }

        NativeMpvPlayer::Dependencies dependencies;
        dependencies.engineOptions.videoOutput = "null";
        dependencies.systemVolume = std::make_shared<testing::FakeSystemVolume>(0.5f);
        auto player = NativeMpvPlayer::create(std::move(dependencies));
        auto position = std::make_shared<FurthestPosition>();
        player->addDelegate(position);
        player->initMpv();
        player->queue().sync([] {});
        ASSERT_TRUE(player->isInitialized());
        if (!test.passThrough.empty())
            player->setOption("audio-spdif", test.passThrough);

        platform::ScopedLogCapture capture;
        const std::string source = R"({"Id":"source","RunTimeTicks":300000000,"MediaStreams":[)"
                                   R"({"Type":"Audio","Index":1,"Codec":")" + std::string(test.serverCodec) + R"("}]})";
        std::string address = clip.filename().string();
        if (test.streamedFilm) {
            address = "/Videos/item/stream.mkv";
            server.route("GET", address, testing::fileReply(testing::fileBytes(clip)));
            address = server.baseUrl() + address;
        }
        player->playVideo(address, !test.streamedFilm, "item", std::nullopt, source, false, 0, 0, 1, -1, std::nullopt);
        const bool played = MainQueue::runUntil([&] { return position->furthest.load() >= 1500; }, kTimeout);
        const auto messages = capture.sink().messages();
        EXPECT_TRUE(played) << "the playback stands at " << position->furthest.load() << " ms; the player said:\n"
                            << ::testing::PrintToString(messages);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "Retrying playback with --audio-spdif=\"\""), 1);

        player->destroyPlayer();
        player->queue().sync([] {});
        EXPECT_FALSE(player->isInitialized());
    }
    setMpvFatalErrorHandler(previousHandler);
}

/// Every position the player tells, in order.
class Positions : public PlayerEventDelegate {
public:
    void onTimeUpdate(double position, double, double) override {
        std::lock_guard lock(mutex_);
        told_.push_back(position);
    }
    std::vector<double> told() const {
        std::lock_guard lock(mutex_);
        return told_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> told_;
};

TEST_F(SoundServerTest, AfterAStandstillTheSoundStartsAgainWhereThePlaybackStandsAndGoesOn) {
    // The whole standstill, sound server and all, is the desktop tests' to make; here the restart
    // must neither move the playback nor stop it.
    testing::TestDataRoot root;
    const auto previousHandler = setMpvFatalErrorHandler(
        [](const std::string& name, const std::string& reason) { ADD_FAILURE() << name << ": " << reason; });
    auto positions = std::make_shared<Positions>();
    auto player = playTone(positions);
    const auto furthest = [&] {
        const auto told = positions->told();
        return told.empty() ? 0.0 : *std::max_element(told.begin(), told.end());
    };
    ASSERT_TRUE(MainQueue::runUntil([&] { return furthest() >= 1500; }, kTimeout));

    platform::ScopedLogCapture capture;
    AudioReactions reactions({[player] { return std::static_pointer_cast<Player>(player); }, {}, nullptr, {}});
    const double stoodAt = furthest();
    const auto toldBefore = positions->told().size();
    reactions.handleStandstill(60s);
    EXPECT_TRUE(MainQueue::runUntil([&] { return furthest() >= stoodAt + 1000; }, kTimeout))
        << "the playback stands at " << furthest() << " ms";
    const auto told = positions->told();
    const auto lowest = *std::min_element(told.begin() + static_cast<std::ptrdiff_t>(toldBefore), told.end());
    EXPECT_GE(lowest, stoodAt - 250) << "the playback went back from " << stoodAt << " ms";
    EXPECT_TRUE(player->isPlaying());
    const auto messages = capture.sink().messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Restarting the sound where playback stands"), 1);

    player->destroyPlayer();
    player->queue().sync([] {});
    setMpvFatalErrorHandler(previousHandler);
}

} // namespace
} // namespace quro
