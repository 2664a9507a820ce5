// The local player: plays video and audio on this machine through libmpv.
//
// Threads. The engine is driven on the player's serial queue ("org.quro.client.mpv"): the engine's
// set-up and shutdown, engine events, the property setters, the play requests' engine work, queue
// changes and transport commands run there, one at a time and in request order, so listeners hear
// engine events on that queue and in engine order. The queries (`isPlaying`, `hasMedia`,
// `getCurrentPlaylistIndex`, `currentMediaItem`, `getCurrentStreamPosition`, ...) and `setOption`
// run at once on the caller's thread. The video surface's steps of the set-up and shutdown run on
// the main thread, which the queue waits for: the main thread must never wait on the player's queue.
//
// Lifecycle. The engine is not made with the player: the first play request sets it up; it lives
// until the shutdown (`destroyPlayer`, `destroyPlayerAsync`, `stop` with a true flag, or the
// engine quitting), after which the next play request sets it up again. Set-up and shutdown are
// steps of the queue like any other, so a play request made right after a shutdown request gets a
// new engine once the old one is gone, and never loses its load. While there is no engine every
// transport and queue operation does nothing and the queries answer their defaults, except that
// the listeners' `shutdown` calls still find the queue and entry that were playing. The player must
// be owned by a `std::shared_ptr` (use `create`); dropping the last owner destroys a live engine.
//
// Event loop. The engine's events are read on the player's queue, by the loop its wake-up starts
// and, at a set-up or a new playback, by a loop that waits for the engine's idle event. Every hook
// the engine hands us is continued exactly once, whichever loop reads it: the engine waits for it,
// and neither a stop nor a new load ends that wait. A load hook read with the playback it belongs
// to goes on at once or when its play session is answered (or let go); one read while a stopped
// playback's events are dropped goes on at once, as it is.
//
// Errors. A step of the set-up, or a stop, pause toggle or quit that the engine refuses, prints
// "mpv API error: <engine error text>" and ends through `endWithMpvError`. A load the engine
// refuses is printed likewise and heard by the listeners as a refused load with that error (no
// file started or ended); the process goes on. Other engine results are ignored.
//
// Addresses and options. Only files inside Documents and http(s) URLs reach the engine, each as one
// command argument (see MpvMediaAddress.h); a play request whose address is refused plays nothing.
// The engine reads no configuration and runs no scripts (MpvEngineOptions::sealedOptions); values
// from the page or a server are only ever option values, never option names or option strings.
// The engine's log lines go through the log layer, which masks secrets in stream addresses.
// Streams are TLS-verified; every load of an "https" address whose host has certificates the user
// trusted carries those certificates as the load's own authorities (MpvTrustedCertificates.h).
//
// Stream recorder: with `makeStreamRecord` in the dependencies each engine gets a recorder
// (StreamAndSave) made after its set-up. A loaded audio file whose engine "start" reads "0" (or
// cannot be read) and whose media source is finite with a run time starts a recording of the
// current entry; the engine reaching the end of the file (or its cache reporting "eof") stops it;
// `seek`, `setPosition` and `restartSound` do nothing while it records; the shutdown ends it before
// the engine is destroyed. Without one every recorder step is skipped. Automatic screen dimming goes to the `ScreenDimming` of the dependencies, always
// on the main queue.
//
// Play sessions. A queued stream entry whose address names no play session gets one when it is
// about to play, not before: the engine's load waits (its "on_load" hook) until `openPlaySession`
// answers, then streams from the address with that session (through the relay when the entry's
// load went through it), which the entry keeps (`MediaItem::openedPlaySessionId`) for its reports.
// An entry played again (back to it, or the queue repeating) gets a new session, even one whose
// address named the session of its first play; only the retry of a failed audio output goes on in
// the session it retries. Without an answer the entry plays from its own address. A stop, a new
// play request, "next", "previous", a jump in the queue or the shutdown lets a waiting load go on at
// once ("next" on the last entry and "previous" on the first move nowhere and leave it waiting);
// a late answer steers only the load that asked for it. Entries are found by the address
// their load asked for, whichever address the engine opens for it. The relay serves an entry's
// address while the engine's queue holds the entry, and the current file's stream while it plays;
// a file that fails is explained by the relay only when it streamed through it.
#pragma once

