// Background camera uploads that outlive the process: an upload killed or ended with the process is
// taken over by the next start and reaches the server whole once; an answer that arrived just
// before the end is logged then.
#include "sync/UploadManager.h"

#include "platform/AppIdentity.h"
#include "platform/BackgroundTaskStore.h"
#include "platform/HttpSession.h"
#include "platform/Log.h"

#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

#include "support/BackgroundStoreBytes.h"
#include "support/ChildProcess.h"
#include "support/FakeReachability.h"
#include "support/PollUntil.h"
#include "support/FakeUploadReceiver.h"
#include "support/RecordingPage.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quro {
namespace {

namespace fs = std::filesystem;
using testing::FakeUploadReceiver;
using testing::registerChildMain;
using testing::startChild;
using testing::TestDataRoot;

// The background session is known by this identifier, which is the bundle identifier with
// ".cameraUpload" appended. The tests read the kept tasks and their raw bytes under this same
// identifier.
const std::string kUploadSessionIdentifier = std::string(platform::kBundleIdentifier) + ".cameraUpload";
const std::string kToken = "7e3f9a0b1c2d4e5f";

// Describes the photo the child uploads. The name is given, the second field is "Album/" plus the
// name, the album is "Camera Roll" and the type is JPEG. The fifth member is left
// default-constructed.
LocalFileInfo photo(const std::string& name) { return LocalFileInfo{name, "Album/" + name, "Camera Roll", "image/jpeg", {}}; }

// Returns the raw bytes kept on disk for the background session. The tests search them for the
// file name, which shows the task was kept, and for the token, which must not be there.
std::string uploadStoreBytes() {
    return testing::backgroundStoreBytes(kUploadSessionIdentifier);
}

// Builds a server entry "s1" that points at the fake receiver and carries the token. The kept task
// holds no token, which is checked below. A restarted upload whose query still ends in "api_key="
// plus the token shows that the manager added it back from this entry.
std::shared_ptr<ApiClient> knownServer(const std::string& address) {
    ServerInfo info;
    info.Id = "s1";
    info.Name = "s1";
    info.RemoteAddress = address;
    info.AccessToken = kToken;
    return std::make_shared<ApiClient>(info, DeviceInfo("device-1", "Quro"));
}

// Counts exact matches of a line. A count of 1 proves that a message was logged once, not merely
// that it was logged.
std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

/// The child: uploads the staged file (second argument) to the URL (first) in the background
/// session until it is killed or, given a third argument, until a file appears at that path: then
/// it ends as the application does, its sessions' transfers first.
[[noreturn]] void uploadInChild(const std::vector<std::string>& arguments) {
    // The child's manager gets no page and an empty server list. The full URL, query and token
    // included, goes straight to upload().
    auto manager = UploadManager::make({}, UploadManager::defaultStagingRoot(),
                                       [] { return std::vector<std::shared_ptr<ApiClient>>(); });
    manager->upload("s1", photo("IMG_0001.JPG"), arguments.at(1), arguments.at(0), true);
    // With no third argument, the child sleeps in pause() until the parent's SIGKILL ends it. This
    // gives it no chance to end its sessions.
    if (arguments.size() < 3) {
        for (;;)
            ::pause();
    }
    // The child polls every 20 ms for the marker file the parent writes. It then ends all sessions
    // and exits with 0, which the parent checks with WIFEXITED and WEXITSTATUS.
    while (!fs::exists(arguments.at(2)))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    platform::HttpSession::endAll();
    std::exit(0);
}
// Registering at static initialisation lets startChild("upload", ...) run uploadInChild in the
// child process.
const bool uploadChildRegistered = registerChildMain("upload", uploadInChild);

// The body is 32 << 20 = 33,554,432 bytes. kHalf is 16,777,216, the offset where the receiver
// holds the upload so that each stop cuts it in the middle of the body.
constexpr std::size_t kUploadSize = std::size_t{32} << 20;
constexpr std::int64_t kHalf = kUploadSize / 2;
// This is the exact query the receiver must see on the restarted upload. "Camera%20Roll" is the
// percent-encoded album, and the query ends with the token.
const std::string kQuery = "DeviceId=d1&Name=IMG_0001.JPG&Album=Camera%20Roll&Id=a1&api_key=" + kToken;

/// How the run that sent the upload stops half-way.
enum class RunStop { killed, ended };

// The staged copy lives under the staging root at s1/a1/IMG_0001.JPG. The child uploads from this
// path, and the first test later checks that the stopped run left it in place.
fs::path stagedFile() { return UploadManager::defaultStagingRoot() / "s1" / "a1" / "IMG_0001.JPG"; }

/// A run stopped while the receiver held its upload of a staged file at half; the receiver holds
/// the next upload at half again. Answers the file's bytes.
std::string uploadStoppedHalfWay(FakeUploadReceiver& receiver, RunStop stop) {
    const auto staged = stagedFile();
    fs::create_directories(staged.parent_path());
    // Each byte is (i * 131 + i / 4096) & 0xff. For example, i = 0 gives 0, i = 1 gives 131 and i
    // = 2 gives 262 & 0xff = 6. A body that lost, repeated or reordered a span would then differ
    // from the original.
    std::string bytes(kUploadSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    std::ofstream(staged, std::ios::binary) << bytes;

    // The hold is set before the child starts, so the child's first upload stops at kHalf and the
    // run can be stopped there.
    receiver.holdAt(kHalf);
    std::vector<std::string> arguments = {receiver.baseUrl() + "/quro/Devices/CameraUploads?" + kQuery, staged.string()};
    // The marker sits next to the staging root. Only the "ended" run is given its path, and it is
    // removed once that child has exited.
    const auto endMarker = UploadManager::defaultStagingRoot().parent_path() / "end-now";
    if (stop == RunStop::ended)
        arguments.push_back(endMarker.string());
    const pid_t child = startChild("upload", arguments);
    EXPECT_NE(child, -1);
    // The result is kept and checked only after the receiver has been released and re-armed. That
    // way a failure still leaves the receiver ready for the next upload.
    const bool held = receiver.waitUntilHeld(std::chrono::seconds(60));
    int status = 0;
    // waitpid reaps the killed child, so no part of the first run is still running when the next
    // start begins.
    if (stop == RunStop::killed) {
        ::kill(child, SIGKILL);
        EXPECT_EQ(waitpid(child, &status, 0), child);
    } else {
        // Creating the marker makes the child end its sessions and exit on its own. A signal or a
        // nonzero exit fails the case.
        std::ofstream{endMarker};
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run did not end by itself";
        fs::remove(endMarker);
    }
    // The restarted upload is held too, so that it is still running when it is taken over.
    receiver.release();
    receiver.holdAt(kHalf);
    EXPECT_TRUE(held) << "the upload never reached half";
    return bytes;
}

std::string uploadKilledHalfWay(FakeUploadReceiver& receiver) { return uploadStoppedHalfWay(receiver, RunStop::killed); }

// Killed, or ended as the application ends (its window closed during the upload).
TEST(BackgroundUploadResume, AnUploadStoppedHalfWayIsTakenOverByTheNextStartAndReachesTheServerWholeOnce) {
    // Both ways of stopping go through the same checks, and SCOPED_TRACE names the failing one.
    // Each case makes its own data root and receiver, so kept tasks and staged files do not carry
    // over.
    const struct {
        const char* name;
        RunStop stop;
    } cases[] = {{"killed", RunStop::killed}, {"ended", RunStop::ended}};
    for (const auto& stopped : cases) {
        SCOPED_TRACE(stopped.name);
        TestDataRoot root;
        FakeUploadReceiver receiver;
        const auto url = receiver.baseUrl() + "/quro/Devices/CameraUploads?" + kQuery;
        const auto bytes = uploadStoppedHalfWay(receiver, stopped.stop);
        // The case stops here when the setup failed, because every wait below would otherwise sit
        // for its full 60 s.
        ASSERT_FALSE(::testing::Test::HasFailure());
        // These checks cover what the stopped run must leave for the next start: a kept task
        // naming the file, no token on the disk, and the staged copy to send from.
        const auto left = uploadStoreBytes();
        EXPECT_NE(left.find("Name=IMG_0001.JPG"), std::string::npos) << "the stopped run kept no task";
        EXPECT_EQ(left.find(kToken), std::string::npos) << "the token was kept on the disk";
        EXPECT_TRUE(fs::exists(stagedFile())) << "the stopped run deleted the staged copy";

        // Logs are captured only from here, so the count at the end sees only the restarted run.
        platform::ScopedLogCapture logs;
        testing::RecordingPage page;
        const std::vector<std::shared_ptr<ApiClient>> servers = {knownServer(receiver.baseUrl() + "/quro")};
        // Making the manager is the next start. No upload is asked for, so a second upload held at
        // half can only come from the manager restoring the kept task.
        auto manager = UploadManager::make([&] { return &page; }, UploadManager::defaultStagingRoot(), [servers] { return servers; });
        ASSERT_TRUE(receiver.waitUntilHeld(std::chrono::seconds(60))) << "the next start did not send the upload again";
        ASSERT_TRUE(testing::pollUntil([&] { return manager->activeCount() == 1; })) << "the next start did not take the upload over";
        // What the next camera-roll pass asks before it would upload the file again.
        EXPECT_TRUE(manager->resumeIfUploading(url, std::nullopt));
        // Releasing the held second upload lets it finish. waitForCompleteUploads then waits for
        // the receiver to have one complete upload.
        receiver.release();
        ASSERT_TRUE(receiver.waitForCompleteUploads(1, std::chrono::seconds(60)));
        ASSERT_TRUE(testing::pollUntil([&] { return manager->activeCount() == 0; }));
        // Draining the delegate queue lets the completion's logging and task removal finish before
        // they are checked.
        manager->backgroundUploadSession()->delegateQueue().sync([] {});

        const auto uploads = receiver.uploads();
        // Exactly two uploads are expected: the first one cut at half and the restarted one
        // complete. A third would mean the file went twice.
        ASSERT_EQ(uploads.size(), 2u);
        EXPECT_FALSE(uploads[0].complete);
        EXPECT_TRUE(uploads[1].complete);
        EXPECT_EQ(uploads[1].method, "POST");
        EXPECT_EQ(uploads[1].query, kQuery) << "the restarted upload lost its token";
        EXPECT_EQ(uploads[1].header("Content-Type"), "image/jpeg");
        EXPECT_TRUE(uploads[1].body == bytes) << "the server did not receive the file as it is";
        // The success must be logged once, even though the task is both restored by the session
        // and taken over by the manager.
        EXPECT_EQ(count(logs.sink().messages("UploadManager"), "Upload task SUCCEEDED for file IMG_0001.JPG"), 1u);
        EXPECT_TRUE(platform::BackgroundTaskStore(kUploadSessionIdentifier).load().empty()) << "the task is still kept";
        EXPECT_EQ(uploadStoreBytes().find(kToken), std::string::npos);
    }
}

TEST(BackgroundUploadResume, AnUploadOfAnEarlierRunWaitsForAnUnmeteredConnectionBeforeItIsSentAgain) {
    platform::MainQueue::markMainThread();
    TestDataRoot root;
    FakeUploadReceiver receiver;
    // The hold re-armed for the next upload is released at once, so when the gate lets the upload
    // go it can run to the end.
    const auto bytes = uploadKilledHalfWay(receiver);
    ASSERT_FALSE(::testing::Test::HasFailure());
    receiver.release();

    platform::NotificationCenter center;
    const auto monitor = testing::FakeReachability::make(center);
    monitor->startNotifier();
    // The connection turns metered before the manager exists, so the restore of the earlier run's
    // task already meets a metered network.
    monitor->setMetered(true);
    const auto gate = std::make_shared<MeteredNetworkGate>(monitor, center);
    const std::vector<std::shared_ptr<ApiClient>> servers = {knownServer(receiver.baseUrl() + "/quro")};
    auto manager = UploadManager::make({}, UploadManager::defaultStagingRoot(), [servers] { return servers; }, gate);
    std::promise<std::vector<std::shared_ptr<platform::HttpTask>>> listed;
    // The second list the session hands over holds its upload tasks. The promise blocks this
    // thread until the session has answered.
    manager->backgroundUploadSession()->getTasksWithCompletionHandler(
        [&](auto, std::vector<std::shared_ptr<platform::HttpTask>> uploads, auto) { listed.set_value(std::move(uploads)); });
    const auto tasks = listed.get_future().get();
    ASSERT_EQ(tasks.size(), 1u);
    // Exactly one task was restored, and it is suspended rather than running.
    EXPECT_EQ(tasks[0]->state(), platform::HttpTask::State::suspended)
        << "the upload of the earlier run went on over the metered connection";
    // Held by the session's restore, or by the manager taking the listed task over (queued by now).
    manager->backgroundUploadSession()->delegateQueue().sync([] {});
    EXPECT_GE(gate->heldCount(), 1u);

    // Turning the connection unmetered must let the held upload go. The receiver then gets a
    // second upload whose body is the whole file.
    monitor->setMetered(false);
    ASSERT_TRUE(receiver.waitForCompleteUploads(1, std::chrono::seconds(60)));
    const auto uploads = receiver.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_TRUE(uploads[1].body == bytes);
    manager->setMeteredNetworkGate(nullptr);
}

TEST(BackgroundUploadResume, AnUploadTakenOverAtStartUpStopsWhenTheConnectionTurnsMeteredAndGoesOnWhenNot) {
    // MainQueue::runUntil below runs on this thread, which is marked as the main thread first.
    platform::MainQueue::markMainThread();
    TestDataRoot root;
    FakeUploadReceiver receiver;
    const auto bytes = uploadKilledHalfWay(receiver);
    ASSERT_FALSE(::testing::Test::HasFailure());

    platform::NotificationCenter center;
    const auto monitor = testing::FakeReachability::make(center);
    monitor->startNotifier();
    const auto gate = std::make_shared<MeteredNetworkGate>(monitor, center);
    const std::vector<std::shared_ptr<ApiClient>> servers = {knownServer(receiver.baseUrl() + "/quro")};
    platform::ScopedLogCapture logs;
    auto manager = UploadManager::make({}, UploadManager::defaultStagingRoot(), [servers] { return servers; }, gate);
    // The hold re-armed by uploadStoppedHalfWay keeps the taken-over upload running at half.
    // Turning the connection metered therefore meets it in the middle of the transfer.
    ASSERT_TRUE(receiver.waitUntilHeld(std::chrono::seconds(60))) << "the upload of the earlier run was not taken over";

    monitor->setMetered(true);
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return gate->heldCount() >= 1; }, std::chrono::seconds(30)))
        << "the upload taken over went on over the metered connection";
    EXPECT_TRUE(logs.sink().contains("The network is metered, stopping the upload of IMG_0001.JPG"));
    receiver.release();

    monitor->setMetered(false);
    ASSERT_TRUE(receiver.waitForCompleteUploads(1, std::chrono::seconds(60)));
    const auto uploads = receiver.uploads();
    // Only the last upload is checked. Stopping the held upload may cut it and lead to further
    // attempts, so the number of uploads is not fixed.
    ASSERT_FALSE(uploads.empty());
    EXPECT_TRUE(uploads.back().complete);
    EXPECT_TRUE(uploads.back().body == bytes);
    manager->setMeteredNetworkGate(nullptr);
}

