// The application's entry point. Until the web-view host stands, it starts the base services and
// reports what it found.
#include "connection/AppSettings.h"
#include "connection/DeviceInfoManager.h"
#include "connection/FirstRun.h"
#include "platform/AppIdentity.h"
#include "platform/DataRoot.h"
#include "platform/Keychain.h"
#include "platform/KeychainSecretService.h"
#include "platform/Log.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kUsage = R"(Usage: quro [--data-dir DIR] [--help]

The Quro media server client.

Options:
  --data-dir DIR   folder that holds every file of the application
                   (default: $XDG_DATA_HOME/quro, that is ~/.local/share/quro)
  --help           show this text and exit
)";

struct Options {
    std::optional<std::string> dataDir;
    bool help = false;
};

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

} // namespace

int main(int argc, char** argv) {
    using namespace quro;
    auto options = parseOptions(argc, argv);
    if (!options)
        return 2;
    if (options->help) {
        std::cout << kUsage;
        return 0;
    }

    platform::DataRoot::set(options->dataDir ? std::filesystem::path(*options->dataDir)
                                             : platform::DataRoot::defaultPath());
    const auto root = platform::DataRoot::path();
    if (::access(root.c_str(), W_OK) != 0) {
        std::cerr << "quro: cannot write to the data folder " << root << "\n";
        return 1;
    }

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
    report("app", device.getAppName() + " " + device.getAppVersion());
    report("device name", device.getDeviceName());
    report("device id", device.getDeviceId());

    std::printf("Log %s\n", ::access("/run/systemd/journal/socket", F_OK) == 0
                                ? "systemd journal (identifier org.quro.client)"
                                : "standard error");
    quro::log("Services started", "AppDelegate");
    return 0;
}
