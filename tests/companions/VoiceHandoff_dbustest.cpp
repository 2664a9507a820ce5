// quro-voice against the fake server, handing its result to an application instance on a private
// session bus, as the running application receives it.
#include "companions/VoiceIntentReceiver.h"
#include "platform/MainQueue.h"
#include "support/ConnectionManagerTesting.h"
#include "support/FileBytes.h"
#include "support/FolderState.h"
#include "support/PrivateBus.h"
#include "support/ScopedEnvironment.h"
#include "webhost/ApplicationInstance.h"
#include "webhost/MyMainViewController.h"
#include "VoiceLibraryRoutes.h"
#include "support/InflatingBody.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quro::testing {
namespace {

using namespace std::chrono_literals;

// The result of a quro-voice child watched from the main loop. exited and status are set by the
// child watch that startVoice adds, so they change only while the main loop runs.
struct VoiceRun {
    bool exited = false;
    // Stays -1 until the child has exited. After that it is 0 for a successful exit, and otherwise
    // the exit code taken from the wait status.
    int status = -1;
    /// Standard output and error, when asked for (read once it exited).
    int output = -1;
    int errors = -1;

    // Drains fd until end of file or a read error, then closes it and sets it to -1. So a second
    // call, or a call on a stream that was never captured, returns an empty string. It blocks
    // until the writer closes, which is why callers read only after the child has exited.
    std::string read(int& fd) {
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while (fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        return text;
    }
};

/// Starts quro-voice with `arguments`; `run` hears its exit on the main loop.
void startVoice(const std::vector<std::string>& arguments, VoiceRun& run, bool capture = false) {
    // The argv for g_spawn holds the binary first, then the arguments, and ends with nullptr. The
    // pointers borrow from `arguments`, which outlives the spawn call.
    std::vector<const char*> argv{QURO_VOICE_BINARY};
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child unreaped so the child watch can collect its
    // status. Without capture, the child's output and errors are not piped.
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                         nullptr, nullptr, &pid, nullptr, capture ? &run.output : nullptr,
                                         capture ? &run.errors : nullptr, &error))
        << (error ? error->message : "");
    // The watch fires on the main loop, so `run` must stay alive until run.exited turns true.
    // Every test waits for that before leaving the scope that holds its VoiceRun.
    g_child_watch_add(pid, +[](GPid child, gint status, gpointer data) {
        auto& run = *static_cast<VoiceRun*>(data);
        run.exited = true;
        // g_spawn_check_wait_status is true only for a normal exit with code 0. In every other
        // case WEXITSTATUS is stored, e.g. an exit with code 5 stores 5.
        run.status = g_spawn_check_wait_status(status, nullptr) ? 0 : WEXITSTATUS(status);
        g_spawn_close_pid(child);
    }, &run);
}

/// How a run of quro-voice ended, waited for on the test's thread: its exit status, what it
/// printed on standard error and its peak resident size.
struct MeasuredVoiceRun {
    int status = -1;
    std::string errors;
    std::uint64_t peakResidentBytes = 0;
};

// Runs quro-voice to the end on this thread without the main loop, capturing only standard error.
// It reaps the child with wait4, so the resource usage is that child's alone.
MeasuredVoiceRun runVoiceMeasured(const std::vector<std::string>& arguments) {
    MeasuredVoiceRun run;
    std::vector<char*> argv{const_cast<char*>(QURO_VOICE_BINARY)};
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int errors[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 below gives the child a copy of
    // the write end as its standard error, and that copy stays inheritable.
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, QURO_VOICE_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);
    if (spawned != 0) {
        ::close(errors[0]);
        ADD_FAILURE() << "quro-voice did not start";
        return run;
    }
    char buffer[4096];
    ssize_t got = 0;
    // Standard error is read to the end before waiting. A child writing more than the pipe holds
    // therefore cannot block against a parent stuck in wait4.
    while ((got = ::read(errors[0], buffer, sizeof buffer)) > 0)
        run.errors.append(buffer, static_cast<std::size_t>(got));
    ::close(errors[0]);
    int status = 0;
    rusage usage{};
    // status stays -1 when the child did not exit normally, e.g. when it was killed by a signal.
    if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    // ru_maxrss counts kilobytes on Linux; e.g. 51200 becomes 52428800 bytes, which is 50 MiB.
    run.peakResidentBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    return run;
}

