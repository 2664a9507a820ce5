/*
 * Exercises OfflineDataController, which keeps LocalItem, BaseItemDto and OfflineAction records in
 * a SQLite store under the group folder, behind one managed object context. Object queries see
 * unsaved inserts, edits and deletions, while id, status and type queries read only saved rows.
 * saveContext makes changes visible to those queries and to other controllers on the same file.
 * Failed saves are logged and keep their changes. Decoding creates records through makeDecoder's
 * options, via the main queue when on another thread. Opening tests cover non-store files, full
 * disks, schema versions and a rebuild that stops ids being reused.
 */
#include "QuroKitModel/ArchivedValueTransformers.h"
#include "QuroKitModel/OfflineDataController.h"
#include "support/OfflineStoreTesting.h"
#include "support/PrivateTmpfs.h"
#include "support/TestDataRoot.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/SqliteDatabase.h"
#include "platform/SqliteStatement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <span>
#include <thread>

namespace quro {
namespace {

using platform::MainQueue;
using platform::ScopedLogCapture;
using testing::addLocalItem;
using testing::ItemSpec;
using testing::kServerId;
using testing::TestDataRoot;

// Keeps the order in which the query answered, so tests compare ordering as well as content.
std::vector<std::string> idsOf(const std::vector<std::shared_ptr<LocalItem>>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items)
        ids.push_back(item->itemId());
    return ids;
}

// root is declared before controller, so it is built first and destroyed last. The controller
// therefore has its data folder for its whole life.
class OfflineStore : public ::testing::Test {
protected:
    TestDataRoot root;
    OfflineDataController controller;
};

TEST_F(OfflineStore, LivesInTheGroupFolderAndBuildsOneContext) {
    auto first = controller.managedObjectContext();
    EXPECT_EQ(first, controller.managedObjectContext());
    EXPECT_TRUE(first->hasStore());
    EXPECT_EQ(controller.storeFile(), root.path() / "group" / "Quro.sqlite");
    EXPECT_TRUE(std::filesystem::exists(controller.storeFile()));
}

// An added but unsaved item is already seen by getLocalItem, hasLocalItem and getDownloadedItems.
// getItemStatus, getItemIds and getItemTypes see it only after saveContext; its type reads back as
// Audio.
TEST_F(OfflineStore, UnsavedRecordsAreFoundByObjectQueriesButNotByDictionaryQueries) {
    addLocalItem(controller, kServerId, {.id = "a"}, SyncJobStatus::Completed);

    EXPECT_NE(controller.getLocalItem(kServerId, "a"), nullptr);
    EXPECT_TRUE(controller.hasLocalItem(kServerId, "a"));
    EXPECT_EQ(idsOf(controller.getDownloadedItems(kServerId)), std::vector<std::string>{"a"});
    EXPECT_EQ(controller.getItemStatus("a", kServerId), std::nullopt);
    EXPECT_TRUE(controller.getItemIds(kServerId, {SyncJobStatus::Completed}).empty());
    EXPECT_TRUE(controller.getItemTypes(kServerId).empty());

    controller.saveContext();
    EXPECT_EQ(controller.getItemStatus("a", kServerId), std::optional(SyncJobStatus::Completed));
    EXPECT_EQ(controller.getItemIds(kServerId, {SyncJobStatus::Completed}), std::vector<std::string>{"a"});
    EXPECT_EQ(controller.getItemTypes(kServerId), std::vector<std::string>{"Audio"});
}

// After the save, a's status is changed and b is deleted, neither saved. Object queries reflect
// both: nothing counts as downloaded, b is not found, and a matches Converting. reset then
// discards both edits.
TEST_F(OfflineStore, UnsavedChangesAndDeletionsOfSavedRecordsCountInObjectQueries) {
    auto a = addLocalItem(controller, kServerId, {.id = "a"}, SyncJobStatus::Completed);
    addLocalItem(controller, kServerId, {.id = "b"}, SyncJobStatus::Completed);
    controller.saveContext();

    a->setStatus(SyncJobStatus::Converting);
    controller.deleteObject(controller.getLocalItem(kServerId, "b"));
    EXPECT_TRUE(controller.getDownloadedItems(kServerId).empty());
    EXPECT_EQ(controller.getLocalItem(kServerId, "b"), nullptr);
    EXPECT_EQ(idsOf(controller.getLocalItemsByStatus(kServerId, {SyncJobStatus::Converting})), std::vector<std::string>{"a"});
    // Saved rows only: still the old status and both rows.
    EXPECT_EQ(controller.getItemIds(kServerId, {SyncJobStatus::Completed}).size(), 2u);

    // reset throws away the context's unsaved changes, so the next object query answers the saved
    // rows again.
    controller.reset();
    EXPECT_EQ(idsOf(controller.getDownloadedItems(kServerId)), (std::vector<std::string>{"a", "b"}));
}

// Results follow each id's last position in the request. A duplicate is kept once, where it last
// appears ({a,b,a} gives {b,a}). Unknown ids are dropped and an empty list answers empty. Item a
// of server "other" never appears because the query is per server.
TEST_F(OfflineStore, LocalItemsByIdsComeInTheOrderOfTheirLastPosition) {
    for (const auto* id : {"a", "b", "c"})
        addLocalItem(controller, kServerId, {.id = id});
    addLocalItem(controller, "other", {.id = "a"});
    controller.saveContext();
    struct Case {
        std::vector<std::string> ids;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"c", "a", "b"}, {"c", "a", "b"}},
        {{"a", "b", "a"}, {"b", "a"}},
        {{"x", "b", "y", "a"}, {"b", "a"}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(idsOf(controller.getLocalItemsByIds(kServerId, c.ids)), c.expected) << ::testing::PrintToString(c.ids);
}

// Only Completed items count as downloaded; items in other statuses remain local items. The path
// media/done must find the same object as the id lookup for done.
TEST_F(OfflineStore, DownloadedQueriesIgnoreOtherStatusesAndItemIdsNeedALocalPath) {
    addLocalItem(controller, kServerId, {.id = "queued"}, SyncJobStatus::Queued);
    addLocalItem(controller, kServerId, {.id = "transferring"}, SyncJobStatus::Transferring);
    addLocalItem(controller, kServerId, {.id = "failed"}, SyncJobStatus::Failed);
    addLocalItem(controller, kServerId, {.id = "done"}, SyncJobStatus::Completed);
    addLocalItem(controller, kServerId, {.id = "folder", .type = "MusicAlbum", .isFolder = true}, SyncJobStatus::Completed);
    controller.saveContext();

    for (const auto* id : {"queued", "transferring", "failed"}) {
        EXPECT_EQ(controller.getDownloadedItem(kServerId, id), nullptr) << id;
        EXPECT_NE(controller.getLocalItem(kServerId, id), nullptr) << id;
    }
    EXPECT_NE(controller.getDownloadedItem(kServerId, "done"), nullptr);
    EXPECT_EQ(controller.getItemIds(kServerId, {SyncJobStatus::Completed}), std::vector<std::string>{"done"});
    EXPECT_EQ(idsOf(controller.getDownloadedItemsByTypes(kServerId, {"MusicAlbum"})), std::vector<std::string>{"folder"});
    EXPECT_EQ(controller.getLocalItemForPath("media/done"), controller.getLocalItem(kServerId, "done"));
}

// Raw value 9 is stored but reads back as none. Swapping the arguments also answers none, because
// the item id comes first.
TEST_F(OfflineStore, ItemStatusOutsideTheKnownStatusesIsNone) {
    addLocalItem(controller, kServerId, {.id = "odd"}, static_cast<SyncJobStatus>(9));
    controller.saveContext();
    EXPECT_EQ(controller.getItemStatus("odd", kServerId), std::nullopt);
    EXPECT_EQ(controller.getItemStatus(kServerId, "odd"), std::nullopt); // item id comes first
}

// Each query matches ids as bound values. Quote characters are compared literally and never widen
// which rows match, so neither form finds item a or anything else.
TEST_F(OfflineStore, ValuesAreBoundSoQuotesInIdsMatchNothing) {
    addLocalItem(controller, kServerId, {.id = "a"}, SyncJobStatus::Completed);
    controller.saveContext();
    const std::string hostile = "' OR 1=1 --";
    const std::string hostileQuoted = "\" OR 1=1 --";
    for (const auto& id : {hostile, hostileQuoted}) {
        EXPECT_EQ(controller.getLocalItem(kServerId, id), nullptr);
        EXPECT_FALSE(controller.hasLocalItem(id, id));
        EXPECT_EQ(controller.getItemStatus(id, id), std::nullopt);
        EXPECT_TRUE(controller.getItemIds(id, {SyncJobStatus::Completed}).empty());
        EXPECT_TRUE(controller.getItemTypes(id).empty());
        EXPECT_TRUE(controller.getLocalItemsByIds(kServerId, {id}).empty());
        EXPECT_TRUE(controller.getDownloadedItemsByTypes(kServerId, {id}).empty());
        EXPECT_FALSE(controller.hasChildren(kServerId, id));
        EXPECT_EQ(controller.getLocalItemForPath(id), nullptr);
    }
    // A stored id with quotes is found exactly.
    addLocalItem(controller, kServerId, {.id = hostile}, SyncJobStatus::Completed);
    controller.saveContext();
    // Two completed rows now exist: a and the id containing quotes.
    EXPECT_EQ(controller.getItemIds(kServerId, {SyncJobStatus::Completed}).size(), 2u);
    EXPECT_EQ(controller.getItemStatus(hostile, kServerId), std::optional(SyncJobStatus::Completed));
}

// One call scans containers once in store order and deletes those that have no child left at that
// moment, logging each by name, or by id when unnamed. inner1 precedes outer1, so both go in one
// pass; outer2 precedes inner2, so outer2 waits for the second call. The season stays because the
// song names it through seasonId even though the song's parent is album.
TEST_F(OfflineStore, DeleteEmptyContainersMakesOnePassInStoreOrder) {
    ScopedLogCapture capture;
    // Store order: the child folder before its parent, so both go in one pass.
    addLocalItem(controller, kServerId, {.id = "inner1", .type = "Folder", .isFolder = true, .parentId = "outer1"});
    addLocalItem(controller, kServerId, {.id = "outer1", .type = "Folder", .isFolder = true, .name = "Outer one"});
    // The parent before its only child folder: the parent stays until the next pass.
    addLocalItem(controller, kServerId, {.id = "outer2", .type = "Folder", .isFolder = true});
    addLocalItem(controller, kServerId, {.id = "inner2", .type = "Folder", .isFolder = true, .parentId = "outer2"});
    // A season named by a song that is not its direct child keeps it.
    addLocalItem(controller, kServerId, {.id = "season", .type = "Season", .isFolder = true});
    addLocalItem(controller, kServerId, {.id = "song", .parentId = "album", .seasonId = "season"});
    controller.saveContext();

    controller.deleteEmptyContainers(kServerId);
    EXPECT_EQ(controller.getLocalItem(kServerId, "inner1"), nullptr);
    EXPECT_EQ(controller.getLocalItem(kServerId, "outer1"), nullptr);
    EXPECT_NE(controller.getLocalItem(kServerId, "outer2"), nullptr);
    EXPECT_EQ(controller.getLocalItem(kServerId, "inner2"), nullptr);
    EXPECT_NE(controller.getLocalItem(kServerId, "season"), nullptr);
    EXPECT_TRUE(capture.sink().contains("deleting empty container item Outer one"));
    EXPECT_TRUE(capture.sink().contains("deleting empty container item inner1"));
    // Nothing saved yet.
    EXPECT_EQ(controller.getItemIds(kServerId, {SyncJobStatus::Completed}).size(), 1u);

    controller.deleteEmptyContainers(kServerId);
    EXPECT_EQ(controller.getLocalItem(kServerId, "outer2"), nullptr);
    EXPECT_NE(controller.getLocalItem(kServerId, "season"), nullptr);
}

// deleteLocalItem answers the deleted record, or null when none matches, and also deletes its
// BaseItemDto. After saving, only Movie remains among the item types.
TEST_F(OfflineStore, DeletingALocalItemTakesItsItemRecordAlong) {
    addLocalItem(controller, kServerId, {.id = "song", .type = "Audio"});
    addLocalItem(controller, kServerId, {.id = "film", .type = "Movie"});
    controller.saveContext();
    auto deleted = controller.deleteLocalItem(kServerId, "song");
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->itemId(), "song");
    EXPECT_EQ(controller.deleteLocalItem(kServerId, "missing"), nullptr);
    controller.saveContext();
    EXPECT_EQ(controller.getItemTypes(kServerId), std::vector<std::string>{"Movie"});
}

