// One offline-sync pass against one server: brings the offline store and the downloaded files
// under Documents in line with the sync jobs the server keeps for this device.
//
//     auto pass = MediaSync::make();
//     pass->run(apiClient);        // on "AppSync"; returns when the pass has ended
//
// A pass, in order: rows whose media file has gone are dropped (`checkLocalFileExistence`); rows
// left Queued or Transferring are settled (`processDownloadStatus`); this server's offline
// playback reports are sent (`reportOfflineActions`); the ready sync job items are stored Queued
// and downloaded with their artwork, external subtitles and parent items (`getNewMedia`); the
// server is told which items the device holds and the items it no longer wants are deleted with
// their files (`syncData`, `afterSyncData`). Media downloads go on after `run` returns; each one
// ends in `downloadFinished`, which marks its row Completed (and tells the server) or Failed.
//
// Status of a row (`LocalItem::status`) as the pass moves it:
//   (none) -> Queued           a ready item not yet stored
//   Queued -> Transferring     its download was handed to the download manager
//   any -> Completed / Failed  the download manager reports success / failure for its path
//   Queued, Transferring -> Completed   its media file is present (or it is a folder without path)
//   Queued, Transferring -> Failed      no file and no download known for its path
//   Queued, Transferring, no path, not a folder -> deleted
//   Converting, ReadyToTransfer, CompletedWithError, Failed -> Failed   listed as ready again
//   Completed, CompletedWithError, Failed -> deleted   not a folder and its media file is missing
//                                  (never while Documents itself is missing or unreadable: that
//                                  step is then skipped with a log line)
//   any -> deleted with its files   the server lists it in ItemIdsToRemove
//   (none) -> Completed, no path    a series, season, album or parent item not yet stored
//   (none) -> Completed            `reportNewMedia`
//
// Safety: ids and names from the server reach file paths only through LocalAssetManager (confined
// under Documents); existence tests resolve stored paths through the confining resolver. A sync job
// item whose SyncJobItemId does not fit 32 bits, or whose item has no id or names another server,
// is refused with a log line and not stored.
//
// Offline playback reports: only the actions recorded for this server are sent, and they are
// deleted only once the server accepted them (2xx); the pass waits for that answer.
//
// Threads: `run` blocks its thread and must not be called on the main thread (every store block
// runs there; a call on the main thread is refused with a log line). Store reads and writes happen
// in `OfflineDataController::performAndWait` blocks. API client completions arrive on its session
// queue, download outcomes on the download manager's session queues. `reportNewMedia` returns at
// once. Every log line goes to category "MediaSync" (one line of `downloadFinished` to
// "DownloadManager"); texts for the user go to `alertText`.
//
// Lifetime: made with `make` (shared); the callbacks of its requests and downloads keep it alive
// until they have run. The store and download manager given must outlive those callbacks.
#pragma once

#include "QuroKitModel/BaseItemDto.h"
#include "QuroKitModel/ImageType.h"
#include "QuroKitModel/ItemFileInfo.h"
#include "QuroKitModel/LocalItem.h"
#include "QuroKitModel/MediaSourceInfo.h"
#include "QuroKitModel/OfflineDataController.h"
#include "QuroKitModel/SyncDataResponse.h"
#include "QuroKitModel/SyncJobItem.h"
#include "connection/ApiClient.h"
#include "connection/FileSystem.h"
#include "sync/CompletionGroup.h"
#include "sync/DownloadManager.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quro {

class MediaSync : public std::enable_shared_from_this<MediaSync> {
public:
    /// Where the texts meant for the user go.
    using AlertText = std::function<void(const std::string& text)>;

    struct Services {
        /// Null: `OfflineDataController::shared()`.
        OfflineDataController* dataController = nullptr;
        /// Null: `DownloadManager::sharedInstance()`.
        DownloadManager* downloadManager = nullptr;
        /// Empty: the host's `alertText` (`MyMainViewController::sharedInstance()`).
        AlertText alertText;
    };

