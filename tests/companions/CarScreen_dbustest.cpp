/*
 * Serves the car screen over a private D-Bus and drives it from the separate command-line client,
 * checking what the client prints and its exit status. The fixture connects to the private bus,
 * owns kBusName, fills a fake library with one server and one album, and builds a playback manager
 * around a fake player. serve() then starts the service on that connection with a browse tree over
 * the library. tool() spawns the client and runs the main queue until the client exits, because
 * the service answering it lives in this process, so each test calls serve() before tool().
 */
#include "companions/CarScreenService.h"
#include "companions/FakeLibrary.h"
#include "QuroKitModel/OfflineDataController.h"
#include "connection/ConnectionManager.h"
#include "platform/MainQueue.h"
#include "playback/RemotePlayerControl.h"
#include "support/FakePlayer.h"
#include "support/FakeQuroServer.h"
#include "support/PrivateBus.h"
#include "support/TestDataRoot.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

namespace quro::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Well-known name the fixture owns; tool() passes it to every client run with --bus-name.
constexpr const char* kBusName = "org.quro.test.CarScreen";

// Page player handed out by makePagePlayer, with volume observing turned into no-ops.
class QuietRemotePlayer : public FakePlayer, public RemotePlayerControl {
public:
    void startVolumeObserving() override {}
    void stopVolumeObserving() override {}
};

// Exit status and captured standard output of one client run; status stays -1 when the client did
// not exit normally.
struct ToolRun {
    int status = -1;
    std::string output;
};

/// The car screen served on a private bus, backed by a fake library and a fake player.
class CarScreenBusTest : public ::testing::Test {
protected:
    CarScreenBusTest() {
        GError* error = nullptr;
        // Connects as a client to the private bus's address, authenticating and registering as a
        // message-bus peer so it can own a name; a failed connection throws, since no test can run
        // without it.
        connection = g_dbus_connection_new_for_address_sync(
            bus.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection)
            throw std::runtime_error(error->message);
        bool owned = false;
        // Owning the name finishes asynchronously: the acquired callback sets owned, and the main
        // queue runs until it is set, so the client later finds the name. The unary plus turns the
        // captureless lambda into the plain function pointer GIO expects.
        ownerId = g_bus_own_name_on_connection(
            connection, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; }, nullptr, &owned,
            nullptr);
        EXPECT_TRUE(platform::MainQueue::runUntil([&] { return owned; }));

        // One signed-in server s1 whose client talks to the fake server; its name is what the
        // servers tab prints as Server A.
        ServerInfo info;
        info.Id = "s1";
        info.Name = "Server A";
        info.UserId = "u1";
        info.AccessToken = "token-1";
        auto client = std::make_shared<ApiClient>(info, DeviceInfo("device-1", "Quro"));
        client->setServerAddress(server.baseUrl());
        library->clients = {client};
        // Latest music answers one album folder al; its items and its audio-only items are the
        // three tracks, so playing one track queues all three.
        library->answers["latest"] = {libraryItem("al", "MusicAlbum", true)};
        MediaSource::Items album;
        for (const char* id : {"t1", "t2", "t3"})
            album.push_back(libraryItem(id, "Audio"));
        library->answers["items:al"] = album;
        library->answers["audio:al"] = album;

