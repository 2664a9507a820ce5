/*
 * Hosts the web client in a WebKitGTK view and connects it to the native services. The host is
 * usually one never-destroyed shared instance whose options must be set before its first use.
 * view() lazily runs viewDidLoad, which registers every script message name, builds the web view
 * over a player surface, connects the load, policy, crash and TLS signals and loads any known
 * start URL. setServerPort makes and loads the loopback start URL once. Load events feed the
 * timeout, crash recovery and queued open-URL delivery, and scripts reach the page through
 * respondToWebview on the main queue.
 */
#include "webhost/MyMainViewController.h"

#include "connection/NSURLSession.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/LoopbackWebServer.h"
#include "platform/MainQueue.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"
#include "platform/UserLaunch.h"
#include "webhost/AppSettingsMessageHandler.h"
#include "webhost/CertificateTrustDialog.h"
#include "webhost/BridgeHelpers.h"
#include "webhost/CastMessageDispatch.h"
#include "webhost/DeviceInfoMessageHandler.h"
#include "webhost/FileSystemMessageHandler.h"
#include "webhost/JsLiteral.h"
#include "webhost/LoopbackOrigin.h"
#include "webhost/MediaSessionMessageHandler.h"
#include "webhost/OfflineDataControllerBridge.h"
#include "webhost/PageEntryPoints.h"
#include "webhost/PlaybackMessageHandler.h"
#include "webhost/ServerDiscovery.h"
#include "webhost/ShareDialog.h"
#include "webhost/SocialSharingHandler.h"
#include "webhost/TrustDecisionsMessageHandler.h"
#include "webhost/UnavailableMessageHandler.h"
#include "webhost/WakeOnLan.h"
#include "webhost/WebViewResourceTrust.h"
#include "webhost/WebViewProxy.h"
#include "webhost/WebViewScriptMessageHandler.h"

#include <gtk/gtk.h>
#include <mutex>
#include <utility>
#include <webkit2/webkit2.h>

namespace quro {
namespace {

constexpr std::string_view kCategory = "MyMainViewController";

/// The host's own message names that belong to components this build does not have yet.
struct PendingHostMessage {
    const char* name;
    const char* component;
};
// Each name listed here is accepted from the page but only logged once; "authorizePhoto" reaches
// this table only when no authorizePhoto handler was injected.
constexpr PendingHostMessage kPendingHostMessages[] = {
    {"authorizePhoto", "the photo library"},
};

// Linear search by exact name; returns the text used in the log line, or nullptr when the name is
// not pending.
const char* componentOfPendingHostMessage(std::string_view name) {
    for (const auto& pending : kPendingHostMessages)
        if (name == pending.name)
            return pending.component;
    return nullptr;
}

// Falls back to a fixed text when the error or its message is null, so log lines never build a
// string from a null pointer.
std::string errorText(const GError* error) { return error && error->message ? error->message : "unknown error"; }

} // namespace

namespace {

// Orders configureSharedInstance against the first sharedInstance call, which reads and moves out
// the stored options.
std::mutex sharedOptionsMutex;
std::optional<MyMainViewController::Options> sharedOptions;
// Set once the shared instance has been built; after that, configureSharedInstance refuses new
// options.
bool sharedInstanceMade = false;

} // namespace

// The function-local static is built on the first call only, from the options stored by
// configureSharedInstance or from defaults when none were stored.
MyMainViewController& MyMainViewController::sharedInstance() {
    // Never destroyed: the services that call the page live until the process ends.
    static platform::NoDestructor<MyMainViewController> instance([] {
        std::lock_guard lock(sharedOptionsMutex);
        sharedInstanceMade = true;
        // The stored options are moved out, so they serve this single construction and nothing
        // else.
        return sharedOptions ? std::move(*sharedOptions) : Options{};
    }());
    return *instance;
}

// Takes effect only before the first sharedInstance call; a later call is logged and dropped, and
// a second call before then replaces the earlier options.
void MyMainViewController::configureSharedInstance(Options options) {
    std::lock_guard lock(sharedOptionsMutex);
    if (sharedInstanceMade) {
        log("The host exists already; its options stay as they were", kCategory);
        return;
    }
    sharedOptions = std::move(options);
}

MyMainViewController::MyMainViewController()
    : MyMainViewController(Options{}) {}

// scheduler_ is set up before recovery_ and pageLoad_, which are handed it. The lambdas given to
// recovery_ capture this and reach the web view through wkWebView(), so they are harmless before
// the view exists.
MyMainViewController::MyMainViewController(Options options)
    : MainViewController(std::move(options.wwwFolder))
    , scheduler_(options.scheduler ? *options.scheduler : platform::Scheduler::shared())