    /// A pass on the shared store, the shared download manager and the host, or on `services`.
    static std::shared_ptr<MediaSync> make();
    static std::shared_ptr<MediaSync> make(Services services);

    MediaSync(const MediaSync&) = delete;
    MediaSync& operator=(const MediaSync&) = delete;

    /// Runs one whole pass against the server of `apiClient` (whose address is known) and returns
    /// when it has ended. Blocks its thread; never call it on the main thread or on a queue that
    /// the API client's or the download manager's callbacks need.
    void run(const std::shared_ptr<ApiClient>& apiClient);

    /// Registers `item`, whose media file the device already holds at `localPath` (relative to
    /// Documents), as a downloaded item of the server: asks the server for a sync job of the item,
    /// stores the row Completed, fetches its artwork and parent items, then runs `syncData`.
    /// Returns at once; the row's sync job item id is that of the first job item of the new job
    /// (0 when it has none or it does not fit 32 bits).
    void reportNewMedia(const std::shared_ptr<ApiClient>& apiClient, const std::shared_ptr<BaseItemDto>& item,
                        const std::string& localPath);

    /// The group a pass waits on; entered when the server exchange starts and left once it ends.
    const CompletionGroup& group() const { return group_; }

private:
    explicit MediaSync(Services services);

    // The pass.
    void checkLocalFileExistence(const ApiClient& apiClient);
    void processDownloadStatus(ApiClient& apiClient);
    void reportOfflineActions(ApiClient& apiClient);
    void getNewMedia(const std::shared_ptr<ApiClient>& apiClient, const std::optional<std::vector<SyncJobItem>>& items,
                     const std::optional<MessageError>& error);
    std::shared_ptr<LocalItem> getLibraryItem(const std::shared_ptr<BaseItemDto>& item, const ApiClient& apiClient,
                                              std::int32_t syncJobItemId,
                                              const std::optional<std::string>& originalFileName,
                                              const std::optional<std::string>& localPath);
    void syncData(const std::shared_ptr<ApiClient>& apiClient);
    void afterSyncData(const ApiClient& apiClient, const SyncDataResponse& response);

    // The files of one item.
    void downloadItem(const std::shared_ptr<ApiClient>& apiClient, const SyncJobItem& syncJobItem,
                      const std::shared_ptr<LocalItem>& localItem);
    void downloadFinished(const std::shared_ptr<ApiClient>& apiClient, bool success, const std::optional<std::string>& path);
    void getImages(const std::shared_ptr<ApiClient>& apiClient, const std::shared_ptr<LocalItem>& localItem);
    void downloadImage(ApiClient& apiClient, const std::string& itemId, const std::string& tag, ImageType type);
    void getSubtitles(const std::shared_ptr<ApiClient>& apiClient, const SyncJobItem& syncJobItem,
                      const std::shared_ptr<LocalItem>& localItem);
    void downloadSubtitles(ApiClient& apiClient, const ItemFileInfo& file, const SyncJobItem& syncJobItem,
                           const std::shared_ptr<LocalItem>& localItem, MediaSourceInfo& mediaSource);
    void getParentItems(const std::shared_ptr<ApiClient>& apiClient, const BaseItemDto& item);
    void getParentItem(const std::shared_ptr<ApiClient>& apiClient, const std::string& id);

    /// Whether a regular file lies at the Documents-relative `localPath` (a leading "/" names
    /// Documents); false for a path that would leave Documents.
    bool fileExistsAt(std::string_view localPath) const;
    /// The sync job item id as the store keeps it, or none (logged) when it does not fit.
    static std::optional<std::int32_t> storableSyncJobItemId(std::int64_t syncJobItemId);
    void alert(const std::string& text) const;

    CompletionGroup group_;
    OfflineDataController& dataController;
    DownloadManager& downloadManager;
    const FileSystem fileManager{};
    const AlertText alertText_;
};

} // namespace quro
