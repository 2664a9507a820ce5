// The sync coordinator a page test gives its host: passes run by the real media sync into the
// test's download manager, the page reached through the host the test made.
#pragma once

#include "QuroKitModel/OfflineDataController.h"
#include "sync/DownloadManager.h"
#include "sync/MediaSync.h"
#include "sync/NativeSync.h"

#include <functional>
#include <memory>

namespace quro::testing {

/// `downloads` must outlive the coordinator; `alertText` hears what a pass tells the user;
/// `cameraRollUpload` makes the camera upload (empty: none).
inline std::unique_ptr<NativeSync> makePageNativeSync(
    const std::shared_ptr<DownloadManager>& downloads, std::function<WebViewMessageDelegate*()> page,
    MediaSync::AlertText alertText = [](const std::string&) {},
    std::function<std::shared_ptr<CameraRollUpload>()> cameraRollUpload = {}) {
    DownloadManager* manager = downloads.get();
    return std::make_unique<NativeSync>(NativeSync::Services{
        {},
        [manager, alertText = std::move(alertText)](const std::shared_ptr<ApiClient>& apiClient) {
            MediaSync::make({.dataController = &OfflineDataController::shared(),
                             .downloadManager = manager,
                             .alertText = alertText})
                ->run(apiClient);
        },
        std::move(page),
        cameraRollUpload ? std::move(cameraRollUpload)
                         : std::function<std::shared_ptr<CameraRollUpload>()>([] { return nullptr; }),
        [manager] { manager->itemStates().send(); }});
}

} // namespace quro::testing
