/*
 * Drives whole MediaSync passes against a fake server, a real offline store and a download manager
 * inside a temporary data root. The fixture routes default answers, runs each pass on a worker
 * thread while the test thread serves the main queue, and inspects rows, files under Documents,
 * requests, log lines and alert texts. Downloads finish after a pass returns, so tests wait on
 * their effects with waitFor. The destructor flushes both sessions' delegate queues before
 * draining the main queue, so late reports land before the fixture goes.
 */
#include "sync/MediaSync.h"

#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/LoopbackWebServer.h"
#include "platform/MainQueue.h"
#include "support/FakeQuroServer.h"
#include "support/FileBytes.h"
#include "support/OfflineStoreTesting.h"
#include "support/PlaybackReportTesting.h"
#include "support/RecordingPage.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace quro {
namespace {

namespace fs = std::filesystem;
using platform::MainQueue;
using testing::FakeQuroServer;
using testing::FakeReply;
using testing::fileReply;

// Upper bound for every wait, so a pass or download that never ends fails the test instead of
// hanging it.
constexpr auto kSafetyLimit = std::chrono::seconds(60);

/// A ready sync job item as the server lists it; `item` is the JSON of its library item.
std::string jobItem(std::int64_t syncJobItemId, const std::string& item, const std::string& originalFileName = "film.mkv",
                    const std::string& additionalFiles = "[]") {
    // The JSON is joined from raw strings with no escaping, so item, file names and additional
    // files must already be valid JSON or plain text without quotes.
    return R"({"ServerId":"server-1","SyncJobId":12,"SyncJobName":"Job","SyncJobDateCreated":"2024-05-01","SyncJobItemId":)" +
           std::to_string(syncJobItemId) + R"(,"UserId":"user-1","OriginalFileName":")" + originalFileName +
           R"(","AdditionalFiles":)" + additionalFiles + R"(,"Item":)" + item + "}";
}

std::string movie(const std::string& id, const std::string& extra = "") {
    // extra is spliced in before the closing brace, so it must begin with a comma, as the streams
    // text in the first test does.
    return R"({"Id":")" + id + R"(","ServerId":"server-1","Name":"Film )" + id +
           R"(","Type":"Movie","MediaType":"Video")" + extra + "}";
}

class MediaSyncTest : public ::testing::Test {
protected:
    // Defaults so any pass gets an answer on every sync route: nothing to remove, no ready items,
    // and offline actions accepted with 204. Tests override single routes.
    MediaSyncTest() {
        client->setServerAddress(server.baseUrl());
        server.route("POST", "/quro/Sync/Data", FakeReply(200, R"({"ItemIdsToRemove":[]})"));
        server.route("GET", "/quro/Sync/Items/Ready", FakeReply(200, "[]"));
        server.route("POST", "/quro/Sync/OfflineActions", FakeReply(204));
    }
    ~MediaSyncTest() override {
        // Reports of downloads that ended just now are still queued on the sessions' queues.
        manager->backgroundSession()->delegateQueue().sync([] {});
        // Each empty sync returns once the blocks queued before it have run. Only then is draining
        // the main queue enough to catch what those blocks posted.
        manager->downloadSession()->delegateQueue().sync([] {});
        MainQueue::drain();
    }

    /// Runs one pass on a worker thread while the main queue serves the store.
    void runPass() { runPass(store, *manager); }
    // The alert callback takes the mutex because it may run on the worker thread while the test
    // reads alerts. EXPECT rather than ASSERT lets join run even after a timeout, so the thread
    // never outlives the locals it captures by reference.
    void runPass(OfflineDataController& passStore, DownloadManager& passManager) {
        auto sync = MediaSync::make({.dataController = &passStore, .downloadManager = &passManager, .alertText = [this](const std::string& text) {
                                         std::lock_guard lock(alertsMutex);
                                         alerts.push_back(text);
                                     }});
        std::atomic<bool> finished{false};
        std::thread worker([&] {
            sync->run(client);
            finished = true;
        });
        EXPECT_TRUE(MainQueue::runUntil([&] { return finished.load(); }, kSafetyLimit)) << "the pass never ended";
        worker.join();
    }

    bool waitFor(const std::function<bool()>& done) { return MainQueue::runUntil(done, kSafetyLimit); }

    // None means the pass left no row for the id, which the status table uses to mean the row was
    // removed.
    std::optional<SyncJobStatus> statusOf(const std::string& id) {
        auto row = store.getLocalItem("server-1", id);
        return row ? std::optional(row->status()) : std::nullopt;
    }

