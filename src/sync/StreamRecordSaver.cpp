/*
 * Files a finished recording as a downloaded item of its server. `saveStreamRecord` chains three
 * asynchronous steps, getting the server's client, reconnecting it, then fetching the item, and
 * each step's callback starts the next. The last callback moves the recording into the library's
 * on-disk layout. Every exit path, success included, calls `discard` so that the recording's
 * temporary folder is removed. The callbacks capture the client and a copy of the report function
 * rather than `this`, so they do not reach into the saver once it has started them.
 */
#include "sync/StreamRecordSaver.h"

#include "connection/ApiClient.h"
#include "connection/ConnectionManager.h"
#include "connection/FileSystem.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"
#include "sync/LocalAssetManager.h"
#include "sync/MediaSync.h"

#include <algorithm>
#include <string_view>
#include <system_error>

namespace quro {
namespace {

constexpr std::string_view kCategory = "StreamRecord";

// Both removals ignore errors: the file may already have been moved away, and removing a folder
// fails while it still holds anything.
void discard(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    // The recorder makes one temporary folder per recording.
    std::filesystem::remove(file.parent_path(), ignored);
}

} // namespace

StreamRecordSaver::StreamRecordSaver() : StreamRecordSaver(Services{}) {}

// Empty services fall back to the process-wide connection manager and a fresh MediaSync, so the
// default constructor needs no arguments.
StreamRecordSaver::StreamRecordSaver(Services services) : services_(std::move(services)) {
    if (!services_.apiClient)
        services_.apiClient = [](const std::string& serverId) {
            return ConnectionManager::sharedInstance().apiClient(serverId);
        };
    if (!services_.reportNewMedia)
        services_.reportNewMedia = [](const std::shared_ptr<ApiClient>& client, const std::shared_ptr<BaseItemDto>& item,
                                      const std::string& localPath) {
            MediaSync::make()->reportNewMedia(client, item, localPath);
        };
}

void StreamRecordSaver::saveStreamRecord(const std::filesystem::path& file, const std::string& title,
                                         const std::string& itemId, const std::string& serverId) {
    const auto client = services_.apiClient(serverId);
    if (!client || !client->accessToken()) {
        log("Error: Failed to get credentials for server.", kCategory);
        discard(file);
        return;
    }
    const auto report = services_.reportNewMedia;
    client->tryReconnect(nullptr, [client, file, title, itemId, report](std::optional<std::string> address,
                                                                       std::optional<MessageError>) {
        if (!address) {
            log("Error: Failed to get credentials for server.", kCategory);
            discard(file);
            return;
        }
        client->getItem(client->userId(), itemId, json::DecodingOptions{},
                        [client, file, title, report](std::shared_ptr<BaseItemDto> item) {
                            if (!item) {
                                log("Error: Failed to get library item from server.", kCategory);
                                discard(file);
                                return;
                            }
                            // The item decides the folder, and the file name is the title plus the
                            // recording's own extension, e.g. "Match" and "rec.ts" give
                            // "Match.ts".
                            const auto localPath =
                                LocalAssetManager::getLocalFilePath(*item, title + file.extension().string());
                            // The layout's paths start with "/", relative to Documents all the same.
                            const auto relative = std::string_view(localPath).substr(
                                std::min(localPath.find_first_not_of('/'), localPath.size()));
                            const auto absolute = FileSystem::getFileSystemPath(relative);
                            if (relative.empty() || !absolute) {
                                log("Error: Failed to get local path for library item.", kCategory);
                                discard(file);
                                return;
                            }
                            const std::filesystem::path target(*absolute);
                            std::error_code error;
                            platform::createPrivateFolders(target.parent_path(), error);
                            // std::filesystem::rename replaces an existing target, so a file
                            // already there is reported as file_exists instead.
                            if (!error && std::filesystem::exists(target))
                                error = std::make_error_code(std::errc::file_exists);
                            if (!error)
                                std::filesystem::rename(file, target, error);
                            if (error) {
                                log("Error: Failed to save stream record file\n" + error.message(), kCategory);
                                discard(file);
                                return;
                            }
                            // After a successful rename the file is gone, so this only removes the
                            // temporary folder.
                            discard(file);
                            log("Stream Record finished successfully. Reporting download to server...", kCategory);
                            report(client, item, localPath);
                        });
    });
}

} // namespace quro
