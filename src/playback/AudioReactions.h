// How the current player reacts to the machine's audio events: an interruption (here: the system
// going to sleep and waking), an output that goes away (headphones unplugged), the window being
// minimised and restored, and the process standing still (stopped, or the machine asleep).
//
//     auto reactions = std::make_shared<AudioReactions>(AudioReactions::Dependencies{
//         .currentPlayer = [weak] { auto m = weak.lock(); return m ? m->player() : nullptr; }});
//     reactions->handleAudioInterruption(AudioReactions::Interruption::began, false);
//
// The player is read at the moment of each event, never kept. Logs "Audio Session Interruption
// started.", "Audio Session Interruption ended.", "Failed to reactivate audio session. <error>" and
// "Stood still for <n> s.".
//
// Threads: main thread only.
#pragma once

#include "platform/AudioSession.h"
#include "playback/Player.h"

#include <chrono>
#include <functional>
#include <memory>

namespace quro {

class AudioReactions {
public:
    /// The interruption types of the platform's notification.
    enum class Interruption { ended = 0, began = 1 };
    /// Why the audio route changed (the platform's reasons; only `oldDeviceUnavailable` matters).
    enum class RouteChangeReason { unknown = 0, newDeviceAvailable = 1, oldDeviceUnavailable = 2 };

    struct Dependencies {
        /// The current player, or null; read at every event.
        std::function<std::shared_ptr<Player>()> currentPlayer;
        /// Whether a video shown by `player` pauses when the window is minimised: true while it shows
        /// in the window, not on another display. Empty: always.
        std::function<bool(const Player& player)> shouldPauseOnEnterBackground;
        /// Null: AudioSession::sharedInstance(). Must outlive the reactions.
        platform::AudioSession* audioSession = nullptr;
        /// Shows the desktop's controls the position the native player stands at; empty: nothing.
        std::function<void()> showPlayerPosition;
    };

    explicit AudioReactions(Dependencies dependencies);

    /// Began: pauses a playing, initialised local player and remembers that it did. Ended with
    /// `shouldResume`: reactivates the audio session and unpauses the player it paused (also when
    /// the session did not come back). Without `shouldResume` the player stays paused.
    void handleAudioInterruption(Interruption type, bool shouldResume);
    /// An output that went away pauses a playing, initialised player (local or not).
    void handleAudioOutputChanged(RouteChangeReason reason);
    /// With a video loaded that shows in the window: pauses and stops drawing.
    void handleDidEnterBackground();
    /// With a video loaded: draws again.
    void handleWillEnterForeground();
    /// After the process stood still: a local, initialised player opens its sound output anew (the
    /// sound server kept the time running and holds a backlog the picture never meets), and the
    /// desktop's controls, which counted the standstill as played, show where the player stands.
    void handleStandstill(std::chrono::milliseconds stoodStill);

    bool mediaPausedForInterruption() const { return mediaPausedForInterruption_; }

private:
    Dependencies dependencies_;
    platform::AudioSession& audioSession_;
    bool mediaPausedForInterruption_ = false;
};

} // namespace quro