    // Counts over a copy of the recorded requests, matching method and path exactly, query
    // excluded.
    std::size_t requestsTo(const std::string& method, const std::string& path) const {
        const auto all = server.requests();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.method == method && r.path == path; }));
    }

    std::vector<std::string> alertTexts() {
        std::lock_guard lock(alertsMutex);
        return alerts;
    }

    fs::path documents() const { return root.path() / "Documents"; }

    /// Writes a file at a Documents-relative path ("/Video/a.mkv").
    void placeFile(const std::string& localPath, const std::string& body = "bytes") {
        // Dropping the leading "/" keeps the path under Documents; joining an absolute path with
        // operator/ would replace Documents instead.
        const auto file = documents() / localPath.substr(1);
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << body;
    }

    bool logged(const std::string& line) {
        // Matches whole lines logged under the MediaSync category only.
        const auto lines = logs.sink().messages("MediaSync");
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // root is declared first so it is destroyed last, after the store, manager and server that use
    // files under it.
    testing::TestDataRoot root;
    platform::ScopedLogCapture logs;
    FakeQuroServer server;
    OfflineDataController store;
    // Shared with the manager, whose queued reports may outlive the fixture.
    std::shared_ptr<testing::RecordingPage> page = std::make_shared<testing::RecordingPage>();
    // The lambda holds its own copy of the shared pointer, so the page stays alive for as long as
    // the manager keeps the callback.
    std::shared_ptr<DownloadManager> manager = DownloadManager::make([page = page] { return page.get(); });
    std::shared_ptr<ApiClient> client =
        std::make_shared<ApiClient>(testing::reportingServerInfo(), testing::reportingDeviceInfo());
    std::mutex alertsMutex;
    std::vector<std::string> alerts;
};

// One ready movie with an external and an internal subtitle, two sources, a primary image tag and
// one additional file. The test checks where each part ends up.
TEST_F(MediaSyncTest, ANewReadyItemIsStoredDownloadedWithItsFilesAndReportedTransferred) {
    const std::string streams =
        R"(,"ImageTags":{"Primary":"tagP"},"MediaSources":[{"Id":"s1","MediaStreams":[)"
        R"({"Type":"Subtitle","Index":2,"Codec":"SRT","Language":"eng","IsExternal":true},)"
        R"({"Type":"Subtitle","Index":3,"Codec":"ass","IsExternal":false}]},{"Id":"s2","MediaStreams":[]}])";
    const std::string files = R"([{"Type":"Subtitles","Name":"sub.eng.srt","Index":2}])";
    // "Film m1" sanitises to the folder Film_m1, while the original file name film.mkv is kept as
    // the file name.
    server.route("GET", "/quro/Sync/Items/Ready", FakeReply(200, "[" + jobItem(34, movie("m1", streams), "film.mkv", files) + "]"));
    server.route("GET", "/quro/Sync/JobItems/34/File", fileReply("the media"));
    server.route("GET", "/quro/Sync/JobItems/34/AdditionalFiles", fileReply("1\n00:00 --> 00:01\nhi\n"));
    server.route("GET", "/quro/Items/m1/Images/Primary", fileReply("picture"));
    server.route("POST", "/quro/Sync/JobItems/34/Transferred", FakeReply(204));

    runPass();
    ASSERT_TRUE(waitFor([&] { return statusOf("m1") == SyncJobStatus::Completed; })) << "the download never completed";
    // The transferred report and the image fetch can finish after the row is Completed, so both
    // are awaited separately.
    ASSERT_TRUE(waitFor([&] {
        return requestsTo("POST", "/quro/Sync/JobItems/34/Transferred") == 1 && fs::exists(documents() / "images/m1_Primary_0");
    }));

    const auto row = store.getLocalItem("server-1", "m1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->syncJobItemId(), 34);
    EXPECT_EQ(row->localPath(), "/Video/Film_m1/film.mkv");
    EXPECT_EQ(testing::fileBytes(documents() / "Video/Film_m1/film.mkv"), "the media");
    EXPECT_EQ(testing::fileBytes(documents() / "images/m1_Primary_0"), "picture");

    // This copy is taken before the subtitle fetch is awaited, so it is searched only for requests
    // already seen: the image and the sync data.
    const auto requests = server.requests();
    const auto image = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/quro/Items/m1/Images/Primary"; });
    ASSERT_NE(image, requests.end());
    EXPECT_NE(image->query.find("MaxWidth=400"), std::string::npos) << image->query;
    EXPECT_NE(image->query.find("Tag=tagP"), std::string::npos) << image->query;
    EXPECT_NE(image->query.find("api_key=token-1"), std::string::npos) << image->query;

    // Only the first source stays; the external subtitle points at its file, the internal one is embedded.
    const auto& sources = row->item()->MediaSources;
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->size(), 1u);
    EXPECT_EQ(sources->front()->Path(), "/Video/Film_m1/film.mkv");
    const auto& streamList = sources->front()->MediaStreams();
    ASSERT_EQ(streamList.size(), 2u);
    ASSERT_TRUE(streamList[0]->Path());
    EXPECT_EQ(streamList[0]->DeliveryMethod(), SubtitleDeliveryMethod::External);
    // Stream paths are Documents-relative with a leading "/", so substr(1) keeps the join under
    // Documents.
    ASSERT_TRUE(waitFor([&] { return fs::exists(documents() / streamList[0]->Path()->substr(1)); })) << *streamList[0]->Path();
    const auto afterSubtitle = server.requests();
    const auto subtitle = std::find_if(afterSubtitle.begin(), afterSubtitle.end(),
                                       [](const auto& r) { return r.path == "/quro/Sync/JobItems/34/AdditionalFiles"; });
    ASSERT_NE(subtitle, afterSubtitle.end());
    EXPECT_NE(subtitle->query.find("name=sub.eng.srt"), std::string::npos) << subtitle->query;
    EXPECT_EQ(streamList[1]->DeliveryMethod(), SubtitleDeliveryMethod::Embed);
    EXPECT_FALSE(streamList[1]->Path());

    const auto syncData = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/quro/Sync/Data"; });
    ASSERT_NE(syncData, requests.end());
    EXPECT_TRUE(logged("getReadySyncItems returned 1 items"));
}