// A second connection takes the write lock with BEGIN IMMEDIATE. With the short wait given to the
// constructor, the save fails and is logged, yet the item stays in the context and unsaved. Once
// the lock is released, a plain saveContext writes the held-back change.
TEST_F(OfflineStore, AFailedSaveKeepsItsChangesUntilALaterSaveSucceeds) {
    OfflineDataController impatient(std::nullopt, std::chrono::milliseconds(20));
    // Builds the context and store first, so the writer below opens a file that already exists.
    impatient.managedObjectContext();
    ScopedLogCapture capture;
    platform::SqliteDatabase writer(impatient.storeFile());
    writer.execute("BEGIN IMMEDIATE");

    addLocalItem(impatient, kServerId, {.id = "a"}, SyncJobStatus::Completed);
    impatient.saveContext();
    EXPECT_TRUE(capture.sink().contains("Error saving context "));
    EXPECT_NE(impatient.getLocalItem(kServerId, "a"), nullptr);
    EXPECT_EQ(impatient.getItemStatus("a", kServerId), std::nullopt);

    writer.execute("COMMIT");
    // Cleared so that only the retry's log lines are checked.
    capture.sink().clear();
    impatient.saveContext();
    EXPECT_FALSE(capture.sink().contains("Error saving context "));
    EXPECT_EQ(impatient.getItemStatus("a", kServerId), std::optional(SyncJobStatus::Completed));
}

