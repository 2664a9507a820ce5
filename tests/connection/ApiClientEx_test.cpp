/*
 * Tests ApiClientEx's offline handling. Reports for ids that begin exactly with "local:" stay on
 * the device: they update the downloaded item's user data in the OfflineDataController, and stops
 * are saved as offline actions. Other reports are posted to the server. OfflineAwareClient gives
 * each case a fresh data root, store, log capture and fake server. Each test makes its reports,
 * drains the main queue where the store work runs, then resets the store to read back what reached
 * the file. Progress that goes through the throttle is throttled before it is handled locally.
 */
#include "connection/ApiClientEx.h"

#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/ManualScheduler.h"
#include "support/FakeQuroServer.h"
#include "support/OfflineStoreTesting.h"
#include "support/PlaybackReportTesting.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <limits>
#include <mutex>

namespace quro {
namespace {

using namespace std::chrono_literals;
using platform::MainQueue;
using testing::FakeQuroServer;
using testing::FakeReply;
using testing::kServerId;
using testing::linesStartingWith;
using testing::progressReport;
using testing::stopReport;
using testing::waitForLines;

// The defaults describe an audio item that can resume, with a run time of 1,000,000 ticks, so
// position 500000 is 50 %.
struct StoredItem {
    std::optional<std::string> mediaType = "Audio";
    bool supportsResume = true;
    std::int64_t runTimeTicks = 1000000;
    /// Null: the item has no user data.
    std::shared_ptr<UserItemDataDto> userData = nullptr;
};

// The position fields stay unset, so a case can check that a report filled them.
std::shared_ptr<UserItemDataDto> userData(std::optional<bool> played, std::optional<bool> favorite = std::nullopt) {
    auto data = std::make_shared<UserItemDataDto>();
    data->Played = played;
    data->IsFavorite = favorite;
    return data;
}

/// A client on a fresh offline store, pointed at a fake server that accepts every report.
class OfflineAwareClient {
public:
    // Every report path answers 204, and the address is set so that reports for non-local ids do
    // go out.
    OfflineAwareClient() {
        for (const char* path : {"/quro/Sessions/Playing", "/quro/Sessions/Playing/Progress", "/quro/Sessions/Playing/Stopped"})
            server.route("POST", path, FakeReply(204));
        client->setServerAddress(server.baseUrl());
    }

    // saveContext writes the item before the report, so the client finds it stored.
    void storeDownloadedItem(const std::string& itemId, const StoredItem& spec) {
        auto localItem = testing::addLocalItem(store, kServerId, {.id = itemId});
        auto item = localItem->item();
        item->MediaType = spec.mediaType;
        item->SupportsResume = spec.supportsResume;
        item->RunTimeTicks = spec.runTimeTicks;
        item->UserData = spec.userData;
        store.saveContext();
    }

    /// The item's user data as saved, read back from the file.
    std::shared_ptr<UserItemDataDto> savedUserData(const std::string& itemId) {
        // reset drops what the store holds in memory, so the values below come from the file
        // rather than from the client's copy.
        store.reset();
        auto localItem = store.getLocalItem(kServerId, itemId);
        return localItem ? localItem->item()->UserData : nullptr;
    }

    std::vector<std::shared_ptr<OfflineAction>> savedActions() {
        store.reset();
        return store.getOfflineActions();
    }

    /// Lines logged by a request that went out, synchronously with the call that sent it.
    std::size_t requestsStarted() { return linesStartingWith(logs.sink(), "Getting response from"); }

