// Sends the camera roll's photos and videos that a server does not hold yet to every server chosen
// for camera upload.
//
// A pass lists the assets (CameraRoll), and for each chosen server: reconnects it, asks for its
// camera-upload history ("<address>/quro/Devices/CameraUploads?DeviceId=..."), drops what the
// history lists (compared by the base64 of the asset's identifier), and hands each remaining
// asset to UploadManager: in the background session as a staged copy, which a restart sends
// again; in the default session, whose uploads end with the process, as the file itself (opened
// without following a link), so that a large video is read once instead of copied first.
//
// Staging: each server has its own folder below the staging root, and in it each asset its own
// folder, both named by the SHA-256 of their identifiers, holding a copy made beside its final
// name, flushed and renamed into place; so two "IMG_0001.JPG" of two albums never meet, and one
// server's clean-up never deletes the copy another server's loop is writing or sending. Leftover
// copies of files a server already has are found by that server's folder for the asset, never by
// a name the server sends, and only files inside it are deleted.
//
// A copy is what the file held when it was made: a file that changes while it is copied is not
// staged, and a copy found staged already is sent only when it holds the file's bytes (else it
// is made again; the default session drops it and sends the file). An upload whose file changed
// after its copy was made, or after it began when the file goes itself, is not done: that server
// gets the file again once it has stopped changing (see CameraRoll), whatever its history says,
// until an upload of it ends with the file unchanged. That mark lives as long as this object.
//
// The background session is chosen when more than five files go to one server, or when the
// application is not active (read without waiting on the main queue).
//
// One pass at a time: a pass lasts until every chosen server has had its history asked and its
// files handed over, and every upload it started has ended. A start while a pass is under way
// (a sync run, the folder watch, the page) is noted instead, and one pass follows when it ends:
// a full one when any full pass was asked for, otherwise one over the files offered meanwhile.
// So no two passes compare the same files against the same history.
//
// Threads: `uploadNewContent` and `uploadToServers` run on the caller's queue; reconnects answer
// on the main queue; history replies on the shared session's queue; the staging and upload loop
// of each server runs on the serial queue "CameraRoll", one server's loop at a time, and so does
// the start of a pass that follows another. Log category "CameraUpload".
#pragma once

#include "QuroKitModel/NameIdPair.h"
#include "connection/ApiClient.h"
#include "connection/AppSettings.h"
#include "platform/SerialQueue.h"
#include "sync/CameraRoll.h"
#include "sync/LocalFileInfo.h"
#include "sync/UploadManager.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quro {

class CameraRollUpload : public CameraUploadDelegate, public std::enable_shared_from_this<CameraRollUpload> {
public:
    struct Services {
        /// The client of a server id; empty: the connection manager's.
        std::function<std::shared_ptr<ApiClient>(const std::string& serverId)> apiClient;
        /// Empty: platform::ApplicationActivity.
        std::function<bool()> isApplicationActive;
        /// Null: UploadManager::shared().
        std::shared_ptr<UploadManager> uploadManager;
        /// Empty: CameraRoll::defaultRoot() when the roll is first needed.
        std::filesystem::path photoLibraryRoot;
        /// The device as servers know it; empty: DeviceInfoManager's.
        std::optional<DeviceInfo> deviceInfo;
    };

    static std::shared_ptr<CameraRollUpload> make(Services services = {});
    ~CameraRollUpload() override;

    /// Granted when the camera-roll folder is readable and the user enabled camera upload (at
    /// least one server chosen).
    bool isPhotoAccessGranted() const;
    /// Whether the camera-roll folder exists and can be listed.
    bool isPhotoLibraryReadable() const;
    /// Logs "Photo access status: GRANTED" or "... DENIED" (category "MyMainViewController", as
    /// the page's "authorizePhoto" asks); tells the page nothing.
    void authorizePhoto() const;

    std::vector<NameIdPair> folders();
    /// Full pass: all assets of the chosen folders (the whole library with the all-folders switch).
    void uploadNewContent() override;
    /// A pass over `files` to every chosen server.
    void uploadToServers(std::vector<LocalFileInfo> files) override;

