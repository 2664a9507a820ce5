// A data folder that another account owns or could have written into is refused before anything
// in it is read or made: the application says which folder and why on standard error and in a
// dialog (which the session's signal closes), `--check` says the same, and the folder stays as it
// was, with what the other account put there. The other account is nobody; only root can make
// its files, as CI runs the tests.
#include "app/DesktopApplication.h"
#include "platform/MainQueue.h"
#include "support/FileBytes.h"
#include "support/ForeignAccountSocket.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quro {
namespace {

namespace fs = std::filesystem;
using testing::RunningApplication;

void makeFolder(const fs::path& path, mode_t mode, uid_t owner) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

void makeFile(const fs::path& path, const std::string& bytes, mode_t mode, uid_t owner) {
    testing::writeFileBytes(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

// Settings another account plants: camera uploads of the whole home folder.
const std::string kPlantedSettings = R"({"photoLibraryRoot":"/root","cameraUploadServers":["f4ce5e2v3r"]})";

struct ForeignFolder {
    const char* name;
    /// Makes the data folder `data` in the test's folder `base`, which is ours.
    std::function<void(const fs::path& base, const fs::path& data)> make;
    /// The folder the message names, below `base`, and why it is refused.
    const char* named;
    const char* why;
};

void PrintTo(const ForeignFolder& folder, std::ostream* out) { *out << folder.name; }

const ForeignFolder kForeignFolders[] = {
    {"MadeByAnotherAccount",
     [](const fs::path&, const fs::path& data) {
         makeFolder(data, 0777, testing::kOtherAccount);
         makeFile(data / "settings.json", kPlantedSettings, 0666, testing::kOtherAccount);
     },
     "data", "belongs to another account (nobody)"},
    {"OpenToOthersForWriting",
     [](const fs::path&, const fs::path& data) {
         makeFolder(data, 0773, ::geteuid());
         makeFile(data / "settings.json", kPlantedSettings, 0600, testing::kOtherAccount);
     },
     "data", "other accounts can write into ${folder} (mode 0773)"},
    {"InAFolderOthersCanWriteInto",
     [](const fs::path& base, const fs::path& data) {
         ASSERT_EQ(::chmod(base.c_str(), 0777), 0);
         makeFolder(data, 0700, ::geteuid());
     },
     "", "other accounts can write into ${folder} (mode 0777)"},
    {"HoldingAFolderOthersCanWriteInto",
     [](const fs::path&, const fs::path& data) {
         makeFolder(data, 0700, ::geteuid());
         makeFolder(data / "Documents", 0777, ::geteuid());
     },
     "data/Documents", "other accounts can write into ${folder} (mode 0777)"},
    {"HoldingAFileOfAnotherAccount",
     [](const fs::path&, const fs::path& data) {
         makeFolder(data, 0700, ::geteuid());
         makeFile(data / "settings.json", kPlantedSettings, 0600, testing::kOtherAccount);
     },
     "data/settings.json", "${folder} belongs to another account (nobody)"},
};

/// `why` with the folder it names.
std::string expectedWhy(const ForeignFolder& folder, const fs::path& base) {
    const auto named = (base / folder.named).lexically_normal().string();
    std::string why = folder.why;
    if (const auto at = why.find("${folder}"); at != std::string::npos)
        why.replace(at, 9, named.ends_with('/') ? named.substr(0, named.size() - 1) : named);
    else
        why = named + " " + why;
    return why;
}

using ForeignDataFolderTest = testing::DesktopTest<::testing::TestWithParam<ForeignFolder>>;

TEST_P(ForeignDataFolderTest, IsRefusedUntouchedWithTheFolderAndWhyInTheWindowAndOnStandardError) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make another account's files";
    const auto& folder = GetParam();
    const auto base = root.path();
    const auto data = base / "data";
    folder.make(base, data);
    if (HasFatalFailure())
        return;
    const auto before = testing::folderState(data);
    const auto said = "quro: cannot start: The data folder " + data.string() + " is not used: " +
                      expectedWhy(folder, base) + ".\n";

    {
        RunningApplication application(base, {});
        ASSERT_TRUE(application.started());
        // The dialog that says so, the application's only window.
        ASSERT_TRUE(application.window()) << application.written();
        application.signalItsGroup(SIGTERM);
        ASSERT_TRUE(application.waitForEnd()) << "still running\n" << application.written();
        EXPECT_EQ(application.status(), 1);
        EXPECT_NE(application.standardError().find(said), std::string::npos)
            << "expected: " << said << application.standardError();
    }
    {
        RunningApplication checking(base, {"--check"});
        ASSERT_TRUE(checking.waitForEnd()) << "still running\n" << checking.written();
        EXPECT_EQ(checking.status(), 1);
        EXPECT_NE(checking.standardError().find(said), std::string::npos)
            << "expected: " << said << checking.standardError();
    }
    EXPECT_EQ(testing::folderState(data), before);
}

INSTANTIATE_TEST_SUITE_P(Folders, ForeignDataFolderTest, ::testing::ValuesIn(kForeignFolders),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quro
