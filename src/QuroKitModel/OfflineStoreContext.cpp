/*
 * Keeps the offline store's records in memory and writes their changes to SQLite. Each record type
 * has a registry: saved records by pk, inserted ones in insertion order with a set for membership,
 * and changed and deleted ones by address. Item records also keep a snapshot row, so a save writes
 * only the columns that differ. A row is turned into an object once per pk, so later queries
 * return that same object with its pending changes. Fetches step the SQL rows first, then add
 * pending records the rows cannot show. save writes everything in one transaction and updates the
 * registries only after the commit.
 */
#include "QuroKitModel/OfflineStoreContext.h"

#include "QuroKitModel/StoredPredicate.h"
#include "platform/MainQueue.h"
#include "platform/MessageError.h"
#include "platform/SqliteTransaction.h"

#include <algorithm>
#include <unordered_set>

namespace quro {

using platform::MainQueue;
using platform::SqliteStatement;
using platform::SqliteValue;

namespace {

// Example: 3 gives "?, ?, ?", and 0 gives an empty text.
std::string placeholders(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "?" : ", ?";
    return text;
}

// Example: {"a", "b"} gives "a" = ?, "b" = ?. The pk placeholder that updateSql appends comes
// after them, at index columns.size() + 1.
std::string assignments(const std::vector<std::string>& columns) {
    std::string text;
    for (const auto& column : columns)
        text += (text.empty() ? "\"" : ", \"") + column + "\" = ?";
    return text;
}

std::string insertSql(const std::string& table, const std::vector<std::string>& columns) {
    return "INSERT INTO \"" + table + "\" (" + OfflineStore::selectList(columns) + ") VALUES (" +
           placeholders(columns.size()) + ")";
}

std::string updateSql(const std::string& table, const std::vector<std::string>& columns) {
    return "UPDATE \"" + table + "\" SET " + assignments(columns) + " WHERE \"pk\" = ?";
}

// The pk is result column 0 and the fields follow from column 1. readLocalItemColumns,
// readOfflineActionColumns and readStoredRow(statement, 1, ...) all read that layout.
std::string selectByPkSql(const std::string& table, const std::vector<std::string>& columns) {
    return "SELECT \"pk\", " + OfflineStore::selectList(columns) + " FROM \"" + table + "\" WHERE \"pk\" = ?";
}

// The statement texts, built once: they are also the keys of the store's statement cache.
struct StatementTexts {
    std::string insertItem = insertSql("BaseItemDto", OfflineStore::itemColumns());
    std::string selectItem = selectByPkSql("BaseItemDto", OfflineStore::itemColumns());
    std::string insertLocalItem = insertSql("LocalItem", OfflineStore::localItemColumns());
    std::string updateLocalItem = updateSql("LocalItem", OfflineStore::localItemColumns());
    std::string selectLocalItem = selectByPkSql("LocalItem", OfflineStore::localItemColumns());
    std::string insertAction = insertSql("OfflineAction", OfflineStore::offlineActionColumns());
    std::string updateAction = updateSql("OfflineAction", OfflineStore::offlineActionColumns());
    std::string selectAction = selectByPkSql("OfflineAction", OfflineStore::offlineActionColumns());
    // A LocalItem with its item in the same row, for the queries' WHERE clauses to follow.
    std::string selectLocalItemsJoined = "SELECT l.\"pk\", " +
                                         OfflineStore::selectList(OfflineStore::localItemColumns(), "l.") +
                                         ", i.\"pk\", " + OfflineStore::selectList(OfflineStore::itemColumns(), "i.") +
                                         " FROM \"LocalItem\" l LEFT JOIN \"BaseItemDto\" i ON i.\"pk\" = l.\"item\" WHERE ";

