/*
 * Tests camera-roll uploading against fake servers. The fixture writes a small picture library
 * with two albums that each hold a same-named photo, plus a video. It chooses server "s1" and all
 * folders in the settings, and builds an ApiClient and an UploadManager over a test data root.
 * Each test makes a CameraRollUpload, starts passes with uploadNewContent or uploadToServers, and
 * drives time by running the main queue, advancing the manual scheduler past the change debounce,
 * and waiting for the upload's loops and the sessions' delegate queues. What a server received is
 * matched to library files by decoding each upload's base64 "Id" back to the asset's path, then
 * checked against the files' bytes, the log lines and the staging folder.
 */
#include "sync/CameraRollUpload.h"

#include "connection/AppSettings.h"
#include "connection/NSURLSession.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "support/CameraRollFolder.h"
#include "support/FakeCameraUploads.h"
#include "support/FakeReachability.h"
#include "support/RecordingPage.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>

namespace quro {
namespace {

namespace fs = std::filesystem;

// Decodes standard base64. Each character adds 6 bits to the buffer, and a byte is emitted
// whenever 8 or more bits are pending. After two characters, 12 bits give one byte and leave 4.
// After four characters, 24 bits have given three bytes. Decoding stops at the first '='.
std::string base64Decoded(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=')
            break;
        buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return bytes;
}

// The library: two albums that both hold an "IMG_0001.JPG" with different bytes, and a video.
class CameraRollUploadTest : public ::testing::Test {
protected:
    CameraRollUploadTest() {
        // The library lives under the data root. Settings choose server "s1" and every folder, and
        // turn progress reporting on; the progress scripts the tests read depend on it.
        library = root.path() / "Pictures";
        testing::writeAsset(library / "Holiday/IMG_0001.JPG", testing::jpegWithExifDate("2001:01:01 10:00:00", 100), 1500000000);
        testing::writeAsset(library / "Work/IMG_0001.JPG", testing::jpegWithExifDate("2002:01:01 10:00:00", 300), 1500000000);
        testing::writeAsset(library / "Holiday/clip.mp4", std::string(5000, 'v'), 1600000000);
        settings.setValue("cameraUploadServers", "s1");
        settings.setValue("cameraUploadAllFolders", "true");
        settings.setValue("cameraUploadFolders", "/library");
        settings.setValue("cameraUploadProgressEnabled", "true");
        client = std::make_shared<ApiClient>(ServerInfo{}, DeviceInfo("device-1", "Den PC", "1.2.3", "Quro"));
        ServerInfo info;
        info.Id = "s1";
        info.Name = "Server";
        client->updateServerInfo(info);
        // The token contains '+', '/', '=' and '&', so every query must percent-encode it. A test
        // checks the encoded form, and the plain form must come back decoded.
        client->setAccessToken("tok+/=&");
        client->setServerAddress(server.baseUrl());
        // The manager stages copies under the data root's Library/Caches/CameraUpload, which
        // stagedFiles() lists.
        manager = UploadManager::make([this] { return &page; }, root.path() / "Library/Caches/CameraUpload");
    }
    ~CameraRollUploadTest() override {
        // An upload is out of the table before its last progress script reaches the page.
        manager->backgroundUploadSession()->delegateQueue().sync([] {});
        manager->uploadSession()->delegateQueue().sync([] {});
    }

    std::shared_ptr<CameraRollUpload> makeUpload() {
        // The client lookup answers only "s1" and gives null for any other id. The active flag is
        // read from the atomic on each call, so a test can switch it before a pass to steer which
        // session is used.
        return CameraRollUpload::make({[this](const std::string& id) { return id == "s1" ? client : nullptr; },
                                       [this] { return active.load(); }, manager, library,
                                       DeviceInfo("device-1", "Den PC", "1.2.3", "Quro")});
    }

    /// Runs the main loop until the server has `count` uploads and none is running.
    bool waitForUploads(CameraRollUpload& upload, std::size_t count) {
        // waitForLoops runs inside the predicate, so each check sees the upload's loops finished
        // before the server's count is read.
        return platform::MainQueue::runUntil([&] {
            upload.waitForLoops();
            return testing::cameraUploadsReceived(server).size() >= count && manager->activeCount() == 0;
        });
    }

