/*
 * Drives the desktop application's life: it registers a GtkApplication through
 * ApplicationInstance, and on the first "activate", "open" or handed-over shortcut it builds the
 * window and the loopback web server, then starts the platform services (push, casting,
 * orientation lock, external display, network reporting). Window and application signals are
 * turned into the mobile-style lifecycle calls (became active, resigned, entered background, will
 * terminate). Every way of closing (the window's close, SIGTERM/SIGINT/SIGHUP, application
 * shutdown) goes through tellPageOfClose, which counts the answers of the page and of the playback
 * report; run waits briefly for that report when the loop ends first. `application` sets
 * viewController_, which almost every later method dereferences without checking.
 */
#include "webhost/AppDelegate.h"

#include "connection/AppSettings.h"
#include "connection/NSURLSession.h"
#include "platform/ApplicationActivity.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/LowMemoryMonitor.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "webhost/ApplicationInstance.h"
#include "webhost/ExternalDisplay.h"
#include "webhost/OrientationLock.h"
#include "webhost/ItemLink.h"
#include "webhost/LastServedPort.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"
#include "webhost/MyMainViewController.h"
#include "webhost/NetworkTypeReporter.h"
#include "webhost/PageCloseHook.h"
#include "webhost/RemoteNotifications.h"
#include "webhost/StartFailureDialog.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <utility>
#include <vector>

namespace quro {
namespace {
constexpr std::string_view kCategory = "AppDelegate";
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 800;
}

// The scheduler and reachability given in the options win; without them the shared scheduler and
// the internet-connection reachability are used.
AppDelegate::AppDelegate(Options options)
    : options_(std::move(options))
    , scheduler_(options_.scheduler ? *options_.scheduler : platform::Scheduler::shared())
    , reachability_(options_.reachability ? options_.reachability
                                          : platform::Reachability::reachabilityForInternetConnection()) {}

// The view controller forgets the external display and the orientation-lock callback before their
// owners go, so it keeps no pointer into them or callback capturing `this`. The window's handlers
// bound to `this` are disconnected before it is destroyed, so its "destroy" and other signals no
// longer reach this delegate.
AppDelegate::~AppDelegate() {
    if (viewController_) {
        viewController_->setExternalDisplay(nullptr);
        viewController_->setOrientationLock = nullptr;
    }
    externalDisplay_.reset();
    orientation_.reset();
    instance_.reset();
    pushRegistration_.cancel();
    backgroundFetches_.cancel();
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
    }
    if (webServer_)
        webServer_->server().stop();
    if (application_)
        g_object_unref(application_);
}

// Escapes every character outside the URI unreserved set, so for example "new item" becomes
// "start=new%20item".
std::string AppDelegate::startParamsForShortcut(const std::string& shortcutId) {
    gchar* escaped = g_uri_escape_string(shortcutId.c_str(), nullptr, FALSE);
    std::string params = std::string("start=") + escaped;
    g_free(escaped);
    return params;
}

bool AppDelegate::registerApplication() {
    // A repeated call makes no second application and returns the answer of the first
    // registration.
    if (application_)
        return handsOver_;
    // Records the calling thread as the main thread before anything is queued to it.
    platform::MainQueue::markMainThread();
    const auto id =
        ApplicationInstance::applicationId(platform::DataRoot::chosen(), platform::DataRoot::defaultPath());
    application_ =
        gtk_application_new(id.c_str(), static_cast<GApplicationFlags>(ApplicationInstance::flags()));
    instance_ = std::make_unique<ApplicationInstance>(
        G_APPLICATION(application_),
        [this](const std::string& shortcutId) { shortcutHandedOver(shortcutId); });
    if (options_.addApplicationActions)
        options_.addApplicationActions(G_APPLICATION(application_));
    // Kept so later calls, including the one from `run`, return the same answer.
    handsOver_ = instance_->registerHandingOver(options_.launchOptions.shortcutId);
    return handsOver_;
}

