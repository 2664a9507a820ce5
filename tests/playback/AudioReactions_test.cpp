/*
 * Tests AudioReactions, which acts on the current player when audio is interrupted, the output
 * route changes, the app goes to background or foreground, or time stands still. Its dependencies
 * are a player provider that may return null, a test of whether a player shows on the device, an
 * audio session, and a callback that shows the position in the controls. FakePlayer counts what
 * was done to it. RefusingSession fails every activation, which shows that playback resumes
 * regardless. Without a player, every handler must do nothing.
 */
#include "playback/AudioReactions.h"

#include "playback/MediaType.h"
#include "support/FakePlayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quro {
namespace {

using testing::FakePlayer;
using Interruption = AudioReactions::Interruption;
using Reason = AudioReactions::RouteChangeReason;

// Counts activation attempts and always returns an error text.
class RefusingSession : public platform::AudioSession {
public:
    int activations = 0;
    std::optional<std::string> activate(Category) override {
        ++activations;
        return std::string("refused");
    }
};

struct ReactionsFixture {
    std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>();
    bool onDevice = true;
    RefusingSession session;
    // The lambdas read player and onDevice at each call, so cases may change them after
    // construction. Because they capture this, the fixture must stay where it was built.
    AudioReactions reactions{{[this] { return std::static_pointer_cast<Player>(player); },
                              [this](const Player&) { return onDevice; }, &session, {}}};
};

TEST(AudioReactions, InterruptionPausesAndResumesOnlyALocalPlayerItPaused) {
    struct Case {
        const char* name;
        std::function<void(FakePlayer&)> setUp;
        bool shouldResume;
        bool pausedForInterruption;
        bool playingAfter;
    };
    // Only a local, initialised, playing player is paused on "began" and marked. The mark is what
    // lets "ended" resume it, so a player the interruption did not pause keeps its own state.
    const Case cases[] = {
        {"local, resumed", [](FakePlayer&) {}, true, true, true},
        {"local, ended without should-resume", [](FakePlayer&) {}, false, true, false},
        {"page or cast player", [](FakePlayer& p) { p.local = false; }, true, false, true},
        {"not initialised", [](FakePlayer& p) { p.initialized = false; }, true, false, true},
        {"already paused", [](FakePlayer& p) { p.playing = false; }, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case stops one case's mark leaking into the next.
        ReactionsFixture f;
        c.setUp(*f.player);
        f.reactions.handleAudioInterruption(Interruption::began, false);
        EXPECT_EQ(f.reactions.mediaPausedForInterruption(), c.pausedForInterruption);
        if (c.pausedForInterruption) {
            EXPECT_FALSE(f.player->isPlaying());
        }
        f.reactions.handleAudioInterruption(Interruption::ended, c.shouldResume);
        EXPECT_EQ(f.player->isPlaying(), c.playingAfter);
    }
}

// With should-resume the session is activated once, and playback resumes and the mark clears even
// though activation is refused.
TEST(AudioReactions, ResumesEvenWhenTheSessionDoesNotComeBack) {
    ReactionsFixture f;
    f.reactions.handleAudioInterruption(Interruption::began, false);
    f.reactions.handleAudioInterruption(Interruption::ended, true);
    EXPECT_EQ(f.session.activations, 1);
    EXPECT_TRUE(f.player->isPlaying());
    EXPECT_FALSE(f.reactions.mediaPausedForInterruption());
}

// An end without should-resume leaves the session untouched and keeps the mark.
TEST(AudioReactions, AnEndWithoutShouldResumeKeepsTheMarkForALaterResume) {
    ReactionsFixture f;
    f.reactions.handleAudioInterruption(Interruption::began, false);
    f.reactions.handleAudioInterruption(Interruption::ended, false);
    EXPECT_TRUE(f.reactions.mediaPausedForInterruption());
    EXPECT_EQ(f.session.activations, 0);
}

TEST(AudioReactions, OnlyAnOutputThatWentAwayPauses) {
    // Only an old device becoming unavailable pauses, whether the player is local or not. A new
    // device or an unknown reason leaves playback running.
    const struct {
        Reason reason;
        bool local;
        bool playingAfter;
    } cases[] = {
        {Reason::oldDeviceUnavailable, true, false},
        {Reason::oldDeviceUnavailable, false, false},
        {Reason::newDeviceAvailable, true, true},
        {Reason::unknown, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reason));
        ReactionsFixture f;
        f.player->local = c.local;
        f.reactions.handleAudioOutputChanged(c.reason);
        EXPECT_EQ(f.player->isPlaying(), c.playingAfter);
    }
}

TEST(AudioReactions, MinimisingStopsOnlyAVideoShownInTheWindow) {
    const struct {
        const char* name;
        MediaType type;
        bool onDevice;
        bool playingAfter;
        // The number of times video was disabled. Background stops and hides only a video shown on
        // the device itself, while foreground re-enables video for any video player, even one that
        // kept playing elsewhere.
        int disabled;
    } cases[] = {
        {"video in the window", MediaType::video, true, false, 1},
        {"video on another display", MediaType::video, false, true, 0},
        {"audio only", MediaType::audio, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReactionsFixture f;
        f.player->mediaType = rawValue(c.type);
        f.onDevice = c.onDevice;
        f.reactions.handleDidEnterBackground();
        EXPECT_EQ(f.player->isPlaying(), c.playingAfter);
        EXPECT_EQ(f.player->videoDisabled, c.disabled);
        f.reactions.handleWillEnterForeground();
        EXPECT_EQ(f.player->videoEnabled, c.type == MediaType::video ? 1 : 0);
    }
}

TEST(AudioReactions, AfterAStandstillALocalPlayerOpensItsSoundAnewAndTheControlsShowItsPosition) {
    struct Case {
        const char* name;
        std::function<void(FakePlayer&)> setUp;
        int restarts;
    };
    const Case cases[] = {
        {"local, playing", [](FakePlayer&) {}, 1},
        {"local, paused", [](FakePlayer& p) { p.playing = false; }, 1},
        {"page or cast player", [](FakePlayer& p) { p.local = false; }, 0},
        {"not initialised", [](FakePlayer& p) { p.initialized = false; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto player = std::make_shared<FakePlayer>();
        c.setUp(*player);
        int positionsShown = 0;
        // There is no display test or session here, and the last argument counts how often the
        // position is shown.
        AudioReactions reactions({[&] { return std::static_pointer_cast<Player>(player); }, {}, nullptr,
                                  [&] { ++positionsShown; }});
        // A local initialised player restarts its sound whether playing or paused, others do not,
        // and the position is shown once in every case.
        reactions.handleStandstill(std::chrono::seconds(60));
        EXPECT_EQ(player->soundRestarts, c.restarts);
        EXPECT_EQ(positionsShown, 1);
    }
}

TEST(AudioReactions, WithoutAPlayerNothingHappens) {
    // The provider gives an empty pointer.
    AudioReactions reactions({[] { return std::shared_ptr<Player>(); }, {}, nullptr, {}});
    reactions.handleAudioInterruption(Interruption::began, false);
    reactions.handleAudioOutputChanged(Reason::oldDeviceUnavailable);
    reactions.handleDidEnterBackground();
    reactions.handleWillEnterForeground();
    reactions.handleStandstill(std::chrono::seconds(60));
    EXPECT_FALSE(reactions.mediaPausedForInterruption());
}

} // namespace
} // namespace quro
