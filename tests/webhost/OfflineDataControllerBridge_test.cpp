/*
 * Checks OfflineDataControllerBridge, which handles "localDatabase" messages from the page by
 * running commands on an OfflineDataController and answering through ItemRepositoryCallback
 * functions. The fixture stores three items for server-1 with different sync states and one for
 * server-2. post() sends one command and returns its single answer script. The tests cover reads,
 * a store that failed to open, malformed messages and their logs, deletion with its file callback,
 * offline actions, replacements that fail to decode, and a bridge without a page.
 */
#include "webhost/OfflineDataControllerBridge.h"

#include "platform/Log.h"
#include "webhost/JsLiteral.h"
#include "support/OfflineStoreTesting.h"
#include "support/RecordingPage.h"
#include "support/TestDataRoot.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quro {
namespace {

using testing::addLocalItem;

const std::string server = "server-1";

class OfflineDatabaseBridge : public ::testing::Test {
protected:
    void SetUp() override {
        // Per the read cases, getAllLibraryItems and getLibraryItem leave out the Queued item,
        // while getLibraryItemsByIds still returns it.
        addLocalItem(controller, server, {.id = "a", .type = "Audio"}, SyncJobStatus::Completed);
        addLocalItem(controller, server, {.id = "b", .type = "Movie"}, SyncJobStatus::CompletedWithError);
        addLocalItem(controller, server, {.id = "queued", .type = "Episode"}, SyncJobStatus::Queued);
        addLocalItem(controller, "server-2", {.id = "elsewhere"}, SyncJobStatus::Completed);
        // The records are saved so that controllers opened later on the same store file can read
        // them.
        controller.saveContext();
    }

    /// The one script the message brought, or "" when it brought none.
    std::string post(const std::string& command, const json::Value& args) {
        // The page is cleared so only this message's scripts count, and at most one answer is
        // allowed.
        page.clear();
        json::Value body = {{"command", command}};
        // A null args leaves the key out entirely, which is how the missing-args case is sent.
        if (!args.is_null())
            body["args"] = args;
        bridge.userContentController({"localDatabase", body, "http://localhost:12344/index.html"});
        EXPECT_LE(page.scripts().size(), 1u);
        return page.scripts().empty() ? "" : page.scripts().front();
    }

    /// The ids in an answer's JSON argument: a list of records, one record, null, or a list of texts.
    static std::vector<std::string> idsIn(const std::string& script) {
        // The JSON is the text between the first '(' and the last ')'. For example,
        // "cb([{"ItemId":"a"}])" gives ["a"]. Strings are taken as they are, which covers the list
        // of type names.
        const auto open = script.find('(');
        const auto value = json::parse(script.substr(open + 1, script.rfind(')') - open - 1));
        std::vector<std::string> ids;
        const auto add = [&](const json::Value& element) {
            ids.push_back(element.is_string() ? element.get<std::string>() : element.at("ItemId").get<std::string>());
        };
        if (value.is_array())
            std::for_each(value.begin(), value.end(), add);
        else if (!value.is_null())
            add(value);
        return ids;
    }