int AppDelegate::run(const char* programName, const std::vector<std::string>& urls) {
    // Does nothing more when main or a test has already registered.
    registerApplication();
    g_signal_connect(application_, "open",
                     G_CALLBACK(+[](GtkApplication* application, GFile** files, gint count, gchar*, gpointer data) {
                         auto& delegate = *static_cast<AppDelegate*>(data);
                         // An "open" that arrives first builds the window with the stored launch
                         // options before handling its links.
                         if (!delegate.window_)
                             delegate.application(application, delegate.options_.launchOptions);
                         for (gint index = 0; index < count; ++index) {
                             gchar* uri = g_file_get_uri(files[index]);
                             // A file whose URI cannot be had is passed as "", which openURL
                             // rejects.
                             delegate.openURL(uri ? uri : "");
                             g_free(uri);
                         }
                         // A link opened from elsewhere shows its view: the window comes up,
                         // also from minimised.
                         if (delegate.window_)
                             gtk_window_present(GTK_WINDOW(delegate.window_));
                     }),
                     this);
    g_signal_connect(application_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                         static_cast<AppDelegate*>(data)->applicationWillTerminate();
                     }),
                     this);
    g_signal_connect(application_, "activate", G_CALLBACK(+[](GtkApplication* application, gpointer data) {
                         auto& delegate = *static_cast<AppDelegate*>(data);
                         // A second activation only raises the existing window.
                         if (delegate.window_) {
                             gtk_window_present(GTK_WINDOW(delegate.window_));
                             return;
                         }
                         delegate.application(application, delegate.options_.launchOptions);
                     }),
                     this);
    // argv is the program name followed by the URLs, ending in nullptr; that terminator is not
    // counted in argc (size − 1).
    std::vector<char*> argv{const_cast<char*>(programName)};
    for (const auto& url : urls)
        argv.push_back(const_cast<char*>(url.c_str()));
    argv.push_back(nullptr);
    // A session that ends (logging out, shutting down) asks with SIGTERM, a terminal with SIGINT
    // or SIGHUP: the window closes as when a person closes it, so the page reports its playback.
    std::vector<guint> signalSources;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        signalSources.push_back(g_unix_signal_add(signal, +[](gpointer data) -> gboolean {
            static_cast<AppDelegate*>(data)->closeAsAsked();
            // The source is kept, so a second signal asks again; all three are removed after the
            // loop ends.
            return G_SOURCE_CONTINUE;
        }, this));
    const int status =
        g_application_run(G_APPLICATION(application_), static_cast<int>(argv.size() - 1), argv.data());
    for (const auto source : signalSources)
        g_source_remove(source);
    // Ended without the window's close (which waits for it): the stop of what played still gets
    // its moment to reach the server.
    if (endReportAnswered_ && !*endReportAnswered_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            endWaitsUntil_ - std::chrono::steady_clock::now());
        if (left.count() > 0)
            platform::MainQueue::runUntil([answered = endReportAnswered_] { return answered->load(); }, left);
    }
    // A launch failure makes the exit status 1 whatever the loop returned.
    return launchFailed_ ? 1 : status;
}

bool AppDelegate::application(GtkApplication* application, const LaunchOptions& didFinishLaunchingWithOptions) {
    // The host given in the options wins over the process's main view controller.
    viewController_ = options_.host ? options_.host : &MyMainViewController::sharedInstance();
    if (!options_.addApplicationActions)
        notAvailable("Voice requests");
    if (didFinishLaunchingWithOptions.shortcutId)
        viewController_->setStartParams(startParamsForShortcut(*didFinishLaunchingWithOptions.shortcutId));
    // Only when `run` did not register first: the application handed in is referenced and kept for
    // the window and for quitting.
    if (application && !application_)
        application_ = GTK_APPLICATION(g_object_ref(application));
    viewController_->startPeriodicFetches = [this] {
        // The isActive guard keeps repeated requests from scheduling a second repeating fetch.
        if (!backgroundFetches_.isActive())
            backgroundFetches_ = scheduler_.scheduleRepeating(kBackgroundFetchInterval, [this] {
                performFetchWithCompletionHandler([](BackgroundFetchResult) {});
            });
    };
    createWindowAndStartWebServer(true);
    // Platform services start only when the web server runs; otherwise the failure is reported and
    // the launch stops here.
    if (!webServer_ || !webServer_->isRunning()) {
        reportLaunchFailure(webServer_ ? webServer_->startFailure() : "The local web server was not made.");
        return false;
    }
    startPlatformServices();
    return true;
}

