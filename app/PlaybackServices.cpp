/*
 * Builds the playback stack and the audio reactions around it. `makePlayback` passes a non-owning
 * handle to the host to the mpv player, the page event writer, the reporting handler and the
 * manager. `playbackMutex_` guards those fields, so `playback` and `reportPlaybackStoppedAtEnd`
 * may run off the main thread. `startAudioReactions` connects the sleep, standstill, output and
 * window signals to one AudioReactions object. Teardown removes the observers before the
 * reactions, and drops the manager before the handlers and the borrowed host.
 */
#include "ApplicationServices.h"

#include "platform/AppIdentity.h"
#include "platform/DataRoot.h"
#include "platform/FreezeWatch.h"
#include "platform/MediaControls.h"
#include "platform/NotificationCenter.h"
#include "platform/SleepWatch.h"
#include "platform/SystemVolume.h"
#include "playback/AudioReactions.h"
#include "playback/DeviceStreamAndSave.h"
#include "playback/DeviceVolumeController.h"
#include "playback/MpvClientOGLView.h"
#include "playback/NativeMpvPlayer.h"
#include "playback/LocalJsPlayerEventHandler.h"
#include "playback/LocalPlayerEventHandler.h"
#include "sync/StreamRecordSaver.h"
#include "webhost/AppDelegate.h"
#include "webhost/ApplicationInstance.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <mutex>