    // A function-local static, so the texts are built once, on first use. Every call returns the
    // same strings, which keeps the statement-cache keys identical.
    static const StatementTexts& get() {
        static const StatementTexts texts;
        return texts;
    }
};

// Binds by position starting at `first`. The caller binds whatever follows, such as the pk at
// values.size() + 1.
void bindAll(SqliteStatement& statement, const std::vector<SqliteValue>& values, int first = 1) {
    int index = first;
    for (const auto& value : values)
        statement.bind(index++, value);
}

SqliteValue optionalText(const std::optional<std::string>& text) {
    return text ? SqliteValue(*text) : SqliteValue();
}

// Values come in localItemSpecs order with the item pk last. The LocalItem fetch uses this for its
// in-memory test and passes no pk, so the item column is null there.
std::vector<SqliteValue> localItemValues(const LocalItem& localItem, std::optional<std::int64_t> itemPk) {
    return {localItem.itemId(),
            optionalText(localItem.localPath()),
            optionalText(localItem.serverId()),
            std::int64_t(rawValue(localItem.status())),
            std::int64_t(localItem.syncGuid()),
            std::int64_t(localItem.syncJobItemId()),
            itemPk ? SqliteValue(*itemPk) : SqliteValue()};
}

// The item reference is the seventh placeholder of the LocalItem insert and update. The update's
// pk follows at 8.
constexpr int kLocalItemValueCount = 7;

/// Binds what `localItemValues` holds, in its order, without copying the texts first.
void bindLocalItem(SqliteStatement& statement, const LocalItem& localItem, std::optional<std::int64_t> itemPk) {
    statement.bind(1, std::string_view(localItem.itemId()))
        .bind(2, localItem.localPath())
        .bind(3, localItem.serverId())
        .bind(4, std::int64_t(rawValue(localItem.status())))
        .bind(5, std::int64_t(localItem.syncGuid()))
        .bind(6, std::int64_t(localItem.syncJobItemId()));
    // An item that is absent, or marked deleted in this save, binds NULL.
    if (itemPk)
        statement.bind(kLocalItemValueCount, *itemPk);
    else
        statement.bindNull(kLocalItemValueCount);
}

// Values follow offlineActionSpecs order. An absent date is stored as NULL rather than 0, so it
// reads back as absent.
std::vector<SqliteValue> offlineActionValues(const OfflineAction& action) {
    return {action.date() ? SqliteValue(action.date()->secondsSinceReferenceDate) : SqliteValue(),
            optionalText(action.itemId()),
            optionalText(action.serverId()),
            action.positionTicks(),
            std::int64_t(action.type()),
            optionalText(action.userId())};
}

/// What a saved item writes while unchanged: the row as read, unless a value did not read (a
/// damaged blob, which reads as the field's empty value): compared with the row as read, that
/// field would count as changed and be written over.
StoredRow unchangedRow(StoredRow read, BaseItemDto& item) {
    // When the row applies, the snapshot is exactly the stored row, so an untouched item compares
    // equal at save. When it does not, the snapshot is the row the item now gives, so the field
    // that failed to read compares equal on the next save. If building that row throws, the read
    // row is kept.
    if (applyStoredItemRow(read, item))
        return read;
    try {
        return storedItemRow(item);
    } catch (const std::exception&) {
        return read;
    }
}

/// Writes the columns of `row` that differ from `before` (all of them without one), so that a
/// column nobody changed keeps its bytes, readable or not.
void updateChangedColumns(OfflineStore& store, std::int64_t pk, const StoredRow& row, const StoredRow* before) {
    // Example: `before` and `row` hold three values and differ only at index 1. This runs UPDATE
    // "BaseItemDto" SET "<second column>" = ? WHERE "pk" = ?, with the pk bound at 2. Without
    // `before`, or past its end, every column counts as changed. Equal rows run nothing.
    const auto& columns = OfflineStore::itemColumns();
    std::vector<std::string> changedColumns;
    std::vector<SqliteValue> values;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (before && i < before->size() && (*before)[i] == row[i])
            continue;
        changedColumns.push_back(columns[i]);
        values.push_back(row[i]);
    }
    if (changedColumns.empty())
        return;
    // Not kept in the statement cache: the set of changed columns can take many shapes.
    auto statement = store.database().prepare(updateSql("BaseItemDto", changedColumns));
    bindAll(statement, values);
    statement.bind(static_cast<int>(values.size()) + 1, pk);
    statement.run();
}

// One cached statement serves every pk; it is rebound and run once per row. An empty list runs
// nothing.
void deleteRows(OfflineStore& store, const std::string& table, const std::vector<std::int64_t>& pks) {
    auto& statement = store.statement("DELETE FROM \"" + table + "\" WHERE \"pk\" = ?");
    for (auto pk : pks) {
        statement.bind(1, pk);
        statement.run();
    }
}

} // namespace

// The set decides membership, so a second insert of the same object returns false and leaves the
// list alone. If the list cannot grow, the set entry is taken back, keeping set and list in step.
template <class T> bool OfflineStoreContext::Registry<T>::addInserted(const std::shared_ptr<T>& object) {
    if (!insertedSet.insert(object.get()).second)
        return false;
    try {
        inserted.push_back(object);
    } catch (...) {
        insertedSet.erase(object.get());
        throw;
    }
    return true;
}

// The list is searched, in a linear pass, only for an object the set held.
template <class T> void OfflineStoreContext::Registry<T>::forgetInserted(const T* object) {
    if (insertedSet.erase(object))
        std::erase_if(inserted, [&](const auto& held) { return held.get() == object; });
}

template <class T> void OfflineStoreContext::Registry<T>::clear() {
    saved.clear();
    inserted.clear();
    insertedSet.clear();
    changed.clear();
    deleted.clear();
}

OfflineStoreContext::OfflineStoreContext(std::unique_ptr<OfflineStore> store) : store_(std::move(store)) {}

OfflineStoreContext::~OfflineStoreContext() = default;

// The link holds the context weakly, so an item does not keep its context alive. No objectId means
// the item has no row yet.
void OfflineStoreContext::link(BaseItemDto& item, std::optional<std::int64_t> objectId) {
    item.setStoreLink({weak_from_this(), objectId});
}

void OfflineStoreContext::detach(BaseItemDto& item) {
    item.setStoreLink({});
}