void AppDelegate::reportLaunchFailure(const std::string& reason) {
    // Makes `run` return 1 and keeps closeAsAsked from going through the close hook.
    launchFailed_ = true;
    log("Launch failed: " + reason, kCategory);
    // Also for whoever started us from a terminal, where the journal is out of sight.
    std::fprintf(stderr, "quro: cannot start: %s\n", reason.c_str());
    // With no window or no display there is nobody to show a dialog to, so the application quits
    // at once.
    if (!window_ || !gdk_display_get_default()) {
        quitAfterLaunchFailure();
        return;
    }
    GtkWidget* dialog = newStartFailureDialog(GTK_WINDOW(window_), reason);
    // The application quits only when the dialog is answered, so the reason stays on screen until
    // then.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint, gpointer data) {
                         gtk_widget_destroy(GTK_WIDGET(shown));
                         static_cast<AppDelegate*>(data)->quitAfterLaunchFailure();
                     }),
                     this);
    gtk_widget_show(dialog);
}

void AppDelegate::closeAsAsked() {
    // Dialogs are answered first so a dialog's own loop cannot keep the close from taking effect.
    answerOpenDialogs();
    // Past GTK's own close request, which a modal dialog's grab swallows.
    if (window_ && closeHook_ && !launchFailed_) {
        if (!closeHook_->windowShouldStayOpen())
            gtk_widget_destroy(window_);
    } else if (application_) {
        g_application_quit(G_APPLICATION(application_));
    }
}

void AppDelegate::answerOpenDialogs() {
    // A dialog that would outlive the window (a file chooser run in a loop of its own, which
    // would keep the application's loop from ever ending) is answered as its close button does.
    // One that goes with the window goes unanswered: a question the person never answered, such
    // as whether to trust a certificate, is not stored as a no.
    std::vector<GtkDialog*> dialogs;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* each = toplevels; each; each = each->next)
        if (GTK_IS_DIALOG(each->data) && gtk_widget_get_visible(GTK_WIDGET(each->data)) &&
            !gtk_window_get_destroy_with_parent(GTK_WINDOW(each->data)))
            dialogs.push_back(GTK_DIALOG(g_object_ref(each->data)));
    g_list_free(toplevels);
    // An answer may close the others.
    for (GtkDialog* dialog : dialogs) {
        if (gtk_widget_get_visible(GTK_WIDGET(dialog)))
            gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
        g_object_unref(dialog);
    }
}

void AppDelegate::quitAfterLaunchFailure() {
    if (application_)
        g_application_quit(G_APPLICATION(application_));
}

void AppDelegate::observeLaunchNotifications() {
    auto& center = platform::NotificationCenter::defaultCenter();
    // Needs viewController_ and reachability_ set, which `application` and the constructor ensure
    // before startPlatformServices calls this.
    networkTypeReporter_ = std::make_unique<NetworkTypeReporter>(*viewController_, *reachability_);
    reachabilityObserver_ = center.observe(std::string(platform::kReachabilityChangedNotification),
                                           [this](const platform::Notification&) {
                                               networkTypeReporter_->handleNetworkChanged();
                                           });
    // The page learns its network once its first navigation has finished.
    navigationObserver_ = center.observe(std::string(kWebViewNavigationFinishedNotification),
                                         [this](const platform::Notification&) {
                                             networkTypeReporter_->setConnectionProperties();
                                             // Resetting the observer inside its own callback
                                             // limits this to the first finished navigation.
                                             navigationObserver_.reset();
                                         });
    appHostLoadedObserver_ = center.observe(std::string(kApphostLoadedNotification),
                                            [this](const platform::Notification&) { appHostLoaded_ = true; });
    memoryWarningObserver_ = center.observe(std::string(platform::didReceiveMemoryWarningNotification),
                                            [this](const platform::Notification&) {
                                                applicationDidReceiveMemoryWarning();
                                            });
    platform::LowMemoryMonitor::start();
}

void AppDelegate::applicationWillResignActive() {
    // Flushed at once so the line appears even when stdout is a pipe.
    std::puts("Will resign active");
    std::fflush(stdout);
}

void AppDelegate::applicationDidEnterBackground() {
    std::puts("Did enter background");
    std::fflush(stdout);
    platform::NotificationCenter::defaultCenter().post(
        platform::Notification(std::string(kApplicationDidEnterBackgroundNotification)));
}

void AppDelegate::applicationWillEnterForeground() {
    platform::NotificationCenter::defaultCenter().post(
        platform::Notification(std::string(kApplicationWillEnterForegroundNotification)));
    // The page is checked when the window comes back from minimised.
    if (viewController_)
        viewController_->ensurePageOnStart();
}

