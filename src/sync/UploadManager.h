// Runs the camera uploads: one POST per file, sent from its staged copy on a background or a
// default session, with a table of the running uploads, their combined progress to the page, the
// deletion of each staged copy when its upload ends, and the cancelling of uploads to servers
// removed from the camera-upload list.
//
// Sessions: the background one is named after the bundle identifier + ".cameraUpload"; both are
// made on first use (at the latest by the task query of `make`), and again after an empty server
// list invalidated them. Each task is keyed by its session and its task identifier. The background
// session keeps its uploads across restarts; `make` takes over those it finds (and logs the result
// of those already answered), their "api_key" put back from the known servers.
//
// Progress script: "if(window.CameraUpload){window.CameraUpload.onProgress(all,completed,percent);}"
// where percent is written by the JS-literal helper as a decimal with at least one digit after the
// point (0.0, 37.5, 100.0); a percent that is not finite counts as 0.
//
// A staged copy is deleted only when it lies inside the staging folder given at construction:
// the manager never deletes a path it did not stage, whatever a task carries.
//
// Threads: every public operation may be called from any thread. The two tables are guarded by
// one lock ("taskQueue") that is never held while calling a session or the page.
// Session callbacks arrive on the sessions' own queues. Log category "UploadManager".
#pragma once

#include "connection/AppSettings.h"
#include "connection/DefaultURLSessionDelegate.h"
#include "interfaces/WebViewMessageDelegate.h"
#include "platform/HttpSession.h"
#include "sync/LocalFileInfo.h"
#include "sync/MeteredGateSubscription.h"
#include "sync/MeteredNetworkGate.h"
#include "sync/RestoredDownloadAuthorizer.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quro {

class UploadManager : public DefaultURLSessionDelegate, public std::enable_shared_from_this<UploadManager> {
public:
    using PageProvider = std::function<WebViewMessageDelegate*()>;

    /// The file an upload sends, itself or as a staged copy, with its size and modification time
    /// when the upload began (when the copy was made).
    struct Source {
        std::filesystem::path file;
        std::int64_t size = -1;
        std::int64_t modifiedNs = 0;
    };
    /// How an upload ended: answered 2xx with a copy that still matches its source; answered 2xx
    /// but the source has changed since it was copied (not counted as done); anything else.
    enum class Outcome { sent, stale, failed };
    using Ended = std::function<void(Outcome)>;

    struct UploadTask {
        std::shared_ptr<platform::HttpTask> task;
        /// The staged copy it sends, deleted when it ends; none for a task taken over at start-up
        /// and for one that sends its source itself.
        std::optional<std::filesystem::path> tmpFile;
        /// None for a task taken over at start-up.
        std::optional<std::string> serverId;
        /// None: not checked at the end.
        std::optional<Source> source;
        /// Told on the session's queue when the upload ends, before it leaves the table.
        Ended ended;
    };

    /// A manager with its own sessions; asks both for the tasks they hold and starts observing the
    /// camera-upload settings. `stagingRoot`: the only folder below which staged copies are deleted.
    /// `servers` lend their tokens to the background uploads found again after a restart (see
    /// sync/RestoredDownloadAuthorizer.h); none: the connection manager's clients. `gate` holds
    /// uploads from their start, those found again after a restart too (see setMeteredNetworkGate).
    static std::shared_ptr<UploadManager> make(PageProvider page, std::filesystem::path stagingRoot,
                                               RestoredDownloadAuthorizer::KnownServers servers = {},
                                               std::shared_ptr<MeteredNetworkGate> gate = nullptr);
    /// The process's manager, staging below DATA/Library/Caches/CameraUpload.
    static UploadManager& shared();
    static void setSharedPageProvider(PageProvider page);
    /// DATA/Library/Caches/CameraUpload.
    static std::filesystem::path defaultStagingRoot();

    /// Where uploads wait while the connection is metered and "cameraUploadOnlyOnWifi" is on;
    /// null (as made by `make`): they never wait. The shared manager uses
    /// `MeteredNetworkGate::shared()`. An upload running when the connection turns metered stops
    /// (suspended; a background one stays so across a restart) and is sent again from its first
    /// byte once the gate lets it go on.
    void setMeteredNetworkGate(std::shared_ptr<MeteredNetworkGate> gate);
    std::shared_ptr<MeteredNetworkGate> meteredNetworkGate() const;

    ~UploadManager() override;
    UploadManager(const UploadManager&) = delete;
    UploadManager& operator=(const UploadManager&) = delete;

    const std::filesystem::path& stagingRoot() const { return stagingRoot_; }

