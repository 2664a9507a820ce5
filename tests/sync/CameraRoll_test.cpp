#include "sync/CameraRoll.h"

#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "support/CameraRollFolder.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace quro {
namespace {

namespace fs = std::filesystem;

class RecordingUpload : public CameraUploadDelegate {
public:
    void uploadNewContent() override {
        std::lock_guard lock(mutex);
        ++fullPasses;
    }
    void uploadToServers(std::vector<LocalFileInfo> files) override {
        std::lock_guard lock(mutex);
        batches.push_back(ids(files));
    }
    static std::vector<std::string> ids(const std::vector<LocalFileInfo>& files) {
        std::vector<std::string> result;
        for (const auto& file : files)
            result.push_back(file.Id);
        return result;
    }

    std::mutex mutex;
    int fullPasses = 0;
    std::vector<std::vector<std::string>> batches;
};

/// Holds the change queue inside the full pass it is asked for, until released.
class BlockingUpload : public CameraUploadDelegate {
public:
    void uploadNewContent() override {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    void uploadToServers(std::vector<LocalFileInfo>) override {}
    void waitUntilEntered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};

/// Schedules on a manual clock, and holds each callback that fires until released: the moment
/// when a timer's cancel can no longer stop it and its callback has not yet reached the roll.
class HoldingScheduler : public platform::Scheduler {
public:
    explicit HoldingScheduler(platform::ManualScheduler& clock) : clock_(clock) {}

    TimePoint now() const override { return clock_.now(); }
    platform::TimerHandle schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
        return clock_.schedule(delay, [this, fn = std::move(fn)] { hold(); fn(); });
    }
    platform::TimerHandle scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> fn) override {
        return clock_.scheduleRepeating(interval, [this, fn = std::move(fn)] { hold(); fn(); });
    }

    void waitUntilHeld() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }

    platform::ManualScheduler& clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};

// The library:
//   Holiday/IMG_0001.JPG   EXIF 2001, file time 2020
//   Holiday/IMG_0002.JPG   EXIF 1999, file time 2021  (older by EXIF: listed first)
//   Holiday/clip.MOV
//   Work/IMG_0001.JPG      no EXIF, file time 2000 (between the two by date)
//   top.png                no album, file time 2017
//   .secret/hidden.jpg     hidden
//   Work/notes.txt         not an asset
class CameraRollTest : public ::testing::Test {
protected:
    CameraRollTest() {
        library = root.path() / "Pictures";
        testing::writeAsset(library / "Holiday/IMG_0001.JPG", testing::jpegWithExifDate("2001:01:01 10:00:00"), 1600000000);
        testing::writeAsset(library / "Holiday/IMG_0002.JPG", testing::jpegWithExifDate("1999:01:01 10:00:00"), 1610000000);
        testing::writeAsset(library / "Holiday/clip.MOV", "movie", 1600000000);
        testing::writeAsset(library / "Work/IMG_0001.JPG", "no exif", 946700000);
        testing::writeAsset(library / "top.png", "png", 1500000000);
        testing::writeAsset(library / ".secret/hidden.jpg", "hidden", 1500000000);
        testing::writeAsset(library / "Work/notes.txt", "text", 1500000000);
        delegate = std::make_shared<RecordingUpload>();
    }

    std::unique_ptr<CameraRoll> make() {
        return std::make_unique<CameraRoll>(library, delegate, [this] { return chosen; });
    }

    /// Lets the debounce run out, then the wait for new files to stop changing.
    void handleChanges(CameraRoll& roll) {
        clock.scheduler().advance(CameraRoll::kChangeDebounce);
        roll.waitForChangeHandling();
        settle(roll);
    }

    /// Lets the wait for files to stop changing run out. A look at them that ran while the clock
    /// was still on its way may have asked for one more, due now.
    void settle(CameraRoll& roll) {
        clock.scheduler().advance(CameraRoll::kSettleTime);
        roll.waitForChangeHandling();
        clock.scheduler().advance(std::chrono::milliseconds(0));
        roll.waitForChangeHandling();
    }

    std::vector<std::vector<std::string>> batches() {
        std::lock_guard lock(delegate->mutex);
        return delegate->batches;
    }

    testing::TestDataRoot root;
    platform::ScopedManualScheduler clock;
    fs::path library;
    std::shared_ptr<RecordingUpload> delegate;
    std::vector<std::string> chosen{std::string(CameraRoll::kUserLibraryId)};
};