#include "platform/SerialQueue.h"
#include "platform/StreamRelay.h"
#include "platform/SystemVolume.h"
#include "playback/DeviceVolumeObserver.h"
#include "playback/MpvEngineOptions.h"
#include "playback/MpvLoadCommand.h"
#include "playback/MpvVideoSurface.h"
#include "playback/Player.h"
#include "playback/PlayerEventDelegateTable.h"
#include "playback/ScreenDimming.h"
#include "playback/StreamAndSave.h"
#include "playback/VolumeChangeDelegate.h"

#include <mpv/client.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quro {

class MediaStream;
class VideoPresenterDelegate;
struct SubtitleStyles;
class VolumeController;

class NativeMpvPlayer : public Player,
                        public VolumeChangeDelegate,
                        public std::enable_shared_from_this<NativeMpvPlayer> {
public:
    struct Dependencies {
        /// Held weakly: the host that shows the player's view.
        std::weak_ptr<VideoPresenterDelegate> videoPresenter;
        /// Makes the video surface of each set-up; none sets the engine up without one.
        MpvVideoSurfaceFactory surfaceFactory;
        MpvEngineOptions engineOptions;
        std::shared_ptr<platform::SystemVolume> systemVolume = platform::SystemVolume::shared();
        /// Called on the main queue; none uses the running GtkApplication (GtkScreenDimming).
        std::shared_ptr<ScreenDimming> screenDimming;
        /// Makes the stream recorder of each engine set-up, on the player's queue; none: no recorder.
        std::function<std::shared_ptr<StreamAndSave>(mpv_handle* engine)> makeStreamRecord;
        /// Opens the play session of `entry` (see "Play sessions"); the completion runs once, on any
        /// thread. None: the client of the entry's server (`ConnectionManager::apiClient`).
        std::function<void(const MediaItem& entry, std::function<void(std::optional<std::string>)> completion)>
            openPlaySession;
    };

    static std::shared_ptr<NativeMpvPlayer> create();
    static std::shared_ptr<NativeMpvPlayer> create(Dependencies dependencies);

    /// Prefer `create`; public so that a subclass can be made with `std::make_shared`.
    explicit NativeMpvPlayer(Dependencies dependencies);
    ~NativeMpvPlayer() override;
    NativeMpvPlayer(const NativeMpvPlayer&) = delete;
    NativeMpvPlayer& operator=(const NativeMpvPlayer&) = delete;

    // ---- engine ----

    /// Queues the engine's set-up on the player's queue, behind everything queued before (a
    /// shutdown included). When it runs without an engine, it creates one, seals it
    /// (MpvEngineOptions::sealedOptions), initialises it, sets the fixed options, makes the video
    /// surface's render context (on the main thread) when there is a surface, observes the
    /// properties the listeners follow and starts the event loop; with an engine it does nothing.
    /// Called on the main thread, it also reads the screen's size. Play requests call it.
    void initMpv();

    /// The engine handle, or null without an engine. Valid until the shutdown, which runs on the
    /// player's queue.
    mpv_handle* mpv() const;

    /// The queue on which the engine is driven.
    platform::SerialQueue& queue() { return *queue_; }

    /// Turns one engine event into listener calls and state changes. Runs on the player's queue;
    /// public so that the translation can be driven with constructed events.
    void handleEvent(const mpv_event& event);

    /// Each queues one property write on the player's queue, skipped without an engine; results
    /// are ignored.
    void setProperty(const std::string& name, const std::string& value);
    void setProperty(const std::string& name, const char* value);
    void setProperty(const std::string& name, bool value);
    void setProperty(const std::string& name, std::int64_t value);
    void setProperty(const std::string& name, double value);

    /// Sets an engine option at once on the calling thread; the result is ignored.
    void setOption(const std::string& name, const std::string& value);

    /// The volume requests of the page go here (set by the owner).
    void setVolumeControl(std::shared_ptr<VolumeController> volumeControl);

    // ---- shutdown ----

    /// Queues the shutdown (`handleShutdown`).
    void destroyPlayer();
    /// Queues: video off, the engine's "quit", then the shutdown at once.
    void destroyPlayerAsync();
    /// Queues the shutdown on the player's queue; it removes the view on the main queue once the
    /// engine is gone.
    void handleShutdown();

    // ---- Player ----

    bool isInitialized() const override;
    bool isLocalPlayer() const override { return true; }
    GtkWidget* view() const override;
    std::int64_t currentMediaType() const override;
    std::shared_ptr<MediaItem> currentMediaItem() const override;
    std::shared_ptr<MediaSourceInfo> currentMediaSource() const override;

    void addDelegate(const std::shared_ptr<PlayerEventDelegate>& listener) override;
    void removeDelegate(const std::shared_ptr<PlayerEventDelegate>& listener) override;

    bool isPlaying() const override;
    bool hasMedia() const override;
    bool hasMedia(std::int64_t mediaType) const override;

    /// Unknown operations log "ERROR: Method '<looked-up name>' not defined for NativeMpvPlayer".
    /// The operations reachable by name are listed in NativeMpvPlayerOperations.cpp.
    void execute(const std::string& name, const json::Value& argument) override;

    void playPause() override;
    void pause() override;
    void unpause() override;
    void nextTrack() override;
    void prevTrack() override;
    void stop(const NumberObject& destroy) override;
    void setPosition(const NumberObject& position) override;
    void seekRelative(const NumberObject& offset) override;
    void seek(const std::string& offset) override;
    /// The engine's playback time of the current file, in ms, never below 0: the one clock that
    /// the time updates, the reports and the desktop's controls read.
    std::int64_t getCurrentStreamPosition() const override;

    std::vector<std::shared_ptr<MediaItem>> getCurrentQueue() const override;
    void queueItems(const std::vector<std::shared_ptr<MediaItem>>& items, bool next) override;
    /// Appends `items` at the end of the queue.
    void queueItems(const std::vector<std::shared_ptr<MediaItem>>& items);
    /// Puts `items`, in their order, right after the current entry (at the end when the current
    /// entry is the last one or there is none). The queue is read when the request runs on the
    /// player's queue.
    void queueItemsNext(const std::vector<std::shared_ptr<MediaItem>>& items);
    /// An index outside the queue changes nothing. An entry without a record is removed without a
    /// removal report.
    void removeFromPlaylistAtIndex(std::int32_t index) override;
    /// An entry without a record is moved without a move report.
    void movePlaylistItemFromIndex(std::int32_t from, std::int32_t to) override;
    std::shared_ptr<MediaItem> getItemAtPosition(std::int32_t index) const override;
    std::int64_t getCurrentPlaylistIndex() const override;
    void playAtIndex(const NumberObject& index);
    void setShuffleOn(bool on) override;
    void setRepeatMode(const std::string& mode) override;

    // ---- starting playback ----

    /// Validates the address and decodes the item and source on the caller's thread; then, on
    /// the queue and in request order: sets the engine up when needed, chooses the options of the
    /// source and the subtitle appearance of the settings, and replaces the engine's playlist
    /// with the one file, starting at the start position (whole seconds, for this file only). A
    /// local `url` is a file inside Documents (relative paths are taken from there); any other
    /// must be an http(s) URL. The item JSON, when it decodes, gives the file's `MediaItem`.
    /// `videoStreamIndex` is not used. Once the file has loaded, the audio stream (>= 0, not for a
    /// transcode) and the subtitle stream (-1: off, below -1: left as is) are selected.
    void playVideo(const std::optional<std::string>& url, bool isLocal, const std::optional<std::string>& itemId,
                   const std::optional<std::string>& itemJson, const std::optional<std::string>& mediaSourceJson,
                   bool isTranscoding, std::int64_t atStartPosMs, std::int32_t videoStreamIndex,
                   std::int32_t audioStreamIndex, std::int32_t subtitleStreamIndex,
                   const std::optional<std::string>& posterUrl) override;
    /// On the queue, in request order: tells the listeners that the playback will be replaced,
    /// then stops it (dropping its events) or sets the engine up, loads the items in their order
    /// and starts the one at `atStartIndex` (clamped) at the start position (whole seconds, for
    /// that entry only). Never waits for the engine to begin playing.
    void playAudio(const std::vector<std::shared_ptr<MediaItem>>& items, bool isLocal,
                   const std::shared_ptr<MediaSourceInfo>& mediaSource, std::int32_t atStartIndex,
                   std::int64_t atStartPosMs) override;

    // ---- tracks, subtitles and picture ----

    /// Selects the audio track for the server's stream index: the engine's audio track at the
    /// position the stream has among the source's audio streams. At once, on the caller's thread.
    void setAudioStreamIndex(const NumberObject& index) override;
    /// -1 turns subtitles off; an embedded stream selects the matching engine subtitle track (the
    /// first one for a transcode, whose subtitles the server burns into one track); an external
    /// stream is added to the engine from its delivery URL on the queue.
    void setSubtitleStreamIndex(const NumberObject& index) override;
    /// Selects the engine subtitle track at the position of the embedded stream `index` (or at
    /// position `index` itself when `isTrackNumber`); a DVB teletext stream also sets its page.
    void enableEmbeddedSubtitleTrack(std::int32_t index, bool isTrackNumber);
    void setDvbTeletextPage(const MediaStream& stream);

    /// The delay of the subtitles, in ms (property setter).
    void setSubtitleOffset(const NumberObject& milliseconds);
    /// Adds ms to the engine's current subtitle delay, on the queue.
    void incrementSubtitleOffset(const NumberObject& milliseconds);
    /// The playback speed factor (property setter).
    void setPlaybackRate(const NumberObject& rate);
    /// Keeps subtitles above the page's controls while they cover the bottom `share` of the view
    /// (0 when they are hidden): the engine's subtitle position from `subtitlePositionForClearance`.
    /// A flag, or a share that is not a number from 0 to 1, is logged and changes nothing.
    void setSubtitleClearance(const NumberObject& share);
    /// Font size, colours and font of the subtitles, set as engine options at once.
    void setSubtitlesStyles(const SubtitleStyles& styles);

    /// "auto", "cover" or "fill"; false for any other mode, for "fill" when the screen's size is
    /// not known, and without an engine.
    bool setAspectRatio(const std::string& mode) override;
    /// Toggles the engine's zoom between 0.5 and 0 unless the video already has the screen's size.
    /// Without video the engine's refusal is printed and playback goes on.
    void zoomUnzoom() override;
    void enableVideo() override;
    void disableVideo() override;
    /// On the queue, with a file loaded; the playback goes on.
    void restartSound() override;

    /// Queue on the main queue: let the screen dim, or keep it on.
    void enableAutomaticDimming();
    void disableAutomaticDimming();

    // ---- volume ----

    /// The number's integer value (0 to 100) to the volume controller.
    void setVolume(const NumberObject& level);
    void volumeUp();
    void volumeDown();

    // ---- VolumeChangeDelegate ----

    /// Forwards the system volume to the listeners.
    void onVolumeChanged(std::int64_t level, std::int64_t maximum) override;

    /// The last playback position in ms that a time update reported (never below 0).
    std::int64_t positionMs() const { return PositionMs_.load(); }

    /// The engine id of the audio track last selected by `setAudioStreamIndex`; 0 before.
    std::int64_t currentAid() const { return currentAid_.load(); }

protected:
    // Engine reads; none when there is no engine or the engine has no value.
    virtual std::optional<double> readDouble(const std::string& name) const;
    virtual std::optional<std::string> readString(const std::string& name) const;
    virtual std::optional<std::int64_t> readInt64(const std::string& name) const;
    virtual std::optional<bool> readFlag(const std::string& name) const;
    /// Loads a file by named arguments; answers the engine's result (an error code without an
    /// engine). The load gets the certificates trusted for its address's host (`withEngineTrust`).
    virtual int load(const MpvLoad& load) const;

private:
    using Operation = void (*)(NativeMpvPlayer& player, const json::Value& argument);
    static const std::map<std::string, Operation, std::less<>>& operationsByName();

    void readEvents();
    void handleStartFile();
    /// `loadfile` arguments with the address the engine can open and the trust it checks by.
    MpvLoad engineLoad(MpvLoad requested) const;
    /// The relay's address for `address` when its load needs the relay, noted so that
    /// `requestedAddress` finds the way back; none when it needs none or the relay cannot start.
    std::optional<std::string> relayedAddress(const std::string& address) const;
    /// The address a load asked for, of the address the engine opens (a relay's address or itself).
    std::string requestedAddress(const std::string& engineAddress) const;
    /// Why the current file could not play, for the user.
    std::string failureReason(int error);
    /// On the queue: the relay stops serving, and the player stops mapping, every relay address
    /// that neither an entry of the engine's queue nor the current file's stream is.
    void forgetUnusedRelayAddresses();
    void handleEndFile(const mpv_event_end_file& end);
    void handleFileLoaded();
    void handlePropertyChange(const mpv_event_property& property);
    void reportCacheState(const mpv_node& state);
    void startStreamRecordIfDue();
    bool isStreamRecording() const { return streamRecord_ && streamRecord_->isRecording(); }
    bool retryAc3Playback(std::int64_t playlistEntryId);
    /// Logs the retry and turns pass-through off for the rest of the engine's life.
    void turnPassThroughOff();
    /// On the queue, when the engine turns to decoding a track no output took as it came: the
    /// current file goes on decoded from where it stands, and so do the next ones (pass-through
    /// off).
    void retryDecodedInPlace();
    void handleLoadHook(std::uint64_t hookId);
    /// Notes that `entry` is loaded; answers whether it was loaded before.
    bool notePlayed(const std::shared_ptr<MediaItem>& entry);
    /// Whether the load under way is the audio-output retry of an entry.
    bool isRetryLoad() const;
    /// What a waiting load streams `address` from: through a new relay address when its load went
    /// through the relay (none when the relay cannot take it), else `address` itself.
    std::optional<std::string> streamAddress(const std::string& address, bool relayed) const;
    /// Lets the waiting load `hookId` go on, streaming from `address` when it is given.
    void continueLoad(std::uint64_t hookId, const std::optional<std::string>& address);
    /// Lets the waiting load go on as it is.
    void releaseWaitingLoads();
    void observeProperties(mpv_handle* mpv);
    /// What was playing, kept for the listeners' `shutdown` calls.
    struct StoppedQueue {
        std::vector<std::shared_ptr<MediaItem>> items;
        std::int64_t index = -1;
    };
    StoppedQueue currentQueueState() const;
    /// On the queue: sets the engine up unless there is one.
    void setUpEngine();
    /// On the queue, before a new playback: the listeners are told, and what plays is stopped
    /// with none of its events passed on.
    void replacePlayback();
    enum class IdleWait { idle, shutDown, timedOut };
    /// On the queue: takes the engine's events until its idle event, for at most `limit`, handling
    /// each other one when `handleOthers` (else dropping it, a hook continued as it is); a shutdown
    /// shuts the engine down.
    IdleWait takeEventsUntilIdle(mpv_handle* handle, std::chrono::steady_clock::duration limit, bool handleOthers);
    /// On the queue: shuts the engine down; with `engine`, only when that is the current one.
    /// `stopped` is what the listeners are told was playing (by default the queue as it is).
    void shutdownEngine(mpv_handle* engine = nullptr, std::optional<StoppedQueue> stopped = std::nullopt);
    /// Main thread: remembers the screen's size for the picture operations.
    void noteScreenSize();
    /// On the queue: appends the playable items in order; answers how many were appended.
    std::int64_t appendItems(const std::vector<std::shared_ptr<MediaItem>>& items);

    /// Runs a command on the engine; answers its result (an error code without an engine).
    int command(const std::vector<std::string>& arguments) const;
    /// On the queue: loads a file; a refusal is printed and the listeners hear of it
    /// (`loadWasRefused`). Answers whether the engine took it.
    bool loadOrReport(const MpvLoad& load);
    /// Runs a command and ends the process when the engine refuses it.
    void commandOrEnd(const std::vector<std::string>& arguments) const;
    void announceQueue();
    /// The address the load of the engine's entry at `index` asked for.
    std::string fileAt(std::int64_t index, bool* found) const;
    /// Queues `work` on the player's queue; it runs only while the player lives and the engine is
    /// set up.
    void whenInitialized(std::function<void(NativeMpvPlayer&)> work);

    /// The primary monitor of the default display; main thread.
    static std::optional<ScreenSize> primaryMonitorSize();
    void setMpvOptions(const std::shared_ptr<MediaSourceInfo>& source);
    void setInitialVideoState();
    void announceMediaType(std::int64_t mediaType);
    /// The ids of the engine's tracks of `type` ("audio", "sub"), in engine order.
    /// A refused track count ends the process when `countRefusalIsFatal`, else gives no ids.
    std::vector<std::int64_t> engineTrackIds(const std::string& type, bool countRefusalIsFatal) const;
    void setPropertyNow(const std::string& name, std::int64_t value);
    std::shared_ptr<VolumeController> volumeController() const;

    const std::weak_ptr<VideoPresenterDelegate> videoPresenter_;
    const MpvVideoSurfaceFactory surfaceFactory_;
    const std::function<std::shared_ptr<StreamAndSave>(mpv_handle*)> makeStreamRecord_;
    // The player's queue only (and the destructor).
    std::shared_ptr<StreamAndSave> streamRecord_;
    // The player's queue only: the last "loop-file" and "loop-playlist" values the engine's
    // notices carried. The engine drops a notice whose value came back before it was sent, so
    // reading the other property afresh could report a mode that no later notice corrects.
    std::string loopFile_ = "no";
    std::string loopPlaylist_ = "no";
    const MpvEngineOptions engineOptions_;
    const std::shared_ptr<ScreenDimming> screenDimming_;
    const std::unique_ptr<platform::SerialQueue> queue_;

    // The handle is replaced only on the main thread (set-up) and cleared only on the queue
    // (shutdown) or by the destructor; readers off the queue hold the lock shared.
    mutable std::shared_mutex engineMutex_;
    mpv_handle* mpv_ = nullptr;
    std::shared_ptr<MpvVideoSurface> glView_;

    PlayerEventDelegateTable delegates_;
    std::unique_ptr<DeviceVolumeObserver> volumeObserver_;

    std::atomic<bool> isInitialized_{false};
    std::atomic<std::int64_t> PositionMs_{0};
    std::atomic<std::int64_t> currentMediaType_{0};
    std::atomic<std::int32_t> initialAudioStreamIndex_{-1};
    std::atomic<std::int32_t> initialSubtitleStreamIndex_{-2};
    std::atomic<bool> isTranscodedVideo_{false};
    std::atomic<std::int64_t> currentAid_{0};
    /// Engine playlist entries that are the audio-output retry of an entry (queue only): one that
    /// fails again is not retried, as its output, not its pass-through, is what fails.
    std::set<std::int64_t> audioRetryEntryIds_;
    /// The engine's first error message since the current file started (its event thread only).
    std::string engineFailure_;
    /// The address the current file streams from, once its load has gone on (queue only).
    std::string openedStream_;

    /// Made at the first load that needs it (MpvStreamRelay.h).
    mutable std::mutex relayMutex_;
    mutable std::unique_ptr<platform::StreamRelay> relay_;
    /// The address each relay address stands for: the engine names entries by the address it opens.
    mutable std::map<std::string, std::string> relayedFrom_;
    const std::function<void(const MediaItem&, std::function<void(std::optional<std::string>)>)> openPlaySession_;
    /// The load waiting for its entry's play session (queue only): the engine runs one load at a
    /// time, and names each by the same hook id, so each load gets a number of ours.
    struct WaitingLoad {
        std::uint64_t hookId = 0;
        std::uint64_t load = 0;
    };
    std::optional<WaitingLoad> waitingLoad_;
    std::uint64_t loadCount_ = 0;
    /// Entries whose load has gone on at least once (queue only).
    std::vector<std::weak_ptr<MediaItem>> playedEntries_;

    mutable std::mutex stateMutex_;
    std::shared_ptr<MediaSourceInfo> currentMediaSource_;
    std::string currentPosterUrl_;
    std::map<std::string, std::shared_ptr<MediaItem>> itemsMetadata_;
    std::shared_ptr<VolumeController> volumeControl_;
    std::optional<ScreenSize> mainScreenSize_;
    /// Set only while the listeners hear of a shutdown.
    std::optional<StoppedQueue> stoppedQueue_;
};

} // namespace quro