    , recovery_(
          PageCrashRecovery::Page{
              [this] { return wkWebView() != nullptr; },
              [this] { return isWebViewEmpty(); },
              [this] { webkit_web_view_reload(wkWebView()); },
              [this] {
                  // Reloads from scratch only once setServerPort has made a start URL; it rearms
                  // the load timeout as loadURL does, but without loadURL's no-cache headers.
                  if (startURL_) {
                      webkit_web_view_load_uri(wkWebView(), startURL_->c_str());
                      pageLoad_.startTimeout(*startURL_, kLoadTimeout);
                  }
              },
              [this] { return applicationIsActive(); },
          },
          scheduler_)
    , trustQuestion_(options.askTrust ? std::move(options.askTrust)
                                      : CertificateTrustQuestion::Ask([this](const std::string& title,
                                                                             const std::string& message,
                                                                             std::function<void(bool)> answer) {
                                            // The default trust question shows a modal GTK dialog
                                            // on the window that holds the overlay; an injected
                                            // askTrust replaces it.
                                            askTrustWithDialog(title, message, std::move(answer));
                                        }))
    , pageLoad_(scheduler_, [this] {
        // The load timeout stops the current load; with no web view yet it does nothing.
        if (auto* view = wkWebView())
            webkit_web_view_stop_loading(view);
    }) {
    // The page's own request failed underneath: it says that it waits for this answer instead.
    trustQuestion_.onQuestionOpened([this](const std::string& host) {
        // The host name is passed as a JS string literal, so quotes or backslashes in it cannot
        // break the script.
        respondToWebview(pageScript(pageEntry::appHostOnCertificateQuestion, {jsStringLiteral(host)}));
    });
    // Status bar changes come back through updateStatusBarAppearance, which also reapplies
    // fullscreen.
    statusBar_ = StatusBarPresentation(
        [this](bool hidden, std::int64_t style) { updateStatusBarAppearance(hidden, style); });
    deleteLocalFiles_ = std::move(options.deleteLocalFiles);
    nativeSync_ = std::move(options.nativeSync);
    authorizePhoto_ = std::move(options.authorizePhoto);
    serverDiscoveryOptions_ = std::move(options.serverDiscovery);
    wakeOnLanBroadcastAddress_ = std::move(options.wakeOnLanBroadcastAddress);
    startSync_ = std::move(options.startSync);
    makePlayback_ = std::move(options.makePlayback);
    makeMediaSession_ = std::move(options.makeMediaSession);
    installShortcuts_ = std::move(options.installShortcuts);
    // An open-URL notification carries its URL as a std::string in its object; any other payload
    // is ignored. URLs that arrive before the page has loaded are queued by
    // applicationLaunchedWithUrl.
    openURLObserver_ = platform::NotificationCenter::defaultCenter().observe(
        std::string(kHandleOpenURLNotification), [this](const platform::Notification& notification) {
            if (const auto* url = std::any_cast<std::string>(&notification.object))
                applicationLaunchedWithUrl(*url);
        });
}

// Tear-down order: the trust hook and the view wrapper go first. Then the view is taken out of
// webView_, so later wkWebView() calls see null, its handlers connected with this as data are cut,
// and the reference taken in createGapView is dropped. The overlay's sunk reference is released
// last.
MyMainViewController::~MyMainViewController() {
    resourceTrust_.reset();
    myWebview_.reset();
    if (auto* view = webView_.exchange(nullptr)) {
        g_signal_handlers_disconnect_by_data(view, this);
        g_object_unref(view);
    }
    if (overlay_)
        g_object_unref(overlay_);
}

// The first call builds the view tree through viewDidLoad; later calls only return the overlay.
GtkWidget* MyMainViewController::view() {
    if (!viewLoaded_)
        viewDidLoad();
    return overlay_;
}

void MyMainViewController::viewDidLoad() {
    // Guards against a second run, since view() and direct callers may both reach it.
    if (viewLoaded_)
        return;
    viewLoaded_ = true;
    // The URL is copied first. A setServerPort made before the view existed only recorded
    // startURL_, because loadURL returns early without a view, so it is loaded here.
    const auto startURL = startURL_;
    if (!wkWebView()) {
        // Handlers are registered before createGapView because the web view is built on the
        // content controller's native manager.
        registerScriptMessageHandlers();
        createGapView();
    }
    if (startSync_)
        startSync_();
    initializeStatusBar();
    // Signals are connected before the load, so the first load's started and committed events
    // reach pageLoad_ and recovery_.
    connectWebViewSignals();
    if (startURL)
        loadURL(*startURL);
    // Recovery starts only after the first load has been requested.
    recovery_.start();
}

void MyMainViewController::registerScriptMessageHandlers() {
    // The first lambda reports the current page URI, empty without a view. The second judges
    // whether that page is ours, reading serverPort_ at each check so it follows setServerPort.
    contentController_ = std::make_unique<UserContentController>(
        [this] {
            auto* view = wkWebView();
            const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
            return std::string(uri ? uri : "");
        },
        [this](const std::string& pageURL) { return LoopbackOrigin::contains(pageURL, serverPort_); });

    // Names the host handles itself all share one forwarding handler that calls back into
    // userContentController.
    auto host = std::make_shared<ForwardingMessageHandler>(
        [this](const ScriptMessage& message) { userContentController(message); });
    // Builds the handler for features whose factory was not supplied; its argument names the
    // feature for the page.
    const auto unavailable = [](const char* component) {
        return std::make_shared<UnavailableMessageHandler>(component);
    };
    // Background fetch asks the host whether the window is iconified, and starts periodic fetches
    // only when startPeriodicFetches has been set.
    backgroundFetch_ = std::make_shared<BackgroundFetch>(
        *this, BackgroundFetch::Environment{{},
                                            [this] { return applicationIsInBackground(); },
                                            [this] {
                                                if (startPeriodicFetches)
                                                    startPeriodicFetches();
                                            },
                                            &scheduler_});
    // Discovery and the page's credentials share one handler, as both speak for the known servers.
    const auto servers = std::make_shared<WebViewScriptMessageHandler>(
        std::make_shared<ServerDiscovery>(*this, serverDiscoveryOptions_), &ConnectionManager::sharedInstance, this);
    // pagePlayback_ is kept as a member because lockOrientation later asks it for the current
    // media type.
    pagePlayback_ = makePlayback_ ? makePlayback_(*this) : nullptr;
    const std::shared_ptr<ScriptMessageHandler> playback =
        pagePlayback_ ? std::shared_ptr<ScriptMessageHandler>(std::make_shared<PlaybackMessageHandler>(pagePlayback_))
                      : unavailable("native playback");
    const std::shared_ptr<ScriptMessageHandler> mediaSession =
        makeMediaSession_
            ? std::shared_ptr<ScriptMessageHandler>(std::make_shared<MediaSessionMessageHandler>(makeMediaSession_(*this)))
            : unavailable("media session controls");
    // Several names share one handler object. Every name sent to host needs a branch in
    // userContentController; without one it is dropped silently.
    const std::vector<std::pair<std::string, std::shared_ptr<ScriptMessageHandler>>> table = {
        {"appHostLoaded", host},
        {"errorHandler", host},
        {"setPlaybackMode", playback},
        {"playVideo", playback},
        {"sendMpvCommand", playback},
        {"playAudio", playback},
        {"queueItems", playback},
        {"removeFromPlaylist", playback},
        {"movePlaylistItem", playback},
        {"wakeOnLan", std::make_shared<WakeOnLan>(*this, wakeOnLanBroadcastAddress_)},
        {"serverDiscovery", servers},
        {"backgroundFetch", backgroundFetch_},
        {"startDownload", std::make_shared<IgnoringMessageHandler>()},
        {"share", makeShareHandler()},
        {"deviceInfo", std::make_shared<DeviceInfoMessageHandler>(*this)},
        {"fileSystem", std::make_shared<FileSystemMessageHandler>(*this)},
        {"setStatusBarHidden", host},
        {"setPlayerFullscreen", host},
        {"setStatusBarColor", host},
        {"lockOrientation", host},
        {"unlockOrientation", host},
        {"updateMediaSession", mediaSession},
        {"hideMediaSession", mediaSession},
        {"setVideoHasNext", mediaSession},
        {"getDevices", host},
        {"startSession", host},
        {"endSession", host},
        {"sendChromecastMessage", host},
        {"setVolume", host},
        {"setMute", host},
        {"toggleMute", host},
        {"shortcuts", installShortcuts_ ? std::shared_ptr<ScriptMessageHandler>(std::make_shared<ShortcutHelper>(installShortcuts_))
                                        : unavailable("quick actions")},
        {std::string(AppSettingsMessageHandler::messageHandlerName), std::make_shared<AppSettingsMessageHandler>(this)},
        {"nativeCredentials", servers},
        {"authorizePhoto", authorizePhoto_ ? authorizePhoto_ : host},
        {"nativeSync", nativeSync_ ? nativeSync_ : unavailable("offline sync")},
        {"localDatabase",
         std::make_shared<OfflineDataControllerBridge>(OfflineDataController::shared(), this, deleteLocalFiles_)},
        {std::string(TrustDecisionsMessageHandler::messageHandlerName), std::make_shared<TrustDecisionsMessageHandler>(*this)},
    };
    // Each pair is registered under its name; registeredMessageNames later reads the names back
    // from the controller.
    for (const auto& [name, handler] : table)
        contentController_->addScriptMessageHandler(handler, name);
}

// The staging factory captures a copy of the www folder path, and each share gets a fresh
// ShareStaging.
std::shared_ptr<ScriptMessageHandler> MyMainViewController::makeShareHandler() {
    return std::make_shared<SocialSharingHandler>(
        [www = wwwFolderName()] {
            return std::make_unique<ShareStaging>(ShareStaging::applicationFolders(www), NSURLSession::defaultSession());
        },
        [this](const ShareContent& content, std::function<void(SocialSharingHandler::Outcome)> onClosed) {
            // The email portal is made on the first share and reused for later ones.
            if (!emailPortal_)
                emailPortal_ = platform::makeDesktopEmailPortal();
            // The dialog is parented to the overlay's toplevel window when there is one; otherwise
            // it opens without a parent.
            GtkWidget* toplevel = overlay_ ? gtk_widget_get_toplevel(overlay_) : nullptr;
            presentShareDialog(toplevel && GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, content,
                               emailPortal_.get(), std::move(onClosed));
        });
}

// Builds the web view with its own data manager under the WebKit data folder: HTTP cache in
// "nsurlcache", cookies from any site kept in an SQLite file, and the desktop's proxy settings.
void MyMainViewController::createGapView() {
    const auto webkitFolder = platform::DataRoot::webkit();
    WebKitWebsiteDataManager* dataManager = webkit_website_data_manager_new(
        "base-data-directory", webkitFolder.c_str(), "base-cache-directory", (webkitFolder / "nsurlcache").c_str(),
        nullptr);
    useDesktopProxyExceptLoopback(dataManager, platform::DesktopProxy::current());
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(dataManager);
    webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
    webkit_cookie_manager_set_persistent_storage(cookies, (webkitFolder / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(dataManager);
    // The context holds its own reference to the data manager, so the local reference is released
    // here.
    g_object_unref(dataManager);
    // WebKitGTK takes no byte sizes for its caches: it sizes them by this model from the memory
    // and free disk space. This is the model that keeps an HTTP disk cache (under "nsurlcache").
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    // The certificate store is bound to this context; certificates accepted later apply to loads
    // in this view.
    trustedCertificates_ = std::make_unique<WebViewTrustedCertificates>(context);

    // Inline media without a user gesture lets the page start playback itself.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_media_playback_allows_inline(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    // The web inspector is on whenever QURO_WEB_INSPECTOR is set, whatever its value.
    webkit_settings_set_enable_developer_extras(settings, g_getenv("QURO_WEB_INSPECTOR") != nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                              "user-content-manager", contentController_->native(), nullptr));
    // The view holds the settings and context, so the local references are dropped at once.
    g_object_unref(settings);
    g_object_unref(context);
    const GdkRGBA clear{0, 0, 0, 0};
    // A transparent background lets the player surface beneath the web view show through wherever
    // the page is transparent.
    webkit_web_view_set_background_color(view, &clear);

    overlay_ = gtk_overlay_new();
    // Sinking the floating reference makes the host the overlay's owner; the destructor releases
    // it.
    g_object_ref_sink(overlay_);
    gtk_widget_set_name(overlay_, "host");
    playerSurface_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(playerSurface_, "player-surface");
    // playerContainer_ starts as the surface under the page; movePlayerViewsTo later moves it to
    // an external window and back.
    playerContainer_ = playerSurface_;
    gtk_container_add(GTK_CONTAINER(overlay_), playerSurface_);
    gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
    // The web view is an overlay child, so it stacks above the player surface that fills the
    // overlay.
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), GTK_WIDGET(view));
    gtk_widget_show_all(overlay_);
    // Held past the window's destruction, so that scripts still queued find a live object.
    webView_.store(WEBKIT_WEB_VIEW(g_object_ref(view)));
    myWebview_ = std::make_unique<MyWebview>(view);
}

