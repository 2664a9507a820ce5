/*
 * Tests how a background HttpSession keeps its tasks in a BackgroundTaskStore under its identifier
 * and how a later session with the same identifier finds them again. Most tests make a first
 * session in an inner scope, add a task and let the session end, then open the store directly to
 * check that authorization headers, cookies and api_key values never reach the database or its
 * write-ahead log. A second session lists the tasks through getTasksWithCompletionHandler, puts
 * the secrets back through authorizeRestoredRequest, and is resumed; the FakeQuroServer's recorded
 * requests show what was sent. Promise-based delegates report the end of a task, and
 * delegateQueue().sync drains pending work before the final checks.
 */
#include "platform/BackgroundTaskStore.h"
#include "platform/HttpSession.h"
#include "platform/SerialQueue.h"
#include "platform/UrlComponents.h"

#include "support/FakeMediaFile.h"
#include "support/FakeQuroServer.h"
#include "support/FileBytes.h"
#include "support/PollUntil.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <utility>

namespace quro::platform {
namespace {

using testing::FakeMediaFile;
using testing::FakeQuroServer;
using testing::TestDataRoot;

// AKeptUploadSendsOnlyAFileInsideItsStagingFolder derives one identifier per case from this one,
// because two live sessions must not share an identifier.
constexpr const char* kIdentifier = "org.quro.client.test.Secrets";

/// Tells when a task ends and keeps nothing.
class EndWatcher final : public HttpSessionDelegate {
public:
    void URLSession(HttpSession&, HttpTask&, const std::optional<HttpError>& didCompleteWithError) override {
        // Answers true when the task ended without an error; a std::promise takes only one value,
        // so each watcher serves the end of one task.
        ended.set_value(!didCompleteWithError);
    }
    std::promise<bool> ended;
};

TEST(BackgroundSession, AuthorizationFieldsAreNeverKeptOnDiskAndAreAddedAgainToATaskFoundAgain) {
    TestDataRoot root;
    FakeQuroServer server;
    auto file = FakeMediaFile::make(64 << 10);
    file->serveOn(server, "/Items/1/Download");
    const std::string secret = "MediaBrowser Token=\"s3cr3t-token\"";
    {
        // The inner scope ends this session before the store is read below.
        auto session = HttpSession::make(HttpSessionConfiguration::backgroundSessionConfiguration(kIdentifier),
                                         std::make_shared<HttpSessionDelegate>());
        HttpRequest request(server.baseUrl() + "/Items/1/Download");
        request.setValue(secret, "X-Quro-Authorization");
        request.setValue("secret-cookie", "Cookie");
        request.setValue("*/*", "Accept");
        // The task is never resumed, so it is kept as a task still to run.
        session->downloadTask(request)->setTaskDescription("/Video/a.mkv");
    }
    // A store opened apart from any session reads back exactly what the session kept.
    const auto records = BackgroundTaskStore(kIdentifier).load();
    ASSERT_EQ(records.size(), 1u);
    // Accept is kept, while the authorization header and the cookie are not.
    EXPECT_EQ(records[0].headers.value("Accept"), "*/*");
    EXPECT_FALSE(records[0].headers.value("X-Quro-Authorization"));
    EXPECT_FALSE(records[0].headers.value("Cookie"));
    EXPECT_EQ(records[0].taskDescription, "/Video/a.mkv");
    const auto storeFile = BackgroundTaskStore::fileFor(kIdentifier);
    // Both the database and its -wal file are searched as raw bytes, because a value can sit in
    // the log after the database no longer shows it.
    for (const auto& path : {storeFile, std::filesystem::path(storeFile.string() + "-wal")})
        EXPECT_EQ(testing::fileBytes(path).find("s3cr3t"), std::string::npos) << path;
    // The store file is readable and writable by its owner only.
    EXPECT_EQ(std::filesystem::status(storeFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto configuration = HttpSessionConfiguration::backgroundSessionConfiguration(kIdentifier);
    // Runs on each restored request and adds the secret that was not kept.
    configuration.authorizeRestoredRequest = [&](HttpRequest& request) { request.setValue(secret, "X-Quro-Authorization"); };
    auto watcher = std::make_shared<EndWatcher>();
    auto session = HttpSession::make(configuration, watcher);
    std::promise<std::vector<std::shared_ptr<HttpTask>>> listed;
    // The third list holds the download tasks; the first two are ignored here.
    session->getTasksWithCompletionHandler([&](auto, auto, auto downloads) { listed.set_value(downloads); });
    const auto tasks = listed.get_future().get();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->taskDescription(), "/Video/a.mkv");
    // A task found again waits for resume, as it never had one before the first session ended.
    EXPECT_EQ(tasks[0]->state(), HttpTask::State::suspended) << "a task never resumed started by itself";
    tasks[0]->resume();
    auto ended = watcher->ended.get_future();
    // The 30-second limit makes a stuck transfer fail the test instead of blocking it.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    // An empty block run synchronously on the delegate queue returns only after the work queued
    // before it, so the session has finished with the task before the store is checked.
    session->delegateQueue().sync([] {});
    ASSERT_EQ(server.requestCount(), 1u);
    // The server saw the secret that the hook added back.
    EXPECT_EQ(server.requests()[0].header("X-Quro-Authorization"), secret);
    EXPECT_EQ(server.requests()[0].header("Accept"), "*/*");
    // A task that ended is no longer kept.
    EXPECT_TRUE(BackgroundTaskStore(kIdentifier).load().empty());
}

/// The store's database and its write-ahead log, as bytes.
std::string storeBytes() {
    const auto storeFile = BackgroundTaskStore::fileFor(kIdentifier);
    // Joining both files lets one find() search the database and its log together.
    return testing::fileBytes(storeFile) + testing::fileBytes(storeFile.string() + "-wal");
}

TEST(BackgroundSession, TokenQueryValuesAreNeverKeptOnDiskAndTheRestoredRequestIsTheOriginalOne) {
    TestDataRoot root;
    FakeQuroServer server;
    auto file = FakeMediaFile::make(64 << 10);
    file->serveOn(server, "/quro/Items/2/Download");
    const std::string token = "9d41c7e0b3a84f2b";
    // The token sits between other pairs, one of them percent-encoded, so the test also shows that
    // order and escaping survive the round trip.
    const std::string query = "MediaSourceId=m%201&api_key=" + token + "&Static=true";
    const auto url = server.baseUrl() + "/quro/Items/2/Download?" + query;
    {
        auto session = HttpSession::make(HttpSessionConfiguration::backgroundSessionConfiguration(kIdentifier),
                                         std::make_shared<HttpSessionDelegate>());
        auto task = session->downloadTask(HttpRequest(url));
        task->setTaskDescription("/Video/b.mkv");
        // The running task keeps the token in memory; only the kept copy loses it.
        EXPECT_EQ(task->originalRequest().url, url) << "the running task lost its token";
        // Checked while the first session still lives, not only after it ends.
        EXPECT_EQ(storeBytes().find(token), std::string::npos) << "while the session runs";
    }
    EXPECT_EQ(storeBytes().find(token), std::string::npos) << "after the session ended";
    const auto records = BackgroundTaskStore(kIdentifier).load();
    ASSERT_EQ(records.size(), 1u);
    // The kept URL keeps the api_key pair in its place with an empty value, and the other pairs
    // unchanged.
    EXPECT_EQ(records[0].url, server.baseUrl() + "/quro/Items/2/Download?MediaSourceId=m%201&api_key=&Static=true");

    auto configuration = HttpSessionConfiguration::backgroundSessionConfiguration(kIdentifier);
    configuration.authorizeRestoredRequest = [&](HttpRequest& request) {
        // withQueryValue fills the emptied api_key again, which gives back the original URL.
        request.url = UrlComponents::withQueryValue(request.url, "api_key", token);
    };
    auto watcher = std::make_shared<EndWatcher>();
    auto session = HttpSession::make(configuration, watcher);
    std::promise<std::vector<std::shared_ptr<HttpTask>>> listed;
    session->getTasksWithCompletionHandler([&](auto, auto, auto downloads) { listed.set_value(downloads); });
    const auto tasks = listed.get_future().get();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->originalRequest().url, url);
    tasks[0]->resume();
    auto ended = watcher->ended.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    session->delegateQueue().sync([] {});
    ASSERT_EQ(server.requestCount(), 1u);
    // The server saw the original query, token included, character for character.
    EXPECT_EQ(server.requests()[0].query, query);
    EXPECT_EQ(storeBytes().find(token), std::string::npos);
}

/// Tells when a task ends, with its status, and how often tasks ended.
class StatusWatcher final : public HttpSessionDelegate {
public:
    void URLSession(HttpSession&, HttpTask& task, const std::optional<HttpError>& didCompleteWithError) override {
        // ends counts every end, but only the first sets the promise, so a second report is
        // counted rather than throwing. The value is -1 on an error, otherwise the response's
        // status code, or 0 with no response.
        if (ends++ == 0)
            ended.set_value(didCompleteWithError ? -1 : task.response() ? task.response()->statusCode : 0);
    }
    std::atomic<int> ends{0};
    std::promise<int> ended;
};

TEST(BackgroundSession, AnUploadIsKeptWithoutItsSecretsAndIsSentWholeByTheSessionThatFindsItAgain) {
    TestDataRoot root;
    FakeQuroServer server;
    server.route("POST", "/Devices/CameraUploads", testing::FakeReply(201));
    const std::string token = "c0ffee5ecret";
    const std::string secret = "MediaBrowser Token=\"" + token + "\"";
    const std::string query = "DeviceId=d1&Name=IMG_1.JPG&api_key=" + token;
    const auto url = server.baseUrl() + "/Devices/CameraUploads?" + query;
    const auto body = root.path() / "IMG_1.JPG";
    // A body of 307205 bytes is used, and the server's copy is compared byte for byte below.
    const std::string bytes(300 * 1024 + 5, 'j');
    std::ofstream(body, std::ios::binary) << bytes;
    {
        auto session = HttpSession::make(HttpSessionConfiguration::backgroundSessionConfiguration(kIdentifier),
                                         std::make_shared<HttpSessionDelegate>());
        HttpRequest request(url);
        request.method = "POST";
        request.setValue("image/jpeg", "Content-Type");
        request.setValue(secret, "X-Quro-Authorization");
        // The upload is never resumed, so the first session keeps it to be found again.
        session->uploadTask(request, body);
    }
    EXPECT_EQ(storeBytes().find(token), std::string::npos);
    const auto records = BackgroundTaskStore(kIdentifier).load();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, BackgroundTaskRecord::Kind::upload);
    // The record keeps the body file's path, not its bytes.
    EXPECT_EQ(records[0].bodyFile, body);
    // As with downloads, only the api_key value is emptied.
    EXPECT_EQ(records[0].url, server.baseUrl() + "/Devices/CameraUploads?DeviceId=d1&Name=IMG_1.JPG&api_key=");
    EXPECT_FALSE(records[0].headers.value("X-Quro-Authorization"));

