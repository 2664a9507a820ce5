/*
 * Reacts to audio-session and app lifecycle events by pausing, resuming or reshaping the current
 * player, fetched anew through the injected currentPlayer callback on each event. Interruption
 * handling is the one stateful path. A began event sets mediaPausedForInterruption_ when this
 * class paused local playback, and only that flag lets the ended event resume it. The audio
 * session comes from the dependencies when one is given, otherwise from the platform's shared
 * instance.
 */
#include "playback/AudioReactions.h"

#include "playback/MediaType.h"
#include "platform/Log.h"

#include <string>

namespace quro {
namespace {

constexpr std::string_view kCategory = "AudioReactions";

} // namespace

AudioReactions::AudioReactions(Dependencies dependencies)
    : dependencies_(std::move(dependencies))
    , audioSession_(dependencies_.audioSession ? *dependencies_.audioSession
                                               : platform::AudioSession::sharedInstance()) {}

void AudioReactions::handleAudioInterruption(Interruption type, bool shouldResume) {
    // A missing callback counts as having no player.
    const auto player = dependencies_.currentPlayer ? dependencies_.currentPlayer() : nullptr;
    if (type == Interruption::began) {
        log("Audio Session Interruption started.", kCategory);
        // Only an initialized local player that is playing gets paused, so remote or already
        // paused players stay as they are and the flag is not set.
        if (player && player->isInitialized() && player->isLocalPlayer() && player->isPlaying()) {
            player->pause();
            mediaPausedForInterruption_ = true;
        }
        return;
    }
    log("Audio Session Interruption ended.", kCategory);
    // Resumes only when the system allows it and this class did the pausing, so a pause the user
    // made before the interruption is kept.
    if (!shouldResume || !player || !player->isInitialized() || !mediaPausedForInterruption_)
        return;
    // A failed reactivation is logged, but playback is still resumed.
    if (const auto error = audioSession_.activate(platform::AudioSession::Category::audioPlayback))
        log("Failed to reactivate audio session. " + *error, kCategory);
    player->unpause();
    mediaPausedForInterruption_ = false;
}

void AudioReactions::handleAudioOutputChanged(RouteChangeReason reason) {
    // Only the loss of the previous output device pauses playback; every other route change is
    // ignored.
    if (reason != RouteChangeReason::oldDeviceUnavailable)
        return;
    const auto player = dependencies_.currentPlayer ? dependencies_.currentPlayer() : nullptr;
    if (player && player->isInitialized() && player->isPlaying())
        player->pause();
}

void AudioReactions::handleDidEnterBackground() {
    const auto player = dependencies_.currentPlayer ? dependencies_.currentPlayer() : nullptr;
    // Only a player with video media reacts; audio-only playback continues in the background.
    if (!player || !player->hasMedia(rawValue(MediaType::video)))
        return;
    // The optional predicate can veto the pause; without one, every player with video is paused.
    if (dependencies_.shouldPauseOnEnterBackground && !dependencies_.shouldPauseOnEnterBackground(*player))
        return;
    player->pause();
    player->disableVideo();
}

void AudioReactions::handleWillEnterForeground() {
    const auto player = dependencies_.currentPlayer ? dependencies_.currentPlayer() : nullptr;
    // Video is turned back on for any player with video media, whether or not it was paused on
    // entering the background.
    if (player && player->hasMedia(rawValue(MediaType::video)))
        player->enableVideo();
}

void AudioReactions::handleStandstill(std::chrono::milliseconds stoodStill) {
    // duration_cast truncates toward zero, so 1999 ms is logged as 1 s.
    log("Stood still for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stoodStill).count()) +
            " s.",
        kCategory);
    const auto player = dependencies_.currentPlayer ? dependencies_.currentPlayer() : nullptr;
    // The sound restarts only for an initialized local player, while the position display below is
    // refreshed whatever the player.
    if (player && player->isInitialized() && player->isLocalPlayer())
        player->restartSound();
    if (dependencies_.showPlayerPosition)
        dependencies_.showPlayerPosition();
}

} // namespace quro
