// The client every server gets: playback reports of items played from the device's own downloads
// stay on the device.
#pragma once

#include "QuroKitModel/OfflineDataController.h"
#include "connection/ApiClient.h"

#include <string_view>

namespace quro {

/// A report is local when its `ItemId` begins with exactly "local:"; the item's id in the offline
/// store is the rest. Local reports never reach the server: a start is dropped; progress of a
/// downloaded audio item that supports resuming goes into the stored item's user data; a stop does
/// the same and is also kept as an `OfflineAction` (type 0) of this server and user, which the
/// offline sync posts later. Reports of items that are not stored, or not audio, are dropped.
///
/// The store work is queued on the store's main-queue context (`perform`) with copies of the
/// report's values and of the server's ids, so the report operations return at once from any
/// thread. Every other report goes to the server as `ApiClient` sends it.
class ApiClientEx : public ApiClient {
public:
    static constexpr std::string_view localMark = "local:";

    /// Keeps reports in `OfflineDataController::shared()`.
    ApiClientEx(ServerInfo serverInfo, DeviceInfo deviceInfo);
    /// Keeps reports in `itemRepo`, which must outlive the store work the client queues.
    ApiClientEx(ServerInfo serverInfo, DeviceInfo deviceInfo, OfflineDataController& itemRepo);

    OfflineDataController& itemRepo() const { return itemRepo_; }

    /// Whether `itemId` begins with exactly `localMark` (letter case included).
    static bool isLocalItemId(std::string_view itemId);

    void reportPlaybackStart(const PlaybackProgressInfo& info) override;
    void reportPlaybackStopped(const PlaybackStopInfo& info, std::function<void()> answered = {},
                               ReportTurn turn = ReportTurn::inTurn) override;
    void reportPlaybackProgress(const PlaybackProgressInfo& info) override;

private:
    OfflineDataController& itemRepo_;
};

} // namespace quro
