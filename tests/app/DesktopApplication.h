// The application binary as a desktop runs it, for the desktop tests: a window manager on the
// test's display, and the application started on a data folder of its own, from a fixture that
// checks the desktop is there.
// QURO_TEST_APP names another build of the application to run instead (CI runs the
// AddressSanitizer one).
#pragma once

#include "platform/DataRoot.h"
#include "platform/MainQueue.h"
#include "support/FakeMediaLibrary.h"
#include "support/FakeQuroServer.h"
#include "support/FileBytes.h"
#include "support/FolderState.h"
#include "support/HelperProgram.h"
#include "support/TestDataRoot.h"
#include "support/WindowManager.h"
#include "webhost/ApplicationInstance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>
#include <vector>

namespace quro::testing {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using platform::MainQueue;

inline constexpr auto kTimeout = 180s;

/// Gives `window` the keyboard focus through the window manager, as a person's click does, and
/// answers whether the X server's focus is on it: only then does a key the window manager binds,
/// or a key typed, reach it.
inline bool focusWindow(const std::string& window) {
    return MainQueue::runUntil(
        [&] {
            if (!output({"xdotool", "windowactivate", "--sync", window}))
                return false;
            const auto focused = output({"xdotool", "getwindowfocus"});
            return focused && focused->substr(0, focused->find('\n')) == window;
        },
        kTimeout);
}

/// Closes `window` with the window manager's own binding, Alt+F4, pressed once it has the focus.
inline ::testing::AssertionResult closeThroughWindowManager(const std::string& window) {
    if (!focusWindow(window))
        return ::testing::AssertionFailure() << "the window does not take the focus";
    if (!output({"xdotool", "key", "--clearmodifiers", "alt+F4"}))
        return ::testing::AssertionFailure() << "Alt+F4 was not pressed";
    return ::testing::AssertionSuccess();
}

/// Whether `server` was asked for a path ending in `path` (the page may put a base path before it).
inline bool asked(const FakeQuroServer& server, const std::string& path) {
    for (const auto& request : server.requests())
        if (request.path.ends_with(path))
            return true;
    return false;
}

/// Runs the helper commands `keys` (typing into the focused window) until `server` is asked for
/// `path`, a few times over (the page may not have shown its form yet when the first keys arrive).
inline bool typeUntilAsked(const FakeQuroServer& server, const std::string& path,
                           const std::vector<std::vector<std::string>>& keys) {
    for (int attempt = 0; attempt < 6; ++attempt) {
        for (const auto& command : keys)
            if (!output(command))
                return false;
        if (MainQueue::runUntil([&] { return asked(server, path); }, std::chrono::seconds(10)))
            return true;
    }
    return false;
}

/// Signs in to `library`'s server as a person does in the application's window `window`: its
/// address, then the user's name and password, typed into the page.
inline ::testing::AssertionResult signIn(const std::string& window, const FakeQuroServer& server,
                                         const FakeMediaLibrary& library) {
    if (!focusWindow(window))
        return ::testing::AssertionFailure() << "the window does not take the focus";
    // The page focuses the address field, then the user name field.
    if (!typeUntilAsked(server, "/system/info/public",
                        {{"xdotool", "key", "--clearmodifiers", "ctrl+a"},
                         {"xdotool", "type", "--delay", "20", server.baseUrl()},
                         {"xdotool", "key", "--clearmodifiers", "Return"}}))
        return ::testing::AssertionFailure() << "the address was not taken";
    if (!typeUntilAsked(server, "/Users/AuthenticateByName",
                        {{"xdotool", "key", "--clearmodifiers", "ctrl+a"},
                         {"xdotool", "type", "--delay", "20", library.options().userName},
                         {"xdotool", "key", "--clearmodifiers", "Tab"},
                         {"xdotool", "type", "--delay", "20", library.options().password},
                         {"xdotool", "key", "--clearmodifiers", "Return"}}))
        return ::testing::AssertionFailure() << "the sign-in was not sent";
    // Signed in: the page asks for the user's libraries with the token.
    if (!MainQueue::runUntil([&] { return asked(server, std::string("/Users/") + FakeMediaLibrary::kUserId + "/Views"); },
                             kTimeout))
        return ::testing::AssertionFailure() << "the libraries were never asked for";
    return ::testing::AssertionSuccess();
}

/// How a start differs from the desktop's usual one.
struct Launch {
    /// Names its output files (`name`.stdout, `name`.stderr), for a second start on the same folder.
    std::string name;
    /// Variables it gets, or (none) goes without.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
};

/// The application, started with `arguments` on a data folder of its own, `folder`/data, its
/// standard output and error kept in files beside it.
class RunningApplication {
public:
    /// `mask`: the file-creation mask it starts with, as a desktop session hands it over.
    RunningApplication(const fs::path& folder, const std::vector<std::string>& arguments, mode_t mask = 022,
                       const Launch& launch = {})
        : dataFolder_(folder / "data"),
          stdout_(folder / (launch.name.empty() ? "stdout" : launch.name + ".stdout")),
          stderr_(folder / (launch.name.empty() ? "stderr" : launch.name + ".stderr")), mask_(mask) {
        ::mkdir(dataFolder_.c_str(), 0700);
        std::vector<std::string> words{program(), "--data-dir", dataFolder_.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<const char*> argv;
        for (const auto& word : words)
            argv.push_back(word.c_str());
        argv.push_back(nullptr);
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
        // It leads a process group of its own, with the web engine's processes, as a terminal
        // starts a job.
        g_subprocess_launcher_set_child_setup(
            launcher,
            +[](gpointer data) {
                ::umask(*static_cast<const mode_t*>(data));
                ::setpgid(0, 0);
            },
            &mask_, nullptr);
        for (const auto& [name, value] : launch.environment) {
            if (value)
                g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
            else
                g_subprocess_launcher_unsetenv(launcher, name.c_str());
        }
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
            if (const char* id = g_subprocess_get_identifier(process_))
                ::kill(-static_cast<pid_t>(std::stoll(id)), SIGKILL);
            g_subprocess_force_exit(process_);
            MainQueue::runUntil([this] { return ended_; }, kTimeout);
        }
        g_object_unref(process_);
    }