    testing::TestDataRoot root;
    platform::ScopedLogCapture logs;
    OfflineDataController controller;
    testing::RecordingPage page;
    std::vector<std::string> filesDeletedFor;
    // The bridge calls this with each LocalItem whose record it deletes; the test keeps the item
    // ids.
    OfflineDataControllerBridge bridge{controller, &page, [this](const std::shared_ptr<LocalItem>& deleted) {
                                           filesDeletedFor.push_back(deleted->itemId());
                                       }};
};

TEST_F(OfflineDatabaseBridge, ReadsAnswerTheirCallbackWithTheStoredRecords) {
    struct Case {
        const char* command;
        json::Value args;
        const char* callback;
        std::vector<std::string> ids;
    };
    // Id lists are passed as JSON text inside the args, and ids with no record are skipped. A
    // record on another server reads as none. The type list is sorted before comparing because its
    // order is not fixed.
    const std::vector<Case> cases = {
        {"getAllLibraryItems", {server}, "getAllLibraryItemsCallback", {"a", "b"}},
        {"getLibraryItem", {server, "b"}, "getLibraryItemCallback", {"b"}},
        {"getLibraryItem", {server, "queued"}, "getLibraryItemCallback", {}},
        {"getLibraryItem", {server, "elsewhere"}, "getLibraryItemCallback", {}},
        {"getLibarytemTypes", {server}, "getLibarytemTypesCallback", {"Audio", "Episode", "Movie"}},
        {"getLibraryItemsByIds", {server, R"(["queued","missing","a"])"}, "getLibraryItemsByIdsCallback", {"queued", "a"}},
        {"getLibraryItemsByType", {server, R"(["Movie","Episode"])"}, "getLibraryItemsByTypeCallback", {"b"}},
    };
    for (const auto& c : cases) {
        const auto script = post(c.command, c.args);
        EXPECT_TRUE(script.starts_with(std::string("ItemRepositoryCallback.") + c.callback + "("))
            << c.command << ": " << script;
        auto ids = idsIn(script);
        if (std::string(c.command) == "getLibarytemTypes")
            std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.command << " " << c.args.dump();
    }
}

TEST(OfflineDatabaseBridgeWithoutStore, EachAnswerComesAfterWhyTheStoreDidNotOpen) {
    testing::TestDataRoot root;
    std::ofstream(root.path() / "not-a-store.sqlite") << "this is not a database\n";
    // The store file holds text that is not a database, so opening fails. Every answer is then
    // preceded by storeUnavailable with the quoted reason, and reads answer with an empty list.
    OfflineDataController controller(root.path() / "not-a-store.sqlite");
    testing::RecordingPage page;
    OfflineDataControllerBridge bridge(controller, &page);
    bridge.userContentController({"localDatabase", {{"command", "getAllLibraryItems"}, {"args", {server}}},
                                  "http://localhost:12344/index.html"});
    const auto why = controller.openFailure();
    ASSERT_TRUE(why);
    EXPECT_EQ(page.scripts(), (std::vector<std::string>{"ItemRepositoryCallback.storeUnavailable(" + jsStringLiteral(*why) + ");",
                                                        "ItemRepositoryCallback.getAllLibraryItemsCallback([]);"}));
}

TEST_F(OfflineDatabaseBridge, MalformedMessagesAreLoggedOrIgnoredWithoutAnAnswer) {
    struct Case {
        const char* command;
        json::Value args;
        const char* logged; // "" when nothing is logged
    };
    // A wrong number of args is logged as "not found". Args that are missing, not a list, or hold
    // a non-string are logged as "Failed to get args". An id list that fails to parse as JSON is
    // dropped without a log.
    const std::vector<Case> cases = {
        {"getAllLibraryItems", {server, "extra"}, "Command getAllLibraryItems not found"},
        {"getLibraryItem", {server}, "Command getLibraryItem not found"},
        {"dropEverything", {server}, "Command dropEverything not found"},
        {"getAllLibraryItems", nullptr, "Failed to get args for command getAllLibraryItems"},
        {"getAllLibraryItems", {server, 5}, "Failed to get args for command getAllLibraryItems"},
        {"getAllLibraryItems", "server-1", "Failed to get args for command getAllLibraryItems"},
        {"getLibraryItemsByIds", {server, "not json"}, ""},
        {"getLibraryItemsByIds", {server, R"([1, 2])"}, ""},
    };
    for (const auto& c : cases) {
        logs.sink().clear();
        EXPECT_EQ(post(c.command, c.args), "") << c.command;
        const auto messages = logs.sink().messages("OfflineDataControllerBridge");
        if (*c.logged)
            EXPECT_EQ(messages, std::vector<std::string>{c.logged}) << c.command;
        else
            EXPECT_TRUE(messages.empty()) << c.command;
    }
}

TEST_F(OfflineDatabaseBridge, DeletingAnItemRemovesItsRecordAndItsFiles) {
    // Deletion sends no answer. It calls the file callback once, and the change is already saved
    // when the store is reopened.
    EXPECT_EQ(post("deleteLibraryItem", {server, "a"}), "");
    EXPECT_EQ(filesDeletedFor, std::vector<std::string>{"a"});
    EXPECT_EQ(controller.getLocalItem(server, "a"), nullptr);
    {
        OfflineDataController reopened(controller.storeFile());
        EXPECT_EQ(reopened.getLocalItem(server, "a"), nullptr) << "the deletion is saved";
        EXPECT_NE(reopened.getLocalItem(server, "b"), nullptr);
    }

    // An unknown id deletes nothing and does not call the file callback.
    EXPECT_EQ(post("deleteLibraryItem", {server, "unknown"}), "");
    EXPECT_EQ(filesDeletedFor, std::vector<std::string>{"a"});
}

TEST_F(OfflineDatabaseBridge, OfflineActionsAreSavedAtOnce) {
    post("addUserAction", {R"({"Date": 800000000, "ItemId": "a", "ServerId": "server-1", "PositionTicks": 120000000,
                               "Type": 0, "UserId": "u"})"});
    // A second controller sees the action without any saveContext, so it was saved when the
    // message was handled.
    OfflineDataController second(controller.storeFile());
    const auto saved = second.getOfflineActions(server);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front()->itemId(), "a");