// Off the main thread, the call is repeated on the main thread and waited for. The reference
// captures stay valid because the caller waits.
void OfflineStoreContext::insert(const std::shared_ptr<BaseItemDto>& item) {
    if (!MainQueue::isMainThread())
        return MainQueue::sync([&] { insert(item); });
    // The decoder links the item before handing it over, so membership decides, not the link.
    if (!item || item->storeLink().objectId || !items_.addInserted(item))
        return;
    // Only a new member gets here. Null, saved items (those with an objectId) and items already in
    // the insert list have returned above. The new member is linked without a pk.
    link(*item, std::nullopt);
}

// Undoes an insert whose decoding failed. A record not in the insert list, saved ones included, is
// left alone.
void OfflineStoreContext::decodingFailed(const std::shared_ptr<BaseItemDto>& item) {
    if (!MainQueue::isMainThread())
        return MainQueue::sync([&] { decodingFailed(item); });
    if (!item || !items_.isInserted(item.get()))
        return;
    items_.forgetInserted(item.get());
    detach(*item);
}

void OfflineStoreContext::insert(const std::shared_ptr<LocalItem>& localItem) {
    if (!MainQueue::isMainThread())
        return MainQueue::sync([&] { insert(localItem); });
    // A record already in this context is left as it is. One linked to another context is taken
    // over, and its state is replaced with this context and no pk.
    if (!localItem || localItem->state_.context.lock().get() == this)
        return;
    localItem->state_ = {weak_from_this(), std::nullopt};
    localItems_.addInserted(localItem);
    // Its item comes along when it reports isDetached. The item then gets its row in the same save
    // as the LocalItem that refers to it.
    if (localItem->item() && localItem->item()->isDetached())
        insert(localItem->item());
}

void OfflineStoreContext::insert(const std::shared_ptr<OfflineAction>& action) {
    if (!MainQueue::isMainThread())
        return MainQueue::sync([&] { insert(action); });
    if (!action || action->state_.context.lock().get() == this)
        return;
    action->state_ = {weak_from_this(), std::nullopt};
    actions_.addInserted(action);
}

// Its item was taken in together with it, so that insert is undone as well. The item overload
// ignores an item that is not in the insert list.
void OfflineStoreContext::decodingFailed(const std::shared_ptr<LocalItem>& localItem) {
    if (!MainQueue::isMainThread())
        return MainQueue::sync([&] { decodingFailed(localItem); });
    if (!localItem || !localItems_.isInserted(localItem.get()))
        return;
    localItems_.forgetInserted(localItem.get());
    localItem->state_ = {};
    if (localItem->item())
        decodingFailed(localItem->item());
}

void OfflineStoreContext::decodingFailed(const std::shared_ptr<OfflineAction>& action) {
    if (!MainQueue::isMainThread())
        return MainQueue::sync([&] { decodingFailed(action); });
    if (!action || !actions_.isInserted(action.get()))
        return;
    actions_.forgetInserted(action.get());
    action->state_ = {};
}

// Nothing happens for null or for a record of another context. An unsaved item is simply
// forgotten. A saved one waits in the deleted map until save removes its row. Items have no
// changed map to clear.
void OfflineStoreContext::deleteObject(const std::shared_ptr<BaseItemDto>& item) {
    if (!item || item->storeLink().context.lock().get() != this)
        return;
    if (!item->storeLink().objectId) {
        items_.forgetInserted(item.get());
        detach(*item);
        return;
    }
    items_.deleted[item.get()] = item;
}

// Works as for items, but a saved record also leaves the changed map, so save never updates a row
// it deletes.
void OfflineStoreContext::deleteObject(const std::shared_ptr<LocalItem>& localItem) {
    if (!localItem || localItem->state_.context.lock().get() != this)
        return;
    if (!localItem->state_.objectId) {
        localItems_.forgetInserted(localItem.get());
        localItem->state_ = {};
    } else {
        localItems_.changed.erase(localItem.get());
        localItems_.deleted[localItem.get()] = localItem;
    }
    // The item record belongs to this one record only; left behind it would still be listed.
    deleteObject(localItem->item());
}

void OfflineStoreContext::deleteObject(const std::shared_ptr<OfflineAction>& action) {
    if (!action || action->state_.context.lock().get() != this)
        return;
    if (!action->state_.objectId) {
        actions_.forgetInserted(action.get());
        action->state_ = {};
        return;
    }
    actions_.changed.erase(action.get());
    actions_.deleted[action.get()] = action;
}

// Only saved records that are not deleted are tracked. An inserted record is written whole at
// save, and a deleted one must not be updated.
void OfflineStoreContext::noteChanged(const std::shared_ptr<LocalItem>& localItem) {
    if (localItem->state_.objectId && !localItems_.isDeleted(localItem.get()))
        localItems_.changed[localItem.get()] = localItem;
}

void OfflineStoreContext::noteChanged(const std::shared_ptr<OfflineAction>& action) {
    if (action->state_.objectId && !actions_.isDeleted(action.get()))
        actions_.changed[action.get()] = action;
}

