// A second start with the data folder of a running application, as the desktop makes one (the
// launcher clicked again, a "quro:" link, a quick action of the desktop entry), hands over what it
// was given and leaves the folder to the running one: a download under way there lands whole.
#include "app/DesktopApplication.h"
#include "platform/MainQueue.h"
#include "support/FakeMediaLibrary.h"
#include "support/FakeQuroServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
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

using SecondStartTest = testing::DesktopTest<>;

TEST_F(SecondStartTest, LeavesTheRunningDownloadAloneWhichLandsWithTheServedBytes) {
    // Random bytes, so that a stretch written twice or left as zeros shows.
    std::string served(3 << 20, '\0');
    std::mt19937 random(7);
    for (auto& byte : served)
        byte = static_cast<char>(random());
    const auto media = root.path() / "movie.bin";
    testing::writeFileBytes(media, served);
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

} // namespace
} // namespace quro
