// The application: start-up in its fixed order, the main window, the loopback web server.
//
//     AppDelegate delegate({.httpBasePort = 12344});
//     return delegate.run(argv[0]);     // GtkApplication "org.quro.client" for the default data folder
#pragma once

#include "platform/DeviceMotion.h"
#include "platform/DisplayMonitors.h"
#include "interfaces/PageCasting.h"
#include "platform/LoopbackWebServer.h"
#include "platform/NotificationCenter.h"
#include "platform/PushMessaging.h"
#include "platform/Reachability.h"
#include "platform/Scheduler.h"
#include "webhost/BackgroundFetch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GApplication GApplication;
typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace quro {

class ApplicationInstance;
class ExternalDisplay;
class OrientationLock;
class MyMainViewController;
class PageCloseHook;
class NetworkTypeReporter;
class RemoteNotifications;

/// Posted on the default center each time the application becomes active.
inline constexpr std::string_view kApplicationDidBecomeActiveNotification = "applicationDidBecomeActive";
/// Posted on the default center when the window is minimised, and when it is restored.
inline constexpr std::string_view kApplicationDidEnterBackgroundNotification = "applicationDidEnterBackground";
inline constexpr std::string_view kApplicationWillEnterForegroundNotification = "applicationWillEnterForeground";

/// What the application was launched with.
struct LaunchOptions {
    /// The identifier of the quick action that launched the application ("shortcutid").
    std::optional<std::string> shortcutId;
};

/// Owns, for the life of the process, the window, the loopback web server and the reachability
/// monitor. Main thread only.
///
/// The launch runs in a fixed order: host, start parameters, window and server, then the
/// platform services (cast, audio-session reactions, the reachability notifier, the orientation
/// lock's motion source, the car screen, external displays: a second monitor shows the video, see
/// ExternalDisplay) and, seven seconds later, push
/// registration. A service this build does not have logs "Not available in this build:
/// <service>" at its place in the order. The watch link is made with the playback services, by the
/// application (app/WatchServices).
class AppDelegate {
public:
    struct Options {
        /// The first port the web server tries.
        std::uint16_t httpBasePort = platform::LoopbackWebServer::kDefaultBasePort;
        LaunchOptions launchOptions;
        /// Null: MyMainViewController::sharedInstance(). Must outlive the delegate.
        MyMainViewController* host = nullptr;
        /// Null: Scheduler::shared(). Must outlive the delegate.
        platform::Scheduler* scheduler = nullptr;
        /// Null: the monitor of this machine's internet connection.
        std::shared_ptr<platform::Reachability> reachability;
        /// Starts one offline sync run; empty: background fetches start none (logged once).
        std::function<void()> startSync;
        /// Starts the player's reactions to sleep, lost outputs and minimising, at their place in
        /// the launch; empty: logged as not available.
        std::function<void()> startAudioSessionReactions;
        /// Offers the car screen to other programs, at its place in the launch; empty: logged as
        /// not available.
        std::function<void()> startCarScreen;
        /// Null: GDK's monitors (none without a display). Must outlive the delegate.
        platform::DisplayMonitors* monitors = nullptr;
        /// Null: the accelerometer of iio-sensor-proxy. Must outlive the delegate.
        platform::DeviceMotion* motion = nullptr;
        /// Adds the application's own actions (voice requests) before it registers on the bus;
        /// empty: voice requests are logged as not available.
        std::function<void(GApplication* application)> addApplicationActions;
        /// Sets up casting at its place in the launch and answers where the page's cast messages go;
        /// empty or null: logged as not available.
        std::function<std::shared_ptr<PageCasting>()> startCasting;
        /// Reports what the native player plays as stopped where it is now, once the application
        /// is asked to end; `answered` runs once, on any thread, when the server has the report,
        /// it failed, or there was nothing to report. Empty: nothing is reported at the end.
        std::function<void(std::function<void()> answered)> reportPlaybackAtEnd;
    };

    /// How often the application wakes itself for a background fetch once the page asked.
    static constexpr std::chrono::minutes kBackgroundFetchInterval{15};

    /// Every interface orientation, the orientation lock's value while unlocked.
    static constexpr unsigned kAllOrientations = 30;

    explicit AppDelegate(Options options);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    /// Makes the GtkApplication of the data folder (DataRoot::chosen(), which it does not make)
    /// and registers it; with a session bus, answers true when an instance with the same data
    /// folder runs already, having handed it the quick action (see ApplicationInstance): `run`
    /// then only hands over the URLs or an activation and returns. Called before anything
    /// touches the data folder, so that such a start leaves it to the running instance. Once;
    /// later calls answer the same.
    bool registerApplication();

    /// Runs the GtkApplication until its window closes; answers the exit status, 1 after a failed
    /// launch. `urls` are opened once the application runs. Registers first when
    /// `registerApplication` was not called; a start that hands over (see there) ends once the
    /// running instance has its URLs; one with another folder runs on its own.
    int run(const char* programName, const std::vector<std::string>& urls = {});

    /// The launch: takes the host, puts "start=<id>" into its start parameters after a quick
    /// action, `createWindowAndStartWebServer(true)`, then starts the platform services in their
    /// order (see above). Answers true; false only when no port could be bound: then no service is
    /// started, the reason is logged, written to standard error and shown in a dialog over the
    /// window (without a display, none), the application quits once the dialog is closed (or an
    /// end signal arrives), and `run` answers 1.
    bool application(GtkApplication* application, const LaunchOptions& didFinishLaunchingWithOptions);

    /// Makes the window once (loading the host's view: web view and message handlers, no page
    /// yet; 1280x800, or no larger than the first monitor when that is smaller), adds the server's routes and starts it when `start` is set, then hands the port to
    /// the host, which loads the start URL.
    void createWindowAndStartWebServer(bool start);

    /// Starts the server from the base port upward; false when no port could be bound.
    bool startServer();

    // The window's and the application's lifecycle, wired to GTK by `createWindowAndStartWebServer`
    // and `run`: active = the window has the focus; background = the window is minimised.
    /// Prints "Will resign active".
    void applicationWillResignActive();
    /// Prints "Did enter background" and posts kApplicationDidEnterBackgroundNotification.
    void applicationDidEnterBackground();
    /// Posts kApplicationWillEnterForegroundNotification; the host reloads a page that is due for
    /// it or shows nothing.
    void applicationWillEnterForeground();
    /// Tells the page it resumed, rebuilds the receiver list, and tells the page its network.
    void applicationDidBecomeActive();
    /// Ends the cast session (stopping the receiver application), reports what the native player
    /// plays as stopped, then tells the page the application closes; once per process. Runs when the window is asked to close, which waits
    /// for the page (see PageCloseHook), or at the application's end when no window closed.
    void applicationWillTerminate();
    /// Drops the web view's cached responses.
    void applicationDidReceiveMemoryWarning();

    /// Hands an opened URL to the page (through the host, after the next finished navigation); an
    /// item link also shows its item, at once when the page is loaded, else once its host layer has
    /// loaded. False for an empty URL.
    bool openURL(const std::string& url);
    /// A quick action chosen while the application runs: AppShortcuts.execute with its id.
    void performActionForShortcutItem(const std::string& shortcutId);

    /// One background fetch: the page's part (see BackgroundFetch), and one sync run when a push
    /// or the end of playback asked for one ("syncActive", cleared here in every case).
    void performFetchWithCompletionHandler(BackgroundFetch::Completion completionHandler);

    /// Whether the launch failed (see `application`).
    bool launchFailed() const { return launchFailed_; }

    /// The page has reported its host layer loaded.
    bool appHostLoaded() const { return appHostLoaded_; }

    GtkWidget* window() const { return window_; }
    platform::LoopbackWebServer* webServer() const { return webServer_.get(); }
    MyMainViewController& viewController() const { return *viewController_; }
    const std::shared_ptr<platform::Reachability>& reachability() const { return reachability_; }
    unsigned orientationLock() const;
    /// Stores the interface-orientation mask (see OrientationLock); before the launch only stored.
    void setOrientationLock(unsigned mask);
    /// The second monitor's handling; null before the launch.
    ExternalDisplay* externalDisplay() const { return externalDisplay_.get(); }
    /// Push payloads and tokens; exists once the launch has started the platform services.
    RemoteNotifications* remoteNotifications() const { return remoteNotifications_.get(); }

    /// The start parameters for a quick action's identifier: "start=" and the identifier,
    /// percent-encoded as a query value.
    static std::string startParamsForShortcut(const std::string& shortcutId);

private:
    void startPlatformServices();
    /// Seven seconds after launch: registers with the push client (which on Linux always fails).
    void registerForRemoteNotifications();
    void startOrientationLock();
    void startExternalDisplay();
    /// The injected monitors, or GDK's, made on first use (none without a display).
    platform::DisplayMonitors* displayMonitors();
    void reportLaunchFailure(const std::string& reason);
    void quitAfterLaunchFailure();
    /// Closes the window as its close button does, whatever dialog is up (one that would outlive
    /// the window is answered as its own close button does); without a window, or after a failed
    /// launch, quits.
    void closeAsAsked();
    void answerOpenDialogs();
    void observeLaunchNotifications();
    void connectWindowSignals();
    /// `applicationWillTerminate`, calling `ran` once the page has run its close hook and the
    /// server has answered the playback's stop (or neither can any more).
    void tellPageOfClose(std::function<void()> ran);
    /// A later start's quick action: to the page at once, or as the launch's when there was none.
    void shortcutHandedOver(const std::string& shortcutId);
    static void notAvailable(std::string_view service);

    Options options_;
    platform::Scheduler& scheduler_;
    std::shared_ptr<platform::Reachability> reachability_;
    unsigned orientationLock_ = kAllOrientations;
    std::unique_ptr<platform::DisplayMonitors> ownMonitors_;
    std::unique_ptr<platform::DeviceMotion> ownMotion_;
    std::unique_ptr<OrientationLock> orientation_;
    std::unique_ptr<ExternalDisplay> externalDisplay_;
    platform::TimerHandle pushRegistration_;
    platform::TimerHandle backgroundFetches_;
    std::unique_ptr<NetworkTypeReporter> networkTypeReporter_;
    std::unique_ptr<RemoteNotifications> remoteNotifications_;
    std::unique_ptr<platform::PushMessaging> pushMessaging_;
    std::shared_ptr<PageCasting> casting_;
    bool appHostLoaded_ = false;
    bool launchFailed_ = false;
    bool handsOver_ = false;
    bool terminating_ = false;
    /// Set once the stop report sent at the end has been answered (or there was none); null
    /// before the end.
    std::shared_ptr<std::atomic<bool>> endReportAnswered_;
    /// When the end's waits run out: one bound for the page's answer and the server's together.
    std::chrono::steady_clock::time_point endWaitsUntil_;
    std::unique_ptr<PageCloseHook> closeHook_;
    platform::ObserverToken reachabilityObserver_;
    platform::ObserverToken navigationObserver_;
    platform::ObserverToken appHostLoadedObserver_;
    platform::ObserverToken memoryWarningObserver_;
    MyMainViewController* viewController_ = nullptr;
    GtkApplication* application_ = nullptr;
    std::unique_ptr<ApplicationInstance> instance_;
    GtkWidget* window_ = nullptr;
    std::unique_ptr<platform::LoopbackWebServer> webServer_;
};

} // namespace quro