// Reads the saved row again and makes it the new snapshot through unchangedRow, which hands the
// row to applyStoredItemRow with the item. Unsaved items, items of another context and a context
// without a store are skipped. If the row is gone, nothing changes. The final reset leaves the
// cached statement ready for the next caller.
void OfflineStoreContext::refresh(const std::shared_ptr<BaseItemDto>& item) {
    if (!store_ || !item || item->storeLink().context.lock().get() != this || !item->storeLink().objectId)
        return;
    const auto& columns = OfflineStore::itemColumns();
    auto& statement = store_->statement(StatementTexts::get().selectItem);
    statement.bind(1, *item->storeLink().objectId);
    if (statement.step()) {
        auto row = readStoredRow(statement, 1, static_cast<int>(columns.size()));
        itemSnapshots_[item.get()] = unchangedRow(std::move(row), *item);
    }
    statement.reset();
}

// Reading with joinedItem false makes readLocalItemColumns look the item up by pk, because this
// select carries no item columns. Leaving the changed map means the next save no longer writes the
// record.
void OfflineStoreContext::refresh(const std::shared_ptr<LocalItem>& localItem) {
    if (!store_ || !localItem || localItem->state_.context.lock().get() != this || !localItem->state_.objectId)
        return;
    auto& statement = store_->statement(StatementTexts::get().selectLocalItem);
    statement.bind(1, *localItem->state_.objectId);
    if (statement.step()) {
        readLocalItemColumns(statement, *localItem, false);
        localItems_.changed.erase(localItem.get());
    }
    statement.reset();
}

void OfflineStoreContext::refresh(const std::shared_ptr<OfflineAction>& action) {
    if (!store_ || !action || action->state_.context.lock().get() != this || !action->state_.objectId)
        return;
    auto& statement = store_->statement(StatementTexts::get().selectAction);
    statement.bind(1, *action->state_.objectId);
    if (statement.step()) {
        readOfflineActionColumns(statement, *action);
        actions_.changed.erase(action.get());
    }
    statement.reset();
}

// Every saved, inserted and deleted record loses its link before the registries are cleared. The
// changed maps hold only saved records, so they need no pass of their own. Snapshots are dropped
// too, so an item read again later is compared with a fresh row.
void OfflineStoreContext::reset() {
    auto detachAll = [](auto& registry, auto&& detachOne) {
        for (auto& [pk, object] : registry.saved)
            detachOne(*object);
        for (auto& object : registry.inserted)
            detachOne(*object);
        for (auto& [pointer, object] : registry.deleted)
            detachOne(*object);
        registry.clear();
    };
    detachAll(items_, [this](BaseItemDto& item) { detach(item); });
    detachAll(localItems_, [](LocalItem& localItem) { localItem.state_ = {}; });
    detachAll(actions_, [](OfflineAction& action) { action.state_ = {}; });
    itemSnapshots_.clear();
}