void MyMainViewController::connectWebViewSignals() {
    auto* view = wkWebView();
    resourceTrust_ = std::make_unique<WebViewResourceTrust>(
        view,
        [this](const platform::ServerTrust& trust, std::function<void(bool)> completion) {
            checkValidityOfServerTrust(trust, std::move(completion));
        },
        [this](const std::string& script) { respondToWebview(script); });
    // Started and committed events feed the load timeout and crash recovery. A finished load
    // counts only when pageLoad_.loadFinished accepts it, and only then are queued open URLs
    // delivered and the navigation-finished notification posted.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* webView, WebKitLoadEvent event, gpointer data) {
                         auto& host = *static_cast<MyMainViewController*>(data);
                         const char* uri = webkit_web_view_get_uri(webView);
                         if (event == WEBKIT_LOAD_STARTED) {
                             host.pageLoad_.loadStarted();
                             log("webView:didStartProvisionalNavigation:", kCategory);
                         } else if (event == WEBKIT_LOAD_COMMITTED) {
                             host.pageLoad_.loadCommitted();
                             host.recovery_.documentCommitted();
                             log(std::string("webView:didCommitNavigation: To Url: ") + (uri ? uri : ""), kCategory);
                         } else if (event == WEBKIT_LOAD_FINISHED && host.pageLoad_.loadFinished()) {
                             host.applicationPageDidLoad();
                             platform::NotificationCenter::defaultCenter().post(platform::Notification(
                                 std::string(kWebViewNavigationFinishedNotification), webView));
                         }
                     }),
                     this);
    // Failures are only logged: WebKit's own error page would take the place of ours, and its
    // finished load would count as our page's.
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer data) -> gboolean {
                         // Cancellation is reported apart from real failures, so pageLoad_ can
                         // tell the two apart. Returning TRUE keeps WebKit's own error page from
                         // loading.
                         static_cast<MyMainViewController*>(data)->pageLoad_.loadFailed(
                             g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED));
                         if (event == WEBKIT_LOAD_STARTED)
                             log("webView:didFailProvisionalNavigation:withError:---=====" + errorText(error),
                                 kCategory);
                         else
                             log("webView:didFailNavigation:withError:----" + errorText(error), kCategory);
                         return TRUE;
                     }),
                     this);
    // Before the certificate question below: whatever the answer, this load did not show its page.
    g_signal_connect(view, "load-failed-with-tls-errors",
                     G_CALLBACK(+[](WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags, gpointer data) -> gboolean {
                         // Returns FALSE so the later handler for this signal still runs and asks
                         // the certificate question.
                         static_cast<MyMainViewController*>(data)->pageLoad_.loadFailed();
                         return FALSE;
                     }),
                     this);
    g_signal_connect(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) -> gboolean {
            // Only new-window requests are handled here; any other decision is left to WebKit's
            // default.
            if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                return FALSE;
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            const std::string target = uri ? uri : "";
            log("Navigating to " + target, kCategory);
            // Only http, https and mailto targets go to the desktop's default handler; other
            // schemes are only logged. The decision is answered here in either case.
            const bool openable = target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0 ||
                                  target.rfind("mailto:", 0) == 0;
            if (openable)
                platform::launchDefaultForUser(target);
            webkit_policy_decision_use(decision);
            return TRUE;
        }),
        nullptr);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                         log(std::string("The page's web process ended: ") +
                                 (reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                                  : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                                                                                       : "it was ended"),
                             kCategory);
                         // Crash recovery decides whether and when to reload or reload from the
                         // start URL.
                         static_cast<MyMainViewController*>(data)->recovery_.webContentProcessDidTerminate();
                     }),
                     this);
    // Asks the trust question for the failing host. On acceptance, the certificate is allowed for
    // that host on the view's context and the failing URI is loaded again. View and certificate
    // are referenced until the answer arrives, since it may come after this handler returns.
    g_signal_connect(
        view, "load-failed-with-tls-errors",
        G_CALLBACK(+[](WebKitWebView* webView, gchar* failingUri, GTlsCertificate* certificate,
                       GTlsCertificateFlags errors, gpointer data) -> gboolean {
            auto& host = *static_cast<MyMainViewController*>(data);
            GUri* parsed = g_uri_parse(failingUri, G_URI_FLAGS_NONE, nullptr);
            // An unparsable URI leaves the failure to WebKit.
            if (!parsed)
                return FALSE;
            const std::string uriHost = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
            g_uri_unref(parsed);
            const std::string uri = failingUri;
            g_object_ref(webView);
            g_object_ref(certificate);
            host.checkValidityOfServerTrust(
                WebViewResourceTrust::serverTrustOf(certificate, uriHost, errors), [webView, certificate, uriHost, uri](bool accepted) {
                    if (accepted) {
                        webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(webView),
                                                                          certificate, uriHost.c_str());
                        webkit_web_view_load_uri(webView, uri.c_str());
                    }
                    g_object_unref(certificate);
                    g_object_unref(webView);
                });
            // TRUE marks the failure as handled while the question is open.
            return TRUE;
        }),
        this);
}

