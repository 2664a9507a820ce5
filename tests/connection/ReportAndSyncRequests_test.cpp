/*
 * Tests the requests ApiClient sends for playback reports and sync, against a FakeQuroServer. The
 * fixture routes every path the tests call and builds clients pointed at that server. A table test
 * runs each operation once and matches the nth recorded request against its case. Other tests
 * cover how offline-action replies map to a Delivery, and how each operation fails at once on the
 * caller's thread when no address is set. They also cover how replies are decoded and failures
 * passed to callbacks, how memory stays bounded on an endlessly inflating body, and the log lines
 * of transfer confirmations.
 */
#include "connection/ApiClient.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "support/FakeQuroServer.h"
#include "support/InflatingBody.h"
#include "support/PlaybackReportTesting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace quro {
namespace {

using platform::MainQueue;
using testing::FakeQuroServer;
using testing::FakeReply;
using testing::progressReport;
using testing::stopReport;
using testing::waitForLines;

// One sync job item as the server sends it. It is used alone as a ready-list element and inside
// the job creation result.
const std::string kJobItem = R"({"ServerId":"server-1","SyncJobId":12,"SyncJobName":"Job","SyncJobDateCreated":"2024-05-01",
    "SyncJobItemId":34,"UserId":"user-1","AdditionalFiles":[],"Item":{"Id":"item-9","ServerId":"server-1","Name":"Song"}})";
// A creation result whose JobItems holds kJobItem, so a decoded result has SyncJobId 12.
const std::string kCreationResult =
    R"({"Job":{"Id":1,"Status":"Queued","UserId":2,"RequestedItemIds":[],"ItemCount":0},"JobItems":[)" + kJobItem + "]}";

std::shared_ptr<OfflineAction> offlineAction() {
    auto action = std::make_shared<OfflineAction>();
    action->setDate(platform::Date{1000.5});
    action->setItemId("abc");
    action->setServerId("server-1");
    action->setUserId("user-1");
    action->setPositionTicks(5000000);
    action->setType(0);
    return action;
}

// The parent and album ids are the inputs that decide the ParentId sent in a sync job request.
std::shared_ptr<BaseItemDto> libraryItem(std::optional<std::string> parentId, std::optional<std::string> albumId) {
    auto item = std::make_shared<BaseItemDto>();
    item->Id = "item-9";
    item->ServerId = "server-1";
    item->ParentId = std::move(parentId);
    item->AlbumId = std::move(albumId);
    return item;
}

class ReportAndSyncRequests : public ::testing::Test {
protected:
    // Routes are set before any client exists. Only job item 42 has a transfer route, which the
    // last test relies on.
    ReportAndSyncRequests() {
        for (const char* path : {"/quro/Sessions/Playing", "/quro/Sessions/Playing/Progress", "/quro/Sessions/Playing/Stopped",
                                 "/quro/Sync/OfflineActions", "/quro/Sync/JobItems/42/Transferred"})
            server.route("POST", path, FakeReply(204));
        server.route("GET", "/quro/Sync/Items/Ready", FakeReply(200, "[" + kJobItem + "]"));
        server.route("POST", "/quro/Sync/Jobs", FakeReply(200, kCreationResult));
        server.route("POST", "/quro/Sync/Data", FakeReply(200, R"({"ItemIdsToRemove":["b"]})"));
    }

    // A nullopt userId builds server info without a user, for the job case whose UserId goes out
    // empty.
    std::shared_ptr<ApiClient> makeClient(std::optional<std::string> userId = "user-1") {
        auto client = std::make_shared<ApiClient>(testing::reportingServerInfo(std::move(userId)), testing::reportingDeviceInfo());
        client->setServerAddress(server.baseUrl());
        return client;
    }

    // Captures log lines for the whole test, so assertions can read what each operation wrote.
    platform::ScopedLogCapture logs;
    FakeQuroServer server;
};