// Two permanent refusals must leave the row Failed with no transfer report and no media file. A
// fresh job and item id per case keeps one case's rows and requests apart from the next.
TEST_F(MediaSyncTest, AFailedOrUnfinishedDownloadLeavesTheRowTransferringThenFailed) {
    struct Case {
        const char* name;
        FakeReply reply;
    };
    // Answers that will not change; a lost connection or a server gone away only pause a download.
    const std::vector<Case> cases = {
        {"not found", fileReply("gone", 404)},
        {"refused", fileReply("no", 403)},
    };
    std::int64_t jobId = 50;
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.name);
        const auto id = "f" + std::to_string(jobId);
        const auto path = "/quro/Sync/JobItems/" + std::to_string(jobId) + "/File";
        server.route("GET", "/quro/Sync/Items/Ready", FakeReply(200, "[" + jobItem(jobId, movie(id)) + "]"));
        server.route("GET", path, failure.reply);

        runPass();
        ASSERT_TRUE(waitFor([&] { return statusOf(id) == SyncJobStatus::Failed; })) << "the failure never reached the row";
        EXPECT_EQ(requestsTo("POST", "/quro/Sync/JobItems/" + std::to_string(jobId) + "/Transferred"), 0u);
        EXPECT_FALSE(fs::exists(documents() / "Video" / ("Film_" + id) / "film.mkv"));
        ++jobId;
    }

    // A download that has not ended keeps its row Transferring, and a second pass leaves it so.
    server.route("GET", "/quro/Sync/Items/Ready", FakeReply(200, "[" + jobItem(70, movie("slow")) + "]"));
    // The 120-second delay outlasts kSafetyLimit, so the download is still running when both
    // passes end.
    server.route("GET", "/quro/Sync/JobItems/70/File", fileReply("late").withDelay(std::chrono::seconds(120)));
    runPass();
    EXPECT_EQ(statusOf("slow"), SyncJobStatus::Transferring);
    runPass();
    EXPECT_EQ(statusOf("slow"), SyncJobStatus::Transferring);
    // The session has started what the passes asked for once its queue has gone past them.
    manager->backgroundSession()->delegateQueue().sync([] {});
    ASSERT_TRUE(waitFor([&] { return requestsTo("GET", "/quro/Sync/JobItems/70/File") > 0; }));
    // Exactly one request shows the second pass did not start the running download again.
    EXPECT_EQ(requestsTo("GET", "/quro/Sync/JobItems/70/File"), 1u);
    // The server goes away: the download waits to try again, still in the queue, and its row with it.
    server.stop();
    // Flushing the queue after stop lets the session react to the lost server before the queue is
    // checked.
    manager->backgroundSession()->delegateQueue().sync([] {});
    EXPECT_TRUE(manager->isDownloadInQueueForLocalPath(store.getLocalItem("server-1", "slow")->localPath().value_or("")));
    EXPECT_EQ(statusOf("slow"), SyncJobStatus::Transferring);
}

/// One stored row before a pass and what the pass must leave.
struct StatusCase {
    std::string id;
    SyncJobStatus before;
    bool hasPath = true;
    bool fileOnDisk = false;
    bool isFolder = false;
    bool listedReady = false;
    std::optional<SyncJobStatus> after; // none: the row is gone
    bool downloaded = false;            // its media file was requested
};