    /// Lets the folder watch, the debounce and the wait for files to stop changing run, with
    /// the passes they start, once.
    void letTimePass(CameraRollUpload& upload) {
        // 20 ms of real time lets the folder watch notice file events. The manual clock is then
        // moved past the debounce, so the deferred change handling runs without a real wait.
        platform::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(20));
        clock.scheduler().advance(CameraRoll::kChangeDebounce);
        upload.cameraRoll().waitForChangeHandling();
        upload.waitForLoops();
    }

    /// Lets time pass until `done` holds (false when it never does).
    bool letTimePassUntil(CameraRollUpload& upload, const std::function<bool()>& done) {
        // The loop gives up after 300 rounds. The final done() call then reports whether the
        // condition was ever reached.
        for (int round = 0; round < 300 && !done(); ++round)
            letTimePass(upload);
        return done();
    }

    /// The uploads of the asset at `localIdentifier` the server received.
    std::vector<testing::ReceivedUpload> uploadsOf(const std::string& localIdentifier) const {
        std::vector<testing::ReceivedUpload> found;
        for (auto& received : testing::cameraUploadsReceived(server))
            if (base64Decoded(received.query.at("Id")) == localIdentifier)
                found.push_back(std::move(received));
        return found;
    }

    std::vector<std::string> stagedFiles() const {
        std::vector<std::string> files;
        std::error_code error;
        // The error_code overloads make a missing or unreadable staging root give an empty list
        // rather than throw.
        for (fs::recursive_directory_iterator it(manager->stagingRoot(), error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file())
                files.push_back(it->path().string());
        return files;
    }

    testing::TestDataRoot root;
    platform::ScopedLogCapture logs;
    platform::ScopedManualScheduler clock;
    testing::FakeQuroServer server;
    testing::RecordingPage page;
    AppSettings settings;
    fs::path library;
    std::shared_ptr<ApiClient> client;
    std::shared_ptr<UploadManager> manager;
    std::atomic<bool> active{true};
};

TEST_F(CameraRollUploadTest, SameNamedFilesOfTwoAlbumsEachArriveWholeAndNoStagedCopyIsLeft) {
    testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory({})));
    auto upload = makeUpload();
    upload->uploadNewContent();
    ASSERT_TRUE(waitForUploads(*upload, 3));

    std::map<std::string, testing::ReceivedUpload> byId;
    for (auto& received : testing::cameraUploadsReceived(server))
        byId.emplace(base64Decoded(received.query.at("Id")), received);
    // Three distinct decoded ids while two Names are the same shows that the two "IMG_0001.JPG"
    // photos were told apart and neither replaced the other.
    ASSERT_EQ(byId.size(), 3u);
    struct Expected {
        const char* id;
        const char* name;
        const char* type;
    };
    for (const Expected& expected : {Expected{"Holiday/IMG_0001.JPG", "IMG_0001.JPG", "image/jpeg"},
                                     Expected{"Work/IMG_0001.JPG", "IMG_0001.JPG", "image/jpeg"},
                                     Expected{"Holiday/clip.mp4", "clip.mp4", "video/mp4"}}) {
        SCOPED_TRACE(expected.id);
        const auto& received = byId.at(expected.id);
        EXPECT_EQ(received.query.at("Name"), expected.name);
        EXPECT_EQ(received.query.at("Album"), "Camera Roll");
        EXPECT_EQ(received.query.at("DeviceId"), "device-1");
        EXPECT_EQ(received.query.at("api_key"), "tok+/=&");
        EXPECT_EQ(received.contentType, expected.type);
        // The whole received body is compared with the file in the library, so a copy cut short or
        // mixed with the other album's bytes would fail.
        std::ifstream original(library / expected.id, std::ios::binary);
        EXPECT_EQ(received.body, std::string(std::istreambuf_iterator<char>(original), {}));
    }
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return stagedFiles().empty(); }));
    auto scripts = page.scripts();
    // A report of no uploads at all (the session's list of earlier tasks may arrive late) says nothing here.
    std::erase(scripts, std::string("if(window.CameraUpload){window.CameraUpload.onProgress(0, 0, 0.0);}"));
    ASSERT_FALSE(scripts.empty());
    // The uploads may overlap or not: the last report counts what ran together, all of it done.
    EXPECT_TRUE(std::regex_match(scripts.back(), std::regex(R"(if\(window\.CameraUpload\)\{window\.CameraUpload\.onProgress\(([1-3]), \1, 100\.0\);\})")))
        << scripts.back();
    EXPECT_TRUE(logs.sink().contains("Found 1 server(s) for camera upload"));
    EXPECT_TRUE(logs.sink().contains("Found 3 files to upload"));
    EXPECT_TRUE(logs.sink().contains("Upload task SUCCEEDED for file IMG_0001.JPG"));
}