void MyMainViewController::respondToWebview(const std::string& script) { respondToWebview(script, nullptr); }

// Runs the script on the main queue, holding a view reference until then. Without a completion the
// result is discarded. With one, the completion gets the result as JSON, none for undefined, and
// the error text if any.
void MyMainViewController::respondToWebview(const std::string& script, ScriptCompletion completionHandler) {
    auto* view = wkWebView();
    if (!view)
        return;
    g_object_ref(view);
    platform::MainQueue::async([view, script, completionHandler = std::move(completionHandler)]() mutable {
        if (!completionHandler) {
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
            g_object_unref(view);
            return;
        }
        // The completion lives on the heap across the async call; the callback takes it back into
        // a unique_ptr.
        auto* completion = new ScriptCompletion(std::move(completionHandler));
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<ScriptCompletion> completion(static_cast<ScriptCompletion*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                std::optional<std::string> resultJson;
                std::optional<std::string> errorMessage;
                if (error) {
                    errorMessage = errorText(error);
                    g_error_free(error);
                }
                if (value) {
                    if (!jsc_value_is_undefined(value)) {
                        if (gchar* text = jsc_value_to_json(value, 0)) {
                            resultJson = text;
                            g_free(text);
                        }
                    }
                    g_object_unref(value);
                }
                (*completion)(resultJson, errorMessage);
                // Releases the view reference taken before queuing, once the result has been
                // delivered.
                g_object_unref(source);
            },
            completion);
    });
}

