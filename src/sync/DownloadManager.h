// Moves files from a server into Documents over two HTTP sessions, one download per URL, and tells
// the caller and the page how each ended.
//
// Media go through `backgroundSession` (a background configuration named after the bundle
// identifier + ".BackgroundDownload.BackgroundSession", whose downloads outlive the process, resume
// by range and retry transient failures: platform/HttpSession.h), artwork and subtitles through
// `downloadSession`. Each manager makes its two sessions on first use; the process has one
// manager, `sharedInstance`. A background task carries its target path as its task description, so
// that a task found again after a restart is adopted under its target: at once by
// `restoreBackgroundDownloads` (so the first sync pass sees it in the queue), or at its first
// callback. An adopted download has no completion; the next sync pass settles its item. Its URL
// gets its "api_key" back from the known servers (sync/RestoredDownloadAuthorizer.h).
//
// Typical use (the offline sync pass):
//
//     DownloadManager::sharedInstance().startDownloadFromUri(url, "/TV/Video/Show/S01E01.mkv", true,
//         [](bool success, const std::string& path) { ... runs on the session's delegate queue ... });
//
// Target paths come from the server: each is resolved under Documents by the confining resolver
// (platform/PathResolver.h), a leading "/" taken as Documents itself. A target that would leave
// Documents is refused before anything is requested and reported as a failure. A finished body is
// renamed onto its target, so a file already there is replaced only once the new one is complete.
//
// A background download stopped by a dropped or refused connection, a time-out or a 5xx keeps its
// bytes and tries again by range, the pause growing from 1 s to a minute, for as long as the
// process runs (platform/HttpSession.h); only an answer that will not change ends it. What each
// media download is doing goes to the page as the item states (sync/ItemDownloadStates.h).
//
// Reports go to the page through the `WebViewMessageDelegate` given at construction (this library
// cannot reach the host; the application passes it). The JSON in the scripts is written with every
// character outside ASCII escaped, U+2028 and U+2029 included, so no server text can end a script
// string early.
//
// Thread-safety: every public operation may be called from any thread. The two tables are guarded
// by one lock; completions and scripts run outside it, on the delegate queue of the task's session.
// Log category "DownloadManager".
#pragma once

#include "connection/AppSettings.h"
#include "connection/DefaultURLSessionDelegate.h"
#include "interfaces/WebViewMessageDelegate.h"
#include "platform/HttpSession.h"
#include "platform/Scheduler.h"
#include "sync/DownloadTask.h"
#include "sync/ItemDownloadStates.h"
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
#include <string_view>
#include <vector>

namespace quro {

class DownloadManager : public DefaultURLSessionDelegate, public std::enable_shared_from_this<DownloadManager> {
public:
    /// The page channel at the time of a report; nullptr (or an empty function) sends no script.
    using PageProvider = std::function<WebViewMessageDelegate*()>;

    /// A manager whose sessions are its own. The sessions reach it through a weak link, so dropping
    /// the last owner ends both sessions and their transfers. `servers` lend their tokens to the
    /// downloads found again; empty: every client of `ConnectionManager::sharedInstance()`.
    static std::shared_ptr<DownloadManager> make(PageProvider page, RestoredDownloadAuthorizer::KnownServers servers = {});

    /// The process-wide manager, made on first use with a page channel that asks the provider
    /// last given to `setSharedPageProvider`.
    static DownloadManager& sharedInstance();
    /// The application hands over the host here, before or after the manager's first use.
    static void setSharedPageProvider(PageProvider page);

    ~DownloadManager() override;
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    /// Starts the download of `uri` to `toTargetFile` (relative to Documents) on the background or
    /// the default session, and returns at once. On the session's queue: a URL already active only
    /// has its task resumed (this `withCallback` is never called); a target that completed since the
    /// manager was last idle (no download active or being started) is not downloaded again (nor is
    /// `withCallback` called); otherwise a task the session still holds for the URL is adopted, or a
    /// new one made. Every other download task of the session is resumed as well. A refused target
    /// fails at once.
    void startDownloadFromUri(const std::string& uri, const std::string& toTargetFile, bool inBackground,
                              DownloadTask::Callback withCallback);

    /// Where downloads wait while the connection is metered and "syncOnlyOnWifi" is on; null (as
    /// made by `make`): they never wait. The shared manager uses `MeteredNetworkGate::shared()`.
    /// Downloads running when the connection turns metered stop (background ones keeping what
    /// they received) and continue on a new task through the gate; downloads of an earlier run
    /// that the background session finds again continue through it too.
    void setMeteredNetworkGate(std::shared_ptr<MeteredNetworkGate> gate);

