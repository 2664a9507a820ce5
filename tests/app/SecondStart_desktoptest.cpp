// A second start with the data folder of a running application, as the desktop makes one (the
// launcher clicked again, a "quro:" link, a quick action of the desktop entry), hands over what it
// was given and leaves the folder to the running one: a download under way there lands whole.
// Where it cannot hand over (the running one stopped with Ctrl-Z, no session bus, another
// environment) it says at once that Quro already runs with the folder, and touches nothing there.
#include "app/DesktopApplication.h"
#include "platform/MainQueue.h"
#include "support/FakeMediaLibrary.h"
#include "support/FakeQuroServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quro {
namespace {

namespace fs = std::filesystem;
using platform::MainQueue;
using testing::output;
using testing::RunningApplication;
using testing::WindowManager;

/// The value `quro --check` reports for `label` ("device id" say) with the data folder `folder`.
std::optional<std::string> checkReports(const fs::path& folder, const std::string& label) {
    const auto report = output({RunningApplication::program(), "--data-dir", folder.string(), "--check"});
    if (!report)
        return std::nullopt;
    const auto at = report->find("  " + label + " ");
    if (at == std::string::npos)
        return std::nullopt;
    const auto start = report->find_first_not_of(' ', at + 2 + label.size());
    return report->substr(start, report->find('\n', start) - start);
}

/// How many requests `server` had for a path that ends in `suffix`.
std::size_t requestsEndingIn(const testing::FakeQuroServer& server, const std::string& suffix) {
    std::size_t count = 0;
    for (const auto& request : server.requests())
        if (request.path.ends_with(suffix))
            ++count;
    return count;
}

/// The regular files below `folder`.
std::vector<fs::path> filesBelow(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator each(folder, error), end; !error && each != end; each.increment(error))
        if (each->is_regular_file(error))
            found.push_back(each->path());
    return found;
}

/// Writes 3 MiB of random bytes to `media` and gives them back: a stretch written twice or left
/// as zeros shows in what lands.
std::string writeRandomMovie(const fs::path& media, unsigned seed) {
    std::string served(3 << 20, '\0');
    std::mt19937 random(seed);
    for (auto& byte : served)
        byte = static_cast<char>(random());
    testing::writeFileBytes(media, served);
    return served;
}

using SecondStartTest = testing::DesktopTest<>;