namespace quro {

namespace {

// The desktop's media controls under this data folder's application id: "org.mpris.MediaPlayer2.quro"
// for the default folder, "quro.d<digest>" for another, so that two instances do not collide.
// Next and previous on a video go to `page`.
std::shared_ptr<RemoteControls> makeRemoteControls(MyMainViewController& host,
                                                   std::weak_ptr<WebViewMessageDelegate> page) {
    const auto id = ApplicationInstance::applicationId(platform::DataRoot::path(), platform::DataRoot::defaultPath());
    const std::string bundle(platform::kBundleIdentifier);
    // When the id equals the bundle identifier the suffix is empty and the name is plain "quro";
    // `std::min` keeps `substr` in range when the id is shorter.
    const auto playerName = "quro" + id.substr(std::min(bundle.size(), id.size()));
    RemoteControls::Dependencies dependencies;
    dependencies.makeControls = [playerName, id](platform::MediaControls::Handlers handlers) {
        return platform::makeMprisMediaControls(playerName, id, std::move(handlers));
    };
    // The host is captured by reference, which holds because it is never destroyed; a toplevel
    // that is not a GtkWindow is left alone.
    dependencies.raise = [&host] {
        GtkWidget* window = gtk_widget_get_toplevel(host.view());
        if (GTK_IS_WINDOW(window))
            gtk_window_present(GTK_WINDOW(window));
    };
    dependencies.page = std::move(page);
    dependencies.desktopOffersCarCommands = true;
    return RemoteControls::make(std::move(dependencies));
}

} // namespace

std::shared_ptr<PlaybackManager> ApplicationServices::makePlayback(MyMainViewController& host) {
    std::lock_guard lock(playbackMutex_);
    // Under the lock, a second call answers the existing manager, and a call after `end` answers
    // null, without building anything.
    if (playback_ || ended_)
        return playback_;
    // The no-op deleter gives the host an owner that never deletes it; weak holders lose it once
    // this owner and its copies are reset.
    borrowedHost_ = std::shared_ptr<MyMainViewController>(&host, [](MyMainViewController*) {});
    const auto& borrowed = borrowedHost_;
    pageEvents_ = std::make_shared<LocalJsPlayerEventHandler>(borrowed);

    NativeMpvPlayer::Dependencies native;
    native.videoPresenter = borrowed;
    native.surfaceFactory = [&host] {
        auto view = MpvClientOGLView::create();
        host.placePlayerView(view->widget());
        return std::shared_ptr<MpvVideoSurface>(view);
    };
    // Streamed audio of the servers in "saveStreamServers" is saved into the offline library.
    native.makeStreamRecord = [library = std::make_shared<StreamRecordSaver>()](mpv_handle* engine) {
        DeviceStreamAndSave::Dependencies recorder;
        recorder.library = library;
        return std::shared_ptr<StreamAndSave>(std::make_shared<DeviceStreamAndSave>(engine, std::move(recorder)));
    };
    auto localPlayer = NativeMpvPlayer::create(std::move(native));

    PlaybackManager::Dependencies dependencies;
    dependencies.localPlayer = localPlayer;
    // Also kept in `reports_`, so `reportPlaybackStoppedAtEnd` reaches it without going through
    // the manager.
    reports_ = LocalPlayerEventHandler::forHost(pageEvents_, borrowed);
    dependencies.eventHandler = reports_;
    dependencies.webViewDelegate = borrowed;
    dependencies.videoPresenter = borrowed;
    dependencies.volumeController = std::make_shared<DeviceVolumeController>();
    dependencies.remoteControls = makeRemoteControls(host, borrowed);
    dependencies.suggestions = makeSuggestionHistory();
    playback_ = std::make_shared<PlaybackManager>(std::move(dependencies));
    return playback_;
}

std::shared_ptr<PlaybackManager> ApplicationServices::playback() const {
    std::lock_guard lock(playbackMutex_);
    return playback_;
}

void ApplicationServices::startAudioReactions() {
    if (audioReactions_ || ended_)
        return;
    audioReactions_ = std::make_unique<AudioReactionServices>();
    auto& services = *audioReactions_;
    AudioReactions::Dependencies dependencies;
    // Looked up on each reaction, so it gives whatever player the manager has then, or null after
    // `endPlayback`.
    dependencies.currentPlayer = [this]() -> std::shared_ptr<Player> {
        const auto current = playback();
        return current ? current->player() : nullptr;
    };
    dependencies.shouldPauseOnEnterBackground = [](const Player& player) {
        return MyMainViewController::sharedInstance().shouldPauseOnEnterBackground(player.view());
    };
    dependencies.showPlayerPosition = [this] {
        const auto current = playback();
        if (current && current->remoteControls())
            current->remoteControls()->updateNowPlayingWithCurrentItem();
    };
    services.reactions = std::make_unique<AudioReactions>(std::move(dependencies));
    auto& reactions = *services.reactions;
    // These callbacks capture `reactions` by reference; the destructor below removes every watcher
    // and observer before that member goes.
    services.freezeWatch = std::make_unique<platform::FreezeWatch>(
        [&reactions](std::chrono::milliseconds stoodStill) { reactions.handleStandstill(stoodStill); });
    services.sleepWatch = platform::makeLogindSleepWatch([&reactions](bool goingToSleep) {
        reactions.handleAudioInterruption(
            goingToSleep ? AudioReactions::Interruption::began : AudioReactions::Interruption::ended, false);
    });
    // Told on the main queue.
    services.volume = platform::SystemVolume::shared();
    // Any change other than the old device going away is reported as a new device being available.
    services.outputObserver = services.volume->addOutputObserver([&reactions](platform::SystemVolume::OutputChange change) {
        reactions.handleAudioOutputChanged(change == platform::SystemVolume::OutputChange::oldDeviceUnavailable
                                               ? AudioReactions::RouteChangeReason::oldDeviceUnavailable
                                               : AudioReactions::RouteChangeReason::newDeviceAvailable);
    });
    auto& center = platform::NotificationCenter::defaultCenter();
    services.background = center.observe(std::string(kApplicationDidEnterBackgroundNotification),
                                         [&reactions](const platform::Notification&) {
                                             reactions.handleDidEnterBackground();
                                         });
    services.foreground = center.observe(std::string(kApplicationWillEnterForegroundNotification),
                                         [&reactions](const platform::Notification&) {
                                             reactions.handleWillEnterForeground();
                                         });
}

// The order is window observers, then the output observer (through the still-held volume), then
// the logind and standstill watchers; `reactions`, declared first, is destroyed last.
ApplicationServices::AudioReactionServices::~AudioReactionServices() {
    background.reset();
    foreground.reset();
    if (outputObserver)
        volume->removeObserver(*outputObserver);
    sleepWatch.reset();
    freezeWatch.reset();
}

void ApplicationServices::endAudioReactions() { audioReactions_.reset(); }

// The handler is copied under the lock and called outside it, so `answered` never runs with the
// mutex held. With no handler it runs at once on the caller's thread.
void ApplicationServices::reportPlaybackStoppedAtEnd(std::function<void()> answered) {
    std::shared_ptr<LocalPlayerEventHandler> reports;
    {
        std::lock_guard lock(playbackMutex_);
        reports = reports_;
    }
    if (!reports)
        answered();
    else
        reports->reportStoppedAtEnd(std::move(answered));
}

// The manager goes first, then the handlers it used, then the borrowed host they hold weakly.
void ApplicationServices::endPlayback() {
    std::lock_guard lock(playbackMutex_);
    playback_.reset();
    reports_.reset();
    pageEvents_.reset();
    borrowedHost_.reset();
}

} // namespace quro