    /// The application's program: QURO_TEST_APP when set, else this build's.
    static std::string program() {
        const char* chosen = g_getenv("QURO_TEST_APP");
        return chosen && *chosen ? chosen : QURO_BINARY;
    }

    bool started() const { return process_ != nullptr; }
    bool ended() const { return ended_; }
    bool waitForEnd() const { return process_ && MainQueue::runUntil([this] { return ended_; }, kTimeout); }

    /// Sends it `signal`, to its process alone.
    void sendSignal(int signal) const { g_subprocess_send_signal(process_, signal); }

    /// Sends `signal` to its process group, as a session that ends or a terminal's Ctrl-C does:
    /// the web engine's processes get it too.
    void signalItsGroup(int signal) const {
        if (const char* id = g_subprocess_get_identifier(process_))
            ::kill(-static_cast<pid_t>(std::stoll(id)), signal);
    }

    /// Whether every process of its group (the web engine's too) is stopped, as Ctrl-Z in a
    /// terminal leaves a job.
    bool groupStopped() const {
        const char* id = g_subprocess_get_identifier(process_);
        if (!id)
            return false;
        bool any = false;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const auto stat = fileBytes(entry.path() / "stat");
            const auto after = stat.rfind(')');
            if (after == std::string::npos)
                continue;
            // "pid (name) state parent group ..."
            char state = 0;
            long parent = 0;
            long group = 0;
            if (std::sscanf(stat.c_str() + after + 1, " %c %ld %ld", &state, &parent, &group) != 3 ||
                group != std::stol(id))
                continue;
            if (state != 'T')
                return false;
            any = true;
        }
        return any;
    }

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

    /// The id of its visible window, once it shows. `ownOnly`: a window of its own process, where
    /// another instance shows one too.
    std::optional<std::string> window(bool ownOnly = false) const {
        std::vector<std::string> search{"xdotool", "search", "--onlyvisible", "--name", "^Quro$"};
        if (ownOnly)
            if (const char* pid = g_subprocess_get_identifier(process_))
                search.insert(search.begin() + 2, {"--all", "--pid", pid});
        std::optional<std::string> id;
        MainQueue::runUntil(
            [&] {
                if (ended_)
                    return true;
                const auto found = output(search);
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
    /// Both, named: what to show when it did not do what it was asked.
    std::string written() const {
        return "standard output:\n" + standardOutput() + "standard error:\n" + standardError();
    }

private:
    fs::path dataFolder_;
    fs::path stdout_;
    fs::path stderr_;
    mode_t mask_;
    GSubprocess* process_ = nullptr;
    bool ended_ = false;
};

/// Plays `movie` in the signed-in `application` as a person does from a link opened elsewhere:
/// the link shows its details with Play focused, and Return plays it. `played`: the item whose
/// playback is then asked for, when it is not `movie` itself (an album's first track, say).
inline ::testing::AssertionResult playThroughItsLink(const RunningApplication& application, const std::string& window,
                                                     const FakeQuroServer& server, const FakeMediaLibrary& library,
                                                     const std::string& movie, const std::string& played = {}) {
    if (!output({RunningApplication::program(), "--data-dir", application.dataFolder().string(),
                 "quro://items?itemid=" + movie + "&serverid=" + library.options().serverId}))
        return ::testing::AssertionFailure() << "the link was not handed to the application";
    if (!typeUntilAsked(server, "/Items/" + (played.empty() ? movie : played) + "/PlaybackInfo",
                        {{"xdotool", "windowactivate", "--sync", window},
                         {"xdotool", "key", "--clearmodifiers", "Return"}}))
        return ::testing::AssertionFailure() << "Return on the details did not play " << movie;
    return ::testing::AssertionSuccess();
}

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