void AppDelegate::applicationDidBecomeActive() {
    platform::NotificationCenter::defaultCenter().post(
        platform::Notification(std::string(kApplicationDidBecomeActiveNotification)));
    if (!viewController_)
        return;
    // The page hears "resume" each time the window becomes active.
    viewController_->respondToWebview(pageScript(pageEntry::appHostOnNativeEvent, {jsStringLiteral("resume")}));
    if (casting_)
        casting_->refreshDeviceList();
    if (networkTypeReporter_)
        networkTypeReporter_->setConnectionProperties();
}

// No continuation here: the application is already shutting down.
void AppDelegate::applicationWillTerminate() { tellPageOfClose(nullptr); }

void AppDelegate::tellPageOfClose(std::function<void()> ran) {
    // Runs once per process; any later close, signal or shutdown returns here.
    if (terminating_)
        return;
    terminating_ = true;
    if (casting_)
        casting_->endSessionAndDisconnect(true);
    // `ran` once both the page and the server have answered; main thread only.
    struct Waiting {
        int left = 2;
        std::function<void()> ran;
    };
    auto waiting = std::make_shared<Waiting>(Waiting{2, std::move(ran)});
    const auto answered = [waiting] {
        if (--waiting->left == 0 && waiting->ran)
            waiting->ran();
    };
    // At the position it has now: the page may no longer speak (a terminal's Ctrl-C ends its
    // process too), and waiting for it would let the player run on.
    endReportAnswered_ = std::make_shared<std::atomic<bool>>(false);
    // The deadline `run` waits to after the loop ends.
    endWaitsUntil_ = std::chrono::steady_clock::now() + PageCloseHook::kLongestWait;
    if (options_.reportPlaybackAtEnd)
        options_.reportPlaybackAtEnd([answered, flag = endReportAnswered_] {
            *flag = true;
            platform::MainQueue::async(answered);
        });
    else {
        *endReportAnswered_ = true;
        answered();
    }
    if (!viewController_)
        return;
    viewController_->respondToWebview(pageScript(pageEntry::appCloseHandlerOnAppClose),
                                      [answered](const auto&, const auto&) { answered(); });
}

void AppDelegate::applicationDidReceiveMemoryWarning() {
    // Clears the shared URL cache and the view controller's.
    NSURLSession::removeAllCachedResponses();
    if (viewController_)
        viewController_->removeAllCachedResponses();
}

bool AppDelegate::openURL(const std::string& url) {
    if (url.empty() || !viewController_)
        return false;
    platform::NotificationCenter::defaultCenter().post(
        platform::Notification(std::string(kHandleOpenURLNotification), url));
    if (const auto link = ItemLink::parse(url)) {
        auto& host = *viewController_;
        // Before the page has loaded, the script is stored to run at launch; a later link replaces
        // an earlier one still waiting.
        if (host.pageLoaded())
            host.respondToWebview(link->showItemScript());
        else
            host.onLaunchBlock = [&host, script = link->showItemScript()] { host.respondToWebview(script); };
    }
    return true;
}

void AppDelegate::performFetchWithCompletionHandler(BackgroundFetch::Completion completionHandler) {
    // Without a fetch object the completion still hears NoData.
    if (auto* fetch = viewController_ ? viewController_->backgroundFetch() : nullptr)
        fetch->performBackgroundFetch(std::move(completionHandler));
    else if (completionHandler)
        completionHandler(BackgroundFetchResult::NoData);
    AppSettings settings;
    // Sync runs only when the flag was set, and the flag is cleared in every case, so one request
    // starts at most one sync.
    if (settings.getSyncActive()) {
        if (options_.startSync)
            options_.startSync();
        else
            notAvailable("Offline sync");
    }
    settings.setSyncActive(false);
}

void AppDelegate::performActionForShortcutItem(const std::string& shortcutId) {
    if (viewController_)
        viewController_->respondToWebview(pageScript(pageEntry::appShortcutsExecute, {jsStringLiteral(shortcutId)}));
}

void AppDelegate::shortcutHandedOver(const std::string& shortcutId) {
    // A shortcut handed over before any window launches with it, so the page starts with its start
    // params rather than receiving the action.
    if (!window_) {
        options_.launchOptions.shortcutId = shortcutId;
        application(application_, options_.launchOptions);
        return;
    }
    performActionForShortcutItem(shortcutId);
    gtk_window_present(GTK_WINDOW(window_));
}