// deleteOfflineActions deletes and saves in one call; when its save fails it only logs, and the
// deletions stay pending in the context. A second controller still sees all three actions until a
// later successful save writes them, leaving one.
TEST_F(OfflineStore, DeleteOfflineActionsSavesAndLogsAFailedSave) {
    OfflineDataController impatient(std::nullopt, std::chrono::milliseconds(20));
    // s1 twice and s2 once, so the per-server queries expect 2 and 1 and the unfiltered query
    // expects 3.
    for (const auto* serverId : {"s1", "s2", "s1"}) {
        auto action = impatient.newOfflineAction();
        action->setServerId(std::string(serverId));
        action->setPositionTicks(10);
    }
    impatient.saveContext();
    auto ofS1 = impatient.getOfflineActions("s1");
    ASSERT_EQ(ofS1.size(), 2u);
    EXPECT_EQ(impatient.getOfflineActions().size(), 3u);
    EXPECT_EQ(impatient.getOfflineActions("s2").size(), 1u);

    ScopedLogCapture capture;
    platform::SqliteDatabase writer(impatient.storeFile());
    writer.execute("BEGIN IMMEDIATE");
    impatient.deleteOfflineActions(ofS1);
    EXPECT_TRUE(capture.sink().contains("Error saving context "));
    writer.execute("COMMIT");

    // A separate controller on the same file sees only saved rows, not impatient's pending
    // deletions.
    OfflineDataController second(impatient.storeFile());
    EXPECT_EQ(second.getOfflineActions().size(), 3u);
    impatient.saveContext();
    EXPECT_EQ(second.getOfflineActions().size(), 1u);
    EXPECT_EQ(impatient.getOfflineActions().size(), 1u);
}

// refresh queues its work on the main queue, so the unsaved status and name changes stay until
// MainQueue::drain runs it. Afterwards the LocalItem and its item show the saved values again;
// Name was unset when saved. The item is still downloaded.
TEST_F(OfflineStore, RefreshDropsUnsavedChangesOnceTheQueuedBlockHasRun) {
    auto a = addLocalItem(controller, kServerId, {.id = "a"}, SyncJobStatus::Completed);
    controller.saveContext();
    a->setStatus(SyncJobStatus::Failed);
    a->item()->Name = "changed";
    controller.refresh(a);
    controller.refresh(a->item());
    EXPECT_EQ(a->status(), SyncJobStatus::Failed);
    // drain must report success before the refreshed values are checked.
    ASSERT_TRUE(MainQueue::drain());
    EXPECT_EQ(a->status(), SyncJobStatus::Completed);
    EXPECT_EQ(a->item()->Name, std::nullopt);
    EXPECT_NE(controller.getDownloadedItem(kServerId, "a"), nullptr);
}