TEST_F(CameraRollUploadTest, OneServersCleanUpLeavesTheCopyAnotherServerStagedInTheSamePass) {
    // "s1" already holds every asset; "s2" holds none, and its history is answered only once the
    // clean-up of "s1" has run, with the copy that "s2" staged still waiting to be sent. The
    // background session, which sends copies.
    active = false;
    testing::FakeQuroServer second;
    auto secondClient = std::make_shared<ApiClient>(ServerInfo{}, DeviceInfo("device-1", "Den PC", "1.2.3", "Quro"));
    ServerInfo info;
    info.Id = "s2";
    info.Name = "Second";
    secondClient->updateServerInfo(info);
    secondClient->setAccessToken("tok-2");
    secondClient->setServerAddress(second.baseUrl());
    // Both servers are chosen. A copy is staged for each before the pass, like the ones an earlier
    // run leaves behind.
    settings.setValue("cameraUploadServers", "s1,s2");
    const std::vector<std::string> assets = {"Holiday/IMG_0001.JPG", "Work/IMG_0001.JPG", "Holiday/clip.mp4"};
    std::vector<std::string> ids;
    for (const auto& asset : assets)
        ids.push_back(CameraRollUpload::uploadIdentifier(asset));
    // The history of "s1" lists all three assets, so its pass finds nothing to send and cleans up
    // its copies. "s2" answers POSTs with 204, but its history GET blocks until the promise is
    // set.
    testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory(ids)));
    testing::routeCameraUploads(second, testing::FakeReply(204));
    std::promise<void> release;
    second.routeHandler("GET", testing::kCameraUploadsPath,
                        [answer = release.get_future().share()](const httplib::Request&, httplib::Response& response) {
                            answer.wait();
                            response.set_content(testing::cameraUploadHistory({}), "application/json");
                        });
    auto upload = CameraRollUpload::make({[&](const std::string& id) { return id == "s1" ? client : id == "s2" ? secondClient : nullptr; },
                                          [this] { return active.load(); }, manager, library,
                                          DeviceInfo("device-1", "Den PC", "1.2.3", "Quro")});
    const auto place = [&](const std::string& serverId) {
        // The copy goes into the folder that the upload itself computes for this server and asset.
        // This is the path the clean-up and the restart look at.
        const auto copy = upload->stagingFolder(serverId, assets[0]) / "IMG_0001.JPG";
        fs::create_directories(copy.parent_path());
        fs::copy_file(library / assets[0], copy, fs::copy_options::overwrite_existing);
        return copy;
    };
    const auto firstCopy = place("s1");
    const auto secondCopy = place("s2");

    upload->uploadNewContent();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return logs.sink().contains("Found 0 files to upload"); }));
    // The clean-up of "s1" runs on the session's queue right after that line.
    NSURLSession::defaultSession()->delegateQueue().sync([] {});
    EXPECT_FALSE(fs::exists(firstCopy)) << "a copy the server holds stayed";
    EXPECT_TRUE(fs::exists(secondCopy)) << "the clean-up of one server deleted another server's copy";

    // Letting the history of "s2" answer with an empty list makes "s2" send all three. The photo
    // goes from the copy it had staged, which the "Restarting upload" line records.
    release.set_value();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] {
        upload->waitForLoops();
        return testing::cameraUploadsReceived(second).size() >= 3 && manager->activeCount() == 0;
    }));
    EXPECT_TRUE(logs.sink().contains("Found existing file for IMG_0001.JPG. Restarting upload."));
    EXPECT_TRUE(testing::cameraUploadsReceived(server).empty());
    std::multiset<std::string> received;
    for (const auto& r : testing::cameraUploadsReceived(second))
        received.insert(base64Decoded(r.query.at("Id")));
    // The multiset shows that each asset reached "s2" exactly once and that "s1" received nothing.
    EXPECT_EQ(received, std::multiset<std::string>(assets.begin(), assets.end()));
}