    auto configuration = HttpSessionConfiguration::backgroundSessionConfiguration(kIdentifier);
    configuration.authorizeRestoredRequest = [&](HttpRequest& request) {
        request.url = UrlComponents::withQueryValue(request.url, "api_key", token);
        request.setValue(secret, "X-Quro-Authorization");
    };
    // The body file lies inside root.path(); AKeptUploadSendsOnlyAFileInsideItsStagingFolder shows
    // that without a staging root a kept upload is dropped.
    configuration.uploadStagingRoot = root.path();
    auto watcher = std::make_shared<StatusWatcher>();
    auto session = HttpSession::make(configuration, watcher);
    std::promise<std::vector<std::shared_ptr<HttpTask>>> listed;
    // The second list holds the upload tasks.
    session->getTasksWithCompletionHandler([&](auto, auto uploads, auto) { listed.set_value(uploads); });
    const auto tasks = listed.get_future().get();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->originalRequest().url, url);
    EXPECT_EQ(tasks[0]->state(), HttpTask::State::suspended) << "a task never resumed started by itself";
    tasks[0]->resume();
    auto ended = watcher->ended.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // 201 is the status the route was set to answer.
    EXPECT_EQ(ended.get(), 201);
    session->delegateQueue().sync([] {});
    // The upload was reported exactly once.
    EXPECT_EQ(watcher->ends.load(), 1);
    ASSERT_EQ(server.requestCount(), 1u);
    const auto received = server.requests()[0];
    EXPECT_EQ(received.query, query);
    EXPECT_EQ(received.header("X-Quro-Authorization"), secret);
    EXPECT_EQ(received.header("Content-Type"), "image/jpeg");
    // The server received the whole body, byte for byte.
    EXPECT_EQ(received.body, bytes);
    EXPECT_TRUE(BackgroundTaskStore(kIdentifier).load().empty());
}