// Once any URL has been loaded, later ports are ignored. Port 0 means the server's default base
// port, so setServerPort(0) loads the start URL on kDefaultBasePort. The start URL joins the port,
// start page and start parameters.
void MyMainViewController::setServerPort(std::uint16_t port) {
    if (alreadyLoaded_)
        return;
    if (port == 0)
        port = platform::LoopbackWebServer::kDefaultBasePort;
    serverPort_ = port;
    startURL_ = platform::LoopbackWebServer::startURL(port, startPage(), startParams());
    log("Loading _startUrl " + *startURL_, kCategory);
    loadURL(*startURL_);
}

// Marks the host as loaded even without a view, which makes later setServerPort calls no-ops.
void MyMainViewController::loadURL(const std::string& url) {
    alreadyLoaded_ = true;
    auto* view = wkWebView();
    if (!view)
        return;
    // The start page must not come from the cache of an earlier run of the web server.
    WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
        soup_message_headers_replace(headers, "Cache-Control", "no-cache");
        soup_message_headers_replace(headers, "Pragma", "no-cache");
    }
    webkit_web_view_load_request(view, request);
    g_object_unref(request);
    // The timeout is armed only when a view really started the load.
    pageLoad_.startTimeout(url, kLoadTimeout);
}

// An untitled page counts as empty; crash recovery and processOpenUrl use this to judge whether
// the page has content.
bool MyMainViewController::isWebViewEmpty() const {
    auto* view = wkWebView();
    const char* title = view ? webkit_web_view_get_title(view) : nullptr;
    return !title || !*title;
}

