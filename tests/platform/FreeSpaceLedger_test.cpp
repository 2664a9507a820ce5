// The free space downloads share on one file system: what one writer took counts for the others
// before the disk shows it, and room booked by one is kept clear of the others until it lets it go.
// The disk is an 8 MiB tmpfs in a mount namespace of the test's own, with 4 MiB kept free.
#include "platform/FreeSpaceLedger.h"

#include "support/PrivateTmpfs.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quro::platform {
namespace {

using testing::PrivateTmpfs;
using testing::TestDataRoot;
using Verdict = FreeSpaceLedger::Verdict;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kDisk = 8 * kMiB;
constexpr std::uint64_t kReserve = 4 * kMiB;

TEST(FreeSpaceLedger, BytesOneWriterTookCountForTheOthersBeforeTheDiskShowsThem) {
    TestDataRoot root;
    const PrivateTmpfs disk(root.path(), kDisk);
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here: " << disk.why();
    auto ledger = FreeSpaceLedger::of(root.path());
    ASSERT_TRUE(ledger);
    EXPECT_EQ(FreeSpaceLedger::of(root.path()), ledger) << "writers on one disk keep apart accounts";
    FreeSpaceLedger::Writer first(ledger, kReserve, 0, [] {});
    FreeSpaceLedger::Writer second(ledger, kReserve, 0, [] {});
    ASSERT_EQ(first.start(), Verdict::fits);
    ASSERT_EQ(second.start(), Verdict::fits);

    // Nothing reaches the disk: only the ledger knows of the 3 MiB.
    EXPECT_EQ(first.take(3 * kMiB), Verdict::fits);
    EXPECT_EQ(second.take(kMiB), Verdict::noRoom) << "the other writer's bytes were not counted";
    EXPECT_EQ(second.take(kMiB / 2), Verdict::fits);
}

TEST(FreeSpaceLedger, RoomOneWriterBookedIsKeptFromTheOthersUntilItLetsItGo) {
    TestDataRoot root;
    const PrivateTmpfs disk(root.path(), kDisk);
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here: " << disk.why();
    auto ledger = FreeSpaceLedger::of(root.path());
    ASSERT_TRUE(ledger);
    std::atomic<int> secondWoken{0};
    std::atomic<int> thirdWoken{0};
    FreeSpaceLedger::Writer first(ledger, kReserve, 0, [] {});
    FreeSpaceLedger::Writer second(ledger, kReserve, 0, [&] { ++secondWoken; });
    FreeSpaceLedger::Writer third(ledger, kReserve, 0, [&] { ++thirdWoken; });

    ASSERT_EQ(first.book(3 * kMiB), Verdict::fits);
    EXPECT_EQ(second.book(2 * kMiB), Verdict::waitForOthers);
    EXPECT_EQ(third.book(5 * kMiB), Verdict::noRoom) << "a body that never fits was told to wait";
    EXPECT_EQ(second.start(), Verdict::fits) << "the room beyond the booking was kept too";
    // The writer's own booking never stops it.
    EXPECT_EQ(first.take(2 * kMiB), Verdict::fits);
    EXPECT_EQ(secondWoken, 0);

    first.release();
    EXPECT_EQ(secondWoken, 1) << "the waiting writer was not called when room was let go";
    EXPECT_EQ(thirdWoken, 0);
    EXPECT_EQ(second.book(2 * kMiB - 8192), Verdict::fits);
}

} // namespace
} // namespace quro::platform