    /// The free space downloads keep on the data folder's disk (platform/HttpSession.h), for the
    /// sessions made after this call; the sessions' default otherwise. A media download that would
    /// pass it stops keeping its bytes, shows as failed for want of space, and goes on by range
    /// when a later sync pass asks (`retryWaitingDownloads`) and the space is there. One that would
    /// fit but for the room that other downloads set aside does not fail: it waits, as it was
    /// shown, until one of them ends.
    void setFreeSpaceReserve(std::uint64_t bytes);

    /// Makes the background session, which continues the downloads of the previous run, and
    /// adopts each of them; returns at once (the adoption runs on the session's queue). Those that
    /// were waiting at the metered-network gate, or stopped there, go through it again.
    void restoreBackgroundDownloads();

    /// What the page is told of each item's media download.
    ItemDownloadStates& itemStates() { return *itemStates_; }

    /// Background downloads that wait to try again try now (a sync pass asks for this).
    void retryWaitingDownloads();

    /// Stops the download to `path` (its item was deleted), drops what it received and reports
    /// nothing; a download that is not active is only taken off the item states.
    void cancelDownloadForLocalPath(const std::string& path);

    /// Stands in for the application delegate's handler of background-session events: called (on
    /// the main queue) and cleared once the background session has delivered the reports of the
    /// downloads that ended before a restart.
    static void setBackgroundCompletionHandler(std::function<void()> handler);

    /// True when an active download, one being started, or one that completed since the manager
    /// was last idle, has this target path (compared as text).
    bool isDownloadInQueueForLocalPath(std::string_view path) const;

    /// The download that owns `task`: the one keyed by its request's URL, else the one holding this
    /// very task; none for a task that nobody asked for.
    std::shared_ptr<DownloadTask> downloadItemWithTask(const platform::HttpTask& task) const;

    /// Gives `downloadItem` the first of `downloadTasks` whose request's URL equals its `uriString`.
    static void attachToExistingDownload(const std::vector<std::shared_ptr<platform::HttpTask>>& downloadTasks,
                                         DownloadTask& downloadItem);

    /// Marks a file that arrived as excluded from backup.
    static void onSuccesfulDownload(const std::filesystem::path& absolutePath);

    /// Calls the completion with true, sends "onBackgroundDownloadComplete" (background) or
    /// "onFileTransferComplete" with {"url", "path"}, moves the item to the completed batch and
    /// reports progress.
    void reportSuccess(const std::shared_ptr<DownloadTask>& item);
    /// Calls the completion with false, sends "onBackgroundDownloadFailed" with {"url", "path",
    /// "error"} and drops the item; a background download's item state becomes failed with
    /// `reason` (words for a person; empty: the item's error).
    void reportFailure(const std::shared_ptr<DownloadTask>& item, const std::string& reason = {});
    /// With "downloadProgressEnabled" set, sends "LocalSync.onProgress(count, finished, mean
    /// percentage)" over the background downloads of the current batch (active and completed);
    /// logs the console line "Download Progress: Indeterminate." when none has a known length.
    /// Ends the batch once no download is active or being started.
    void reportProgress();

    /// The two sessions, made on first use.
    std::shared_ptr<platform::HttpSession> backgroundSession();
    std::shared_ptr<platform::HttpSession> downloadSession();

    using DefaultURLSessionDelegate::URLSession;
    /// Moves the body onto the target when it is a whole file: status 200, or 206 when the task's
    /// request asked for a range. A failure to place it sets the item's error.
    void URLSession(platform::HttpSession& session, platform::HttpTask& downloadTask,
                    const std::filesystem::path& didFinishDownloadingToURL) override;
    /// Reports the download: a failure for a status of 400 or more ("Server side error occurred
    /// trying to dowload file <name> ---- <status>"), for any other status that brings no whole
    /// file (204, 304, a 3xx that was not followed, a 206 nobody asked for: "No file received
    /// trying to dowload file <name> ---- <status>"), a transport error or a file that could not
    /// be placed; a success otherwise.
    void URLSession(platform::HttpSession& session, platform::HttpTask& task,
                    const std::optional<platform::HttpError>& didCompleteWithError) override;
    /// Reports progress for a write at most once per `kWriteProgressInterval` of the shared
    /// scheduler's clock, across all downloads; the report of each download's end always goes, so
    /// the page still sees the final figures.
    void URLSession(platform::HttpSession& session, platform::HttpTask& downloadTask, std::int64_t didWriteData,
                    std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) override;
    void URLSession(platform::HttpSession& session, platform::HttpTask& downloadTask, std::int64_t didResumeAtOffset,
                    std::int64_t expectedTotalBytes) override;
    /// The item state of the download becomes "retrying", with the reason in words; "failed" for
    /// want of free space, as it waits for a sync pass instead of a timer.
    void URLSessionTaskWaitsToRetry(platform::HttpSession& session, platform::HttpTask& downloadTask,
                                    const platform::HttpError& reason, std::chrono::milliseconds delay) override;
    /// On the main queue: calls the background completion handler, when one is set, and clears it.
    void URLSessionDidFinishEventsForBackgroundURLSession(platform::HttpSession& session) override;