TEST_F(CameraRollUploadTest, AHistoryThatFailsOrDoesNotDecodeUploadsNothing) {
    // Both histories hold an entry that lacks a usable MimeType. The cases below expect such a
    // history to be rejected as a whole, like a 204, a 500 or text that is not JSON.
    const std::string lacksMimeType =
        R"({"DeviceId":"d","FilesUploaded":[{"Name":"a.jpg","Id":"QQ==","Album":"Camera Roll"}]})";
    const std::string mimeTypeNull =
        R"({"DeviceId":"d","FilesUploaded":[{"Name":"a.jpg","Id":"QQ==","Album":"Camera Roll","MimeType":null}]})";
    struct Case {
        const char* name;
        testing::FakeReply history;
    };
    const Case cases[] = {
        {"204", testing::FakeReply(204)},
        {"500", testing::FakeReply(500, testing::cameraUploadHistory({}))},
        {"entry without MimeType", testing::FakeReply(200, lacksMimeType)},
        {"entry with a null MimeType", testing::FakeReply(200, mimeTypeNull)},
        {"not JSON", testing::FakeReply(200, "{")},
    };
    auto upload = makeUpload();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.sink().clear();
        // The count before the pass, plus one afterwards, shows the history was asked exactly once
        // per pass and not retried.
        const auto before = testing::historyRequestsReceived(server);
        testing::routeCameraUploads(server, c.history);
        upload->uploadNewContent();
        ASSERT_TRUE(platform::MainQueue::runUntil([&] {
            return logs.sink().contains("Error fetching content upload history: Invalid response from server");
        }));
        upload->waitForLoops();
        EXPECT_EQ(testing::historyRequestsReceived(server), before + 1);
        EXPECT_TRUE(testing::cameraUploadsReceived(server).empty());
    }
}

TEST_F(CameraRollUploadTest, OnAMeteredConnectionTheHistoryWaitsOnlyWhenUploadsAreKeptToUnmeteredNetworks) {
    testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory({})));
    platform::NotificationCenter center;
    const auto monitor = testing::FakeReachability::make(center);
    monitor->startNotifier();
    const auto gate = std::make_shared<MeteredNetworkGate>(monitor, center);
    // The gate is attached to the fixture's manager, so the history request of each pass goes
    // through it.
    manager->setMeteredNetworkGate(gate);
    const struct {
        const char* name;
        const char* cameraUploadOnlyOnWifi;
        bool waits;
    } cases[] = {
        {"unmetered only", "true", true},
        {"on any network", "false", false},
    };
    auto upload = makeUpload();
    // passes counts the passes so far. The history stays empty, so each pass sends all three files
    // again, and after the second pass the server holds 6 uploads.
    std::size_t passes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.setValue("cameraUploadOnlyOnWifi", c.cameraUploadOnlyOnWifi);
        monitor->setMetered(true);
        upload->uploadNewContent();
        if (c.waits) {
            // heldCount() == 1 means the history request is parked by the gate. The request count,
            // still at the number of earlier passes, shows nothing was asked over the metered
            // connection.
            ASSERT_TRUE(platform::MainQueue::runUntil([&] { return gate->heldCount() == 1; }));
            EXPECT_EQ(testing::historyRequestsReceived(server), passes) << "asked over the metered connection";
            EXPECT_TRUE(logs.sink().contains("Waiting for an unmetered network: camera-upload history of " + server.baseUrl()));
            // Turning the connection unmetered releases the held request. In the "on any network"
            // case the connection stays metered and the pass goes ahead.
            monitor->setMetered(false);
        }
        ++passes;
        ASSERT_TRUE(waitForUploads(*upload, 3 * passes));
        EXPECT_EQ(testing::historyRequestsReceived(server), passes);
    }
    manager->setMeteredNetworkGate(nullptr);
}

