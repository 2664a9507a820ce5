#include "webhost/ApplicationInstance.h"

#include "platform/DataFolderClaim.h"
#include "platform/DataRoot.h"
#include "platform/DesktopEntry.h"
#include "platform/MainQueue.h"
#include "support/OffMainThread.h"
#include "support/TestDataRoot.h"

#include <gio/gio.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;
namespace fs = std::filesystem;

constexpr auto kTimeout = 60s;

/// A running instance for one data folder, as the application registers it, noting what later
/// starts hand over.
class RunningInstance {
public:
    explicit RunningInstance(const fs::path& dataRoot)
        : application_(g_application_new(
              ApplicationInstance::applicationId(dataRoot, platform::DataRoot::defaultPath()).c_str(),
              static_cast<GApplicationFlags>(ApplicationInstance::flags())))
        , instance_(std::in_place, application_,
                    [this](const std::string& id) { events.push_back("shortcut " + id); }) {
        g_signal_connect(application_, "activate",
                         G_CALLBACK(+[](GApplication*, gpointer data) {
                             static_cast<RunningInstance*>(data)->events.push_back("activate");
                         }),
                         this);
        g_signal_connect(application_, "open",
                         G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer data) {
                             for (gint index = 0; index < count; ++index) {
                                 gchar* uri = g_file_get_uri(files[index]);
                                 auto& events = static_cast<RunningInstance*>(data)->events;
                                 events.push_back(std::string("open ") + uri);
                                 g_free(uri);
                             }
                         }),
                         this);
        remote = instance_->registerHandingOver(std::nullopt);
    }
    ~RunningInstance() {
        instance_.reset();
        g_signal_handlers_disconnect_by_data(application_, this);
        g_object_unref(application_);
    }

    bool remote = true;
    std::vector<std::string> events;

private:
    GApplication* application_;
    std::optional<ApplicationInstance> instance_;
};

/// The application's command line with `arguments`, and its environment without a display: a
/// start that wrongly runs on its own cannot open a window.
class ApplicationCommand {
public:
    explicit ApplicationCommand(const std::vector<std::string>& arguments)
        : environment_(g_environ_unsetenv(g_environ_unsetenv(g_get_environ(), "DISPLAY"), "WAYLAND_DISPLAY")) {
        argv_.push_back(QURO_BINARY);
        for (const auto& argument : arguments)
            argv_.push_back(argument.c_str());
        argv_.push_back(nullptr);
    }
    ~ApplicationCommand() { g_strfreev(environment_); }
    ApplicationCommand(const ApplicationCommand&) = delete;
    ApplicationCommand& operator=(const ApplicationCommand&) = delete;

    gchar** argv() { return const_cast<gchar**>(argv_.data()); }
    gchar** environment() { return environment_; }

private:
    std::vector<const char*> argv_;
    gchar** environment_;
};

/// Runs the application with `arguments` and no display, serving the main loop meanwhile;
/// answers its exit status (none when it did not end in time: it is then killed).
std::optional<int> startApplication(const std::vector<std::string>& arguments) {
    ApplicationCommand command(arguments);
    GPid pid = 0;
    GError* error = nullptr;
    const bool spawned = g_spawn_async(nullptr, command.argv(), command.environment(), G_SPAWN_DO_NOT_REAP_CHILD,
                                       nullptr, nullptr, &pid, &error);
    if (!spawned) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return std::nullopt;
    }
    std::optional<int> status;
    g_child_watch_add(pid, +[](GPid, gint waitStatus, gpointer data) {
        *static_cast<std::optional<int>*>(data) = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    }, &status);
    if (!MainQueue::runUntil([&] { return status.has_value(); }, kTimeout)) {
        ::kill(pid, SIGKILL);
        MainQueue::runUntil([&] { return status.has_value(); }, kTimeout);
        return std::nullopt;
    }
    g_spawn_close_pid(pid);
    return status;
}

