// The application as a person ends it on a desktop: a session bus with a keyring (so the car
// screen, the media controls and every other service start), a window manager, and the window
// closed through it, or the application quitting by itself once the page has loaded.
// QURO_TEST_APP names another build of the application to run instead (CI runs the
// AddressSanitizer one).
#include "platform/DataRoot.h"
#include "platform/MainQueue.h"
#include "support/TestDataRoot.h"
#include "support/WindowManager.h"
#include "webhost/ApplicationInstance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;
namespace fs = std::filesystem;

constexpr auto kTimeout = 180s;

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Runs a helper program to its end; answers its standard output, none when it failed.
std::optional<std::string> output(const std::vector<std::string>& command) {
    std::vector<const char*> argv;
    for (const auto& word : command)
        argv.push_back(word.c_str());
    argv.push_back(nullptr);
    gchar* standardOutput = nullptr;
    gint status = 0;
    const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH,
                                  nullptr, nullptr, &standardOutput, nullptr, &status, nullptr);
    std::optional<std::string> text;
    if (ran && g_spawn_check_wait_status(status, nullptr))
        text = standardOutput ? standardOutput : "";
    g_free(standardOutput);
    return text;
}

/// The application, started with `arguments` on a data folder of its own, its standard output
/// and error kept in files.
class RunningApplication {
public:
    RunningApplication(const fs::path& folder, const std::vector<std::string>& arguments)
        : dataFolder_(folder / "data"), stdout_(folder / "stdout"), stderr_(folder / "stderr") {
        fs::create_directories(dataFolder_);
        const char* chosen = g_getenv("QURO_TEST_APP");
        std::vector<std::string> words{chosen && *chosen ? chosen : QURO_BINARY, "--data-dir", dataFolder_.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<const char*> argv;
        for (const auto& word : words)
            argv.push_back(word.c_str());
        argv.push_back(nullptr);
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
        g_subprocess_launcher_set_stdout_file_path(launcher, stdout_.c_str());
        g_subprocess_launcher_set_stderr_file_path(launcher, stderr_.c_str());
        GError* error = nullptr;
        process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
        g_object_unref(launcher);
        if (!process_) {
            ADD_FAILURE() << words.front() << ": " << error->message;
            g_error_free(error);
            return;
        }
        g_subprocess_wait_async(process_, nullptr, +[](GObject*, GAsyncResult*, gpointer data) {
            *static_cast<bool*>(data) = true;
        }, &ended_);
    }
    ~RunningApplication() {
        if (!process_)
            return;
        if (!ended_) {
            g_subprocess_force_exit(process_);
            MainQueue::runUntil([this] { return ended_; }, kTimeout);
        }
        g_object_unref(process_);
    }

    bool started() const { return process_ != nullptr; }
    bool ended() const { return ended_; }
    bool waitForEnd() const { return process_ && MainQueue::runUntil([this] { return ended_; }, kTimeout); }

    /// Its exit status; -1 when it was ended by a signal (an abort included).
    int status() const {
        if (!g_subprocess_get_if_exited(process_))
            return -1;
        return g_subprocess_get_exit_status(process_);
    }

    /// Whether its car screen answers on the bus: by then every service of the launch has started
    /// and the page is loading.
    bool offersCarScreen() const {
        const auto name =
            ApplicationInstance::applicationId(dataFolder_, platform::DataRoot::defaultPath());
        return MainQueue::runUntil(
            [&] {
                if (ended_)
                    return true;
                GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
                GVariant* reply = g_dbus_connection_call_sync(
                    bus, name.c_str(), "/org/quro/Client/CarScreen", "org.quro.Client.CarScreen1", "ChildCount",
                    g_variant_new_parsed("(@au [],)"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                    nullptr, nullptr);
                g_object_unref(bus);
                if (reply)
                    g_variant_unref(reply);
                return reply != nullptr;
            },
            kTimeout) &&
               !ended_;
    }

    /// The id of its visible window, once it shows.
    std::optional<std::string> window() const {
        std::optional<std::string> id;
        MainQueue::runUntil(
            [&] {
                if (ended_)
                    return true;
                const auto found = output({"xdotool", "search", "--onlyvisible", "--name", "^Quro$"});
                if (found && !found->empty())
                    id = found->substr(0, found->find('\n'));
                return id.has_value();
            },
            kTimeout);
        return id;
    }

    std::string standardOutput() const { return contentOf(stdout_); }
    std::string standardError() const { return contentOf(stderr_); }

private:
    fs::path dataFolder_;
    fs::path stdout_;
    fs::path stderr_;
    GSubprocess* process_ = nullptr;
    bool ended_ = false;
};

/// What the C library's allocator and the sanitizers write when the process ends badly.
const std::vector<std::string> kAllocatorComplaints = {"malloc",          "free(): ",        "double free",
                                                       "corrupted",       "AddressSanitizer", "LeakSanitizer",
                                                       "runtime error:", "Aborted"};

struct Ending {
    const char* how;
    std::vector<std::string> arguments;
    /// Closed through the window manager; otherwise the application quits by itself.
    bool closeWindow;
    /// What its standard output says before it ends, if anything.
    const char* printed;
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.how; }

class ApplicationEndTest : public ::testing::TestWithParam<Ending> {
protected:
    void SetUp() override {
        ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run the desktop tests in a session bus";
        ASSERT_NE(g_getenv("DISPLAY"), nullptr) << "run the desktop tests on a display";
        MainQueue::markMainThread();
    }

    testing::TestDataRoot root;
};

TEST_P(ApplicationEndTest, EndsWithStatusZeroAndNothingFromTheAllocator) {
    const auto& ending = GetParam();
    testing::WindowManager windowManager;
    ASSERT_TRUE(windowManager.manages(kTimeout));
    RunningApplication application(root.path(), ending.arguments);
    ASSERT_TRUE(application.started());
    if (ending.closeWindow) {
        const auto window = application.window();
        ASSERT_TRUE(window) << application.standardError();
        ASSERT_TRUE(application.offersCarScreen()) << application.standardError();
        // The window manager's own binding: Alt+F4 asks the focused window to close.
        ASSERT_TRUE(output({"xdotool", "windowactivate", "--sync", *window, "key", "--clearmodifiers", "alt+F4"}));
    }
    ASSERT_TRUE(application.waitForEnd()) << "still running";

    const auto errors = application.standardError();
    EXPECT_EQ(application.status(), 0) << errors;
    for (const auto& complaint : kAllocatorComplaints)
        EXPECT_EQ(errors.find(complaint), std::string::npos) << complaint << " in:\n" << errors;
    if (ending.printed) {
        EXPECT_NE(application.standardOutput().find(ending.printed), std::string::npos)
            << application.standardOutput();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ApplicationEndTest,
    ::testing::Values(Ending{"ClosedByTheWindowManager", {}, true, nullptr},
                      Ending{"QuitOnceThePageLoaded", {"--exit-after-load"}, false, "appHostLoaded "}),
    [](const auto& info) { return std::string(info.param.how); });

} // namespace
} // namespace quro
