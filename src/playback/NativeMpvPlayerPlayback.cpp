// The native player's playback start, per-source options, track and subtitle selection,
// subtitle delay and appearance, speed, picture, screen dimming and volume.
#include "playback/NativeMpvPlayer.h"

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/MediaItem.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "connection/AppSettings.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "playback/MpvFatalError.h"
#include "playback/MpvMediaAddress.h"
#include "playback/MpvMediaOptions.h"
#include "playback/MpvTrackMapping.h"
#include "playback/VolumeController.h"
#include "playback/MpvLibrary.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace quro {
namespace {

void print(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

/// How long a new playback waits for the end of the one it stopped.
constexpr auto kStoppedEventsLimit = std::chrono::seconds(10);

void printApiError(int error) {
    print(std::string("mpv API error: ") + libmpv().mpv_error_string(error) + "\n");
}

[[noreturn]] void endWithApiError(int error) {
    printApiError(error);
    endWithMpvError("MPV API error", libmpv().mpv_error_string(error));
}

/// Whole seconds of a start position; a negative position starts at the beginning (the engine
/// would count a negative start from the end).
std::int64_t startSeconds(std::int64_t startPositionMs) {
    return std::max<std::int64_t>(startPositionMs, 0) / 1000;
}

} // namespace

// ---- starting playback ----

void NativeMpvPlayer::playVideo(const std::optional<std::string>& url, bool isLocal,
                                const std::optional<std::string>& itemId, const std::optional<std::string>& itemJson,
                                const std::optional<std::string>& mediaSourceJson, bool isTranscoding,
                                std::int64_t atStartPosMs, std::int32_t /*videoStreamIndex*/,
                                std::int32_t audioStreamIndex, std::int32_t subtitleStreamIndex,
                                const std::optional<std::string>& posterUrl) {
    const auto documents = platform::DataRoot::documents();
    std::optional<std::string> path;
    if (url)
        path = isLocal ? documentsFilePath(*url, documents) : playableAddress(*url, documents);
    if (!path) {
        consoleLog("Not playing video: the address is neither a file in Documents nor an http(s) URL");
        return;
    }

    // The set-up is queued first, so the steps below run on an engine even right after a shutdown.
    initMpv();
    consoleLog("Playing Video " + *path);
    std::shared_ptr<MediaItem> entry;
    if (const auto item = itemJson ? BaseItemDto::fromJson(*itemJson) : nullptr) {
        entry = std::make_shared<MediaItem>(*path, item->Name.value_or(""), "", "", posterUrl.value_or(""),
                                            item->ServerId, itemId.value_or(""), itemId.value_or(""));
        entry->setItemJson(itemJson);
    }
    const auto source = mediaSourceJson ? MediaSourceInfo::initWithJson(*mediaSourceJson) : nullptr;
    const auto styles = AppSettings().getSubtitleStyles();

    // The player's state changes in request order too: work queued before (a shutdown reporting
    // its queue) still sees the previous playback.
    whenInitialized([path = *path, entry, source, styles, isTranscoding, audioStreamIndex, subtitleStreamIndex,
                     atStartPosMs, poster = posterUrl.value_or("")](NativeMpvPlayer& self) {
        self.releaseWaitingLoads();
        self.replacePlayback();
        self.currentMediaType_ = 1;
        self.announceMediaType(1);
        {
            std::lock_guard lock(self.stateMutex_);
            self.itemsMetadata_.clear();
        }
        self.isTranscodedVideo_ = isTranscoding;
        self.initialAudioStreamIndex_ = audioStreamIndex;
        self.initialSubtitleStreamIndex_ = subtitleStreamIndex;
        self.PositionMs_ = atStartPosMs;
        {
            std::lock_guard lock(self.stateMutex_);
            self.currentMediaSource_ = source;
        }
        self.setMpvOptions(source);
        self.setSubtitlesStyles(styles);
        {
            std::lock_guard lock(self.stateMutex_);
            self.currentPosterUrl_ = poster;
            if (entry)
                self.itemsMetadata_[path] = entry;
        }
        // The start position goes with this file only, not with entries queued after it.
        const MpvOptionList perFileOptions = {{"start", std::to_string(startSeconds(atStartPosMs))}};
        self.loadOrReport({path, "replace", perFileOptions});
    });
    disableAutomaticDimming();
    unpause();
}

void NativeMpvPlayer::playAudio(const std::vector<std::shared_ptr<MediaItem>>& items, bool /*isLocal*/,
                                const std::shared_ptr<MediaSourceInfo>& mediaSource, std::int32_t atStartIndex,
                                std::int64_t atStartPosMs) {
    print("MPV Playing Audio\n");
    noteScreenSize();
    queue_->async([weak = weak_from_this(), items, mediaSource, atStartPosMs] {
        auto self = weak.lock();
        if (!self)
            return;
        self->releaseWaitingLoads();
        self->replacePlayback();
        self->PositionMs_ = atStartPosMs;
        {
            std::lock_guard lock(self->stateMutex_);
            self->itemsMetadata_.clear();
            if (!items.empty() && items.front())
                self->currentPosterUrl_ = items.front()->coverUrl();
        }
        self->currentMediaType_ = 0;
        self->announceMediaType(0);
        std::lock_guard lock(self->stateMutex_);
        self->currentMediaSource_ = mediaSource;
    });

    whenInitialized([](NativeMpvPlayer& self) { self.setMpvOptions(self.currentMediaSource()); });

    const MpvOptionList startOptions = {{"start", std::to_string(startSeconds(atStartPosMs))}};
    const auto count = static_cast<std::int64_t>(items.size());
    const std::int64_t startIndex = count == 0 ? 0 : std::clamp<std::int64_t>(atStartIndex, 0, count - 1);
    whenInitialized([items, startIndex, startOptions,
                     documents = platform::DataRoot::documents()](NativeMpvPlayer& self) {
        // The entries are loaded in their order and the start entry is then made current: the
        // engine is idle here, so it starts that one. An entry without a playable address is left
        // out; when that is the start entry, the next one that is loaded starts.
        std::optional<std::int64_t> startPosition;
        std::int64_t loaded = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            auto path = item ? playableAddress(item->path(), documents) : std::nullopt;
            if (!path)
                continue;
            {
                std::lock_guard lock(self.stateMutex_);
                self.itemsMetadata_[*path] = item;
            }
            const bool isStart = static_cast<std::int64_t>(i) == startIndex;
            if (!self.loadOrReport({*path, "append", isStart ? startOptions : MpvOptionList{}}))
                continue;
            if (!startPosition && static_cast<std::int64_t>(i) >= startIndex)
                startPosition = loaded;
            ++loaded;
        }
        if (startPosition)
            self.setPropertyNow("playlist-pos", *startPosition);
        self.announceQueue();
    });
    enableAutomaticDimming();
    unpause();
}

