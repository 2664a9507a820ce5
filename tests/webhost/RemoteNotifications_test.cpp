/*
 * Drives RemoteNotifications with a recording page and a sync starter whose completion the test
 * holds back. The tests check what a remote payload sends to the page, what sync setting it
 * leaves, whether it starts a run and which fetch result it reports. They also check how
 * registration tokens are quoted for the page and masked in the log, and that the Linux push
 * client fails to register. The last test checks how a device token is posted.
 */
#include "webhost/RemoteNotifications.h"

#include "connection/AppSettings.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/PushMessaging.h"
#include "support/RecordingPage.h"
#include "support/TestDataRoot.h"
#include "webhost/JsLiteral.h"

#include <gtest/gtest.h>

#include <optional>

namespace quro {
namespace {

struct RemoteNotificationsTest : ::testing::Test {
    testing::TestDataRoot root;
    testing::RecordingPage page;
    int syncRuns = 0;
    std::function<void()> pendingSyncCompletion;
    // The sync starter only counts calls and keeps the completion, so a test decides when the run
    // has been scheduled.
    RemoteNotifications notifications{page, RemoteNotifications::Environment{[this](std::function<void()> completion) {
                                          ++syncRuns;
                                          pendingSyncCompletion = std::move(completion);
                                      }}};

    // The exact script the page should get: the payload parsed and written again as a literal,
    // guarded so nothing runs without a ConnectionManager.
    static std::string pageScript(const std::string& json) {
        return "if(window.ConnectionManager){window.ConnectionManager.handleMessageReceived(" + jsJsonLiteral(json::parse(json)) +
               ");}";
    }
};

TEST_F(RemoteNotificationsTest, SyncJobKeywordsInAnyCaseStartASyncRunAndOtherSyncTextOnlySetsTheSetting) {
    struct Case {
        const char* payload;
        bool syncActive;
        bool syncStarted;
    };
    // Each row gives the payload, the sync setting expected afterwards and whether a run starts.
    // SYNCJOBITEMSREADY shows that case is ignored, and "Sync settings changed" sets the setting
    // but starts no run.
    const std::vector<Case> cases = {
        {R"({"Name":"SyncJobItemReady","Id":"1"})", true, true},
        {R"({"aps":{"alert":"x"},"type":"SYNCJOBITEMSREADY"})", true, true},
        {R"({"event":"syncJobCancelled"})", true, true},
        {R"({"event":"SyncJobItemCancelled"})", true, true},
        {R"({"event":"Sync settings changed"})", true, false},
        {R"({"event":"LibraryChanged"})", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Each row starts from the setting off, an empty page and no pending run, so one row
        // cannot satisfy the next.
        AppSettings().setSyncActive(false);
        page.clear();
        syncRuns = 0;
        pendingSyncCompletion = nullptr;
        std::vector<BackgroundFetchResult> results;
        notifications.didReceiveRemoteNotification(json::parse(c.payload),
                                                   [&](BackgroundFetchResult result) { results.push_back(result); });
        EXPECT_EQ(page.scripts(), (std::vector<std::string>{pageScript(c.payload)}));
        EXPECT_EQ(AppSettings().getSyncActive(), c.syncActive);
        EXPECT_EQ(syncRuns, c.syncStarted ? 1 : 0);
        if (c.syncStarted) {
            // A started run holds back the fetch result until its completion is called, and the
            // result is then NewData.
            EXPECT_TRUE(results.empty()) << "the fetch waits for the run to be scheduled";
            ASSERT_TRUE(pendingSyncCompletion);
            pendingSyncCompletion();
            EXPECT_EQ(results, (std::vector<BackgroundFetchResult>{BackgroundFetchResult::NewData}));
        } else {
            EXPECT_EQ(results, (std::vector<BackgroundFetchResult>{BackgroundFetchResult::NoData}));
        }
    }
}

TEST_F(RemoteNotificationsTest, APayloadReachesThePageAsOneObjectLiteralWhateverItHolds) {
    const std::string hostile = R"({"Name":"x'); alert(1); //","html":"</script><script>","line":"a\u2028b"})";
    notifications.handleRemoteNotification(hostile, nullptr);
    ASSERT_EQ(page.scripts().size(), 1u);
    const auto script = page.scripts().front();
    EXPECT_EQ(script, pageScript(hostile));
    EXPECT_EQ(script.find("</script>"), std::string::npos);
    EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);

    page.clear();
    // The call returns true for text that is not JSON, but sends no script even though the text
    // holds a sync keyword.
    EXPECT_TRUE(notifications.handleRemoteNotification("not json syncjobitemready", nullptr));
    EXPECT_TRUE(page.scripts().empty()) << "text that is not JSON is never pasted into a script";
}

TEST_F(RemoteNotificationsTest, TheTokenReachesThePageQuotedAndIsMaskedInTheLog) {
    platform::ScopedLogCapture capture;
    const std::string token = "dQw4w9WgXcQ:APA91bHun4MxP5egoKMwt2KZFBaFUH-1uk";
    // The first token appears inside double quotes unchanged, while the second, with quotes and a
    // parenthesis, must match jsStringLiteral's escaping.
    notifications.didReceiveRegistrationToken(token);
    notifications.didReceiveRegistrationToken("tok'en\");x(");
    EXPECT_EQ(page.scripts(),
              (std::vector<std::string>{"if(window.AppHost){window.AppHost.onPushTokenChanged(\"" + token + "\");}",
                                        "if(window.AppHost){window.AppHost.onPushTokenChanged(" + jsStringLiteral("tok'en\");x(") +
                                            ");}"}));
    EXPECT_FALSE(capture.sink().contains("APA91b"));
    EXPECT_TRUE(capture.sink().contains("registration token: ***"));
}

TEST_F(RemoteNotificationsTest, TheLinuxPushClientNeverHasATokenAndItsRegistrationFails) {
    platform::ScopedLogCapture capture;
    std::optional<std::string> posted;
    auto observer = platform::NotificationCenter::defaultCenter().observe(
        std::string(kHandleRemoteNotificationError), [&](const platform::Notification& notification) {
            if (const auto* text = std::any_cast<std::string>(&notification.object))
                posted = *text;
        });
    auto client = platform::makeLinuxPushMessaging();
    bool registered = false;
    client->setTokenObserver([&](const std::string&) { registered = true; });
    // The failure callback hands the error to RemoteNotifications, which must post it, log it with
    // the posted text and send nothing to the page.
    client->registerForRemoteNotifications(
        [&](const std::string&) { registered = true; },
        [&](const std::string& error) { notifications.didFailToRegisterForRemoteNotificationsWithError(error); });
    EXPECT_FALSE(registered);
    EXPECT_EQ(client->currentToken(), "");
    ASSERT_TRUE(posted);
    EXPECT_TRUE(capture.sink().contains("Failed to register for remote notifications with error: " + *posted));
    EXPECT_TRUE(page.scripts().empty());
}

TEST_F(RemoteNotificationsTest, ADeviceTokenIsPostedWithoutItsBracketsAndSpaces) {
    std::optional<std::string> posted;
    auto observer = platform::NotificationCenter::defaultCenter().observe(
        std::string(kHandleRemoteNotification), [&](const platform::Notification& notification) {
            if (const auto* text = std::any_cast<std::string>(&notification.object))
                posted = *text;
        });
    // The angle brackets and the space are dropped, and the digits are joined.
    notifications.didRegisterForRemoteNotificationsWithDeviceToken("<0a1b 2c3d>");
    EXPECT_EQ(posted, "0a1b2c3d");
}

} // namespace
} // namespace quro