TEST_F(CameraRollUploadTest, TheHistoryKeepsItsFilesFromBeingSentAgainWithIdsHoldingPlusAndSlash) {
    // "Ä?>/~~~.jpg" is "w4Q/Pi9+fn4uanBn" in base64.
    testing::writeAsset(library / "Ä?>/~~~.jpg", "odd name", 1500000000);
    const auto oddId = CameraRollUpload::uploadIdentifier("Ä?>/~~~.jpg");
    ASSERT_EQ(oddId, "w4Q/Pi9+fn4uanBn");
    testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory({})));
    auto upload = makeUpload();
    upload->uploadNewContent();
    // Four uploads are expected: the three library assets plus the odd-named file.
    ASSERT_TRUE(waitForUploads(*upload, 4));
    const auto received = testing::cameraUploadsReceived(server);
    const auto odd = std::find_if(received.begin(), received.end(),
                                  [](const auto& r) { return r.query.at("Name") == "~~~.jpg"; });
    ASSERT_NE(odd, received.end());
    EXPECT_EQ(odd->query.at("Id"), oddId);
    // The raw query shows the percent-encoding: '/' becomes %2F, '+' becomes %2B, '=' becomes %3D,
    // '&' becomes %26 and a space becomes %20. The decoded "Id" must still equal the unencoded
    // identifier.
    EXPECT_NE(odd->rawQuery.find("Id=w4Q%2FPi9%2Bfn4uanBn&"), std::string::npos) << odd->rawQuery;
    EXPECT_NE(odd->rawQuery.find("api_key=tok%2B%2F%3D%26"), std::string::npos) << odd->rawQuery;
    EXPECT_NE(odd->rawQuery.find("Album=Camera%20Roll&"), std::string::npos) << odd->rawQuery;

    // The server now lists everything it received, by the ids it was sent.
    std::vector<std::string> ids;
    for (const auto& r : received)
        ids.push_back(r.query.at("Id"));
    // The history now lists every id exactly as sent, including '+' and '/'. A second pass that
    // finds 0 files and keeps the count at 4 shows those ids were matched after parsing.
    testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory(ids)));
    logs.sink().clear();
    upload->uploadNewContent();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return logs.sink().contains("files to upload"); }));
    upload->waitForLoops();
    EXPECT_TRUE(logs.sink().contains("Found 0 files to upload"));
    EXPECT_EQ(testing::cameraUploadsReceived(server).size(), 4u);
}

TEST_F(CameraRollUploadTest, MoreThanFiveFilesOrAnInactiveApplicationUseTheBackgroundSession) {
    struct Case {
        const char* name;
        int files;
        bool active;
        bool background;
    };
    // The cases set the limit. Five files while active go in the default session. Five while
    // inactive, or six while active, go in the background session.
    const Case cases[] = {
        {"five while active", 5, true, false},
        {"five while inactive", 5, false, true},
        {"six while active", 6, true, true},
    };
    testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory({})));
    auto upload = makeUpload();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.sink().clear();
        active = c.active;
        std::vector<LocalFileInfo> files;
        for (int i = 0; i < c.files; ++i) {
            // Each case prefixes its files with its own name, so the file ids differ from those of
            // the library and of the other cases.
            const std::string id = std::string(c.name) + "/" + std::to_string(i) + ".jpg";
            testing::writeAsset(library / id, id);
            files.push_back(*upload->cameraRoll().localFileInfo(id));
        }
        const auto before = testing::cameraUploadsReceived(server).size();
        upload->uploadToServers(files);
        ASSERT_TRUE(waitForUploads(*upload, before + c.files));
        int inBackground = 0;
        int inForeground = 0;
        // Each file logs one "Uploading file" line, and those ending " in the background" mark the
        // background session. Every file of a case must land on the same side.
        for (const auto& message : logs.sink().messages("CameraUpload")) {
            if (!message.starts_with("Uploading file "))
                continue;
            (message.ends_with(" in the background") ? inBackground : inForeground)++;
        }
        EXPECT_EQ(inBackground, c.background ? c.files : 0);
        EXPECT_EQ(inForeground, c.background ? 0 : c.files);
    }
}

TEST_F(CameraRollUploadTest, AFileAddedWhileRunningIsUploadedOnce) {
    testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory({})));
    auto upload = makeUpload();
    upload->uploadNewContent();
    ASSERT_TRUE(waitForUploads(*upload, 3));

    testing::writeAsset(library / "Holiday/IMG_0002.JPG", "new photo");
    // Each round moves the clock past the debounce and waits for change handling and loops. The
    // new photo should then be picked up through the folder watch alone, with no explicit pass.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] {
        clock.scheduler().advance(CameraRoll::kChangeDebounce);
        upload->cameraRoll().waitForChangeHandling();
        upload->waitForLoops();
        return testing::cameraUploadsReceived(server).size() >= 4 && manager->activeCount() == 0;
    }));
    // Later changes (and quiet periods) send nothing again.
    testing::writeAsset(library / "Work/notes.txt", "not an asset");
    // This predicate never holds, so the loop runs for the full 500 ms. Any second send of a file
    // would show up in the multiset below.
    platform::MainQueue::runUntil([&] {
        clock.scheduler().advance(CameraRoll::kChangeDebounce);
        upload->cameraRoll().waitForChangeHandling();
        upload->waitForLoops();
        return false;
    }, std::chrono::milliseconds(500));
    std::multiset<std::string> names;
    for (const auto& received : testing::cameraUploadsReceived(server))
        names.insert(base64Decoded(received.query.at("Id")));
    EXPECT_EQ(names, (std::multiset<std::string>{"Holiday/IMG_0001.JPG", "Work/IMG_0001.JPG", "Holiday/clip.mp4",
                                                 "Holiday/IMG_0002.JPG"}));
}