void AppDelegate::connectWindowSignals() {
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GtkWindow* window, GParamSpec*, gpointer data) {
                         auto& delegate = *static_cast<AppDelegate*>(data);
                         platform::ApplicationActivity::setActive(gtk_window_is_active(window));
                         // The activity flag is updated before the lifecycle call, so the
                         // page-facing code sees the new state.
                         if (gtk_window_is_active(window))
                             delegate.applicationDidBecomeActive();
                         else
                             delegate.applicationWillResignActive();
                     }),
                     this);
    g_signal_connect(window_, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                         auto& delegate = *static_cast<AppDelegate*>(data);
                         // Only a change of fullscreen is forwarded, with its new value.
                         if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) && delegate.viewController_)
                             delegate.viewController_->windowFullscreenChanged(
                                 (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
                         // Other state changes are ignored; FALSE lets the window's other handlers
                         // see the event too.
                         if (!(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED))
                             return FALSE;
                         if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED)
                             delegate.applicationDidEnterBackground();
                         else
                             delegate.applicationWillEnterForeground();
                         return FALSE;
                     }),
                     this);
}

void AppDelegate::startPlatformServices() {
    using namespace std::chrono_literals;
    RemoteNotifications::Environment push;
    if (options_.startSync)
        push.startSync = [startSync = options_.startSync](std::function<void()> completion) {
            startSync();
            if (completion)
                completion();
        };
    remoteNotifications_ = std::make_unique<RemoteNotifications>(*viewController_, std::move(push));
    // Push registration waits seven seconds; the handle is cancelled by the destructor.
    pushRegistration_ = scheduler_.schedule(7s, [this] { registerForRemoteNotifications(); });
    casting_ = options_.startCasting ? options_.startCasting() : nullptr;
    if (casting_)
        viewController_->setCasting(casting_);
    else
        notAvailable("Casting");
    if (options_.startAudioSessionReactions)
        options_.startAudioSessionReactions();
    else
        notAvailable("Audio-session reactions");
    // Without a notifier the app still runs; network changes are just not heard.
    if (!reachability_->startNotifier())
        log("Network changes cannot be watched on this machine", kCategory);
    observeLaunchNotifications();
    startOrientationLock();
    if (options_.startCarScreen)
        options_.startCarScreen();
    else
        notAvailable("The car screen");
    startExternalDisplay();
}

void AppDelegate::startOrientationLock() {
    platform::DeviceMotion* motion = options_.motion;
    // Without a motion source in the options an own sensor-proxy one is made and kept.
    if (!motion) {
        ownMotion_ = platform::makeSensorProxyMotion();
        motion = ownMotion_.get();
    }
    orientation_ = std::make_unique<OrientationLock>(OrientationLock::Environment{
        motion,
        [this] {
            int width = 0, height = 0;
            if (window_)
                gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
            // The window counts as landscape when width ≥ height; before any window both are 0, so
            // it counts as landscape.
            return width >= height;
        },
        [](int orientation) { log("Device orientation set to " + std::to_string(orientation), kCategory); },
        // A desktop window has no rotation of its own to return to.
        nullptr});
    // A lock set before the lock object existed is applied now.
    if (orientationLock_ != OrientationLock::kAllOrientations)
        orientation_->setOrientationLock(orientationLock_);
    viewController_->setOrientationLock = [this](unsigned mask) { setOrientationLock(mask); };
}

platform::DisplayMonitors* AppDelegate::displayMonitors() {
    // The monitors in the options win; otherwise GDK monitors are made once and reused.
    if (options_.monitors)
        return options_.monitors;
    if (!ownMonitors_)
        ownMonitors_ = platform::makeGdkDisplayMonitors();
    return ownMonitors_.get();
}

void AppDelegate::startExternalDisplay() {
    platform::DisplayMonitors* monitors = displayMonitors();
    auto& host = *viewController_;
    externalDisplay_ = std::make_unique<ExternalDisplay>(ExternalDisplay::Environment{
        monitors, nullptr, [&host] { host.detachPlayerViewNow(); }, [&host] { host.attachPlayerView(); }});
    // The host learns of the display before the existing screen is checked, so a screen found at
    // once can move the player view.
    host.setExternalDisplay(externalDisplay_.get());
    externalDisplay_->checkForExistingScreenAndInitializeIfPresent();
    externalDisplay_->setUpScreenConnectionNotificationHandlers();
}