// Registers an application on a private session bus. Each quro-voice child started here then finds
// this process as the running instance and hands its request over to it.
class VoiceHandoffTest : public ConnectionManagerTesting {
protected:
    VoiceHandoffTest() {
        // The children inherit this environment, so they and g_application_register below talk to
        // the same private bus.
        environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        addVoiceLibraryRoutes(server);
        // Signs in to srv-1 at the fake server's address, so the child's searches reach the routes
        // added above.
        storeCredentials(credentialsText({serverJson("srv-1", std::string("voice-token"),
                                                     {{"LocalAddress", server.baseUrl()}, {"UserId", "user-1"}})}));
        application = g_application_new(
            ApplicationInstance::applicationId(dataRoot.path(), platform::DataRoot::defaultPath()).c_str(),
            static_cast<GApplicationFlags>(ApplicationInstance::flags()));
        receiver->addTo(application);
        GError* error = nullptr;
        // Registering must make this process the primary instance. If it were remote, no hand-over
        // would reach the receiver.
        EXPECT_TRUE(g_application_register(application, nullptr, &error)) << (error ? error->message : "");
        EXPECT_FALSE(g_application_get_is_remote(application));
    }
    // The receiver is released before the application it was added to, while that application
    // still exists.
    ~VoiceHandoffTest() override {
        receiver.reset();
        g_object_unref(application);
    }

    // Declared before bus, which is built from it, because members are built in declaration order.
    std::filesystem::path busFolder = dataRoot.path() / "bus";
    PrivateBus bus{busFolder, {}};
    ScopedEnvironment environment;
    FakeQuroServer server;
    std::vector<PlayMediaIntent> handled;
    // Each intent the receiver delivers is appended to handled. handled is declared earlier, so it
    // exists by the time the callback can run.
    std::optional<VoiceIntentReceiver> receiver{
        std::in_place, [this](const PlayMediaIntent& intent) { handled.push_back(intent); }, &center};
    GApplication* application = nullptr;
};

