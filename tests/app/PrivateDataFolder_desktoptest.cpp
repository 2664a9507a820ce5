// The data folder is the user's alone: started by a desktop whose file-creation mask lets everyone
// read (022), the application signs in as a person does (typing into its page) and nothing it or
// its web engine leaves in the data folder grants group or other anything; a folder left readable
// to others is closed at the next start.
#include "app/DesktopApplication.h"
#include "platform/MainQueue.h"
#include "support/FakeMediaLibrary.h"
#include "support/FakeQuroServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quro {
namespace {

namespace fs = std::filesystem;
using platform::MainQueue;
using testing::output;
using testing::RunningApplication;
using testing::WindowManager;

/// Every entry below `root` (the root too) that grants group or other any bit, with its mode;
/// links are not followed.
std::vector<std::string> openEntries(const fs::path& root) {
    std::vector<std::string> open;
    auto note = [&](const fs::path& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || (info.st_mode & 077) == 0)
            return;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        open.push_back(path.lexically_relative(root).string() + " " + mode);
    };
    note(root);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        note(entry.path());
    return open;
}

/// Every file below `root` whose bytes hold the ASCII `text`, in UTF-8 or (as the web engine
/// keeps local storage) UTF-16.
std::vector<fs::path> filesHolding(const fs::path& root, const std::string& text) {
    std::string wide;
    for (const char c : text)
        wide += std::string{c, '\0'};
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        const auto bytes = testing::fileBytes(entry.path());
        if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
}

using PrivateDataFolderTest = testing::DesktopTest<>;

TEST_F(PrivateDataFolderTest, NothingASignedInStartLeavesInTheDataFolderIsOpenToOthersAndAnOpenedOneIsClosed) {
    testing::FakeQuroServer server;
    testing::FakeMediaLibrary library(server);
    WindowManager windowManager;
    ASSERT_TRUE(windowManager.manages(testing::kTimeout));
    {
        RunningApplication application(root.path(), {}, 022);
        ASSERT_TRUE(application.started());
        const auto window = application.window();
        ASSERT_TRUE(window) << application.standardError();
        ASSERT_TRUE(application.offersCarScreen()) << application.standardError();
        ASSERT_TRUE(testing::signIn(*window, server, library)) << application.standardError();
        const auto data = application.dataFolder();
        EXPECT_TRUE(MainQueue::runUntil(
            [&] { return !filesHolding(data / "webkit", testing::FakeMediaLibrary::kAccessToken).empty(); },
            testing::kTimeout))
            << "the web view's storage holds the token";
        ASSERT_TRUE(testing::closeThroughWindowManager(*window)) << application.written();
        ASSERT_TRUE(application.waitForEnd()) << "still running\n" << application.written();
        EXPECT_EQ(application.status(), 0) << application.standardError();
        EXPECT_EQ(openEntries(data), std::vector<std::string>{});
    }

    // Left readable to others, as an earlier version made it under the desktop's mask (022):
    // closed at the next start. (One that others may write into is refused instead.)
    const auto data = root.path() / "data";
    for (const auto& entry : fs::recursive_directory_iterator(data))
        if (!entry.is_symlink())
            fs::permissions(entry.path(),
                            entry.is_directory() ? fs::perms::group_read | fs::perms::group_exec |
                                                       fs::perms::others_read | fs::perms::others_exec
                                                 : fs::perms::group_read | fs::perms::others_read,
                            fs::perm_options::add);
    fs::permissions(data, fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    ASSERT_FALSE(openEntries(data).empty());
    RunningApplication again(root.path(), {"--exit-after-load"}, 022);
    ASSERT_TRUE(again.waitForEnd()) << "still running\n" << again.written();
    EXPECT_EQ(again.status(), 0) << again.standardError();
    EXPECT_EQ(openEntries(data), std::vector<std::string>{});
}

} // namespace
} // namespace quro
