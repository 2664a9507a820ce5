// The entry point of every sync run and the page's handle on it ("nativeSync").
//
// A run first starts a camera upload on "CamerUpload", then schedules on the serial "AppSync"
// queue one offline-sync pass for every known server that has an access token. Each server is
// reconnected first; its pass then blocks "AppSync" until it ends, so passes run one at a time.
// Nothing records that a run is going on: a second start schedules a second round behind the
// first.
#pragma once

#include "connection/ApiClient.h"
#include "interfaces/WebViewMessageDelegate.h"
#include "platform/SerialQueue.h"
#include "sync/CameraRollUpload.h"
#include "webhost/ScriptMessage.h"

#include <functional>
#include <memory>
#include <vector>

namespace quro {

/// Reconnects one server and, when that succeeds, runs its pass on the queue that reported it.
class ServerSync : public std::enable_shared_from_this<ServerSync> {
public:
    using RunPass = std::function<void(const std::shared_ptr<ApiClient>& apiClient)>;

    ServerSync(std::shared_ptr<ApiClient> apiClient, RunPass runPass);

    /// A failed reconnect prints "[Server Sync] Error connection to server <error>" to standard
    /// output and syncs nothing. The object keeps itself alive until the reconnect has answered.
    void sync(const std::shared_ptr<platform::SerialQueue>& queue);

private:
    std::shared_ptr<ApiClient> apiClient_;
    RunPass runPass_;
};

/// Starts a ServerSync for every client that has an access token, in the manager's order.
class MultiServerSync {
public:
    using ApiClients = std::function<std::vector<std::shared_ptr<ApiClient>>()>;

    MultiServerSync(ApiClients apiClients, ServerSync::RunPass runPass);

    void sync(const std::shared_ptr<platform::SerialQueue>& queue);

private:
    ApiClients apiClients_;
    ServerSync::RunPass runPass_;
};

class NativeSync : public ScriptMessageHandler {
public:
    struct Services {
        /// Empty: every client of ConnectionManager::sharedInstance().
        MultiServerSync::ApiClients apiClients;
        /// Empty: a new MediaSync's run.
        ServerSync::RunPass runPass;
        /// Where the camera-upload folder list goes; empty or null: nowhere.
        std::function<WebViewMessageDelegate*()> page;
        /// The camera upload, asked for on first use; empty: one made with the process's services.
        std::function<std::shared_ptr<CameraRollUpload>()> cameraRollUpload;
        /// Sends the page the whole list of item download states; empty: the shared download
        /// manager's.
        std::function<void()> sendItemStates;
    };

    /// The process's coordinator; its page is what `setSharedPageProvider` was given.
    static NativeSync& sharedInstance();
    static void setSharedPageProvider(std::function<WebViewMessageDelegate*()> page);

    explicit NativeSync(Services services);
    /// Waits for the tasks already queued on both queues, which use this object.
    ~NativeSync() override;

    /// Any thread; returns at once. `completion` runs on "AppSync" once every server is scheduled,
    /// before their passes.
    void startSyncWithCompletion(std::function<void()> completion = {});
    void startSync(std::function<void()> completion);
    /// Queues a full camera-upload pass on "CamerUpload" and returns.
    void startCameraUpload();
    /// Sends "window.CameraUpload.onAvailableFoldersResult(<folders as JSON>)" with each folder as
    /// {"Name", "Id"}, written by the JS-literal helper; "[]" when the camera-roll folder cannot be
    /// read or the list cannot be written.
    void sendCameraUploadFolders();
    /// The camera upload, made on first use.
    std::shared_ptr<CameraRollUpload> camerRollUpload();

    /// Body {"cmd": "startCameraUpload" | "startSync" | "getCameraUploadFolders" | "itemStates"}
    /// ("itemStates": the page gets "LocalSync.onItemStates" with the whole list at once); another
    /// text prints "[Native Sync] Unrecognized command: <text>"; anything else is ignored.
    void userContentController(const ScriptMessage& didReceiveScriptMessage) override;

    const std::shared_ptr<platform::SerialQueue>& syncQueue() const { return syncQueue_; }

private:
    std::shared_ptr<platform::SerialQueue> uploadQueue_;
    std::shared_ptr<platform::SerialQueue> syncQueue_;
    MultiServerSync multiServerSync_;
    std::function<WebViewMessageDelegate*()> page_;
    std::function<std::shared_ptr<CameraRollUpload>()> makeCameraRollUpload_;
    std::function<void()> sendItemStates_;
    std::once_flag cameraRollUploadMade_;
    std::shared_ptr<CameraRollUpload> cameraRollUpload_;
};

} // namespace quro
