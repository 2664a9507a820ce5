/*
 * Drives one libmpv engine for native playback and reports what it does to the page's delegates.
 * `initMpv` notes the screen size, then `setUpEngine` runs on the serial queue: it creates the
 * handle, sets options, initialises, creates the render surface on the main thread, observes
 * properties, adds the "on_load" hook and takes events until the first idle before installing the
 * wakeup callback. Later events are drained on the same queue and dispatched by `handleEvent`. The
 * load hook puts a server's play session into stream addresses, and every load goes through
 * `engineLoad`, which either routes the address through the stream relay or adds the user's
 * trusted certificates. `engineMutex_` guards `mpv_` and `glView_` (shared for use, exclusive for
 * replacement), `stateMutex_` guards the page's metadata and `relayMutex_` guards the relay and
 * its address map.
 */
#include "playback/NativeMpvPlayer.h"

#include "QuroKitModel/MediaItem.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "platform/AppIdentity.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/SecretRedaction.h"
#include "platform/UrlComponents.h"
#include "connection/ApiClient.h"
#include "connection/ConnectionManager.h"
#include "playback/GtkScreenDimming.h"
#include "playback/MpvFatalError.h"
#include "playback/MpvLibrary.h"
#include "playback/MpvMediaOptions.h"
#include "playback/MpvStreamRelay.h"
#include "playback/MpvTrustedCertificates.h"
#include "playback/PlayerArguments.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

namespace quro {
namespace {

/// The engine's line when no output took a pass-through stream and it decodes the track instead.
constexpr std::string_view kPassThroughFallenBack = "Falling back to PCM output";

// Used for both the forward and the backward demuxer cache limits, so each direction may hold up
// to this many bytes.
constexpr const char* kDemuxerMaxBytes = "33554432"; // 0x2000000, 32 MiB

/// How long the set-up waits at most for the engine's play loop; it starts within milliseconds.
constexpr std::chrono::seconds kPlayLoopStartLimit{5};

// Flushed after every line so that the text shows at once even when stdout is a pipe and fully
// buffered.
void print(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

// The first snprintf with a null buffer only measures the result; the string is then sized to that
// length and written with room for the terminator that std::string keeps after its last character.
// For example, "%d" with 42 measures 2 and yields "42". A negative measure (an encoding error)
// gives an empty string.
std::string format(const char* pattern, auto... values) {
    const int length = std::snprintf(nullptr, 0, pattern, values...);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, values...);
    return text;
}

// Copies the engine's static description of a libmpv error code into a std::string, for use in
// messages.
std::string errorText(int error) {
    return libmpv().mpv_error_string(error);
}

/// Prints the engine's refusal and ends the process.
[[noreturn]] void endWithApiError(int error) {
    // The same text goes to stdout and, through endWithMpvError, to the fatal report; the function
    // is declared noreturn, so callers need no path after it.
    print(format("mpv API error: %s\n", libmpv().mpv_error_string(error)));
    endWithMpvError("MPV API error", errorText(error));
}

// Zero and positive results pass; any negative libmpv result ends the process, so every set-up
// step either succeeds or never returns.
void checkSetUpStep(int result) {
    if (result < 0)
        endWithApiError(result);
}

// Precondition: `index` is below `map.num`; the value is not bounds-checked here.
const mpv_node* mapValue(const mpv_node_list& map, int index) {
    return &map.values[index];
}

// The default `openPlaySession_`. With no client for the entry's server the completion runs at
// once on the calling thread with no session; otherwise the client answers later, on a thread of
// its own choosing.
void openWithServersClient(const MediaItem& entry, std::function<void(std::optional<std::string>)> completion) {
    const auto client = ConnectionManager::sharedInstance().apiClient(entry.serverId());
    if (!client) {
        completion(std::nullopt);
        return;
    }
    client->openPlaySession(entry.itemId(), std::move(completion));
}

/// A stream entry of a server, which plays in a play session.
bool isServerStream(const MediaItem& entry) {
    const auto path = entry.path();
    return (path.starts_with("http://") || path.starts_with("https://")) && !entry.serverId().empty() &&
           !entry.itemId().empty() && !entry.itemId().starts_with("local:");
}

// An address whose query has "PlaySessionId=" with an empty value counts as naming no session, the
// same as one without the item.
bool namesPlaySession(const std::string& address) {
    return !platform::UrlComponents::queryValue(address, "PlaySessionId").value_or("").empty();
}

std::string withPlaySession(const std::string& address, const std::string& playSessionId) {
    if (platform::UrlComponents::hasQueryItem(address, "PlaySessionId"))
        return platform::UrlComponents::withQueryValue(address, "PlaySessionId", playSessionId);
    const auto fragment = address.find('#');
    const std::string head = address.substr(0, fragment);
    const std::string item = "PlaySessionId=" + platform::UrlComponents::percentEncodeQueryComponent(playSessionId);
    return head + (head.find('?') == std::string::npos ? "?" : "&") + item +
           (fragment == std::string::npos ? std::string() : address.substr(fragment));
}

} // namespace

// Creates a player with every dependency left at its default, as the constructor fills them in.
std::shared_ptr<NativeMpvPlayer> NativeMpvPlayer::create() {
    return create(Dependencies{});
}

// Players are made only as shared objects: the queued work and callbacks reach the player through
// weak_from_this, which holds nothing for an object not owned by a shared_ptr, so that work would
// never run.
std::shared_ptr<NativeMpvPlayer> NativeMpvPlayer::create(Dependencies dependencies) {
    return std::make_shared<NativeMpvPlayer>(std::move(dependencies));
}

// Screen dimming falls back to the GTK implementation and play sessions to the server's client
// when not injected. The volume observer starts with no delegate; `handleFileLoaded` points it at
// this player once a file has loaded.
NativeMpvPlayer::NativeMpvPlayer(Dependencies dependencies)
    : videoPresenter_(std::move(dependencies.videoPresenter)),
      surfaceFactory_(std::move(dependencies.surfaceFactory)),
      makeStreamRecord_(std::move(dependencies.makeStreamRecord)),
      engineOptions_(std::move(dependencies.engineOptions)),
      screenDimming_(dependencies.screenDimming ? std::move(dependencies.screenDimming)
                                                : std::make_shared<GtkScreenDimming>()),
      queue_(std::make_unique<platform::SerialQueue>(std::string(platform::kBundleIdentifier) + ".mpv")),
      volumeObserver_(std::make_unique<DeviceVolumeObserver>(std::weak_ptr<VolumeChangeDelegate>{},
                                                             std::move(dependencies.systemVolume))),
      openPlaySession_(dependencies.openPlaySession ? std::move(dependencies.openPlaySession) : openWithServersClient) {}

// Teardown order: the volume observer and the stream recorder go first, the recorder taken out of
// the member so it is used only once; then the exclusive lock waits until no reader holds `mpv_`
// before the engine is destroyed.
NativeMpvPlayer::~NativeMpvPlayer() {
    volumeObserver_->stop();
    if (auto recorder = std::exchange(streamRecord_, nullptr))
        recorder->uninitStreamRecord();
    std::unique_lock lock(engineMutex_);
    if (mpv_) {
        // The wakeup callback carries the raw `this` pointer, so it is removed before the handle
        // is destroyed, and no engine thread can then call `readEvents` on a player going away.
        libmpv().mpv_set_wakeup_callback(mpv_, nullptr, nullptr);
        // The last owner may go away on any thread; no frame can be drawn any more, so the
        // render context is freed here rather than on the main thread.
        if (glView_) {
            glView_->stopRedrawing();
            glView_->freeRenderContext();
        }
        // Setting `mpv_` to null afterwards makes every later reader see no engine and return
        // early.
        libmpv().mpv_terminate_destroy(mpv_);
        mpv_ = nullptr;
    }
}

// ---- engine set-up and events ----

void NativeMpvPlayer::initMpv() {
    // The screen size is read here, on the caller's thread, because the monitor is only asked on
    // the main thread; the set-up itself then runs on the queue and is skipped when the player is
    // gone before it starts.
    noteScreenSize();
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->setUpEngine();
    });
}