// One case per status. status is the answer kept with the task, line is the log line expected
// once, and completed is the expected completedCount: 1 for success and 0 for failure.
struct AnsweredCase {
    int status;
    const char* line;
    std::size_t completed;
};

TEST(BackgroundUploadResume, AnAnswerThatArrivedJustBeforeTheEndIsLoggedOnceAtTheNextStart) {
    const AnsweredCase cases[] = {
        {201, "Upload task SUCCEEDED for file IMG_7.JPG", 1},
        {500, "Upload task FAILED for file IMG_7.JPG with response: 500", 0},
    };
    for (const auto& answered : cases) {
        SCOPED_TRACE(answered.status);
        TestDataRoot root;
        FakeUploadReceiver receiver;
        {
            // The store is written in its own scope, so its object is gone before the manager
            // opens the same identifier.
            platform::BackgroundTaskStore store(kUploadSessionIdentifier);
            platform::BackgroundTaskRecord record;
            record.kind = platform::BackgroundTaskRecord::Kind::upload;
            // The URL ends in "api_key=" with no value, the same form as the tasks kept by a
            // stopped run.
            record.url = receiver.baseUrl() + "/quro/Devices/CameraUploads?DeviceId=d1&Name=IMG_7.JPG&api_key=";
            record.method = "POST";
            record.bodyFile = UploadManager::defaultStagingRoot() / "s1" / "a7" / "IMG_7.JPG";
            // The state "downloaded" together with a status code means the server's answer arrived
            // before the run ended. The next start must report that answer and must not send the
            // file again.
            record.state = platform::BackgroundTaskRecord::State::downloaded;
            record.statusCode = answered.status;
            ASSERT_NE(store.add(record), 0);
        }
        platform::ScopedLogCapture logs;
        // No server is given. The empty receiver.uploads() at the end shows that the answered task
        // was reported and not sent again.
        auto manager = UploadManager::make({}, UploadManager::defaultStagingRoot(),
                                           [] { return std::vector<std::shared_ptr<ApiClient>>(); });
        // The test waits for the expected line, then drains both sessions' queues. A second report
        // of the same task would then be logged before the count.
        ASSERT_TRUE(testing::pollUntil([&] { return logs.sink().contains(answered.line); }));
        manager->backgroundUploadSession()->delegateQueue().sync([] {});
        manager->uploadSession()->delegateQueue().sync([] {});

        EXPECT_EQ(count(logs.sink().messages("UploadManager"), answered.line), 1u);
        EXPECT_EQ(manager->completedCount(), answered.completed);
        EXPECT_EQ(manager->activeCount(), 0u);
        EXPECT_TRUE(receiver.uploads().empty()) << "an answered upload was sent again";
        EXPECT_TRUE(platform::BackgroundTaskStore(kUploadSessionIdentifier).load().empty()) << "the reported task is still kept";
    }
}

} // namespace
} // namespace quro