// Steps run in this order: deleted rows, changed items, new items interleaved with new LocalItems,
// changed LocalItems, new and then changed actions, the commit, and finally the registries.
void OfflineStoreContext::save() {
    if (!store_)
        throw MessageError("the context has no store");
    OfflineStore& store = *store_;
    platform::SqliteTransaction transaction(store.database());

    // Nothing in memory changes until the commit has succeeded.
    auto pksOf = [](const auto& deleted, auto&& pkOf) {
        std::vector<std::int64_t> pks;
        for (const auto& [pointer, object] : deleted)
            if (auto pk = pkOf(*object))
                pks.push_back(*pk);
        return pks;
    };
    // pksOf skips records without a pk, though deleteObject only ever marks saved ones.
    deleteRows(store, "LocalItem", pksOf(localItems_.deleted, [](const LocalItem& l) { return l.state_.objectId; }));
    deleteRows(store, "OfflineAction",
               pksOf(actions_.deleted, [](const OfflineAction& a) { return a.state_.objectId; }));
    deleteRows(store, "BaseItemDto",
               pksOf(items_.deleted, [](const BaseItemDto& i) { return i.storeLink().objectId; }));

    // One set of transformers serves every row of this save.
    ItemFieldTransformers transformers;
    std::vector<std::pair<std::shared_ptr<BaseItemDto>, StoredRow>> updatedItems;
    // An item with no snapshot has every column written. One whose row equals its snapshot is
    // skipped. New snapshots wait in updatedItems until the commit has succeeded.
    for (const auto& [pk, item] : items_.saved) {
        if (items_.isDeleted(item.get()))
            continue;
        auto row = storedItemRow(*item, transformers);
        const auto snapshot = itemSnapshots_.find(item.get());
        const StoredRow* before = snapshot == itemSnapshots_.end() ? nullptr : &snapshot->second;
        if (before && *before == row)
            continue;
        updateChangedColumns(store, pk, row, before);
        updatedItems.emplace_back(item, std::move(row));
    }

    // New items are written in the order they were inserted, each one no later than just before
    // the first new LocalItem that holds it: the LocalItem's reference is then checked against a
    // row still in the page cache. Each table still gets its rows in the order of insertion.
    const auto& newItems = items_.inserted;
    // The addresses are sorted with std::less<>, which orders unrelated pointers totally. itemPk
    // can then binary-search for a new item and learn its place in the insert list.
    std::vector<std::pair<const BaseItemDto*, std::size_t>> newItemIndexes;
    newItemIndexes.reserve(newItems.size());
    for (std::size_t i = 0; i < newItems.size(); ++i)
        newItemIndexes.emplace_back(newItems[i].get(), i);
    std::sort(newItemIndexes.begin(), newItemIndexes.end(),
              [](const auto& a, const auto& b) { return std::less<>()(a.first, b.first); });
    std::vector<std::int64_t> newItemPks;
    newItemPks.reserve(newItems.size());
    std::vector<StoredRow> newItemRows;
    newItemRows.reserve(newItems.size());
    auto& insertItem = store.statement(StatementTexts::get().insertItem);
    // Writes inserted items in list order until `end` of them are written; newItemPks.size()
    // counts those already written. Example: inserted A, B, C, and the first new LocalItem holds
    // B. A and B are written. A later LocalItem holding A takes newItemPks[0] without another
    // write.
    auto insertItemsUpTo = [&](std::size_t end) {
        while (newItemPks.size() < end) {
            auto row = storedItemRow(*newItems[newItemPks.size()], transformers);
            bindAll(insertItem, row);
            insertItem.run();
            newItemPks.push_back(store.database().lastInsertRowId());
            newItemRows.push_back(std::move(row));
        }
    };
    // A null or deleted item gives a NULL reference. A new item gets its pk, written on demand.
    // Any other item must be linked to this context, and its objectId is used.
    auto itemPk = [&](const std::shared_ptr<BaseItemDto>& item) -> std::optional<std::int64_t> {
        if (!item || items_.isDeleted(item.get()))
            return std::nullopt;
        const auto found = std::lower_bound(
            newItemIndexes.begin(), newItemIndexes.end(), item.get(),
            [](const auto& entry, const BaseItemDto* address) { return std::less<>()(entry.first, address); });
        if (found != newItemIndexes.end() && found->first == item.get()) {
            insertItemsUpTo(found->second + 1);
            return newItemPks[found->second];
        }
        // The throw leaves this function before the commit is reached.
        if (item->storeLink().context.lock().get() != this)
            throw MessageError("the item " + item->Id + " of a LocalItem belongs to another context");
        return item->storeLink().objectId;
    };
    std::vector<std::int64_t> newLocalItemPks;
    newLocalItemPks.reserve(localItems_.inserted.size());
    auto& insertLocalItem = store.statement(StatementTexts::get().insertLocalItem);
    for (const auto& localItem : localItems_.inserted) {
        const auto pk = itemPk(localItem->item());
        bindLocalItem(insertLocalItem, *localItem, pk);
        insertLocalItem.run();
        newLocalItemPks.push_back(store.database().lastInsertRowId());
    }
    // Items held by no new LocalItem are written here, still in insertion order.
    insertItemsUpTo(newItems.size());
    // Changed records also go through itemPk, so a record now pointing at a new item stores that
    // item's fresh pk.
    for (const auto& [pointer, localItem] : localItems_.changed) {
        auto& statement = store.statement(StatementTexts::get().updateLocalItem);
        bindLocalItem(statement, *localItem, itemPk(localItem->item()));
        statement.bind(kLocalItemValueCount + 1, *localItem->state_.objectId);
        statement.run();
    }
    std::vector<std::int64_t> newActionPks;
    for (const auto& action : actions_.inserted) {
        auto& statement = store.statement(StatementTexts::get().insertAction);
        bindAll(statement, offlineActionValues(*action));
        statement.run();
        newActionPks.push_back(store.database().lastInsertRowId());
    }
    for (const auto& [pointer, action] : actions_.changed) {
        auto& statement = store.statement(StatementTexts::get().updateAction);
        auto values = offlineActionValues(*action);
        bindAll(statement, values);
        statement.bind(static_cast<int>(values.size()) + 1, *action->state_.objectId);
        statement.run();
    }

    transaction.commit();

    // Deleted rows are forgotten before new ones are registered, so that a pk is never looked up
    // under the wrong record.
    for (auto& [pointer, item] : items_.deleted) {
        // objectId is still set at this point, so the erased pk belongs to the deleted row. The
        // item is detached last.
        items_.saved.erase(*item->storeLink().objectId);
        itemSnapshots_.erase(pointer);
        detach(*item);
    }
    for (auto& [pointer, localItem] : localItems_.deleted) {
        localItems_.saved.erase(*localItem->state_.objectId);
        localItem->state_ = {};
    }
    for (auto& [pointer, action] : actions_.deleted) {
        actions_.saved.erase(*action->state_.objectId);
        action->state_ = {};
    }
    items_.deleted.clear();
    localItems_.deleted.clear();
    actions_.deleted.clear();

    items_.saved.reserve(items_.saved.size() + newItemPks.size());
    itemSnapshots_.reserve(itemSnapshots_.size() + newItemRows.size() + updatedItems.size());
    // The inserted lists are cleared below, so their references move over.
    for (std::size_t i = 0; i < items_.inserted.size(); ++i) {
        auto& item = items_.inserted[i];
        link(*item, newItemPks[i]);
        itemSnapshots_[item.get()] = std::move(newItemRows[i]);
        // The pointer moves out of the list, leaving a null entry until the clear below.
        items_.saved.insert_or_assign(newItemPks[i], std::move(item));
    }
    for (auto& [item, row] : updatedItems)
        itemSnapshots_[item.get()] = std::move(row);
    items_.inserted.clear();
    items_.insertedSet.clear();
    localItems_.saved.reserve(localItems_.saved.size() + newLocalItemPks.size());
    for (std::size_t i = 0; i < localItems_.inserted.size(); ++i) {
        localItems_.inserted[i]->state_.objectId = newLocalItemPks[i];
        localItems_.saved[newLocalItemPks[i]] = std::move(localItems_.inserted[i]);
    }
    for (std::size_t i = 0; i < actions_.inserted.size(); ++i) {
        actions_.inserted[i]->state_.objectId = newActionPks[i];
        actions_.saved[newActionPks[i]] = actions_.inserted[i];
    }
    localItems_.inserted.clear();
    localItems_.insertedSet.clear();
    actions_.inserted.clear();
    actions_.insertedSet.clear();
    // Every change was written in the committed transaction, so nothing stays pending.
    localItems_.changed.clear();
    actions_.changed.clear();
}