        // Playback plays on the fake player and keeps offline data in the sqlite store under the
        // test root.
        PlaybackManager::Dependencies dependencies;
        dependencies.localPlayer = player;
        dependencies.offlineStore = &store;
        dependencies.makePagePlayer = [](std::shared_ptr<WebViewMessageDelegate>) {
            return RemotePlayerHandle::of(std::make_shared<QuietRemotePlayer>());
        };
        playback = std::make_shared<PlaybackManager>(std::move(dependencies));
    }

    // The service is dropped first because it was started on this connection; the name is then
    // given up and the connection released, and the main queue is drained so queued work runs
    // while the members still exist.
    ~CarScreenBusTest() override {
        service.reset();
        g_bus_unown_name(ownerId);
        g_object_unref(connection);
        platform::MainQueue::drain();
    }

    // For each screen, the service builds a browse tree over the fake library and the notification
    // center, plus a content manager over that tree and the shared playback. An empty callerUid is
    // the default; a test may pass one that answers the caller's user itself.
    void serve(CarScreenService::CallerUid callerUid = {}) {
        service = CarScreenService::start(
            connection,
            [this](std::weak_ptr<CarScreenContent> screen) {
                auto tree = BrowseTree::make(library, screen, {}, &center);
                return std::make_shared<PlayableContentManager>(tree, playback, screen);
            },
            std::move(callerUid));
        ASSERT_TRUE(service);
    }

    /// Runs the command-line client against the private bus while the main loop serves it.
    ToolRun tool(std::vector<std::string> arguments) {
        // The tool path and the bus name go first, so the test's arguments become the command
        // after them; for example, {"walk", "4"} runs the tool with --bus-name and then walk 4.
        arguments.insert(arguments.begin(), {QURO_CARSCREEN_TOOL, "--bus-name", kBusName});
        // argv points into the strings of arguments, which outlive the spawn; the trailing null
        // ends the list.
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // The child inherits this process's environment, with the session bus address pointed at
        // the private bus.
        gchar** environment = g_environ_setenv(g_get_environ(), "DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
        GPid pid = 0;
        int output = -1;
        GError* error = nullptr;
        // The child is not reaped automatically, so the child watch can read its exit status; only
        // standard output is piped back.
        EXPECT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), environment, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                             &pid, nullptr, &output, nullptr, &error));
        g_strfreev(environment);
        ToolRun run;
        bool ended = false;
        std::pair<ToolRun*, bool*> state{&run, &ended};
        // The watch writes the exit status into run and flags the end; state lives on this stack
        // frame, which stays alive while the loop below waits for ended.
        g_child_watch_add(pid, +[](GPid child, gint status, gpointer data) {
            auto* watched = static_cast<std::pair<ToolRun*, bool*>*>(data);
            watched->first->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            *watched->second = true;
            g_spawn_close_pid(child);
        }, &state);
        // The main queue must run while the child works, because the service answering it is in
        // this process; waiting without running the loop would stall both.
        EXPECT_TRUE(platform::MainQueue::runUntil([&] { return ended; }, std::chrono::seconds(30)));
        char buffer[4096];
        ssize_t got = 0;
        // Output is read after exit until end of file, from what the child left in the pipe.
        while ((got = ::read(output, buffer, sizeof buffer)) > 0)
            run.output.append(buffer, static_cast<std::size_t>(got));
        ::close(output);
        return run;
    }

    // Declaration order matters: root comes first because bus and store are placed under its path.
    TestDataRoot root;
    PrivateBus bus{root.path() / "bus", {}};
    GDBusConnection* connection = nullptr;
    guint ownerId = 0;
    FakeQuroServer server;
    OfflineDataController store{root.path() / "store.sqlite"};
    std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>();
    std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
    platform::NotificationCenter center;
    std::shared_ptr<PlaybackManager> playback;
    // Empty until serve() starts it.
    std::shared_ptr<CarScreenService> service;
};