/// One operation of the client and the one request it must send.
struct RequestCase {
    std::string name;
    std::function<void(ApiClient&)> call;
    // Builds this case's client without a user.
    bool clientWithoutUser = false;
    std::string method;
    std::string path;
    // The query without a leading question mark; empty when the request has none.
    std::string query;
    /// JSON compared by value; none for no body at all.
    std::optional<std::string> body;
    // The expected Content-Type; nullopt requires the header to be absent.
    std::optional<std::string> contentType;
    std::optional<std::string> accept; // checked only when set
};

TEST_F(ReportAndSyncRequests, EachOperationSendsItsMethodPathQueryAndBody) {
    const auto progress = progressReport("item-1", ProgressEvent::Pause, 1234);
    const auto stop = stopReport("item-1", 5678);
    auto ignoreItems = [](std::optional<std::vector<SyncJobItem>>, std::optional<MessageError>) {};
    auto ignoreJob = [](std::optional<SyncJobCreationResult>) {};
    auto ignoreData = [](std::optional<SyncDataResponse>, std::optional<MessageError>) {};
    const std::optional<std::string> json = "application/json";
    // When ParentId is missing, AlbumId a1 goes out as ParentId. With neither id and no user, both
    // fields go out as empty strings.
    const std::vector<RequestCase> cases = {
        {"start", [&](ApiClient& c) { c.reportPlaybackStart(progress); }, false, "POST", "/quro/Sessions/Playing", "",
         json::encode(progress), json, std::nullopt},
        {"progress", [&](ApiClient& c) { c.reportPlaybackProgressThrottled(progress); }, false, "POST",
         "/quro/Sessions/Playing/Progress", "", json::encode(progress), json, std::nullopt},
        {"stopped", [&](ApiClient& c) { c.reportPlaybackStopped(stop); }, false, "POST", "/quro/Sessions/Playing/Stopped", "",
         json::encode(stop), json, std::nullopt},
        {"offline actions", [](ApiClient& c) { c.reportOfflineActions({offlineAction()}); }, false, "POST",
         "/quro/Sync/OfflineActions", "",
         R"([{"Date":1000.5,"ItemId":"abc","ServerId":"server-1","UserId":"user-1","PositionTicks":5000000,"Type":0}])", json, std::nullopt},
        {"no offline actions", [](ApiClient& c) { c.reportOfflineActions({}); }, false, "POST", "/quro/Sync/OfflineActions",
         "", "[]", json, std::nullopt},
        {"ready items", [&](ApiClient& c) { c.getReadySyncItems(ignoreItems); }, false, "GET", "/quro/Sync/Items/Ready",
         "TargetId=device-1", std::nullopt, std::nullopt, std::nullopt},
        {"job for an item with a parent", [&](ApiClient& c) { c.getSyncJobForDownloadItem(*libraryItem("p1", "a1"), ignoreJob); },
         false, "POST", "/quro/Sync/Jobs", "",
         R"({"TargetId":"device-1","ItemIds":["item-9"],"ParentId":"p1","UserId":"user-1","UnwatchedOnly":false,
             "SyncNewContent":false,"ItemLimit":1,"Downloaded":true})",
         json, json},
        {"job for an album track", [&](ApiClient& c) { c.getSyncJobForDownloadItem(*libraryItem(std::nullopt, "a1"), ignoreJob); },
         false, "POST", "/quro/Sync/Jobs", "",
         R"({"TargetId":"device-1","ItemIds":["item-9"],"ParentId":"a1","UserId":"user-1","UnwatchedOnly":false,
             "SyncNewContent":false,"ItemLimit":1,"Downloaded":true})",
         json, json},
        {"job without parent or user",
         [&](ApiClient& c) { c.getSyncJobForDownloadItem(*libraryItem(std::nullopt, std::nullopt), ignoreJob); }, true, "POST",
         "/quro/Sync/Jobs", "",
         R"({"TargetId":"device-1","ItemIds":["item-9"],"ParentId":"","UserId":"","UnwatchedOnly":false,
             "SyncNewContent":false,"ItemLimit":1,"Downloaded":true})",
         json, json},
        {"transferred", [](ApiClient& c) { c.reportSyncJobItemTransferred(42); }, false, "POST",
         "/quro/Sync/JobItems/42/Transferred", "", std::nullopt, std::nullopt, std::nullopt},
        {"sync data", [&](ApiClient& c) { c.syncData({"b", "a"}, ignoreData); }, false, "POST", "/quro/Sync/Data", "",
         R"({"TargetId":"device-1","LocalItemIds":["b","a"]})", json, json},
        {"sync data of nothing", [&](ApiClient& c) { c.syncData({}, ignoreData); }, false, "POST", "/quro/Sync/Data", "",
         R"({"TargetId":"device-1","LocalItemIds":[]})", json, json},
    };
    // The index matters: case i waits for more than i requests and reads request i, so each case
    // must add exactly one request.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto client = makeClient(c.clientWithoutUser ? std::nullopt : std::optional<std::string>("user-1"));
        c.call(*client);
        ASSERT_TRUE(MainQueue::runUntil([&] { return server.requestCount() > i; }, std::chrono::seconds(30)));
        const auto request = server.requests().at(i);
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.query, c.query);
        if (c.body) {
            // Bodies are compared as parsed JSON, so key order and spacing do not matter.
            EXPECT_EQ(json::parse(request.body), json::parse(*c.body)) << request.body;
        } else {
            EXPECT_EQ(request.body, "");
        }
        EXPECT_EQ(request.header("Content-Type"), c.contentType);
        if (c.accept) {
            EXPECT_EQ(request.header("Accept"), c.accept);
        }
        // Every request must carry the authorization header with the device id as an inner
        // comma-separated field.
        auto authorization = request.header("X-Quro-Authorization");
        ASSERT_TRUE(authorization);
        EXPECT_NE(authorization->find(",DeviceId=device-1,"), std::string::npos);
    }
    // The final count shows that no operation sent a second request.
    EXPECT_EQ(server.requestCount(), cases.size());
}

