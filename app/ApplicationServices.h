// The application's own services: made at their places in the launch, owned here, and ended by
// `end` in an order of their own while everything they use still lives.
#pragma once

#include "interfaces/PageCasting.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemVolume.h"
#include "playback/PlaybackManager.h"
#include "playback/PlaybackSuggestions.h"
#include "webhost/MyMainViewController.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

typedef struct _GApplication GApplication;

namespace quro {

class AppIntentHandler;
class AudioReactions;
class CarScreenService;
class LocalJsPlayerEventHandler;
class LocalPlayerEventHandler;
class VoiceIntentReceiver;
class WCSessionManager;
namespace platform {
class FreezeWatch;
class SleepWatch;
}

/// Lives in `main` around the application's run; main thread only, except `playback()`.
///
/// `end` (also run by the destructor) ends, in this order, each before what it uses:
/// 1. the car screen: its object leaves the bus, then its content manager and browse tree go;
/// 2. voice requests: the "play-media" action leaves the application, the intent handler goes;
/// 3. the watch link: its handlers go and the session closes its socket;
/// 4. the audio reactions: the output, sleep, standstill and window observers are removed;
/// 5. casting lets go of the page (the delegate has ended any cast session when the window closed);
/// 6. the playback services are let go: the host, which is never destroyed, keeps the manager,
///    its player and the desktop's media controls to the end of the process, while the page's
///    event writer and the players' hold on the host end here.
/// What they all use (the host, the notification centre, the queues, the stores, the keychain,
/// the log, the cast context) is never destroyed, so nothing runs against it after it is gone.
/// The application calls `end` after its main loop and before the delegate (window, web server,
/// GApplication) ends.
class ApplicationServices {
public:
    ApplicationServices();
    ~ApplicationServices();
    ApplicationServices(const ApplicationServices&) = delete;
    ApplicationServices& operator=(const ApplicationServices&) = delete;

    /// Makes the playback manager of the process for `host`: the native player showing its view
    /// through the host (with its stream recorder handing recordings to the offline library), the
    /// page's player events written to the page, playback reported to the server, and the system
    /// volume for the player. Later calls answer the same manager.
    std::shared_ptr<PlaybackManager> makePlayback(MyMainViewController& host);
    /// The manager made by `makePlayback`, or null before it and after `end`.
    std::shared_ptr<PlaybackManager> playback() const;

    /// The application ends: what the native player has loaded is reported stopped where it is
    /// now (see PlayerEventHandler::reportStoppedAtEnd); `answered` runs once, on any thread, also
    /// at once when nothing plays or the services have ended.
    void reportPlaybackStoppedAtEnd(std::function<void()> answered);

    /// Once, after `makePlayback`: the current player reacts to the machine going to sleep and
    /// waking (an audio interruption without should-resume), to an output that goes away, and to
    /// the window being minimised and restored (see AudioReactions).
    void startAudioReactions();

    /// Once, after the playback services exist: offers the car screen on the application's
    /// session-bus connection. Without a connection it is logged as not available.
    void startCarScreen();

    /// Once, after the playback manager exists: listens for the watch at
    /// `$XDG_RUNTIME_DIR/quro/watch.sock` (another data folder than the default one gets
    /// "watch-<application id>.sock" beside it, so two instances never share a socket), keeping
    /// user-info transfers under DATA/Library/Watch. Without XDG_RUNTIME_DIR the watch is not
    /// served (logged).
    void startWatch(const std::shared_ptr<PlaybackManager>& playbackManager);

    /// Once, before `application` registers: the "play-media" action that quro-voice calls hands
    /// each request to the intent handler once the page has loaded, playing through the playback
    /// services and the host.
    void addVoiceAction(GApplication* application);

    /// Once: the cast sender with the receiver application of the settings and discovery through
    /// Avahi, and the cast session holder speaking to `host`'s page. Answers the holder (later
    /// calls answer the same one).
    std::shared_ptr<PageCasting> startCasting(MyMainViewController& host);

    /// Ends every service started here, in the order above; later calls do nothing.
    void end();

    /// DATA/Library/Suggestions/history.json: played items, standing in for suggestions to a voice
    /// assistant.
    static std::shared_ptr<PlaybackSuggestions> makeSuggestionHistory();

private:
    // Removed from the centre, the sound server, logind and the main loop before the reactions they
    // call go.
    struct AudioReactionServices {
        std::unique_ptr<AudioReactions> reactions;
        std::unique_ptr<platform::SleepWatch> sleepWatch;
        std::unique_ptr<platform::FreezeWatch> freezeWatch;
        std::shared_ptr<platform::SystemVolume> volume;
        std::optional<platform::SystemVolume::ObserverId> outputObserver;
        platform::ObserverToken background;
        platform::ObserverToken foreground;

        ~AudioReactionServices();
    };

    void endCarScreen();
    void endVoice();
    void endWatch();
    void endAudioReactions();
    void endCasting();
    void endPlayback();

    mutable std::mutex playbackMutex_;
    std::shared_ptr<PlaybackManager> playback_;
    // The host is never destroyed; the players hold it weakly through this borrowed owner.
    std::shared_ptr<MyMainViewController> borrowedHost_;
    // Held weakly by the player event handler.
    std::shared_ptr<LocalJsPlayerEventHandler> pageEvents_;
    std::shared_ptr<LocalPlayerEventHandler> reports_;

    std::unique_ptr<AudioReactionServices> audioReactions_;
    std::shared_ptr<CarScreenService> carScreen_;
    std::unique_ptr<WCSessionManager> watch_;
    std::unique_ptr<VoiceIntentReceiver> voiceReceiver_;
    std::unique_ptr<AppIntentHandler> voiceHandler_;
    // The voice handler's and the cast session's hold on the host, which is never destroyed.
    std::shared_ptr<MyMainViewController> pageForIntents_;
    std::shared_ptr<MyMainViewController> pageForCasting_;
    std::shared_ptr<PageCasting> casting_;
    bool ended_ = false;
};

} // namespace quro