// Without a configured size, only the main thread may ask for the primary monitor; on any other
// thread the previous `mainScreenSize_` stays as it was.
void NativeMpvPlayer::noteScreenSize() {
    if (!engineOptions_.screenSize && !platform::MainQueue::isMainThread())
        return;
    const auto size = engineOptions_.screenSize ? engineOptions_.screenSize : primaryMonitorSize();
    std::lock_guard lock(stateMutex_);
    mainScreenSize_ = size;
}

void NativeMpvPlayer::setUpEngine() {
    // The set-up runs once: after a successful one, later calls to `initMpv` change nothing.
    if (isInitialized_)
        return;
    // When the library cannot be loaded, `isInitialized_` stays false, so every `whenInitialized`
    // step queued behind this one is dropped.
    if (!MpvLibrary::load()) {
        // Logged by the loader; the page hears a playback error, and the steps queued after the
        // set-up do not run without an engine.
        delegates_.forEach([](PlayerEventDelegate& listener) { listener.loadWasRefused(MPV_ERROR_UNINITIALIZED); });
        return;
    }
    {
        // A set-up refused half-way (only where the fatal handler returns to the queue) leaves
        // its handle behind.
        std::unique_lock lock(engineMutex_);
        if (mpv_) {
            libmpv().mpv_terminate_destroy(mpv_);
            mpv_ = nullptr;
        }
    }
    std::shared_ptr<MpvVideoSurface> surface;
    // The factory runs on the main thread, and the queue blocks until it has returned, so
    // `surface` is set before the handle is created.
    if (surfaceFactory_)
        platform::MainQueue::sync([&] { surface = surfaceFactory_(); });

    // A null handle is fatal: the process ends with an API error and nothing below runs.
    mpv_handle* handle = libmpv().mpv_create();
    if (!handle) {
        print("failed creating context\n");
        endWithMpvError("MPV API error", "mpv_create failed.");
    }
    {
        // Published before the checks, so that a refused step still leaves the handle to the
        // destructor.
        std::unique_lock lock(engineMutex_);
        mpv_ = handle;
        glView_ = surface;
    }
    // Verbose: the engine says only there that it decodes what no output took as it came. Only
    // errors are logged.
    checkSetUpStep(libmpv().mpv_request_log_messages(handle, "v"));
    // Sealed options, the log request and these options are set before mpv_initialize, so they
    // apply from the engine's start; the options below it are set on the running engine.
    for (const auto& [name, value] : MpvEngineOptions::sealedOptions())
        checkSetUpStep(libmpv().mpv_set_option_string(handle, name.c_str(), value.c_str()));
    checkSetUpStep(libmpv().mpv_initialize(handle));

    const std::vector<std::pair<std::string, std::string>> options = {
        {"vo", engineOptions_.videoOutput},
        {"hwdec", "yes"},
        {"hwdec-codecs", "all"},
        // Streams are verified; a load adds the certificates the user trusted for its host.
        {"tls-verify", "yes"},
        {"audio-display", "no"},
        {"demuxer-max-bytes", kDemuxerMaxBytes},
        {"demuxer-max-back-bytes", kDemuxerMaxBytes},
        {"audio-spdif", "ac3"},
        // The subtitles' place above the bottom, which the clearance lifts: engines differ in their own.
        {"sub-margin-y", kSubtitleMarginY},
        // A queued track's stream is asked for only once the load hook has put its play session
        // in the address; newer engines open the next entry early by default, without it.
        {"prefetch-playlist", "no"},
        // The sound server shows every program of the user the stream's name, by default the
        // file's address, which carries its server's token.
        {"force-media-title", std::string(platform::kAppDisplayName)},
    };
    for (const auto& [name, value] : options)
        checkSetUpStep(libmpv().mpv_set_option_string(handle, name.c_str(), value.c_str()));
    // The audio output comes last, from the injected engine options, after the fixed list above.
    checkSetUpStep(libmpv().mpv_set_option_string(handle, "ao", engineOptions_.audioOutput.c_str()));

    if (surface) {
        int result = 0;
        // The render context is created on the main thread, after mpv_initialize, as the surface's
        // protocol requires; a negative answer ends the process with a render API error.
        platform::MainQueue::sync([&] { result = surface->createRenderContext(handle); });
        if (result < 0) {
            print(format("failed to initialize mpv GL context: %s\n", libmpv().mpv_error_string(result)));
            endWithMpvError("MPV Render API error", "failed to initialize mpv GL context: " + errorText(result));
        }
    }
    // Both loop values start at "no", so the repeat mode computed in `handlePropertyChange` is
    // "RepeatNone" until the engine reports one of them.
    loopFile_ = loopPlaylist_ = "no";
    observeProperties(handle);
    // With the hook added, every load raises MPV_EVENT_HOOK, and the engine holds that load until
    // `mpv_hook_continue` answers it with the same id; `handleLoadHook` and `continueLoad` do
    // that.
    checkSetUpStep(libmpv().mpv_hook_add(handle, 0, "on_load", 0));
    if (surface) {
        // Redrawing and the display link start together on the main thread, in the order the
        // surface expects, once the properties are observed.
        platform::MainQueue::sync([&] {
            surface->startRedrawing();
            surface->startDisplayLink();
        });
    }

    // Set before the idle wait: steps queued through `whenInitialized` run only after this set-up
    // returns, since the queue is serial, and they then see an initialised player.
    isInitialized_ = true;
    // The recorder is built from the handle only when a factory was injected; otherwise
    // `streamRecord_` stays null and every recording step is skipped.
    if (makeStreamRecord_)
        streamRecord_ = makeStreamRecord_(handle);
    // Entries loaded before the engine's play loop runs would be started from the first one
    // whatever the player asks: the set-up ends with the loop's first idle event, handling the
    // events before it as usual.
    if (takeEventsUntilIdle(handle, kPlayLoopStartLimit, true) == IdleWait::shutDown)
        return;
    // Installed only after the idle wait; a timed-out wait still reaches this point, while a
    // shutdown during the wait returns before it.
    libmpv().mpv_set_wakeup_callback(
        handle, [](void* context) { static_cast<NativeMpvPlayer*>(context)->readEvents(); }, this);
    // Events that came before the callback was there would otherwise wait for the next one.
    readEvents();
}

