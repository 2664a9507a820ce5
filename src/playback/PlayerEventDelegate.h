// A listener that follows one player's events: the player event handler, the lock-screen controls
// and the watch message handler.
//
// Every member is optional: each has a default that does nothing, and a listener overrides only
// what it needs. A player calls every listener it holds; the defaults make a call to a member the
// listener did not override a no-op, so no event raises an error.
//
// Players hold listeners weakly (see `Player::addDelegate`). Calls arrive on the thread on which
// the player produces the event — for the native player its serial engine queue, and
// `onVolumeChanged` on the volume observer's thread. A listener that touches widgets or main-loop
// timers moves that work to the main queue itself.
//
// Units: positions, durations, buffered ranges and delays in ms; the rate is a factor (1.0 is
// normal speed); list positions from 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro {

class MediaItem;
class Player;

class PlayerEventDelegate {
public:
    virtual ~PlayerEventDelegate() = default;

    /// The media type the listener follows (a `MediaType` raw value), or none for a listener that
    /// does not follow one.
    virtual std::optional<std::int64_t> currentMediaType() const { return std::nullopt; }

    /// Told by the player whenever it starts a video (1) or an audio queue (0).
    virtual void setCurrentMediaType(std::int64_t /*currentMediaType*/) {}

    /// The player this listener follows from now on. The listener decides how to hold it; the
    /// player does not add the listener to its own table here.
    virtual void setPlayer(const std::shared_ptr<Player>& /*player*/) {}

    /// The position moved: `position` and `remaining` in ms, `percent` of the duration.
    virtual void onTimeUpdate(double /*position*/, double /*remaining*/, double /*percent*/) {}

    /// The buffered range around the position, in ms.
    virtual void onCacheUpdateStart(double /*start*/, double /*end*/) {}

    virtual void onDurationChanged(double /*duration*/) {}

    virtual void onSubtitleDelayChanged(double /*delay*/) {}

    virtual void onPlaybackRateChanged(double /*rate*/) {}

    /// A file has loaded and plays.
    virtual void fileDidLoad() {}

    /// A file ended normally.
    virtual void fileDidEnd() {}

    /// A file ended with the engine's error `code`.
    virtual void fileDidEndWithErrorCode(std::int32_t /*code*/) {}

    /// The engine refused to load a file (error `code`), or there is no engine to load it: nothing
    /// started or ended, and what plays goes on. Hears as `fileDidEndWithErrorCode` unless a
    /// listener tells the two apart.
    virtual void loadWasRefused(std::int32_t code) { fileDidEndWithErrorCode(code); }

    /// A file ended with the engine's error `code`, for the `reason` a person reads; hears as
    /// `fileDidEndWithErrorCode` unless a listener wants the reason.
    virtual void fileDidEndWithError(std::int32_t code, const std::string& /*reason*/) { fileDidEndWithErrorCode(code); }

    /// The file of `item` is about to start; `posterUrl` is the image to show meanwhile, or none.
    virtual void fileWillStart(const std::shared_ptr<MediaItem>& /*item*/,
                               const std::optional<std::string>& /*posterUrl*/) {}

    virtual void playbackDidPause() {}

    virtual void playbackDidUnpause() {}

    /// The engine stopped playing to wait for data from the stream (true), or has enough again
    /// (false); a person's pause is told apart by `playbackDidPause`.
    virtual void waitingForDataChanged(bool /*waiting*/) {}

    /// The player shut down (its engine is gone).
    virtual void shutdown() {}

    /// A stop was asked for (from anywhere) and the player is about to end what it plays: its
    /// current entry, queue and position are still those it played. Told even when nothing plays.
    virtual void playbackWillStop() {}

    /// A new play request is about to replace what the player plays, without a stop asked for:
    /// its current entry, queue and position are still those it played. Told even when nothing
    /// plays.
    virtual void playbackWillBeReplaced() {}

    /// A seek started.
    virtual void seeking() {}

    /// Playback resumed after a seek.
    virtual void playbackRestarted() {}

    /// The current queue entry is now the one at `index`.
    virtual void playlistPositionChanged(std::int32_t /*index*/) {}

    /// `item` was removed from the queue.
    virtual void onPlaylistItemRemoved(const std::shared_ptr<MediaItem>& /*item*/) {}

    /// The entry with `playlistItemId` moved to `newIndex`.
    virtual void onPlaylistItemMoved(const std::string& /*playlistItemId*/, std::int64_t /*newIndex*/) {}

    /// The queue was replaced or extended; `items` is the whole queue in order.
    virtual void onPlaylistChanged(const std::vector<std::shared_ptr<MediaItem>>& /*items*/) {}

    /// The volume is now `level` out of `maximum`.
    virtual void onVolumeChanged(std::int64_t /*level*/, std::int64_t /*maximum*/) {}

    /// The repeat mode changed to `mode`: "RepeatNone", "RepeatAll" or "RepeatOne".
    virtual void onRepeatModeChanged(const std::string& /*mode*/) {}
};

} // namespace quro