TEST_F(CameraRollTest, FoldersAreTheAlbumsThenTheLibraryThenTheHiddenAlbum) {
    auto roll = make();
    std::vector<std::pair<std::string, std::string>> folders;
    for (const auto& pair : roll->folders())
        folders.emplace_back(*pair.Name, *pair.Id);
    EXPECT_EQ(folders, (std::vector<std::pair<std::string, std::string>>{
                           {"Holiday", "Holiday"}, {"Work", "Work"}, {"Camera Roll", "/library"}, {"Hidden", "/hidden"}}));
}

TEST_F(CameraRollTest, ListingsGiveImagesThenVideosOldestFirstByExifElseFileTime) {
    auto roll = make();
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> folders;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"whole library, hidden left out", std::nullopt,
         {"Holiday/IMG_0002.JPG", "Work/IMG_0001.JPG", "Holiday/IMG_0001.JPG", "top.png", "Holiday/clip.MOV"}},
        {"one album", std::vector<std::string>{"Holiday"},
         {"Holiday/IMG_0002.JPG", "Holiday/IMG_0001.JPG", "Holiday/clip.MOV"}},
        {"two folders in their order", std::vector<std::string>{"Work", "Holiday"},
         {"Work/IMG_0001.JPG", "Holiday/IMG_0002.JPG", "Holiday/IMG_0001.JPG", "Holiday/clip.MOV"}},
        {"hidden album", std::vector<std::string>{"/hidden"}, {".secret/hidden.jpg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RecordingUpload::ids(roll->assets(c.folders)), c.ids);
    }
    const auto info = roll->localFileInfo("Holiday/clip.MOV");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Name, "clip.MOV");
    EXPECT_EQ(info->Album, "Camera Roll");
    EXPECT_EQ(info->MimeType, "video/quicktime");
    EXPECT_EQ(*info->phAssetResource, library / "Holiday/clip.MOV");
    EXPECT_FALSE(roll->localFileInfo("Work/notes.txt"));
}

TEST_F(CameraRollTest, EachInsertionIsReportedOnceAfterTheSnapshotsMoveOn) {
    auto roll = make();
    roll->assets(std::nullopt);

    testing::writeAsset(library / "Holiday/new1.jpg", "a");
    roll->noteChange(true);
    handleChanges(*roll);

    testing::writeAsset(library / "Holiday/new2.mp4", "b");
    roll->noteChange(true);
    handleChanges(*roll);
    roll->noteChange(true);
    handleChanges(*roll);

    std::lock_guard lock(delegate->mutex);
    EXPECT_EQ(delegate->batches, (std::vector<std::vector<std::string>>{{"Holiday/new1.jpg"}, {"Holiday/new2.mp4"}}));
    EXPECT_EQ(delegate->fullPasses, 0);
}

TEST_F(CameraRollTest, InsertionsAreFilteredByTheChosenFolders) {
    chosen = {"Work"};
    auto roll = make();
    roll->assets(std::nullopt);
    testing::writeAsset(library / "Holiday/skip.jpg", "a");
    testing::writeAsset(library / "Work/take.jpg", "b");
    testing::writeAsset(library / ".secret/skip.jpg", "c");
    roll->noteChange(true);
    handleChanges(*roll);
    std::lock_guard lock(delegate->mutex);
    EXPECT_EQ(delegate->batches, (std::vector<std::vector<std::string>>{{"Work/take.jpg"}}));
}

// Settings chooses folders, not the whole library: their first listing starts the tracking, so
// a photo copied into a chosen folder afterwards is offered, and what was there before is not.
TEST_F(CameraRollTest, AListingOfChosenFoldersStartsTheTrackingOfTheWholeLibrary) {
    chosen = {"Work"};
    auto roll = make();
    EXPECT_EQ(RecordingUpload::ids(roll->assets(chosen)), (std::vector<std::string>{"Work/IMG_0001.JPG"}));
    testing::writeAsset(library / "Work/copied.jpg", "new", 1700000000);
    testing::writeAsset(library / "Holiday/copied.jpg", "not chosen", 1700000000);
    roll->noteChange(true);
    handleChanges(*roll);
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"Work/copied.jpg"}}));
}