// Several children run in this one test because the process keeps one session connection. Each run
// waits on the main loop, where both the child watch and the bus hand-over are served.
TEST_F(VoiceHandoffTest, AResolvedRequestReachesTheRunningApplicationOnceThePageHasLoaded) {
    VoiceRun run;
    startVoice({"--data-dir", dataRoot.path().string(), "--song", "One"}, run);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return run.exited; }, 60s));
    EXPECT_EQ(run.status, 0);
    // Held until the page is ready.
    EXPECT_TRUE(handled.empty());
    // Posting the loaded notification releases the held intent at once, so handled is checked
    // right after without running the main loop.
    center.post(platform::Notification(std::string(kApphostLoadedNotification)));
    ASSERT_EQ(handled.size(), 1u);
    // Three items, matching the song, album and movie that the library routes answer, in that
    // order.
    ASSERT_EQ(handled[0].mediaItems.size(), 3u);
    EXPECT_EQ(handled[0].mediaItems[0], (PlayMediaItem{"srv-1/song-1", MediaKind::song, "Song One"}));
    EXPECT_EQ(handled[0].mediaItems[2].type, MediaKind::movie);
    // Cleared so that the later runs, which must hand nothing over, can be checked with
    // handled.empty().
    handled.clear();

    // One bus per process (GLib keeps its session connection), so the failures are told here too.
    VoiceRun nameless;
    startVoice({"--data-dir", dataRoot.path().string(), "--item", "podcast:srv-1/x"}, nameless);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return nameless.exited; }, 60s));
    // An --item of the podcast kind ends with status 2.
    EXPECT_EQ(nameless.status, 2);

    // A second data folder gets the same keychain and group settings, so the child is signed in.
    // It is not the folder the registered application's id was made from, and the run ends with
    // status 4 having handed nothing to this process.
    const auto elsewhere = dataRoot.path() / "other";
    std::filesystem::create_directories(elsewhere / "group");
    std::filesystem::copy_file(platform::DataRoot::keychainFile(), elsewhere / "keychain.json");
    std::filesystem::copy_file(platform::DataRoot::groupSettingsFile(), elsewhere / "group" / "settings.json");
    VoiceRun alone;
    startVoice({"--data-dir", elsewhere.string(), "--item", "song:srv-1/song-1"}, alone);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return alone.exited; }, 60s));
    EXPECT_EQ(alone.status, 4);
    EXPECT_TRUE(handled.empty());

    // Server text is printed escaped; a server that does not answer is named as such.
    server.route("GET", kVoiceItemsPath,
                 FakeReply(200, R"({"Items":[{"Id":"song-1","ServerId":"srv-1","Name":")" +
                                    std::string("\\u001b]0;TITLE\\u0007\\u001b[2J\\rFAKE LINE\\n3/9\\tfake\\tFake\\titem") +
                                    R"(","Type":"Audio"}],"TotalRecordCount":1})"));
    // The route now answers with one item whose name holds control characters. With --no-handoff
    // the child prints its result, and the expected line shows those characters as \x escapes,
    // e.g. a tab as \x09.
    VoiceRun shown;
    startVoice({"--data-dir", dataRoot.path().string(), "--no-handoff", "--song", "One"}, shown, true);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return shown.exited; }, 60s));
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.read(shown.output),
              "song srv-1/song-1 \\x1b]0;TITLE\\x07\\x1b[2J\\x0dFAKE LINE\\x0a3/9\\x09fake\\x09Fake\\x09item\n");

    // dropping() makes the server take the request without answering. The child then ends with
    // status 5 and prints nothing on standard output.
    server.route("GET", kVoiceItemsPath, FakeReply(200, "{}").dropping());
    VoiceRun silent;
    startVoice({"--data-dir", dataRoot.path().string(), "--no-handoff", "--song", "One"}, silent, true);
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return silent.exited; }, 60s));
    EXPECT_EQ(silent.status, 5);
    EXPECT_THAT(silent.read(silent.errors), ::testing::EndsWith("\nquro-voice: the server did not answer\n"));
    EXPECT_EQ(silent.read(silent.output), "");

    // A server that answers, but with no reply, is told from one that does not answer at all.
    struct Case {
        const char* name;
        FakeReply reply;
        const char* reason;
    };
    // Each reply arrives but is not a usable answer, so the child ends with status 1 rather than
    // the 5 of a silent server. An empty reason is a substring of every text, so those cases check
    // only the common line.
    const Case wrong[] = {
        {"an error status", FakeReply(500, "Internal Server Error"), "Invalid response 500"},
        {"a page instead of JSON", FakeReply(200, "<html><body>Log in</body></html>"), ""},
        {"JSON of another shape", FakeReply(200, R"({"Items":{"Id":"song-1"}})"), ""},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.name);
        // Replaces the route for this case only; the next pass sets its own.
        server.route("GET", kVoiceItemsPath, c.reply);
        VoiceRun answered;
        startVoice({"--data-dir", dataRoot.path().string(), "--no-handoff", "--song", "One"}, answered, true);
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return answered.exited; }, 60s));
        EXPECT_EQ(answered.status, 1);
        const auto errors = answered.read(answered.errors);
        EXPECT_THAT(errors, ::testing::HasSubstr("\nquro-voice: the server's answer is no reply: "));
        EXPECT_THAT(errors, ::testing::HasSubstr(c.reason));
        EXPECT_THAT(errors, ::testing::Not(::testing::HasSubstr("did not answer")));
    }
}