// Polls in waits of 0.1 s until `limit` has passed, so a silent engine is asked about 50 times
// within the 5 s set-up limit. Returns idle at the first idle event, and shutDown after running
// `shutdownEngine`. With `handleOthers` false, every event but the idle, the shutdown and a load
// hook is dropped, and a hook is only let go unchanged.
NativeMpvPlayer::IdleWait NativeMpvPlayer::takeEventsUntilIdle(mpv_handle* handle,
                                                               std::chrono::steady_clock::duration limit,
                                                               bool handleOthers) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // libmpv answers every wait with an event, MPV_EVENT_NONE when the timeout passes, so
        // `event` is never null here.
        const mpv_event* event = libmpv().mpv_wait_event(handle, 0.1);
        if (event->event_id == MPV_EVENT_IDLE)
            return IdleWait::idle;
        if (event->event_id == MPV_EVENT_SHUTDOWN) {
            shutdownEngine(handle);
            return IdleWait::shutDown;
        }
        if (handleOthers && event->event_id != MPV_EVENT_NONE)
            handleEvent(*event);
        else if (event->event_id == MPV_EVENT_HOOK && event->data)
            // A load dropped with its playback: the engine waits for it, and a stop does not end the wait.
            libmpv().mpv_hook_continue(handle, static_cast<const mpv_event_hook*>(event->data)->id);
    }
    return IdleWait::timedOut;
}

void NativeMpvPlayer::observeProperties(mpv_handle* handle) {
    // The format given per property is the one its change events carry; `handlePropertyChange`
    // checks each event's format before reading its data.
    const std::vector<std::pair<const char*, mpv_format>> properties = {
        {"playback-time", MPV_FORMAT_DOUBLE}, {"duration", MPV_FORMAT_DOUBLE},
        {"pause", MPV_FORMAT_FLAG},           {"eof-reached", MPV_FORMAT_FLAG},
        {"playlist-pos", MPV_FORMAT_INT64},   {"demuxer-cache-state", MPV_FORMAT_NODE},
        {"sub-delay", MPV_FORMAT_DOUBLE},     {"speed", MPV_FORMAT_DOUBLE},
        {"loop-file", MPV_FORMAT_STRING},     {"loop-playlist", MPV_FORMAT_STRING},
        {"paused-for-cache", MPV_FORMAT_FLAG},
    };
    for (const auto& [name, propertyFormat] : properties)
        libmpv().mpv_observe_property(handle, 0, name, propertyFormat);
}

// A snapshot of the handle under the shared lock; null before the set-up and after the engine has
// been destroyed.
mpv_handle* NativeMpvPlayer::mpv() const {
    std::shared_lock lock(engineMutex_);
    return mpv_;
}

// Runs on the engine's thread, where libmpv forbids calling back into the API, so the draining is
// posted to the queue and skipped once the player is gone.
void NativeMpvPlayer::readEvents() {
    // Called by the engine on its own thread: only queue work.
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        // `mpv()` is read again on each pass, so the loop ends as soon as the engine is gone; the
        // zero timeout makes it stop at the first MPV_EVENT_NONE rather than wait.
        while (mpv_handle* handle = self->mpv()) {
            const mpv_event* event = libmpv().mpv_wait_event(handle, 0);
            if (event->event_id == MPV_EVENT_NONE)
                break;
            // The engine answers every later wait with the shutdown again. The shutdown is that
            // of this engine: it runs now, before any set-up queued behind it.
            if (event->event_id == MPV_EVENT_SHUTDOWN) {
                self->shutdownEngine(handle);
                break;
            }
            self->handleEvent(*event);
        }
    });
}

// Dispatches one engine event on the queue; events whose data pointer is null are dropped in the
// cases that need data.
void NativeMpvPlayer::handleEvent(const mpv_event& event) {
    switch (event.event_id) {
    case MPV_EVENT_SHUTDOWN:
        handleShutdown();
        break;
    case MPV_EVENT_LOG_MESSAGE: {
        const auto* message = static_cast<const mpv_event_log_message*>(event.data);
        if (message) {
            // Lower libmpv levels are more severe, so this keeps fatal and error messages only.
            if (message->log_level <= MPV_LOG_LEVEL_ERROR) {
                // Through the log layer, which masks secrets (the engine names stream addresses).
                std::string line = format("[%s] %s: %s", message->prefix, message->level, message->text);
                while (!line.empty() && line.back() == '\n')
                    line.pop_back();
                consoleLog(line);
            }
            // Matching the engine's own line, from its "cplayer" prefix, turns to decoding at once
            // when pass-through could not start.
            if (std::string_view(message->prefix) == "cplayer" &&
                std::string_view(message->text).starts_with(kPassThroughFallenBack))
                retryDecodedInPlace();
            // The protocol layer names the cause; the stream layer only the address that failed.
            if (engineFailure_.empty() && message->log_level <= MPV_LOG_LEVEL_ERROR &&
                std::string_view(message->prefix) == "ffmpeg") {
                engineFailure_ = message->text;
                while (!engineFailure_.empty() && engineFailure_.back() == '\n')
                    engineFailure_.pop_back();
            }
        }
        break;
    }
    case MPV_EVENT_START_FILE:
        // Resets the per-file state and announces the new file.
        handleStartFile();
        break;
    case MPV_EVENT_END_FILE:
        // The end event's data carries the reason and the error code that `handleEndFile` needs.
        if (event.data)
            handleEndFile(*static_cast<const mpv_event_end_file*>(event.data));
        break;
    case MPV_EVENT_FILE_LOADED:
        // Announces the loaded file and starts the per-file work that needs it.
        handleFileLoaded();
        break;
    case MPV_EVENT_SEEK:
        delegates_.forEach([](PlayerEventDelegate& listener) { listener.seeking(); });
        break;
    case MPV_EVENT_PLAYBACK_RESTART:
        delegates_.forEach([](PlayerEventDelegate& listener) { listener.playbackRestarted(); });
        break;
    case MPV_EVENT_PROPERTY_CHANGE:
        if (event.data)
            handlePropertyChange(*static_cast<const mpv_event_property*>(event.data));
        break;
    case MPV_EVENT_HOOK:
        if (event.data)
            handleLoadHook(static_cast<const mpv_event_hook*>(event.data)->id);
        break;
    default:
        // Events without a case are only printed, by their engine name.
        print(format("MPV Event: %s\n", libmpv().mpv_event_name(event.event_id)));
        break;
    }
}