// Active means the overlay is mapped on screen; before createGapView it is false.
bool MyMainViewController::applicationIsActive() const { return overlay_ && gtk_widget_get_mapped(overlay_); }

// Background means the toplevel window is iconified; an unrealized window counts as foreground.
bool MyMainViewController::applicationIsInBackground() const {
    GdkWindow* window = overlay_ ? gtk_widget_get_window(gtk_widget_get_toplevel(overlay_)) : nullptr;
    return window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED);
}

void MyMainViewController::checkValidityOfServerTrust(const platform::ServerTrust& trust,
                                                      std::function<void(bool)> completion) {
    trustQuestion_.checkValidityOfServerTrust(trust, std::move(completion));
}

void MyMainViewController::askTrustWithDialog(const std::string& title, const std::string& message,
                                              std::function<void(bool)> answer) {
    GtkWidget* toplevel = overlay_ ? gtk_widget_get_toplevel(overlay_) : nullptr;
    presentCertificateTrustDialog(toplevel && GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, title, message,
                                  std::move(answer));
}

std::vector<std::string> MyMainViewController::registeredMessageNames() const {
    return contentController_ ? contentController_->registeredNames() : std::vector<std::string>{};
}

// Handles the names routed to host. Cast names go to casting_ when present. Any name without a
// branch is dropped without a log.
void MyMainViewController::userContentController(const ScriptMessage& didReceiveScriptMessage) {
    const auto& name = didReceiveScriptMessage.name;
    if (name == "appHostLoaded") {
        onAppHostLoaded();
    } else if (name == "errorHandler") {
        handleJavascriptError(didReceiveScriptMessage);
    } else if (name == "setStatusBarHidden") {
        if (flagForKey(didReceiveScriptMessage.body, "hidden"))
            hideStatusBar();
        else
            showStatusBar();
    } else if (name == "setPlayerFullscreen") {
        setPlayerFullscreen(flagForKey(didReceiveScriptMessage.body, "fullscreen"));
    } else if (name == "setStatusBarColor") {
        const auto* color = safeObjectForKey(didReceiveScriptMessage.body, "color");
        // A missing colour is passed as a null JSON value; setStatusBarColor uses only the light
        // flag.
        setStatusBarColor(color ? *color : json::Value(), flagForKey(didReceiveScriptMessage.body, "isLightStatusBar"));
    } else if (name == "lockOrientation") {
        lockOrientation();
    } else if (name == "unlockOrientation") {
        unlockOrientation();
    } else if (isCastMessage(name)) {
        // unavailableLogged_ keeps each missing-feature log to once per name for the life of the
        // host.
        if (casting_)
            dispatchCastMessage(*casting_, didReceiveScriptMessage);
        else if (unavailableLogged_.insert(name).second)
            log("\"" + name + "\": casting is not available in this build", kCategory);
    } else if (const char* component = componentOfPendingHostMessage(name)) {
        if (unavailableLogged_.insert(name).second)
            log("\"" + name + "\": " + component + " is not available in this build", kCategory);
    }
}