// After an outage, passes were started while earlier ones still waited on their history, which
// then listed nothing that the first pass sent meanwhile. One pass at a time, the starts meanwhile
// making one more: each file reaches the server once.
TEST_F(CameraRollUploadTest, StartsWhileAPassIsUnderWayMakeOneMorePassAndNoFileGoesTwice) {
    std::mutex mutex;
    std::condition_variable answering;
    bool answerAll = false;
    int asked = 0;
    server.routeHandler("GET", testing::kCameraUploadsPath, [&](const httplib::Request&, httplib::Response& response) {
        // What the server holds when asked; every asker after the first waits until the test lets it.
        const auto history = testing::cameraUploadHistoryOfReceived(server);
        std::unique_lock lock(mutex);
        if (++asked > 1)
            answering.wait_for(lock, std::chrono::seconds(60), [&] { return answerAll; });
        response.set_content(history, "application/json");
    });
    server.route("POST", testing::kCameraUploadsPath, testing::FakeReply(204));
    auto upload = makeUpload();
    // Three starts come back to back. The first pass runs, and the other two starts must fold into
    // a single following pass.
    for (int start = 0; start < 3; ++start)
        upload->uploadNewContent();
    // The first pass sends all three files while the following pass's history is still held. The
    // history, when it is answered, therefore lists all three.
    ASSERT_TRUE(waitForUploads(*upload, 3));
    {
        std::lock_guard lock(mutex);
        answerAll = true;
    }
    answering.notify_all();

    // Every history asked for has been answered and what it left to send handed over.
    const auto decided = [&] {
        const auto messages = logs.sink().messages();
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
            return message.find("files to upload") != std::string::npos;
        }));
    };
    ASSERT_TRUE(platform::MainQueue::runUntil([&] {
        upload->waitForLoops();
        const auto histories = testing::historyRequestsReceived(server);
        // At least two histories must have been asked, because the following pass asks one too.
        // Each must have been answered, with nothing still uploading.
        return histories >= 2 && decided() >= histories && manager->activeCount() == 0;
    }));
    upload->waitForLoops();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return manager->activeCount() == 0; }));
    std::multiset<std::string> names;
    for (const auto& received : testing::cameraUploadsReceived(server))
        names.insert(base64Decoded(received.query.at("Id")));
    EXPECT_EQ(names, (std::multiset<std::string>{"Holiday/IMG_0001.JPG", "Work/IMG_0001.JPG", "Holiday/clip.mp4"}));
    EXPECT_EQ(testing::historyRequestsReceived(server), 2u) << "one pass and the one that followed it";
    // The server's threads last read this test's state under the lock; taking it once more orders
    // those reads before the state goes (its answers reached us through sockets, which the thread
    // checker does not see).
    std::lock_guard lock(mutex);
}

// A video copied into an album in chunks over seconds, a pass starting half-way: the server gets
// it once, whole.
TEST_F(CameraRollUploadTest, AVideoCopiedInWhileAPassRunsReachesTheServerOnceAndWhole) {
    // The first pass sends the three library files. The history then lists them, so the video is
    // the only new file.
    testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory({})));
    auto upload = makeUpload();
    upload->uploadNewContent();
    ASSERT_TRUE(waitForUploads(*upload, 3));
    std::vector<std::string> ids;
    for (const char* id : {"Holiday/IMG_0001.JPG", "Work/IMG_0001.JPG", "Holiday/clip.mp4"})
        ids.push_back(CameraRollUpload::uploadIdentifier(id));
    testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory(ids)));

    const auto video = library / "Holiday/trip.mp4";
    std::string written;
    // Eight chunks of 48 KiB make 393,216 bytes. The pass starts after the third chunk, at 147,456
    // bytes, and time passes between chunks, so the file is still growing while the pass runs.
    for (int chunk = 0; chunk < 8; ++chunk) {
        const std::string bytes(48 * 1024, static_cast<char>('0' + chunk));
        std::ofstream(video, std::ios::binary | std::ios::app) << bytes;
        written += bytes;
        if (chunk == 2)
            upload->uploadNewContent();
        letTimePass(*upload);
    }
    ASSERT_TRUE(letTimePassUntil(*upload, [&] { return !uploadsOf("Holiday/trip.mp4").empty() && manager->activeCount() == 0; }));
    // Quiet from now on: nothing is sent again.
    for (int round = 0; round < 5; ++round)
        letTimePass(*upload);
    const auto sent = uploadsOf("Holiday/trip.mp4");
    // Exactly one upload of the video, with its size and bytes equal to everything written, shows
    // that no partly copied state was sent.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.front().body.size(), written.size());
    EXPECT_TRUE(sent.front().body == written) << "the copy sent is not the file";
    EXPECT_EQ(uploadsOf("Holiday/IMG_0001.JPG").size(), 1u);
}