// A data folder that the application would refuse is refused here too, before anything in it is
// read: each case is signed in to the server, so that only the judgement keeps the request there.
TEST_F(VoiceHandoffTest, AFolderTheApplicationRefusesIsNeitherReadNorTouched) {
    // A file outside every case folder, used as the target of the link case.
    const auto theirs = dataRoot.path() / "their-settings.json";
    writeFileBytes(theirs, "{}");
    struct Case {
        const char* name;
        const char* folder;
        mode_t mode;
        /// Puts the case's entry into `data`; why the folder is refused, given `data`.
        std::function<void(const std::filesystem::path& data)> put;
        std::function<std::string(const std::filesystem::path& data)> why;
    };
    // "open" is refused for its 0777 mode, and "linked" for a settings.json that is a symlink to
    // theirs.
    const Case cases[] = {
        {"open to others for writing", "open", 0777, [](const std::filesystem::path&) {},
         [](const std::filesystem::path& data) {
             return "other accounts can write into " + data.string() + " (mode 0777)";
         }},
        {"settings.json a link to a file outside", "linked", 0700,
         [&theirs](const std::filesystem::path& data) {
             std::filesystem::create_symlink(theirs, data / "settings.json");
         },
         [&theirs](const std::filesystem::path& data) {
             return (data / "settings.json").string() + " is a link out of the data folder (to " +
                    theirs.string() + ")";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = dataRoot.path() / c.folder;
        std::filesystem::create_directories(data / "group");
        std::filesystem::copy_file(platform::DataRoot::keychainFile(), data / "keychain.json");
        std::filesystem::copy_file(platform::DataRoot::groupSettingsFile(), data / "group" / "settings.json");
        c.put(data);
        // The mode is set after the entries are written, so the 0777 folder becomes writable by
        // others only once its contents exist.
        ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);
        // Snapshots of the folder and of the server's request count. The refused run must change
        // neither.
        const auto before = folderState(data);
        const auto asked = server.requests().size();

        VoiceRun refused;
        startVoice({"--data-dir", data.string(), "--song", "One"}, refused, true);
        ASSERT_TRUE(platform::MainQueue::runUntil([&] { return refused.exited; }, 60s));
        // A refused folder ends with status 6 and exactly one error line, with nothing on standard
        // output.
        EXPECT_EQ(refused.status, 6);
        EXPECT_EQ(refused.read(refused.errors),
                  "quro-voice: the data folder " + data.string() + " is not used: " + c.why(data) + ".\n");
        EXPECT_EQ(refused.read(refused.output), "");
        EXPECT_EQ(server.requests().size(), asked);
        EXPECT_EQ(folderState(data), before);
    }
}

// quro-voice without a hand-over: no application in this process; the bus (without a Secret
// Service) only makes the child read the keychain file this process wrote.
class VoiceMemoryTest : public ConnectionManagerTesting {
protected:
    // Same bus and sign-in as VoiceHandoffTest, but no application registers here, and the runs
    // below pass --no-handoff.
    VoiceMemoryTest() {
        environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        addVoiceLibraryRoutes(server);
        storeCredentials(credentialsText({serverJson("srv-1", std::string("voice-token"),
                                                     {{"LocalAddress", server.baseUrl()}, {"UserId", "user-1"}})}));
    }

    PrivateBus bus{dataRoot.path() / "bus", {}};
    ScopedEnvironment environment;
    FakeQuroServer server;
};

// A hostile server's search reply that inflates to 2 GiB: quro-voice tells it as too large and
// its memory stays within the session's ceiling of its resting size.
TEST_F(VoiceMemoryTest, ASearchReplyInflatingWithoutEndIsToldAsTooLargeWithMemoryBounded) {
    // kMiB is 1048576, so 2048 * kMiB is 2147483648 bytes and 256 * kMiB is 268435456.
    constexpr std::uint64_t kMiB = 1 << 20;
    const std::vector<std::string> arguments{"--data-dir", dataRoot.path().string(), "--no-handoff", "--song", "One"};
    // A run against the normal routes comes first, to give the resting peak that the inflated run
    // is measured against.
    const auto resting = runVoiceMeasured(arguments);
    ASSERT_EQ(resting.status, 0) << resting.errors;

    // The reply is gzip of 2 GiB of zeros: small on the wire, but 2 GiB once inflated.
    server.route("GET", kVoiceItemsPath, gzipReply(gzipOfZeros(2048 * kMiB)));
    const auto inflated = runVoiceMeasured(arguments);
    EXPECT_EQ(inflated.status, 1);
    EXPECT_THAT(inflated.errors, ::testing::EndsWith("\nquro-voice: the server's answer is no reply: The reply is too large.\n"));
    // The bound is checked only when kResidentSizeIsTheProgramsOwn is true. For example, with a 60
    // MiB resting peak, the inflated run must stay under 316 MiB.
    if (kResidentSizeIsTheProgramsOwn) {
        EXPECT_LT(inflated.peakResidentBytes, resting.peakResidentBytes + 256 * kMiB)
            << "resting " << resting.peakResidentBytes / kMiB << " MiB, inflated " << inflated.peakResidentBytes / kMiB << " MiB";
    }
}

} // namespace
} // namespace quro::testing