void MyMainViewController::lockOrientation() {
    // Applies the lock only while the page's playback reports media type 1; otherwise the call is
    // ignored without a log.
    if (!pagePlayback_ || pagePlayback_->currentMediaType() != 1)
        return;
    if (setOrientationLock)
        setOrientationLock(24);
    else if (unavailableLogged_.insert("lockOrientation").second)
        log("\"lockOrientation\": the orientation lock is not available in this build", kCategory);
}

// Unlocking needs no playback check and runs whenever a lock setter exists.
void MyMainViewController::unlockOrientation() {
    if (setOrientationLock)
        setOrientationLock(30);
    else if (unavailableLogged_.insert("unlockOrientation").second)
        log("\"unlockOrientation\": the orientation lock is not available in this build", kCategory);
}

// The launch block runs at most once: it is moved out and cleared before it runs, so a block that
// sets a new onLaunchBlock keeps it for the next appHostLoaded.
void MyMainViewController::onAppHostLoaded() {
    platform::NotificationCenter::defaultCenter().post(platform::Notification(std::string(kApphostLoadedNotification)));
    if (onLaunchBlock) {
        auto block = std::move(onLaunchBlock);
        onLaunchBlock = nullptr;
        block();
    }
}

// Only an object body with a non-null "error" is logged; text is logged as is and any other value
// as its JSON dump.
void MyMainViewController::handleJavascriptError(const ScriptMessage& message) {
    if (!message.body.is_object())
        return;
    const auto error = message.body.find("error");
    if (error == message.body.end() || error->is_null())
        return;
    log("[WKWebView] Javascript Error: " + (error->is_string() ? error->get<std::string>() : error->dump()), kCategory);
}

// Moves a player widget into the current container hidden and left out of show_all, so it appears
// only through showPlacedPlayerViews. A widget already there is left alone.
void MyMainViewController::placePlayerView(GtkWidget* view) {
    if (!playerContainer_ || !view || gtk_widget_get_parent(view) == playerContainer_)
        return;
    if (GtkWidget* parent = gtk_widget_get_parent(view))
        gtk_container_remove(GTK_CONTAINER(parent), view);
    gtk_widget_set_no_show_all(view, TRUE);
    gtk_widget_hide(view);
    gtk_box_pack_start(GTK_BOX(playerContainer_), view, TRUE, TRUE, 0);
}

void MyMainViewController::showPlacedPlayerViews(bool visible) {
    if (!playerContainer_)
        return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(playerContainer_));
    for (GList* child = children; child; child = child->next)
        gtk_widget_set_visible(GTK_WIDGET(child->data), visible);
    g_list_free(children);
}

// Each child is referenced while it moves, since removing it drops the old container's reference.
// The new container then receives later placePlayerView calls.
void MyMainViewController::movePlayerViewsTo(GtkWidget* container) {
    if (!playerContainer_ || container == playerContainer_)
        return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(playerContainer_));
    for (GList* child = children; child; child = child->next) {
        GtkWidget* view = GTK_WIDGET(g_object_ref(child->data));
        gtk_container_remove(GTK_CONTAINER(playerContainer_), view);
        gtk_box_pack_start(GTK_BOX(container), view, TRUE, TRUE, 0);
        g_object_unref(view);
    }
    g_list_free(children);
    playerContainer_ = container;
}

// Without an external window the players first return under the page; if no player widget exists,
// nothing more happens. Otherwise they go to the external window or mirroring is enabled, they are
// shown, and the web view moves to the last overlay position, on top.
void MyMainViewController::attachPlayerView() {
    if (!playerContainer_)
        return;
    ExternalWindow* external = externalDisplay_ ? externalDisplay_->externalWindow() : nullptr;
    GtkWidget* externalContainer = external ? external->container() : nullptr;
    // Back under the page at once when the external window is gone: it may be released next.
    if (!externalContainer)
        movePlayerViewsTo(playerSurface_);
    GList* children = gtk_container_get_children(GTK_CONTAINER(playerContainer_));
    const bool hasView = children != nullptr;
    g_list_free(children);
    if (!hasView)
        return;
    if (externalContainer) {
        externalDisplay_->displayExternalScreen();
        movePlayerViewsTo(externalContainer);
    } else if (externalDisplay_) {
        externalDisplay_->enableScreenMirroring();
    }
    showPlacedPlayerViews(true);
    if (auto* view = wkWebView())
        gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay_), GTK_WIDGET(view), -1);
}