// The file changes while its copy is being sent: the server's answer does not make it done, and
// the file goes again, as it is now, although the server's history lists it by then.
// Four files go in the default session, each sent as it is, without a copy read and written first.
TEST_F(CameraRollUploadTest, AFileChangedWhileItIsSentIsSentAgainWhole) {
    const auto photo = library / "Work/edit.jpg";
    testing::writeAsset(photo, "first version", 1500000000);
    testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory({})));
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool arrived = false;
        bool released = false;
    };
    // The hold is shared with the server's handler, so the handler's references stay valid after
    // this test's stack is gone.
    const auto hold = std::make_shared<Hold>();
    // The null shared_ptr's deleter runs at scope exit, including after a failed ASSERT. It frees
    // a blocked server thread so the fixture's server can stop.
    const std::shared_ptr<void> releaseAtEnd(nullptr, [hold](void*) {
        {
            std::lock_guard lock(hold->mutex);
            hold->released = true;
        }
        hold->changed.notify_all();
    });
    server.routeHandler("POST", testing::kCameraUploadsPath, [hold](const httplib::Request& request, httplib::Response& response) {
        // Only the first POST of "edit.jpg" is held. The handler signals that it arrived, then
        // waits for release; the second POST is answered with 204 at once.
        if (request.get_param_value("Name") == "edit.jpg") {
            std::unique_lock lock(hold->mutex);
            if (!hold->arrived) {
                hold->arrived = true;
                hold->changed.notify_all();
                hold->changed.wait(lock, [&] { return hold->released; });
            }
        }
        response.status = 204;
    });
    auto upload = makeUpload();
    upload->uploadNewContent();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] {
        std::lock_guard lock(hold->mutex);
        return hold->arrived;
    }));
    EXPECT_EQ(stagedFiles(), std::vector<std::string>{}) << "a copy was staged for the default session";
    // The file is rewritten longer while its first upload is held. The history is then made to
    // list it, so only the detected change can make it go again.
    const std::string second = "second version, longer than the first";
    testing::writeAsset(photo, second);
    std::vector<std::string> ids;
    for (const char* id : {"Holiday/IMG_0001.JPG", "Work/IMG_0001.JPG", "Holiday/clip.mp4", "Work/edit.jpg"})
        ids.push_back(CameraRollUpload::uploadIdentifier(id));
    testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory(ids)));
    {
        std::lock_guard lock(hold->mutex);
        hold->released = true;
    }
    hold->changed.notify_all();

    // letTimePassUntil lets the folder watch see the change and a new pass send the file again
    // after the failed first attempt.
    ASSERT_TRUE(letTimePassUntil(*upload, [&] { return uploadsOf("Work/edit.jpg").size() >= 2 && manager->activeCount() == 0; }));
    EXPECT_TRUE(logs.sink().contains("Upload task FAILED for file edit.jpg with error: the file changed after its upload began"));
    const auto sent = uploadsOf("Work/edit.jpg");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.front().body, "first version");
    EXPECT_EQ(sent.back().body, second);

    // Sent whole: the next pass trusts the history again.
    logs.sink().clear();
    // A pass that finds 0 files and leaves the count at 2 shows that the whole second send counted
    // as done.
    upload->uploadNewContent();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return logs.sink().contains("files to upload"); }));
    upload->waitForLoops();
    EXPECT_TRUE(logs.sink().contains("Found 0 files to upload"));
    EXPECT_EQ(uploadsOf("Work/edit.jpg").size(), 2u);
    // The test waits for the staging folder to empty, so no copy made for the resend is left
    // behind.
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return stagedFiles().empty(); }));
}