// Walks the tree four levels deep, then shows and plays the second album track. It checks that the
// player queued the whole album starting at index 1, that now-playing lists all three tracks, and
// that the NowPlayingChanged signal carried the same list.
TEST_F(CarScreenBusTest, TheClientWalksTheTreeAndStartsPlaybackOnThePlayer) {
    serve();
    std::vector<std::vector<std::string>> nowPlayingSignals;
    // The first argument of each NowPlayingChanged signal is a string array, which is copied into
    // nowPlayingSignals; the subscription is removed at the end of the test.
    const guint subscription = g_dbus_connection_signal_subscribe(
        connection, nullptr, CarScreenService::kInterfaceName, "NowPlayingChanged", CarScreenService::kObjectPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
            gsize count = 0;
            GVariant* list = g_variant_get_child_value(parameters, 0);
            const gchar** values = g_variant_get_strv(list, &count);
            static_cast<std::vector<std::vector<std::string>>*>(data)->emplace_back(values, values + count);
            g_free(values);
            g_variant_unref(list);
        },
        &nowPlayingSignals, nullptr);

    const auto walked = tool({"walk", "4"});
    EXPECT_EQ(walked.status, 0);
    // Each walk line is path, identifier, title and flags, separated by tabs. Path 0/0/0/1 is the
    // second child of album al, so its identifier is s1/t2 and its title Name t2 comes from
    // libraryItem.
    for (const char* line : {"0\tsuggestions\tSuggestions\tcontainer\n", "0/0\tsuggestions.latest\tLatest Music\tcontainer\n",
                             "0/0/0\tal\tName al\tcontainer\n", "0/0/0/1\ts1/t2\tName t2\titem,playable\n",
                             "2/2\tfavorite.songs\tFavorite Songs\tcontainer\n", "3/0\ts1\tServer A\titem\n"}) {
        EXPECT_THAT(walked.output, HasSubstr(line));
    }

    const auto shown = tool({"item", "0/0/0/1"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.output, "identifier=s1/t2\ntitle=Name t2\ncontainer=false\nplayable=true\nstreaming=true\n");

    const auto played = tool({"play", "0/0/0/1"});
    EXPECT_EQ(played.status, 0);
    EXPECT_EQ(played.output, "playing\n");
    // Playing t2 queues the three audio:al tracks and starts at t2, which is index 1 of t1, t2,
    // t3.
    ASSERT_EQ(player->queue.size(), 3u);
    EXPECT_EQ(player->playlistIndex, 1);
    EXPECT_EQ(playback->player(), player);

    EXPECT_EQ(tool({"now-playing"}).output, "s1/t1\ns1/t2\ns1/t3\n");
    // The signal may arrive after the tool has finished, so the loop runs until one is seen.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return !nowPlayingSignals.empty(); }));
    EXPECT_EQ(nowPlayingSignals.front(), (std::vector<std::string>{"s1/t1", "s1/t2", "s1/t3"}));

    // Path 3/0 is server s1 in the servers tab; playing it selects the server and still exits 0.
    const auto selected = tool({"play", "3/0"});
    EXPECT_EQ(selected.status, 0) << "a selection is a success";
    EXPECT_EQ(selected.output, "Server A Selected\n");
    // 0/9 names no item, so the client reports the failure to get items.
    EXPECT_EQ(tool({"play", "0/9"}).output, "Failed to get items for playback\n");
    g_dbus_connection_signal_unsubscribe(connection, subscription);
}

// Loads 0/0 first, then asks for paths whose indices run past the tree's children or depth. Each
// must exit 1, with empty output for item and count and a message for play and load.
TEST_F(CarScreenBusTest, APathPastTheTreeIsAnError) {
    serve();
    ASSERT_EQ(tool({"load", "0/0"}).status, 0);
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    const Case cases[] = {
        {{"item", "0/99"}, ""},
        {{"count", "0/99"}, ""},
        {{"item", "1/999999999"}, ""},
        {{"count", "9"}, ""},
        {{"item", "1/0/0/0/0"}, ""},
        {{"play", "0/0/7"}, "Failed to get items for playback\n"},
        {{"load", "0/99"}, "No item at this path\n"},
        {{"load", "0/0/0/5"}, "No item at this path\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const auto run = tool(c.arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.output, c.output);
    }
    // An index the command-line client cannot write, asked directly while the loop serves it.
    const guint32 index[] = {1, 4294967295u};
    GVariant* path = g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, index, 2, sizeof(guint32));
    std::pair<bool, GError*> answer{false, nullptr};
    // The call is asynchronous so the main queue can serve it; the callback keeps any error and
    // marks the answer done.
    g_dbus_connection_call(
        connection, kBusName, CarScreenService::kObjectPath, CarScreenService::kInterfaceName, "ContentItem",
        g_variant_new_tuple(&path, 1), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto& answered = *static_cast<std::pair<bool, GError*>*>(data);
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &answered.second);
            if (reply)
                g_variant_unref(reply);
            answered.first = true;
        },
        &answer);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return answer.first; }));
    GError* error = answer.second;
    ASSERT_NE(error, nullptr);
    gchar* remote = g_dbus_error_get_remote_error(error);
    EXPECT_STREQ(remote, CarScreenService::kFailedError);
    g_free(remote);
    g_error_free(error);
    // The service still answers after the failed call: item 1 prints as not playable.
    EXPECT_THAT(tool({"item", "1"}).output, HasSubstr("playable=false\n"));
}