void MyMainViewController::enableScreenMirroring() {
    if (externalDisplay_)
        externalDisplay_->enableScreenMirroring();
}

// Deferred to the main queue with a raw this, so the host must outlive the queued call.
void MyMainViewController::detachPlayerView() {
    platform::MainQueue::async([this] { detachPlayerViewNow(); });
}

void MyMainViewController::detachPlayerViewNow() {
    showPlacedPlayerViews(false);
    if (externalDisplay_)
        externalDisplay_->enableScreenMirroring();
}

// True only for a visible player widget sitting directly under the page; a player in an external
// window gives false.
bool MyMainViewController::shouldPauseOnEnterBackground(GtkWidget* playerView) const {
    return playerView && playerSurface_ && gtk_widget_get_parent(playerView) == playerSurface_ &&
           gtk_widget_get_visible(playerView);
}

void MyMainViewController::setStatusBarColor(const json::Value&, bool isLight) {
    statusBar_.setStatusBarColor(isLight);
}

// The hidden flag is not read here; applyFullscreen takes it from
// statusBar_.prefersStatusBarHidden.
void MyMainViewController::updateStatusBarAppearance(bool, std::int64_t style) {
    // The bar's light content stands on a dark bar: the dark variant of the decorations.
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-application-prefer-dark-theme",
                     gboolean(style == StatusBarPresentation::kStyleLightContent), nullptr);
    applyFullscreen();
}

void MyMainViewController::setPlayerFullscreen(bool fullscreen) {
    playerFullscreen_ = fullscreen;
    applyFullscreen();
}

// Fullscreen holds while either the player asks for it or the status bar prefers to be hidden;
// clearing one keeps the window fullscreen while the other holds.
void MyMainViewController::applyFullscreen() {
    GtkWidget* toplevel = overlay_ ? gtk_widget_get_toplevel(overlay_) : nullptr;
    if (!toplevel || !GTK_IS_WINDOW(toplevel))
        return;
    if (playerFullscreen_ || statusBar_.prefersStatusBarHidden())
        gtk_window_fullscreen(GTK_WINDOW(toplevel));
    else
        gtk_window_unfullscreen(GTK_WINDOW(toplevel));
}

// Leaving fullscreen from the window also clears the player's request, so a later status bar
// update does not force it back. The page is told "fullscreen" or "windowed".
void MyMainViewController::windowFullscreenChanged(bool fullscreen) {
    if (!fullscreen)
        playerFullscreen_ = false;
    respondToWebview(pageScript(pageEntry::appHostOnNativeEvent, {jsStringLiteral(fullscreen ? "fullscreen" : "windowed")}));
}

// URLs wait in urls_ until the page has finished loading once.
void MyMainViewController::applicationLaunchedWithUrl(const std::string& url) {
    if (pageLoaded_)
        processOpenUrl(url, true);
    else
        urls_.push_back(url);
}

void MyMainViewController::applicationPageDidLoad() {
    pageLoaded_ = true;
    // The queue is emptied before delivery, so any URL queued again during delivery waits for a
    // later call.
    const auto urls = std::exchange(urls_, {});
    for (const auto& url : urls)
        processOpenUrl(url, true);
}

// With pageLoaded true the empty-page check is skipped; with no view the URL is queued again. The
// page's handleOpenURL entry is called directly, not through the main queue.
void MyMainViewController::processOpenUrl(const std::string& url, bool pageLoaded) {
    auto* view = wkWebView();
    if (!view || (!pageLoaded && isWebViewEmpty())) {
        urls_.push_back(url);
        return;
    }
    const std::string script = pageScript(pageEntry::handleOpenURL, {jsStringLiteral(url)});
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Clears the memory and disk caches of the view's data manager; timespan 0 clears them regardless
// of age. Cookies and other stored data stay.
void MyMainViewController::removeAllCachedResponses() {
    auto* view = wkWebView();
    if (!view)
        return;
    webkit_website_data_manager_clear(webkit_web_view_get_website_data_manager(view),
                                      static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
                                                                          WEBKIT_WEBSITE_DATA_DISK_CACHE),
                                      0, nullptr, nullptr, nullptr);
}

} // namespace quro