TEST_F(MediaSyncTest, ThePassMovesStoredRowsByTheStatusTable) {
    using S = SyncJobStatus;
    // Fields are positional: id, before, hasPath, fileOnDisk, isFolder, listedReady, after,
    // downloaded. Rows with no path survive only as folders. Completed or Failed rows whose file
    // is gone are removed, unless the server lists them ready again; failed-missing-ready is then
    // fetched once more. CompletedWithError and Converting rows that are listed ready become
    // Failed.
    const std::vector<StatusCase> cases = {
        {"queued-file", S::Queued, true, true, false, false, S::Completed},
        {"transferring-nofile", S::Transferring, true, false, false, false, S::Failed},
        {"queued-folder", S::Queued, false, false, true, false, S::Completed},
        {"queued-nopath", S::Queued, false, false, false, false, std::nullopt},
        {"completed-missing", S::Completed, true, false, false, false, std::nullopt},
        {"failed-missing", S::Failed, true, false, false, false, std::nullopt},
        {"completed-folder", S::Completed, false, false, true, false, S::Completed},
        {"completed-ready", S::Completed, true, true, false, true, S::Completed},
        {"witherror-ready", S::CompletedWithError, true, true, false, true, S::Failed},
        {"converting-ready", S::Converting, true, true, false, true, S::Failed},
        {"failed-missing-ready", S::Failed, true, false, false, true, S::Completed, true},
    };
    // Children keep the folder rows from being removed as empty containers at the end of the pass.
    for (const char* folder : {"queued-folder", "completed-folder"}) {
        const auto child = std::string("child-of-") + folder;
        testing::addLocalItem(store, "server-1", {.id = child, .parentId = folder}, S::Completed, "/Music/" + child);
        placeFile("/Music/" + child);
    }
    std::string ready;
    // Job ids are handed out in case order from 100, and the check loop below walks the same order
    // to rebuild each case's id.
    std::int64_t jobId = 100;
    for (const auto& row : cases) {
        const auto path = "/Video/Film_" + row.id + "/film.mkv";
        testing::addLocalItem(store, "server-1", {.id = row.id, .type = "Movie", .isFolder = row.isFolder, .name = "Name " + row.id},
                              row.before, row.hasPath ? std::optional(path) : std::nullopt);
        if (!row.hasPath)
            store.getLocalItem("server-1", row.id)->setLocalPath(std::nullopt);
        // The store keeps a 32-bit job item id; the ids here stay small enough for the cast.
        store.getLocalItem("server-1", row.id)->setSyncJobItemId(static_cast<std::int32_t>(jobId));
        if (row.fileOnDisk)
            placeFile(path);
        if (row.listedReady) {
            ready += (ready.empty() ? "" : ",") + jobItem(jobId, movie(row.id));
            server.route("GET", "/quro/Sync/JobItems/" + std::to_string(jobId) + "/File", fileReply("new " + row.id));
        }
        ++jobId;
    }
    // Saved before the pass so it works from these rows rather than unsaved changes.
    store.saveContext();
    server.route("GET", "/quro/Sync/Items/Ready", FakeReply(200, "[" + ready + "]"));

    runPass();
    // Only the refetched row changes after the pass returns, so it alone needs waiting for.
    ASSERT_TRUE(waitFor([&] { return statusOf("failed-missing-ready") == S::Completed; }));

    jobId = 100;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(statusOf(row.id), row.after);
        EXPECT_EQ(requestsTo("GET", "/quro/Sync/JobItems/" + std::to_string(jobId) + "/File"), row.downloaded ? 1u : 0u);
        ++jobId;
    }
    EXPECT_EQ(testing::fileBytes(documents() / "Video/Film_failed-missing-ready/film.mkv"), "new failed-missing-ready");
    // Job 100 is the queued-file row, whose file was already on disk.
    EXPECT_TRUE(waitFor([&] { return requestsTo("POST", "/quro/Sync/JobItems/100/Transferred") == 1; }))
        << "a present file was not reported transferred";
    EXPECT_TRUE(logged("getLibraryItem found existing item"));
    EXPECT_TRUE(logged("Error: getLibraryItem LocalItem exists but has unknown status. Setting item witherror-ready to Failed."));
    EXPECT_TRUE(logged("File missing at path /Video/Film_completed-missing/film.mkv. Removing item..."));
    const auto texts = alertTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "processDownloadStatus: Failed to get path for Queued item. Deleting Name queued-nopath"),
              texts.end());
}

TEST_F(MediaSyncTest, TwoItemsWhoseNamesSanitiseAlikeGetTwoFilesAndDeletingOneKeepsTheOther) {
    // "Film?" and "Film!" both sanitise to "Film_", so the second item's path must take the
    // collision rule.
    const auto titled = [](const std::string& id, const std::string& name) {
        return R"({"Id":")" + id + R"(","ServerId":"server-1","Name":")" + name + R"(","Type":"Movie","MediaType":"Video"})";
    };
    server.route("GET", "/quro/Sync/Items/Ready",
                 FakeReply(200, "[" + jobItem(31, titled("a1", "Film?")) + "," + jobItem(32, titled("a2", "Film!")) + "]"));
    server.route("GET", "/quro/Sync/JobItems/31/File", fileReply("first film"));
    server.route("GET", "/quro/Sync/JobItems/32/File", fileReply("second film"));

    runPass();
    ASSERT_TRUE(waitFor([&] { return statusOf("a1") == SyncJobStatus::Completed && statusOf("a2") == SyncJobStatus::Completed; }));
    const auto first = store.getLocalItem("server-1", "a1")->localPath();
    const auto second = store.getLocalItem("server-1", "a2")->localPath();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(testing::fileBytes(documents() / first->substr(1)), "first film");
    EXPECT_EQ(testing::fileBytes(documents() / second->substr(1)), "second film");

    server.route("GET", "/quro/Sync/Items/Ready", FakeReply(200, "[]"));
    // The second pass removes only a1, and the shared folder must keep a2's file.
    server.route("POST", "/quro/Sync/Data", FakeReply(200, R"({"ItemIdsToRemove":["a1"]})"));
    runPass();
    EXPECT_FALSE(statusOf("a1"));
    EXPECT_FALSE(fs::exists(documents() / first->substr(1)));
    EXPECT_EQ(testing::fileBytes(documents() / second->substr(1)), "second film");
}