/// An instance that answers a look at its actions and then stops, as one stopped (Ctrl-Z) right
/// after it answered would: it owns the id on the bus, answers the first "DescribeAll" from the
/// bus's own thread, and takes every later call without ever answering it.
class AnswersTheLookThenStops {
public:
    explicit AnswersTheLookThenStops(const std::string& id) {
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        filter_ = g_dbus_connection_add_filter(bus_, &AnswersTheLookThenStops::filter, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", id.c_str(), 4u /* do not queue */),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        EXPECT_EQ(result, 1u) << "the id was not ours";
    }
    ~AnswersTheLookThenStops() {
        if (!bus_)
            return;
        g_dbus_connection_remove_filter(bus_, filter_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }

    /// The calls it took without answering, as "interface.method".
    std::vector<std::string> unanswered() {
        std::lock_guard lock(mutex_);
        return unanswered_;
    }

private:
    static GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        auto& self = *static_cast<AnswersTheLookThenStops*>(data);
        const std::string interface = g_dbus_message_get_interface(message) ? g_dbus_message_get_interface(message) : "";
        const std::string member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
        if (interface == "org.gtk.Actions" && member == "DescribeAll" && !self.answered_.exchange(true)) {
            GDBusMessage* reply = g_dbus_message_new_method_reply(message);
            g_dbus_message_set_body(reply, g_variant_new("(a{s(bgav)})", nullptr));
            g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
            g_object_unref(reply);
        } else {
            std::lock_guard lock(self.mutex_);
            self.unanswered_.push_back(interface + "." + member);
        }
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* bus_ = nullptr;
    guint filter_ = 0;
    std::atomic<bool> answered_{false};
    std::mutex mutex_;
    std::vector<std::string> unanswered_;
};

/// Runs the application with `arguments` and no display to its end, without serving the main
/// loop; answers its exit status and what it wrote on standard error.
std::pair<int, std::string> runApplication(const std::vector<std::string>& arguments) {
    ApplicationCommand command(arguments);
    gchar* errors = nullptr;
    gint status = -1;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, command.argv(), command.environment(), G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                      nullptr, &errors, &status, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    std::pair<int, std::string> ran{WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors ? errors : ""};
    g_free(errors);
    return ran;
}

class ApplicationInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run the dbus tests in a session bus";
        platform::MainQueue::markMainThread();
        fs::create_directories(first());
        fs::create_directories(second());
    }

    fs::path first() const { return root.path() / "first"; }
    fs::path second() const { return root.path() / "second"; }

    testing::TestDataRoot root;
};

TEST_F(ApplicationInstanceTest, ASecondStartHandsItsQuickActionAndURLsToTheRunningInstance) {
    // Held: a running application's lock, which sends the start straight to the hand-over. Free: an
    // instance that has let its folder go, which the start meets only when it registers.
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "the folder held" : "the folder free");
        RunningInstance running(first());
        ASSERT_FALSE(running.remote);
        std::optional<platform::DataFolderClaim> claim;
        if (held) {
            ASSERT_TRUE(claim.emplace(first()).hold()) << claim->refusal();
        }

        const std::string link = "quro://Items?ItemId=item%201&ServerId=s1";
        EXPECT_EQ(startApplication({"--data-dir", first().string(), "--shortcut", "play/item 1", link}), 0);
        EXPECT_EQ(startApplication({"--data-dir", first().string() + "/", "--shortcut", "library"}), 0);
        EXPECT_TRUE(MainQueue::runUntil([&] { return running.events.size() >= 4; }, kTimeout));
        EXPECT_EQ(running.events,
                  (std::vector<std::string>{"shortcut play/item 1", "open " + link, "shortcut library",
                                            "activate"}));
    }
}