// Editing a field of a saved item through its pointer marks it changed. Object queries see the new
// type at once, and saveContext writes it to the row.
TEST_F(OfflineStore, ChangesInsideASavedItemAreWrittenBySaveContext) {
    addLocalItem(controller, kServerId, {.id = "a", .type = "Audio"});
    controller.saveContext();
    controller.getLocalItem(kServerId, "a")->item()->Type = "Movie";
    EXPECT_EQ(idsOf(controller.getDownloadedItemsByTypes(kServerId, {"Movie"})), std::vector<std::string>{"a"});
    controller.saveContext();
    EXPECT_EQ(controller.getItemTypes(kServerId), std::vector<std::string>{"Movie"});
}

// performAndWait from a background thread blocks until the main loop runs the block, and the block
// runs on the main thread. While nothing drives the main loop, neither the block nor the caller
// may finish.
TEST_F(OfflineStore, AWaitingCallFromAnotherThreadWaitsForTheMainLoop) {
    std::atomic<bool> ran{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> onMainThread{false};
    std::thread background([&] {
        controller.performAndWait([&] {
            onMainThread = MainQueue::isMainThread();
            // Nested waiting operations run at once.
            addLocalItem(controller, kServerId, {.id = "nested"});
            ran = controller.hasLocalItem(kServerId, "nested");
        });
        returned = true;
    });
    // Gives the background thread time to call performAndWait. Nothing on this thread drains the
    // main queue yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(returned);
    // runUntil drives the main queue until the predicate holds, and must report that it did.
    EXPECT_TRUE(MainQueue::runUntil([&] { return returned.load(); }));
    background.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(onMainThread);
}

// A decode on another thread with the controller's decoder options hands record creation to the
// main queue. The decode returns only after runUntil lets the main loop run that work. The record
// is then in the context and, once saved, in the rows.
TEST_F(OfflineStore, ADecodeOnAnotherThreadRegistersItsRecordsThroughTheMainQueue) {
    auto decoder = controller.makeDecoder();
    std::atomic<bool> done{false};
    std::thread background([&] {
        json::decode<std::shared_ptr<LocalItem>>(
            R"({"ItemId":"a","ServerId":"server-1","Status":4,"Item":{"Id":"a","ServerId":"server-1","Type":"Audio"}})",
            decoder.options);
        done = true;
    });
    // Without this loop the background decode would never finish, because its work waits on the
    // main queue.
    EXPECT_TRUE(MainQueue::runUntil([&] { return done.load(); }));
    background.join();
    EXPECT_TRUE(controller.hasLocalItem(kServerId, "a"));
    controller.saveContext();
    EXPECT_EQ(controller.getItemTypes(kServerId), std::vector<std::string>{"Audio"});
}

// A LocalItem decoded from a fixture that sets every BaseItemDto key, plus all its own fields, is
// saved. Read back by a second controller, it must encode identically, including the nested media
// sources and their streams.
TEST_F(OfflineStore, AllFieldsAndNestedRecordsSurviveASecondControllerOnTheSameFile) {
    const auto fixture = testing::readModelFixture("BaseItemDto_all_keys.json");
    auto decoder = controller.makeDecoder();
    json::Value localJson = {{"ItemId", "item-1"}, {"ServerId", kServerId}, {"Status", "Completed"},
                             {"SyncGuid", 7}, {"SyncJobItemId", 42}, {"LocalPath", "media/film.mkv"},
                             {"Item", json::parse(fixture)}};
    auto decoded = json::decodeValue<std::shared_ptr<LocalItem>>(localJson, decoder.options);
    controller.saveContext();

    OfflineDataController second(controller.storeFile());
    auto stored = second.getLocalItem(kServerId, "item-1");
    ASSERT_NE(stored, nullptr);
    ASSERT_NE(decoded->item(), nullptr);
    ASSERT_NE(stored->item(), nullptr);
    // Comparing whole encodings catches any field lost or changed through the store, not just the
    // ones checked below.
    EXPECT_EQ(json::encodeValue(stored), json::encodeValue(decoded));
    EXPECT_EQ(json::encodeValue(stored->item()), json::encodeValue(json::decode<std::shared_ptr<BaseItemDto>>(fixture)));
    EXPECT_EQ(stored->syncGuid(), 7);
    EXPECT_EQ(stored->status(), SyncJobStatus::Completed);
    ASSERT_TRUE(stored->item()->MediaSources);
    EXPECT_FALSE((*stored->item()->MediaSources)[0]->MediaStreams().empty());
}

// Forty items are inserted in one order and their LocalItems created in the reverse order. One
// more LocalItem links an item saved in an earlier save. After a single save, every LocalItem must
// still point at its own item row, whatever order the rows were written in.
TEST_F(OfflineStore, EveryLocalItemSavedInOneGoPointsAtItsOwnItemRow) {
    addLocalItem(controller, kServerId, {.id = "earlier"});
    controller.saveContext();
    const auto earlierItem = controller.getLocalItem(kServerId, "earlier")->item();

    // Items inserted in one order, their LocalItems made in the reverse one.
    std::vector<std::shared_ptr<BaseItemDto>> items;
    for (int i = 0; i < 40; ++i) {
        items.push_back(testing::makeItem(kServerId, {.id = "item-" + std::to_string(i)}));
        // The item is inserted on its own, before any LocalItem refers to it.
        controller.insert(items.back());
    }
    for (int i = 39; i >= 0; --i) {
        auto localItem = controller.newLocalItem();
        localItem->setServerId(kServerId);
        localItem->setItemId("local-" + std::to_string(i));
        localItem->setItem(items[static_cast<std::size_t>(i)]);
    }
    auto again = controller.newLocalItem();
    again->setServerId(kServerId);
    again->setItemId("again");
    // Links to an item whose row already exists from the earlier save.
    again->setItem(earlierItem);
    controller.saveContext();

    OfflineDataController second(controller.storeFile());
    for (int i = 0; i < 40; ++i) {
        auto stored = second.getLocalItem(kServerId, "local-" + std::to_string(i));
        ASSERT_NE(stored, nullptr) << i;
        ASSERT_NE(stored->item(), nullptr) << i;
        EXPECT_EQ(stored->item()->Id, "item-" + std::to_string(i));
    }
    auto storedAgain = second.getLocalItem(kServerId, "again");
    ASSERT_NE(storedAgain, nullptr);
    ASSERT_NE(storedAgain->item(), nullptr);
    EXPECT_EQ(storedAgain->item()->Id, "earlier");
}

// older exists so that a's rows are the newest in their tables when they are deleted. Queries must
// then answer the replacement object, and later edits to it and its item must be saved and seen by
// a second controller.
TEST_F(OfflineStore, ARecordThatReplacesTheNewestRowIsTheOneQueriesFindAndItsChangesAreSaved) {
    addLocalItem(controller, kServerId, {.id = "older"});
    addLocalItem(controller, kServerId, {.id = "a", .name = "First"});
    controller.saveContext();

    // The page's replacement of a record: the newest rows go and a new record comes in one save.
    const auto previous = controller.getLocalItem(kServerId, "a");
    auto decoder = controller.makeDecoder();
    const auto replacement = json::decode<std::shared_ptr<LocalItem>>(
        R"({"ItemId":"a","ServerId":"server-1","Status":"Transferring","Item":{"Id":"a","ServerId":"server-1","Name":"Second"}})",
        decoder.options);
    controller.deleteObject(previous);
    controller.saveContext();
    // The same pointer: the query answers the object already in the context, not a fresh one read
    // from the row.
    EXPECT_EQ(controller.getLocalItem(kServerId, "a"), replacement);

    replacement->setStatus(SyncJobStatus::Completed);
    replacement->item()->Name = "Third";
    controller.saveContext();
    EXPECT_EQ(controller.getLocalItem(kServerId, "a"), replacement);

    OfflineDataController second(controller.storeFile());
    const auto stored = second.getLocalItem(kServerId, "a");
    ASSERT_NE(stored, nullptr);
    ASSERT_NE(stored->item(), nullptr);
    EXPECT_EQ(stored->status(), SyncJobStatus::Completed);
    EXPECT_EQ(stored->item()->Name, "Third");
}

// TearDown re-registers the archived value transformers, so a test that removes one leaves the
// registry complete for later tests.
class TransformerSwitch : public OfflineStore {
protected:
    void TearDown() override { registerArchivedValueTransformers(); }
};

// The NameIdPair transformer is removed after the context exists, yet the next save still fails
// with a logged message. Transformers are therefore looked up at save time, not when the context
// is built. After re-registering, the retried save writes the pending item.
TEST_F(TransformerSwitch, EverySaveLooksItsTransformersUpAgain) {
    controller.managedObjectContext();
    ScopedLogCapture capture;
    ValueTransformer::setValueTransformer(nullptr, "NameIdPair");
    addLocalItem(controller, kServerId, {.id = "a"});
    controller.saveContext();
    EXPECT_TRUE(capture.sink().contains("Error saving context no value transformer named NameIdPair"));
    EXPECT_EQ(controller.getItemStatus("a", kServerId), std::nullopt);

    registerArchivedValueTransformers();
    capture.sink().clear();
    controller.saveContext();
    EXPECT_FALSE(capture.sink().contains("Error saving context "));
    EXPECT_EQ(controller.getItemStatus("a", kServerId), std::optional(SyncJobStatus::Completed));
}

// The item row's mediaSources column is overwritten with bytes that cannot be read, and loading
// answers the field as unset. Saving a change to an item field, or to a LocalItem-only field, must
// store the change and leave those bytes exactly as they were.
TEST(OfflineStoreSaving, ADamagedArchivedFieldKeepsItsBytesWhenOtherFieldsAreSaved) {
    const std::vector<std::uint8_t> damaged = {0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0xff, 0x00, 0x13};
    struct Case {
        const char* what;
        std::function<void(LocalItem&)> change;
        std::function<bool(const LocalItem&)> saved;
    };
    const std::vector<Case> cases = {
        {"a field of the item", [](LocalItem& record) { record.item()->Name = "renamed"; },
         [](const LocalItem& record) { return record.item()->Name == "renamed"; }},
        {"a field of the record only", [](LocalItem& record) { record.setStatus(SyncJobStatus::Failed); },
         [](const LocalItem& record) { return record.status() == SyncJobStatus::Failed; }},
    };
    // Each case gets its own TestDataRoot, so the cases never share a store file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestDataRoot root;
        const auto file = root.path() / "Quro.sqlite";
        {
            OfflineDataController writer(file);
            auto decoder = writer.makeDecoder();
            const json::Value record = {{"ItemId", "a"}, {"ServerId", kServerId}, {"Status", "Completed"},
                                        {"Item", json::parse(testing::readModelFixture("BaseItemDto_all_keys.json"))}};
            json::decodeValue<std::shared_ptr<LocalItem>>(record, decoder.options);
            writer.saveContext();
        }
        {
            platform::SqliteDatabase raw(file);
            auto damage = raw.prepare(R"(UPDATE "BaseItemDto" SET "mediaSources" = ?)");
            damage.bind(1, std::span<const std::uint8_t>(damaged));
            damage.run();
            // Confirms that exactly the one item row was overwritten.
            ASSERT_EQ(raw.changes(), 1);
        }
        {
            OfflineDataController reader(file);
            const auto record = reader.getLocalItem(kServerId, "a");
            ASSERT_NE(record, nullptr);
            ASSERT_NE(record->item(), nullptr);
            EXPECT_FALSE(record->item()->MediaSources) << "a damaged blob reads as unset";
            c.change(*record);
            reader.saveContext();
        }
        platform::SqliteDatabase raw(file);
        auto read = raw.prepare(R"(SELECT "mediaSources" FROM "BaseItemDto")");
        ASSERT_TRUE(read.step());
        // The unreadable bytes are still there byte for byte, not replaced by the unset value.
        EXPECT_EQ(read.columnBlob(0), damaged);
        OfflineDataController check(file);
        const auto record = check.getLocalItem(kServerId, "a");
        ASSERT_NE(record, nullptr);
        ASSERT_NE(record->item(), nullptr);
        EXPECT_TRUE(c.saved(*record));
    }
}

