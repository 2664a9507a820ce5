// The application's entry point: the GTK application with the web-view host, or, with --check,
// a report of the base services without a window.
#include "ApplicationServices.h"
#include "connection/AppSettings.h"
#include "connection/DeviceInfoManager.h"
#include "connection/FirstRun.h"
#include "platform/AppIdentity.h"
#include "platform/DataFolderClaim.h"
#include "platform/DataRoot.h"
#include "platform/DesktopProxy.h"
#include "platform/EndSignals.h"
#include "platform/HttpSession.h"
#include "platform/Keychain.h"
#include "platform/KeychainSecretService.h"
#include "platform/Log.h"
#include "platform/LoopbackWebServer.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"
#include "platform/PrivateFiles.h"
#include "platform/ProcessLocale.h"
#include "sync/DownloadManager.h"
#include "sync/LocalAssetManager.h"
#include "sync/NativeSync.h"
#include "sync/UploadManager.h"
#include "webhost/AppDelegate.h"
#include "webhost/ApplicationDesktopEntry.h"
#include "webhost/ApplicationInstance.h"
#include "webhost/MyMainViewController.h"
#include "webhost/StartFailureDialog.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage = R"(Usage: quro [--data-dir DIR] [--http-port N] [--shortcut ID] [--check]
            [--exit-after-load] [--help] [URL...]

The Quro media server client. Each URL (such as quro://items?itemid=ID&serverid=SERVER) is
handed to the page once it runs. When the application already runs with the same data folder,
the URLs and the quick action go to that instance; where they cannot (no session bus, or the
instance does not answer), the start says that it runs and ends.

Options:
  --data-dir DIR   folder that holds every file of the application
                   (default: $XDG_DATA_HOME/quro, that is ~/.local/share/quro)
  --http-port N    first port of the loopback web server (default 12344); the next
                   ports are tried when it is taken
  --shortcut ID    start as if launched from the quick action ID
  --check          report the base services and exit, without a window
  --exit-after-load  quit once the page's host layer has loaded, after printing
                   "appHostLoaded <ns>" (wall clock, nanoseconds since the epoch); for the
                   start-up benchmark
  --help           show this text and exit
)";

struct Options {
    std::optional<std::string> dataDir;
    std::uint16_t httpPort = quro::platform::LoopbackWebServer::kDefaultBasePort;
    std::optional<std::string> shortcut;
    bool check = false;
    bool exitAfterLoad = false;
    bool help = false;
    std::vector<std::string> urls;
};

std::optional<std::uint16_t> parsePort(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(text);
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int index = 1; index < argc; ++index) {
        std::string argument = argv[index];
        if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else if (argument == "--data-dir" && index + 1 < argc) {
            options.dataDir = argv[++index];
        } else if (argument.rfind("--data-dir=", 0) == 0) {
            options.dataDir = argument.substr(std::strlen("--data-dir="));
        } else if (argument == "--http-port" || argument.rfind("--http-port=", 0) == 0) {
            std::string value;
            if (argument == "--http-port") {
                if (index + 1 >= argc) {
                    std::cerr << "quro: --http-port needs a port\n";
                    return std::nullopt;
                }
                value = argv[++index];
            } else {
                value = argument.substr(std::strlen("--http-port="));
            }
            auto port = parsePort(value);
            if (!port) {
                std::cerr << "quro: --http-port needs a port from 1 to 65535, not '" << value << "'\n";
                return std::nullopt;
            }
            options.httpPort = *port;
        } else if (argument == "--shortcut" && index + 1 < argc) {
            options.shortcut = argv[++index];
        } else if (argument == "--check") {
            options.check = true;
        } else if (argument == "--exit-after-load") {
            options.exitAfterLoad = true;
        } else if (argument.find("://") != std::string::npos && !argument.starts_with("-")) {
            options.urls.push_back(argument);
        } else {
            std::cerr << "quro: unknown or incomplete option '" << argument << "'\n\n" << kUsage;
            return std::nullopt;
        }
    }
    if (options.dataDir && options.dataDir->empty()) {
        std::cerr << "quro: --data-dir needs a folder\n";
        return std::nullopt;
    }
    return options;
}