TEST_F(MediaSyncTest, AMissingOrUnreadableDocumentsFolderKeepsEveryFinishedRow) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    };
    // Each case leaves Documents unusable in a different way; the pass must skip its existence
    // check rather than remove rows whose files it cannot see.
    std::vector<Case> cases = {
        {"missing", [](const fs::path& documents) { fs::remove_all(documents); }},
        {"a file in its place",
         [](const fs::path& documents) {
             fs::remove_all(documents);
             std::ofstream(documents) << "not a folder";
         }},
        {"a dangling link in its place",
         [](const fs::path& documents) {
             fs::remove_all(documents);
             fs::create_directory_symlink("unmounted", documents);
         }},
    };
    if (::geteuid() != 0) // root reads any folder
        cases.push_back({"unreadable", [](const fs::path& documents) { fs::permissions(documents, fs::perms::none); }});
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        // The case index goes into the ids, so every case adds new rows and cannot read the
        // previous case's outcome.
        const auto completed = "completed-" + std::to_string(index);
        const auto failed = "failed-" + std::to_string(index);
        for (const auto& [id, status] : {std::pair{completed, SyncJobStatus::Completed}, std::pair{failed, SyncJobStatus::Failed}}) {
            testing::addLocalItem(store, "server-1", {.id = id}, status, "/Music/" + id + ".flac");
            placeFile("/Music/" + id + ".flac");
        }
        store.saveContext();
        cases[index].damage(documents());

        runPass();

        EXPECT_EQ(statusOf(completed), SyncJobStatus::Completed);
        EXPECT_EQ(statusOf(failed), SyncJobStatus::Failed);
        EXPECT_TRUE(logged("checkLocalFileExistence skipped: the Documents folder is missing or unreadable"));
        const auto folder = root.path() / "Documents";
        std::error_code ignored;
        // Owner permissions come back first so the unreadable case's folder can be removed. Errors
        // are ignored because in other cases the path is a file, a link or missing.
        fs::permissions(folder, fs::perms::owner_all, ignored);
        fs::remove_all(folder, ignored);
        // The link's relative target resolves beside Documents, so any folder made there is
        // cleared before the next case.
        fs::remove_all(root.path() / "unmounted", ignored);
    }
}

/// What one start of the application makes over the data root: the loopback web server, which
/// serves Documents, the store and the download manager.
struct Launch {
    // Members are built in declaration order, web server first, then store and manager; restoring
    // background downloads runs after all three exist.
    explicit Launch(const fs::path& www) : web(www) { manager->restoreBackgroundDownloads(); }
    ~Launch() {
        manager->backgroundSession()->delegateQueue().sync([] {});
        manager->downloadSession()->delegateQueue().sync([] {});
        MainQueue::drain();
    }
    platform::LoopbackWebServer web;
    OfflineDataController store;
    // Made with an empty callback, unlike the fixture's manager, which reports to a recording
    // page.
    std::shared_ptr<DownloadManager> manager = DownloadManager::make({});
};

// The first launch downloads m1. The second, with Documents moved away, must keep the row
// Completed over two passes and not make Documents again. The third, after it is moved back, must
// not fetch the file again.
TEST_F(MediaSyncTest, ADocumentsFolderGoneBeforeALaunchStaysGoneAndItsFinishedRowsStayOverTwoPasses) {
    server.route("GET", "/quro/Sync/Items/Ready", FakeReply(200, "[" + jobItem(34, movie("m1")) + "]"));
    server.route("GET", "/quro/Sync/JobItems/34/File", fileReply("the media"));
    server.route("POST", "/quro/Sync/JobItems/34/Transferred", FakeReply(204));
    const auto statusIn = [](OfflineDataController& launchStore) {
        auto row = launchStore.getLocalItem("server-1", "m1");
        return row ? std::optional(row->status()) : std::nullopt;
    };
    {
        Launch first(root.path());
        runPass(first.store, *first.manager);
        ASSERT_TRUE(waitFor([&] { return statusIn(first.store) == SyncJobStatus::Completed; }));
    }
    const auto elsewhere = root.path() / "unmounted-disk";
    // Renaming stands for a disk that is no longer mounted; the file stays intact for the third
    // launch.
    fs::rename(documents(), elsewhere);
    {
        Launch second(root.path());
        runPass(second.store, *second.manager);
        runPass(second.store, *second.manager);
        EXPECT_EQ(statusIn(second.store), SyncJobStatus::Completed);
        EXPECT_FALSE(fs::exists(documents())) << "Documents was made again, empty";
        EXPECT_TRUE(logged("checkLocalFileExistence skipped: the Documents folder is missing or unreadable"));
    }
    fs::rename(elsewhere, documents());
    {
        Launch third(root.path());
        runPass(third.store, *third.manager);
        EXPECT_EQ(statusIn(third.store), SyncJobStatus::Completed);
    }
    // One fetch in total means neither later launch downloaded the media again.
    EXPECT_EQ(requestsTo("GET", "/quro/Sync/JobItems/34/File"), 1u) << "the media file was fetched again";
    EXPECT_EQ(testing::fileBytes(documents() / "Video/Film_m1/film.mkv"), "the media");
}