// A video copied in over seconds: while it grows, neither a listing nor the change handling
// offers it; once its size and time have held, it is offered once.
TEST_F(CameraRollTest, AFileStillBeingWrittenIsOfferedOnlyOnceItHasStoppedChanging) {
    auto roll = make();
    roll->assets(std::nullopt);
    const auto video = library / "Holiday/long.mp4";
    for (int chunk = 0; chunk < 5; ++chunk) {
        SCOPED_TRACE(chunk);
        std::ofstream(video, std::ios::binary | std::ios::app) << std::string(4096, static_cast<char>('a' + chunk));
        roll->noteChange(true);
        clock.scheduler().advance(CameraRoll::kChangeDebounce);
        roll->waitForChangeHandling();
        const auto listed = RecordingUpload::ids(roll->assets(std::nullopt));
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "Holiday/long.mp4"), 0) << "listed while being written";
        EXPECT_TRUE(batches().empty()) << "offered while being written";
    }
    settle(*roll);
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"Holiday/long.mp4"}}));
    const auto listed = RecordingUpload::ids(roll->assets(std::nullopt));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "Holiday/long.mp4"), 1);

    // Quiet from now on: nothing more. Written again: offered again once it has settled.
    roll->noteChange(true);
    handleChanges(*roll);
    EXPECT_EQ(batches().size(), 1u);
    std::ofstream(video, std::ios::binary | std::ios::app) << "more";
    roll->noteChange(true);
    clock.scheduler().advance(CameraRoll::kChangeDebounce);
    roll->waitForChangeHandling();
    EXPECT_EQ(batches().size(), 1u);
    settle(*roll);
    EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"Holiday/long.mp4"}, {"Holiday/long.mp4"}}));
}

TEST_F(CameraRollTest, ChangesAreDebouncedAndAnIndescribableOneAsksForAFullPass) {
    auto roll = make();
    roll->assets(std::nullopt);
    roll->noteChange(true);
    clock.scheduler().advance(CameraRoll::kChangeDebounce / 2);
    roll->noteChange(false);
    clock.scheduler().advance(CameraRoll::kChangeDebounce / 2);
    roll->waitForChangeHandling();
    {
        std::lock_guard lock(delegate->mutex);
        EXPECT_EQ(delegate->fullPasses, 0) << "a change restarts the wait";
    }
    clock.scheduler().advance(CameraRoll::kChangeDebounce);
    roll->waitForChangeHandling();
    std::lock_guard lock(delegate->mutex);
    EXPECT_EQ(delegate->fullPasses, 1);
    EXPECT_TRUE(delegate->batches.empty());
}

TEST_F(CameraRollTest, AFileAddedToANewFolderIsSeenByTheMonitors) {
    auto roll = make();
    roll->assets(std::nullopt);
    fs::create_directories(library / "Trip");
    // The new folder gets its monitor once its creation is seen.
    platform::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(300));
    testing::writeAsset(library / "Trip/IMG_9.jpg", "x");
    const bool seen = platform::MainQueue::runUntil([&] {
        clock.scheduler().advance(CameraRoll::kChangeDebounce);
        roll->waitForChangeHandling();
        std::lock_guard lock(delegate->mutex);
        return !delegate->batches.empty();
    });
    ASSERT_TRUE(seen);
    std::lock_guard lock(delegate->mutex);
    EXPECT_EQ(delegate->batches, (std::vector<std::vector<std::string>>{{"Trip/IMG_9.jpg"}}));
}

