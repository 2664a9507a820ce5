// The desktop's media controls driven by a real MPRIS client, playerctl, on a private session bus,
// while the native player plays short generated files.
#include "playback/RemoteControls.h"

#include "QuroKitModel/MediaItem.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "platform/DataRoot.h"
#include "platform/MainQueue.h"
#include "platform/MediaControls.h"
#include "playback/NativeMpvPlayer.h"
#include "playback/PlaybackManager.h"
#include "playback/PlayerCommand.h"
#include "support/FakeQuroServer.h"
#include "support/FakeSystemVolume.h"
#include "support/PrivateBus.h"
#include "support/ScopedEnvironment.h"
#include "support/TestAudio.h"
#include "support/TestDataRoot.h"
#include "support/TiedProcess.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;

// A marker carried only in the cover's query string. The first test expects it never to appear in
// the bus traffic, so the cover has to reach the desktop as a local file and not as its address.
constexpr const char* kToken = "SECRETTOKEN42";

// Encodes a small, solid 8×8 RGB pixbuf as PNG in memory; the fake server serves it as the first
// item's cover. The gdk buffer is copied into the string, then freed with g_free, and the pixbuf
// is unreferenced before the return.
std::string pngBytes() {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 8, 8);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

/// Runs a program to its end while the main loop serves our bus objects; answers its output, or
/// none when it failed or did not end in time (it is then killed).
std::optional<std::string> run(const std::vector<std::string>& arguments) {
    // g_spawn wants a null-terminated array of C strings. The pointers borrow from `arguments`,
    // which outlives the spawn call.
    std::vector<const char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    GPid pid = 0;
    int output = -1;
    GError* error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for g_child_watch_add to collect, which is how
    // the exit status is read. Only stdout is piped into `output`; stdin and stderr are inherited.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv.data()), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                                  nullptr, &output, nullptr, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return std::nullopt;
    }
    // Empty until the child watch fires on the main loop; then it holds the exit code, or -1 when
    // the child ended by a signal.
    std::optional<int> status;
    // The leading + turns the captureless lambda into the plain function pointer GChildWatchFunc
    // needs. `status` lives in this frame, which stays until runUntil has seen the watch fire.
    g_child_watch_add(pid, +[](GPid, gint waitStatus, gpointer data) {
        *static_cast<std::optional<int>*>(data) = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    }, &status);
    // The main loop is pumped here rather than blocking in waitpid. playerctl and dbus-send call
    // this process's own MPRIS objects, which are only served while the loop runs.
    if (!MainQueue::runUntil([&] { return status.has_value(); }, 20s)) {
        ::kill(pid, SIGKILL);
        MainQueue::runUntil([&] { return status.has_value(); }, 20s);
    }
    std::string text;
    char buffer[4096];
    // The read happens only after the child ended, so read returns 0 once the pipe is drained and
    // the loop stops.
    for (ssize_t count; (count = ::read(output, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    ::close(output);
    g_spawn_close_pid(pid);
    // An optional compared with 0 is true for nullopt and for any nonzero code, so a failed run
    // and a killed one both answer nullopt.
    if (status != 0)
        return std::nullopt;
    // Trailing newlines are cut so that answers compare equal to bare words, e.g. "Playing\n"
    // becomes "Playing".
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::optional<std::string> playerctl(const std::vector<std::string>& arguments) {
    // --player=quro makes playerctl talk only to org.mpris.MediaPlayer2.quro, the name the
    // controls own (the name the dbus-send calls below address).
    std::vector<std::string> command = {"playerctl", "--player=quro"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(command);
}

/// Asks until the answer is `expected`; answers the last answer.
std::optional<std::string> playerctlUntil(const std::vector<std::string>& arguments,
                                          const std::function<bool(const std::string&)>& expected) {
    std::optional<std::string> answer;
    // The deadline is wall-clock time over all tries. A single try can itself last up to 20 s when
    // playerctl hangs, so the total can run past 30 s.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        answer = playerctl(arguments);
        if (answer && expected(*answer))
            return answer;
        // Waits 100 ms with the main loop running (the predicate never holds), so the controls can
        // publish changes between tries.
        MainQueue::runUntil([] { return false; }, 100ms);
    }
    return answer;
}

// Each test gets its own data root, private bus, fake server, bus monitor, a native player with
// null outputs, and a PlaybackManager whose RemoteControls own the MPRIS name "quro". SetUp builds
// these in dependency order, and TearDown undoes them before the next test fetches the shared
// session connection.
class RemoteControlsBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainQueue::markMainThread();
        // This must come before g_bus_get_sync, which reads the address when it first creates the
        // process's shared session connection.
        environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        // The controls own their name on the process's shared session connection, which by default
        // ends the process when its bus goes; here the bus goes with each test.
        sessionBus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(sessionBus, nullptr);
        g_dbus_connection_set_exit_on_close(sessionBus, FALSE);
        // A weak ref lets TearDown wait until every holder, not just this fixture, has dropped the
        // shared connection.
        g_weak_ref_init(&sessionBusAlive, sessionBus);
        std::filesystem::create_directories(platform::DataRoot::documents());
        // The route names the path only; the test adds a query string with the marker token to it.
        server.route("GET", "/Items/first/Images/Primary", testing::FakeReply(200, pngBytes()).withContentType("image/png"));

        // Everything said on the bus, to look for secrets afterwards.
        const int said = ::open(monitorFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(said, 0);
        monitorPid = testing::startTiedProcess({"dbus-monitor", "--address", bus.address()}, said);
        ::close(said);
        ASSERT_GT(monitorPid, 0);

        NativeMpvPlayer::Dependencies native;
        // With null video and audio outputs the engine plays without any device.
        native.engineOptions.videoOutput = "null";
        native.engineOptions.audioOutput = "null";
        native.engineOptions.screenSize = ScreenSize{1920, 1080};
        native.systemVolume = std::make_shared<testing::FakeSystemVolume>(0.5f);
        player = NativeMpvPlayer::create(native);

        RemoteControls::Dependencies controls;
        controls.makeControls = [](platform::MediaControls::Handlers handlers) {
            // "quro" is the name playerctl and dbus-send address; "org.quro.client" is passed as
            // the second argument.
            return platform::makeMprisMediaControls("quro", "org.quro.client", std::move(handlers));
        };
        // The unit tests show this flag enables the repeat and like commands. isFavorite answers
        // false at once, so no favourite lookup leaves the process.
        controls.desktopOffersCarCommands = true;
        controls.isFavorite = [](const std::string&, const std::string&, RemoteControls::FavoriteCompletion done) {
            done(false);
        };
        PlaybackManager::Dependencies dependencies;
        dependencies.localPlayer = player;
        dependencies.remoteControls = RemoteControls::make(controls);
        manager = std::make_shared<PlaybackManager>(std::move(dependencies));
        // Playback is marked local, so the manager sends its commands to the native player.
        manager->setPlaybackIsLocal(true, std::nullopt);
    }

    void TearDown() override {
        // Destroying the player finishes asynchronously, so the test waits up to 20 s for
        // isInitialized to turn false.
        if (player->isInitialized()) {
            player->destroyPlayer();
            MainQueue::runUntil([&] { return !player->isInitialized(); }, 20s);
        }
        // The queue is drained before the monitor stops, so work the player posted during teardown
        // still shows on the bus.
        MainQueue::drain();
        stopMonitor();
        // The shared connection must be gone before the next test asks for one, or that test is
        // handed this one, closed with its bus; letting go of a name finishes on the main loop.
        manager.reset();
        player.reset();
        g_clear_object(&sessionBus);
        // g_weak_ref_get gives back a strong ref or null. The strong ref is dropped at once, or
        // this check would itself keep the connection alive.
        EXPECT_TRUE(MainQueue::runUntil([&] {
            GObject* left = static_cast<GObject*>(g_weak_ref_get(&sessionBusAlive));
            if (left)
                g_object_unref(left);
            return left == nullptr;
        }, 10s)) << "something still holds the shared session connection";
        g_weak_ref_clear(&sessionBusAlive);
    }

    // Returns everything the monitor wrote. A second call returns "" because monitorPid is
    // cleared, so the first test's own call and TearDown's call do not clash.
    std::string stopMonitor() {
        if (!monitorPid)
            return {};
        // 300 ms of main loop lets the last signals reach dbus-monitor and its file before the
        // monitor is ended.
        MainQueue::runUntil([] { return false; }, 300ms);
        testing::endTiedProcess(monitorPid);
        monitorPid = 0;
        std::ifstream said(monitorFile());
        return std::string(std::istreambuf_iterator<char>(said), {});
    }

    std::filesystem::path monitorFile() const { return root.path() / "bus-monitor.txt"; }

    struct Stop {
        const char* name;
        std::function<void()> stop;
    };
    /// The native player stopped from the page, the watch and the desktop.
    std::vector<Stop> stopsFromAnywhere() {
        // Each lambda captures `this`, so the list must not outlive the fixture. The desktop case
        // uses ASSERT inside a void lambda, which gtest allows there.
        return {
            {"the page", [this] { player->execute("stop", false); }},
            {"the watch", [this] { manager->sendCommand(PlayerCommand::stop, std::nullopt); }},
            {"the desktop", [] { ASSERT_TRUE(playerctl({"stop"})); }},
        };
    }

    std::shared_ptr<MediaItem> wavItem(const std::string& id, const std::string& title, const std::string& cover) {
        // Writes an 8 s WAV under Documents, which is why the first test expects an mpris:length
        // of 8000000 µs.
        const auto path = platform::DataRoot::documents() / (id + ".wav");
        testing::writeWav(path, 8.0);
        // The id also serves as the item id, and "entry-<id>" as the entry id; the server is
        // always "server-1".
        return std::make_shared<MediaItem>(path.string(), title, "Record", "Band", cover, "server-1", id, "entry-" + id);
    }

    testing::TestDataRoot root;
    std::filesystem::path busFolder = root.path() / "bus";
    // The comma expression creates the folder before PrivateBus is built. Members are initialised
    // in declaration order, so root, busFolder and bus all exist before SetUp sets the address.
    testing::PrivateBus bus{(std::filesystem::create_directories(busFolder), busFolder), {}};
    testing::ScopedEnvironment environment;
    testing::FakeQuroServer server;
    pid_t monitorPid = 0;
    GDBusConnection* sessionBus = nullptr;
    GWeakRef sessionBusAlive{};
    std::shared_ptr<NativeMpvPlayer> player;
    std::shared_ptr<PlaybackManager> manager;
};

TEST_F(RemoteControlsBusTest, AnMprisClientSeesThePlayingFileAndItsCommandsReachTheNativePlayer) {
    const std::string cover = server.baseUrl() + "/Items/first/Images/Primary?api_key=" + kToken;
    player->playAudio({wavItem("first", "First song", cover), wavItem("second", "Second song", "")}, true,
                      std::make_shared<MediaSourceInfo>("source", std::nullopt), 0, 0);

    // The fields are joined by | so one playerctl call returns them all. mpris:length is in
    // microseconds: 8 s × 1,000,000 = 8000000.
    const auto format = std::vector<std::string>{
        "metadata", "--format", "{{xesam:title}}|{{xesam:album}}|{{xesam:artist}}|{{mpris:length}}|{{mpris:artUrl}}"};
    const auto shown = playerctlUntil(format, [](const std::string& text) {
        return text.starts_with("First song|Record|Band|8000000|file://");
    });
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->starts_with("First song|Record|Band|8000000|file://")) << *shown;
    // The art URL is the last field, so the text after the last | is taken.
    const auto artUrl = shown->substr(shown->rfind('|') + 1);
    gchar* artPath = g_filename_from_uri(artUrl.c_str(), nullptr, nullptr);
    ASSERT_NE(artPath, nullptr) << artUrl;
    // The published cover is a real file inside the caches folder, not the server's address.
    EXPECT_TRUE(std::filesystem::path(artPath).string().starts_with(platform::DataRoot::caches().string())) << artPath;
    EXPECT_TRUE(std::filesystem::is_regular_file(artPath));
    g_free(artPath);
    EXPECT_EQ(playerctlUntil({"status"}, [](const std::string& text) { return text == "Playing"; }), "Playing");

    ASSERT_TRUE(playerctl({"play-pause"}));
    EXPECT_TRUE(MainQueue::runUntil([&] { return !player->isPlaying(); }, 20s));
    EXPECT_EQ(playerctlUntil({"status"}, [](const std::string& text) { return text == "Paused"; }), "Paused");
    ASSERT_TRUE(playerctl({"play-pause"}));
    EXPECT_TRUE(MainQueue::runUntil([&] { return player->isPlaying(); }, 20s));

    ASSERT_TRUE(playerctl({"next"}));
    EXPECT_TRUE(MainQueue::runUntil([&] { return player->getCurrentPlaylistIndex() == 1; }, 20s));
    EXPECT_EQ(playerctlUntil({"metadata", "xesam:title"}, [](const std::string& text) { return text == "Second song"; }),
              "Second song");

    // playerctl takes seconds and the player reports milliseconds. The 4500 ms threshold leaves
    // room for the seek landing slightly short of 5000.
    ASSERT_TRUE(playerctl({"position", "5"}));
    EXPECT_TRUE(MainQueue::runUntil([&] { return player->getCurrentStreamPosition() >= 4500; }, 20s))
        << player->getCurrentStreamPosition();
    const auto position = playerctlUntil({"position"}, [](const std::string& text) { return std::stod(text) >= 4.5; });
    ASSERT_TRUE(position);
    EXPECT_GE(std::stod(*position), 4.5);

    // The full property set is read straight over D-Bus, without playerctl's formatting, to check
    // that the properties carry the second title.
    const auto everything = run({"dbus-send", "--print-reply", "--dest=org.mpris.MediaPlayer2.quro",
                                 "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties.GetAll",
                                 "string:org.mpris.MediaPlayer2.Player"});
    ASSERT_TRUE(everything);
    EXPECT_NE(everything->find("Second song"), std::string::npos);
    // Stopping the monitor here ends the capture; TearDown's later call then finds no monitor and
    // returns "".
    const auto said = stopMonitor();
    EXPECT_NE(said.find("PropertiesChanged"), std::string::npos);
    EXPECT_NE(said.find("First song"), std::string::npos) << "the monitor saw the bus";
    // Neither the token, the key's name nor the server path may appear in any message, whether in
    // properties or in change signals.
    EXPECT_EQ(said.find(kToken), std::string::npos);
    EXPECT_EQ(said.find("api_key"), std::string::npos);
    EXPECT_EQ(said.find("/Items/"), std::string::npos);
}

TEST_F(RemoteControlsBusTest, TheControlsFollowTheSpeedAndShowAStopFromAnywhereAsStopped) {
    const auto cases = stopsFromAnywhere();
    // Every case runs on the same fixture player in turn; each case starts a fresh queue of two.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        player->playAudio({wavItem("first", "First song", ""), wavItem("second", "Second song", "")}, true,
                          std::make_shared<MediaSourceInfo>("source", std::nullopt), 0, 0);
        ASSERT_EQ(playerctlUntil({"status"}, [](const std::string& text) { return text == "Playing"; }), "Playing");
        player->setPlaybackRate(NumberObject(2.0));
        const auto rate = [] {
            // The literal reply prints the value's type and number, so the check looks for "double
            // 2".
            return run({"dbus-send", "--print-reply=literal", "--dest=org.mpris.MediaPlayer2.quro",
                        "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties.Get",
                        "string:org.mpris.MediaPlayer2.Player", "string:Rate"});
        };
        std::optional<std::string> shownRate;
        // Each poll runs dbus-send, which itself pumps the main loop while it waits.
        MainQueue::runUntil([&] {
            shownRate = rate();
            return shownRate && shownRate->find("double 2") != std::string::npos;
        }, 20s);
        EXPECT_TRUE(shownRate && shownRate->find("double 2") != std::string::npos) << shownRate.value_or("none");
        // Some seconds into the media at double speed, the desktop's position is the media's.
        ASSERT_TRUE(MainQueue::runUntil([&] { return player->getCurrentStreamPosition() >= 4000; }, 20s));
        const auto position = playerctl({"position"});
        ASSERT_TRUE(position);
        const double media = static_cast<double>(player->getCurrentStreamPosition()) / 1000.0;
        EXPECT_NEAR(std::stod(*position), media, 1.5);

        c.stop();
        EXPECT_EQ(playerctlUntil({"status"}, [](const std::string& text) { return text == "Stopped"; }), "Stopped");
        // playerctl may fail or print nothing when there is no title; value_or turns both into "".
        EXPECT_EQ(playerctl({"metadata", "xesam:title"}).value_or(""), "") << "the old title is gone";
        EXPECT_FALSE(player->isPlaying());
    }
}

