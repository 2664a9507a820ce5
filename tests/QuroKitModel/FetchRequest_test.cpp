/*
 * Tests fetch requests run through the offline data controller. A request with no predicate covers
 * its whole entity across servers, and a caller's predicate sees unsaved inserts, changes and
 * deletions in the context, not only what the file holds. The fixture gives each test a fresh data
 * root and controller. addAction creates an unsaved offline action with a position of 5,000,000
 * ticks, which a later predicate matches. Predicates the store cannot answer must throw
 * MessageError: unknown or reserved attributes, mistyped values, nulls in a list, empty lists,
 * NaN, archived columns and a mismatched entity name.
 */
#include "QuroKitModel/OfflineDataController.h"
#include "support/OfflineStoreTesting.h"
#include "support/TestDataRoot.h"
#include "platform/MessageError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quro {
namespace {

using platform::SqliteValue;
using testing::addLocalItem;
using testing::kServerId;
using testing::TestDataRoot;

// Collects the id each record type exposes and sorts it, so comparisons don't depend on fetch
// order. An action without an item id contributes an empty string.
template <class Record> std::vector<std::string> sortedIds(const std::vector<std::shared_ptr<Record>>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) {
        if constexpr (std::is_same_v<Record, LocalItem>)
            ids.push_back(record->itemId());
        else if constexpr (std::is_same_v<Record, OfflineAction>)
            ids.push_back(record->itemId().value_or(""));
        else
            ids.push_back(record->Id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

class FetchRequests : public ::testing::Test {
protected:
    // Members are built in declaration order, so root is set up before controller.
    TestDataRoot root;
    OfflineDataController controller;

    // The action is left unsaved; each test decides when to call saveContext.
    std::shared_ptr<OfflineAction> addAction(const std::string& serverId, const std::string& itemId) {
        auto action = controller.newOfflineAction();
        action->setServerId(serverId);
        action->setItemId(itemId);
        action->setPositionTicks(5'000'000);
        return action;
    }
};

TEST_F(FetchRequests, ClassOperationsAskForTheirWholeEntity) {
    const auto localItems = LocalItem::fetchRequest();
    const auto actions = OfflineAction::fetchRequest();
    const auto items = BaseItemDto::fetchRequest();
    EXPECT_EQ(localItems.entityName, "LocalItem");
    EXPECT_EQ(actions.entityName, "OfflineAction");
    EXPECT_EQ(items.entityName, "BaseItemDto");
    EXPECT_FALSE(localItems.predicate || localItems.fetchLimit);
    EXPECT_FALSE(actions.predicate || actions.fetchLimit);
    EXPECT_FALSE(items.predicate || items.fetchLimit);

    addLocalItem(controller, kServerId, {.id = "a"});
    addLocalItem(controller, "server-2", {.id = "b"});
    addAction(kServerId, "a");
    controller.saveContext();
    // Added after the save, so the fetches below must also return an unsaved record.
    addLocalItem(controller, kServerId, {.id = "c"});
    EXPECT_EQ(sortedIds(controller.fetch(localItems)), (std::vector<std::string>{"a", "b", "c"}));
    // Item requests return one BaseItemDto per local item, on either server.
    EXPECT_EQ(sortedIds(controller.fetch(items)), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(sortedIds(controller.fetch(actions)), std::vector<std::string>{"a"});
}

// The page's bridge replaces a downloaded record by fetching it with its own predicate before the
// replacement is saved; it must see what the context holds, not only the file.
TEST_F(FetchRequests, ACallersPredicateSeesUnsavedInsertsChangesAndDeletions) {
    // Statuses are saved first, so the later status change, deletion and insert exist only in the
    // context.
    auto changed = addLocalItem(controller, kServerId, {.id = "changed"}, SyncJobStatus::Queued);
    auto deleted = addLocalItem(controller, kServerId, {.id = "deleted"}, SyncJobStatus::Completed);
    addLocalItem(controller, kServerId, {.id = "kept"}, SyncJobStatus::Completed);
    addLocalItem(controller, "server-2", {.id = "kept"}, SyncJobStatus::Completed);
    controller.saveContext();

    changed->setStatus(SyncJobStatus::Completed);
    controller.deleteObject(deleted);
    addLocalItem(controller, kServerId, {.id = "inserted"}, SyncJobStatus::CompletedWithError);

    struct Case {
        const char* name;
        FetchPredicate predicate;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"server and id of an unsaved record",
         {FetchCondition::equals("serverId", kServerId), FetchCondition::equals("itemId", "inserted")},
         {"inserted"}},
        {"server and id of a deleted record",
         {FetchCondition::equals("serverId", kServerId), FetchCondition::equals("itemId", "deleted")},
         {}},
        {"one server's record of an id two servers share",
         {FetchCondition::equals("serverId", "server-2"), FetchCondition::equals("itemId", "kept")},
         {"kept"}},
        {"downloaded, with the unsaved status change",
         {FetchCondition::equals("serverId", kServerId),
          FetchCondition::isIn("status", {std::int64_t(4), std::int64_t(5)})},
         {"changed", "inserted", "kept"}},
        {"the old status no longer matches", {FetchCondition::equals("status", std::int64_t(0))}, {}},
        {"an unset local path", {FetchCondition::equals("localPath", SqliteValue{})}, {}},
        {"an id shaped like SQL", {FetchCondition::equals("itemId", "kept' OR 1=1 --")}, {}},
    };
    // Each case starts from a fresh request so no predicate carries over.
    for (const auto& c : cases) {
        auto request = LocalItem::fetchRequest();
        request.predicate = c.predicate;
        EXPECT_EQ(sortedIds(controller.fetch(request)), c.expected) << c.name;
    }

    // Four live records match an unrestricted request (the deleted one is gone), so the limit must
    // cut the result to two.
    auto limited = LocalItem::fetchRequest();
    limited.fetchLimit = 2;
    EXPECT_EQ(controller.fetch(limited).size(), 2u);
}

TEST_F(FetchRequests, ItemRequestsSeeFieldsChangedSinceTheyWereRead) {
    auto stored = addLocalItem(controller, kServerId, {.id = "movie", .type = "Movie"});
    addLocalItem(controller, kServerId, {.id = "song", .type = "Audio"});
    controller.saveContext();
    // reset empties the context, so the next fetch must read the item from the file.
    controller.reset();

    auto request = BaseItemDto::fetchRequest();
    request.predicate = FetchPredicate{FetchCondition::equals("type", "Movie")};
    auto movies = controller.fetch(request);
    ASSERT_EQ(sortedIds(movies), std::vector<std::string>{"movie"});

    // The type change is made on the fetched object and is not saved; the next fetches must still
    // see it.
    controller.performAndWait([&] { movies.front()->Type = "Episode"; });
    EXPECT_TRUE(controller.fetch(request).empty());
    request.predicate = FetchPredicate{FetchCondition::equals("type", "Episode"),
                                       FetchCondition::equals("isFolder", std::int64_t(0))};
    // shared_ptr equality compares pointers, so this checks that the fetch returns the same
    // instances already in the context.
    EXPECT_EQ(controller.fetch(request), movies);
}

TEST_F(FetchRequests, OfflineActionRequestsNarrowToOneServer) {
    addAction(kServerId, "saved");
    addAction("server-2", "elsewhere");
    controller.saveContext();
    // Saved under server-2, then moved to kServerId without saving; "elsewhere" stays on server-2
    // and must not match.
    auto moved = addAction("server-2", "moved");
    controller.saveContext();
    moved->setServerId(kServerId);
    addAction(kServerId, "unsaved");

    auto request = OfflineAction::fetchRequest();
    request.predicate = FetchPredicate{FetchCondition::equals("serverId", kServerId),
                                       FetchCondition::equals("positionTicks", std::int64_t(5'000'000))};
    EXPECT_EQ(sortedIds(controller.fetch(request)), (std::vector<std::string>{"moved", "saved", "unsaved"}));
}

TEST_F(FetchRequests, PredicatesTheStoreCannotAnswerAreRefused) {
    struct Case {
        const char* name;
        FetchCondition condition;
    };
    const std::vector<Case> cases = {
        {"unknown attribute", FetchCondition::equals("nickname", "x")},
        {"attribute shaped like SQL", FetchCondition::equals("serverId\" OR 1=1 --", "x")},
        {"the primary key", FetchCondition::equals("pk", std::int64_t(1))},
        {"the item reference", FetchCondition::equals("item", std::int64_t(1))},
        {"a number for a text", FetchCondition::equals("serverId", std::int64_t(1))},
        {"a text for a number", FetchCondition::equals("status", "4")},
        {"a fraction for a whole number", FetchCondition::equals("status", 4.5)},
        {"a null in a list", FetchCondition::isIn("serverId", {kServerId, SqliteValue{}})},
        {"no value", FetchCondition::isIn("serverId", {})},
    };
    // Each case puts a single bad condition on a LocalItem request, and the fetch must throw
    // rather than return an empty result.
    for (const auto& c : cases) {
        auto request = LocalItem::fetchRequest();
        request.predicate = FetchPredicate{c.condition};
        EXPECT_THROW(controller.fetch(request), MessageError) << c.name;
    }

    auto archived = BaseItemDto::fetchRequest();
    archived.predicate = FetchPredicate{FetchCondition::equals("mediaSources", std::vector<std::uint8_t>{1})};
    EXPECT_THROW(controller.fetch(archived), MessageError);
    auto notANumber = OfflineAction::fetchRequest();
    notANumber.predicate = FetchPredicate{FetchCondition::equals("positionTicks", std::nan(""))};
    EXPECT_THROW(controller.fetch(notANumber), MessageError);
    // The request is built for LocalItem but is renamed to another entity, which must be refused.
    auto otherEntity = LocalItem::fetchRequest();
    otherEntity.entityName = "OfflineAction";
    EXPECT_THROW(controller.fetch(otherEntity), MessageError);
}

} // namespace
} // namespace quro
