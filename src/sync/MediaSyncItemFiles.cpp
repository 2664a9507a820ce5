// What one new sync item needs on the device: its media file, artwork, external subtitles and
// the records of its parent items.
#include "sync/MediaSync.h"

#include "QuroKitModel/ImageOptions.h"
#include "platform/Log.h"
#include "sync/LocalAssetManager.h"

#include <array>
#include <utility>

namespace quro {

namespace {

constexpr std::string_view kCategory = "MediaSync";
// Applies to every image type except Backdrop.
constexpr std::int64_t kImageMaxWidth = 400;

// With no access token the api_key parameter is sent empty.
std::string token(const ApiClient& apiClient) { return apiClient.accessToken().value_or(""); }

} // namespace

void MediaSync::downloadItem(const std::shared_ptr<ApiClient>& apiClient, const SyncJobItem& syncJobItem,
                             const std::shared_ptr<LocalItem>& localItem) {
    // The job item's file URL carries the access token as api_key.
    const auto url = apiClient->getUrl("Sync/JobItems/" + std::to_string(syncJobItem.SyncJobItemId) + "/File",
                                       {{"api_key", token(*apiClient)}});
    // No URL or no path: the function returns early, so the row stays Queued and is not saved
    // here. processDownloadStatus later finds no file and no queued download and sets it Failed.
    if (!url || !localItem->localPath()) {
        log("Error: Failed to get valid download uri for " + syncJobItem.OriginalFileName.value_or("item"), kCategory);
        return;
    }
    // Set to Transferring before the download starts. track records server, item and path, and
    // downloadFinished later finds the row by that path.
    localItem->setStatus(SyncJobStatus::Transferring);
    downloadManager.itemStates().track(apiClient->serverId(), localItem->itemId(), *localItem->localPath());
    downloadManager.startDownloadFromUri(*url, *localItem->localPath(), true,
                                         [self = shared_from_this(), apiClient](bool success, const std::string& path) {
                                             self->downloadFinished(apiClient, success, path);
                                         });
    // Artwork, subtitles and parent records are requested at once, without waiting for the media
    // download.
    getImages(apiClient, localItem);
    getSubtitles(apiClient, syncJobItem, localItem);
    if (localItem->item())
        getParentItems(apiClient, *localItem->item());
}

void MediaSync::downloadFinished(const std::shared_ptr<ApiClient>& apiClient, bool success,
                                 const std::optional<std::string>& path) {
    dataController.performAndWait([&] {
        // The row is found by path alone. A download whose path has no row is logged and leaves
        // the store unchanged.
        const auto localItem = path ? dataController.getLocalItemForPath(*path) : nullptr;
        if (!localItem) {
            log("Callback: unable to retrieve LocalItem for " + path.value_or(""), "DownloadManager");
            return;
        }
        if (success) {
            // On success the server is told and the row becomes Completed. The item's root folder,
            // when it resolves to a file-system path, is excluded from backup.
            apiClient->reportSyncJobItemTransferred(localItem->syncJobItemId());
            localItem->setStatus(SyncJobStatus::Completed);
            if (localItem->item())
                if (const auto root = LocalAssetManager::getRootFolder(*localItem->item()))
                    if (const auto folder = FileSystem::getFileSystemPath(*root))
                        FileSystem::excludeFromBackup(*folder);
        } else {
            localItem->setStatus(SyncJobStatus::Failed);
        }
        // Saved on both outcomes.
        dataController.saveContext();
    });
}

void MediaSync::getImages(const std::shared_ptr<ApiClient>& apiClient, const std::shared_ptr<LocalItem>& localItem) {
    log("Begin getImages", kCategory);
    const auto item = localItem->item();
    if (!item)
        return;
    // The item's own five image kinds. Each is fetched only when it has a tag.
    const std::array<std::pair<std::optional<std::string>, ImageType>, 5> ownImages = {{
        {item->primaryImageTag(), ImageType::Primary},
        {item->logoImageTag(), ImageType::Logo},
        {item->artImageTag(), ImageType::Art},
        {item->bannerImageTag(), ImageType::Banner},
        {item->thumbImageTag(), ImageType::Thumb},
    }};
    for (const auto& [tag, type] : ownImages)
        if (tag)
            downloadImage(*apiClient, item->id(), *tag, type);

    if (item->SeriesId && item->SeriesPrimaryImageTag)
        downloadImage(*apiClient, *item->SeriesId, *item->SeriesPrimaryImageTag, ImageType::Primary);
    // The season's primary tag is not on the item, so the season is fetched first. The callback
    // captures seasonId by value, so it does not depend on item.
    if (item->SeasonId) {
        // A plain decoder: the season is only looked at, never stored.
        apiClient->getItem(apiClient->userId(), *item->SeasonId, json::DecodingOptions{},
                           [self = shared_from_this(), apiClient, seasonId = *item->SeasonId](std::shared_ptr<BaseItemDto> season) {
                               if (!season)
                                   return;
                               if (const auto tag = season->primaryImageTag())
                                   self->downloadImage(*apiClient, seasonId, *tag, ImageType::Primary);
                           });
    }
    // Album and parent images need both an id and a tag, and a pair missing either is skipped.
    if (item->AlbumId && item->AlbumPrimaryImageTag)
        downloadImage(*apiClient, *item->AlbumId, *item->AlbumPrimaryImageTag, ImageType::Primary);
    if (item->ParentThumbItemId && item->ParentThumbImageTag)
        downloadImage(*apiClient, *item->ParentThumbItemId, *item->ParentThumbImageTag, ImageType::Thumb);
    if (item->ParentLogoItemId && item->ParentLogoImageTag)
        downloadImage(*apiClient, *item->ParentLogoItemId, *item->ParentLogoImageTag, ImageType::Logo);
    if (item->ParentPrimaryImageItemId && item->ParentPrimaryImageTag)
        downloadImage(*apiClient, *item->ParentPrimaryImageItemId, *item->ParentPrimaryImageTag, ImageType::Primary);
}

void MediaSync::downloadImage(ApiClient& apiClient, const std::string& itemId, const std::string& tag, ImageType type) {
    // Index 0 is always used, so only the first image of each type is fetched. An image already at
    // that path is not fetched again.
    const auto path = LocalAssetManager::getImageFilePath(itemId, type, 0);
    const std::string typeName(name(type));
    if (fileExistsAt(path)) {
        log("downloadImage - skip existing: " + itemId + " " + typeName + "_0", kCategory);
        return;
    }
    ImageOptions options(type);
    options.Tag = tag;
    // For example, a Primary image is capped at 400 pixels wide, while a Backdrop gets no width
    // limit.
    if (type != ImageType::Backdrop)
        options.MaxWidth = kImageMaxWidth;
    const auto url = apiClient.getImageUrl(itemId, options, {{"api_key", token(apiClient)}});
    if (!url) {
        log("downloadImage - Invalid url for: " + itemId + " " + typeName + "_0 ", kCategory);
        return;
    }
    // Started with no completion callback, so an image download changes no row.
    downloadManager.startDownloadFromUri(*url, path, false, {});
}

void MediaSync::getSubtitles(const std::shared_ptr<ApiClient>& apiClient, const SyncJobItem& syncJobItem,
                             const std::shared_ptr<LocalItem>& localItem) {
    const auto& item = syncJobItem.Item;
    std::shared_ptr<MediaSourceInfo> copy;
    // Works on a deep copy of the first media source only, so stream paths and delivery methods
    // are set on the copy.
    if (item && item->MediaSources && !item->MediaSources->empty() && item->MediaSources->front())
        copy = item->MediaSources->front()->deepCopy();
    // With no source nothing is downloaded and the stored item keeps its sources.
    if (!copy) {
        log("Failed to get subtitle media stream info.", kCategory);
        return;
    }
    for (const auto& file : syncJobItem.AdditionalFiles)
        if (file.Type == ItemFileType::Subtitles)
            downloadSubtitles(*apiClient, file, syncJobItem, localItem, *copy);
    // The stored item's sources are replaced by the single edited copy.
    if (const auto& stored = localItem->item())
        stored->MediaSources = std::vector<std::shared_ptr<MediaSourceInfo>>{copy};
    // Saved even when the job item has no subtitle files.
    dataController.saveContext();
}

void MediaSync::downloadSubtitles(ApiClient& apiClient, const ItemFileInfo& file, const SyncJobItem& syncJobItem,
                                  const std::shared_ptr<LocalItem>& localItem, MediaSourceInfo& mediaSource) {
    std::shared_ptr<MediaStream> stream;
    // The stream is matched by subtitle type and by the same Index as the additional file.
    for (const auto& candidate : mediaSource.MediaStreams())
        if (candidate && candidate->getStreamType() == static_cast<int>(MediaStreamType::Subtitle) &&
            candidate->Index() == file.Index) {
            stream = candidate;
            break;
        }
    if (!stream) {
        log("Cannot download subtitles because matching stream info was not found.", kCategory);
        return;
    }
    // A stream without a codec, or a job item without an original name, is skipped without a log
    // line.
    if (!stream->Codec() || !syncJobItem.OriginalFileName)
        return;
    // Named after the media file as stored, which differs from the original name when that path
    // was taken by another item.
    const auto& mediaPath = localItem->localPath();
    // Takes the text after the last '/'. "Movies/a.mkv" gives "a.mkv", and "a.mkv" gives "a.mkv"
    // because rfind's npos plus 1 wraps to 0.
    const auto mediaFileName = mediaPath ? mediaPath->substr(mediaPath->rfind('/') + 1) : *syncJobItem.OriginalFileName;
    const auto path = LocalAssetManager::getSubtitleFilePath(*localItem, mediaFileName, stream->Language(),
                                                             stream->IsForced().value_or(false), *stream->Codec());
    // No subtitle path leaves the stream unchanged.
    if (!path)
        return;
    // Path and External delivery are set even when the file already exists, so the stored copy
    // refers to it either way.
    stream->setPath(*path);
    stream->setDeliveryMethod(SubtitleDeliveryMethod::External);
    if (fileExistsAt(*path)) {
        log("downloadSubtitles - skip existing: " + *path, kCategory);
        return;
    }
    const auto url = apiClient.getUrl("Sync/JobItems/" + std::to_string(syncJobItem.SyncJobItemId) + "/AdditionalFiles",
                                      {{"api_key", token(apiClient)}, {"name", file.Name}});
    if (!url) {
        log("downloadSubtitles: Invalid url", kCategory);
        return;
    }
    downloadManager.startDownloadFromUri(*url, *path, false, {});
}

void MediaSync::getParentItems(const std::shared_ptr<ApiClient>& apiClient, const BaseItemDto& item) {
    // Series and season are each fetched when set. ParentId is considered only alongside AlbumId,
    // and only when it differs from it.
    if (item.SeriesId)
        getParentItem(apiClient, *item.SeriesId);
    if (item.SeasonId)
        getParentItem(apiClient, *item.SeasonId);
    if (item.AlbumId) {
        getParentItem(apiClient, *item.AlbumId);
        if (item.ParentId && *item.ParentId != *item.AlbumId)
            getParentItem(apiClient, *item.ParentId);
    }
}

void MediaSync::getParentItem(const std::shared_ptr<ApiClient>& apiClient, const std::string& id) {
    const auto serverId = apiClient->serverId();
    // An id that already has a row is not fetched.
    if (dataController.hasLocalItem(serverId, id))
        return;
    // The reply is decoded with the store's decoder options, unlike the season lookup in
    // getImages.
    apiClient->getItem(
        apiClient->userId(), id, dataController.makeDecoder().options,
        [self = shared_from_this(), id, serverId](std::shared_ptr<BaseItemDto> item, std::optional<MessageError> error) {
            auto& store = self->dataController;
            store.performAndWait([&] {
                if (!item) {
                    const auto text = "Failed to fetch parent item " + id + " " + (error ? error->errorDescription() : "");
                    log(text, kCategory);
                    self->alert(text);
                    return;
                }
                // Checked again because another request may have stored this parent meanwhile. The
                // duplicate item is then deleted from the store.
                if (store.hasLocalItem(serverId, id)) {
                    store.deleteObject(item);
                    return;
                }
                // The record is made delete-only and not downloadable or syncable, and its
                // backdrop and parent logo tags are cleared before it is stored.
                item->CanDelete = true;
                item->CanDownload = false;
                item->SupportsSync = false;
                item->SpecialFeatureCount = 0;
                item->BackdropImageTags.reset();
                item->ParentBackdropImageTags.reset();
                item->ParentLogoImageTag.reset();
                // Filed under the server this pass runs for, whatever id the reply names.
                item->ServerId = serverId;
                auto localItem = store.newLocalItem();
                localItem->setItem(item);
                localItem->setItemId(item->id());
                localItem->setServerId(serverId);
                // No local path and Completed: the parent is kept as a record only, with no file.
                // checkLocalFileExistence skips it because it has no path.
                localItem->setLocalPath(std::nullopt);
                localItem->setStatus(SyncJobStatus::Completed);
                store.saveContext();
            });
        });
}

} // namespace quro
