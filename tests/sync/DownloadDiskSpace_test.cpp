// Media downloads on a disk that fills: a download is not started, and a running one stops, when it
// would leave less than the reserve free; it keeps its bytes, shows why in the page's Downloads,
// and goes on by range at the next sync pass once there is room. Downloads at once share the room:
// those that fit go on, and one that would not fit beside them waits for them instead of stopping
// them all. The disk is a small tmpfs in a mount namespace of the test's own.
#include "sync/DownloadManager.h"

#include "platform/BackgroundTaskStore.h"
#include "platform/DataRoot.h"
#include "platform/ManualScheduler.h"

#include "support/DownloadObservation.h"
#include "support/FakeMediaFile.h"
#include "support/FakeQuroServer.h"
#include "support/FileBytes.h"
#include "support/ItemDownload.h"
#include "support/PollUntil.h"
#include "support/PrivateTmpfs.h"
#include "support/RecordingPage.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace quro {
namespace {

namespace fs = std::filesystem;
using testing::FakeMediaFile;
using testing::FakeQuroServer;
using testing::ItemDownload;
using testing::kMiB;
using testing::kPath;
using testing::kSessionIdentifier;
using testing::kTarget;
using testing::itemStatesSentFor;
using testing::lastItemStateIs;
using testing::partialBytes;
using testing::PrivateTmpfs;
using testing::RecordingPage;
using testing::requestedOffsets;
using testing::TestDataRoot;

constexpr std::uint64_t kDisk = 24 * kMiB;
constexpr std::uint64_t kReserve = 4 * kMiB;
constexpr std::int64_t kSize = 8 * kMiB;
const std::string kNoSpace = "Not enough free space on the disk";

/// Another program's file that leaves `free` bytes free on the disk of `folder`.
void fillUntilFree(const fs::path& ballast, std::uint64_t free) {
    const auto available = fs::space(ballast.parent_path()).available;
    ASSERT_GT(available, free);
    std::ofstream out(ballast, std::ios::binary);
    const std::string block(64 << 10, '\x42');
    for (std::uint64_t left = available - free; left > 0;) {
        const auto count = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(count));
        left -= count;
    }
    out.close();
    ASSERT_TRUE(out) << "the ballast did not fit";
}

/// Bytes that no run of a test repeats by chance.
std::string mediaBytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

struct FillCase {
    const char* name;
    /// Left free by the other program while the body arrives.
    std::uint64_t free;
    /// The least the disk may have free once the download stopped.
    std::uint64_t lowest;
};