// As desktop players do: after a stop from anywhere, "play" starts the entry that was playing
// again, in its queue.
TEST_F(RemoteControlsBusTest, PlayAfterAStopStartsTheEntryThatWasPlayingAgain) {
    const auto cases = stopsFromAnywhere();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        player->playAudio({wavItem("first", "First song", ""), wavItem("second", "Second song", "")}, true,
                          std::make_shared<MediaSourceInfo>("source", std::nullopt), 0, 0);
        ASSERT_EQ(playerctlUntil({"metadata", "xesam:title"}, [](const std::string& text) { return text == "First song"; }),
                  "First song");
        // Moving to the second entry lets "play again" be told apart from a plain restart of the
        // queue's first entry.
        ASSERT_TRUE(playerctl({"next"}));
        ASSERT_EQ(playerctlUntil({"metadata", "xesam:title"}, [](const std::string& text) { return text == "Second song"; }),
                  "Second song");
        // Two seconds in, so the stop does not land at a file's very start.
        ASSERT_TRUE(MainQueue::runUntil([&] { return player->getCurrentStreamPosition() >= 2000; }, 20s));
        c.stop();
        ASSERT_EQ(playerctlUntil({"status"}, [](const std::string& text) { return text == "Stopped"; }), "Stopped");

        EXPECT_TRUE(playerctl({"play"})) << "the desktop's play is refused";
        EXPECT_EQ(playerctlUntil({"status"}, [](const std::string& text) { return text == "Playing"; }), "Playing");
        EXPECT_EQ(playerctlUntil({"metadata", "xesam:title"}, [](const std::string& text) { return text == "Second song"; }),
                  "Second song");
        EXPECT_TRUE(MainQueue::runUntil([&] { return player->isPlaying(); }, 20s));
        EXPECT_EQ(player->getCurrentQueue().size(), 2u) << "in its queue";
        // Stops before the next case, so each case begins from Stopped.
        player->stop(NumberObject(false));
        ASSERT_EQ(playerctlUntil({"status"}, [](const std::string& text) { return text == "Stopped"; }), "Stopped");
    }
}

TEST_F(RemoteControlsBusTest, NextOnTheLastEntryDoesNotStartItAgain) {
    player->playAudio({wavItem("only", "Only song", "")}, true, std::make_shared<MediaSourceInfo>("source", std::nullopt),
                      0, 0);
    ASSERT_EQ(playerctlUntil({"status"}, [](const std::string& text) { return text == "Playing"; }), "Playing");
    ASSERT_TRUE(playerctl({"pause"}));
    ASSERT_EQ(playerctlUntil({"status"}, [](const std::string& text) { return text == "Paused"; }), "Paused");
    // playerctl's answer is not checked; only the player's state afterwards counts.
    playerctl({"next"});
    MainQueue::drain();
    // Runs an empty task on the player's own queue, so work the command posted there has finished
    // before the check.
    player->queue().sync([] {});
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(playerctl({"status"}), "Paused");
}

} // namespace
} // namespace quro