// The failure text and opened stream of the last file are cleared first, so nothing from it
// explains a failure of this one. Each file then starts with no subtitle delay and normal speed;
// the delegates hear those values through the observed properties.
void NativeMpvPlayer::handleStartFile() {
    engineFailure_.clear();
    openedStream_.clear();
    forgetUnusedRelayAddresses();
    const auto item = currentMediaItem();
    std::string posterUrl;
    {
        std::lock_guard lock(stateMutex_);
        posterUrl = currentPosterUrl_;
    }
    delegates_.forEach([&](PlayerEventDelegate& listener) { listener.fileWillStart(item, posterUrl); });
    if (mpv_handle* handle = mpv()) {
        double subDelay = 0.0;
        double speed = 1.0;
        libmpv().mpv_set_property(handle, "sub-delay", MPV_FORMAT_DOUBLE, &subDelay);
        libmpv().mpv_set_property(handle, "speed", MPV_FORMAT_DOUBLE, &speed);
    }
}

// Three outcomes: a normal end, a first audio output failure that is retried, or an error reported
// to the delegates. For example, entry 7 failing to open its audio output is retried as a new
// entry, say 9, whose id is recorded; if 9 fails the same way, `erase` finds it, the queue stops
// and the error is reported.
void NativeMpvPlayer::handleEndFile(const mpv_event_end_file& end) {
    // The end of playback, which the engine's "eof-reached" shows only while a file is kept open:
    // without it, a recording whose cache end went unreported would never be told to stop.
    if (end.reason == MPV_END_FILE_REASON_EOF && streamRecord_)
        streamRecord_->stopStreamRecord();
    if (end.reason != MPV_END_FILE_REASON_ERROR) {
        delegates_.forEach([](PlayerEventDelegate& listener) { listener.fileDidEnd(); });
        enableAutomaticDimming();
        return;
    }
    print(format("MPV Error: Playback ended with Error: %s\n", libmpv().mpv_error_string(end.error)));
    const bool outputFailedAgain =
        end.error == MPV_ERROR_AO_INIT_FAILED && audioRetryEntryIds_.erase(end.playlist_entry_id) > 0;
    // A first audio output failure ends quietly when the retry is queued; when it cannot be, the
    // error is reported below like any other.
    if (end.error == MPV_ERROR_AO_INIT_FAILED && !outputFailedAgain && retryAc3Playback(end.playlist_entry_id))
        return;
    if (outputFailedAgain) {
        // No entry can play without an audio output: the rest of the queue is not loaded.
        consoleLog("No audio output works: playback stops");
        command({"stop"});
    }
    // The error code and the reason text are fixed before the delegates are told.
    const std::int32_t code = end.error;
    const std::string reason = failureReason(end.error);
    delegates_.forEach([&](PlayerEventDelegate& listener) { listener.fileDidEndWithError(code, reason); });
    enableAutomaticDimming();
}

// Reloads the failed entry in its own place, without pass-through and with its audio track,
// subtitle track and time. For example, with entries 0, 1 and 2 and entry 1 failed, the append
// gives index 3; the move puts it at 1 and shifts the failed one to 2, which is then removed, and
// playback goes to 1. Pass-through stays off even when this answers false.
bool NativeMpvPlayer::retryAc3Playback(std::int64_t playlistEntryId) {
    const auto count = readInt64("playlist-count").value_or(0);
    std::optional<std::int64_t> match;
    // The entry's index is found by comparing each position's id with the failed entry's id; none
    // found means the entry has already left the queue.
    for (std::int64_t index = 0; index < count && !match; ++index)
        if (readInt64(format("playlist/%lld/id", static_cast<long long>(index))) == playlistEntryId)
            match = index;
    if (!match)
        return false;

    turnPassThroughOff();
    const auto fileName = readString(format("playlist/%lld/filename", static_cast<long long>(*match)));
    setOption("stop-playback-on-init-failure", "no");
    initialAudioStreamIndex_ = -1;
    initialSubtitleStreamIndex_ = -99;
    if (!fileName)
        return false;

    MpvOptionList perFileOptions;
    const auto addOption = [&](const char* name, const std::optional<std::string>& value) {
        if (value)
            perFileOptions.emplace_back(name, *value);
    };
    const auto timePos = readString("time-pos");
    addOption("aid", readString("aid"));
    addOption("sid", readString("sid"));
    // Only values the engine could report become per-file options; a missing "time-pos" leaves the
    // reload to start from the file's own start.
    addOption("start", timePos);
    // Only the failed entry is reloaded, in its place: the rest of the queue stays.
    if (load({*fileName, "append", perFileOptions}) < 0)
        return false;
    // The appended entry must lie behind the failed one; otherwise the moves below would not
    // address the entries meant.
    const auto appended = readInt64("playlist-count").value_or(0) - 1;
    const std::int64_t failed = *match;
    if (appended <= failed)
        return false;
    // The reload's own id is what marks it as a retry, both for `isRetryLoad` and for a second
    // failure in `handleEndFile`.
    if (const auto retryId = readInt64(format("playlist/%lld/id", static_cast<long long>(appended))))
        audioRetryEntryIds_.insert(*retryId);
    command({"playlist-move", std::to_string(appended), std::to_string(failed)});
    command({"playlist-remove", std::to_string(failed + 1)});
    setPropertyNow("playlist-pos", failed);
    return true;
}

// An empty "audio-spdif" lets no codec pass through, undoing the "ac3" set at set-up for every
// later load.
void NativeMpvPlayer::turnPassThroughOff() {
    consoleLog("Retrying playback with --audio-spdif=\"\"");
    setOption("audio-spdif", "");
}