TEST(DownloadDiskSpace, ADownloadStoppedForWantOfSpaceKeepsItsBytesAndGoesOnByRangeOnceThereIsRoom) {
    constexpr std::int64_t kFirstPart = 2 * kMiB;
    const FillCase cases[] = {
        // Stopped at its next write, with what the other program wrote meanwhile.
        {"filled below the reserve", kReserve - 3 * kMiB / 2, kReserve - 3 * kMiB},
        // Goes on until the next write would take from the reserve, and no byte further.
        {"filled to a little above the reserve", kReserve + 3 * kMiB / 2, kReserve},
    };
    std::uint32_t seed = 7;
    for (const auto& fill : cases) {
        SCOPED_TRACE(fill.name);
        TestDataRoot root;
        const PrivateTmpfs disk(root.path(), kDisk);
        if (!disk.mounted())
            GTEST_SKIP() << "no small file system can be mounted here: " << disk.why();
        platform::ScopedManualScheduler clock;
        RecordingPage page;
        FakeQuroServer server;
        const auto media = mediaBytes(static_cast<std::size_t>(kSize), seed++);
        // Slow enough that the disk fills while the body arrives.
        server.route("GET", kPath,
                     testing::FakeReply(200, media).withContentType("video/x-matroska").withHeader("ETag", "\"v1\"").paced(2 * kMiB));

        ItemDownload download(page);
        download.manager->setFreeSpaceReserve(kReserve);
        download.start(server.baseUrl() + kPath, kTarget);
        ASSERT_TRUE(testing::pollUntil([] { return partialBytes() >= kFirstPart; }));
        // Something else fills the disk while the body arrives.
        const auto ballast = root.path() / "ballast";
        fillUntilFree(ballast, fill.free);

        ASSERT_TRUE(testing::pollUntil([&] { return lastItemStateIs(page, "failed", kNoSpace); }));
        EXPECT_FALSE(download.movesWithoutASyncPass(clock.scheduler())) << "the download did not wait for room";
        const auto kept = partialBytes();
        EXPECT_GE(kept, kFirstPart) << "the partial file was dropped";
        EXPECT_LT(kept, kSize);
        EXPECT_GE(fs::space(root.path()).available, fill.lowest) << "the download wrote into the reserve";
        EXPECT_FALSE(fs::exists(root.path() / "Documents" / kTarget.substr(1)));
        EXPECT_EQ(platform::BackgroundTaskStore(kSessionIdentifier).load().size(), 1u);

        // The user makes room; the next sync pass asks again.
        fs::remove(ballast);
        download.manager->retryWaitingDownloads();
        ASSERT_EQ(download.outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        download.manager->backgroundSession()->delegateQueue().sync([] {});
        EXPECT_TRUE(download.outcome.get());
        const auto offsets = requestedOffsets(server, kPath);
        ASSERT_EQ(offsets.size(), 2u);
        EXPECT_EQ(offsets[0], -1);
        EXPECT_GE(offsets[1], kFirstPart) << "the kept bytes were fetched again";
        EXPECT_TRUE(testing::fileBytes(root.path() / "Documents" / kTarget.substr(1)) == media) << "the landed file differs";
        EXPECT_TRUE(lastItemStateIs(page, "done"));
        EXPECT_EQ(partialBytes(), 0);
    }
}

struct StartCase {
    const char* name;
    /// Left free by the other program when the download starts.
    std::uint64_t free;
    /// Requests the server sees before there is room.
    std::size_t requestsWithoutRoom;
};

TEST(DownloadDiskSpace, ADownloadWithoutRoomForItsBodyIsNotStartedUntilThereIs) {
    const StartCase cases[] = {
        {"less free than the reserve", kReserve - kMiB, 0},
        {"the reserve free but not the announced body besides", kReserve + kSize / 2, 1},
    };
    int index = 0;
    for (const auto& start : cases) {
        SCOPED_TRACE(start.name);
        TestDataRoot root;
        const PrivateTmpfs disk(root.path(), kDisk);
        if (!disk.mounted())
            GTEST_SKIP() << "no small file system can be mounted here: " << disk.why();
        platform::ScopedManualScheduler clock;
        RecordingPage page;
        auto file = FakeMediaFile::make(kSize, 120 + index++);
        FakeQuroServer server;
        file->serveOn(server, kPath);
        const auto ballast = root.path() / "ballast";
        fillUntilFree(ballast, start.free);

        ItemDownload download(page);
        download.manager->setFreeSpaceReserve(kReserve);
        download.start(server.baseUrl() + kPath, kTarget);
        ASSERT_TRUE(testing::pollUntil([&] { return lastItemStateIs(page, "failed", kNoSpace); }));
        EXPECT_FALSE(download.movesWithoutASyncPass(clock.scheduler())) << "the download did not wait for room";
        EXPECT_EQ(requestedOffsets(server, kPath).size(), start.requestsWithoutRoom);
        EXPECT_EQ(partialBytes(), 0) << "body bytes were written without room for them";

        fs::remove(ballast);
        download.manager->retryWaitingDownloads();
        ASSERT_EQ(download.outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        download.manager->backgroundSession()->delegateQueue().sync([] {});
        EXPECT_TRUE(download.outcome.get());
        EXPECT_EQ(requestedOffsets(server, kPath).size(), start.requestsWithoutRoom + 1);
        EXPECT_TRUE(file->matches(root.path() / "Documents" / kTarget.substr(1)));
        EXPECT_TRUE(lastItemStateIs(page, "done"));
    }
}

TEST(DownloadDiskSpace, DownloadsThatFitGoOnWhileOneThatWouldNotFitBesideThemWaits) {
    TestDataRoot root;
    const PrivateTmpfs disk(root.path(), kDisk);
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here: " << disk.why();
    platform::ScopedManualScheduler clock;
    RecordingPage page;
    FakeQuroServer server;
    // Room for two of them beside the reserve, not for three.
    struct Download {
        std::string itemId;
        std::string path;
        std::string target;
        std::string media;
    };
    std::vector<Download> downloads;
    for (int index = 1; index <= 3; ++index) {
        const auto name = "Movie" + std::to_string(index);
        downloads.push_back({"movie-" + std::to_string(index), "/Sync/JobItems/" + std::to_string(index) + "/File",
                             "/Video/" + name + "/" + name + ".mkv", mediaBytes(static_cast<std::size_t>(kSize), 40 + index)});
        // Slow enough that all three run at once.
        server.route("GET", downloads.back().path,
                     testing::FakeReply(200, downloads.back().media)
                         .withContentType("video/x-matroska")
                         .withHeader("ETag", "\"v" + std::to_string(index) + "\"")
                         .paced(8 * kMiB));
    }
    auto manager = DownloadManager::make([&page] { return &page; });
    manager->setFreeSpaceReserve(kReserve);
    std::mutex mutex;
    std::vector<std::string> landed;
    for (const auto& download : downloads) {
        manager->itemStates().track("s1", download.itemId, download.target);
        manager->startDownloadFromUri(server.baseUrl() + download.path, download.target, true,
                                      [&, target = download.target](bool success, const std::string&) {
                                          std::lock_guard lock(mutex);
                                          if (success)
                                              landed.push_back(target);
                                      });
    }
    const auto landedCount = [&] {
        std::lock_guard lock(mutex);
        return landed.size();
    };
    ASSERT_TRUE(testing::pollUntil([&] { return landedCount() == 2; }, std::chrono::seconds(60)))
        << "the downloads that fit did not land";
    const auto waiting = std::find_if(downloads.begin(), downloads.end(), [&](const Download& download) {
        std::lock_guard lock(mutex);
        return std::find(landed.begin(), landed.end(), download.target) == landed.end();
    });
    ASSERT_NE(waiting, downloads.end());
    for (const auto& download : downloads) {
        if (&download == &*waiting)
            continue;
        SCOPED_TRACE(download.itemId);
        const auto states = itemStatesSentFor(page, download.itemId);
        EXPECT_TRUE(std::none_of(states.begin(), states.end(), [](const json::Value& item) { return testing::isItemState(item, "failed"); }))
            << "a download that fits was stopped";
        EXPECT_TRUE(testing::fileBytes(root.path() / "Documents" / download.target.substr(1)) == download.media);
    }
    // Beside the two landed files the third has no room: it says so and waits for a sync pass.
    ASSERT_TRUE(testing::pollUntil([&] {
        const auto states = itemStatesSentFor(page, waiting->itemId);
        return !states.empty() && testing::isItemState(states.back(), "failed", kNoSpace);
    }));
    EXPECT_GE(fs::space(root.path()).available, kReserve) << "the downloads wrote into the reserve";

    // The user deletes one of the landed files; the next sync pass goes on with the third.
    fs::remove(root.path() / "Documents" / landed.front().substr(1));
    manager->retryWaitingDownloads();
    ASSERT_TRUE(testing::pollUntil([&] { return landedCount() == 3; }, std::chrono::seconds(60)));
    EXPECT_TRUE(testing::fileBytes(root.path() / "Documents" / waiting->target.substr(1)) == waiting->media);
}

} // namespace
} // namespace quro