    /// Starts one POST of `tmpFile` to `uploadUrl` with "Content-Type" = the file's MIME type.
    /// `tmpFile` is a staged copy below the staging root, deleted when the upload ends, or any
    /// other file, sent as it is and kept (the camera-roll file itself, with `source` naming it).
    /// With `source`, a 2xx answer counts as done only when the source still has the size and
    /// modification time it had when the upload began (when `tmpFile` was copied from it), and
    /// `tmpFile` that size; otherwise it is logged as failed and `ended` hears `stale`.
    void upload(std::optional<std::string> serverId, const LocalFileInfo& file, const std::filesystem::path& tmpFile,
                const std::string& uploadUrl, bool background, std::optional<Source> source = std::nullopt,
                Ended ended = {});
    /// Resumes (through the gate) the first running or suspended upload whose URL is `url` or
    /// whose staged copy is `tmpFile`; true when there was one.
    bool resumeIfUploading(const std::optional<std::string>& url, const std::optional<std::filesystem::path>& tmpFile);
    /// Sends the progress script when "cameraUploadProgressEnabled" is on; clears the tables when
    /// nothing runs.
    void reportProgress();
    /// Cancels the uploads recorded for servers outside `servers`.
    void cancelTasksOfRemovedServers(const std::vector<std::string>& servers);
    /// Takes over the upload tasks a session still holds, resuming them through the gate. A task
    /// already in the table is this manager's own and is left to its report; one listed while an
    /// `upload` is between making its task and entering it is looked at again after that.
    void attachExistingTasks(platform::HttpSession& session, const std::vector<std::shared_ptr<platform::HttpTask>>& tasks);

    /// The value of the first "Name" query item of the task's request URL, decoded; empty when none.
    static std::string fileNameOfTask(const platform::HttpTask& task);
    static std::string progressScript(std::size_t all, std::size_t completed, double percent);

    std::shared_ptr<platform::HttpSession> backgroundUploadSession();
    std::shared_ptr<platform::HttpSession> uploadSession();

    /// Snapshots for tests and the pass.
    std::size_t activeCount() const;
    std::size_t completedCount() const;

    /// Body progress is reported at most once per `kSendProgressInterval` of the shared
    /// scheduler's clock, across all uploads; each upload's start and end always report.
    static constexpr std::chrono::milliseconds kSendProgressInterval{250};
    /// Uploads to one server at once; the others wait their turn.
    static constexpr int kConnectionsPerServer = 8;

    using DefaultURLSessionDelegate::URLSession;
    void URLSessionDidSendBodyData(platform::HttpSession& session, platform::HttpTask& task, std::int64_t bytesSent,
                                   std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) override;
    void URLSession(platform::HttpSession& session, platform::HttpTask& task,
                    const std::optional<platform::HttpError>& didCompleteWithError) override;
    void URLSessionDidBecomeInvalid(platform::HttpSession& session,
                                    const std::optional<platform::HttpError>& didBecomeInvalidWithError) override;

private:
    using Key = std::pair<const void*, std::uint64_t>;
    /// A listed task put off until the `upload` calls under way have entered theirs.
    struct Deferred {
        std::weak_ptr<platform::HttpSession> session;
        std::shared_ptr<platform::HttpTask> task;
    };

    UploadManager(PageProvider page, std::filesystem::path stagingRoot, RestoredDownloadAuthorizer::KnownServers servers);
    void start();
    void serversChanged();
    /// `owner` joins the completed tasks when the status is 2xx.
    void logResult(platform::HttpTask& task, std::shared_ptr<platform::HttpTask> owner);
    void deleteStaged(const std::filesystem::path& file);
    /// Whether `source` still has its recorded size and modification time, and `copy` that size.
    static bool copyMatches(const std::filesystem::path& copy, const Source& source);
    /// Enters an `upload`'s task (none when making it failed); the deferred tasks to look at again
    /// when it was the last registration under way.
    std::vector<Deferred> endRegistration(std::optional<std::pair<Key, UploadTask>> entry);
    void recheckDeferred(std::vector<Deferred> deferred);
    /// The live session at `session`'s address, if it is still one of this manager's.
    std::shared_ptr<platform::HttpSession> liveSession(const platform::HttpSession& session);
    /// On the session's queue: resumes `task` now, or once the gate lets uploads go on.
    void resumeThroughGate(const std::shared_ptr<platform::HttpSession>& session, std::shared_ptr<platform::HttpTask> task,
                           const std::string& what);
    /// On the session's queue: suspends its running uploads, those taken over at start-up too, and
    /// sends them through the gate again, when "cameraUploadOnlyOnWifi" is on.
    void holdRunningUploads(platform::HttpSession& session);

    const PageProvider page_;
    const std::filesystem::path stagingRoot_;
    const RestoredDownloadAuthorizer::KnownServers servers_;
    AppSettings syncSettings;
    MeteredGateSubscription gate_;
    AppSettings::ObserverId serversObserver_ = 0;
    AppSettings::ObserverId progressEnabledObserver_ = 0;

    std::mutex sessionsMutex_;
    std::shared_ptr<platform::HttpSession> backgroundUploadSession_;
    std::shared_ptr<platform::HttpSession> uploadSession_;

    /// Held while a progress report is counted and sent: reports made on two threads at once
    /// reach the page in the order of their counts, the latest last.
    std::mutex progressMutex_;
    mutable std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> lastSendProgress_;
    std::vector<std::shared_ptr<platform::HttpTask>> completedTasks;
    std::map<Key, UploadTask> activeTasks;
    /// `upload` calls between making their task and entering it.
    int registering_ = 0;
    std::vector<Deferred> deferred_;
};

} // namespace quro