// Links named like photos, or to folders of photos, lead out of the library: neither is read.
TEST_F(CameraRollTest, LinksToFilesAndFoldersAreNeitherAssetsNorAlbums) {
    const auto outside = root.path() / "outside";
    testing::writeAsset(outside / "id_ed25519", "private key");
    testing::writeAsset(outside / "Photos/far.jpg", "far away");
    fs::create_symlink(outside / "id_ed25519", library / "Holiday/key.jpg");
    fs::create_symlink(outside / "Photos", library / "Linked");
    fs::create_symlink(outside / "Photos", library / "Holiday/Nested");
    auto roll = make();

    for (const auto& pair : roll->folders())
        EXPECT_TRUE(*pair.Id == "Holiday" || *pair.Id == "Work" || pair.Id->starts_with("/")) << *pair.Id;
    EXPECT_EQ(RecordingUpload::ids(roll->assets(std::nullopt)),
              (std::vector<std::string>{"Holiday/IMG_0002.JPG", "Work/IMG_0001.JPG", "Holiday/IMG_0001.JPG", "top.png",
                                        "Holiday/clip.MOV"}));
    for (const char* path : {"Holiday/key.jpg", "Linked/far.jpg", "Holiday/Nested/far.jpg"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(roll->localFileInfo(path));
    }
    EXPECT_EQ(roll->watchedFolders(),
              (std::vector<fs::path>{library, library / ".secret", library / "Holiday", library / "Work"}));
}

TEST_F(CameraRollTest, AFolderLinkAddedWhileRunningIsNeitherWalkedNorWatched) {
    const auto outside = root.path() / "outside";
    fs::create_directories(outside / "deep/deeper");
    auto roll = make();
    roll->assets(std::nullopt);
    fs::create_symlink(outside, library / "Linked");
    // Made after the link: once its monitor is in place, the link's creation has been handled too.
    fs::create_directories(library / "Trip");
    ASSERT_TRUE(platform::MainQueue::runUntil([&] {
        const auto watched = roll->watchedFolders();
        return std::find(watched.begin(), watched.end(), library / "Trip") != watched.end();
    }));
    EXPECT_EQ(roll->watchedFolders(), (std::vector<fs::path>{library, library / ".secret", library / "Holiday",
                                                             library / "Trip", library / "Work"}));
    testing::writeAsset(outside / "IMG_1.jpg", "x");
    testing::writeAsset(library / "Trip/IMG_2.jpg", "y");
    ASSERT_TRUE(platform::MainQueue::runUntil([&] {
        clock.scheduler().advance(CameraRoll::kChangeDebounce);
        roll->waitForChangeHandling();
        std::lock_guard lock(delegate->mutex);
        return !delegate->batches.empty();
    }));
    std::lock_guard lock(delegate->mutex);
    EXPECT_EQ(delegate->batches, (std::vector<std::vector<std::string>>{{"Trip/IMG_2.jpg"}}));
}

// The roll may go while its queue still has changes to handle: one that finds a file still being
// written after the roll let go of its timers must not start another that calls into it.
TEST_F(CameraRollTest, NoTimerOutlivesARollThatGoesWhileChangesAreHandled) {
    const auto blocking = std::make_shared<BlockingUpload>();
    auto roll = std::make_unique<CameraRoll>(library, blocking, [this] { return chosen; });
    roll->assets(std::nullopt);
    roll->noteChange(false);
    clock.scheduler().advance(CameraRoll::kChangeDebounce);
    blocking->waitUntilEntered();
    // Behind the held pass: a file copied in right now, then a change not yet due.
    testing::writeAsset(library / "Holiday/copying.mp4", "the first part");
    roll->noteChange(true);
    clock.scheduler().advance(CameraRoll::kChangeDebounce);
    roll->noteChange(true);
    ASSERT_EQ(clock.scheduler().pendingCount(), 1u);

    std::thread ending([&] { roll.reset(); });
    // The roll has let go of its timers once the pending change is cancelled; then the queue runs.
    while (clock.scheduler().pendingCount() != 0)
        std::this_thread::yield();
    blocking->release();
    ending.join();
    EXPECT_EQ(clock.scheduler().pendingCount(), 0u) << "a timer would call into the roll that is gone";
}

// A timer's cancel does not wait for a callback that has already started: when the roll ends on
// another thread while the debounce or the settle check is firing, that callback must not reach
// the roll's queue or members.
TEST_F(CameraRollTest, ATimerFiringWhileTheRollEndsOnAnotherThreadLeavesItAlone) {
    const struct {
        const char* name;
        std::function<void(CameraRoll&)> startTimer;
    } cases[] = {
        {"debounce", [](CameraRoll& roll) { roll.noteChange(true); }},
        {"settle check",
         [this](CameraRoll& roll) {
             testing::writeAsset(library / "Holiday/copying.mp4", "the first part");
             roll.assets(std::nullopt);
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto holding = std::make_shared<HoldingScheduler>(clock.scheduler());
        const auto previous = platform::Scheduler::setShared(holding);
        auto roll = make();
        roll->assets(std::nullopt);
        testCase.startTimer(*roll);
        ASSERT_EQ(clock.scheduler().pendingCount(), 1u);
        std::thread firing([&] { clock.scheduler().advance(std::max(CameraRoll::kChangeDebounce, CameraRoll::kSettleTime)); });
        holding->waitUntilHeld();
        roll.reset();
        holding->release();
        firing.join();
        platform::Scheduler::setShared(previous);
        EXPECT_EQ(clock.scheduler().pendingCount(), 0u);
        std::lock_guard lock(delegate->mutex);
        EXPECT_TRUE(delegate->batches.empty());
        EXPECT_EQ(delegate->fullPasses, 0);
    }
}

} // namespace
} // namespace quro
