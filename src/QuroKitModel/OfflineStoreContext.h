// The offline store's one context: the records read from or written to the store and the changes
// not yet saved.
//
// Used on the main thread only (the controller runs every call there). A record is registered at
// most once: a row read twice gives the same object until `reset`. Object queries see the pending
// changes: inserted records are found, records marked deleted are not, and a changed record
// matches by its current values. `save` writes every pending change in one transaction (of a
// saved item, only the fields that changed); when it fails, the file is unchanged and so are the
// pending changes.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/LocalItem.h"
#include "QuroKitModel/ManagedObjectContext.h"
#include "QuroKitModel/OfflineAction.h"
#include "QuroKitModel/OfflineStore.h"
#include "QuroKitModel/StoredItemRow.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quro {

class OfflineStoreContext final : public ManagedObjectContext,
                                  public std::enable_shared_from_this<OfflineStoreContext> {
public:
    /// A query of "LocalItem" records: `where` is fixed SQL over the aliases l (LocalItem) and i (its
    /// BaseItemDto) with ? for each of `parameters`; `matches` is the same condition on a record in
    /// memory. `readsItem` says that the condition looks at the item, whose changes the context
    /// cannot see as they happen, so every registered record is checked in memory. The item is
    /// always joined.
    struct LocalItemQuery {
        std::string where;
        std::vector<platform::SqliteValue> parameters;
        std::function<bool(const LocalItem&)> matches;
        bool readsItem = false;
    };

    /// `store` may be null: the context then works in memory only and cannot save.
    explicit OfflineStoreContext(std::unique_ptr<OfflineStore> store);
    ~OfflineStoreContext() override;

    bool hasStore() const { return store_ != nullptr; }

    // Called by decoders. From another thread they hand their work to the main queue and wait, so
    // that the context's books are kept on one thread; the record being filled is the decoder's.
    void insert(const std::shared_ptr<BaseItemDto>& item) override;
    void decodingFailed(const std::shared_ptr<BaseItemDto>& item) override;
    /// Inserts the record and its item (when it has one that belongs to no context).
    void insert(const std::shared_ptr<LocalItem>& localItem);
    void insert(const std::shared_ptr<OfflineAction>& action);
    /// Forgets a record whose decoding failed, with its item.
    void decodingFailed(const std::shared_ptr<LocalItem>& localItem);
    void decodingFailed(const std::shared_ptr<OfflineAction>& action);

    /// Marks a record deleted (an unsaved one is simply forgotten). A LocalItem takes its item
    /// with it, since the item record belongs to it alone.
    void deleteObject(const std::shared_ptr<BaseItemDto>& item);
    void deleteObject(const std::shared_ptr<LocalItem>& localItem);
    void deleteObject(const std::shared_ptr<OfflineAction>& action);

    /// Drops the unsaved changes of one saved record by reading it again.
    void refresh(const std::shared_ptr<BaseItemDto>& item);
    void refresh(const std::shared_ptr<LocalItem>& localItem);
    void refresh(const std::shared_ptr<OfflineAction>& action);

    /// Forgets every record and every pending change; the records handed out become detached.
    void reset();

    /// Writes all pending changes in one transaction. Throws (platform::SqliteError, MessageError);
    /// the pending changes stay as they were. Requires a store.
    void save();

    /// Records matching `query`: saved rows in store order, then pending records.
    std::vector<std::shared_ptr<LocalItem>> fetch(const LocalItemQuery& query,
                                                  std::optional<std::size_t> limit = std::nullopt);
    /// Every offline action, or those of one server: saved rows in store order, then new ones.
    std::vector<std::shared_ptr<OfflineAction>> fetchOfflineActions(const std::optional<std::string>& serverId);
    /// The records a request asks for: saved rows in store order, then pending records. Throws
    /// MessageError for a request of another entity or a predicate the table cannot answer (see
    /// FetchRequest.h), platform::SqliteError when the store fails.
    std::vector<std::shared_ptr<LocalItem>> fetch(const FetchRequest<LocalItem>& request);
    std::vector<std::shared_ptr<OfflineAction>> fetch(const FetchRequest<OfflineAction>& request);
    std::vector<std::shared_ptr<BaseItemDto>> fetch(const FetchRequest<BaseItemDto>& request);
    /// The first column of each row of `sql` over the saved rows only (no pending change). Throws.
    std::vector<platform::SqliteValue> fetchSavedValues(const std::string& sql,
                                                        const std::vector<platform::SqliteValue>& parameters);

    /// Called by a record's setter.
    void noteChanged(const std::shared_ptr<LocalItem>& localItem);
    void noteChanged(const std::shared_ptr<OfflineAction>& action);

private:
    template <class T> struct Registry {
        std::unordered_map<std::int64_t, std::shared_ptr<T>> saved;
        std::vector<std::shared_ptr<T>> inserted;
        std::unordered_set<const T*> insertedSet;
        std::unordered_map<const T*, std::shared_ptr<T>> changed;
        std::unordered_map<const T*, std::shared_ptr<T>> deleted;

        bool isDeleted(const T* object) const { return deleted.count(object) != 0; }
        bool isInserted(const T* object) const { return insertedSet.count(object) != 0; }
        /// False when `object` is inserted already.
        bool addInserted(const std::shared_ptr<T>& object);
        void forgetInserted(const T* object);
        void clear();
    };

    /// `statement` (null without a store) selects the LocalItem columns joined with the item's.
    std::vector<std::shared_ptr<LocalItem>> collectLocalItems(platform::SqliteStatement* statement,
                                                              const LocalItemQuery& query,
                                                              std::optional<std::size_t> limit);
    std::shared_ptr<BaseItemDto> itemForRow(std::int64_t pk);
    /// The item whose pk is in `pkColumn`, its fields in the columns after it.
    std::shared_ptr<BaseItemDto> itemFromColumns(const platform::SqliteStatement& statement, int pkColumn);
    std::shared_ptr<LocalItem> localItemFromRow(const platform::SqliteStatement& statement);
    std::shared_ptr<OfflineAction> offlineActionFromRow(const platform::SqliteStatement& statement);
    /// `joinedItem`: the item's pk and fields follow the LocalItem columns.
    void readLocalItemColumns(const platform::SqliteStatement& statement, LocalItem& localItem, bool joinedItem);
    void readOfflineActionColumns(const platform::SqliteStatement& statement, OfflineAction& action);
    void link(BaseItemDto& item, std::optional<std::int64_t> objectId);
    void detach(BaseItemDto& item);

    /// The store's statement selecting LocalItems joined with their items where `where` holds, reset.
    platform::SqliteStatement& joinedStatement(const std::string& where);

    std::unique_ptr<OfflineStore> store_;
    /// The store's joined selects by their condition, so that a lookup neither rebuilds nor
    /// compares the long select list in front of it.
    std::unordered_map<std::string, platform::SqliteStatement*> joinedStatements_;
    Registry<BaseItemDto> items_;
    Registry<LocalItem> localItems_;
    Registry<OfflineAction> actions_;
    /// The row each saved item writes while unchanged, as last read or written: `save` writes only
    /// the columns that differ from it, so a stored value that did not read is never overwritten.
    std::unordered_map<const BaseItemDto*, StoredRow> itemSnapshots_;
};

} // namespace quro
