// The web-view host: the one window content of the application, the only owner of the web view
// in which our web client runs, and the one road of script from native code to the page.
//
//     auto& host = MyMainViewController::sharedInstance();
//     gtk_container_add(window, host.view());      // builds the web view, registers every message
//     host.setServerPort(server.port());           // loads the start URL, once per process
//     host.respondToWebview("if(window.AppHost){...}");   // from any thread
#pragma once

#include "interfaces/MediaSession.h"
#include "interfaces/PageCasting.h"
#include "interfaces/PagePlayback.h"
#include "interfaces/VideoPresenterDelegate.h"
#include "interfaces/WebViewMessageDelegate.h"
#include "platform/EmailPortal.h"
#include "platform/NotificationCenter.h"
#include "platform/Scheduler.h"
#include "webhost/BackgroundFetch.h"
#include "webhost/CertificateTrustQuestion.h"
#include "webhost/ExternalDisplay.h"
#include "webhost/MainViewController.h"
#include "webhost/MyWebview.h"
#include "webhost/OfflineDataControllerBridge.h"
#include "webhost/PageCrashRecovery.h"
#include "webhost/PageLoadTracker.h"
#include "webhost/ScriptMessage.h"
#include "webhost/ServerDiscovery.h"
#include "webhost/ShortcutHelper.h"
#include "webhost/StatusBarPresentation.h"
#include "webhost/UserContentController.h"
#include "webhost/WakeOnLan.h"
#include "webhost/WebViewResourceTrust.h"
#include "webhost/WebViewTrustedCertificates.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace quro {

/// Notifications the host posts on the default center.
inline constexpr std::string_view kApphostLoadedNotification = "kApphostLoadedNotification";
inline constexpr std::string_view kWebViewNavigationFinishedNotification = "kWebViewNavigationFinishedNotification";
/// Posted by the application for every opened URL; the object is the URL as std::string.
inline constexpr std::string_view kHandleOpenURLNotification = "HandleOpenURLNotification";

