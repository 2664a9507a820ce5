/*
 * Tests writeFileAtomically and moveFileIntoPlace by installing a sync observer that records, at
 * each flush, what the flushed path holds and what the final name holds at that moment. The
 * fixture's constructor makes the folder and registers the observer, and its destructor clears it.
 * Each test then checks the order the helpers keep: the new bytes are flushed whole while the
 * final name still shows the old bytes, and the folder is flushed once the final name already
 * shows the new ones. Failing calls are checked to leave the destination as it was and nothing
 * extra in the folder.
 */
#include "platform/AtomicFile.h"

#include "support/FileBytes.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <vector>

namespace quro::platform {
namespace {

namespace fs = std::filesystem;

// Writes with a plain stream rather than the helpers under test, so set-up files reach the
// observer through no flush of their own.
void writePlain(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

/// What was on disk at each flush the helpers made.
struct Flush {
    fs::path path;
    bool isFolder;
    /// The flushed file's bytes (empty for a folder).
    std::string flushedContents;
    /// What the final name held at that moment.
    std::string atDestination;
};

class AtomicFileTest : public ::testing::Test {
protected:
    AtomicFileTest() {
        fs::create_directories(folder);
        // The observer appends under the same mutex the checks lock before reading flushes.
        setSyncObserverForTesting([this](const fs::path& path) {
            std::lock_guard lock(mutex);
            const bool isFolder = fs::is_directory(path);
            // A folder has no bytes of its own, so flushedContents stays empty for it; reading the
            // destination at every flush is what shows whether the rename had already happened.
            flushes.push_back({path, isFolder, isFolder ? std::string() : testing::fileBytes(path), testing::fileBytes(destination)});
        });
    }
    // Clears the observer so it cannot outlive the fixture whose this it captured.
    ~AtomicFileTest() override { setSyncObserverForTesting({}); }

    /// The one file flush and the folder flush after it, each checked against what it must see.
    void expectFileThenFolderFlushed(const std::string& before, const std::string& after) {
        std::lock_guard lock(mutex);
        // An ASSERT rather than an EXPECT, so flushes[1] below is never read when fewer than two
        // flushes were seen.
        ASSERT_EQ(flushes.size(), 2u);
        EXPECT_FALSE(flushes[0].isFolder);
        EXPECT_EQ(flushes[0].flushedContents, after) << "the new bytes were not whole when flushed";
        // If the file were flushed after the rename, the final name would already show the new
        // bytes here.
        EXPECT_EQ(flushes[0].atDestination, before) << "the file was flushed only after it took the final name";
        EXPECT_TRUE(flushes[1].isFolder);
        EXPECT_EQ(flushes[1].path, folder);
        // At the folder flush the final name must already hold the new bytes, which places that
        // flush after the rename.
        EXPECT_EQ(flushes[1].atDestination, after) << "the folder was flushed before the rename";
    }

    std::vector<std::string> namesInFolder() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        return names;
    }

    testing::TestDataRoot root;
    fs::path folder = root.path() / "files";
    fs::path destination = folder / "target.bin";
    std::mutex mutex;
    std::vector<Flush> flushes;
};

TEST_F(AtomicFileTest, AWrittenFileIsFlushedBeforeItTakesItsNameAndItsFolderAfter) {
    writePlain(destination, "old");
    // With the umask at zero nothing is masked away, so the owner-only mode checked below must
    // come from the helper itself.
    const auto oldMask = ::umask(0);
    const auto error = writeFileAtomically(destination, "new contents");
    ::umask(oldMask);

    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(testing::fileBytes(destination), "new contents");
    EXPECT_EQ(fs::status(destination).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Only the final name is left, so no temporary file beside it survived the write.
    EXPECT_EQ(namesInFolder(), std::vector<std::string>{"target.bin"}) << "a temporary file was left";
    expectFileThenFolderFlushed("old", "new contents");
}

TEST_F(AtomicFileTest, AMovedFileIsFlushedBeforeTheRenameAndItsFolderAfter) {
    writePlain(destination, "old");
    const auto source = root.path() / "finished.part";
    writePlain(source, "downloaded body");

    const auto error = moveFileIntoPlace(source, destination);

    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(testing::fileBytes(destination), "downloaded body");
    // The source no longer exists, so it was moved rather than copied.
    EXPECT_FALSE(fs::exists(source));
    expectFileThenFolderFlushed("old", "downloaded body");
}

TEST_F(AtomicFileTest, FailuresLeaveTheDestinationAndNoTemporaryFile) {
    writePlain(destination, "old");
    // Three failing calls follow: a missing source, a destination in a missing folder, and a
    // destination that is a folder; each must answer an error.
    EXPECT_TRUE(moveFileIntoPlace(root.path() / "missing", destination));
    EXPECT_TRUE(writeFileAtomically(folder / "no-such-folder" / "x", "text"));
    fs::create_directory(folder / "a-folder");
    writePlain(root.path() / "body", "body");
    EXPECT_TRUE(moveFileIntoPlace(root.path() / "body", folder / "a-folder"));
    EXPECT_EQ(testing::fileBytes(destination), "old");
    auto names = namesInFolder();
    std::sort(names.begin(), names.end());
    // Sorted because directory_iterator gives no order; only the entries made by the test are
    // there.
    EXPECT_EQ(names, (std::vector<std::string>{"a-folder", "target.bin"}));
}

TEST_F(AtomicFileTest, AMoveAcrossFileSystemsCopiesBesideTheDestinationFirst) {
    // /dev/shm is taken as a second file system; the test skips when either stat fails or both
    // paths share a device.
    const fs::path elsewhere = "/dev/shm";
    struct stat here {}, there {};
    if (::stat(folder.c_str(), &here) != 0 || ::stat(elsewhere.c_str(), &there) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system to move from";
    // The process id in the name keeps concurrent runs from using the same source file.
    const auto source = elsewhere / ("quro-atomic-" + std::to_string(::getpid()));
    writePlain(source, "copied body");
    writePlain(destination, "old");

    const auto error = moveFileIntoPlace(source, destination);
    std::error_code ignored;
    // The source lies outside root.path(), so it is removed here whatever the move did; a failed
    // removal is ignored.
    fs::remove(source, ignored);

    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(testing::fileBytes(destination), "copied body");
    EXPECT_EQ(namesInFolder(), std::vector<std::string>{"target.bin"});
    std::lock_guard lock(mutex);
    // Three flushes are expected here, one more than for a move on the same file system.
    ASSERT_EQ(flushes.size(), 3u); // the source, the copy beside the destination, the folder
    // The copy is made in the destination's folder, so the final rename stays on one file system.
    EXPECT_EQ(flushes[1].path.parent_path(), folder);
    EXPECT_EQ(flushes[1].flushedContents, "copied body");
    EXPECT_EQ(flushes[1].atDestination, "old");
    EXPECT_EQ(flushes[2].atDestination, "copied body");
}

} // namespace
} // namespace quro::platform