// Removing t1 must take its media file and the artwork named after its image tag. Its album, left
// with no children, must go too, while an unrelated row stays.
TEST_F(MediaSyncTest, ItemsTheServerRemovesGoWithTheirFilesAndEmptyContainers) {
    testing::addLocalItem(store, "server-1", {.id = "album", .type = "MusicAlbum", .isFolder = true}, SyncJobStatus::Completed);
    auto track = testing::addLocalItem(store, "server-1", {.id = "t1", .parentId = "album", .name = "Track"},
                                       SyncJobStatus::Completed, "/Music/Track/t1.flac");
    track->item()->ImageTags = {{"Primary", "p"}};
    testing::addLocalItem(store, "server-1", {.id = "keep"}, SyncJobStatus::Completed, "/Music/keep.flac");
    store.saveContext();
    placeFile("/Music/Track/t1.flac");
    placeFile("/images/t1_Primary_0");
    placeFile("/Music/keep.flac");
    // "unknown" has no row, which the pass logs without stopping.
    server.route("POST", "/quro/Sync/Data", FakeReply(200, R"({"ItemIdsToRemove":["t1","unknown"]})"));

    runPass();

    EXPECT_FALSE(statusOf("t1"));
    EXPECT_FALSE(statusOf("album")) << "the empty container stayed";
    EXPECT_EQ(statusOf("keep"), SyncJobStatus::Completed);
    EXPECT_FALSE(fs::exists(documents() / "Music/Track/t1.flac"));
    EXPECT_FALSE(fs::exists(documents() / "images/t1_Primary_0"));
    EXPECT_TRUE(fs::exists(documents() / "Music/keep.flac"));
    EXPECT_TRUE(logged("Deleting item 't1'..."));
    EXPECT_TRUE(logged("Failed to fetch item unknown to delete"));
    const auto requests = server.requests();
    const auto syncData = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.path == "/quro/Sync/Data"; });
    ASSERT_NE(syncData, requests.end());
    const auto body = json::Value::parse(syncData->body);
    EXPECT_EQ(body["TargetId"], "device-1");
    // The ids are sorted because only the set is checked. The expected set shows the report holds
    // t1, taken before removal, and not the album folder, which has no file.
    auto held = body["LocalItemIds"].get<std::vector<std::string>>();
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{"keep", "t1"})) << "folders without a file are not reported as held";
}

TEST_F(MediaSyncTest, ServerFailuresReachTheUserAndThePassStillEnds) {
    struct Case {
        const char* name;
        std::string method;
        std::string route;
        std::string alertPrefix;
    };
    // Each case fails one route with a 500; the alert must start with its case's prefix.
    const std::vector<Case> cases = {
        {"ready items", "GET", "/quro/Sync/Items/Ready", "Error fetching ready sync items "},
        {"sync data", "POST", "/quro/Sync/Data", "Error fetching SyncData response "},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.name);
        server.route("GET", "/quro/Sync/Items/Ready", FakeReply(200, "[]"));
        server.route("POST", "/quro/Sync/Data", FakeReply(200, R"({"ItemIdsToRemove":[]})"));
        server.route(failure.method, failure.route, FakeReply(500, "broken"));
        // Counted before the pass so the check below sees exactly one more sync data request, even
        // when the ready items failed.
        const auto syncDataBefore = requestsTo("POST", "/quro/Sync/Data");
        {
            std::lock_guard lock(alertsMutex);
            alerts.clear();
        }

        runPass();

        const auto texts = alertTexts();
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.starts_with(failure.alertPrefix); }));
        EXPECT_EQ(requestsTo("POST", "/quro/Sync/Data"), syncDataBefore + 1) << "sync data must follow the ready items either way";
    }
}

