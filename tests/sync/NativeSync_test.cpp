/*
 * Tests a coordinator that runs a sync pass for each server client with a token, answers messages
 * posted by the page, and calls a completion on its own serial queue. The fixture injects the
 * services as lambdas: a fixed client list, a pass and an item-states hook that both write to a
 * journal, the recording page, and a camera-roll upload factory. Journal lets tests wait for
 * entries written on other threads and compare their order. Calling sync on the coordinator's
 * queue with an empty block serves as a barrier before checking what ran.
 */
#include "sync/NativeSync.h"

#include "platform/Log.h"
#include "support/ConnectionManagerTesting.h"
#include "support/PlaybackReportTesting.h"
#include "support/RecordingPage.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quro {
namespace {

/// What the coordinator did, in order, on which queue.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        // Waking waiters on each entry lets waitFor recheck the count.
        changed_.notify_all();
    }
    /// The entries once `count` of them are there (a safety limit of 30 s, not a timing check).
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate is rechecked after spurious wakeups. If the limit passes, the entries
        // found so far are returned, so the comparison fails instead of hanging.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entries_.size() >= count; });
        return entries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

std::shared_ptr<ApiClient> client(const std::string& id, std::optional<std::string> token,
                                  std::optional<std::string> address) {
    // A nullopt address makes a server that cannot be reached, and a nullopt token makes one that
    // a run skips.
    auto apiClient = std::make_shared<ApiClient>(testing::serverInfo(id, std::move(token)), testing::reportingDeviceInfo());
    apiClient->setServerAddress(std::move(address));
    return apiClient;
}

class NativeSyncTest : public ::testing::Test {
protected:
    std::unique_ptr<NativeSync> make(std::vector<std::shared_ptr<ApiClient>> clients) {
        // The client list is captured by copy, so each call returns the same clients.
        return std::make_unique<NativeSync>(NativeSync::Services{
            [clients] { return clients; },
            [this](const std::shared_ptr<ApiClient>& apiClient) { journal.add("pass " + apiClient->serverId()); },
            [this] { return &page; },
            [this] { return cameraRollUpload(); },
            [this] { journal.add("item states"); }});
    }

    /// A camera roll with an album and a folder name that needs escaping in a script.
    std::shared_ptr<CameraRollUpload> cameraRollUpload() {
        std::filesystem::create_directories(root.path() / "Pictures/Holiday");
        std::filesystem::create_directories(root.path() / "Pictures/<b>\"x\"\u2028");
        return CameraRollUpload::make({[](const std::string&) { return nullptr; }, [] { return true; },
                                       UploadManager::make({}, root.path() / "staging"), root.path() / "Pictures",
                                       testing::reportingDeviceInfo()});
    }

    testing::TestDataRoot root;
    platform::ScopedLogCapture logs;
    testing::RecordingPage page;
    Journal journal;
};

TEST_F(NativeSyncTest, ARunSchedulesEveryServerWithATokenAndCompletesBeforeTheirPasses) {
    auto sync = make({client("a", "token-a", "http://127.0.0.1:9"), client("no-token", std::nullopt, "http://127.0.0.1:9"),
                      client("b", "token-b", "http://127.0.0.1:9")});
    std::thread::id completionThread;
    sync->startSyncWithCompletion([&] {
        completionThread = std::this_thread::get_id();
        journal.add("completion");
    });
    // The client without a token adds no entry, so three entries mean the completion and the two
    // passes, with the completion first.
    EXPECT_EQ(journal.waitFor(3), (std::vector<std::string>{"completion", "pass a", "pass b"}));

    std::thread::id appSyncThread;
    // A block run with sync on the coordinator's queue records that queue's thread, which is then
    // compared with the completion's thread.
    sync->syncQueue()->sync([&] { appSyncThread = std::this_thread::get_id(); });
    EXPECT_EQ(completionThread, appSyncThread) << "the completion runs on AppSync";
    EXPECT_EQ(sync->syncQueue()->label(), "AppSync");
}

TEST_F(NativeSyncTest, AServerThatCannotBeReachedIsSkippedAndTheOthersStillSync) {
    // "lost" has a token but no address, so only "b" gets a pass and an error line is printed.
    auto sync = make({client("lost", "token", std::nullopt), client("b", "token-b", "http://127.0.0.1:9")});
    ::testing::internal::CaptureStdout();
    sync->startSyncWithCompletion();
    const auto entries = journal.waitFor(1);
    // Draining the queue makes sure the error line is printed before stdout capture ends.
    sync->syncQueue()->sync([] {});
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(entries, std::vector<std::string>{"pass b"});
    EXPECT_NE(printed.find("[Server Sync] Error connection to server "), std::string::npos) << printed;
}

TEST_F(NativeSyncTest, WithoutServersARunOnlyCompletes) {
    auto sync = make({});
    sync->startSyncWithCompletion([&] { journal.add("completion"); });
    EXPECT_EQ(journal.waitFor(1), std::vector<std::string>{"completion"});
}

TEST_F(NativeSyncTest, ThePagesCommands) {
    auto sync = make({client("a", "token-a", "http://127.0.0.1:9")});
    const auto post = [&](const json::Value& body, const std::string& name = "nativeSync") {
        sync->userContentController({name, body, ""});
    };

    post({{"cmd", "getCameraUploadFolders"}});
    EXPECT_EQ(page.scripts(),
              std::vector<std::string>{
                  R"(CameraUpload.onAvailableFoldersResult([{"Id":"\u003cb\u003e\"x\"\u2028","Name":"\u003cb\u003e\"x\"\u2028"},)"
                  R"({"Id":"Holiday","Name":"Holiday"},{"Id":"/library","Name":"Camera Roll"},{"Id":"/hidden","Name":"Hidden"}]);)"});

    post({{"cmd", "startSync"}});
    EXPECT_EQ(journal.waitFor(1), std::vector<std::string>{"pass a"});

    ::testing::internal::CaptureStdout();
    // Only an unknown string command prints a line. A number command, a different key, an array
    // body and another message name are all ignored silently, as the single expected line shows.
    post({{"cmd", "rewind"}});
    post({{"cmd", 5}});
    post({{"command", "startSync"}});
    post(json::Value::array({"startSync"}));
    post({{"cmd", "startSync"}}, "otherName");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Native Sync] Unrecognized command: rewind\n");
    // This barrier ensures that any run started by an ignored message would already be in the
    // journal.
    sync->syncQueue()->sync([] {});
    EXPECT_EQ(journal.waitFor(1).size(), 1u) << "none of the ignored messages started a run";

    post({{"cmd", "itemStates"}});
    // The item-states hook is appended after the earlier pass.
    EXPECT_EQ(journal.waitFor(2), (std::vector<std::string>{"pass a", "item states"}));

    post({{"cmd", "startCameraUpload"}});
    sync.reset();
    // "startSync" started one pass too; without a chosen server neither reads the camera roll.
    EXPECT_EQ(logs.sink().messages("CameraUpload"),
              (std::vector<std::string>{"Photo Access NOT granted!", "Photo Access NOT granted!"}));
}

} // namespace
} // namespace quro