// Called on the engine's line that it fell back to decoding. The option is changed only while
// pass-through is still on, so repeated lines do not log again.
void NativeMpvPlayer::retryDecodedInPlace() {
    if (!readString("audio-spdif").value_or("").empty())
        turnPassThroughOff();
    // The engine's own turn to decoding stands still at the first frame, and choosing the track
    // again does not move a stream on. A seek to where playback stands starts sound and picture
    // there. Queued: the event thread does not wait for a seek the engine takes after its turn.
    std::shared_lock lock(engineMutex_);
    if (!mpv_)
        return;
    // A relative exact seek by zero restarts playback at the current time; the reply id 0 is not
    // awaited.
    const char* restart[] = {"seek", "0", "relative+exact", nullptr};
    libmpv().mpv_command_async(mpv_, 0, restart);
}

// Answers one load hook. The engine's address is mapped back through the relay to the page's
// address, which keys the entry's metadata. Other media, unknown entries and non-server streams go
// on unchanged; a retry, or a first play whose address already names a session, reuses the session
// the entry opened; any other load opens a new session and waits for it.
void NativeMpvPlayer::handleLoadHook(std::uint64_t hookId) {
    const auto engineAddress = readString("stream-open-filename").value_or("");
    const auto address = requestedAddress(engineAddress);
    const bool relayed = address != engineAddress;
    std::shared_ptr<MediaItem> entry;
    {
        std::lock_guard lock(stateMutex_);
        if (const auto found = itemsMetadata_.find(address); found != itemsMetadata_.end())
            entry = found->second;
    }
    // The page reports its videos itself, in the sessions it opened.
    if (!entry || currentMediaType_ != 0 || !isServerStream(*entry)) {
        // Continuing without an address leaves the engine's own address for this load.
        continueLoad(hookId, std::nullopt);
        return;
    }
    // Must run for every server stream that reaches here, so each later load of the same entry is
    // seen as a replay.
    const bool playedBefore = notePlayed(entry);
    // A retry goes on with the playback it retries; any other start of an entry is a play of its
    // own, in a new session: the server was told that the session of the last one stopped.
    if (isRetryLoad() || (!playedBefore && namesPlaySession(address))) {
        const auto opened = entry->openedPlaySessionId();
        // With no session opened yet for the entry, the load goes on with the address as given,
        // including any session it already names.
        continueLoad(hookId, opened ? streamAddress(withPlaySession(address, *opened), relayed) : std::nullopt);
        return;
    }
    // The engine names every load of its hook by one id: the answer is matched to its load by ours.
    const auto load = ++loadCount_;
    // Only one load waits at a time: a newer hook replaces this one, and the older answer then
    // finds a different `load` and is dropped.
    waitingLoad_ = WaitingLoad{hookId, load};
    // The handle is captured so that an answer arriving after the engine was replaced can be told
    // apart from one for this engine.
    openPlaySession_(*entry, [weak = weak_from_this(), engine = mpv(), load, entry, address,
                              relayed](std::optional<std::string> playSessionId) {
        const auto self = weak.lock();
        if (!self)
            return;
        // The answer may come on any thread; it is moved onto the queue, which alone touches
        // `waitingLoad_` and the engine's hook.
        self->queue_->async([weak, engine, load, entry, address, relayed, playSessionId] {
            const auto self = weak.lock();
            // A load let go meanwhile, or of an engine since ended, has gone on without it.
            if (!self || self->mpv() != engine || !self->waitingLoad_ || self->waitingLoad_->load != load)
                return;
            // Clearing the waiting load before continuing makes `releaseWaitingLoads` and any late
            // answer find nothing to continue.
            const auto hook = std::exchange(self->waitingLoad_, std::nullopt)->hookId;
            if (!playSessionId) {
                self->continueLoad(hook, std::nullopt);
                return;
            }
            // The new session is kept on the entry, so a retry of this entry reuses it.
            entry->setOpenedPlaySessionId(*playSessionId);
            self->continueLoad(hook, self->streamAddress(withPlaySession(address, *playSessionId), relayed));
        });
    });
}

// Entries are compared by object identity, not by item id, and held weakly, so the list keeps no
// entry alive and drops the expired ones first. The first call for an entry answers false and
// records it; every later call answers true.
bool NativeMpvPlayer::notePlayed(const std::shared_ptr<MediaItem>& entry) {
    std::erase_if(playedEntries_, [](const std::weak_ptr<MediaItem>& played) { return played.expired(); });
    for (const auto& played : playedEntries_)
        if (played.lock() == entry)
            return true;
    playedEntries_.push_back(entry);
    return false;
}

// A load counts as a retry when the engine's playing position holds an entry id recorded by
// `retryAc3Playback`; ids stay recorded until a second audio output failure removes them.
bool NativeMpvPlayer::isRetryLoad() const {
    if (audioRetryEntryIds_.empty())
        return false;
    const auto index = readInt64("playlist-playing-pos");
    const auto id = index ? readInt64(format("playlist/%lld/id", static_cast<long long>(*index))) : std::nullopt;
    return id && audioRetryEntryIds_.contains(*id);
}

// For a relayed load, no relay address (the relay is no longer needed or refused) leaves the
// engine's address unchanged.
std::optional<std::string> NativeMpvPlayer::streamAddress(const std::string& address, bool relayed) const {
    // The session is for the server: it goes into the address the relay fetches.
    return relayed ? relayedAddress(address) : std::optional<std::string>(address);
}

// `openedStream_` is read back from the engine after any change, so it holds the address actually
// opened, relayed or not, which `failureReason` and `forgetUnusedRelayAddresses` use. Without an
// engine, the hook is left unanswered.
void NativeMpvPlayer::continueLoad(std::uint64_t hookId, const std::optional<std::string>& address) {
    std::shared_lock lock(engineMutex_);
    if (!mpv_)
        return;
    if (address)
        libmpv().mpv_set_property_string(mpv_, "stream-open-filename", address->c_str());
    char* opened = libmpv().mpv_get_property_string(mpv_, "stream-open-filename");
    openedStream_ = opened ? opened : "";
    libmpv().mpv_free(opened);
    libmpv().mpv_hook_continue(mpv_, hookId);
}

// Lets a load waiting for its play session go on with the address it had; the session's answer
// then arrives to no waiting load and is dropped.
void NativeMpvPlayer::releaseWaitingLoads() {
    if (const auto waiting = std::exchange(waitingLoad_, std::nullopt))
        continueLoad(waiting->hookId, std::nullopt);
}