    /// A 4 GiB file arrives in some 40,000 writes; the page needs a few figures a second.
    static constexpr std::chrono::milliseconds kWriteProgressInterval{250};

private:
    DownloadManager(PageProvider page, RestoredDownloadAuthorizer::KnownServers servers);

    /// True, and the clock noted, when no write has been reported for `kWriteProgressInterval`.
    bool isWriteProgressDue();

    void continueDownload(platform::HttpSession& session, const std::vector<std::shared_ptr<platform::HttpTask>>& downloadTasks,
                          const std::string& uri, const std::string& target, bool inBackground,
                          DownloadTask::Callback callback);
    void placeDownloadedFile(const std::filesystem::path& location, DownloadTask& item);
    /// The owner of `task`; for a background task that nobody asked for in this run but that names
    /// its target, a new download without completion, adopted under its URL.
    std::shared_ptr<DownloadTask> ownerOrAdopt(platform::HttpSession& session, platform::HttpTask& task,
                                               std::shared_ptr<platform::HttpTask> shared = nullptr);
    /// Continues a download cancelled with resume data on a new task of the same session; false
    /// when the data cannot be continued.
    bool restartFromResumeData(platform::HttpSession& session, DownloadTask& item, const std::string& resumeData);
    /// Gives the item `task`, which continues or repeats its download, and resumes it through the gate.
    void restart(platform::HttpSession& session, DownloadTask& item, std::shared_ptr<platform::HttpTask> task);
    /// Resumes `tasks` of `session` now, or once the gate lets downloads go on, on the session's queue.
    void resumeThroughGate(platform::HttpSession& session, std::vector<std::shared_ptr<platform::HttpTask>> tasks,
                           const std::string& what);
    std::shared_ptr<MeteredNetworkGate> gate() const;
    /// On the session's queue: stops its running downloads when "syncOnlyOnWifi" is on.
    void holdRunningDownloads(platform::HttpSession& session);
    /// Takes the item out of `activeDownloads` when it is still the entry of its URL.
    void removeActive(const DownloadTask& item);
    /// Forgets the completed batch when no download is active or being started; `mutex_` held.
    void endBatchWhenIdle();
    void sendScript(const std::string& script) const;

    const PageProvider page_;
    const RestoredDownloadAuthorizer::KnownServers servers_;
    AppSettings settings;

    std::mutex sessionsMutex_;
    std::shared_ptr<platform::HttpSession> backgroundSession_;
    std::shared_ptr<platform::HttpSession> downloadSession_;
    std::uint64_t freeSpaceReserve_ = platform::HttpSessionConfiguration::kDefaultFreeSpaceReserve;

    mutable std::mutex mutex_;
    std::optional<std::map<std::string, std::shared_ptr<DownloadTask>>> activeDownloads;
    std::vector<std::shared_ptr<DownloadTask>> completedDownloads;
    /// Targets of downloads asked for whose tasks the session has not listed yet: they are in the
    /// queue already for whoever asks (guarded by `mutex_`).
    std::multiset<std::string> startingTargets_;
    std::optional<platform::Scheduler::TimePoint> lastWriteProgress_;

    const std::shared_ptr<ItemDownloadStates> itemStates_;
    MeteredGateSubscription gate_;
    /// Tasks stopped because the connection turned metered, by task identifier (guarded by `mutex_`).
    std::set<std::uint64_t> heldForMetered_;
    /// Downloads of an earlier run that were running then, which the session hands over to go on
    /// through the gate (guarded by `mutex_`).
    std::set<std::uint64_t> continuedRestored_;
};

} // namespace quro