std::string joined(const std::vector<std::string>& values) {
    std::string text;
    for (const auto& value : values)
        text += (text.empty() ? "" : ", ") + (value.empty() ? std::string("\"\"") : value);
    return text.empty() ? "none" : text;
}

void report(const char* label, const std::string& value) { std::printf("  %-22s %s\n", label, value.c_str()); }

int reportServices() {
    using namespace quro;
    const auto root = platform::DataRoot::path();

    std::printf("%s %s\n", std::string(platform::kBundleIdentifier).c_str(),
                std::string(platform::kAppVersion).c_str());
    std::printf("Data folder %s\n", root.c_str());
    report("Documents", platform::DataRoot::documents().string());
    report("Library", platform::DataRoot::library().string());
    report("Caches", platform::DataRoot::caches().string());
    report("tmp", platform::DataRoot::tmp().string());
    report("app group", platform::DataRoot::group().string());

    const bool firstRun = isFirstRun();
    std::printf("Settings %s\n", platform::DataRoot::settingsFile().c_str());
    report("first run", firstRun ? "yes" : "no");
    AppSettings settings;
    report("sync only on Wi-Fi", settings.getSyncOnlyOnWifi() ? "yes" : "no");
    report("skip forward / back", std::to_string(settings.getSkipForwardLength()) + " ms / " +
                                      std::to_string(settings.getSkipBackLength()) + " ms");
    report("camera upload servers", joined(settings.cameraUploadServers()));

    auto keychain = platform::Keychain::shared();
    std::printf("Keychain %s\n",
                dynamic_cast<platform::KeychainSecretService*>(keychain.get())
                    ? "Secret Service on the session bus"
                    : ("file " + platform::DataRoot::keychainFile().string() + " (mode 0600)").c_str());

    DeviceInfoManager device;
    std::printf("Device\n");
    report("app", std::string(platform::kAppDisplayName) + " " + device.getAppVersion());
    report("device name", device.getDeviceName());
    report("device id", device.getDeviceId());

    std::printf("Log %s\n", ::access("/run/systemd/journal/socket", F_OK) == 0
                                ? "systemd journal (identifier org.quro.client)"
                                : "standard error");
    quro::log("Services started", "AppDelegate");
    return 0;
}

/// Says that the application cannot start with the data folder, and why: in the log, on standard
/// error and, with `window`, in a dialog where there is a display.
void refuseDataFolder(const std::filesystem::path& root, const std::string& why, bool window) {
    const std::string reason = "The data folder " + root.string() + " is not used: " + why + ".";
    quro::log("Launch failed: " + reason, "DataRoot");
    std::cerr << "quro: cannot start: " << reason << "\n";
    if (window)
        quro::showStartFailure(reason);
}

/// Closes the data folder to others once, where an earlier version (or the user) left it open.
void closeToOthers(const std::filesystem::path& root) {
    if (const auto tightened = quro::platform::makeTreePrivate(root))
        quro::log("The data folder was open to other users; closed it (entries changed: " +
                      std::to_string(tightened) + ")",
                  "DataRoot");
}

/// Says that the application cannot start because another process holds the data folder: in the
/// log, on standard error and, with `window`, in a dialog where there is a display.
void sayAlreadyRuns(const std::filesystem::path& root, bool window) {
    const std::string reason = "Quro already runs with the data folder " + root.string() + ".";
    quro::log("Launch failed: " + reason, "DataRoot");
    std::cerr << "quro: cannot start: " << reason << "\n";
    if (window)
        quro::showStartFailure(reason);
}

/// How long a start that finds the data folder held waits for the instance holding it to answer on
/// the session bus (a stopped or hung one never does), or to register there when it is starting.
constexpr std::chrono::seconds kHandOverWait{5};
/// The least time an instance that answered is given to take what a start hands it.
constexpr std::chrono::seconds kLeastHandOver{2};