// Before startOrientationLock, the stored mask is returned.
unsigned AppDelegate::orientationLock() const { return orientation_ ? orientation_->orientationLock() : orientationLock_; }

void AppDelegate::setOrientationLock(unsigned mask) {
    // Stored so a mask set before startOrientationLock is applied when it runs.
    orientationLock_ = mask;
    if (orientation_)
        orientation_->setOrientationLock(mask);
}

void AppDelegate::registerForRemoteNotifications() {
    if (!pushMessaging_)
        pushMessaging_ = platform::makeLinuxPushMessaging();
    // remoteNotifications_ is made in startPlatformServices before this call is scheduled; the
    // callbacks hold a reference to it.
    auto& notifications = *remoteNotifications_;
    pushMessaging_->registerForRemoteNotifications(
        [&notifications](const std::string& token) { notifications.didRegisterForRemoteNotificationsWithDeviceToken(token); },
        [&notifications](const std::string& error) { notifications.didFailToRegisterForRemoteNotificationsWithError(error); });
    pushMessaging_->setTokenObserver(
        [&notifications](const std::string& token) { notifications.didReceiveRegistrationToken(token); });
}

void AppDelegate::notAvailable(std::string_view service) {
    log("Not available in this build: " + std::string(service), kCategory);
}

void AppDelegate::createWindowAndStartWebServer(bool start) {
    auto& host = *viewController_;
    if (!window_) {
        // Made once; a window destroyed later clears window_ and is made again on the next call.
        window_ = application_ ? gtk_application_window_new(application_) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "Quro");
        // A screen smaller than the usual size gets the whole window on it.
        int width = kWindowWidth, height = kWindowHeight;
        if (auto* monitors = displayMonitors()) {
            if (const auto list = monitors->monitors(); !list.empty() && list.front().width > 0 &&
                                                        list.front().height > 0) {
                // Clamped to the first monitor: on 1024×768 the window is 1024×768, on 1920×1080
                // it stays 1280×800; a monitor reporting 0 is ignored.
                width = std::min(width, list.front().width);
                height = std::min(height, list.front().height);
            }
        }
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<AppDelegate*>(data)->window_ = nullptr;
                         }),
                         this);
        // The page hears of the close while its web view still exists.
        closeHook_ = std::make_unique<PageCloseHook>(PageCloseHook::Environment{
            [this](std::function<void()> ran) { tellPageOfClose(std::move(ran)); },
            [this] {
                if (window_)
                    gtk_widget_destroy(window_);
            },
            &scheduler_});
        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             // TRUE keeps GTK from destroying the window while the hook waits for
                             // the page.
                             return static_cast<AppDelegate*>(data)->closeHook_->windowShouldStayOpen();
                         }),
                         this);
        gtk_container_add(GTK_CONTAINER(window_), host.view());
        connectWindowSignals();
        gtk_widget_show_all(window_);
    }
    std::uint16_t port = 0;
    // A server already running keeps its port; a page reload keeps its origin.
    if (webServer_ && webServer_->isRunning()) {
        port = webServer_->port();
    } else {
        webServer_ = std::make_unique<platform::LoopbackWebServer>(host.wwwFolderName());
        platform::NotificationCenter::defaultCenter().post(
            platform::Notification("WKWebView.WebServer.Created", std::make_pair(&host, webServer_.get())));
        // When the start fails the host gets no port.
        if (start && !startServer())
            return;
        port = webServer_->port();
    }
    host.setServerPort(port);
}

bool AppDelegate::startServer() {
    // The page's storage (servers, sign-ins) belongs to its origin, which includes the port: the
    // port of the last run comes first, when it is one of the ports this start may try.
    const LastServedPort lastPort(platform::DataRoot::webkit());
    const std::uint32_t base = options_.httpBasePort;
    const auto last = lastPort.load();
    // The last port is tried once, and only when it is above the base and fewer than
    // kMaxStartAttempts past it: with base 8000, a last 8003 is tried alone; a last of 8000 goes
    // to the normal search.
    if (last && *last > base && *last - base < platform::LoopbackWebServer::kMaxStartAttempts &&
        webServer_->startServer(*last, 1))
        return true;
    if (webServer_->startServer(options_.httpBasePort)) {
        // Saved only here; when the last port was reused it is already what is stored.
        lastPort.save(webServer_->port());
        return true;
    }
    log("Could not start the web server on any port from " + std::to_string(options_.httpBasePort), kCategory);
    return false;
}

} // namespace quro