    testing::TestDataRoot root;
    OfflineDataController store;
    platform::ScopedLogCapture logs;
    FakeQuroServer server;
    std::shared_ptr<ApiClientEx> client =
        std::make_shared<ApiClientEx>(testing::reportingServerInfo(), testing::reportingDeviceInfo(), store);
};

// hasUserData false means the item still has no user data after the report; the other fields are
// the expected saved values, and nullopt means unset.
struct Expected {
    bool hasUserData;
    std::optional<std::int64_t> position = std::nullopt;
    std::optional<double> percentage = std::nullopt;
    std::optional<bool> played = std::nullopt;
    std::optional<bool> favorite = std::nullopt;
};

struct LocalCase {
    std::string name;
    bool stop; // else progress
    StoredItem item;
    std::optional<Ticks> position;
    Expected userData;
    /// The offline action the stop leaves, by its position; none when no action is kept.
    std::optional<double> actionPosition;
};

// Only items whose media type is exactly "Audio" and that support resume get new user data. The
// percentage is position / run time, and 90 % or more marks the item played and resets position
// and percentage to 0; for example, 950000 of 1000000 is 95 %, which gives played, 0 and 0.0. The
// int64 maximum cases show the ratio does not overflow. A stop leaves an action of type 0 with its
// position, or 0.0 without one, even when resume is off; video and lower-case audio leave none.
TEST(OfflineAwareClientTest, LocalReportsUpdateTheStoredItemAndKeepStopsAsOfflineActions) {
    const std::vector<LocalCase> cases = {
        {"progress at 50 %", false, {.userData = userData(std::nullopt, true)}, 500000,
         {true, 500000, 50.0, std::nullopt, true}, std::nullopt},
        {"progress at 95 % marks played", false, {.userData = userData(false)}, 950000, {true, 0, 0.0, true}, std::nullopt},
        {"progress at exactly 90 % marks played", false, {}, 900000, {true, 0, 0.0, true}, std::nullopt},
        {"progress at half the longest run time does not mark played", false,
         {.runTimeTicks = std::numeric_limits<std::int64_t>::max()}, std::numeric_limits<std::int64_t>::max() / 2,
         {true, std::numeric_limits<std::int64_t>::max() / 2, 50.0}, std::nullopt},
        {"progress at 95 % of the longest run time marks played", false,
         {.runTimeTicks = std::numeric_limits<std::int64_t>::max()}, std::numeric_limits<std::int64_t>::max() / 20 * 19,
         {true, 0, 0.0, true}, std::nullopt},
        {"progress without user data makes new", false, {}, 250000, {true, 250000, 25.0}, std::nullopt},
        {"progress on a zero run time keeps played", false, {.runTimeTicks = 0, .userData = userData(true)}, 700,
         {true, 700, 0.0, true}, std::nullopt},
        {"progress without position changes nothing", false, {.userData = userData(false)}, std::nullopt,
         {true, std::nullopt, std::nullopt, false}, std::nullopt},
        {"progress of an item without resume", false, {.supportsResume = false}, 500000, {false}, std::nullopt},
        {"progress of a video", false, {.mediaType = "Video"}, 500000, {false}, std::nullopt},
        {"progress of an item without media type", false, {.mediaType = std::nullopt}, 500000, {false}, std::nullopt},
        {"stop at 50 %", true, {}, 500000, {true, 500000, 50.0}, 500000.0},
        {"stop at 95 %", true, {.userData = userData(false)}, 950000, {true, 0, 0.0, true}, 950000.0},
        {"stop without resume or position", true, {.supportsResume = false}, std::nullopt, {false}, 0.0},
        {"stop without position keeps the user data", true, {.userData = userData(false, true)}, std::nullopt,
         {true, std::nullopt, std::nullopt, false, true}, 0.0},
        {"stop of a video", true, {.mediaType = "Video"}, 500000, {false}, std::nullopt},
        {"stop of lower-case audio", true, {.mediaType = "audio"}, 500000, {false}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineAwareClient env;
        env.storeDownloadedItem("abc", c.item);
        // Taken before the report, so the action's date must be at or after it.
        const auto before = platform::Date::now();
        if (c.stop)
            env.client->reportPlaybackStopped(stopReport("local:abc", c.position));
        else
            env.client->reportPlaybackProgress(progressReport("local:abc", ProgressEvent::TimeUpdate, c.position));
        // Nothing is logged as sent, even before the queue runs.
        EXPECT_EQ(env.requestsStarted(), 0u);
        // The store updates run on the main queue, so nothing is saved until it is drained.
        ASSERT_TRUE(MainQueue::drain());

        auto saved = env.savedUserData("abc");
        ASSERT_EQ(saved != nullptr, c.userData.hasUserData);
        if (saved) {
            EXPECT_EQ(saved->PlaybackPositionTicks, c.userData.position);
            EXPECT_EQ(saved->PlayedPercentage, c.userData.percentage);
            EXPECT_EQ(saved->Played, c.userData.played);
            EXPECT_EQ(saved->IsFavorite, c.userData.favorite);
        }

        auto actions = env.savedActions();
        ASSERT_EQ(actions.size(), c.actionPosition ? 1u : 0u);
        if (c.actionPosition) {
            const auto& action = *actions.front();
            EXPECT_EQ(action.itemId(), "abc");
            EXPECT_EQ(action.serverId(), kServerId);
            EXPECT_EQ(action.userId(), "user-1");
            EXPECT_EQ(action.type(), 0);
            EXPECT_EQ(action.positionTicks(), *c.actionPosition);
            ASSERT_TRUE(action.date());
            EXPECT_GE(*action.date(), before);
        }
        EXPECT_EQ(env.server.requestCount(), 0u);
    }
}

// The mark is matched as an exact, case-sensitive prefix. The id goes to the server unchanged, and
// the stored item "abc" is touched only for "local:abc".
TEST(OfflineAwareClientTest, OnlyIdsBeginningWithTheExactMarkStayOnTheDevice) {
    struct Case {
        std::string itemId;
        bool sent;
    };
    const std::vector<Case> cases = {{"local:abc", false}, {"Local:abc", true}, {"xlocal:abc", true}, {"abc", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.itemId);
        OfflineAwareClient env;
        // The start's answer is held until the reports after it were made and found waiting.
        std::mutex mutex;
        std::condition_variable released;
        bool answer = false;
        // The handler blocks each start until release() runs, so the progress and stop made
        // meanwhile can be seen waiting.
        env.server.routeHandler("POST", "/quro/Sessions/Playing", [&](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return answer; });
            response.status = 204;
        });
        const auto release = [&] {
            {
                std::lock_guard lock(mutex);
                answer = true;
            }
            released.notify_all();
        };
        env.storeDownloadedItem("abc", {});
        env.client->reportPlaybackStart(progressReport(c.itemId, ProgressEvent::TimeUpdate, 500000));
        env.client->reportPlaybackProgress(progressReport(c.itemId, ProgressEvent::TimeUpdate, 500000));
        env.client->reportPlaybackStopped(stopReport(c.itemId, 500000));
        // A report sent goes out at once; the ones after it wait until it is answered.
        EXPECT_EQ(env.requestsStarted(), c.sent ? 1u : 0u);
        // This must come before the waits below, or the server thread holding the start would
        // never answer.
        release();
        if (c.sent) {
            ASSERT_TRUE(waitForLines(env.logs.sink(), "reportPlaybackStart response: 204"));
            ASSERT_TRUE(waitForLines(env.logs.sink(), "reportPlaybackProgress event TimeUpdate response: 204"));
            ASSERT_TRUE(waitForLines(env.logs.sink(), "reportPlaybackStopped response: 204"));
            EXPECT_EQ(env.requestsStarted(), 3u);
            const auto requests = env.server.requests();
            ASSERT_EQ(requests.size(), 3u);
            for (const auto& request : requests)
                EXPECT_NE(request.body.find("\"ItemId\":\"" + c.itemId + "\""), std::string::npos) << request.body;
        }
        ASSERT_TRUE(MainQueue::drain());
        // Only the local stop leaves an action, and only the local progress at 50 % gives "abc"
        // user data.
        EXPECT_EQ(env.savedActions().size(), c.sent ? 0u : 1u);
        EXPECT_EQ(env.savedUserData("abc") != nullptr, !c.sent);
        EXPECT_EQ(env.server.requestCount(), c.sent ? 3u : 0u);
    }
}

// The first report passes. Five seconds later the position has moved only five seconds, so the
// throttle drops the second report, and the saved position stays at 10 s. A 1000 s run time keeps
// this far from the played mark.
TEST(OfflineAwareClientTest, LocalProgressPassesTheThrottleFirst) {
    platform::ScopedManualScheduler clock;
    OfflineAwareClient env;
    env.storeDownloadedItem("abc", {.runTimeTicks = 1000 * 10000000LL});
    env.client->reportPlaybackProgressThrottled(progressReport("local:abc", ProgressEvent::TimeUpdate, 10 * 10000000LL));
    clock.scheduler().advance(5s);
    env.client->reportPlaybackProgressThrottled(progressReport("local:abc", ProgressEvent::TimeUpdate, 15 * 10000000LL));
    ASSERT_TRUE(MainQueue::drain());
    auto saved = env.savedUserData("abc");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->PlaybackPositionTicks, 10 * 10000000LL);
    EXPECT_EQ(env.requestsStarted(), 0u);
}

// A local id that matches no stored item saves no action, leaves "abc" without user data, and
// sends nothing.
TEST(OfflineAwareClientTest, ReportOfAnItemThatIsNotStoredKeepsNothing) {
    OfflineAwareClient env;
    env.storeDownloadedItem("abc", {});
    env.client->reportPlaybackStopped(stopReport("local:other", 500000));
    env.client->reportPlaybackProgress(progressReport("local:other", ProgressEvent::TimeUpdate, 500000));
    ASSERT_TRUE(MainQueue::drain());
    EXPECT_TRUE(env.savedActions().empty());
    EXPECT_EQ(env.savedUserData("abc"), nullptr);
    EXPECT_EQ(env.requestsStarted(), 0u);
}

} // namespace
} // namespace quro