// A registered pk returns the object in memory and ignores the row, so pending changes survive a
// re-read. Otherwise the fields are read starting at the column after pkColumn. With the joined
// LocalItem select, pkColumn 8 reads the item from column 9 on.
std::shared_ptr<BaseItemDto> OfflineStoreContext::itemFromColumns(const SqliteStatement& statement, int pkColumn) {
    const std::int64_t pk = statement.columnInt(pkColumn);
    if (auto found = items_.saved.find(pk); found != items_.saved.end())
        return found->second;
    auto row = readStoredRow(statement, pkColumn + 1, static_cast<int>(OfflineStore::itemColumns().size()));
    auto item = std::make_shared<BaseItemDto>();
    itemSnapshots_[item.get()] = unchangedRow(std::move(row), *item);
    link(*item, pk);
    items_.saved[pk] = item;
    return item;
}

// Looks the pk up in memory first and reads the row only if it is not there. A pk with no row
// gives null. The cached statement is reset before returning.
std::shared_ptr<BaseItemDto> OfflineStoreContext::itemForRow(std::int64_t pk) {
    if (auto found = items_.saved.find(pk); found != items_.saved.end())
        return found->second;
    auto& statement = store_->statement(StatementTexts::get().selectItem);
    statement.bind(1, pk);
    std::shared_ptr<BaseItemDto> item;
    if (statement.step())
        item = itemFromColumns(statement, 0);
    statement.reset();
    return item;
}

// Columns 1 to 7 hold the LocalItem fields, with the item pk in 7. In the joined select, column 8
// is the item row's own pk, which is NULL when the join found no row, and the item fields start at
// 9. In that case, or without the join, the item is looked up by pk.
void OfflineStoreContext::readLocalItemColumns(const SqliteStatement& statement, LocalItem& localItem,
                                               bool joinedItem) {
    localItem.itemId_ = statement.columnText(1);
    localItem.localPath_ = statement.columnOptionalText(2);
    localItem.serverId_ = statement.columnOptionalText(3);
    localItem.status_ = static_cast<SyncJobStatus>(statement.columnInt(4));
    localItem.syncGuid_ = static_cast<std::int32_t>(statement.columnInt(5));
    localItem.syncJobItemId_ = static_cast<std::int32_t>(statement.columnInt(6));
    if (statement.isNull(7))
        localItem.item_ = nullptr;
    else if (joinedItem && !statement.isNull(8))
        localItem.item_ = itemFromColumns(statement, 8);
    else
        localItem.item_ = itemForRow(statement.columnInt(7));
}

// Column 1 is the date in seconds since the reference date. NULL reads as no date.
void OfflineStoreContext::readOfflineActionColumns(const SqliteStatement& statement, OfflineAction& action) {
    action.date_ = statement.isNull(1) ? std::nullopt
                                       : std::optional<platform::Date>(platform::Date{statement.columnDouble(1)});
    action.itemId_ = statement.columnOptionalText(2);
    action.serverId_ = statement.columnOptionalText(3);
    action.positionTicks_ = statement.columnDouble(4);
    action.type_ = static_cast<std::int16_t>(statement.columnInt(5));
    action.userId_ = statement.columnOptionalText(6);
}