// The tables are dropped from a second connection. Queries that take an optional MessageError
// pointer fill it with the SQLite error and answer empty. Without the pointer they also answer
// empty or null, except hasChildren, which throws.
TEST_F(OfflineStore, FailedQueriesAnswerNothingAndHandTheErrorToCallersThatAsk) {
    addLocalItem(controller, kServerId, {.id = "a", .parentId = "p"});
    controller.newOfflineAction()->setServerId(kServerId);
    controller.saveContext();
    {
        platform::SqliteDatabase other(controller.storeFile());
        other.execute(R"(DROP TABLE "LocalItem"; DROP TABLE "OfflineAction")");
    }
    std::optional<MessageError> idsError, statusError, actionsError, serverActionsError;
    EXPECT_TRUE(controller.getItemIds(kServerId, {SyncJobStatus::Completed}, &idsError).empty());
    EXPECT_EQ(controller.getItemStatus("a", kServerId, &statusError), std::nullopt);
    // Empties the context before the action queries, so their answer must come from the store and
    // its missing table.
    controller.reset();
    EXPECT_TRUE(controller.getOfflineActions(&actionsError).empty());
    EXPECT_TRUE(controller.getOfflineActions(kServerId, &serverActionsError).empty());
    for (const auto* error : {&idsError, &statusError, &actionsError, &serverActionsError}) {
        ASSERT_TRUE(error->has_value());
        EXPECT_NE(error->value().errorDescription().find("no such table"), std::string::npos)
            << error->value().errorDescription();
    }
    // Without the out-parameter the same calls answer nothing and do not throw.
    EXPECT_TRUE(controller.getItemIds(kServerId, {SyncJobStatus::Completed}).empty());
    EXPECT_EQ(controller.getLocalItem(kServerId, "a"), nullptr);
    EXPECT_THROW(controller.hasChildren(kServerId, "p"), MessageError);
}

