// The offline library's side of the stream recorder: a checked recording becomes a downloaded
// item of its server.
//
// In order, each failure logged under "StreamRecord" and ending with the recording deleted: the
// server's client with an access token ("Error: Failed to get credentials for server."); a
// reachable address (the same line); the item from the server ("Error: Failed to get library
// item from server."); its place in the on-disk layout, named after the recording's title with the
// file's extension ("Error: Failed to get local path for library item."); the move there, parent
// folders made as needed, never over an existing file ("Error: Failed to save stream record
// file\n<error>"). Then "Stream Record finished successfully. Reporting download to server..." and
// the item is reported with MediaSync.reportNewMedia. The recording's temporary folder goes in
// every case.
//
// Threads: any; the reconnect completes on the main queue and the item request on the client's
// queue, where the move runs.
#pragma once

#include "interfaces/StreamRecordLibrary.h"

#include <functional>
#include <memory>

namespace quro {

class ApiClient;
class BaseItemDto;

class StreamRecordSaver : public StreamRecordLibrary {
public:
    struct Services {
        /// The client of a server; empty: ConnectionManager::sharedInstance().
        std::function<std::shared_ptr<ApiClient>(const std::string& serverId)> apiClient;
        /// Empty: a new MediaSync's reportNewMedia.
        std::function<void(const std::shared_ptr<ApiClient>&, const std::shared_ptr<BaseItemDto>&,
                           const std::string& localPath)>
            reportNewMedia;
    };

    StreamRecordSaver();
    explicit StreamRecordSaver(Services services);

    void saveStreamRecord(const std::filesystem::path& file, const std::string& title, const std::string& itemId,
                          const std::string& serverId) override;

private:
    Services services_;
};

} // namespace quro