// A pk seen before returns the registered record without reading the row. A new pk is read
// together with its joined item and registered under that pk.
std::shared_ptr<LocalItem> OfflineStoreContext::localItemFromRow(const SqliteStatement& statement) {
    const std::int64_t pk = statement.columnInt(0);
    if (auto found = localItems_.saved.find(pk); found != localItems_.saved.end())
        return found->second;
    auto localItem = std::make_shared<LocalItem>();
    readLocalItemColumns(statement, *localItem, true);
    localItem->state_ = {weak_from_this(), pk};
    localItems_.saved[pk] = localItem;
    return localItem;
}

std::shared_ptr<OfflineAction> OfflineStoreContext::offlineActionFromRow(const SqliteStatement& statement) {
    const std::int64_t pk = statement.columnInt(0);
    if (auto found = actions_.saved.find(pk); found != actions_.saved.end())
        return found->second;
    auto action = std::make_shared<OfflineAction>();
    readOfflineActionColumns(statement, *action);
    action->state_ = {weak_from_this(), pk};
    actions_.saved[pk] = action;
    return action;
}

// Without a store, only records held in memory can answer.
std::vector<std::shared_ptr<LocalItem>> OfflineStoreContext::fetch(const LocalItemQuery& query,
                                                                   std::optional<std::size_t> limit) {
    if (!store_)
        return collectLocalItems(nullptr, query, limit);
    return collectLocalItems(&joinedStatement(query.where), query, limit);
}

// Statements are kept by their WHERE text as pointers into the store's cache. Those pointers stay
// valid because std::map never moves its entries.
platform::SqliteStatement& OfflineStoreContext::joinedStatement(const std::string& where) {
    auto found = joinedStatements_.find(where);
    if (found != joinedStatements_.end()) {
        found->second->reset();
        return *found->second;
    }
    // The store keeps its statements for as long as it lives, as long as this context.
    auto& statement = store_->statement(StatementTexts::get().selectLocalItemsJoined + where);
    joinedStatements_.emplace(where, &statement);
    return statement;
}

// Rows come first, in the order the statement yields them. A registered row is judged by its
// values in memory, and a deleted one is dropped. An unregistered row is taken because its stored
// values passed the WHERE. Memory is then searched for records the rows could not show. When the
// query reads the item, every saved record is searched, since item edits mark nothing changed;
// otherwise only changed ones are. Inserted records come last. `seen` keeps each record once, and
// `limit` stops every pass.
std::vector<std::shared_ptr<LocalItem>> OfflineStoreContext::collectLocalItems(SqliteStatement* statement,
                                                                               const LocalItemQuery& query,
                                                                               std::optional<std::size_t> limit) {
    std::vector<std::shared_ptr<LocalItem>> result;
    std::unordered_set<const LocalItem*> seen;
    auto full = [&] { return limit && result.size() >= *limit; };
    if (statement) {
        bindAll(*statement, query.parameters);
        while (!full() && statement->step()) {
            const std::int64_t pk = statement->columnInt(0);
            if (auto found = localItems_.saved.find(pk); found != localItems_.saved.end()) {
                // Registered: its values in memory count, which may differ from the saved row.
                seen.insert(found->second.get());
                if (!localItems_.isDeleted(found->second.get()) && query.matches(*found->second))
                    result.push_back(found->second);
                continue;
            }
            result.push_back(localItemFromRow(*statement));
            seen.insert(result.back().get());
        }
        statement->reset();
    }
    auto consider = [&](const std::shared_ptr<LocalItem>& localItem) {
        if (full() || seen.count(localItem.get()) || localItems_.isDeleted(localItem.get()))
            return;
        if (query.matches(*localItem)) {
            result.push_back(localItem);
            seen.insert(localItem.get());
        }
    };
    if (query.readsItem) {
        for (const auto& [pk, localItem] : localItems_.saved)
            consider(localItem);
    } else {
        for (const auto& [pointer, localItem] : localItems_.changed)
            consider(localItem);
    }
    for (const auto& localItem : localItems_.inserted)
        consider(localItem);
    return result;
}

namespace {

// Example: a request named "OfflineAction" handed to the LocalItem fetch throws before any SQL is
// built.
void requireEntity(const std::string& requested, std::string_view entity) {
    if (requested != entity)
        throw MessageError("a fetch request for \"" + requested + "\" cannot fetch " + std::string(entity) +
                           " records");
}

} // namespace

// The predicate becomes SQL over the joined select, with columns prefixed "l.", and an in-memory
// test on localItemValues, where the item column is null. A missing predicate is taken as an empty
// FetchPredicate.
std::vector<std::shared_ptr<LocalItem>> OfflineStoreContext::fetch(const FetchRequest<LocalItem>& request) {
    requireEntity(request.entityName, LocalItem::entityName);
    const StoredPredicate predicate(request.predicate.value_or(FetchPredicate{}), LocalItem::entityName,
                                    OfflineStore::localItemColumns(), "l.");
    const LocalItemQuery query{
        predicate.where(), predicate.parameters(),
        [&](const LocalItem& localItem) { return predicate.matches(localItemValues(localItem, std::nullopt)); }};
    if (!store_)
        return collectLocalItems(nullptr, query, request.fetchLimit);
    // Not kept in the statement cache: a caller's conditions can take any shape.
    auto statement = store_->database().prepare(StatementTexts::get().selectLocalItemsJoined + predicate.where());
    return collectLocalItems(&statement, query, request.fetchLimit);
}