/// A start that finds the data folder held by another process: hands the instance what it was
/// given when it answers on the session bus within `kHandOverWait`, and otherwise says that Quro
/// already runs with the folder. Touches nothing in the folder. Answers the exit status, or none
/// when the folder came free meanwhile (its holder ended) and this start holds it now.
std::optional<int> startBesideTheHolder(quro::platform::DataFolderClaim& claim, const Options& options) {
    using namespace quro;
    const auto root = platform::DataRoot::chosen();
    const auto id = ApplicationInstance::applicationId(root, platform::DataRoot::defaultPath());
    const auto until = std::chrono::steady_clock::now() + kHandOverWait;
    for (;;) {
        if (claim.hold())
            return std::nullopt;
        if (!claim.refusal().empty()) {
            refuseDataFolder(root, claim.refusal(), true);
            return 1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        auto answer = ApplicationInstance::lookAt(id, left);
        if (answer == ApplicationInstance::Answer::answered) {
            const auto handOverTime = std::max<std::chrono::milliseconds>(
                kLeastHandOver, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now()));
            answer = ApplicationInstance::handOver(id, options.shortcut, options.urls, handOverTime);
            if (answer == ApplicationInstance::Answer::answered)
                return 0;
            // Gone from the bus: the holder is ending, and the folder may be free in a moment.
            if (answer == ApplicationInstance::Answer::nobody)
                continue;
            break;
        }
        if (answer == ApplicationInstance::Answer::silent || !g_getenv("DBUS_SESSION_BUS_ADDRESS"))
            break;
        // Not on the bus yet: a start a moment before this one, on its way to registering.
        g_usleep(100 * G_TIME_SPAN_MILLISECOND);
    }
    sayAlreadyRuns(root, true);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    using namespace quro;
    // First of all, before any thread or web process starts: every file and folder made from here
    // on (the web engine's storage too, which holds the token) is the user's alone.
    platform::keepNewFilesPrivate();
    // As early: the web engine's processes must never end before the application does.
    platform::keepEndSignalsFromChildren();
    platform::useDesktopLocaleWithPlainNumbers();
    // Before any thread starts: the player's HTTP reads "no_proxy" whenever it connects.
    platform::keepLoopbackOffProxies();
    auto options = parseOptions(argc, argv);
    if (!options)
        return 2;
    if (options->help) {
        std::cout << kUsage;
        return 0;
    }

    platform::DataRoot::set(options->dataDir ? std::filesystem::path(*options->dataDir)
                                             : platform::DataRoot::defaultPath());
    // Before anything in it is read or made: what another account can change is not the user's,
    // and what another process uses is not this one's. Never destroyed: the lock goes with the
    // process, after the threads that may still write in the folder.
    const auto chosenRoot = platform::DataRoot::chosen();
    static platform::NoDestructor<platform::DataFolderClaim> claim(chosenRoot);
    auto why = claim->whyNotUsed();
    const bool held = why.empty() && claim->hold();
    if (why.empty())
        why = claim->refusal();
    if (!why.empty()) {
        refuseDataFolder(chosenRoot, why, !options->check);
        return 1;
    }
    if (options->check) {
        if (!held) {
            sayAlreadyRuns(chosenRoot, false);
            return 1;
        }
        closeToOthers(chosenRoot);
        return reportServices();
    }

    // Made before the host and the delegate that start its services; ends them before either.
    ApplicationServices services;
    MyMainViewController::Options hostOptions;
    hostOptions.deleteLocalFiles = [](const std::shared_ptr<LocalItem>& item) {
        // A download still under way would otherwise put the file back.
        if (const auto& path = item->localPath())
            DownloadManager::sharedInstance().cancelDownloadForLocalPath(*path);
        LocalAssetManager::deleteLocalFiles(item, OfflineDataController::shared());
    };
    // The coordinator lives for the whole process, so the host only borrows it.
    hostOptions.nativeSync = std::shared_ptr<ScriptMessageHandler>(&NativeSync::sharedInstance(), [](auto*) {});
    hostOptions.authorizePhoto = std::make_shared<ForwardingMessageHandler>([](const ScriptMessage&) {
        if (auto upload = NativeSync::sharedInstance().camerRollUpload())
            upload->authorizePhoto();
    });
    const auto startSync = [] { NativeSync::sharedInstance().startSyncWithCompletion(); };
    hostOptions.startSync = startSync;
    hostOptions.makePlayback = [&services](MyMainViewController& host) -> std::shared_ptr<PagePlayback> {
        auto playback = services.makePlayback(host);
        services.startWatch(playback);
        return playback;
    };
    hostOptions.makeMediaSession = [&services](MyMainViewController& host) -> std::shared_ptr<MediaSession> {
        const auto playback = services.makePlayback(host);
        return playback ? playback->remoteControls() : nullptr;
    };
    hostOptions.installShortcuts = [](const std::vector<AppShortcut>& shortcuts) {
        ApplicationDesktopEntry::install(shortcuts);
    };
    MyMainViewController::configureSharedInstance(std::move(hostOptions));
    const auto host = []() -> WebViewMessageDelegate* { return &MyMainViewController::sharedInstance(); };
    DownloadManager::setSharedPageProvider(host);
    NativeSync::setSharedPageProvider(host);
    UploadManager::setSharedPageProvider(host);

    AppDelegate delegate(AppDelegate::Options{
        options->httpPort, LaunchOptions{options->shortcut}, nullptr, nullptr, nullptr, startSync,
        [&services] { services.startAudioReactions(); }, [&services] { services.startCarScreen(); }, nullptr,
        nullptr, [&services](GApplication* application) { services.addVoiceAction(application); },
        [&services] { return services.startCasting(MyMainViewController::sharedInstance()); },
        [&services](std::function<void()> answered) { services.reportPlaybackStoppedAtEnd(std::move(answered)); }});
    // First of all: a start with the data folder of a running instance hands it what it was given
    // and leaves the folder alone, whose downloads, uploads and store that instance is using.
    if (!held) {
        if (const auto status = startBesideTheHolder(*claim, *options)) {
            services.end();
            return *status;
        }
    }
    if (delegate.registerApplication()) {
        const int handedOver = delegate.run(argv[0], options->urls);
        // Its voice action leaves the application before the delegate lets the application go.
        services.end();
        return handedOver;
    }
    closeToOthers(chosenRoot);

    std::optional<platform::ObserverToken> exitAfterLoad;
    if (options->exitAfterLoad)
        exitAfterLoad = platform::NotificationCenter::defaultCenter().observe(
            std::string(kApphostLoadedNotification), [](const platform::Notification&) {
                timespec now{};
                ::clock_gettime(CLOCK_REALTIME, &now);
                std::printf("appHostLoaded %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                std::fflush(stdout);
                if (auto* application = g_application_get_default())
                    g_application_quit(application);
            });
    // Once this start launches: the desktop learns the application, its quick actions and its
    // "quro:" links from this entry.
    auto installDesktopEntry = platform::NotificationCenter::defaultCenter().observe(
        "WKWebView.WebServer.Created", [](const platform::Notification&) { ApplicationDesktopEntry::installIfAbsent(); });
    // Before the first sync pass, which would otherwise take them for lost.
    DownloadManager::sharedInstance().restoreBackgroundDownloads();

    const int status = delegate.run(argv[0], options->urls);
    // The process ends in this order, before main returns: the application's services, then every
    // HTTP session's transfers (the network library is torn down at exit, and a sync or a download
    // may still be talking TLS), then the two launch observers above, then the delegate (window,
    // web server, application). The host, the notification centre, the queues and the stores are
    // never destroyed.
    services.end();
    platform::HttpSession::endAll();
    return status;
}