// A copy left from an earlier run that is not what the file holds now is made again, not sent.
TEST_F(CameraRollUploadTest, ALeftoverCopyThatIsNotTheFileIsCopiedAgain) {
    // The background session, which sends copies.
    active = false;
    testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory({})));
    auto upload = makeUpload();
    // The leftover is placed at the very path this upload would stage the photo to. Its content is
    // only part of a file's bytes, like an interrupted copy.
    const auto leftover = upload->stagingFolder("s1", "Holiday/IMG_0001.JPG") / "IMG_0001.JPG";
    fs::create_directories(leftover.parent_path());
    std::ofstream(leftover, std::ios::binary) << "the first part of the fi";
    upload->uploadNewContent();
    ASSERT_TRUE(waitForUploads(*upload, 3));
    // One upload carrying the library file's full bytes shows the stale copy was replaced before
    // sending and was never sent itself.
    const auto sent = uploadsOf("Holiday/IMG_0001.JPG");
    ASSERT_EQ(sent.size(), 1u);
    std::ifstream original(library / "Holiday/IMG_0001.JPG", std::ios::binary);
    EXPECT_TRUE(sent.front().body == std::string(std::istreambuf_iterator<char>(original), {}));
    EXPECT_TRUE(logs.sink().contains("The file IMG_0001.JPG changed since it was copied for upload; copying it again"));
}

TEST_F(CameraRollUploadTest, WithoutAChosenServerOrAReadableFolderNothingIsRead) {
    // An empty server list must stop the pass before the camera roll is read, with only the access
    // line logged.
    settings.setValue("cameraUploadServers", "");
    auto upload = makeUpload();
    upload->uploadNewContent();
    EXPECT_TRUE(logs.sink().contains("Photo Access NOT granted!"));
    EXPECT_FALSE(logs.sink().contains("Getting camera roll for upload..."));
}

TEST_F(CameraRollUploadTest, PhotoAccessNeedsAReadableFolderAndAChosenServer) {
    struct Case {
        const char* name;
        const char* servers;
        bool folderThere;
        const char* status;
    };
    // The case with the folder removed runs last, because the library is not written again for
    // later cases.
    const Case cases[] = {
        {"readable, one server", "s1", true, "Photo access status: GRANTED"},
        {"no server", "", true, "Photo access status: DENIED"},
        {"no folder", "s1", false, "Photo access status: DENIED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.sink().clear();
        settings.setValue("cameraUploadServers", c.servers);
        if (!c.folderThere)
            fs::remove_all(library);
        makeUpload()->authorizePhoto();
        // authorizePhoto must log exactly one status line under its category for each case.
        EXPECT_EQ(logs.sink().messages("MyMainViewController"), std::vector<std::string>{c.status});
    }
}

// A link named like a photo may point at any file of the user's: it is neither listed nor staged,
// even when it takes a listed file's place just before staging.
TEST_F(CameraRollUploadTest, NoLinkIsListedStagedOrSent) {
    const auto outside = root.path() / "outside";
    testing::writeAsset(outside / "id_ed25519", "private key");
    testing::writeAsset(outside / "Photos/far.jpg", "far away");
    // One link points at a file and one at a folder, both outside the library, and both are named
    // so they would be picked up.
    fs::create_symlink(outside / "id_ed25519", library / "Holiday/key.jpg");
    fs::create_symlink(outside / "Photos", library / "Linked");
    testing::routeCameraUploads(server, testing::FakeReply(200, testing::cameraUploadHistory({})));
    auto upload = makeUpload();
    upload->uploadNewContent();
    // The first pass must send only the three real assets, not the file link or anything under the
    // linked folder.
    ASSERT_TRUE(waitForUploads(*upload, 3));

    // Handing the link over directly, as if it had been listed, must fail its upload without
    // sending or staging anything.
    upload->uploadToServers({LocalFileInfo{"key.jpg", "Holiday/key.jpg", "Camera Roll", "image/jpeg", library / "Holiday/key.jpg"}});
    ASSERT_TRUE(platform::MainQueue::runUntil([&] {
        upload->waitForLoops();
        return logs.sink().contains("Upload task FAILED for file key.jpg");
    }));
    EXPECT_EQ(manager->activeCount(), 0u);
    std::set<std::string> ids;
    // No received body may hold the linked file's content, and the ids must be exactly the three
    // real assets.
    for (const auto& received : testing::cameraUploadsReceived(server)) {
        ids.insert(base64Decoded(received.query.at("Id")));
        EXPECT_NE(received.body, "private key");
    }
    EXPECT_EQ(ids, (std::set<std::string>{"Holiday/IMG_0001.JPG", "Work/IMG_0001.JPG", "Holiday/clip.mp4"}));
    EXPECT_TRUE(stagedFiles().empty());
}

} // namespace
} // namespace quro