// With a server id, the request keeps only that server's actions. Without one, it lists every
// action.
std::vector<std::shared_ptr<OfflineAction>>
OfflineStoreContext::fetchOfflineActions(const std::optional<std::string>& serverId) {
    auto request = OfflineAction::fetchRequest();
    if (serverId)
        request.predicate = FetchPredicate{FetchCondition::equals("serverId", *serverId)};
    return fetch(request);
}

// Rows are read in pk order, and each one is registered. Deleted rows are dropped, and every row
// is judged by its values in memory. Next come changed actions the rows did not return because
// their saved values failed the WHERE. Inserted actions, which have no rows yet, come last.
std::vector<std::shared_ptr<OfflineAction>> OfflineStoreContext::fetch(const FetchRequest<OfflineAction>& request) {
    requireEntity(request.entityName, OfflineAction::entityName);
    const StoredPredicate predicate(request.predicate.value_or(FetchPredicate{}), OfflineAction::entityName,
                                    OfflineStore::offlineActionColumns());
    auto matches = [&](const OfflineAction& action) { return predicate.matches(offlineActionValues(action)); };
    std::vector<std::shared_ptr<OfflineAction>> result;
    std::unordered_set<const OfflineAction*> seen;
    auto full = [&] { return request.fetchLimit && result.size() >= *request.fetchLimit; };
    if (store_) {
        auto statement = store_->database().prepare(
            "SELECT \"pk\", " + OfflineStore::selectList(OfflineStore::offlineActionColumns()) +
            " FROM \"OfflineAction\" WHERE " + predicate.where() + " ORDER BY \"pk\"");
        bindAll(statement, predicate.parameters());
        while (!full() && statement.step()) {
            auto action = offlineActionFromRow(statement);
            seen.insert(action.get());
            if (!actions_.isDeleted(action.get()) && matches(*action))
                result.push_back(action);
        }
    }
    for (const auto& [pointer, action] : actions_.changed)
        if (!full() && !seen.count(pointer) && !actions_.isDeleted(pointer) && matches(*action))
            result.push_back(action);
    for (const auto& action : actions_.inserted)
        if (!full() && matches(*action))
            result.push_back(action);
    return result;
}

// Works like the action fetch, except that items have no changed map. Every registered item not
// among the rows is tested instead, and a deleted item always fails matches.
std::vector<std::shared_ptr<BaseItemDto>> OfflineStoreContext::fetch(const FetchRequest<BaseItemDto>& request) {
    requireEntity(request.entityName, BaseItemDto::entityName);
    const StoredPredicate predicate(request.predicate.value_or(FetchPredicate{}), BaseItemDto::entityName,
                                    OfflineStore::itemColumns());
    auto matches = [&](const BaseItemDto& item) {
        return !items_.isDeleted(&item) && predicate.matches(storedItemRow(item));
    };
    std::vector<std::shared_ptr<BaseItemDto>> result;
    std::unordered_set<const BaseItemDto*> seen;
    auto full = [&] { return request.fetchLimit && result.size() >= *request.fetchLimit; };
    if (store_) {
        auto statement = store_->database().prepare("SELECT \"pk\", " +
                                                    OfflineStore::selectList(OfflineStore::itemColumns()) +
                                                    " FROM \"BaseItemDto\" WHERE " + predicate.where() +
                                                    " ORDER BY \"pk\"");
        bindAll(statement, predicate.parameters());
        while (!full() && statement.step()) {
            // This is read before itemFromColumns, which registers the pk. A row read now is
            // trusted to have passed the WHERE, while one already registered is tested in memory.
            const bool registered = items_.saved.count(statement.columnInt(0)) != 0;
            auto item = itemFromColumns(statement, 0);
            seen.insert(item.get());
            // A registered item's fields may have changed since it was read.
            if (!registered || matches(*item))
                result.push_back(std::move(item));
        }
    }
    // Changes to an item's fields are not announced, so every registered item is looked at.
    for (const auto& [pk, item] : items_.saved)
        if (!full() && !seen.count(item.get()) && matches(*item))
            result.push_back(item);
    for (const auto& item : items_.inserted)
        if (!full() && matches(*item))
            result.push_back(item);
    return result;
}

// Returns the first column of each row of a cached statement, so it sees saved rows only and no
// pending changes in memory. Without a store, the list is empty.
std::vector<SqliteValue> OfflineStoreContext::fetchSavedValues(const std::string& sql,
                                                               const std::vector<SqliteValue>& parameters) {
    std::vector<SqliteValue> values;
    if (!store_)
        return values;
    auto& statement = store_->statement(sql);
    bindAll(statement, parameters);
    while (statement.step())
        values.push_back(statement.column(0));
    statement.reset();
    return values;
}

} // namespace quro
