/*
 * Owns the one offline store context and builds it lazily on first use, opening the SQLite store
 * file or recording why it would not open. Almost every public method wraps its work in waiting,
 * which runs it on the main queue with MainQueue::sync and hands back the result. refresh and
 * perform post with MainQueue::async instead. LocalItem queries pair an SQL WHERE fragment and its
 * bound values with a C++ predicate that tests the same condition on a record. Most read helpers
 * turn fetch errors into empty results, null or a reported MessageError. Saves log their failures
 * and return false.
 */
#include "QuroKitModel/OfflineDataController.h"

#include "QuroKitModel/ArchivedValueTransformers.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/NoDestructor.h"

#include <algorithm>
#include <unordered_map>

namespace quro {

using platform::MainQueue;
using platform::SqliteValue;
using LocalItemQuery = OfflineStoreContext::LocalItemQuery;

namespace {

constexpr std::string_view logCategory = "OfflineDataController";
// Raw values of the two statuses bound into the `status IN (?, ?)` conditions for downloaded
// items. The matching predicates test isDownloaded on the record instead.
constexpr std::int64_t completed = rawValue(SyncJobStatus::Completed);
constexpr std::int64_t completedWithError = rawValue(SyncJobStatus::CompletedWithError);

/// Runs `work` on the main queue and hands back its result.
template <class Work> auto waiting(Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    // Work with no result is just run. waiting is also called from inside other waiting work
    // (deleteLocalItem, deleteEmptyContainers), so MainQueue::sync is reached from the main queue
    // itself.
    if constexpr (std::is_void_v<Result>) {
        MainQueue::sync(std::forward<Work>(work));
    } else {
        // An optional holds the result, so Result need not be default-constructible. The lambda
        // fills it on the main queue, and it is moved out after sync returns.
        std::optional<Result> result;
        MainQueue::sync([&] { result.emplace(work()); });
        return std::move(*result);
    }
}

/// A list bound as one JSON array parameter, read in SQL by `IN (SELECT value FROM json_each(?))`.
template <class T> SqliteValue boundList(const std::vector<T>& values) {
    // Every element goes into one JSON array text. For example, ids {"a","b"} bind as the single
    // parameter `["a","b"]`, which json_each expands into two rows. An empty list binds "[]", and
    // the IN condition then matches no row.
    json::Value array = json::Value::array();
    for (const auto& value : values)
        array.push_back(value);
    return array.dump();
}

// The leading space lets this be appended straight after a column name, as in `l."itemId" IN
// (...)`.
constexpr const char* inList = " IN (SELECT value FROM json_each(?))";

// Statuses are bound by their 16-bit raw values, the form the status column is compared against.
std::vector<std::int16_t> rawValues(const std::vector<SyncJobStatus>& statuses) {
    std::vector<std::int16_t> values;
    for (auto status : statuses)
        values.push_back(rawValue(status));
    return values;
}

bool contains(const std::vector<SyncJobStatus>& statuses, SyncJobStatus status) {
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// A LocalItem with no item never matches, so item-based predicates reject such records.
bool itemMatches(const LocalItem& localItem, const std::function<bool(const BaseItemDto&)>& test) {
    return localItem.item() && test(*localItem.item());
}

// A null error pointer means the caller does not want the failure. Otherwise only its message text
// is kept.
template <class T> void report(std::optional<MessageError>* error, const T& failure) {
    if (error)
        error->emplace(failure.what());
}

/// SQLite's reason, and the disk's when it is full: SQLite names a write that found no room on
/// opening only "disk I/O error".
std::string whyNotOpened(const std::exception& failure, const std::filesystem::path& file) {
    // Less than a store needs to open: its write-ahead log and the index beside it.
    constexpr std::uintmax_t kFullBelow = std::uintmax_t{1} << 20;
    // If the free space cannot be read, SQLite's reason is returned as is. The 1 MiB threshold is
    // 1,048,576 bytes. For example, with 500000 bytes free the text gains "; the disk of <dir> is
    // full (500000 bytes free)".
    std::string why = failure.what();
    std::error_code error;
    const auto space = std::filesystem::space(file.parent_path(), error);
    if (!error && space.available < kFullBelow)
        why += "; the disk of " + file.parent_path().string() + " is full (" + std::to_string(space.available) +
               " bytes free)";
    return why;
}

} // namespace

OfflineDataController& OfflineDataController::shared() {
    // Never destroyed: queued work and late completions may reach the store until the process ends.
    static platform::NoDestructor<OfflineDataController> controller;
    return *controller;
}

// Only records the path and busy timeout. Nothing is opened until managedObjectContext is first
// called.
OfflineDataController::OfflineDataController(std::optional<std::filesystem::path> storeFile,
                                             std::chrono::milliseconds busyTimeout)
    : requestedFile_(std::move(storeFile))
    , busyTimeout_(busyTimeout) {}

std::shared_ptr<OfflineStoreContext> OfflineDataController::managedObjectContext() {
    // call_once builds the context exactly once, even when several threads call this at the same
    // time. Later calls return the same pointer.
    std::call_once(built_, [this] {
        // Archived attributes must be readable before the first row is.
        registerArchivedValueTransformers();
        if (requestedFile_) {
            storeFile_ = *requestedFile_;
        } else {
            // The error is ignored on purpose: a group path that cannot be checked counts as not a
            // directory, so the store falls back to the documents folder.
            std::error_code ignored;
            const auto group = platform::DataRoot::group();
            storeFile_ = (std::filesystem::is_directory(group, ignored) ? group : platform::DataRoot::documents()) /
                         storeFileName;
        }
        std::unique_ptr<OfflineStore> store;
        // A store that fails to open is not fatal. The reason is kept in openFailure_ and logged,
        // and the context is still created, with a null store. saveLogging checks hasStore before
        // any save.
        try {
            store = std::make_unique<OfflineStore>(storeFile_, busyTimeout_);
        } catch (const std::exception& failure) {
            openFailure_ = whyNotOpened(failure, storeFile_);
            log("Error loading shared store: " + *openFailure_, logCategory);
        }
        context_ = std::make_shared<OfflineStoreContext>(std::move(store));
    });
    return context_;
}

std::filesystem::path OfflineDataController::storeFile() {
    // Forces the one-time build first, so the path is resolved before it is read. openFailure
    // below does the same for the same reason.
    managedObjectContext();
    return storeFile_;
}

std::optional<std::string> OfflineDataController::openFailure() {
    managedObjectContext();
    return openFailure_;
}

StoreDecoder OfflineDataController::makeDecoder() {
    StoreDecoder decoder;
    // The decoder keeps the context alive itself. It also places the context, cast to
    // shared_ptr<ManagedObjectContext>, under the user-info key, because OfflineAction::decode
    // any_casts to exactly that type.
    decoder.context = managedObjectContext();
    decoder.options.userInfo[CodingUserInfoKey::managedObjectContext] =
        std::static_pointer_cast<ManagedObjectContext>(decoder.context);
    return decoder;
}

void OfflineDataController::refresh(const std::shared_ptr<BaseItemDto>& item) {
    // The context is fetched now on the caller's thread, and the refresh runs later on the main
    // queue. The call returns before the refresh happens.
    MainQueue::async([context = managedObjectContext(), item] { context->refresh(item); });
}

void OfflineDataController::refresh(const std::shared_ptr<LocalItem>& localItem) {
    MainQueue::async([context = managedObjectContext(), localItem] { context->refresh(localItem); });
}

void OfflineDataController::refresh(const std::shared_ptr<OfflineAction>& action) {
    MainQueue::async([context = managedObjectContext(), action] { context->refresh(action); });
}

void OfflineDataController::reset() {
    // Unlike refresh, these calls block until the main queue has done the work.
    waiting([&] { managedObjectContext()->reset(); });
}

void OfflineDataController::insert(const std::shared_ptr<BaseItemDto>& item) {
    waiting([&] { managedObjectContext()->insert(item); });
}

void OfflineDataController::insert(const std::shared_ptr<LocalItem>& localItem) {
    waiting([&] { managedObjectContext()->insert(localItem); });
}

void OfflineDataController::insert(const std::shared_ptr<OfflineAction>& action) {
    waiting([&] { managedObjectContext()->insert(action); });
}

// Returns false without saving when the context has no store, logging the caller's message. A save
// that throws is logged and also gives false. Every caller in this file ignores the result.
bool OfflineDataController::saveLogging(std::string_view noStoreMessage) {
    auto context = managedObjectContext();
    if (!context->hasStore()) {
        log(noStoreMessage, logCategory);
        return false;
    }
    try {
        context->save();
        return true;
    } catch (const std::exception& failure) {
        log("Error saving context " + std::string(failure.what()), logCategory);
        return false;
    }
}

void OfflineDataController::saveContext() {
    waiting([&] { saveLogging("Failed to save changes. This NSPersistentStoreCoordinator has no persistent stores."); });
}

void OfflineDataController::perform(std::function<void()> block) {
    // Makes sure the store has been opened, or its failure recorded, before the block is queued,
    // so the block finds the context already built.
    managedObjectContext();
    MainQueue::async(std::move(block));
}

void OfflineDataController::performAndWait(const std::function<void()>& block) {
    managedObjectContext();
    MainQueue::sync(block);
}

// The action is inserted into the context only. Nothing here saves it; saveContext writes pending
// changes.
std::shared_ptr<OfflineAction> OfflineDataController::newOfflineAction() {
    return waiting([&] {
        auto action = std::make_shared<OfflineAction>();
        managedObjectContext()->insert(action);
        return action;
    });
}

std::vector<std::shared_ptr<OfflineAction>> OfflineDataController::getOfflineActions(std::optional<MessageError>* error) {
    return waiting([&]() -> std::vector<std::shared_ptr<OfflineAction>> {
        try {
            // nullopt asks the context for actions of every server. The overload below passes one
            // server id.
            return managedObjectContext()->fetchOfflineActions(std::nullopt);
        } catch (const std::exception& failure) {
            report(error, failure);
            return {};
        }
    });
}

std::vector<std::shared_ptr<OfflineAction>> OfflineDataController::getOfflineActions(const std::string& serverId,
                                                                                     std::optional<MessageError>* error) {
    return waiting([&]() -> std::vector<std::shared_ptr<OfflineAction>> {
        try {
            return managedObjectContext()->fetchOfflineActions(serverId);
        } catch (const std::exception& failure) {
            report(error, failure);
            return {};
        }
    });
}

void OfflineDataController::deleteOfflineActions(const std::vector<std::shared_ptr<OfflineAction>>& actions) {
    waiting([&] {
        auto context = managedObjectContext();
        // The deletions and the save happen in the same main-queue turn. With no store, only the
        // message is logged and the deletions are not written.
        for (const auto& action : actions)
            context->deleteObject(action);
        saveLogging("Failed to deleteOfflineActions. This NSPersistentStoreCoordinator has no persistent stores.");
    });
}

std::shared_ptr<LocalItem> OfflineDataController::newLocalItem() {
    return waiting([&] {
        auto localItem = std::make_shared<LocalItem>();
        managedObjectContext()->insert(localItem);
        return localItem;
    });
}

// Fetches with a limit of 1. Any fetch error becomes nullptr, so a failed lookup looks the same as
// a missing record.
std::shared_ptr<LocalItem> OfflineDataController::firstLocalItem(const LocalItemQuery& query) {
    return waiting([&]() -> std::shared_ptr<LocalItem> {
        try {
            auto found = managedObjectContext()->fetch(query, 1);
            return found.empty() ? nullptr : found.front();
        } catch (const std::exception&) {
            return nullptr;
        }
    });
}

namespace {

// Errors are swallowed: callers get an empty list both for no match and for a failed fetch.
std::vector<std::shared_ptr<LocalItem>> fetchAll(OfflineStoreContext& context, const LocalItemQuery& query) {
    try {
        return context.fetch(query);
    } catch (const std::exception&) {
        return {};
    }
}

// The predicate captures copies of both ids, so the query stays valid after the arguments are
// gone.
LocalItemQuery byServerAndId(const std::string& serverId, const std::string& itemId) {
    return {R"(l."serverId" = ? AND l."itemId" = ?)",
            {serverId, itemId},
            [serverId, itemId](const LocalItem& l) { return l.serverId() == serverId && l.itemId() == itemId; }};
}

} // namespace

bool OfflineDataController::hasLocalItem(const std::string& serverId, const std::string& itemId) {
    return firstLocalItem(byServerAndId(serverId, itemId)) != nullptr;
}

std::vector<std::shared_ptr<LocalItem>> OfflineDataController::getDownloadedItems(const std::string& serverId) {
    LocalItemQuery query{R"(l."serverId" = ? AND l."status" IN (?, ?))",
                         {serverId, completed, completedWithError},
                         [serverId](const LocalItem& l) { return l.serverId() == serverId && isDownloaded(l.status()); }};
    return waiting([&] { return fetchAll(*managedObjectContext(), query); });
}

std::vector<std::shared_ptr<LocalItem>> OfflineDataController::getLocalItemsByIds(const std::string& serverId,
                                                                                  const std::vector<std::string>& ids) {
    // The predicate captures ids by reference. That holds only because the query is used within
    // this call, by the synchronous waiting below.
    LocalItemQuery query{std::string(R"(l."serverId" = ? AND l."itemId")") + inList,
                         {serverId, boundList(ids)},
                         [serverId, &ids](const LocalItem& l) {
                             return l.serverId() == serverId && std::find(ids.begin(), ids.end(), l.itemId()) != ids.end();
                         }};
    // The fetch order is then replaced by the order of ids. For example, ids {"b","a"} give
    // positions b=0 and a=1, so a fetched [a, b] comes back as [b, a].
    auto found = waiting([&] { return fetchAll(*managedObjectContext(), query); });
    std::unordered_map<std::string, std::size_t> position;
    // If ids repeats a value, its last index wins.
    for (std::size_t i = 0; i < ids.size(); ++i)
        position[ids[i]] = i;
    std::vector<std::pair<std::size_t, std::shared_ptr<LocalItem>>> keyed;
    // The item ids are read on the main queue, where the records are used.
    waiting([&] {
        for (auto& localItem : found) {
            auto at = position.find(localItem->itemId());
            // A record whose id is not in the map sorts at position 0, with the first id.
            keyed.emplace_back(at == position.end() ? 0 : at->second, std::move(localItem));
        }
    });
    // A stable sort keeps the fetch order among records that share a position.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::shared_ptr<LocalItem>> ordered;
    for (auto& [at, localItem] : keyed)
        ordered.push_back(std::move(localItem));
    return ordered;
}

std::vector<std::shared_ptr<LocalItem>>
OfflineDataController::getDownloadedItemsByTypes(const std::string& serverId, const std::vector<std::string>& types) {
    // Filters on the item's type through the `i` alias, alongside the LocalItem conditions. The
    // predicate also requires the record to have an item.
    LocalItemQuery query{std::string(R"(l."serverId" = ? AND i."type")") + inList + R"( AND l."status" IN (?, ?))",
                         {serverId, boundList(types), completed, completedWithError},
                         [serverId, &types](const LocalItem& l) {
                             return l.serverId() == serverId && isDownloaded(l.status()) &&
                                    itemMatches(l, [&](const BaseItemDto& item) {
                                        return item.Type && std::find(types.begin(), types.end(), *item.Type) != types.end();
                                    });
                         },
                         true};
    return waiting([&] { return fetchAll(*managedObjectContext(), query); });
}

std::vector<std::string> OfflineDataController::getItemTypes(const std::string& serverId) {
    return waiting([&] {
        std::vector<std::string> types;
        try {
            // Only text values are kept, so a NULL type is skipped. Any error yields an empty list
            // and is not reported.
            for (auto& value : managedObjectContext()->fetchSavedValues(
                     R"(SELECT DISTINCT "type" FROM "BaseItemDto" WHERE "serverId" = ?)", {serverId}))
                if (auto* type = std::get_if<std::string>(&value))
                    types.push_back(std::move(*type));
        } catch (const std::exception&) {
            types.clear();
        }
        return types;
    });
}

std::shared_ptr<LocalItem> OfflineDataController::getDownloadedItem(const std::string& serverId, const std::string& itemId) {
    // Same lookup as getLocalItem, further limited to the two downloaded statuses.
    return firstLocalItem({R"(l."serverId" = ? AND l."itemId" = ? AND l."status" IN (?, ?))",
                           {serverId, itemId, completed, completedWithError},
                           [serverId, itemId](const LocalItem& l) {
                               return l.serverId() == serverId && l.itemId() == itemId && isDownloaded(l.status());
                           }});
}

std::shared_ptr<LocalItem> OfflineDataController::getLocalItem(const std::string& serverId, const std::string& itemId) {
    return firstLocalItem(byServerAndId(serverId, itemId));
}

std::shared_ptr<LocalItem> OfflineDataController::getLocalItemForPath(const std::string& localPath) {
    return firstLocalItem({R"(l."localPath" = ?)", {localPath},
                           [localPath](const LocalItem& l) { return l.localPath() == localPath; }});
}

std::optional<SyncJobStatus> OfflineDataController::getItemStatus(const std::string& itemId, const std::string& serverId,
                                                                 std::optional<MessageError>* error) {
    return waiting([&]() -> std::optional<SyncJobStatus> {
        try {
            auto values = managedObjectContext()->fetchSavedValues(
                R"(SELECT "status" FROM "LocalItem" WHERE "itemId" = ? AND "serverId" = ? LIMIT 1)", {itemId, serverId});
            // No row means no status. This is not an error and leaves *error untouched.
            if (values.empty())
                return std::nullopt;
            const auto* status = std::get_if<std::int64_t>(&values.front());
            // A non-integer or out-of-range value counts as unknown instead of wrapping. For
            // example, 40000 would cast to -25536 but here gives nullopt.
            if (!status || *status < INT16_MIN || *status > INT16_MAX)
                return std::nullopt;
            return syncJobStatusFromRawValue(static_cast<std::int16_t>(*status));
        } catch (const std::exception& failure) {
            report(error, failure);
            return std::nullopt;
        }
    });
}

std::vector<std::string> OfflineDataController::getItemIds(const std::string& serverId,
                                                           const std::vector<SyncJobStatus>& statuses,
                                                           std::optional<MessageError>* error) {
    return waiting([&] {
        std::vector<std::string> ids;
        try {
            // Only rows with a local path are listed. An empty statuses list binds "[]" and yields
            // no ids.
            for (auto& value : managedObjectContext()->fetchSavedValues(
                     std::string(R"(SELECT "itemId" FROM "LocalItem" WHERE "serverId" = ? AND "status")") + inList +
                         R"( AND "localPath" IS NOT NULL)",
                     {serverId, boundList(rawValues(statuses))}))
                if (auto* id = std::get_if<std::string>(&value))
                    ids.push_back(std::move(*id));
        } catch (const std::exception& failure) {
            report(error, failure);
            ids.clear();
        }
        return ids;
    });
}

std::vector<std::shared_ptr<LocalItem>>
OfflineDataController::getLocalItemsByStatus(const std::string& serverId, const std::vector<SyncJobStatus>& statuses) {
    LocalItemQuery query{std::string(R"(l."serverId" = ? AND l."status")") + inList,
                         {serverId, boundList(rawValues(statuses))},
                         [serverId, &statuses](const LocalItem& l) {
                             return l.serverId() == serverId && contains(statuses, l.status());
                         }};
    return waiting([&] { return fetchAll(*managedObjectContext(), query); });
}

bool OfflineDataController::hasChildren(const std::string& serverId, const std::string& itemId) {
    // A child is any item of the server whose parent, season, series or album id equals itemId.
    // The same id is bound four times, once per placeholder.
    LocalItemQuery query{
        R"(l."serverId" = ? AND (i."parentId" = ? OR i."seasonId" = ? OR i."seriesId" = ? OR i."albumId" = ?))",
        {serverId, itemId, itemId, itemId, itemId},
        [serverId, itemId](const LocalItem& l) {
            return l.serverId() == serverId && itemMatches(l, [&](const BaseItemDto& item) {
                       return item.ParentId == itemId || item.SeasonId == itemId || item.SeriesId == itemId ||
                              item.AlbumId == itemId;
                   });
        },
        true};
    return waiting([&] {
        try {
            // Unlike the other helpers, fetch errors become a MessageError thrown to the caller
            // instead of a default result.
            return !managedObjectContext()->fetch(query, 1).empty();
        } catch (const std::exception& failure) {
            throw MessageError(failure.what());
        }
    });
}

void OfflineDataController::deleteEmptyContainers(const std::string& serverId) {
    LocalItemQuery folders{R"(l."serverId" = ? AND i."isFolder" = 1)",
                           {serverId},
                           [serverId](const LocalItem& l) {
                               return l.serverId() == serverId &&
                                      itemMatches(l, [](const BaseItemDto& item) { return item.IsFolder; });
                           },
                           true};
    waiting([&] {
        auto context = managedObjectContext();
        std::vector<std::shared_ptr<LocalItem>> found;
        try {
            // If the folder fetch fails, nothing is deleted and nothing is logged.
            found = context->fetch(folders);
        } catch (const std::exception&) {
            return;
        }
        for (const auto& folder : found) {
            try {
                // hasChildren runs its own waiting from inside this main-queue work. Its errors
                // are logged and that folder is kept.
                if (hasChildren(serverId, folder->itemId()))
                    continue;
            } catch (const std::exception& failure) {
                log("Error finding empty container item " + std::string(failure.what()), logCategory);
                continue;
            }
            // The name for the log comes from the folder's item when it has a Name, otherwise from
            // the local item id.
            const auto& item = folder->item();
            // Deleted from the context only. No save is called here, unlike deleteOfflineActions.
            context->deleteObject(folder);
            log("deleting empty container item " + (item && item->Name ? *item->Name : folder->itemId()), logCategory);
        }
    });
}

std::shared_ptr<LocalItem> OfflineDataController::deleteLocalItem(const std::string& serverId, const std::string& itemId) {
    // The lookup and the deletion share one main-queue turn. The container cleanup then runs as a
    // separate waiting call after it.
    auto deleted = waiting([&] {
        auto found = firstLocalItem(byServerAndId(serverId, itemId));
        if (found)
            managedObjectContext()->deleteObject(found);
        return found;
    });
    deleteEmptyContainers(serverId);
    // Returns the deleted record, or null when none matched or the lookup failed.
    return deleted;
}

void OfflineDataController::deleteObject(const std::shared_ptr<BaseItemDto>& item) {
    // These overloads delete from the context without saving.
    waiting([&] { managedObjectContext()->deleteObject(item); });
}

void OfflineDataController::deleteObject(const std::shared_ptr<LocalItem>& localItem) {
    waiting([&] { managedObjectContext()->deleteObject(localItem); });
}

void OfflineDataController::deleteObject(const std::shared_ptr<OfflineAction>& action) {
    waiting([&] { managedObjectContext()->deleteObject(action); });
}

std::vector<std::shared_ptr<LocalItem>> OfflineDataController::fetch(const FetchRequest<LocalItem>& request) {
    // Unlike the query helpers above, these fetch overloads catch nothing; any error raised by the
    // context's fetch is not handled here.
    return waiting([&] { return managedObjectContext()->fetch(request); });
}

std::vector<std::shared_ptr<OfflineAction>> OfflineDataController::fetch(const FetchRequest<OfflineAction>& request) {
    return waiting([&] { return managedObjectContext()->fetch(request); });
}

std::vector<std::shared_ptr<BaseItemDto>> OfflineDataController::fetch(const FetchRequest<BaseItemDto>& request) {
    return waiting([&] { return managedObjectContext()->fetch(request); });
}

} // namespace quro