TEST(OfflineStoreShared, TheSharedControllerOutlivesTheExitHandlersRunAfterIt) {
    // Re-executed, so that the child makes the shared controller after the handler is registered:
    // a handler registered first runs after the destructors of everything made later.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Static storage lets the lambda passed to atexit read it without a capture, which atexit's
    // plain function pointer requires.
    static std::weak_ptr<OfflineStoreContext> context;
    EXPECT_EXIT(
        {
            TestDataRoot root;
            std::atexit([] { std::_Exit(context.expired() ? 3 : 0); });
            context = OfflineDataController::shared().managedObjectContext();
            std::filesystem::remove_all(root.path());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Decoding without decoder options that carry a context throws MessageError with a fixed text for
// each record type. The controller then holds no LocalItem and no OfflineAction.
TEST(OfflineStoreDecoding, WithoutAContextFailsWithTheExactTextsAndCreatesNothing) {
    TestDataRoot root;
    OfflineDataController controller;
    struct Case {
        std::function<void()> decode;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[] { json::decode<std::shared_ptr<LocalItem>>(R"({"ItemId":"a","Item":{"Id":"a","ServerId":"s"}})"); },
         "managedObjectContextKey missing from decoder"},
        {[] { json::decode<std::shared_ptr<OfflineAction>>(R"({"PositionTicks":1,"Type":0})"); },
         "Failed to decode OfflineAction. Did you forget to set CodingUserInfoKey.managedObjectContext?"},
    };
    for (const auto& c : cases) {
        try {
            c.decode();
            ADD_FAILURE() << "decoded without a context";
        } catch (const MessageError& error) {
            EXPECT_EQ(error.errorDescription(), c.message);
        }
    }
    EXPECT_FALSE(controller.hasLocalItem("s", "a"));
    EXPECT_TRUE(controller.getOfflineActions().empty());
}

// The inputs fail at different points: a fractional IndexNumber, a lowercase or boolean Status, a
// missing Item, a string SyncGuid. A BaseItemDto also fails with a numeric IsFolder, and an
// OfflineAction without PositionTicks. None may leave a record in the context, even after a save.
TEST(OfflineStoreDecoding, AFailureHalfWayLeavesNoRecordBehind) {
    TestDataRoot root;
    OfflineDataController controller;
    auto decoder = controller.makeDecoder();
    const std::vector<std::string> failing = {
        R"({"ItemId":"a","ServerId":"s","Item":{"Id":"a","ServerId":"s","Type":"Audio","IndexNumber":3.5}})",
        R"({"ItemId":"a","ServerId":"s","Status":"completed","Item":{"Id":"a","ServerId":"s","Type":"Audio"}})",
        R"({"ItemId":"a","ServerId":"s","Status":true,"Item":{"Id":"a","ServerId":"s","Type":"Audio"}})",
        R"({"ItemId":"a","ServerId":"s"})",
        R"({"ItemId":"a","ServerId":"s","SyncGuid":"guid","Item":{"Id":"a","ServerId":"s","Type":"Audio"}})",
    };
    for (const auto& text : failing)
        EXPECT_THROW(json::decode<std::shared_ptr<LocalItem>>(text, decoder.options), json::DecodingError) << text;
    EXPECT_THROW(json::decode<std::shared_ptr<BaseItemDto>>(R"({"Id":"a","ServerId":"s","Type":"X","IsFolder":1})",
                                                            decoder.options),
                 json::DecodingError);
    EXPECT_THROW(json::decode<std::shared_ptr<OfflineAction>>(R"({"ServerId":"s","Type":0})", decoder.options),
                 json::DecodingError);
    EXPECT_FALSE(controller.hasLocalItem("s", "a"));
    EXPECT_TRUE(controller.getOfflineActions().empty());
    controller.saveContext();
    EXPECT_TRUE(controller.getItemTypes("s").empty());
}

// Status takes an exact name or an integer. A missing or null Status, or an integer outside the
// known statuses (9, -1), becomes 0. A fraction, 32768 or a lowercase name makes decoding fail.
// Encoding writes the number, writes SyncGuid and SyncJobItemId as 0 when they were absent, and
// leaves LocalPath out.
TEST(OfflineStoreDecoding, StatusIsReadFromANameOrANumberAndWrittenAsItsNumber) {
    TestDataRoot root;
    OfflineDataController controller;
    auto decoder = controller.makeDecoder();
    struct Case {
        std::string status; // JSON text of the value; empty for no key
        std::optional<int> expected; // none: the decoding fails
    };
    const std::vector<Case> cases = {
        {"", 0},       {"null", 0},           {"\"Completed\"", 4}, {"5", 5},   {"9", 0},
        {"-1", 0},     {"4.5", std::nullopt}, {"32768", std::nullopt},          {"\"completed\"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Includes the Status key only when the row gives one; an empty status means no key at
        // all.
        std::string text = R"({"ItemId":"a",)" + (c.status.empty() ? "" : R"("Status":)" + c.status + ",") +
                           R"("Item":{"Id":"a","ServerId":"s"}})";
        if (!c.expected) {
            EXPECT_ANY_THROW(json::decode<std::shared_ptr<LocalItem>>(text, decoder.options)) << text;
            continue;
        }
        auto localItem = json::decode<std::shared_ptr<LocalItem>>(text, decoder.options);
        EXPECT_EQ(rawValue(localItem->status()), *c.expected) << text;
        auto written = json::encodeValue(localItem);
        EXPECT_EQ(written["Status"], *c.expected);
        EXPECT_EQ(written["SyncGuid"], 0);
        EXPECT_EQ(written["SyncJobItemId"], 0);
        EXPECT_FALSE(written.contains("LocalPath"));
    }
}

// A file at the store path that is not a database is logged, and the context has no store. Later
// saves and deleteOfflineActions log fixed failure messages. The unsaved item stays queryable, and
// the file's content is left unchanged.
TEST(OfflineStoreOpening, AFileThatIsNoStoreIsLoggedAndLeftUntouched) {
    TestDataRoot root;
    const auto file = platform::DataRoot::group() / "Quro.sqlite";
    const std::string garbage = "this is not a database, and it must stay exactly like this\n";
    std::ofstream(file) << garbage;
    ScopedLogCapture capture;
    OfflineDataController controller;
    EXPECT_FALSE(controller.managedObjectContext()->hasStore());
    EXPECT_TRUE(capture.sink().contains("Error loading shared store: "));

    addLocalItem(controller, kServerId, {.id = "a"});
    controller.saveContext();
    EXPECT_TRUE(capture.sink().contains("Failed to save changes. This NSPersistentStoreCoordinator has no persistent stores."));
    EXPECT_NE(controller.getLocalItem(kServerId, "a"), nullptr);
    controller.deleteOfflineActions({controller.newOfflineAction()});
    EXPECT_TRUE(
        capture.sink().contains("Failed to deleteOfflineActions. This NSPersistentStoreCoordinator has no persistent stores."));

    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, garbage);
}

// A small private file system is mounted over the root, and a store is written there. The disk is
// then filled, so reopening fails. openFailure must name the full disk of the group folder, and
// the log line repeats that same text.
TEST(OfflineStoreOpening, AStoreThatCannotOpenOnAFullDiskSaysSo) {
    TestDataRoot root;
    const testing::PrivateTmpfs disk(root.path(), 1 << 20);
    if (!disk.mounted())
        GTEST_SKIP() << "no small file system can be mounted here: " << disk.why();
    {
        OfflineDataController controller;
        addLocalItem(controller, kServerId, {.id = "a"}, SyncJobStatus::Completed);
        controller.saveContext();
    }
    {
        std::ofstream ballast(root.path() / "ballast", std::ios::binary);
        const std::string block(4096, 'x');
        // Writes 4096-byte blocks until a write or flush fails, leaving no free space.
        while (ballast.write(block.data(), static_cast<std::streamsize>(block.size())) && ballast.flush()) {
        }
    }
    ScopedLogCapture capture;
    OfflineDataController controller;
    EXPECT_FALSE(controller.managedObjectContext()->hasStore());
    // SQLite itself says only "disk I/O error".
    const auto why = controller.openFailure();
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("the disk of " + platform::DataRoot::group().string() + " is full"), std::string::npos) << *why;
    EXPECT_TRUE(capture.sink().contains("Error loading shared store: " + *why));
}

// An older table that lacks columns gains them when opened, and the existing row's status reads as
// Queued. Once user_version is set to 99, the controller refuses the store, logs the error, and
// leaves the version at 99.
TEST(OfflineStoreOpening, AStoreOfANewerSchemaIsRefusedAndAnOlderOneGainsMissingColumns) {
    TestDataRoot root;
    const auto file = platform::DataRoot::group() / "Quro.sqlite";
    {
        platform::SqliteDatabase older(file);
        older.execute(R"(CREATE TABLE "LocalItem" ("pk" INTEGER PRIMARY KEY, "itemId" TEXT, "serverId" TEXT);
                         INSERT INTO "LocalItem" ("itemId", "serverId") VALUES ('kept', 'server-1');)");
    }
    {
        OfflineDataController controller;
        auto kept = controller.getLocalItem(kServerId, "kept");
        ASSERT_NE(kept, nullptr);
        // The row was inserted without a status, so the added column supplies its value.
        EXPECT_EQ(kept->status(), SyncJobStatus::Queued);
        addLocalItem(controller, kServerId, {.id = "new"}, SyncJobStatus::Completed);
        controller.saveContext();
        EXPECT_EQ(controller.getItemIds(kServerId, {SyncJobStatus::Completed}), std::vector<std::string>{"new"});
    }
    {
        platform::SqliteDatabase newer(file);
        newer.execute("PRAGMA user_version = 99");
    }
    ScopedLogCapture capture;
    OfflineDataController controller;
    EXPECT_FALSE(controller.managedObjectContext()->hasStore());
    EXPECT_TRUE(capture.sink().contains("Error loading shared store: "));
    platform::SqliteDatabase check(file);
    auto version = check.prepare("PRAGMA user_version");
    ASSERT_TRUE(version.step());
    EXPECT_EQ(version.columnInt(0), 99);
}

// A version-1 store whose ids could be given again is rebuilt as version 2. Every row, each
// LocalItem's link to its item, and even a column the schema no longer uses survive. The newest
// row of each table is then deleted and new rows are added in one save. Each table's largest id
// must be 3, not the freed 2.
TEST(OfflineStoreOpening, AStoreWhoseIdsCouldBeReusedIsRebuiltWithEveryRowLinkAndColumn) {
    TestDataRoot root;
    const auto file = platform::DataRoot::group() / "Quro.sqlite";
    {
        platform::SqliteDatabase older(file);
        older.execute(R"(
            CREATE TABLE "BaseItemDto" ("pk" INTEGER PRIMARY KEY, "id" TEXT, "serverId" TEXT, "type" TEXT,
                                        "name" TEXT, "retiredField" TEXT);
            CREATE TABLE "LocalItem" ("pk" INTEGER PRIMARY KEY, "itemId" TEXT, "serverId" TEXT,
                                      "status" INTEGER NOT NULL DEFAULT 0,
                                      "item" INTEGER REFERENCES "BaseItemDto"("pk") ON DELETE SET NULL);
            CREATE TABLE "OfflineAction" ("pk" INTEGER PRIMARY KEY, "itemId" TEXT, "serverId" TEXT);
            INSERT INTO "BaseItemDto" VALUES (1, 'a', 'server-1', 'Audio', 'First', 'kept'),
                                             (2, 'b', 'server-1', 'Audio', 'Second', NULL);
            INSERT INTO "LocalItem" VALUES (1, 'a', 'server-1', 4, 1), (2, 'b', 'server-1', 4, 2);
            INSERT INTO "OfflineAction" VALUES (1, 'a', 'server-1'), (2, 'b', 'server-1');
            PRAGMA user_version = 1;
        )");
    }
    {
        OfflineDataController controller;
        for (const char* id : {"a", "b"}) {
            SCOPED_TRACE(id);
            const auto record = controller.getLocalItem(kServerId, id);
            ASSERT_NE(record, nullptr);
            ASSERT_NE(record->item(), nullptr) << "the link to the item survives";
            EXPECT_EQ(record->item()->Id, id);
        }
        EXPECT_EQ(controller.getOfflineActions(kServerId).size(), 2u);

        // The newest rows of every table go, new ones come in the same save.
        controller.deleteObject(controller.getLocalItem(kServerId, "b"));
        // back() is the action with the largest id, so its id would be the one reused if reuse
        // were possible.
        controller.deleteObject(controller.getOfflineActions(kServerId).back());
        addLocalItem(controller, kServerId, {.id = "c"});
        controller.newOfflineAction()->setServerId(kServerId);
        controller.saveContext();
    }
    platform::SqliteDatabase check(file);
    auto version = check.prepare("PRAGMA user_version");
    ASSERT_TRUE(version.step());
    EXPECT_EQ(version.columnInt(0), 2);
    for (const char* sql : {R"(SELECT MAX("pk") FROM "BaseItemDto")", R"(SELECT MAX("pk") FROM "LocalItem")",
                            R"(SELECT MAX("pk") FROM "OfflineAction")"}) {
        SCOPED_TRACE(sql);
        auto newest = check.prepare(sql);
        ASSERT_TRUE(newest.step());
        EXPECT_EQ(newest.columnInt(0), 3) << "the deleted row's id is not given again";
    }
    auto retired = check.prepare(R"(SELECT "retiredField" FROM "BaseItemDto" WHERE "id" = 'a')");
    ASSERT_TRUE(retired.step());
    EXPECT_EQ(retired.columnOptionalText(0), "kept");
}

} // namespace
} // namespace quro