void NativeMpvPlayer::replacePlayback() {
    // Told while the queue being replaced is still there: its stop report names it whole.
    delegates_.forEach([](PlayerEventDelegate& listener) { listener.playbackWillBeReplaced(); });
    if (!isInitialized_) {
        setUpEngine();
        return;
    }
    // Read before the stop: the engine calls itself idle as soon as the stop empties its queue,
    // before the stopped file's end is out.
    const bool wasPlaying = readFlag("idle-active") == false;
    commandOrEnd({"stop"});
    if (!wasPlaying)
        return;
    // The stopped playback's events are dropped, so listeners never hear of it: its end, heard
    // after the new start was asked for, would be taken for the end of the new playback. They
    // end with the engine's idle event.
    mpv_handle* handle = mpv();
    if (handle && takeEventsUntilIdle(handle, kStoppedEventsLimit, false) == IdleWait::timedOut)
        consoleLog("The stopped playback's end did not come; its events are handled as usual");
}

void NativeMpvPlayer::announceMediaType(std::int64_t mediaType) {
    delegates_.forEach([mediaType](PlayerEventDelegate& listener) {
        if (listener.currentMediaType())
            listener.setCurrentMediaType(mediaType);
    });
}

void NativeMpvPlayer::setMpvOptions(const std::shared_ptr<MediaSourceInfo>& source) {
    for (const auto& [name, value] : mediaSourceOptions(source.get(), currentMediaType_, isTranscodedVideo_))
        setOption(name, value);
}

void NativeMpvPlayer::setInitialVideoState() {
    const std::int32_t audio = initialAudioStreamIndex_;
    if (audio >= 0 && !isTranscodedVideo_)
        setAudioStreamIndex(NumberObject(audio));
    const std::int32_t subtitle = initialSubtitleStreamIndex_;
    if (subtitle >= -1)
        setSubtitleStreamIndex(NumberObject(subtitle));
}

// ---- tracks ----

std::vector<std::int64_t> NativeMpvPlayer::engineTrackIds(const std::string& type, bool countRefusalIsFatal) const {
    std::int64_t count = 0;
    {
        std::shared_lock lock(engineMutex_);
        if (!mpv_)
            return {};
        const int result = libmpv().mpv_get_property(mpv_, "track-list/count", MPV_FORMAT_INT64, &count);
        if (result < 0) {
            lock.unlock();
            if (countRefusalIsFatal)
                endWithApiError(result);
            return {};
        }
    }
    std::vector<std::int64_t> ids;
    for (std::int64_t index = 0; index < count; ++index) {
        const std::string prefix = "track-list/" + std::to_string(index) + "/";
        if (readString(prefix + "type") != type)
            continue;
        if (const auto id = readInt64(prefix + "id"))
            ids.push_back(*id);
    }
    return ids;
}