void NativeMpvPlayer::handleFileLoaded() {
    delegates_.forEach([](PlayerEventDelegate& listener) { listener.fileDidLoad(); });
    setInitialVideoState();
    // The volume observer's delegate is set anew on each loaded file, through a weak pointer, so
    // it does not keep the player alive.
    volumeObserver_->setDelegate(std::weak_ptr<VolumeChangeDelegate>(weak_from_this()));
    volumeObserver_->start();
    if (currentMediaType_ == 1)
        disableAutomaticDimming();
    startStreamRecordIfDue();
}

// A recording starts only with a recorder, for media type 0, when playback starts at its
// beginning, with a known item and source, and a finite stream with a nonzero running time. A
// "start" value read as anything but "0" skips it; an unreadable one does not.
void NativeMpvPlayer::startStreamRecordIfDue() {
    if (!streamRecord_ || currentMediaType_ != 0)
        return;
    const auto start = readString("start");
    if (start && *start != "0")
        return;
    const auto source = currentMediaSource();
    const auto item = currentMediaItem();
    if (!item || !source || source->isInfiniteStream() || !source->runTimeTicks())
        return;
    streamRecord_->startStreamRecord(item->title(), item->itemId(), item->serverId());
}

// Events whose value is unavailable (MPV_FORMAT_NONE) or missing are ignored; each branch checks
// the event's format before reading its data.
void NativeMpvPlayer::handlePropertyChange(const mpv_event_property& property) {
    if (property.format == MPV_FORMAT_NONE || !property.data || !property.name)
        return;
    const std::string_view name = property.name;
    const auto asDouble = [&]() -> std::optional<double> {
        if (property.format != MPV_FORMAT_DOUBLE)
            return std::nullopt;
        return *static_cast<const double*>(property.data);
    };

    if (name == "playback-time") {
        const auto value = asDouble();
        if (!value)
            return;
        // Audio that the output still holds can put the engine's time before the file's start.
        const double position = std::max(*value, 0.0) * 1000;
        PositionMs_ = static_cast<std::int64_t>(position);
        // The remaining time and the percentage are read from the engine at each time change and
        // count as 0 when unavailable.
        const double remaining = readDouble("time-remaining").value_or(0) * 1000;
        const double percent = readDouble("percent-pos").value_or(0);
        delegates_.forEach(
            [&](PlayerEventDelegate& listener) { listener.onTimeUpdate(position, remaining, percent); });
    } else if (name == "duration") {
        if (const auto value = asDouble())
            delegates_.forEach([&](PlayerEventDelegate& listener) { listener.onDurationChanged(*value * 1000); });
    } else if (name == "pause") {
        if (property.format != MPV_FORMAT_FLAG)
            return;
        if (*static_cast<const int*>(property.data)) {
            delegates_.forEach([](PlayerEventDelegate& listener) { listener.playbackDidPause(); });
            if (currentMediaType_ == 1)
                enableAutomaticDimming();
        } else {
            delegates_.forEach([](PlayerEventDelegate& listener) { listener.playbackDidUnpause(); });
            if (currentMediaType_ == 1)
                disableAutomaticDimming();
        }
    } else if (name == "paused-for-cache") {
        if (property.format != MPV_FORMAT_FLAG)
            return;
        const bool waiting = *static_cast<const int*>(property.data) != 0;
        delegates_.forEach([&](PlayerEventDelegate& listener) { listener.waitingForDataChanged(waiting); });
    } else if (name == "playlist-pos") {
        if (property.format != MPV_FORMAT_INT64)
            return;
        // The engine's 64-bit position is narrowed to the 32 bits the delegates take.
        const auto position = static_cast<std::int32_t>(*static_cast<const std::int64_t*>(property.data));
        print(format("MPV Property: playlist-pos: %d\n", position));
        delegates_.forEach([&](PlayerEventDelegate& listener) { listener.playlistPositionChanged(position); });
    } else if (name == "demuxer-cache-state") {
        if (property.format == MPV_FORMAT_NODE)
            reportCacheState(*static_cast<const mpv_node*>(property.data));
    } else if (name == "sub-delay") {
        if (const auto value = asDouble()) {
            // Rounded to whole milliseconds: 0.0426 s gives 43 ms.
            const double delay = std::round(*value * 1000);
            delegates_.forEach([&](PlayerEventDelegate& listener) { listener.onSubtitleDelayChanged(delay); });
        }
    } else if (name == "speed") {
        if (const auto value = asDouble())
            delegates_.forEach([&](PlayerEventDelegate& listener) { listener.onPlaybackRateChanged(*value); });
    } else if (name == "loop-file" || name == "loop-playlist") {
        // A value that is not text counts as "no".
        const char* value = property.format == MPV_FORMAT_STRING ? *static_cast<char* const*>(property.data) : nullptr;
        (name == "loop-file" ? loopFile_ : loopPlaylist_) = value ? value : "no";
        // "loop-file" wins over "loop-playlist": with "no" and "inf", the mode is "RepeatAll";
        // with "inf" and anything, it is "RepeatOne".
        const std::string mode = loopFile_ != "no" ? "RepeatOne" : loopPlaylist_ != "no" ? "RepeatAll" : "RepeatNone";
        delegates_.forEach([&](PlayerEventDelegate& listener) { listener.onRepeatModeChanged(mode); });
    }
    // Checked apart from the chain above, which has no branch for "eof-reached".
    if (name == "eof-reached" && property.format == MPV_FORMAT_FLAG && *static_cast<const int*>(property.data) &&
        streamRecord_)
        streamRecord_->stopStreamRecord();
}

// Reports the first seekable range that contains the current time, in milliseconds, or 0 and 0
// when none does. For example, at time 30 s with ranges 0–10 s and 25–60 s, the first range lacks
// a valid end and the second gives 25000 to 60000. A malformed ranges array or range returns
// without any report.
void NativeMpvPlayer::reportCacheState(const mpv_node& state) {
    if (state.format != MPV_FORMAT_NODE_MAP || !state.u.list)
        return;
    const mpv_node_list& map = *state.u.list;
    double startMs = 0;
    double endMs = 0;
    for (int key = 0; key < map.num; ++key) {
        const std::string_view keyName = map.keys[key] ? map.keys[key] : "";
        // An "eof" flag in the cache state also ends a recording, as the end of file does.
        if (keyName == "eof" && streamRecord_ && mapValue(map, key)->format == MPV_FORMAT_FLAG &&
            mapValue(map, key)->u.flag)
            streamRecord_->stopStreamRecord();
        if (keyName != "seekable-ranges")
            continue;
        const mpv_node* ranges = mapValue(map, key);
        if (ranges->format != MPV_FORMAT_NODE_ARRAY || !ranges->u.list)
            return;
        const double timePos = readDouble("time-pos").value_or(0);
        for (int index = 0; index < ranges->u.list->num; ++index) {
            const mpv_node& range = ranges->u.list->values[index];
            if (range.format != MPV_FORMAT_NODE_MAP || !range.u.list)
                return;
            double rangeStart = -1;
            double rangeEnd = -1;
            for (int field = 0; field < range.u.list->num; ++field) {
                const std::string_view fieldName = range.u.list->keys[field] ? range.u.list->keys[field] : "";
                const mpv_node& value = range.u.list->values[field];
                if (value.format != MPV_FORMAT_DOUBLE)
                    continue;
                // A start is kept only at or before the current time and an end only at or after
                // it, so both stay at −1 for a range that does not hold the current time.
                if (fieldName == "start" && timePos >= value.u.double_)
                    rangeStart = value.u.double_ * 1000;
                else if (fieldName == "end" && timePos <= value.u.double_)
                    rangeEnd = value.u.double_ * 1000;
            }
            // An end of 0 is not accepted, so a range that ends at the file's start is never
            // reported.
            if (rangeStart >= 0 && rangeEnd > 0) {
                startMs = rangeStart;
                endMs = rangeEnd;
                break;
            }
        }
        break;
    }
    delegates_.forEach([&](PlayerEventDelegate& listener) { listener.onCacheUpdateStart(startMs, endMs); });
}

