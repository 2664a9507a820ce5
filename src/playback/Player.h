// A player: anything that plays media for the page, the car screen, Siri or the watch — the native
// player, the Cast player and the page player.
//
// Rules for every implementation:
//  - Every operation may be called from any thread; a player moves its own work where it must.
//  - An operation a player cannot carry out does nothing; a query it cannot answer gives false, 0,
//    none (null) or an empty list. Nothing here throws.
//  - Units: positions and offsets in ms (except `seek`), list positions from 0.
//  - Listeners are held weakly (`std::weak_ptr`): adding one does not keep it alive, and one that
//    is destroyed is simply no longer called. Events reach listeners on the player's own thread
//    (for the native player, its serial engine queue), never moved to the main thread for them.
//  - "number object" arguments are `NumberObject`s; each operation says how it reads its number.
#pragma once

#include "platform/Json.h"
#include "playback/NumberObject.h"
#include "playback/Playback.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace quro {

class MediaItem;
class MediaSourceInfo;
class PlayerEventDelegate;

class Player : public Playback {
public:
    // ---- state ----

    /// True while the player's engine exists (the native player sets it up on its first play
    /// request and loses it at shutdown).
    virtual bool isInitialized() const = 0;

    /// True only for the native player, which plays on this device.
    virtual bool isLocalPlayer() const = 0;

    /// The video surface to put under the page, or null for players that draw nothing. The player
    /// owns the widget; the pointer stays valid while the player keeps its surface.
    virtual GtkWidget* view() const = 0;

    /// What is playing: a `MediaType` raw value (0 audio queue, 1 video).
    virtual std::int64_t currentMediaType() const = 0;

    /// The entry now playing, or null.
    virtual std::shared_ptr<MediaItem> currentMediaItem() const = 0;

    /// The media source now playing, or null.
    virtual std::shared_ptr<MediaSourceInfo> currentMediaSource() const = 0;

    // ---- listeners ----

    /// Adds a listener, held weakly; adding the same listener twice keeps one entry. A null
    /// listener is ignored.
    virtual void addDelegate(const std::shared_ptr<PlayerEventDelegate>& listener) = 0;

    /// Removes the listener when it is there; otherwise does nothing.
    virtual void removeDelegate(const std::shared_ptr<PlayerEventDelegate>& listener) = 0;

    // ---- queries ----

    /// True while media plays: loaded, not paused, not idle.
    virtual bool isPlaying() const = 0;

    /// True while a file is loaded.
    virtual bool hasMedia() const = 0;

    /// `hasMedia()` and the current media type equals `mediaType` (a `MediaType` raw value).
    virtual bool hasMedia(std::int64_t mediaType) const = 0;

    // ---- call by name ----

    /// Calls the player's own operation named `name`. When `argument` counts (see
    /// `argumentCounts`: present and not null) the operation looked up is `name` + ":" and it gets
    /// the argument; otherwise the bare name, called without one (`executeOperationName`). So
    /// "playAtIndex" with 2 calls `playAtIndex:` with 2, and "stop" without an argument finds no
    /// operation, since only `stop:` exists. The native player logs an unknown operation and does
    /// nothing else; the Cast and page players ignore every call.
    virtual void execute(const std::string& name, const json::Value& argument) = 0;

    // ---- transport ----

    virtual void enableVideo() = 0;
    /// Turns the video track off; audio goes on.
    virtual void disableVideo() = 0;
    /// Toggles pause.
    virtual void playPause() = 0;
    virtual void pause() = 0;
    virtual void unpause() = 0;
    /// Plays the next queue entry.
    virtual void nextTrack() = 0;
    /// Plays the previous queue entry.
    virtual void prevTrack() = 0;
    /// Toggles between fitting the video into the screen and filling the screen with it.
    virtual void zoomUnzoom() = 0;
    /// Starts the sound again where playback stands: after the process stood still, with or without
    /// the sound server, the server holds what was written before as a backlog, plays it in a rush,
    /// plays nothing new, or asks for all it missed and gets silence. Only a player whose sound goes
    /// to this machine's sound server has something to do.
    virtual void restartSound() {}

    /// Stops playback; when `destroy` read as a flag (`boolValue`) is true, also destroys the
    /// player's engine.
    virtual void stop(const NumberObject& destroy) = 0;

    /// Seeks to an absolute position in ms.
    virtual void setPosition(const NumberObject& position) = 0;

    /// Seeks by an offset in ms (negative: back).
    virtual void seekRelative(const NumberObject& offset) = 0;

    /// Seeks by an offset given as text of whole seconds ("-10", "30").
    virtual void seek(const std::string& offset) = 0;

    /// The current position in ms.
    virtual std::int64_t getCurrentStreamPosition() const = 0;

    // ---- queue ----

    /// All queue entries in play order.
    virtual std::vector<std::shared_ptr<MediaItem>> getCurrentQueue() const = 0;

    /// Adds entries: at the end of the queue, or right after the current entry when `next` is true.
    virtual void queueItems(const std::vector<std::shared_ptr<MediaItem>>& items, bool next) = 0;

    virtual void removeFromPlaylistAtIndex(std::int32_t index) = 0;

    virtual void movePlaylistItemFromIndex(std::int32_t from, std::int32_t to) = 0;

    /// The entry at `index`, or null when there is none.
    virtual std::shared_ptr<MediaItem> getItemAtPosition(std::int32_t index) const = 0;

    /// The index of the current entry.
    virtual std::int64_t getCurrentPlaylistIndex() const = 0;

    /// Shuffles the queue, or restores its order.
    virtual void setShuffleOn(bool on) = 0;

    /// Sets the repeat mode from its text: "RepeatNone", "RepeatAll" or "RepeatOne", compared
    /// without regard to case; any other text means RepeatNone (`repeatModeFromText`).
    virtual void setRepeatMode(const std::string& mode) = 0;

    // ---- picture and streams ----

    /// Applies "auto", "cover" or "fill"; true when the mode was applied.
    virtual bool setAspectRatio(const std::string& mode) = 0;

    /// Chooses the subtitle stream by the media source's stream index (-1: none).
    virtual void setSubtitleStreamIndex(const NumberObject& index) = 0;

    /// Chooses the audio stream by the media source's stream index.
    virtual void setAudioStreamIndex(const NumberObject& index) = 0;
};

} // namespace quro
