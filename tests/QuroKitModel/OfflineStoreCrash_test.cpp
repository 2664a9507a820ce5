/*
 * Checks that a store save killed in the middle of writing leaves the SQLite file intact and
 * holding either all of that save's rows or none of them. For each kill point, the parent saves a
 * small baseline, then forks a child that adds many more items and saves them in one call. The
 * parent polls the "-wal" file until it has grown by the kill point's byte count and then sends
 * SIGKILL. Afterwards it runs SQLite's integrity check on the file and reopens it through the
 * controller to count the items that survived.
 */
#include "QuroKitModel/OfflineDataController.h"
#include "platform/MainQueue.h"
#include "platform/SqliteDatabase.h"
#include "support/OfflineStoreTesting.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quro {
namespace {

using testing::kServerId;
using testing::TestDataRoot;

// Rows written by the baseline save, with ids item-0 to item-9; the child's ids start here, so the
// two saves never share an id.
constexpr int savedBefore = 10;
// Items in the killed save, ids item-10 to item-1509, so a complete save leaves 1510 rows.
constexpr int crashingSave = 1500;

/// Inserts `count` full items (every field set) with their LocalItems, ids from `first` on.
void addFullItems(OfflineDataController& controller, int first, int count) {
    // The fixture text is read once; each decode below builds a fresh item from it, and only the
    // id and server id are then overwritten.
    const auto fixture = testing::readModelFixture("BaseItemDto_all_keys.json");
    auto decoder = controller.makeDecoder();
    for (int i = first; i < first + count; ++i) {
        auto item = json::decode<std::shared_ptr<BaseItemDto>>(fixture, decoder.options);
        item->Id = "item-" + std::to_string(i);
        item->ServerId = kServerId;
        auto localItem = controller.newLocalItem();
        localItem->setItemId(item->Id);
        localItem->setServerId(kServerId);
        localItem->setStatus(SyncJobStatus::Completed);
        localItem->setLocalPath("media/" + item->Id);
        localItem->setItem(item);
    }
}

/// The child: one large save of the store, which the parent kills while it writes.
[[noreturn]] void saveInChild(const std::filesystem::path& file) {
    // The forked child marks its own thread as the main thread before it builds a controller.
    platform::MainQueue::markMainThread();
    OfflineDataController controller(file);
    addFullItems(controller, savedBefore, crashingSave);
    controller.saveContext();
    // _exit skips atexit handlers and stdio flushing, so the child never runs the test framework's
    // inherited shutdown work.
    _exit(0);
}

std::uintmax_t sizeOf(const std::filesystem::path& file) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(file, ignored);
    // A missing file counts as size 0, so polling works before the child has created the WAL.
    return ignored ? 0 : size;
}

TEST(OfflineStoreCrash, AKilledSaveLeavesAllOrNoneOfItsRows) {
    // Kill points: how much of the save the write-ahead log must hold before the kill.
    for (const std::uintmax_t walBytes : {std::uintmax_t(64) << 10, std::uintmax_t(1) << 20}) {
        TestDataRoot root;
        const auto file = root.path() / "Quro.sqlite";
        {
            OfflineDataController before(file);
            addFullItems(before, 0, savedBefore);
            before.saveContext();
        }
        // SQLite keeps its write-ahead log beside the database under the same path plus "-wal".
        const auto wal = std::filesystem::path(file.string() + "-wal");
        // Measured after the baseline save, so only the child's writes count towards the kill
        // point.
        const auto walAtStart = sizeOf(wal);

        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0)
            saveInChild(file);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        bool exited = false;
        // The loop ends when the child exits, when the WAL reaches the kill point, or after 60
        // seconds; with the 64 KiB point it stops once the WAL is 65536 bytes past walAtStart.
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(child, &status, WNOHANG) == child) {
                exited = true;
                break;
            }
            if (sizeOf(wal) >= walAtStart + walBytes)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // A child that already exited is not signalled; its status then fails the WIFSIGNALED
        // check below with the kill point in the message.
        if (!exited) {
            kill(child, SIGKILL);
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        EXPECT_TRUE(WIFSIGNALED(status)) << "the save ended before the kill at " << walBytes << " bytes";

        // The integrity check runs on a raw connection before any controller reopens the file.
        platform::SqliteDatabase check(file);
        auto integrity = check.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(integrity.step());
        EXPECT_EQ(integrity.columnText(0), "ok");

        OfflineDataController after(file);
        ASSERT_TRUE(after.managedObjectContext()->hasStore());
        const auto ids = after.getItemIds(kServerId, {SyncJobStatus::Completed});
        // Only 10 (the save was lost) or 1510 (the save was kept) pass; any count in between would
        // mean a partial save.
        EXPECT_TRUE(ids.size() == savedBefore || ids.size() == savedBefore + crashingSave) << ids.size();
        EXPECT_EQ(after.getItemTypes(kServerId).size(), 1u);
        // The baseline's first item must survive with its nested data, which the all-keys fixture
        // fills, including MediaSources.
        auto first = after.getLocalItem(kServerId, "item-0");
        ASSERT_NE(first, nullptr);
        ASSERT_NE(first->item(), nullptr);
        EXPECT_TRUE(first->item()->MediaSources.has_value());
    }
}

} // namespace
} // namespace quro