/// An upload an earlier run left running, as its store keeps it.
BackgroundTaskRecord keptUpload(const std::string& url, const std::filesystem::path& body) {
    // Built directly and added to the store, so the session under test finds an upload it never
    // started itself.
    BackgroundTaskRecord record;
    record.kind = BackgroundTaskRecord::Kind::upload;
    record.url = url;
    record.method = "POST";
    record.bodyFile = body;
    // The state running makes the session treat the upload as one left in flight.
    record.state = BackgroundTaskRecord::State::running;
    return record;
}

/// DATA/staging holding the photo IMG_1.JPG; answers the staging folder.
std::filesystem::path stagedPhoto(const TestDataRoot& root) {
    // Writes the five-byte body "photo" into a staging folder under the test root.
    const auto staging = root.path() / "staging";
    std::filesystem::create_directories(staging);
    std::ofstream(staging / "IMG_1.JPG", std::ios::binary) << "photo";
    return staging;
}

TEST(BackgroundSession, AKeptUploadSendsOnlyAFileInsideItsStagingFolder) {
    TestDataRoot root;
    FakeQuroServer server;
    server.route("POST", "/Devices/CameraUploads", testing::FakeReply(201));
    // DATA/staging/IMG_1.JPG, DATA/staging/link -> DATA/id_rsa, DATA/id_rsa
    const auto staging = stagedPhoto(root);
    std::ofstream(root.path() / "id_rsa", std::ios::binary) << "private key";
    std::filesystem::create_symlink(root.path() / "id_rsa", staging / "link");
    // sent tells whether the case's upload must reach the server.
    struct Case {
        const char* name;
        std::filesystem::path body;
        std::optional<std::filesystem::path> stagingRoot;
        bool sent;
    };
    // Only the first case may send: the others name a file outside the folder, a path leaving it
    // through .., a link inside it that leads out, and a session with no staging folder at all.
    const std::vector<Case> cases = {
        {"staged file", staging / "IMG_1.JPG", staging, true},
        {"file outside the folder", root.path() / "id_rsa", staging, false},
        {"way out through ..", staging / ".." / "id_rsa", staging, false},
        {"link leading out", staging / "link", staging, false},
        {"session without a staging folder", staging / "IMG_1.JPG", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = server.requestCount();
        // A session of its own per case: two live sessions must not share an identifier, and an
        // invalidated one may still be closing its store.
        const auto identifier = std::string(kIdentifier) + "." + std::to_string(before) + "." + c.name;
        {
            BackgroundTaskStore store(identifier);
            // Leftover records under this identifier are removed first, so the store holds only
            // this case's upload.
            for (const auto& earlier : store.load())
                store.remove(earlier.id);
            // A nonzero id is taken as a successful add.
            ASSERT_NE(store.add(keptUpload(server.baseUrl() + "/Devices/CameraUploads?Name=x", c.body)), 0);
        }
        auto configuration = HttpSessionConfiguration::backgroundSessionConfiguration(identifier);
        // std::nullopt in the last case leaves the session with no staging folder.
        configuration.uploadStagingRoot = c.stagingRoot;
        auto session = HttpSession::make(configuration, std::make_shared<HttpSessionDelegate>());
        // A found-again upload answered before anyone asked is listed, completed, by this question.
        std::promise<std::vector<std::shared_ptr<HttpTask>>> listed;
        session->getTasksWithCompletionHandler([&](auto, auto uploads, auto) { listed.set_value(uploads); });
        const auto uploads = listed.get_future().get();
        if (c.sent) {
            ASSERT_EQ(uploads.size(), 1u);
            // Polled because the restored upload may still be running when the list arrives.
            ASSERT_TRUE(testing::pollUntil([&] { return uploads[0]->state() == HttpTask::State::completed; }));
            ASSERT_EQ(server.requestCount(), before + 1);
            EXPECT_EQ(server.requests().back().body, "photo");
        } else {
            EXPECT_TRUE(uploads.empty()) << "a dropped upload is not found again";
            EXPECT_EQ(server.requestCount(), before);
            // A refused upload is also removed from the store, not only left out of the list.
            EXPECT_TRUE(BackgroundTaskStore(identifier).load().empty()) << "a dropped upload is not kept";
        }
        // Ends this case's session before the next case makes its own.
        session->invalidateAndCancel();
    }
    // Over all five cases the server received one request, from the staged file.
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(BackgroundSession, AKeptUploadAnsweredWhileTheFirstListWaitsForTheQueueIsListedCompletedAndNotReported) {
    TestDataRoot root;
    FakeQuroServer server;
    server.route("POST", "/Devices/CameraUploads", testing::FakeReply(201));
    const auto staging = stagedPhoto(root);
    // The kept upload is added before any session exists, so the session finds it when it is made.
    ASSERT_NE(BackgroundTaskStore(kIdentifier)
                  .add(keptUpload(server.baseUrl() + "/Devices/CameraUploads?Name=IMG_1.JPG", staging / "IMG_1.JPG")),
              0);
    // The delegate queue is busy until the upload has its answer, so that the list asked for before
    // the answer is made after it, with the upload's report still waiting behind it.
    std::promise<void> busyUntil;
    // A delegate queue of the test's own, so the test can block it.
    auto queue = std::make_shared<SerialQueue>("org.quro.client.test.busy");
    // The first block waits until busyUntil is set, holding back everything queued after it.
    queue->async([busy = busyUntil.get_future().share()] { busy.wait(); });
    bool freed = false;
    // std::exchange lets freeQueue be called twice, here and by the guard below, while the promise
    // is set only once.
    auto freeQueue = [&] {
        if (!std::exchange(freed, true))
            busyUntil.set_value();
    };
    // The deleter frees the queue when the test returns, even through a failed ASSERT, so its
    // blocked work never waits forever.
    const std::shared_ptr<void> freeQueueAtTheEnd(nullptr, [&](void*) { freeQueue(); });
    auto configuration = HttpSessionConfiguration::backgroundSessionConfiguration(kIdentifier);
    configuration.uploadStagingRoot = staging;
    std::shared_ptr<HttpTask> restored;
    // Receives each task the session restores; this test resumes it right away.
    configuration.continueRestoredTask = [&](std::shared_ptr<HttpTask> task) {
        restored = task;
        task->resume();
    };
    auto watcher = std::make_shared<StatusWatcher>();
    auto session = HttpSession::make(configuration, watcher, queue);
    // The hook has already run by the time HttpSession::make returns.
    ASSERT_NE(restored, nullptr);
    std::promise<std::vector<std::shared_ptr<HttpTask>>> listed;
    // The list request is queued behind the blocked block, so it cannot be answered yet.
    session->getTasksWithCompletionHandler([&](auto, auto uploads, auto) { listed.set_value(uploads); });
    // The upload completes while the delegate queue is still blocked; the result is kept and
    // asserted only after the queue is freed.
    const bool answered = testing::pollUntil([&] { return restored->state() == HttpTask::State::completed; });
    freeQueue();
    ASSERT_TRUE(answered);
    const auto uploads = listed.get_future().get();
    session->delegateQueue().sync([] {});

    ASSERT_EQ(uploads.size(), 1u) << "the answered upload is in no list";
    EXPECT_EQ(uploads[0], restored);
    EXPECT_EQ(uploads[0]->state(), HttpTask::State::completed);
    // A listed upload that already completed is not reported to the delegate as well.
    EXPECT_EQ(watcher->ends.load(), 0) << "the listed upload was reported too";
    EXPECT_EQ(server.requestCount(), 1u);
    // The completed upload is gone from the store.
    EXPECT_TRUE(BackgroundTaskStore(kIdentifier).load().empty()) << "the listed upload is still kept";
}

TEST(BackgroundSession, ASuspendedDownloadReportsNothingStaysSuspendedAcrossARestartAndGoesOnByRangeWhenResumed) {
    TestDataRoot root;
    FakeQuroServer server;
    // 4 MiB file, with the server held after the first 1 MiB.
    constexpr std::int64_t kSize = std::int64_t{4} << 20;
    constexpr std::int64_t kCut = std::int64_t{1} << 20;
    auto file = FakeMediaFile::make(kSize, 5);
    file->serveOn(server, "/media");
    file->holdAt(kCut);
    // Releases the hold when the test returns by any path.
    const std::shared_ptr<void> releaseHold(nullptr, [file](void*) { file->release(); });
    {
        auto watcher = std::make_shared<EndWatcher>();
        auto session = HttpSession::make(HttpSessionConfiguration::backgroundSessionConfiguration(kIdentifier), watcher);
        auto task = session->downloadTask(HttpRequest(server.baseUrl() + "/media"));
        task->resume();
        ASSERT_TRUE(file->waitUntilHeld(std::chrono::seconds(30)));
        // Held, the server has written its bytes, not the client read them: bytes still on their
        // way when the task stops are fetched again, as they should be.
        ASSERT_TRUE(testing::pollUntil([&] { return task->countOfBytesReceived() >= kCut; }));
        // Suspended before the hold is released, so the rest of the file is not fetched by this
        // session.
        task->suspend();
        file->release();
        EXPECT_EQ(task->state(), HttpTask::State::suspended);
        session->delegateQueue().sync([] {});
        // A zero wait that times out shows the promise was never set.
        EXPECT_EQ(watcher->ended.get_future().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << "the suspended task reported";
        const auto kept = BackgroundTaskStore(kIdentifier).load();
        ASSERT_EQ(kept.size(), 1u);
        // The store keeps the suspended state, so the next run does not start the task itself.
        EXPECT_EQ(kept[0].state, BackgroundTaskRecord::State::suspended);
    }

    // The next run finds it suspended; it waits for `resume` and then asks only for the rest.
    auto watcher = std::make_shared<EndWatcher>();
    auto session = HttpSession::make(HttpSessionConfiguration::backgroundSessionConfiguration(kIdentifier), watcher);
    std::promise<std::vector<std::shared_ptr<HttpTask>>> listed;
    session->getTasksWithCompletionHandler([&](auto, auto, auto downloads) { listed.set_value(downloads); });
    const auto tasks = listed.get_future().get();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->state(), HttpTask::State::suspended);
    // Still one request: finding the task did not start it.
    EXPECT_EQ(server.requestCount(), 1u);
    tasks[0]->resume();
    auto ended = watcher->ended.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first request asked for the whole file.
    EXPECT_FALSE(requests[0].header("Range").has_value());
    const auto range = requests[1].header("Range");
    ASSERT_TRUE(range.has_value());
    // The resumed request asks for a range that does not begin at zero.
    EXPECT_NE(*range, "bytes=0-") << "the resumed download began again";
    // The server sent exactly the file size over both requests, so the second request began where
    // the first one stopped.
    EXPECT_EQ(file->bytesSent(), kSize) << "bytes were fetched twice";
}

} // namespace
} // namespace quro::platform