TEST_F(SecondStartTest, LeavesTheRunningDownloadAloneWhichLandsWithTheServedBytes) {
    const auto media = root.path() / "movie.bin";
    const auto served = writeRandomMovie(media, 7);
    testing::FakeQuroServer server;
    testing::FakeMediaLibrary::Options options;
    options.mediaFile = media;
    options.syncBytesPerSecond = 192 << 10;
    testing::FakeMediaLibrary library(server, options);

    // The server has the movie ready for this data folder's device.
    const auto data = root.path() / "data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    const auto deviceId = checkReports(data, "device id");
    ASSERT_TRUE(deviceId);
    ASSERT_TRUE(output({"curl", "-sSf", "--noproxy", "*", "-H", "Content-Type: application/json", "--data",
                        R"({"TargetId":")" + *deviceId + R"(","ItemIds":["movie-1"]})",
                        server.baseUrl() + "/quro/Sync/Jobs?api_key=" + testing::FakeMediaLibrary::kAccessToken}));

    WindowManager windowManager;
    ASSERT_TRUE(windowManager.manages(testing::kTimeout));
    {
        RunningApplication signingIn(root.path(), {});
        const auto window = signingIn.window();
        ASSERT_TRUE(window) << signingIn.standardError();
        ASSERT_TRUE(signingIn.offersCarScreen()) << signingIn.standardError();
        ASSERT_TRUE(testing::signIn(*window, server, library)) << signingIn.standardError();
        signingIn.sendSignal(SIGTERM);
        ASSERT_TRUE(signingIn.waitForEnd()) << "still running\n" << signingIn.written();
    }
    // Started again, it syncs: the movie downloads, slowly.
    RunningApplication application(root.path(), {});
    ASSERT_TRUE(application.started());
    const std::string file = "/File";
    ASSERT_TRUE(MainQueue::runUntil([&] { return requestsEndingIn(server, file) > 0; }, testing::kTimeout))
        << "the download never started\n" << application.standardError();

    const std::vector<std::vector<std::string>> secondStarts = {
        {},
        {"quro://items?itemid=movie-1&serverid=" + library.options().serverId},
        {"--shortcut", "downloads"},
    };
    for (const auto& arguments : secondStarts) {
        std::vector<std::string> command{RunningApplication::program(), "--data-dir", data.string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        EXPECT_TRUE(output(command)) << command.back();
    }
    ASSERT_EQ(requestsEndingIn(server, "/Transferred"), 0u) << "the download ended before the second starts";

    ASSERT_TRUE(MainQueue::runUntil([&] { return requestsEndingIn(server, "/Transferred") > 0 || application.ended(); },
                                    testing::kTimeout))
        << "the download never landed\n" << application.standardError();
    EXPECT_EQ(requestsEndingIn(server, file), 1u) << "the file was asked for again";
    std::vector<fs::path> landed;
    for (const auto& path : filesBelow(data / "Documents"))
        if (fs::file_size(path) == served.size())
            landed.push_back(path);
    ASSERT_EQ(landed.size(), 1u) << application.standardError();
    EXPECT_TRUE(testing::fileBytes(landed.front()) == served) << landed.front() << " differs from what was served";

    application.sendSignal(SIGTERM);
    ASSERT_TRUE(application.waitForEnd()) << "still running\n" << application.written();
    EXPECT_EQ(application.status(), 0) << application.standardError();
}

/// Signs in with `data` through `server`, which has `served` ready for the folder's device, and
/// starts the application again, which syncs: answers it once the download has started.
std::unique_ptr<RunningApplication> downloading(const fs::path& folder, const fs::path& data,
                                                testing::FakeQuroServer& server, testing::FakeMediaLibrary& library) {
    const auto deviceId = checkReports(data, "device id");
    EXPECT_TRUE(deviceId);
    if (!deviceId)
        return nullptr;
    EXPECT_TRUE(output({"curl", "-sSf", "--noproxy", "*", "-H", "Content-Type: application/json", "--data",
                        R"({"TargetId":")" + *deviceId + R"(","ItemIds":["movie-1"]})",
                        server.baseUrl() + "/quro/Sync/Jobs?api_key=" + testing::FakeMediaLibrary::kAccessToken}));
    {
        RunningApplication signingIn(folder, {});
        const auto window = signingIn.window();
        EXPECT_TRUE(window) << signingIn.standardError();
        if (!window || !testing::signIn(*window, server, library))
            return nullptr;
        signingIn.sendSignal(SIGTERM);
        EXPECT_TRUE(signingIn.waitForEnd()) << "still running\n" << signingIn.written();
    }
    auto application = std::make_unique<RunningApplication>(folder, std::vector<std::string>{});
    if (!MainQueue::runUntil([&] { return requestsEndingIn(server, "/File") > 0; }, testing::kTimeout)) {
        ADD_FAILURE() << "the download never started\n" << application->standardError();
        return nullptr;
    }
    return application;
}

TEST_F(SecondStartTest, FindingTheFolderHeldWithoutAnAnswerSaysQuroRunsAndTouchesNothingAndTheDownloadLands) {
    const auto media = root.path() / "movie.bin";
    const auto served = writeRandomMovie(media, 11);
    testing::FakeQuroServer server;
    testing::FakeMediaLibrary::Options options;
    options.mediaFile = media;
    options.syncBytesPerSecond = 128 << 10;
    testing::FakeMediaLibrary library(server, options);
    const auto data = root.path() / "data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    WindowManager windowManager;
    ASSERT_TRUE(windowManager.manages(testing::kTimeout));
    const auto application = downloading(root.path(), data, server, library);
    ASSERT_TRUE(application);

    const auto said = "quro: cannot start: Quro already runs with the data folder " + data.string() + ".\n";
    const auto elsewhere = root.path() / "elsewhere";
    struct SecondStart {
        const char* name;
        std::vector<std::string> arguments;
        testing::Launch launch;
        /// Whether it says so in a dialog too.
        bool dialog;
    };
    const testing::Launch withoutBus{"without-bus",
                                     {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_DATA_HOME", elsewhere.string()}}};
    const SecondStart secondStarts[] = {
        {"from the launcher", {}, {"launcher", {}}, true},
        {"without a session bus, with another data home", {}, withoutBus, true},
        {"asked for a check", {"--check"}, {"check", {}}, false},
    };
    const auto startsAndSays = [&](const SecondStart& start) {
        RunningApplication second(root.path(), start.arguments, 022, start.launch);
        ASSERT_TRUE(second.started());
        ASSERT_TRUE(MainQueue::runUntil(
            [&] { return second.ended() || second.standardError().find(said) != std::string::npos; },
            testing::kTimeout));
        EXPECT_NE(second.standardError().find(said), std::string::npos)
            << "expected: " << said << second.written();
        if (start.dialog) {
            EXPECT_TRUE(second.window(true)) << "no dialog says so\n" << second.written();
            second.signalItsGroup(SIGTERM);
        }
        ASSERT_TRUE(second.waitForEnd()) << "still running\n" << second.written();
        EXPECT_EQ(second.status(), 1);
    };

    // Stopped, as Ctrl-Z leaves it in a terminal: it can neither answer nor use the folder.
    application->signalItsGroup(SIGSTOP);
    ASSERT_TRUE(MainQueue::runUntil([&] { return application->groupStopped(); }, testing::kTimeout));
    const auto before = testing::folderState(data);
    for (const auto& start : secondStarts) {
        SCOPED_TRACE(start.name);
        startsAndSays(start);
        EXPECT_EQ(testing::folderState(data), before) << "the second start changed the data folder";
    }
    EXPECT_FALSE(fs::exists(elsewhere)) << "the second start made its own data home";
    application->signalItsGroup(SIGCONT);

    // Running again, downloading: a start without a bus is turned away all the same.
    ASSERT_EQ(requestsEndingIn(server, "/Transferred"), 0u) << "the download ended before the second starts";
    startsAndSays(secondStarts[1]);

    ASSERT_TRUE(MainQueue::runUntil([&] { return requestsEndingIn(server, "/Transferred") > 0 || application->ended(); },
                                    testing::kTimeout))
        << "the download never landed\n" << application->standardError();
    EXPECT_EQ(requestsEndingIn(server, "/File"), 1u) << "the file was asked for again";
    std::vector<fs::path> landed;
    for (const auto& path : filesBelow(data / "Documents"))
        if (fs::file_size(path) == served.size())
            landed.push_back(path);
    ASSERT_EQ(landed.size(), 1u) << application->standardError();
    EXPECT_TRUE(testing::fileBytes(landed.front()) == served) << landed.front() << " differs from what was served";
    application->sendSignal(SIGTERM);
    ASSERT_TRUE(application->waitForEnd()) << "still running\n" << application->written();
    EXPECT_EQ(application->status(), 0) << application->standardError();
}

} // namespace
} // namespace quro