TEST_F(MediaSyncTest, OfflineActionsGoToTheirOwnServerAndAreKeptOnlyWhileItCannotAnswer) {
    struct Case {
        const char* name;
        FakeReply reply;
        // Three remain when the action is kept, two when it is refused or accepted; the other
        // server's and the other user's actions are never sent.
        std::size_t remaining; // of this server's one action, plus the other server's and the other user's
        std::string line;
    };
    const std::vector<Case> cases = {
        {"server error", FakeReply(500), 3, "reportOfflineActions: no answer, 1 action(s) kept for the next pass"},
        {"unavailable", FakeReply(503), 3, "reportOfflineActions: no answer, 1 action(s) kept for the next pass"},
        {"no reply", FakeReply(200, "done").dropping(), 3, "reportOfflineActions: no answer, 1 action(s) kept for the next pass"},
        {"bad request", FakeReply(400), 2, "reportOfflineActions: refused with status 400, 1 action(s) dropped"},
        {"not found", FakeReply(404), 2, "reportOfflineActions: refused with status 404, 1 action(s) dropped"},
        {"accepted", FakeReply(204), 2, ""},
    };
    for (const auto& outcome : cases) {
        SCOPED_TRACE(outcome.name);
        // Each case starts from the same three actions: one for this server and user, one for
        // server-2, and one for this server under user-2.
        for (const auto& existing : store.getOfflineActions())
            store.deleteObject(existing);
        for (const char* serverId : {"server-1", "server-2"}) {
            auto action = store.newOfflineAction();
            action->setServerId(std::string(serverId));
            action->setItemId(std::string("item-of-") + serverId);
            action->setPositionTicks(10);
        }
        // Played on this server by another user: it waits for that user's sign-in.
        auto otherUsers = store.newOfflineAction();
        otherUsers->setServerId(std::string("server-1"));
        otherUsers->setUserId(std::string("user-2"));
        otherUsers->setItemId(std::string("item-of-user-2"));
        otherUsers->setPositionTicks(10);
        store.saveContext();
        server.route("POST", "/quro/Sync/OfflineActions", outcome.reply);
        const auto before = requestsTo("POST", "/quro/Sync/OfflineActions");
        // Logs are cleared so the line check sees only this case's pass.
        logs.sink().clear();

        runPass();

        EXPECT_EQ(requestsTo("POST", "/quro/Sync/OfflineActions"), before + 1);
        const auto requests = server.requests();
        // Searched from the end so the request checked is this case's, not an earlier case's.
        const auto sent = std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) { return r.path == "/quro/Sync/OfflineActions"; });
        ASSERT_NE(sent, requests.rend());
        EXPECT_NE(sent->body.find("item-of-server-1"), std::string::npos);
        EXPECT_EQ(sent->body.find("item-of-server-2"), std::string::npos) << "another server's action was sent";
        EXPECT_EQ(sent->body.find("item-of-user-2"), std::string::npos) << "another user's action was sent";
        EXPECT_EQ(store.getOfflineActions().size(), outcome.remaining);
        if (!outcome.line.empty()) {
            EXPECT_TRUE(logged(outcome.line));
        }
    }
    // The last case was accepted, so only the two unsent actions remain, one per server.
    EXPECT_EQ(store.getOfflineActions("server-2").size(), 1u);
    EXPECT_EQ(store.getOfflineActions("server-1").size(), 1u) << "the other user's";
}

TEST_F(MediaSyncTest, ASyncJobItemIdBeyondThirtyTwoBitsIsRefused) {
    // 4294967330 is above 2^32 (4294967296), so it cannot fit the 32-bit store field. Listing it
    // beside job 7 shows refusing it does not stop the other item.
    server.route("GET", "/quro/Sync/Items/Ready",
                 FakeReply(200, "[" + jobItem(4294967330LL, movie("big")) + "," + jobItem(7, movie("small")) + "]"));
    server.route("GET", "/quro/Sync/JobItems/7/File", fileReply("small"));

    runPass();
    ASSERT_TRUE(waitFor([&] { return statusOf("small") == SyncJobStatus::Completed; }));

    EXPECT_FALSE(statusOf("big"));
    EXPECT_EQ(requestsTo("GET", "/quro/Sync/JobItems/4294967330/File"), 0u);
    EXPECT_TRUE(logged("Refusing sync job item 4294967330: its id does not fit the store"));
}

