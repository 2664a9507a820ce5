/*
 * Tests a saver that moves a finished stream recording into the library and reports it, or deletes
 * it with an error line when the server's credentials or the item cannot be obtained. The Fixture
 * runs a fake server that answers only the item request for song-1. It gives the saver a client
 * lookup that answers only "server-1" and a report callback that records "<item id> <local path>"
 * under a mutex, since the callback runs on the client's queue. Tests drive the main queue with
 * runUntil until a log line, a report or a deletion appears.
 */
#include "sync/StreamRecordSaver.h"

#include "connection/ApiClient.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "support/FakeQuroServer.h"
#include "support/PlaybackReportTesting.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace quro {
namespace {

namespace fs = std::filesystem;
using platform::DataRoot;
using platform::MainQueue;
using testing::FakeReply;

const char* kSong = R"({"Id":"song-1","ServerId":"server-1","Name":"A Tone","Type":"Audio","MediaType":"Audio",)"
                    R"("Album":"Tones","AlbumArtist":"Oscillator"})";

struct Fixture {
    testing::TestDataRoot root;
    testing::FakeQuroServer server;
    platform::ScopedLogCapture logs;
    std::shared_ptr<ApiClient> client =
        std::make_shared<ApiClient>(testing::reportingServerInfo(), testing::reportingDeviceInfo());
    std::mutex reportedMutex;
    std::vector<std::string> reported; // written on the client's queue
    // Starts as the working client; a case can swap in a client without a token before saving.
    std::shared_ptr<ApiClient> served = client;
    StreamRecordSaver saver{{[this](const std::string& serverId) { return serverId == "server-1" ? served : nullptr; },
                             [this](const std::shared_ptr<ApiClient>&, const std::shared_ptr<BaseItemDto>& item,
                                    const std::string& localPath) {
                                 std::lock_guard lock(reportedMutex);
                                 reported.push_back(item->Id + " " + localPath);
                             }}};

    Fixture() {
        // Marks the test thread as the main thread before MainQueue::runUntil is used on it.
        MainQueue::markMainThread();
        client->setServerAddress(server.baseUrl());
        server.route("GET", "/quro/Users/user-1/Items/song-1", FakeReply(200, kSong));
    }

    fs::path recording() {
        // The recording sits alone in its own temporary folder, which the success test expects to
        // be removed.
        const auto folder = DataRoot::tmp() / "stream-record-test";
        fs::create_directories(folder);
        std::ofstream(folder / "song-1.wav") << "RIFF recorded";
        return folder / "song-1.wav";
    }

    bool waitForLine(const std::string& line) {
        // runUntil's result tells whether the line appeared, so tests can assert on it.
        return MainQueue::runUntil([&] { return logs.sink().contains(line); });
    }

    std::vector<std::string> reports() {
        std::lock_guard lock(reportedMutex);
        return reported;
    }

    /// The report follows the line, on the client's queue.
    std::vector<std::string> waitForReport() {
        MainQueue::runUntil([&] { return !reports().empty(); });
        return reports();
    }
};

TEST(StreamRecordSaver, MovesTheRecordingIntoTheLibraryAndReportsIt) {
    Fixture fixture;
    const auto file = fixture.recording();
    fixture.saver.saveStreamRecord(file, "A Tone", "song-1", "server-1");
    ASSERT_TRUE(fixture.waitForLine("Stream Record finished successfully. Reporting download to server..."))
        << ::testing::PrintToString(fixture.logs.sink().messages());
    const auto reported = fixture.waitForReport();
    ASSERT_EQ(reported.size(), 1u);
    // Dropping the "song-1 " prefix (7 characters) leaves the local path, which must end in the
    // title with its space replaced by an underscore.
    const auto relative = reported.front().substr(std::string("song-1 ").size());
    EXPECT_TRUE(relative.ends_with("A_Tone.wav")) << relative;
    // Leading slashes are skipped because appending an absolute path with std::filesystem's /
    // would replace the documents root instead of joining under it.
    std::ifstream saved(DataRoot::documents() / relative.substr(relative.find_first_not_of('/')));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "RIFF recorded");
    EXPECT_FALSE(fs::exists(file.parent_path())) << "the temporary folder goes";
}

TEST(StreamRecordSaver, EachFailureDeletesTheRecordingWithItsLine) {
    const struct {
        const char* name;
        std::string serverId;
        std::string itemId;
        bool withoutToken;
        std::string line;
    } cases[] = {
        {"unknown server", "server-2", "song-1", false, "Error: Failed to get credentials for server."},
        {"no access token", "server-1", "song-1", true, "Error: Failed to get credentials for server."},
        {"no such item", "server-1", "song-2", false, "Error: Failed to get library item from server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case keeps logs, reports and files from carrying over.
        Fixture fixture;
        if (c.withoutToken) {
            auto info = testing::reportingServerInfo();
            info.AccessToken.reset();
            fixture.served = std::make_shared<ApiClient>(info, testing::reportingDeviceInfo());
        }
        const auto file = fixture.recording();
        fixture.saver.saveStreamRecord(file, "A Tone", c.itemId, c.serverId);
        EXPECT_TRUE(fixture.waitForLine(c.line));
        // Deletion may come after the log line, so the test drives the queue until the file is
        // gone.
        EXPECT_TRUE(MainQueue::runUntil([&] { return !fs::exists(file); }));
        EXPECT_TRUE(fixture.reports().empty());
    }
}

} // namespace
} // namespace quro
