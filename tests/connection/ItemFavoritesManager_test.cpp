/*
 * Tests favourite toggling and favourite lookup, which reach the server through a per-server
 * ApiClient lookup, against a fake server. The fixture builds one client for "server-1" aimed at
 * the fake server and installs a lookup that returns it only for that id. It also counts
 * "itemFavoritesDidChange" notifications. The helpers block on a promise until the manager's
 * completion runs, so each test reads its result synchronously. Writes are checked for their HTTP
 * method, their answer and whether a notification was posted; reads are checked for the flag taken
 * from the item's user data.
 */
#include "connection/ItemFavoritesManager.h"

#include "platform/NotificationCenter.h"
#include "support/FakeQuroServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quro {
namespace {

using testing::FakeQuroServer;
using testing::FakeReply;

class ItemFavoritesManagerTest : public ::testing::Test {
protected:
    ItemFavoritesManagerTest() {
        ServerInfo info;
        info.Id = "server-1";
        info.Name = "Den";
        info.AccessToken = "token-1";
        info.UserId = "user-1";
        client = std::make_shared<ApiClient>(info, DeviceInfo("device-1", "Quro"));
        client->setServerAddress(server.baseUrl());
        // The lookup copies the shared pointer, so the client stays alive for as long as the
        // lookup is installed; any other server id yields nullptr.
        ItemFavoritesManager::setApiClientLookup(
            [client = client](const std::string& serverId) { return serverId == "server-1" ? client : nullptr; });
    }
    // Clearing the static lookup keeps a later test from reaching this fixture's client.
    ~ItemFavoritesManagerTest() override { ItemFavoritesManager::setApiClientLookup(nullptr); }

    bool setFavorite(const std::string& serverId, bool isFavorite) {
        std::promise<bool> done;
        // The lambda captures the promise by reference. That holds because get() below waits for
        // the completion before the promise goes out of scope.
        ItemFavoritesManager::setItemFavoriteWithServerId(serverId, "abc", isFavorite, [&](bool value) { done.set_value(value); });
        return done.get_future().get();
    }

    bool isFavorite(const std::string& serverId) {
        std::promise<bool> done;
        ItemFavoritesManager::isItemFavoriteWithServerId(serverId, "abc", [&](bool value) { done.set_value(value); });
        return done.get_future().get();
    }

    FakeQuroServer server;
    std::shared_ptr<ApiClient> client;
    std::atomic<int> notifications{0};
    // Declared after notifications, so the counter is initialised before the observer that
    // increments it is registered.
    platform::ObserverToken observer = platform::NotificationCenter::defaultCenter().observe(
        "itemFavoritesDidChange", [this](const platform::Notification& notification) {
            // The change is posted without an object, so observers learn that some favourite
            // changed but not which item.
            EXPECT_FALSE(notification.object.has_value());
            ++notifications;
        });
};

TEST_F(ItemFavoritesManagerTest, ChangesPostTheNotificationOnlyWhenTheServerAnswersWithUserData) {
    struct Case {
        std::string name;
        bool wanted;
        FakeReply reply;
        bool answer;
        int notifications;
    };
    // The notification follows a 200 reply that decodes as user data, not the flag itself. "flag
    // absent" still notifies but answers false. A 500, a non-boolean IsFavorite or a dropped reply
    // give no notification and false.
    const std::vector<Case> cases = {
        {"add", true, FakeReply(200, R"({"IsFavorite":true,"ItemId":"abc"})"), true, 1},
        {"remove", false, FakeReply(200, R"({"IsFavorite":false})"), false, 1},
        {"flag absent", true, FakeReply(200, R"({"Played":true})"), false, 1},
        {"server error", true, FakeReply(500, R"({"IsFavorite":true})"), false, 0},
        {"not user data", false, FakeReply(200, R"({"IsFavorite":"no"})"), false, 0},
        {"dropped", true, FakeReply(200, R"({"IsFavorite":true})").dropping(), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string method = c.wanted ? "POST" : "DELETE";
        server.route(method, "/quro/Users/user-1/FavoriteItems/abc", c.reply);
        // Reset for each case so that each case's count stands alone.
        notifications = 0;
        const auto before = server.requestCount();
        EXPECT_EQ(setFavorite("server-1", c.wanted), c.answer);
        EXPECT_EQ(notifications.load(), c.notifications);
        // Exactly one request per case, even when the reply fails or is dropped, so no case may
        // retry.
        ASSERT_EQ(server.requestCount(), before + 1);
        EXPECT_EQ(server.requests().back().method, method);
    }
}

TEST_F(ItemFavoritesManagerTest, AnUnknownServerAnswersFalseWithoutARequest) {
    // "elsewhere" makes the lookup return nullptr. Both calls answer false before any request is
    // sent or any notification is posted.
    EXPECT_FALSE(setFavorite("elsewhere", true));
    EXPECT_FALSE(isFavorite("elsewhere"));
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(notifications.load(), 0);
}

TEST_F(ItemFavoritesManagerTest, TheFlagIsReadFromTheItemsUserData) {
    struct Case {
        std::string name;
        FakeReply reply;
        bool answer;
    };
    // Only UserData.IsFavorite counts; a missing flag, missing UserData or a 404 all read as
    // false.
    const std::vector<Case> cases = {
        {"favourite", FakeReply(200, R"({"Id":"abc","ServerId":"server-1","UserData":{"IsFavorite":true}})"), true},
        {"not a favourite", FakeReply(200, R"({"Id":"abc","ServerId":"server-1","UserData":{"IsFavorite":false}})"), false},
        {"no flag", FakeReply(200, R"({"Id":"abc","ServerId":"server-1","UserData":{}})"), false},
        {"no user data", FakeReply(200, R"({"Id":"abc","ServerId":"server-1"})"), false},
        {"not found", FakeReply(404), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", "/quro/Users/user-1/Items/abc", c.reply);
        EXPECT_EQ(isFavorite("server-1"), c.answer);
    }
    // One GET per case, and reads never post the change notification.
    EXPECT_EQ(server.requestCount(), cases.size());
    EXPECT_EQ(notifications.load(), 0);
}

} // namespace
} // namespace quro
