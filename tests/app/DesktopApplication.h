// The application binary as a desktop runs it, for the desktop tests: a window manager on the
// test's display, and the application started on a data folder of its own, from a fixture that
// checks the desktop is there.
// QURO_TEST_APP names another build of the application to run instead (CI runs the
// AddressSanitizer one).
#pragma once

#include "platform/DataRoot.h"
#include "platform/MainQueue.h"
#include "support/FileBytes.h"
#include "support/TestDataRoot.h"
#include "support/WindowManager.h"
#include "webhost/ApplicationInstance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quro::testing {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using platform::MainQueue;

inline constexpr auto kTimeout = 180s;

/// Runs a helper program to its end; answers its standard output, none when it failed.
inline std::optional<std::string> output(const std::vector<std::string>& command) {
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
    /// `mask`: the file-creation mask it starts with, as a desktop session hands it over.
    RunningApplication(const fs::path& folder, const std::vector<std::string>& arguments, mode_t mask = 022)
        : dataFolder_(folder / "data"), stdout_(folder / "stdout"), stderr_(folder / "stderr"), mask_(mask) {
        ::mkdir(dataFolder_.c_str(), 0700);
        const char* chosen = g_getenv("QURO_TEST_APP");
        std::vector<std::string> words{chosen && *chosen ? chosen : QURO_BINARY, "--data-dir", dataFolder_.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<const char*> argv;
        for (const auto& word : words)
            argv.push_back(word.c_str());
        argv.push_back(nullptr);
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
        g_subprocess_launcher_set_child_setup(
            launcher, +[](gpointer data) { ::umask(*static_cast<const mode_t*>(data)); }, &mask_, nullptr);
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

    /// Sends it `signal`, as a session that ends or a terminal does.
    void sendSignal(int signal) const { g_subprocess_send_signal(process_, signal); }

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

    const fs::path& dataFolder() const { return dataFolder_; }
    std::string standardOutput() const { return fileBytes(stdout_); }
    std::string standardError() const { return fileBytes(stderr_); }

private:
    fs::path dataFolder_;
    fs::path stdout_;
    fs::path stderr_;
    mode_t mask_;
    GSubprocess* process_ = nullptr;
    bool ended_ = false;
};

/// A desktop test's fixture: it needs the session bus and the display the runner gives it, and
/// holds a folder of its own for the application. `Base`: ::testing::Test, or a
/// ::testing::TestWithParam for a table of cases.
template <typename Base = ::testing::Test>
class DesktopTest : public Base {
protected:
    void SetUp() override {
        ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run the desktop tests in a session bus";
        ASSERT_NE(g_getenv("DISPLAY"), nullptr) << "run the desktop tests on a display";
        MainQueue::markMainThread();
    }

    TestDataRoot root;
};

} // namespace quro::testing