    /// Held by the work of a pass under way; when the last holder lets go, the pass has ended.
    using PassHold = std::shared_ptr<void>;

    /// The history of one server; `completion` (on the shared session's queue) gets none on any
    /// failure. Not called at all when no URL can be formed. Asked through the upload manager's
    /// gate: on a metered connection it waits, with "cameraUploadOnlyOnWifi", as the uploads do.
    void fetchUploadHistory(const std::string& address, const std::string& token,
                            std::function<void(std::optional<std::vector<LocalFileInfo>>)> completion);
    /// `pass` is held until what it starts has ended.
    void filesToUpload(const std::optional<std::vector<LocalFileInfo>>& history, const std::vector<LocalFileInfo>& files,
                       const std::shared_ptr<ApiClient>& apiClient, const std::string& address, const std::string& token,
                       PassHold pass = nullptr);
    /// `pass` is held until the loop has ended and each upload it started has ended.
    void uploadFiles(const std::shared_ptr<ApiClient>& apiClient, std::vector<LocalFileInfo> files, const std::string& address,
                     const std::string& token, PassHold pass = nullptr);
    /// Deletes the copies staged for `serverId` of the files its history lists.
    void removeUploadedTempFiles(const std::string& serverId, const std::vector<LocalFileInfo>& history);

    /// Base64 of the UTF-8 bytes of a local identifier.
    static std::string uploadIdentifier(const std::string& localIdentifier);
    /// The POST URL with every query value percent-encoded (only unreserved characters kept); none
    /// when it does not parse.
    static std::optional<std::string> uploadUrl(const std::string& address, const std::string& deviceId,
                                                const LocalFileInfo& file, const std::string& token);
    /// The staging folder of one asset for one server.
    std::filesystem::path stagingFolder(const std::string& serverId, const std::string& localIdentifier) const;

    /// Waits for every staging loop queued so far (tests, shutdown).
    void waitForLoops();
    CameraRoll& cameraRoll();

private:
    /// What to do once the pass under way has ended.
    struct NextPass {
        bool full = false;
        std::vector<LocalFileInfo> files;
    };

    explicit CameraRollUpload(Services services);
    /// True when no pass is under way: the caller starts one, holding what `beginPass` answers.
    /// Otherwise notes the pass to follow it.
    bool mayStartPass(bool full, const std::vector<LocalFileInfo>& files);
    /// A hold whose end ends the pass and starts the one noted meanwhile.
    PassHold beginPass();
    void passEnded();
    void uploadNewContent(PassHold pass);
    void uploadToServers(std::vector<LocalFileInfo> files, PassHold pass);
    void continueWithServer(const std::shared_ptr<ApiClient>& apiClient, const std::string& token,
                            const std::vector<LocalFileInfo>& files, std::optional<std::string> address,
                            std::optional<MessageError> error, PassHold pass);
    /// Copies, flushes and renames the asset's file into its staging folder; `staged`: the file
    /// as it was copied. Fails when the file changed while it was copied.
    std::optional<std::string> stage(const LocalFileInfo& file, const std::filesystem::path& target,
                                     UploadManager::Source& staged) const;
    /// The source as it is now when `copy` holds its bytes.
    static std::optional<UploadManager::Source> sameContents(const std::filesystem::path& copy,
                                                             const std::filesystem::path& source);
    /// Keeps the files whose upload to a server ended stale apart from that server's history.
    UploadManager::Ended whenEnded(const std::string& serverId, const LocalFileInfo& file, PassHold pass);
    bool mustSendAgain(const std::string& serverId, const std::string& localIdentifier);

    Services services_;
    std::shared_ptr<platform::SerialQueue> queue_;
    AppSettings syncSettings;
    std::string deviceId_;
    std::shared_ptr<UploadManager> uploadManager_;
    std::mutex rollMutex_;
    std::unique_ptr<CameraRoll> cameraRoll_;
    /// (server id, local identifier): the server's copy is of an older version of the file.
    std::mutex sendAgainMutex_;
    std::set<std::pair<std::string, std::string>> sendAgain_;
    std::mutex passMutex_;
    bool passUnderWay_ = false;
    std::optional<NextPass> nextPass_;
};

} // namespace quro
