// The application: start-up in its fixed order, the main window, the loopback web server.
//
//     AppDelegate delegate({.httpBasePort = 12344});
//     return delegate.run(argv[0]);     // GtkApplication "org.quro.client"
#pragma once

#include "platform/LoopbackWebServer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;

namespace quro {

class MyMainViewController;

/// What the application was launched with.
struct LaunchOptions {
    /// The identifier of the quick action that launched the application ("shortcutid").
    std::optional<std::string> shortcutId;
};

/// Owns, for the life of the process, the window and the loopback web server. Main thread only.
class AppDelegate {
public:
    struct Options {
        /// The first port the web server tries.
        std::uint16_t httpBasePort = platform::LoopbackWebServer::kDefaultBasePort;
        LaunchOptions launchOptions;
        /// Null: MyMainViewController::sharedInstance(). Must outlive the delegate.
        MyMainViewController* host = nullptr;
    };

    explicit AppDelegate(Options options);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    /// Runs the GtkApplication until its window closes; answers the exit status.
    int run(const char* programName);

    /// The launch: takes the host, puts "start=<id>" into its start parameters after a quick
    /// action, then `createWindowAndStartWebServer(true)`. Answers true; false only when no
    /// port could be bound (logged, the window shows nothing).
    bool application(GtkApplication* application, const LaunchOptions& didFinishLaunchingWithOptions);

    /// Makes the window once (loading the host's view: web view and message handlers, no page
    /// yet), adds the server's routes and starts it when `start` is set, then hands the port to
    /// the host, which loads the start URL.
    void createWindowAndStartWebServer(bool start);

    /// Starts the server from the base port upward; false when no port could be bound.
    bool startServer();

    GtkWidget* window() const { return window_; }
    platform::LoopbackWebServer* webServer() const { return webServer_.get(); }
    MyMainViewController& viewController() const { return *viewController_; }

    /// The start parameters for a quick action's identifier: "start=" and the identifier,
    /// percent-encoded as a query value.
    static std::string startParamsForShortcut(const std::string& shortcutId);

private:
    Options options_;
    MyMainViewController* viewController_ = nullptr;
    GtkApplication* application_ = nullptr;
    GtkWidget* window_ = nullptr;
    std::unique_ptr<platform::LoopbackWebServer> webServer_;
};

} // namespace quro