// Series and season come from the user's item route and are stored Completed with no local path.
// Their download, sync, special-feature and backdrop data are cleared and CanDelete is set. The
// season's primary image is fetched, and the episode's ParentId is never requested.
TEST_F(MediaSyncTest, AnEpisodeBringsItsSeriesAndSeasonAsCompletedParentsButNotItsParentId) {
    const std::string episode = R"({"Id":"ep","ServerId":"server-1","Name":"Pilot","Type":"Episode","MediaType":"Video",)"
                                R"("SeriesId":"ser","SeasonId":"sea","ParentId":"sea-parent"})";
    server.route("GET", "/quro/Sync/Items/Ready", FakeReply(200, "[" + jobItem(9, episode) + "]"));
    server.route("GET", "/quro/Sync/JobItems/9/File", fileReply("episode"));
    server.route("GET", "/quro/Users/user-1/Items/ser",
                 FakeReply(200, R"({"Id":"ser","ServerId":"server-1","Name":"Show","Type":"Series","IsFolder":true,)"
                                R"("BackdropImageTags":["b"],"CanDownload":true,"SupportsSync":true,"SpecialFeatureCount":3})"));
    server.route("GET", "/quro/Users/user-1/Items/sea",
                 FakeReply(200, R"({"Id":"sea","ServerId":"server-1","Type":"Season","IsFolder":true,"ImageTags":{"Primary":"sp"}})"));
    server.route("GET", "/quro/Items/sea/Images/Primary", fileReply("season picture"));

    runPass();
    ASSERT_TRUE(waitFor([&] {
        return statusOf("ep") == SyncJobStatus::Completed && statusOf("ser") == SyncJobStatus::Completed &&
               statusOf("sea") == SyncJobStatus::Completed && fs::exists(documents() / "images/sea_Primary_0");
    }));

    const auto series = store.getLocalItem("server-1", "ser");
    EXPECT_FALSE(series->localPath());
    EXPECT_TRUE(series->item()->CanDelete);
    EXPECT_FALSE(series->item()->CanDownload);
    EXPECT_FALSE(series->item()->SupportsSync);
    EXPECT_EQ(series->item()->SpecialFeatureCount, 0);
    EXPECT_FALSE(series->item()->BackdropImageTags);
    EXPECT_EQ(requestsTo("GET", "/quro/Users/user-1/Items/sea-parent"), 0u) << "an item without album must not fetch its parent";
    EXPECT_EQ(requestsTo("GET", "/quro/Users/user-1/Items/ser"), 1u);
}

TEST_F(MediaSyncTest, AParentItemIsFiledUnderThePassesServerWhateverServerItsReplyNames) {
    const std::string episode = R"({"Id":"ep","ServerId":"server-1","Name":"Pilot","Type":"Episode","MediaType":"Video",)"
                                R"("SeriesId":"ser"})";
    server.route("GET", "/quro/Sync/Items/Ready", FakeReply(200, "[" + jobItem(9, episode) + "]"));
    server.route("GET", "/quro/Sync/JobItems/9/File", fileReply("episode"));
    // The reply names another-server, but the row and its ServerId must follow the pass's server.
    server.route("GET", "/quro/Users/user-1/Items/ser",
                 FakeReply(200, R"({"Id":"ser","ServerId":"another-server","Name":"Show","Type":"Series","IsFolder":true})"));

    runPass();
    ASSERT_TRUE(waitFor([&] {
        // Either lookup ends the wait, so a row filed under the wrong server fails the checks
        // below instead of timing out.
        return statusOf("ep") == SyncJobStatus::Completed &&
               (store.getLocalItem("server-1", "ser") || store.getLocalItem("another-server", "ser"));
    }));

    EXPECT_FALSE(store.getLocalItem("another-server", "ser"));
    ASSERT_EQ(statusOf("ser"), SyncJobStatus::Completed);
    EXPECT_EQ(store.getLocalItem("server-1", "ser")->item()->ServerId, "server-1");
}

TEST_F(MediaSyncTest, ARegisteredRecordingIsStoredCompletedUnderTheNewJobItem) {
    // The job creation reply carries job item 77, which the stored row must take.
    const std::string creation = R"({"Job":{"Id":1,"Status":"Queued","UserId":2,"RequestedItemIds":[],"ItemCount":1},"JobItems":[)" +
                                 jobItem(77, movie("rec")) + "]}";
    server.route("POST", "/quro/Sync/Jobs", FakeReply(200, creation));
    auto item = BaseItemDto::fromJson(movie("rec"));
    ASSERT_TRUE(item);
    auto sync = MediaSync::make({.dataController = &store, .downloadManager = manager.get(), .alertText = [](const std::string&) {}});

    sync->reportNewMedia(client, item, "/Recordings/rec.ts");
    // reportNewMedia works through the sync's group, so waiting for no outstanding work covers the
    // job creation and the sync data post.
    ASSERT_TRUE(waitFor([&] { return sync->group().outstanding() == 0; }));

    const auto row = store.getLocalItem("server-1", "rec");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status(), SyncJobStatus::Completed);
    EXPECT_EQ(row->syncJobItemId(), 77);
    EXPECT_EQ(row->localPath(), "/Recordings/rec.ts");
    EXPECT_EQ(requestsTo("POST", "/quro/Sync/Data"), 1u);
    // The file is already local, so it is never reported transferred.
    EXPECT_EQ(requestsTo("POST", "/quro/Sync/JobItems/77/Transferred"), 0u);
}

// Called on the test thread, which is the main queue's thread, run must return before sending
// anything or logging its start.
TEST_F(MediaSyncTest, RunOnTheMainThreadIsRefused) {
    auto sync = MediaSync::make({.dataController = &store, .downloadManager = manager.get(), .alertText = [](const std::string&) {}});
    sync->run(client);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_FALSE(logged("Begin MediaSync..."));
}

} // namespace
} // namespace quro