TEST_F(CarScreenBusTest, ServerNamesAreSentWholeAndPrintedEscaped) {
    for (const auto& [id, name] : {std::pair<std::string, std::string>{"s2", std::string("Left\0Right", 10)},
                                   {"s3", "\x1b]0;TITLE\x07\x1b[2J\rFAKE LINE\n3/9\tfake\tFake\titem"}}) {
        ServerInfo info;
        info.Id = id;
        info.Name = name;
        library->clients.push_back(std::make_shared<ApiClient>(info, DeviceInfo("device-1", "Quro")));
    }
    serve();
    const auto walked = tool({"walk", "2"});
    EXPECT_EQ(walked.status, 0);
    // Control bytes, tabs and newlines inside a name print as \xNN escapes, so s3 stays on its
    // single line at 3/2. No raw escape byte and no forged 3/9 line appears.
    EXPECT_THAT(walked.output,
                HasSubstr("3/2\ts3\t\\x1b]0;TITLE\\x07\\x1b[2J\\x0dFAKE LINE\\x0a3/9\\x09fake\\x09Fake\\x09item\titem,playable\n"));
    EXPECT_THAT(walked.output, Not(HasSubstr("3/9\t")));
    EXPECT_THAT(walked.output, Not(HasSubstr("\x1b")));
    const auto shown = tool({"item", "3/1"});
    // The NUL does not cut the name: it arrives whole and prints with a replacement character
    // where the NUL was, both as a title and in the selection report.
    EXPECT_THAT(shown.output, HasSubstr("title=Left\xEF\xBF\xBDRight\n"));
    const auto selected = tool({"play", "3/1"});
    EXPECT_EQ(selected.status, 0);
    EXPECT_EQ(selected.output, "Left\xEF\xBF\xBDRight Selected\n");
}

// A 10 MiB server name must print cut to 4000 characters plus a closing ellipsis in walk, item and
// play, with each run's output kept under 64 KiB.
TEST_F(CarScreenBusTest, AHugeServerTextIsPrintedCutToAReadableLength) {
    ServerInfo info;
    info.Id = "s2";
    info.Name = std::string(10 * 1024 * 1024, 'W');
    library->clients.push_back(std::make_shared<ApiClient>(info, DeviceInfo("device-1", "Quro")));
    serve();
    const std::string readable = std::string(4000, 'W') + "\xe2\x80\xa6";
    const struct {
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {{"walk", "2"}, "3/1\ts2\t" + readable + "\titem,playable\n"},
        {{"item", "3/1"}, "title=" + readable + "\n"},
        // The report names the server first: the cut leaves its end out.
        {{"play", "3/1"}, readable + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const auto run = tool(c.arguments);
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.output, HasSubstr(c.line));
        EXPECT_LT(run.output.size(), 64u * 1024u);
    }
}

// Starts with no servers, so the servers tab at index 3 counts 0. Restoring the clients and
// posting apiClientsDidChange makes the tab count 1 once the queue drains, and server s1 can then
// be selected.
TEST_F(CarScreenBusTest, TheServersTabReadsTheServersOfASignInAtOnce) {
    auto signedIn = library->clients;
    library->clients.clear();
    serve();
    EXPECT_EQ(tool({"count", "3"}).output, "0\n");

    library->clients = signedIn;
    center.post(platform::Notification(std::string(ConnectionManager::apiClientsDidChange), {}));
    ASSERT_TRUE(platform::MainQueue::drain());
    EXPECT_EQ(tool({"count", "3"}).output, "1\n");
    const auto selected = tool({"play", "3/0"});
    EXPECT_EQ(selected.status, 0);
    EXPECT_EQ(selected.output, "Server A Selected\n");
}

TEST_F(CarScreenBusTest, CallersOfAnotherUserAreRefused) {
    // The caller check answers a user other than this process's own, so the count is refused with
    // status 1. The tab count 4 never appears, and the library is never asked.
    serve([](const std::string&, std::function<void(std::optional<uid_t>)> answer) { answer(::getuid() + 1); });
    const auto refused = tool({"count", "/"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.output, Not(HasSubstr("4")));
    EXPECT_TRUE(library->calls().empty());
}

// With no caller check passed, the caller's user comes from the bus; the tool runs as this user,
// so the root counts its four tabs.
TEST_F(CarScreenBusTest, TheBusTellsTheCallersUser) {
    serve();
    const auto counted = tool({"count", "/"});
    EXPECT_EQ(counted.status, 0);
    EXPECT_EQ(counted.output, "4\n");
}

} // namespace
} // namespace quro::testing