/// The view is a GtkOverlay: the player surface below, the transparent web view above. The web
/// view keeps its data (cookies, local storage, the cache "nsurlcache") under DataRoot::webkit(),
/// accepts every cookie, plays media inline and without a user gesture, and accepts the server
/// certificates the user trusted, each for its own host (WebViewTrustedCertificates).
///
/// Script messages: every name the page may post is registered before the first load, in a fixed
/// order (`registeredMessageNames`); names whose component this build lacks are accepted and
/// logged as not available. Messages are handled only while the web view shows our loopback
/// origin (LoopbackOrigin) on the port given to `setServerPort`.
///
/// Everything runs on the main thread except `respondToWebview`.
class MyMainViewController : public MainViewController,
                             public WebViewMessageDelegate,
                             public VideoPresenterDelegate,
                             public ScriptMessageHandler {
public:
    struct Options {
        /// Empty: the bundled web client.
        std::filesystem::path wwwFolder;
        /// Null: Scheduler::shared(). Must outlive the host.
        platform::Scheduler* scheduler = nullptr;
        /// Empty: a modal GTK question over the host's window.
        CertificateTrustQuestion::Ask askTrust;
        /// Removes the files of a downloaded item the page deletes; empty: the files stay.
        OfflineDataControllerBridge::DeleteLocalFiles deleteLocalFiles;
        /// The page's "nativeSync" handler; null: logged as not available.
        std::shared_ptr<ScriptMessageHandler> nativeSync;
        /// Starts one sync run; called once when the view has loaded. Empty: none.
        std::function<void()> startSync;
        /// Makes, once the host exists, where the page's player messages go; empty: they are logged
        /// as not available.
        std::function<std::shared_ptr<PagePlayback>(MyMainViewController& host)> makePlayback;
        /// Made after `makePlayback`: where "updateMediaSession", "hideMediaSession" and
        /// "setVideoHasNext" go; empty: they are logged as not available.
        std::function<std::shared_ptr<MediaSession>(MyMainViewController& host)> makeMediaSession;
        /// Installs the page's quick actions ("shortcuts"); empty: logged as not available.
        ShortcutHelper::Install installShortcuts;
        /// The page's "authorizePhoto" handler; null: logged as not available.
        std::shared_ptr<ScriptMessageHandler> authorizePhoto;
        /// Where the page's discovery requests go, and its wake-up packets that name no address;
        /// tests point both at loopback.
        ServerDiscoveryOptions serverDiscovery;
        std::string wakeOnLanBroadcastAddress = std::string(WakeOnLan::kDefaultBroadcastAddress);
    };

    /// The host of the process, made on first use (thread-safe) and never destroyed.
    static MyMainViewController& sharedInstance();
    /// The options `sharedInstance` makes the host with, for the services of layers above this one.
    /// Only a call before the host exists counts (a later one is logged and ignored).
    static void configureSharedInstance(Options options);

    MyMainViewController();
    explicit MyMainViewController(Options options);
    ~MyMainViewController() override;
    MyMainViewController(const MyMainViewController&) = delete;
    MyMainViewController& operator=(const MyMainViewController&) = delete;

    /// The host's widget; the first call loads it (`viewDidLoad`).
    GtkWidget* view();

    /// Builds the web view and registers every message handler (once), starts the 1.0 s crash
    /// check, and loads the start URL when one was set before.
    void viewDidLoad();

    /// Null until the view has loaded.
    WebKitWebView* wkWebView() const { return webView_.load(); }
    /// The web view's own behaviour (the paste guard); null until the view has loaded.
    MyWebview* myWebview() const { return myWebview_.get(); }

    void respondToWebview(const std::string& script) override;
    void respondToWebview(const std::string& script, ScriptCompletion completionHandler) override;

    /// The certificate question the host asks unless its options name another way: a modal dialog
    /// of the window that holds the view (CertificateTrustDialog.h).
    void askTrustWithDialog(const std::string& title, const std::string& message, std::function<void(bool)> answer);

    /// Accepts a text and does nothing (alerts of the offline sync pass).
    void alertText(std::string_view) {}

    /// Builds the start URL "http://localhost:PORT/index.html?<startParams>" (port 12344 for 0)
    /// and loads it; does nothing once a URL was loaded. Logs "Loading _startUrl <url>".
    void setServerPort(std::uint16_t port);

    /// How long a page load the host starts waits for the server's answer before it is stopped.
    static constexpr std::chrono::seconds kLoadTimeout{20};

    /// Marks the host as loaded and loads `url` into the web view, stopped after `kLoadTimeout`
    /// without an answer.
    void loadURL(const std::string& url);

    bool alreadyLoaded() const { return alreadyLoaded_; }
    bool pageLoaded() const { return pageLoaded_; }
    const std::optional<std::string>& startURL() const { return startURL_; }
    std::uint16_t serverPort() const { return serverPort_; }

    /// True when the page has no title (nothing shown, or the content process is gone).
    bool isWebViewEmpty() const;
    void reloadWebView() { recovery_.reloadWebView(); }
    void recoverFromCrash() { recovery_.recoverFromCrash(); }
    /// On return to the foreground.
    void ensurePageOnStart() { recovery_.ensurePageOnStart(); }

    void checkValidityOfServerTrust(const platform::ServerTrust& trust, std::function<void(bool)> completion);

    /// The message names, in registration order.
    std::vector<std::string> registeredMessageNames() const;

    /// The host's own messages ("appHostLoaded", "errorHandler", the status bar, the cast
    /// messages handed to `casting`, and those of components this build lacks).
    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

    /// Posts "kApphostLoadedNotification", then runs and clears `onLaunchBlock`.
    void onAppHostLoaded();
    /// Logs "[WKWebView] Javascript Error: <error>" when the body has "error".
    void handleJavascriptError(const ScriptMessage& message);

    /// A page action waiting for the page's host layer; run by the next "appHostLoaded".
    std::function<void()> onLaunchBlock;

    /// Hands an opened URL to a loaded page at once; before the first finished navigation, keeps it
    /// after the others kept.
    void applicationLaunchedWithUrl(const std::string& url);
    /// At every finished navigation: the page counts as loaded and the kept URLs are handed on in
    /// the order they came.
    void applicationPageDidLoad();
    /// Once the page is loaded (or shows something), adds a "deviceready" listener that calls the
    /// page's handleOpenURL with `url`; otherwise keeps the URL for later.
    void processOpenUrl(const std::string& url, bool pageLoaded);
    /// The URLs kept for the page, oldest first.
    const std::vector<std::string>& urls() const { return urls_; }

    /// Where the page's cast messages go once casting is set up at launch; until then they are
    /// logged as not available.
    void setCasting(std::shared_ptr<PageCasting> casting) { casting_ = std::move(casting); }
    const std::shared_ptr<PageCasting>& casting() const { return casting_; }

    /// Drops the web view's cached responses, in memory and on disk.
    void removeAllCachedResponses();

    /// The page's part in background fetches; exists once the view has loaded.
    BackgroundFetch* backgroundFetch() const { return backgroundFetch_.get(); }
    /// Called when the page asks for background fetches; the application starts waking itself.
    std::function<void()> startPeriodicFetches;

    /// Puts a player's video widget under the web view, hidden until `attachPlayerView`, so that
    /// it can make its GL context before it shows anything. Main thread.
    void placePlayerView(GtkWidget* view);

    /// Shows the placed video: in the external display's window when one exists (showing that
    /// window), otherwise under the page's controls (hiding the external window). Main thread.
    void attachPlayerView() override;
    /// Hides it again (on the main queue); the widget stays placed until its player removes it.
    void detachPlayerView() override;
    /// The detach work, done at once, then the external window hidden. Main thread.
    void detachPlayerViewNow();
    /// Where the video goes while a second monitor is in use; null: the main window only. Not
    /// owned; main thread.
    void setExternalDisplay(ExternalDisplay* display) { externalDisplay_ = display; }
    /// Hides the external display's window (on the main queue), as after the native player shut
    /// down; nothing without one. Main thread.
    void enableScreenMirroring();

    /// "lockOrientation" (only while the current player plays a video) and "unlockOrientation" set
    /// the application's orientation mask through this (24 landscape, 30 all); empty: logged as not
    /// available.
    std::function<void(unsigned mask)> setOrientationLock;
    /// Whether a minimised window should pause the video of `playerView`: true while that view
    /// shows in this window (not on another display). Main thread.
    bool shouldPauseOnEnterBackground(GtkWidget* playerView) const;

    // The status bar as the page asks ("setStatusBarHidden", "setStatusBarColor"): hidden, the
    // window goes fullscreen; the light-content style asks for the dark variant of the theme.
    void initializeStatusBar() { statusBar_.initializeStatusBar(); }
    void hideStatusBar() { statusBar_.hideStatusBar(); }
    void showStatusBar() { statusBar_.showStatusBar(); }
    /// The colour is accepted and not used.
    void setStatusBarColor(const json::Value& color, bool isLight);
    bool prefersStatusBarHidden() const { return statusBar_.prefersStatusBarHidden(); }
    std::int64_t preferredStatusBarStyle() const { return statusBar_.preferredStatusBarStyle(); }
    bool prefersHomeIndicatorAutoHidden() const { return true; }

    // The player's fullscreen ("setPlayerFullscreen"): the window is fullscreen while the player
    // or the status bar wish asks for it. The page hears every change of the window's fullscreen
    // state, from anywhere, as the native event "fullscreen" or "windowed"; a window that leaves
    // fullscreen through the desktop ends the player's wish. Main thread.
    void setPlayerFullscreen(bool fullscreen);
    void windowFullscreenChanged(bool fullscreen);

private:
    void createGapView();
    void showPlacedPlayerViews(bool visible);
    void movePlayerViewsTo(GtkWidget* container);
    void lockOrientation();
    void unlockOrientation();
    void registerScriptMessageHandlers();
    std::shared_ptr<ScriptMessageHandler> makeShareHandler();
    void connectWebViewSignals();
    bool applicationIsActive() const;
    bool applicationIsInBackground() const;
    void updateStatusBarAppearance(bool hidden, std::int64_t style);
    void applyFullscreen();

    platform::Scheduler& scheduler_;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* playerSurface_ = nullptr;
    // Holds the placed video: the player surface, or the external display's window.
    GtkWidget* playerContainer_ = nullptr;
    ExternalDisplay* externalDisplay_ = nullptr;
    std::shared_ptr<PagePlayback> pagePlayback_;
    std::atomic<WebKitWebView*> webView_{nullptr};
    std::unique_ptr<MyWebview> myWebview_;
    std::unique_ptr<UserContentController> contentController_;
    std::unique_ptr<WebViewTrustedCertificates> trustedCertificates_;
    PageCrashRecovery recovery_;
    CertificateTrustQuestion trustQuestion_;
    // The page's requests to servers with their own certificate; gone before the question.
    std::unique_ptr<WebViewResourceTrust> resourceTrust_;
    std::optional<std::string> startURL_;
    std::uint16_t serverPort_ = 0;
    bool alreadyLoaded_ = false;
    bool pageLoaded_ = false;
    bool viewLoaded_ = false;
    std::vector<std::string> urls_;
    OfflineDataControllerBridge::DeleteLocalFiles deleteLocalFiles_;
    std::shared_ptr<ScriptMessageHandler> nativeSync_;
    std::shared_ptr<ScriptMessageHandler> authorizePhoto_;
    ServerDiscoveryOptions serverDiscoveryOptions_;
    std::string wakeOnLanBroadcastAddress_;
    std::function<void()> startSync_;
    std::function<std::shared_ptr<PagePlayback>(MyMainViewController& host)> makePlayback_;
    std::function<std::shared_ptr<MediaSession>(MyMainViewController& host)> makeMediaSession_;
    ShortcutHelper::Install installShortcuts_;
    std::shared_ptr<BackgroundFetch> backgroundFetch_;
    platform::ObserverToken openURLObserver_;
    std::set<std::string> unavailableLogged_;
    std::shared_ptr<PageCasting> casting_;
    StatusBarPresentation statusBar_;
    bool playerFullscreen_ = false;
    std::unique_ptr<platform::EmailPortal> emailPortal_;
    // A failed load is not a finished one; loads the host starts have a time-out.
    PageLoadTracker pageLoad_;
};

} // namespace quro
