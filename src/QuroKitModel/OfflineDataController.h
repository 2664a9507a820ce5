// The on-device offline store: library item records, downloaded items and offline playback
// reports in one SQLite file, reached through one context bound to the main queue.
//
// Threads: every operation runs its work on the main queue. "Waiting" operations run inline on the
// main thread (so they nest: one called from inside another, or from a `performAndWait` block, runs
// at once) and from any other thread block until the main loop has run them. `perform` and
// `refresh` queue their work and return at once. The records handed out belong to the context and
// are read and written on the main thread only (or inside `perform`/`performAndWait` blocks);
// decoding with `makeDecoder`'s options must happen there too.
//
// Saving: only `saveContext` and `deleteOfflineActions` save; every other change stays pending in
// the context until someone saves or resets. Object queries see the pending changes (an inserted
// record is found, a deleted one is not); `getItemTypes`, `getItemIds` and `getItemStatus` read the
// saved rows only.
//
// Failures: a store that fails to open is logged ("Error loading shared store: ...", with the disk
// named when it is full) and left on disk untouched; the context then works in memory and refuses
// to save, and `openFailure` says why for the page. Queries that fail count as
// nothing found and are not logged; `getItemIds`, `getItemStatus` and `getOfflineActions` also
// hand the failure to a caller that asks for it. `hasChildren` throws.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/LocalItem.h"
#include "QuroKitModel/OfflineAction.h"
#include "QuroKitModel/OfflineStoreContext.h"
#include "platform/Json.h"
#include "platform/MessageError.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

/// What `makeDecoder` hands out: decoding options whose user info carries the context under
/// `CodingUserInfoKey::managedObjectContext`, and the context itself.
struct StoreDecoder {
    json::DecodingOptions options;
    std::shared_ptr<OfflineStoreContext> context;
};

class OfflineDataController {
public:
    static constexpr std::string_view OfflineActionEntityName = "OfflineAction";
    static constexpr std::string_view BaseItemDtoEntityName = "BaseItemDto";
    static constexpr std::string_view LocalItemEntityName = "LocalItem";
    static constexpr std::string_view storeFileName = "Quro.sqlite";

    /// The one controller of the process, on "Quro.sqlite" in the app-group folder of the data root;
    /// never destroyed, so that work still queued at exit finds it alive.
    static OfflineDataController& shared();

    /// A controller on `storeFile`; by default "Quro.sqlite" in the app-group folder, or in
    /// Documents when that folder is not there. `busyTimeout` bounds a wait for another writer.
    explicit OfflineDataController(std::optional<std::filesystem::path> storeFile = std::nullopt,
                                   std::chrono::milliseconds busyTimeout = std::chrono::seconds(5));
    OfflineDataController(const OfflineDataController&) = delete;
    OfflineDataController& operator=(const OfflineDataController&) = delete;

    /// The context, built on the first call: the archived-value transformers are registered, then
    /// the store is opened. Any thread; the same context every time.
    std::shared_ptr<OfflineStoreContext> managedObjectContext();
    /// The file the store lives in (known once the context is built).
    std::filesystem::path storeFile();
    /// Why the store could not be opened, in words a person reads; none when it is open.
    std::optional<std::string> openFailure();

    /// Options for a JSON decoder that creates records inside the context, with the context.
    StoreDecoder makeDecoder();

    /// Queued: drops the unsaved changes of one saved record.
    void refresh(const std::shared_ptr<BaseItemDto>& item);
    void refresh(const std::shared_ptr<LocalItem>& localItem);
    void refresh(const std::shared_ptr<OfflineAction>& action);
    /// Waits: forgets every record and pending change.
    void reset();
    /// Waits: takes a record made outside the context into it.
    void insert(const std::shared_ptr<BaseItemDto>& item);
    void insert(const std::shared_ptr<LocalItem>& localItem);
    void insert(const std::shared_ptr<OfflineAction>& action);
    /// Waits: writes every pending change in one transaction. Without a store logs "Failed to save
    /// changes. This NSPersistentStoreCoordinator has no persistent stores."; a failed save logs
    /// "Error saving context " and the error, and the changes stay pending. Never throws.
    void saveContext();
    /// Queued: runs `block` on the main queue.
    void perform(std::function<void()> block);
    /// Waits: runs `block` on the main queue (inline on the main thread); rethrows what it throws.
    void performAndWait(const std::function<void()>& block);

    /// Waits: a new, empty record inserted into the context.
    std::shared_ptr<OfflineAction> newOfflineAction();
    /// Waits: every offline action, saved ones in store order, then new ones. `error`, when given,
    /// receives the store's error; the list is then empty.
    std::vector<std::shared_ptr<OfflineAction>> getOfflineActions(std::optional<MessageError>* error = nullptr);
    /// Waits: the offline actions of one server only.
    std::vector<std::shared_ptr<OfflineAction>> getOfflineActions(const std::string& serverId,
                                                                  std::optional<MessageError>* error = nullptr);
    /// Waits: marks them deleted, then saves. Without a store logs "Failed to deleteOfflineActions.
    /// This NSPersistentStoreCoordinator has no persistent stores."; a failed save is logged like
    /// `saveContext`'s and the deletions stay pending.
    void deleteOfflineActions(const std::vector<std::shared_ptr<OfflineAction>>& actions);