void NativeMpvPlayer::setPropertyNow(const std::string& name, std::int64_t value) {
    std::shared_lock lock(engineMutex_);
    if (mpv_)
        libmpv().mpv_set_property(mpv_, name.c_str(), MPV_FORMAT_INT64, &value);
}

void NativeMpvPlayer::setAudioStreamIndex(const NumberObject& index) {
    const std::int64_t wanted = index.longLongValue();
    if (!isInitialized_ || wanted < 0)
        return;
    const auto source = currentMediaSource();
    const std::size_t ordinal = source ? audioStreamOrdinal(source->MediaStreams(), wanted) : 0;
    const auto id = trackIdAt(engineTrackIds("audio", true), ordinal);
    if (!id) {
        consoleLog("Cannot set audio stream index because the track doesn't exist in the track list");
        return;
    }
    consoleLog("Setting property aid to " + std::to_string(*id));
    currentAid_ = *id;
    setPropertyNow("aid", *id);
}

void NativeMpvPlayer::setSubtitleStreamIndex(const NumberObject& index) {
    if (!isInitialized_)
        return;
    const std::int64_t wanted = index.longLongValue();
    const auto source = currentMediaSource();
    const auto stream = source ? subtitleStream(source->MediaStreams(), wanted) : nullptr;
    if (wanted == -1) {
        consoleLog("Disabling subtitles");
        std::shared_lock lock(engineMutex_);
        if (mpv_)
            libmpv().mpv_set_property_string(mpv_, "sid", "no");
        return;
    }
    if (!stream) {
        consoleLog("New subtitle stream is null. Unable to proceed.");
        return;
    }
    switch (static_cast<SubtitleDeliveryMethod>(stream->getDeliveryMethod())) {
    case SubtitleDeliveryMethod::Embed:
        consoleLog("New subtitle stream is embedded.");
        if (isTranscodedVideo_)
            enableEmbeddedSubtitleTrack(0, true);
        else
            enableEmbeddedSubtitleTrack(static_cast<std::int32_t>(stream->index()), false);
        break;
    case SubtitleDeliveryMethod::External: {
        consoleLog("New subtitle stream is external.");
        const auto url = stream->DeliveryUrl()
                             ? playableAddress(*stream->DeliveryUrl(), platform::DataRoot::documents())
                             : std::nullopt;
        if (!url) {
            consoleLog("Not activating subtitles: the address is neither a file in Documents nor an http(s) URL");
            return;
        }
        consoleLog("Activating subtitles from " + *url);
        std::vector<std::string> arguments = {"sub-add", *url, "cached"};
        if (stream->DisplayTitle())
            arguments.push_back(*stream->DisplayTitle());
        whenInitialized([arguments](NativeMpvPlayer& self) {
            if (const int result = self.command(arguments); result < 0)
                printApiError(result);
        });
        break;
    }
    default:
        break;
    }
}

void NativeMpvPlayer::enableEmbeddedSubtitleTrack(std::int32_t index, bool isTrackNumber) {
    if (!isInitialized_)
        return;
    EmbeddedSubtitleChoice choice;
    if (isTrackNumber) {
        choice.ordinal = index < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(index);
    } else if (const auto source = currentMediaSource()) {
        choice = embeddedSubtitleChoice(source->MediaStreams(), index);
    }
    consoleLog("enableEmbeddedSubtitleTrack. newIndex: " + std::to_string(index) +
               ", mpv track number: " + std::to_string(isTrackNumber ? index : static_cast<std::int64_t>(choice.ordinal)));
    const auto id = trackIdAt(engineTrackIds("sub", false), choice.ordinal);
    if (!id) {
        consoleLog("Cannot set subtitle stream index because the track doesn't exist in the track list");
        return;
    }
    consoleLog("Setting property sid to " + std::to_string(*id));
    setPropertyNow("sid", *id);
    if (choice.stream && isDvbTeletext(*choice.stream))
        setDvbTeletextPage(*choice.stream);
}

void NativeMpvPlayer::setDvbTeletextPage(const MediaStream& stream) {
    if (const auto page = dvbTeletextPage(stream))
        setPropertyNow("teletext-page", *page);
}

// ---- subtitle delay, speed and appearance ----

void NativeMpvPlayer::setSubtitleOffset(const NumberObject& milliseconds) {
    setProperty("sub-delay", milliseconds.doubleValue() / 1000.0);
}

