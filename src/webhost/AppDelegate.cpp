#include "webhost/AppDelegate.h"

#include "platform/AppIdentity.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "webhost/MyMainViewController.h"

#include <gtk/gtk.h>

#include <utility>

namespace quro {
namespace {
constexpr std::string_view kCategory = "AppDelegate";
}

AppDelegate::AppDelegate(Options options)
    : options_(std::move(options))
    , scheduler_(options_.scheduler ? *options_.scheduler : platform::Scheduler::shared())
    , reachability_(options_.reachability ? options_.reachability
                                          : platform::Reachability::reachabilityForInternetConnection()) {}

AppDelegate::~AppDelegate() {
    pushRegistration_.cancel();
    if (window_)
        gtk_widget_destroy(window_);
    if (webServer_)
        webServer_->server().stop();
    if (application_)
        g_object_unref(application_);
}

std::string AppDelegate::startParamsForShortcut(const std::string& shortcutId) {
    gchar* escaped = g_uri_escape_string(shortcutId.c_str(), nullptr, FALSE);
    std::string params = std::string("start=") + escaped;
    g_free(escaped);
    return params;
}

int AppDelegate::run(const char* programName) {
    platform::MainQueue::markMainThread();
    // Without a session bus there is nobody to tell a second instance about the first one; the
    // web server's port fallback lets both run.
    const GApplicationFlags flags =
        g_getenv("DBUS_SESSION_BUS_ADDRESS") ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
    application_ = gtk_application_new(std::string(platform::kBundleIdentifier).c_str(), flags);
    g_signal_connect(application_, "activate", G_CALLBACK(+[](GtkApplication* application, gpointer data) {
                         auto& delegate = *static_cast<AppDelegate*>(data);
                         if (delegate.window_) {
                             gtk_window_present(GTK_WINDOW(delegate.window_));
                             return;
                         }
                         delegate.application(application, delegate.options_.launchOptions);
                     }),
                     this);
    char* argv[] = {const_cast<char*>(programName), nullptr};
    return g_application_run(G_APPLICATION(application_), 1, argv);
}

bool AppDelegate::application(GtkApplication* application, const LaunchOptions& didFinishLaunchingWithOptions) {
    viewController_ = options_.host ? options_.host : &MyMainViewController::sharedInstance();
    notAvailable("Voice requests");
    if (didFinishLaunchingWithOptions.shortcutId)
        viewController_->setStartParams(startParamsForShortcut(*didFinishLaunchingWithOptions.shortcutId));
    if (application && !application_)
        application_ = GTK_APPLICATION(g_object_ref(application));
    createWindowAndStartWebServer(true);
    if (!webServer_ || !webServer_->isRunning())
        return false;
    startPlatformServices();
    return true;
}

void AppDelegate::startPlatformServices() {
    using namespace std::chrono_literals;
    pushRegistration_ = scheduler_.schedule(7s, [] { notAvailable("Push messaging"); });
    notAvailable("Casting");
    notAvailable("Audio-session reactions");
    if (!reachability_->startNotifier())
        log("Network changes cannot be watched on this machine", kCategory);
    notAvailable("Network-change reactions");
    notAvailable("The orientation lock");
    notAvailable("The car screen");
    notAvailable("External displays");
}

void AppDelegate::notAvailable(std::string_view service) {
    log("Not available in this build: " + std::string(service), kCategory);
}

void AppDelegate::createWindowAndStartWebServer(bool start) {
    auto& host = *viewController_;
    if (!window_) {
        window_ = application_ ? gtk_application_window_new(application_) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "Quro");
        gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 800);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             static_cast<AppDelegate*>(data)->window_ = nullptr;
                         }),
                         this);
        gtk_container_add(GTK_CONTAINER(window_), host.view());
        gtk_widget_show_all(window_);
    }
    std::uint16_t port = 0;
    if (webServer_ && webServer_->isRunning()) {
        port = webServer_->port();
    } else {
        webServer_ = std::make_unique<platform::LoopbackWebServer>(host.wwwFolderName());
        platform::NotificationCenter::defaultCenter().post(
            platform::Notification("WKWebView.WebServer.Created", std::make_pair(&host, webServer_.get())));
        if (start && !startServer())
            return;
        port = webServer_->port();
    }
    host.setServerPort(port);
}

bool AppDelegate::startServer() {
    if (webServer_->startServer(options_.httpBasePort))
        return true;
    log("Could not start the web server on any port from " + std::to_string(options_.httpBasePort), kCategory);
    return false;
}

} // namespace quro