TEST_F(ReportAndSyncRequests, OfflineActionsCountAsDeliveredOnlyWhenTheServerAcceptsThem) {
    using Delivery = ApiClient::Delivery;
    struct Case {
        std::string name;
        FakeReply reply;
        Delivery delivery;
        int status;
        std::string responseLine;
    };
    // 204 and 200 are Accepted; 500, 503 and a dropped connection are Unanswered; 404 and 400 are
    // Refused. Status 0 means no HTTP status came back. The log shows the body, or 204 when there
    // is none, for accepted replies and nil otherwise.
    const std::vector<Case> cases = {
        {"no content", FakeReply(204), Delivery::Accepted, 204, "reportOfflineActions response: 204"},
        {"ok with text", FakeReply(200, "done").withContentType("text/plain"), Delivery::Accepted, 200,
         "reportOfflineActions response: done"},
        {"server error", FakeReply(500, "broken"), Delivery::Unanswered, 500, "reportOfflineActions response: nil"},
        {"unavailable", FakeReply(503), Delivery::Unanswered, 503, "reportOfflineActions response: nil"},
        {"not found", FakeReply(404), Delivery::Refused, 404, "reportOfflineActions response: nil"},
        {"bad request", FakeReply(400, "no"), Delivery::Refused, 400, "reportOfflineActions response: nil"},
        {"dropped connection", FakeReply(200, "done").dropping(), Delivery::Unanswered, 0,
         "reportOfflineActions response: nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeQuroServer own;
        own.route("POST", "/quro/Sync/OfflineActions", c.reply);
        auto client = std::make_shared<ApiClient>(testing::reportingServerInfo(), testing::reportingDeviceInfo());
        client->setServerAddress(own.baseUrl());
        logs.sink().clear();
        // The completion may run on another thread; the promise blocks the test until it does.
        std::promise<std::pair<Delivery, int>> answered;
        client->reportOfflineActions({offlineAction()},
                                     [&](Delivery delivery, int status) { answered.set_value({delivery, status}); });
        const auto [delivery, status] = answered.get_future().get();
        EXPECT_EQ(delivery, c.delivery);
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(logs.sink().contains(c.responseLine));
    }
}

TEST_F(ReportAndSyncRequests, WithoutAnAddressEveryOperationFailsAtOnceOnTheCallersThread) {
    auto client = std::make_shared<ApiClient>(testing::reportingServerInfo(), testing::reportingDeviceInfo());
    const auto caller = std::this_thread::get_id();
    std::vector<std::string> errors;
    int completions = 0;
    // No address is set, so each completion must run before its call returns. That is why
    // completions can be counted here without waiting.
    client->reportOfflineActions({offlineAction()}, [&](ApiClient::Delivery delivery, int) {
        EXPECT_EQ(delivery, ApiClient::Delivery::Unanswered);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        ++completions;
    });
    client->getReadySyncItems([&](std::optional<std::vector<SyncJobItem>> items, std::optional<MessageError> error) {
        EXPECT_FALSE(items);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        errors.push_back(error ? error->errorDescription() : "none");
        ++completions;
    });
    client->getSyncJobForDownloadItem(*libraryItem("p1", std::nullopt), [&](std::optional<SyncJobCreationResult> result) {
        EXPECT_FALSE(result);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        ++completions;
    });
    // Has no completion, so it only logs.
    client->reportSyncJobItemTransferred(42);
    auto queue = std::make_shared<platform::SerialQueue>("sync-caller");
    // Even with a queue given, the failure completion runs on the caller's thread, not on that
    // queue.
    client->syncData({"a"}, queue, [&](std::optional<SyncDataResponse> response, std::optional<MessageError> error) {
        EXPECT_FALSE(response);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        errors.push_back(error ? error->errorDescription() : "none");
        ++completions;
    });
    // Four completions, one for each operation given a callback.
    EXPECT_EQ(completions, 4);
    EXPECT_EQ(errors, (std::vector<std::string>{"Error: getReadySyncItems invalid url", "Error: syncData invalid url"}));
    const auto lines = logs.sink().messages("ApiClient");
    for (const std::string name :
         {"reportOfflineActions", "getReadySyncItems", "getSyncJobForDownloadItem", "reportSyncJobItemTransferred", "syncData"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error: " + name + " invalid url"), 1) << name;
    // Each of the five operations logs the missing-address line once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error: Server address not set"), 5);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ReportAndSyncRequests, RepliesAreDecodedAndFailuresPassedOn) {
    auto client = makeClient();
    {
        std::promise<std::optional<std::vector<SyncJobItem>>> done;
        // The promise carries the decoded items from the completion's thread back to the test
        // thread.
        client->getReadySyncItems([&](auto items, auto) { done.set_value(std::move(items)); });
        auto items = done.get_future().get();
        ASSERT_TRUE(items);
        ASSERT_EQ(items->size(), 1u);
        EXPECT_EQ(items->front().SyncJobItemId, 34);
        EXPECT_EQ(items->front().Item->Name, "Song");
    }
    {
        std::promise<std::optional<SyncJobCreationResult>> done;
        client->getSyncJobForDownloadItem(*libraryItem("p1", std::nullopt), [&](auto result) { done.set_value(std::move(result)); });
        auto result = done.get_future().get();
        ASSERT_TRUE(result);
        ASSERT_EQ(result->JobItems.size(), 1u);
        EXPECT_EQ(result->JobItems.front().SyncJobId, 12);
    }
    {
        auto queue = std::make_shared<platform::SerialQueue>("sync-caller");
        std::promise<std::pair<std::optional<SyncDataResponse>, bool>> done;
        // isCurrent is read inside the completion to show that it ran on the given queue.
        client->syncData({"a", "b"}, queue, [&](auto response, auto) { done.set_value({std::move(response), queue->isCurrent()}); });
        auto [response, onQueue] = done.get_future().get();
        EXPECT_EQ(response, (SyncDataResponse{{"b"}}));
        EXPECT_TRUE(onQueue);
    }

    // Routes are replaced: an object where an array is expected, a 500 status, and an array where
    // an object is expected.
    server.route("GET", "/quro/Sync/Items/Ready", FakeReply(200, kJobItem));
    server.route("POST", "/quro/Sync/Jobs", FakeReply(500));
    server.route("POST", "/quro/Sync/Data", FakeReply(200, "[]"));
    {
        std::promise<std::pair<bool, std::optional<MessageError>>> done;
        client->getReadySyncItems([&](auto items, auto error) { done.set_value({items.has_value(), error}); });
        auto [hasItems, error] = done.get_future().get();
        EXPECT_FALSE(hasItems);
        ASSERT_TRUE(error);
        // The log names the body's size in bytes and the error kind but no body content, as the
        // check on SyncJobName confirms.
        EXPECT_TRUE(logs.sink().contains("Error deserializing json (" + std::to_string(kJobItem.size()) +
                                         " bytes)\n\nError: typeMismatch: expected an array, found an object"));
        EXPECT_FALSE(logs.sink().contains("SyncJobName"));
    }
    {
        std::promise<bool> done;
        client->getSyncJobForDownloadItem(*libraryItem("p1", std::nullopt), [&](auto result) { done.set_value(result.has_value()); });
        EXPECT_FALSE(done.get_future().get());
    }
    {
        std::promise<std::pair<bool, std::optional<MessageError>>> done;
        // syncData without a queue argument; the reply [] must fail to decode into a response.
        client->syncData({"a"}, [&](auto response, auto error) { done.set_value({response.has_value(), error}); });
        auto [hasResponse, error] = done.get_future().get();
        EXPECT_FALSE(hasResponse);
        EXPECT_TRUE(error);
    }
}

// A hostile server's ready list: 2 MB that inflate to 2 GiB. The request fails as too large while
// the body arrives, so the process never holds more than the session's ceiling of it.
TEST_F(ReportAndSyncRequests, AReadyListInflatingWithoutEndFailsAsTooLargeWithMemoryBounded) {
    // 1 << 20 bytes is one MiB, so 2048 of them make 2 GiB of zeros before compression.
    constexpr std::uint64_t kMiB = 1 << 20;
    server.route("GET", "/quro/Sync/Items/Ready", testing::gzipReply(testing::gzipOfZeros(2048 * kMiB)));
    auto client = makeClient();
    // Skips where the peak resident size cannot be reset or read, since the memory bound below
    // would then mean nothing.
    if (!testing::resetPeakResidentBytes() || !testing::peakResidentBytes())
        GTEST_SKIP() << "the kernel does not tell or reset this process's peak memory";
    // The peak right after the reset serves as the baseline before the request.
    const auto resting = *testing::peakResidentBytes();

    std::promise<std::pair<bool, std::optional<MessageError>>> done;
    client->getReadySyncItems([&](auto items, auto error) { done.set_value({items.has_value(), error}); });
    auto [hasItems, error] = done.get_future().get();
    const auto peak = *testing::peakResidentBytes();

    EXPECT_FALSE(hasItems);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorDescription(), "The reply is too large.");
    // Too large counts as a failure of the reply, not as a missing answer.
    EXPECT_FALSE(error->isNoAnswer());
    EXPECT_TRUE(logs.sink().contains("The reply is too large. (code -1103: the decoded body passed"));
    // The bound is checked only where resident size is this program's own.
    if (testing::kResidentSizeIsTheProgramsOwn) {
        // 256 MiB is far below 2 GiB, so a client that held the whole decoded body would fail this
        // check.
        EXPECT_LT(peak - resting, 256 * kMiB) << "resting " << resting / kMiB << " MiB, peak " << peak / kMiB << " MiB";
    }
}

TEST_F(ReportAndSyncRequests, TransferConfirmationLogsTheReply) {
    auto client = makeClient();
    // Job item 42 is routed to a 204 reply; 43 has no route, and its line is expected to read nil.
    client->reportSyncJobItemTransferred(42);
    client->reportSyncJobItemTransferred(43);
    // waitForLines waits for each line to appear, since the replies arrive after the calls return.
    EXPECT_TRUE(waitForLines(logs.sink(), "reportSyncJobItemTransferred response: 204"));
    EXPECT_TRUE(waitForLines(logs.sink(), "reportSyncJobItemTransferred response: nil"));
}

} // namespace
} // namespace quro