void NativeMpvPlayer::incrementSubtitleOffset(const NumberObject& milliseconds) {
    const double seconds = milliseconds.doubleValue() / 1000.0;
    whenInitialized([seconds](NativeMpvPlayer& self) {
        const double current = self.readDouble("sub-delay").value_or(0);
        self.setProperty("sub-delay", current + seconds);
    });
}

void NativeMpvPlayer::setPlaybackRate(const NumberObject& rate) {
    setProperty("speed", rate.doubleValue());
}

void NativeMpvPlayer::setSubtitleClearance(const NumberObject& share) {
    const auto position =
        share.kind() == NumberObject::Kind::boolean ? std::nullopt : subtitlePositionForClearance(share.doubleValue());
    if (!position) {
        consoleLog("Refused subtitle clearance " + share.description());
        return;
    }
    setProperty("sub-pos", *position);
}

void NativeMpvPlayer::setSubtitlesStyles(const SubtitleStyles& styles) {
    const auto chosen = subtitleStyleOptions(styles);
    for (const auto& line : chosen.logLines)
        consoleLog(line);
    for (const auto& [name, value] : chosen.options)
        setOption(name, value);
}

// ---- picture ----

std::optional<ScreenSize> NativeMpvPlayer::primaryMonitorSize() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return std::nullopt;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return ScreenSize{std::int64_t{geometry.width} * scale, std::int64_t{geometry.height} * scale};
}

bool NativeMpvPlayer::setAspectRatio(const std::string& mode) {
    if (!isInitialized_)
        return false;
    std::optional<ScreenSize> screen;
    {
        std::lock_guard lock(stateMutex_);
        screen = mainScreenSize_;
    }
    const auto options = aspectRatioOptions(mode, screen);
    if (!options)
        return false;
    for (const auto& [name, value] : *options)
        setOption(name, value);
    return true;
}

void NativeMpvPlayer::zoomUnzoom() {
    whenInitialized([](NativeMpvPlayer& self) {
        std::int64_t width = 0;
        std::int64_t height = 0;
        {
            std::shared_lock lock(self.engineMutex_);
            if (!self.mpv_)
                return;
            for (auto [name, value] : {std::pair{"video-params/dw", &width}, std::pair{"video-params/dh", &height}}) {
                // Without video there are no parameters: nothing to zoom, playback goes on.
                if (const int result = libmpv().mpv_get_property(self.mpv_, name, MPV_FORMAT_INT64, value); result < 0) {
                    printApiError(result);
                    return;
                }
            }
        }
        std::optional<ScreenSize> screen;
        {
            std::lock_guard lock(self.stateMutex_);
            screen = self.mainScreenSize_;
        }
        if (screen && *screen == ScreenSize{width, height})
            return;
        self.commandOrEnd({"cycle-values", "video-zoom", "0.5", "0"});
    });
}

void NativeMpvPlayer::enableVideo() {
    consoleLog("Enabling Video");
    setProperty("vid", "1");
}

void NativeMpvPlayer::disableVideo() {
    consoleLog("Disabling Video");
    setProperty("vid", "no");
}

void NativeMpvPlayer::restartSound() {
    whenInitialized([](NativeMpvPlayer& self) {
        // A recording reads the stream as it plays: a seek would cut it, as a person's seek would.
        if (self.readFlag("idle-active").value_or(true) || self.isStreamRecording())
            return;
        consoleLog("Restarting the sound where playback stands");
        // The sound server went on reading the stream that stood still and now asks it for all it
        // missed, which the engine's output gives as silence: as long as the standstill, behind a
        // few seconds of sound, however it seeks. A new stream owes nothing. The seek to where
        // playback stands then starts sound and picture in step, from the engine's cache, where
        // the decoded sound would otherwise wait seconds for the picture.
        self.command({"ao-reload"});
        self.command({"seek", "0", "relative+exact"});
    });
}

void NativeMpvPlayer::enableAutomaticDimming() {
    platform::MainQueue::async([dimming = screenDimming_] { dimming->setAutomaticDimming(true); });
}

void NativeMpvPlayer::disableAutomaticDimming() {
    platform::MainQueue::async([dimming = screenDimming_] { dimming->setAutomaticDimming(false); });
}

// ---- volume ----

std::shared_ptr<VolumeController> NativeMpvPlayer::volumeController() const {
    std::lock_guard lock(stateMutex_);
    return volumeControl_;
}

void NativeMpvPlayer::setVolume(const NumberObject& level) {
    if (const auto controller = volumeController())
        controller->setVolume(level.intValue());
}

void NativeMpvPlayer::volumeUp() {
    if (const auto controller = volumeController())
        controller->volumeUp();
}

void NativeMpvPlayer::volumeDown() {
    if (const auto controller = volumeController())
        controller->volumeDown();
}

} // namespace quro
