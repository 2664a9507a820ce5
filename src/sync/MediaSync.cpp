// The pass itself; the files of one item are in MediaSyncItemFiles.cpp.
#include "sync/MediaSync.h"

#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/PathResolver.h"
#include "sync/LocalAssetManager.h"
#include "webhost/MyMainViewController.h"

#include <limits>

namespace quro {

namespace {

constexpr std::string_view kCategory = "MediaSync";

// With no error this gives an empty string, so the caller's message ends with its fixed prefix
// alone.
std::string describe(const std::optional<MessageError>& error) { return error ? error->errorDescription() : std::string(); }

/// Runs one step so that nothing it throws can leave the pass waiting for ever.
template <class Step> void guarded(std::string_view name, Step&& step) {
    // Only std::exception and its subclasses are caught and logged; anything else still escapes.
    // In run this lets a throwing step be skipped while later steps, including the one that leaves
    // group_, still run.
    try {
        step();
    } catch (const std::exception& failure) {
        log(std::string(name) + " failed: " + failure.what(), kCategory);
    }
}

} // namespace

// Same as make with empty Services: the shared store, the shared download manager and the host's
// alert.
std::shared_ptr<MediaSync> MediaSync::make() { return make(Services{}); }

std::shared_ptr<MediaSync> MediaSync::make(Services services) {
    // The constructor is private, so the shared_ptr is built from new. It must be shared because
    // request and download callbacks capture shared_from_this().
    return std::shared_ptr<MediaSync>(new MediaSync(std::move(services)));
}

// Each null service falls back to its shared instance. The references are bound once here, so the
// chosen store and manager serve every call for the whole life of the object.
MediaSync::MediaSync(Services services)
    : dataController(services.dataController ? *services.dataController : OfflineDataController::shared()),
      downloadManager(services.downloadManager ? *services.downloadManager : DownloadManager::sharedInstance()),
      alertText_(services.alertText ? std::move(services.alertText) : AlertText([](const std::string& text) {
          MyMainViewController::sharedInstance().alertText(text);
      })) {}

void MediaSync::alert(const std::string& text) const { alertText_(text); }

// Strips every leading slash, so "///x.mp4" and "x.mp4" test the same Documents-relative file. A
// path that is empty or made only of slashes gives false instead of testing Documents itself.
bool MediaSync::fileExistsAt(std::string_view localPath) const {
    while (!localPath.empty() && localPath.front() == '/')
        localPath.remove_prefix(1);
    if (localPath.empty())
        return false;
    return fileManager.fileExists(localPath);
}

std::optional<std::int32_t> MediaSync::storableSyncJobItemId(std::int64_t syncJobItemId) {
    // The range test is done in 64 bits before the cast, so 2147483648 (2^31) is refused instead
    // of wrapping to a negative id.
    if (syncJobItemId < std::numeric_limits<std::int32_t>::min() || syncJobItemId > std::numeric_limits<std::int32_t>::max()) {
        log("Refusing sync job item " + std::to_string(syncJobItemId) + ": its id does not fit the store", kCategory);
        return std::nullopt;
    }
    return static_cast<std::int32_t>(syncJobItemId);
}

// The three local steps run in order, each guarded so that a throw only skips that step. The group
// is then entered once, and the ready-items callback runs getNewMedia and then syncData. Each way
// out of syncData leaves the group, which ends the wait.
void MediaSync::run(const std::shared_ptr<ApiClient>& apiClient) {
    if (platform::MainQueue::isMainThread()) {
        // Every store block runs on the main thread, so waiting here would never end.
        log("MediaSync run refused on the main thread", kCategory);
        return;
    }
    // Returns before the group is entered, so nothing is left waiting.
    if (!apiClient)
        return;
    log("Begin MediaSync...", kCategory);
    log("Begin checkLocalFileExistence", kCategory);
    guarded("checkLocalFileExistence", [&] { checkLocalFileExistence(*apiClient); });
    log("Begin processDownloadStatus", kCategory);
    guarded("processDownloadStatus", [&] { processDownloadStatus(*apiClient); });
    log("Begin reportOfflineActions", kCategory);
    guarded("reportOfflineActions", [&] { reportOfflineActions(*apiClient); });
    log("Begin getNewMedia", kCategory);
    // Entered before the request is sent, so the wait below cannot end before the callback has
    // run.
    group_.enter();
    // The callback captures self and apiClient, which keeps both alive until the exchange ends
    // even if the caller drops them.
    apiClient->getReadySyncItems([self = shared_from_this(), apiClient](std::optional<std::vector<SyncJobItem>> items,
                                                                         std::optional<MessageError> error) {
        guarded("getNewMedia", [&] { self->getNewMedia(apiClient, items, error); });
        // Runs even when getNewMedia failed or threw, because syncData's paths are the ones that
        // leave group_.
        self->syncData(apiClient);
    });
    // Returns once group_ is left. Media downloads started by getNewMedia may still be running and
    // end later in downloadFinished.
    group_.wait();
}

void MediaSync::checkLocalFileExistence(const ApiClient& apiClient) {
    // Without Documents every file looks missing, and the step would drop every finished row.
    if (!FileSystem::isDocumentsFolderReadable()) {
        log("checkLocalFileExistence skipped: the Documents folder is missing or unreadable", kCategory);
        return;
    }
    const auto serverId = apiClient.serverId();
    // Reads, deletes and the one save all happen inside a single store block, so the rows stay
    // valid while the loop walks them.
    dataController.performAndWait([&] {
        const auto rows = dataController.getLocalItemsByStatus(
            serverId, {SyncJobStatus::Completed, SyncJobStatus::CompletedWithError, SyncJobStatus::Failed});
        for (const auto& localItem : rows) {
            const auto& path = localItem->localPath();
            const bool isFolder = localItem->item() && localItem->item()->IsFolder;
            // A row is kept when it has no path or is a folder (neither has a media file to test),
            // and also when its file is present.
            if (!path || isFolder || fileExistsAt(*path))
                continue;
            log("File missing at path " + *path + ". Removing item...", kCategory);
            dataController.deleteObject(localItem);
        }
        // Saves once after the loop, even when nothing was deleted.
        dataController.saveContext();
    });
}

void MediaSync::processDownloadStatus(ApiClient& apiClient) {
    const auto serverId = apiClient.serverId();
    // Only Queued and Transferring rows are settled. A present file means Completed. No file and
    // no queued download means Failed. A download still queued is re-identified. A folder without
    // a path means Completed. A non-folder without a path is deleted.
    dataController.performAndWait([&] {
        const auto rows = dataController.getLocalItemsByStatus(serverId, {SyncJobStatus::Queued, SyncJobStatus::Transferring});
        for (const auto& localItem : rows) {
            const auto item = localItem->item();
            if (const auto path = localItem->localPath()) {
                if (fileExistsAt(*path)) {
                    log("processDownloadStatus: reportSyncJobItemTransferred called for " + *path, kCategory);
                    // The server is told the item arrived before the row is marked Completed, as
                    // downloadFinished does for a download that ends during the pass.
                    apiClient.reportSyncJobItemTransferred(localItem->syncJobItemId());
                    localItem->setStatus(SyncJobStatus::Completed);
                } else if (!downloadManager.isDownloadInQueueForLocalPath(*path)) {
                    log("processDownloadStatus: File doesn't exist and download no longer in queue. Setting item as failed for " +
                            *path,
                        kCategory);
                    localItem->setStatus(SyncJobStatus::Failed);
                } else {
                    // Found running after a restart, the manager knows its path but not its item.
                    downloadManager.itemStates().identify(serverId, localItem->itemId(), *path);
                }
            } else if (item && item->IsFolder) {
                localItem->setStatus(SyncJobStatus::Completed);
            } else {
                log("processDownloadStatus: Failed to get path for Queued item. Deleting...", kCategory);
                // The name is read before deleteObject, so the alert can still name the item after
                // its row is gone. An item with no Name gives an empty name.
                const auto name = item ? item->Name.value_or("") : std::string();
                dataController.deleteObject(localItem);
                alert("processDownloadStatus: Failed to get path for Queued item. Deleting " + name);
            }
        }
        // One save covers every status change and deletion made in the loop.
        dataController.saveContext();
    });
    // Each pass is a chance for downloads waiting out an outage.
    downloadManager.retryWaitingDownloads();
}

void MediaSync::reportOfflineActions(ApiClient& apiClient) {
    std::optional<MessageError> error;
    std::vector<std::shared_ptr<OfflineAction>> actions;
    // The read happens in a store block. On error the actions stay in the store untouched, and the
    // step logs and alerts.
    dataController.performAndWait([&] { actions = dataController.getOfflineActions(apiClient.serverId(), &error); });
    if (error) {
        const auto text = "Error in reportOfflineActions: " + error->errorDescription();
        log(text, kCategory);
        alert(text);
        return;
    }
    // What another user of this server played waits for that user's own sign-in: sent now, it
    // would go under this user's token.
    const auto user = apiClient.userId();
    // An action with no userId is kept and goes under this user's token. One recorded for a
    // different user is removed from this batch only, not from the store.
    std::erase_if(actions, [&](const auto& action) { return action->userId() && action->userId() != user; });
    if (actions.empty())
        return;
    // Kept only while the server could not answer; waiting keeps the records valid until then
    // (the pass resets the store's context at its end).
    CompletionGroup answered;
    // Holds the delivery and HTTP status written by the callback. It is read only after wait()
    // returns, and the callback writes it before calling leave().
    auto outcome = std::make_shared<std::pair<ApiClient::Delivery, int>>(ApiClient::Delivery::Unanswered, 0);
    answered.enter();
    apiClient.reportOfflineActions(actions, [&answered, outcome](ApiClient::Delivery delivery, int status) {
        *outcome = {delivery, status};
        answered.leave();
    });
    // Blocks this thread until the callback has run. The batch is then deleted or kept according
    // to its answer.
    answered.wait();
    const auto count = std::to_string(actions.size());
    // Accepted and Refused both delete the whole batch; only Unanswered keeps it. For example,
    // Refused with status 400 and 3 actions logs "refused with status 400, 3 action(s) dropped"
    // and deletes all three.
    switch (outcome->first) {
    case ApiClient::Delivery::Accepted:
        dataController.deleteOfflineActions(actions);
        break;
    case ApiClient::Delivery::Refused:
        // The server answered and will answer the same again: sending them on every pass helps no one.
        log("reportOfflineActions: refused with status " + std::to_string(outcome->second) + ", " + count +
                " action(s) dropped",
            kCategory);
        dataController.deleteOfflineActions(actions);
        break;
    case ApiClient::Delivery::Unanswered:
        log("reportOfflineActions: no answer, " + count + " action(s) kept for the next pass", kCategory);
        break;
    }
}

void MediaSync::getNewMedia(const std::shared_ptr<ApiClient>& apiClient, const std::optional<std::vector<SyncJobItem>>& items,
                            const std::optional<MessageError>& error) {
    const auto serverId = apiClient->serverId();
    dataController.performAndWait([&] {
        // No item list means the request failed: the step logs and alerts with the error's
        // description and stores nothing.
        if (!items) {
            const auto text = "Error fetching ready sync items " + describe(error);
            log(text, kCategory);
            alert(text);
            return;
        }
        log("getReadySyncItems returned " + std::to_string(items->size()) + " items", kCategory);
        for (const auto& syncJobItem : *items) {
            log("Begin getNewItem", kCategory);
            // An id that does not fit 32 bits skips the item; storableSyncJobItemId has already
            // logged it.
            const auto syncJobItemId = storableSyncJobItemId(syncJobItem.SyncJobItemId);
            if (!syncJobItemId)
                continue;
            const auto& item = syncJobItem.Item;
            // The item must be present, have an id and name the same server as the client.
            // Otherwise it is skipped, so no row is filed under another server.
            if (!item || item->Id.empty() || item->ServerId != serverId) {
                log("Refusing sync job item " + std::to_string(syncJobItem.SyncJobItemId) +
                        ": its item has no id or belongs to another server",
                    kCategory);
                continue;
            }
            // getLibraryItem gives null for an item that already has a row, so only newly stored
            // rows are downloaded. Saving after each item keeps that item's Transferring status
            // even if a later item throws.
            if (auto localItem = getLibraryItem(item, *apiClient, *syncJobItemId, syncJobItem.OriginalFileName, std::nullopt)) {
                downloadItem(apiClient, syncJobItem, localItem);
                dataController.saveContext();
            }
        }
    });
}

std::shared_ptr<LocalItem> MediaSync::getLibraryItem(const std::shared_ptr<BaseItemDto>& item, const ApiClient& apiClient,
                                                     std::int32_t syncJobItemId,
                                                     const std::optional<std::string>& originalFileName,
                                                     const std::optional<std::string>& localPath) {
    std::optional<MessageError> statusError;
    // A failed status read is treated as no status at all, so the row test below decides.
    auto status = dataController.getItemStatus(item->id(), item->ServerId, &statusError);
    if (statusError)
        status.reset();
    // An item already Queued, Transferring or Completed is left as it is and not downloaded again.
    if (status && (*status == SyncJobStatus::Queued || *status == SyncJobStatus::Transferring ||
                   *status == SyncJobStatus::Completed)) {
        log("getLibraryItem found existing item", kCategory);
        return nullptr;
    }
    const auto serverId = apiClient.serverId();
    // Any other existing row (no status, Converting, ReadyToTransfer, CompletedWithError, Failed)
    // is set to Failed and not queued again.
    if (dataController.hasLocalItem(serverId, item->id())) {
        log("Error: getLibraryItem LocalItem exists but has unknown status. Setting item " + item->id() + " to Failed.",
            kCategory);
        if (auto existing = dataController.getLocalItem(serverId, item->id()))
            existing->setStatus(SyncJobStatus::Failed);
        dataController.saveContext();
        return nullptr;
    }

    // Two items whose names sanitise alike would share one file, and deleting either would delete both.
    const auto isTakenByAnotherItem = [&](const std::string& candidate) {
        const auto holder = dataController.getLocalItemForPath(candidate);
        return holder && (holder->itemId() != item->id() || holder->serverId() != serverId);
    };
    // A given localPath is used as it is (reportNewMedia passes one). Otherwise LocalAssetManager
    // builds the path, steering clear of paths taken by other items.
    const auto path = localPath ? *localPath : LocalAssetManager::getLocalFilePath(*item, originalFileName, isTakenByAnotherItem);
    if (item->MediaSources)
        for (const auto& source : *item->MediaSources) {
            if (!source)
                continue;
            // Every media source is pointed at the local file. Its non-external subtitle streams
            // are switched to Embed delivery, since they travel inside that file.
            source->setPath(path);
            for (const auto& stream : source->MediaStreams())
                if (stream && stream->getStreamType() == static_cast<int>(MediaStreamType::Subtitle) && !stream->isExternal())
                    stream->setDeliveryMethod(SubtitleDeliveryMethod::Embed);
        }

    // The item is inserted before the row that refers to it. The row starts Queued with the chosen
    // path and is saved before it is returned.
    dataController.insert(item);
    auto localItem = dataController.newLocalItem();
    localItem->setItemId(item->id());
    localItem->setItem(item);
    localItem->setServerId(item->ServerId);
    localItem->setSyncJobItemId(syncJobItemId);
    localItem->setStatus(SyncJobStatus::Queued);
    localItem->setLocalPath(path);
    dataController.saveContext();
    return localItem;
}

void MediaSync::syncData(const std::shared_ptr<ApiClient>& apiClient) {
    log("Begin syncData", kCategory);
    std::optional<MessageError> error;
    std::vector<std::string> ids;
    // If the read throws, error stays empty and ids stays empty, so the server exchange below
    // still runs and the group is still left.
    guarded("syncData", [&] {
        ids = dataController.getItemIds(apiClient->serverId(),
                                        {SyncJobStatus::Completed, SyncJobStatus::CompletedWithError, SyncJobStatus::Failed},
                                        &error);
    });
    if (error) {
        alert("Error in syncData: " + error->errorDescription());
        // Leaves the group without contacting the server, so run returns.
        group_.leave();
        return;
    }
    apiClient->syncData(ids, [self = shared_from_this(), apiClient](std::optional<SyncDataResponse> response,
                                                                    std::optional<MessageError> failure) {
        if (!response) {
            const auto text = "Error fetching SyncData response " + describe(failure);
            log(text, kCategory);
            // The store's context is reset before the group is left, so run returns only after the
            // reset. The user is alerted after that.
            guarded("reset", [&] { self->dataController.reset(); });
            self->group_.leave();
            self->alert(text);
            return;
        }
        // afterSyncData leaves the group when it is done.
        self->afterSyncData(*apiClient, *response);
    });
}

void MediaSync::afterSyncData(const ApiClient& apiClient, const SyncDataResponse& response) {
    log("Begin afterSyncData", kCategory);
    log("afterSyncData: Found " + std::to_string(response.ItemIdsToRemove.size()) + " items(s) to remove", kCategory);
    const auto serverId = apiClient.serverId();
    guarded("afterSyncData", [&] {
        dataController.performAndWait([&] {
            // Each listed id that has a row is deleted, and then its files are deleted using that
            // row. An id with no row is only logged.
            for (const auto& id : response.ItemIdsToRemove) {
                if (auto localItem = dataController.getLocalItem(serverId, id)) {
                    log("Deleting item '" + id + "'...", kCategory);
                    dataController.deleteObject(localItem);
                    LocalAssetManager::deleteLocalFiles(localItem, dataController);
                } else {
                    log("Failed to fetch item " + id + " to delete", kCategory);
                }
            }
            // Empty containers are cleared after the items, so a series or season emptied by this
            // batch goes too.
            dataController.deleteEmptyContainers(serverId);
            dataController.saveContext();
            // The context is reset after the save, so the pass leaves no loaded objects behind.
            dataController.reset();
        });
    });
    // Left outside guarded, so a throw in the block above still lets run return.
    group_.leave();
}

void MediaSync::reportNewMedia(const std::shared_ptr<ApiClient>& apiClient, const std::shared_ptr<BaseItemDto>& item,
                               const std::string& localPath) {
    // Returns before the group is entered, so nothing waits on it.
    if (!apiClient || !item)
        return;
    log("Begin reportNewMedia", kCategory);
    group_.enter();
    apiClient->getSyncJobForDownloadItem(
        *item, [self = shared_from_this(), apiClient, item, localPath](std::optional<SyncJobCreationResult> result) {
            if (result) {
                std::int32_t syncJobItemId = 0;
                if (!result->JobItems.empty())
                    syncJobItemId = storableSyncJobItemId(result->JobItems.front().SyncJobItemId).value_or(0);
                guarded("reportNewMedia", [&] {
                    self->dataController.performAndWait([&] {
                        auto localItem = self->getLibraryItem(item, *apiClient, syncJobItemId, std::nullopt, localPath);
                        // Null when the item already has a row, which is then left as it is and
                        // gets no artwork or parent fetch.
                        if (!localItem)
                            return;
                        // Overrides the Queued status set by getLibraryItem, since the file is
                        // already present. It is saved before the artwork and parent requests
                        // start.
                        localItem->setStatus(SyncJobStatus::Completed);
                        self->dataController.saveContext();
                        self->getImages(apiClient, localItem);
                        // The row's item was set by getLibraryItem just above.
                        self->getParentItems(apiClient, *localItem->item());
                    });
                });
            } else {
                log("Error getting sync job for new media", kCategory);
            }
            // Runs even when no sync job came back, so the server still gets the current list.
            self->syncData(apiClient);
        });
}

} // namespace quro