    // An ItemId that is a number does not decode. One error is logged, and the action count stays
    // at the single action saved before.
    post("addUserAction", {R"({"ItemId": 5})"});
    const auto errors = logs.sink().messages("OfflineDataControllerBridge");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors.front().starts_with("Error saving offline action ")) << errors.front();
    EXPECT_EQ(controller.getOfflineActions().size(), 1u) << "nothing half-decoded stays behind";
}

TEST_F(OfflineDatabaseBridge, AReplacementThatDoesNotDecodeKeepsTheOldRecord) {
    auto replacement = json::parse(R"({"ItemId": "a", "ServerId": "server-1", "Status": "Transferring",
                                       "LocalPath": "/Audio/a.mp3", "Item": {"Id": "a", "ServerId": "server-1"}})");
    // The replacement is passed as JSON text. Afterwards the id maps to exactly one record, with
    // the new status and path.
    post("updateLibraryItem", {server, "a", replacement.dump()});
    {
        OfflineDataController second(controller.storeFile());
        const auto record = second.getLocalItem(server, "a");
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->status(), SyncJobStatus::Transferring);
        EXPECT_EQ(record->localPath(), "/Audio/a.mp3");
        EXPECT_EQ(second.getLocalItemsByIds(server, {"a"}).size(), 1u) << "the old record went";
    }

    // This replacement lacks the other fields and does not decode. The record stays as it was,
    // even after a later saveContext and a reopen.
    post("updateLibraryItem", {server, "a", R"({"ItemId": "a", "ServerId": "server-1"})"});
    const auto errors = logs.sink().messages("OfflineDataControllerBridge");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors.front().starts_with("Error saving library item ")) << errors.front();
    controller.saveContext();
    OfflineDataController second(controller.storeFile());
    const auto kept = second.getLocalItem(server, "a");
    ASSERT_NE(kept, nullptr) << "a later save must not make a half-done replacement final";
    EXPECT_EQ(kept->status(), SyncJobStatus::Transferring);
}

TEST_F(OfflineDatabaseBridge, WithoutAPageNothingIsAnswered) {
    // With a null page the bridge must take messages of either name without failing, since there
    // is no page to answer.
    OfflineDataControllerBridge quiet(controller, nullptr);
    quiet.userContentController({"localDatabase", {{"command", "getAllLibraryItems"}, {"args", {server}}}, ""});
    quiet.userContentController({"somethingElse", {{"command", "getAllLibraryItems"}, {"args", {server}}}, ""});
    EXPECT_TRUE(page.scripts().empty());
}

} // namespace
} // namespace quro