    /// Waits: a new, empty record inserted into the context.
    std::shared_ptr<LocalItem> newLocalItem();
    /// Waits: whether a record of that server and id exists, in any status.
    bool hasLocalItem(const std::string& serverId, const std::string& itemId);
    /// Waits: the server's records in status Completed (4) or CompletedWithError (5).
    std::vector<std::shared_ptr<LocalItem>> getDownloadedItems(const std::string& serverId);
    /// Waits: the server's records for `ids`, ordered by each id's last position in `ids`.
    std::vector<std::shared_ptr<LocalItem>> getLocalItemsByIds(const std::string& serverId,
                                                               const std::vector<std::string>& ids);
    /// Waits: the server's downloaded records whose item type is one of `types`.
    std::vector<std::shared_ptr<LocalItem>> getDownloadedItemsByTypes(const std::string& serverId,
                                                                      const std::vector<std::string>& types);
    /// Waits, saved rows only: the distinct types of the server's library item records.
    std::vector<std::string> getItemTypes(const std::string& serverId);
    /// Waits: the server's downloaded record of that id, or null.
    std::shared_ptr<LocalItem> getDownloadedItem(const std::string& serverId, const std::string& itemId);
    /// Waits: the server's record of that id in any status, or null.
    std::shared_ptr<LocalItem> getLocalItem(const std::string& serverId, const std::string& itemId);
    /// Waits: the record whose local path is `localPath`, or null.
    std::shared_ptr<LocalItem> getLocalItemForPath(const std::string& localPath);
    /// Saved rows only (item id first): the status of that record, or none (also for a stored
    /// number outside 0-6). `error`, when given, receives the store's error.
    std::optional<SyncJobStatus> getItemStatus(const std::string& itemId, const std::string& serverId,
                                              std::optional<MessageError>* error = nullptr);
    /// Waits, saved rows only: the item ids of the server's records in one of `statuses` that have
    /// a local path. `error`, when given, receives the store's error; the list is then empty.
    std::vector<std::string> getItemIds(const std::string& serverId, const std::vector<SyncJobStatus>& statuses,
                                        std::optional<MessageError>* error = nullptr);
    /// Waits: the server's records in one of `statuses`.
    std::vector<std::shared_ptr<LocalItem>> getLocalItemsByStatus(const std::string& serverId,
                                                                  const std::vector<SyncJobStatus>& statuses);
    /// Waits: one pass over the server's folder records, in store order, deleting each that
    /// `hasChildren` denies (logged "deleting empty container item <name or id>"); an error of
    /// `hasChildren` is logged "Error finding empty container item <error>". Does not save.
    void deleteEmptyContainers(const std::string& serverId);
    /// Waits: whether a record of the server has an item whose parent, season, series or album id
    /// is `itemId`. Throws MessageError with the store's error.
    bool hasChildren(const std::string& serverId, const std::string& itemId);
    /// Waits: deletes the server's record of that id (and its item), then `deleteEmptyContainers`
    /// for the server. Returns the deleted record or null. Does not save.
    std::shared_ptr<LocalItem> deleteLocalItem(const std::string& serverId, const std::string& itemId);

    /// Waits: the records a request asks for (`LocalItem::fetchRequest()` and the like, narrowed by
    /// the caller), pending changes included. Throws MessageError or platform::SqliteError.
    std::vector<std::shared_ptr<LocalItem>> fetch(const FetchRequest<LocalItem>& request);
    std::vector<std::shared_ptr<OfflineAction>> fetch(const FetchRequest<OfflineAction>& request);
    std::vector<std::shared_ptr<BaseItemDto>> fetch(const FetchRequest<BaseItemDto>& request);

    /// Waits: marks one record deleted (a LocalItem with its item).
    void deleteObject(const std::shared_ptr<BaseItemDto>& item);
    void deleteObject(const std::shared_ptr<LocalItem>& localItem);
    void deleteObject(const std::shared_ptr<OfflineAction>& action);

private:
    std::shared_ptr<LocalItem> firstLocalItem(const OfflineStoreContext::LocalItemQuery& query);
    bool saveLogging(std::string_view noStoreMessage);

    std::optional<std::filesystem::path> requestedFile_;
    std::chrono::milliseconds busyTimeout_;
    std::once_flag built_;
    std::filesystem::path storeFile_;
    std::optional<std::string> openFailure_;
    std::shared_ptr<OfflineStoreContext> context_;
};

} // namespace quro
