/*
 * Wires the sync entry points: NativeSync owns two serial queues, a MultiServerSync and functions
 * for the page, the camera upload and the item states, with the constructor filling any empty
 * Services entry with a process default. startSync queues a camera upload on uploadQueue_, then on
 * syncQueue_ asks MultiServerSync for the clients; each client with a token gets a ServerSync that
 * reconnects on that queue and then runs the pass. userContentController maps page commands onto
 * these methods. The shared instance reads its page through a process-wide provider guarded by
 * sharedPageMutex.
 */
#include "sync/NativeSync.h"

#include "connection/ConnectionManager.h"
#include "platform/Log.h"
#include "platform/NoDestructor.h"
#include "sync/DownloadManager.h"
#include "sync/MediaSync.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <utility>

namespace quro {
namespace {

// Guards the provider that setSharedPageProvider replaces and the shared instance's page function
// calls.
std::mutex sharedPageMutex;

// Read by sync passes on their queues, which may still run while the process exits.
std::function<WebViewMessageDelegate*()>& sharedPage() {
    static platform::NoDestructor<std::function<WebViewMessageDelegate*()>> page;
    return *page;
}

} // namespace

ServerSync::ServerSync(std::shared_ptr<ApiClient> apiClient, RunPass runPass)
    : apiClient_(std::move(apiClient))
    , runPass_(std::move(runPass)) {}

void ServerSync::sync(const std::shared_ptr<platform::SerialQueue>& queue) {
    // shared_from_this needs the object owned by a shared_ptr, as MultiServerSync's make_shared
    // gives; the capture holds it until the callback runs.
    apiClient_->tryReconnect(queue, [self = shared_from_this()](std::optional<std::string>,
                                                               std::optional<MessageError> error) {
        // The first callback value is not used; only the error decides whether the pass runs.
        if (error) {
            std::cout << "[Server Sync] Error connection to server " << error->what() << std::endl;
            return;
        }
        self->runPass_(self->apiClient_);
    });
}

MultiServerSync::MultiServerSync(ApiClients apiClients, ServerSync::RunPass runPass)
    : apiClients_(std::move(apiClients))
    , runPass_(std::move(runPass)) {}

void MultiServerSync::sync(const std::shared_ptr<platform::SerialQueue>& queue) {
    // The list is asked for again on every sync, so servers signed in since the last run are
    // included; null clients and clients without a token are skipped.
    for (const auto& client : apiClients_()) {
        if (client && client->accessToken())
            std::make_shared<ServerSync>(client, runPass_)->sync(queue);
    }
}

NativeSync& NativeSync::sharedInstance() {
    // Never destroyed: its queues' passes use it until the process ends.
    static platform::NoDestructor<NativeSync> instance(Services{{}, {}, [] {
        // The lock stays held during the provider call, so setSharedPageProvider cannot replace
        // the function while it runs.
        std::lock_guard lock(sharedPageMutex);
        return sharedPage() ? sharedPage()() : nullptr;
    }, {}, {}});
    return *instance;
}

void NativeSync::setSharedPageProvider(std::function<WebViewMessageDelegate*()> page) {
    std::lock_guard lock(sharedPageMutex);
    sharedPage() = std::move(page);
}

// Every empty entry but page is replaced with a process default here, so the held functions are
// never empty; page_ is kept as given and checked at each use.
NativeSync::NativeSync(Services services)
    : uploadQueue_(std::make_shared<platform::SerialQueue>("CamerUpload"))
    , syncQueue_(std::make_shared<platform::SerialQueue>("AppSync"))
    , multiServerSync_(services.apiClients ? std::move(services.apiClients)
                                           : MultiServerSync::ApiClients(
                                                 [] { return ConnectionManager::sharedInstance().allApiClients(); }),
                       services.runPass ? std::move(services.runPass)
                                        : ServerSync::RunPass([](const std::shared_ptr<ApiClient>& apiClient) {
                                              MediaSync::make()->run(apiClient);
                                          }))
    , page_(std::move(services.page))
    , makeCameraRollUpload_(services.cameraRollUpload ? std::move(services.cameraRollUpload)
                                                      : std::function<std::shared_ptr<CameraRollUpload>()>(
                                                            [] { return CameraRollUpload::make(); }))
    , sendItemStates_(services.sendItemStates ? std::move(services.sendItemStates)
                                              : std::function<void()>([] { DownloadManager::sharedInstance().itemStates().send(); })) {}

NativeSync::~NativeSync() {
    // An empty task waited for with sync finishes only after every task queued before it on that
    // serial queue, and those tasks capture this.
    uploadQueue_->sync([] {});
    syncQueue_->sync([] {});
}

void NativeSync::startSyncWithCompletion(std::function<void()> completion) { startSync(std::move(completion)); }

void NativeSync::startSync(std::function<void()> completion) {
    // The camera upload goes on its own queue, so it does not wait behind the server passes on
    // AppSync.
    startCameraUpload();
    syncQueue_->async([this, completion = std::move(completion)] {
        multiServerSync_.sync(syncQueue_);
        if (completion)
            completion();
    });
}

std::shared_ptr<CameraRollUpload> NativeSync::camerRollUpload() {
    // call_once runs the factory once even when the upload queue and a page message ask together;
    // if the factory throws, the flag stays unset and the next call tries again. The result may be
    // null.
    std::call_once(cameraRollUploadMade_, [this] { cameraRollUpload_ = makeCameraRollUpload_(); });
    return cameraRollUpload_;
}

void NativeSync::startCameraUpload() {
    uploadQueue_->async([this] {
        if (auto upload = camerRollUpload())
            upload->uploadNewContent();
    });
}

void NativeSync::sendCameraUploadFolders() {
    // The page is asked for on each call, so one set after construction is found; with none,
    // nothing is built or sent.
    auto* page = page_ ? page_() : nullptr;
    if (!page)
        return;
    // "[]" is what is sent when the photo library is not readable or writing the JSON throws.
    std::string text = "[]";
    if (auto upload = camerRollUpload(); upload && upload->isPhotoLibraryReadable()) {
        try {
            json::Value folders = json::Value::array();
            for (const auto& folder : upload->folders())
                folders.push_back({{"Name", folder.Name.value_or("")}, {"Id", folder.Id.value_or("")}});
            text = jsJsonLiteral(folders);
        } catch (const std::exception& error) {
            log(std::string("Cannot write the camera-upload folders: ") + error.what(), "NativeSync");
        }
    }
    page->respondToWebview(pageScript(pageEntry::cameraUploadFolders, {text}));
}

void NativeSync::userContentController(const ScriptMessage& didReceiveScriptMessage) {
    // A message for another handler, a body that is not an object, or one without a string "cmd"
    // is dropped without output; only an unknown string command is printed.
    if (didReceiveScriptMessage.name != "nativeSync" || !didReceiveScriptMessage.body.is_object())
        return;
    const auto command = didReceiveScriptMessage.body.find("cmd");
    if (command == didReceiveScriptMessage.body.end() || !command->is_string())
        return;
    const auto& name = command->get_ref<const std::string&>();
    if (name == "startCameraUpload") {
        startCameraUpload();
    } else if (name == "startSync") {
        startSync(nullptr);
    } else if (name == "getCameraUploadFolders") {
        sendCameraUploadFolders();
    } else if (name == "itemStates") {
        sendItemStates_();
    } else {
        std::cout << "[Native Sync] Unrecognized command: " << name << std::endl;
    }
}

} // namespace quro