// ---- engine access ----

std::optional<double> NativeMpvPlayer::readDouble(const std::string& name) const {
    // Each reader holds the shared lock for the call and answers none without an engine or when
    // the engine refuses the property, such as an unavailable value or one not convertible to the
    // format asked for.
    std::shared_lock lock(engineMutex_);
    double value = 0;
    if (!mpv_ || libmpv().mpv_get_property(mpv_, name.c_str(), MPV_FORMAT_DOUBLE, &value) < 0)
        return std::nullopt;
    return value;
}

std::optional<std::string> NativeMpvPlayer::readString(const std::string& name) const {
    std::shared_lock lock(engineMutex_);
    if (!mpv_)
        return std::nullopt;
    // The engine's string is copied and then released with mpv_free, since the engine owns its
    // allocation.
    char* value = libmpv().mpv_get_property_string(mpv_, name.c_str());
    if (!value)
        return std::nullopt;
    std::string text(value);
    libmpv().mpv_free(value);
    return text;
}

std::optional<std::int64_t> NativeMpvPlayer::readInt64(const std::string& name) const {
    std::shared_lock lock(engineMutex_);
    std::int64_t value = 0;
    if (!mpv_ || libmpv().mpv_get_property(mpv_, name.c_str(), MPV_FORMAT_INT64, &value) < 0)
        return std::nullopt;
    return value;
}

std::optional<bool> NativeMpvPlayer::readFlag(const std::string& name) const {
    std::shared_lock lock(engineMutex_);
    int value = 0;
    if (!mpv_ || libmpv().mpv_get_property(mpv_, name.c_str(), MPV_FORMAT_FLAG, &value) < 0)
        return std::nullopt;
    return value != 0;
}

// An address the relay takes is replaced and gets no certificate options; any other gets the
// trusted certificates for its host, or goes unchanged when none are trusted.
MpvLoad NativeMpvPlayer::engineLoad(MpvLoad requested) const {
    if (auto relayed = relayedAddress(requested.url)) {
        requested.url = *relayed;
        return requested;
    }
    auto trust = engineTrustFor(requested.url);
    return withEngineTrust(std::move(requested), trust);
}

// The relay is created on first need and kept; each address it hands out is mapped back to the
// page's address, for `requestedAddress` and for forgetting it later.
std::optional<std::string> NativeMpvPlayer::relayedAddress(const std::string& address) const {
    if (!needsStreamRelay(address, platform::TrustStore::hostDecisions()))
        return std::nullopt;
    std::lock_guard lock(relayMutex_);
    if (!relay_)
        relay_ = makeTrustedStreamRelay();
    auto relayed = relay_->relayedAddress(address);
    if (relayed)
        relayedFrom_[*relayed] = address;
    return relayed;
}

// Addresses the relay did not hand out are answered as they are.
std::string NativeMpvPlayer::requestedAddress(const std::string& engineAddress) const {
    std::lock_guard lock(relayMutex_);
    const auto found = relayedFrom_.find(engineAddress);
    return found == relayedFrom_.end() ? engineAddress : found->second;
}

// Forgets every relay address that no queued entry and no opened stream still uses, in the relay
// and in the map. The used set is built without holding `relayMutex_`, since reading the engine
// takes `engineMutex_`; the map is walked again under the lock afterwards.
void NativeMpvPlayer::forgetUnusedRelayAddresses() {
    {
        std::lock_guard lock(relayMutex_);
        if (relayedFrom_.empty())
            return;
    }
    // The queue's entries are named by their load's address; the current file may stream from
    // another (with its play session), which its seeks and reconnects ask for again.
    std::set<std::string> used;
    if (!openedStream_.empty())
        used.insert(openedStream_);
    const auto count = readInt64("playlist-count").value_or(0);
    for (std::int64_t index = 0; index < count; ++index)
        if (auto file = readString("playlist/" + std::to_string(index) + "/filename"))
            used.insert(std::move(*file));
    std::lock_guard lock(relayMutex_);
    for (auto entry = relayedFrom_.begin(); entry != relayedFrom_.end();) {
        if (used.contains(entry->first)) {
            ++entry;
            continue;
        }
        if (relay_)
            relay_->forget(entry->first);
        entry = relayedFrom_.erase(entry);
    }
}

// Picks the most specific explanation: first a relay failure for this file's stream, taken so it
// explains only once; then the relay's start failure for a stream that needed the relay; then the
// engine's first protocol error with secrets masked; last the libmpv error text. For example,
// MPV_ERROR_LOADING_FAILED with nothing captured gives "This could not be played: loading failed."
std::string NativeMpvPlayer::failureReason(int error) {
    {
        // Only the relay's own failure for the stream of this file explains it.
        std::lock_guard lock(relayMutex_);
        if (relay_ && !openedStream_.empty())
            if (auto failure = relay_->takeFailure(openedStream_); !failure.empty())
                return failure;
    }
    // A stream that needed the relay went to the engine itself only because the relay could not
    // start: the engine's certificate error would blame the server.
    if (!openedStream_.empty() && needsStreamRelay(openedStream_, platform::TrustStore::hostDecisions())) {
        std::lock_guard lock(relayMutex_);
        if (relay_)
            if (auto failure = relay_->startFailure(); !failure.empty())
                return failure;
    }
    if (!engineFailure_.empty())
        return "This could not be played: " + platform::redactSecrets(engineFailure_);
    return std::string("This could not be played: ") + libmpv().mpv_error_string(error) + ".";
}

