// The desktop's now-playing display and media keys: what plays, shown by the shell's media
// controls, and the commands the user gives there or with the keyboard's media keys.
//
//     auto controls = makeMprisMediaControls("quro", "org.quro.client", handlers);
//     controls->publish(state);      // main thread; signals go out on the main loop
//
// Availability: the MPRIS 2 backend owns "org.mpris.MediaPlayer2.<playerName>" on the session
// bus and serves "org.mpris.MediaPlayer2" and "org.mpris.MediaPlayer2.Player" on
// "/org/mpris/MediaPlayer2". Without a session bus, or when the name is taken, nothing is shown and
// one line is logged. The session bus is the user's own, so only the user's processes read it.
//
// What is published must be safe for any process of the user to read: an artwork address is a
// "file://" URL of a local file (never a server URL, which may carry a token), and a track id is
// a D-Bus object path made by the caller.
//
// Threads: make, publish and release on the main thread. Handlers are called on the main thread,
// once per command, and must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quro::platform {

struct NowPlayingInfo {
    /// A D-Bus object path naming the entry ("/org/quro/client/track/3").
    std::string trackId;
    std::string title;
    std::string album;
    std::optional<std::string> artist;
    /// Microseconds; none when unknown.
    std::optional<std::int64_t> lengthUs;
    /// A "file://" URL of a local image.
    std::optional<std::string> artUrl;
    /// The entry is among the user's favourites; none when unknown.
    std::optional<bool> liked;

    bool operator==(const NowPlayingInfo&) const = default;
};

enum class PlaybackStatus { playing, paused, stopped };
enum class LoopStatus { none, track, playlist };

struct MediaControlsState {
    /// None: nothing is shown (status stopped).
    std::optional<NowPlayingInfo> nowPlaying;
    PlaybackStatus status = PlaybackStatus::stopped;
    /// The position when the state was published, in microseconds. While playing it advances with
    /// the clock at `rate` until the next state, as the desktop's controls expect.
    std::int64_t positionUs = 0;
    /// The playback speed (1.0: normal), also while paused.
    double rate = 1.0;
    bool shuffle = false;
    LoopStatus loop = LoopStatus::none;
    // The commands that are enabled.
    bool canGoNext = false;
    bool canGoPrevious = false;
    bool canPlay = false;
    bool canPause = false;
    bool canSeek = false;

    bool operator==(const MediaControlsState&) const = default;
};

/// The position `elapsedUs` after `state` was published: advancing at its rate while playing, never
/// past the length when there is one, never below 0.
std::int64_t positionAfter(const MediaControlsState& state, std::int64_t elapsedUs);

/// True when `next`, published `elapsedUs` after `previous`, jumps on the same track by more than
/// a second from where `previous` would be by then: the position was set rather than played to.
bool isSeek(const MediaControlsState& previous, std::int64_t elapsedUs, const MediaControlsState& next);

class MediaControls {
public:
    enum class Command { playPause, play, pause, stop, next, previous, raise, toggleFavorite };

    struct Handlers {
        std::function<void(Command command)> command;
        /// Move by an offset (negative: back).
        std::function<void(std::int64_t offsetUs)> seek;
        /// Move to a position on the entry named `trackId`.
        std::function<void(const std::string& trackId, std::int64_t positionUs)> setPosition;
        std::function<void(bool shuffle)> setShuffle;
        std::function<void(LoopStatus loop)> setLoopStatus;
    };

    virtual ~MediaControls() = default;

    /// Shows `state`; tells the desktop what changed, and that the position jumped (`isSeek`).
    virtual void publish(const MediaControlsState& state) = 0;
};

/// The MPRIS 2 backend (MediaControlsMpris.cpp). `desktopEntry` names the application's desktop
/// entry without ".desktop". Owns the bus name until released.
std::unique_ptr<MediaControls> makeMprisMediaControls(const std::string& playerName, const std::string& desktopEntry,
                                                      MediaControls::Handlers handlers);

} // namespace quro::platform