TEST_F(ApplicationInstanceTest, AnInstanceThatStopsRightAfterAnsweringTheLookIsNotWaitedFor) {
    platform::DataFolderClaim claim(first());
    ASSERT_TRUE(claim.hold()) << claim.refusal();
    AnswersTheLookThenStops holder(ApplicationInstance::applicationId(first(), platform::DataRoot::defaultPath()));

    const auto started = std::chrono::steady_clock::now();
    const auto [status, errors] = runApplication({"--data-dir", first().string(), "--shortcut", "library"});
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(status, 1) << errors;
    EXPECT_NE(errors.find("Quro already runs with the data folder " + first().string() + "."), std::string::npos)
        << errors;
    // It handed over, and gave up within a bound of its own: GLib's registration asks for the
    // actions again, and waits the bus's default answer time (25 s) for them.
    EXPECT_EQ(holder.unanswered(), std::vector<std::string>{"org.freedesktop.Application.ActivateAction"});
    EXPECT_LT(took, 20s);
}

TEST_F(ApplicationInstanceTest, AStartWithAnotherDataFolderRunsOnItsOwn) {
    RunningInstance running(first());
    ASSERT_FALSE(running.remote);

    const auto otherId = ApplicationInstance::applicationId(second(), platform::DataRoot::defaultPath());
    bool otherAppeared = false;
    const guint watch = g_bus_watch_name(G_BUS_TYPE_SESSION, otherId.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
                                             *static_cast<bool*>(data) = true;
                                         },
                                         nullptr, &otherAppeared, nullptr);
    // It takes its own name and, having no display here, ends there.
    const auto status = startApplication({"--data-dir", second().string(), "--shortcut", "library"});
    MainQueue::runUntil([&] { return otherAppeared; }, 5s);
    g_bus_unwatch_name(watch);
    EXPECT_TRUE(status.has_value());
    EXPECT_NE(status, 0) << "it ran as its own instance, which needs a display";
    EXPECT_TRUE(otherAppeared) << otherId;
    EXPECT_TRUE(running.events.empty());
}

TEST_F(ApplicationInstanceTest, ALookAtAnInstanceTellsOneThatAnswersFromOneThatHangsAndFromNone) {
    RunningInstance running(first());
    ASSERT_FALSE(running.remote);
    const auto id = ApplicationInstance::applicationId(first(), platform::DataRoot::defaultPath());
    using Answer = ApplicationInstance::Answer;
    Answer answer = Answer::nobody;
    // Its main loop turning, as a running instance's does.
    testing::runOffMainThread([&] { answer = ApplicationInstance::lookAt(id, 20s); }, kTimeout);
    EXPECT_EQ(answer, Answer::answered);
    // Its main loop held (here by the look itself), as a hung or stopped instance's is.
    EXPECT_EQ(ApplicationInstance::lookAt(id, 300ms), Answer::silent);
    EXPECT_EQ(ApplicationInstance::lookAt(ApplicationInstance::applicationId(second(), platform::DataRoot::defaultPath()),
                                          20s),
              Answer::nobody);
}

TEST_F(ApplicationInstanceTest, AChosenDesktopActionReachesTheRunningInstanceOnce) {
    RunningInstance running(first());
    ASSERT_FALSE(running.remote);

    const auto id = ApplicationInstance::applicationId(first(), platform::DataRoot::defaultPath());
    const platform::DesktopEntry entry(id, QURO_BINARY, {"--data-dir", first().string()});
    const auto folder = root.path() / "applications";
    const std::string chosen = "resume \"it\" $HOME 100%";
    ASSERT_FALSE(entry.install(folder, {{"Music", "music"}, {"Resume", chosen}}));

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename((folder / entry.fileName()).c_str());
    ASSERT_NE(info, nullptr);
    g_desktop_app_info_launch_action(info, "shortcut1", nullptr);
    g_object_unref(info);
    EXPECT_TRUE(MainQueue::runUntil([&] { return !running.events.empty(); }, kTimeout));
    MainQueue::runUntil([] { return false; }, 1s);
    // The start hands over the action, then activates the instance, which raises its window.
    EXPECT_EQ(running.events, (std::vector<std::string>{"shortcut " + chosen, "activate"}));
}

} // namespace
} // namespace quro