// The pointers point into `arguments`, which outlives the call, and the null at the end terminates
// the list as mpv_command requires. Synchronous; answers MPV_ERROR_UNINITIALIZED without an
// engine.
int NativeMpvPlayer::command(const std::vector<std::string>& arguments) const {
    std::vector<const char*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (const auto& argument : arguments)
        pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);
    std::shared_lock lock(engineMutex_);
    if (!mpv_)
        return MPV_ERROR_UNINITIALIZED;
    return libmpv().mpv_command(mpv_, pointers.data());
}

int NativeMpvPlayer::load(const MpvLoad& requested) const {
    // The load is rewritten before the lock is taken, so building the trust file or relay address
    // does not hold the engine lock.
    MpvLoadNode arguments(engineLoad(requested));
    std::shared_lock lock(engineMutex_);
    if (!mpv_)
        return MPV_ERROR_UNINITIALIZED;
    return libmpv().mpv_command_node(mpv_, arguments.node(), nullptr);
}

// A refused load is printed, told to every delegate and lets the screen dim again; true only when
// the engine took the load.
bool NativeMpvPlayer::loadOrReport(const MpvLoad& request) {
    const int result = load(request);
    if (result >= 0)
        return true;
    print(format("mpv API error: %s\n", libmpv().mpv_error_string(result)));
    delegates_.forEach([result](PlayerEventDelegate& listener) { listener.loadWasRefused(result); });
    enableAutomaticDimming();
    return false;
}

// Any negative result ends the process, for commands whose failure leaves no way to go on.
void NativeMpvPlayer::commandOrEnd(const std::vector<std::string>& arguments) const {
    const int result = command(arguments);
    if (result < 0)
        endWithApiError(result);
}

// Work runs on the queue, in order with the set-up and events, and is dropped when the player is
// gone or the engine was never set up.
void NativeMpvPlayer::whenInitialized(std::function<void(NativeMpvPlayer&)> work) {
    queue_->async([weak = weak_from_this(), work = std::move(work)] {
        auto self = weak.lock();
        if (self && self->isInitialized_)
            work(*self);
    });
}

void NativeMpvPlayer::setProperty(const std::string& name, const std::string& value) {
    // Name and value are copied into the queued work, so the caller's strings may go away before
    // it runs.
    whenInitialized([name, value](NativeMpvPlayer& self) {
        std::shared_lock lock(self.engineMutex_);
        if (self.mpv_)
            libmpv().mpv_set_property_string(self.mpv_, name.c_str(), value.c_str());
    });
}

void NativeMpvPlayer::setProperty(const std::string& name, const char* value) {
    // Converted to a string and set through the string overload.
    setProperty(name, std::string(value));
}

void NativeMpvPlayer::setProperty(const std::string& name, bool value) {
    whenInitialized([name, value](NativeMpvPlayer& self) {
        std::shared_lock lock(self.engineMutex_);
        // A bool becomes the engine's flag, 1 for true and 0 for false.
        int flag = value ? 1 : 0;
        if (self.mpv_)
            libmpv().mpv_set_property(self.mpv_, name.c_str(), MPV_FORMAT_FLAG, &flag);
    });
}

void NativeMpvPlayer::setProperty(const std::string& name, std::int64_t value) {
    whenInitialized([name, value](NativeMpvPlayer& self) {
        std::shared_lock lock(self.engineMutex_);
        // The value is copied into a local so the engine gets the address of a mutable value.
        std::int64_t number = value;
        if (self.mpv_)
            libmpv().mpv_set_property(self.mpv_, name.c_str(), MPV_FORMAT_INT64, &number);
    });
}

void NativeMpvPlayer::setProperty(const std::string& name, double value) {
    whenInitialized([name, value](NativeMpvPlayer& self) {
        std::shared_lock lock(self.engineMutex_);
        // Copied into a local for the same reason as the integer overload.
        double number = value;
        if (self.mpv_)
            libmpv().mpv_set_property(self.mpv_, name.c_str(), MPV_FORMAT_DOUBLE, &number);
    });
}

// Unlike `setProperty`, applied at once on the calling thread, not queued; the engine's answer is
// not checked, and without an engine nothing is set.
void NativeMpvPlayer::setOption(const std::string& name, const std::string& value) {
    std::shared_lock lock(engineMutex_);
    if (mpv_)
        libmpv().mpv_set_option_string(mpv_, name.c_str(), value.c_str());
}

// Replaces any earlier controller, under the state lock.
void NativeMpvPlayer::setVolumeControl(std::shared_ptr<VolumeController> volumeControl) {
    std::lock_guard lock(stateMutex_);
    volumeControl_ = std::move(volumeControl);
}

// ---- call by name ----

void NativeMpvPlayer::execute(const std::string& name, const json::Value& argument) {
    // The name and argument give the operation's name; an unknown one is logged and nothing runs.
    const std::string operation = executeOperationName(name, argument);
    const auto& operations = operationsByName();
    const auto found = operations.find(operation);
    if (found == operations.end()) {
        consoleLog("ERROR: Method '" + operation + "' not defined for NativeMpvPlayer");
        return;
    }
    found->second(*this, argument);
}

// ---- Player state ----

bool NativeMpvPlayer::isInitialized() const {
    // True only after a set-up got past its options and render context.
    return isInitialized_;
}

GtkWidget* NativeMpvPlayer::view() const {
    std::shared_lock lock(engineMutex_);
    // Null without a surface, or when the surface has no widget.
    return glView_ ? glView_->widget() : nullptr;
}

std::int64_t NativeMpvPlayer::currentMediaType() const {
    return currentMediaType_;
}

std::shared_ptr<MediaSourceInfo> NativeMpvPlayer::currentMediaSource() const {
    // A shared copy of the pointer, taken under the state lock, so the caller keeps the source
    // alive.
    std::lock_guard lock(stateMutex_);
    return currentMediaSource_;
}

void NativeMpvPlayer::addDelegate(const std::shared_ptr<PlayerEventDelegate>& listener) {
    // Listeners are kept by `delegates_` and each is told every later event.
    delegates_.add(listener);
}

void NativeMpvPlayer::removeDelegate(const std::shared_ptr<PlayerEventDelegate>& listener) {
    // Takes the listener out of `delegates_`, so no later event reaches it.
    delegates_.remove(listener);
}

void NativeMpvPlayer::onVolumeChanged(std::int64_t level, std::int64_t maximum) {
    // The volume observer's report goes to every delegate, with the level and the maximum as
    // given.
    delegates_.forEach([&](PlayerEventDelegate& listener) { listener.onVolumeChanged(level, maximum); });
}

} // namespace quro
