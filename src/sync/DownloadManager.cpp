/*
 * Runs media downloads for the page over two lazily made HTTP sessions: a background one, whose
 * tasks outlive the process, and a foreground one. A start asks its session for the download tasks
 * it already has, reuses one with the same URL or makes a new task, and resumes tasks only through
 * the metered-network gate. The sessions' delegate callbacks find the owning item by URL, move the
 * finished file into Documents, report success or failure to the caller, the page and the per-item
 * states, and restart downloads that were stopped for a metered network. activeDownloads,
 * completedDownloads, startingTargets_ and the held and continued task sets are shared across
 * threads under mutex_; the session pointers are guarded by sessionsMutex_.
 */
#include "sync/DownloadManager.h"

#include "connection/ConnectionManager.h"
#include "connection/FileSystem.h"
#include "platform/AppIdentity.h"
#include "platform/AtomicFile.h"
#include "platform/DataRoot.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/NoDestructor.h"
#include "platform/PathResolver.h"
#include "platform/PrivateFiles.h"
#include "platform/RangeResume.h"
#include "platform/Scheduler.h"
#include "platform/WeakHttpSessionDelegate.h"
#include "sync/DownloadFailureReason.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <algorithm>

namespace quro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "DownloadManager";

/// Targets are given as "/Folder/file"; the leading separators name Documents itself.
std::string_view relativeToDocuments(std::string_view target) {
    // Strips every leading '/': "//Music/a.mp3" becomes "Music/a.mp3", and "/" becomes empty,
    // which resolves to Documents itself.
    while (!target.empty() && target.front() == '/')
        target.remove_prefix(1);
    return target;
}

/// The absolute place of a target inside Documents, or none when it would leave Documents or is
/// Documents itself.
std::optional<fs::path> resolveTarget(std::string_view target) {
    const platform::PathResolver documents(platform::DataRoot::documents());
    auto resolved = documents.resolve(relativeToDocuments(target));
    // Documents itself is refused, so an empty or "/" target cannot have a file moved over the
    // folder.
    if (!resolved || *resolved == documents.base())
        return std::nullopt;
    return resolved;
}

/// Outside text kept on one console line.
std::string printable(std::string_view text) {
    std::string result(text);
    // Control characters and DEL become '?', so "a\nb" logs as "a?b" and a target from outside
    // cannot split a log line.
    for (auto& c : result)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return result;
}

/// Logs why `target` has no place and gives the item that reason as its error.
void refuseTarget(DownloadTask& item, const std::string& target) {
    std::error_code error;
    // Checked first so that a missing Documents folder is not reported as a path outside
    // Documents.
    if (!fs::is_directory(platform::DataRoot::documents(), error)) {
        log("Refused download target, the Documents folder is missing: " + printable(target), kCategory);
        item.setError("The Documents folder is missing");
        return;
    }
    log("Refused download target outside Documents: " + printable(target), kCategory);
    item.setError("Target path refused, outside Documents: " + target);
}

std::string lastPathComponent(const std::string& path) {
    std::string_view text(path);
    // Trailing slashes are trimmed while one character remains. "/a/b/" gives "b", "/" gives "",
    // and "a" gives "a".
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    const auto slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

/// The report for the page; none when it cannot be written.
std::optional<std::string> jsonText(const json::Value& object) {
    // A report that cannot be serialized is logged and not sent, instead of letting the exception
    // reach the session callback.
    try {
        return jsJsonLiteral(object);
    } catch (const std::exception& error) {
        log(std::string("Cannot write the report as JSON: ") + error.what(), kCategory);
        return std::nullopt;
    }
}

struct TaskProgress {
    // Defaults to indeterminate, which reportProgress skips; this is used when the expected size
    // is unknown.
    bool indeterminate = true;
    double fractionCompleted = 0;
    bool finished = false;
};

TaskProgress progressOf(const platform::HttpTask& task) {
    // A completed task counts as whole whatever its byte counts say.
    if (task.state() == platform::HttpTask::State::completed)
        return {false, 1.0, true};
    const auto expected = task.countOfBytesExpectedToReceive();
    // Zero or a negative expected length means the size is unknown.
    if (expected <= 0)
        return {};
    const auto received = task.countOfBytesReceived();
    // The fraction is capped at 1. For example, 50 of 200 bytes gives 0.25 and not finished; 300
    // of 200 gives 1.0 and finished.
    return {false, std::min(1.0, static_cast<double>(received) / static_cast<double>(expected)), received >= expected};
}

/// Only a whole body is a media file: 200, 206 for a range the task asked for, or 206 for the rest
/// of a body that a background session continued (its bytes counted from the whole body's start).
/// Anything else below 400 (204, 304, a redirect that was not followed) brings no file.
bool isFinishedDownload(const platform::HttpTask& task, int status) {
    // A 206 is whole here when this task's own request carried a Range header.
    if (status == 200 || (status == 206 && task.originalRequest().valueForHTTPHeaderField("Range").has_value()))
        return true;
    const auto response = task.response();
    // Without a response the length is -1, so the continued-206 case below cannot match.
    const auto complete = response ? platform::completeLengthOf(response->headers) : -1;
    // A continued 206 qualifies only when the received count equals the complete length: 1000 of
    // 1000 is a file, 600 of 1000 is not.
    return status == 206 && complete > 0 && task.countOfBytesReceived() == complete;
}

// Guards the page provider that sharedInstance's page callback reads from session threads.
std::mutex& sharedPageMutex() {
    static std::mutex mutex;
    return mutex;
}

DownloadManager::PageProvider& sharedPage() {
    // Kept in a NoDestructor so that the provider is never destroyed while session threads may
    // still call it.
    static platform::NoDestructor<DownloadManager::PageProvider> page;
    return *page;
}

std::mutex& backgroundHandlerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Stored by setBackgroundCompletionHandler and taken at most once, on the main queue, when the
// background session's events end.
std::function<void()>& backgroundCompletionHandler() {
    static platform::NoDestructor<std::function<void()>> handler;
    return *handler;
}

} // namespace

// Without given servers, the known servers are read from ConnectionManager's clients each time
// they are asked for. itemStates_ publishes through a copy of the page provider and drops the
// script when the provider is empty or returns no view.
DownloadManager::DownloadManager(PageProvider page, RestoredDownloadAuthorizer::KnownServers servers)
    : page_(std::move(page))
    , servers_(servers ? std::move(servers) : [] { return ConnectionManager::sharedInstance().allApiClients(); })
    , itemStates_(std::make_shared<ItemDownloadStates>([page = page_](const std::string& script) {
        if (auto* view = page ? page() : nullptr)
            view->respondToWebview(script);
    })) {}

DownloadManager::~DownloadManager() = default;

std::shared_ptr<DownloadManager> DownloadManager::make(PageProvider page, RestoredDownloadAuthorizer::KnownServers servers) {
    // Created owned by a shared_ptr because the manager hands weak_from_this and shared_from_this
    // to its sessions and callbacks; those calls need an owning shared_ptr.
    return std::shared_ptr<DownloadManager>(new DownloadManager(std::move(page), std::move(servers)));
}

DownloadManager& DownloadManager::sharedInstance() {
    // Never destroyed: its sessions' threads call it until the process ends.
    static const platform::NoDestructor<std::shared_ptr<DownloadManager>> manager([] {
        // The shared provider is read under its mutex on each call, so setSharedPageProvider can
        // set it later; until then, scripts go nowhere.
        auto made = make([]() -> WebViewMessageDelegate* {
            std::lock_guard lock(sharedPageMutex());
            return sharedPage() ? sharedPage()() : nullptr;
        });
        made->setMeteredNetworkGate(MeteredNetworkGate::shared());
        return made;
    }());
    return **manager;
}

void DownloadManager::setMeteredNetworkGate(std::shared_ptr<MeteredNetworkGate> gate) {
    // The gate callbacks capture only a weak pointer, so they do nothing once the manager is gone.
    const std::weak_ptr<DownloadManager> weak = weak_from_this();
    gate_.set(
        std::move(gate),
        [weak] {
            // Lists only the sessions already made, copying the pointers under sessionsMutex_, so
            // asking the gate for sessions does not create any.
            std::vector<std::shared_ptr<platform::HttpSession>> sessions;
            if (const auto self = weak.lock()) {
                std::lock_guard lock(self->sessionsMutex_);
                for (const auto& session : {self->backgroundSession_, self->downloadSession_})
                    if (session)
                        sessions.push_back(session);
            }
            return sessions;
        },
        [weak](platform::HttpSession& session) {
            // Called by the gate to stop the running downloads of one session when the network
            // turns metered.
            if (const auto self = weak.lock())
                self->holdRunningDownloads(session);
        });
}

std::shared_ptr<MeteredNetworkGate> DownloadManager::gate() const { return gate_.gate(); }

void DownloadManager::holdRunningDownloads(platform::HttpSession& session) {
    // The connection may be unmetered again by the time this runs.
    const auto gate = this->gate();
    // Re-reads the gate, the metered state and the Wi-Fi-only setting before stopping anything.
    if (!gate || !gate->isMetered() || !settings.getSyncOnlyOnWifi())
        return;
    // A session with an identifier is the background one; only items of the same kind as the
    // session are stopped.
    const bool background = session.configuration().identifier.has_value();
    std::vector<std::shared_ptr<platform::HttpTask>> running;
    {
        std::lock_guard lock(mutex_);
        if (!activeDownloads)
            return;
        for (const auto& [url, item] : *activeDownloads) {
            const auto task = item->task();
            if (item->isBackgroundDownload() == background && task && task->state() == platform::HttpTask::State::running) {
                // The mark makes the cancelled completion restart the download instead of
                // reporting a failure. Tasks are gathered under the lock and cancelled after it is
                // released.
                heldForMetered_.insert(task->taskIdentifier());
                running.push_back(task);
            }
        }
    }
    for (const auto& task : running) {
        log("The network is metered, stopping the download of " + printable(task->taskDescription()), kCategory);
        // Background items are shown as queued. The cancel asks for resume data, which the
        // cancelled completion then uses to continue the download.
        if (background)
            itemStates_->queued(task->taskDescription());
        task->cancelByProducingResumeData(nullptr);
    }
}

void DownloadManager::resumeThroughGate(platform::HttpSession& session, std::vector<std::shared_ptr<platform::HttpTask>> tasks,
                                        const std::string& what) {
    // The tasks are moved into one callable, so the same set is resumed either at once or later by
    // the gate.
    const auto resumeAll = [tasks = std::move(tasks)] {
        for (const auto& each : tasks)
            each->resume();
    };
    const auto gate = this->gate();
    // Without a gate nothing is held, and the tasks resume on the calling thread.
    if (!gate) {
        resumeAll();
        return;
    }
    // Held work goes on from the change notice's thread: back to the session's queue, where the
    // tasks are resumed otherwise and where running downloads are stopped.
    gate->whenAllowed(settings.getSyncOnlyOnWifi(), what, [resumeAll, queue = &session.delegateQueue()] {
        if (queue->isCurrent())
            resumeAll();
        else
            queue->async(resumeAll);
    });
}

void DownloadManager::setSharedPageProvider(PageProvider page) {
    // Replaces the provider that sharedInstance's page callback reads; the lock is needed because
    // that callback runs on session threads.
    std::lock_guard lock(sharedPageMutex());
    sharedPage() = std::move(page);
}

std::shared_ptr<platform::HttpSession> DownloadManager::backgroundSession() {
    std::lock_guard lock(sessionsMutex_);
    // Made once, on first use, under sessionsMutex_. The fixed identifier lets a later run
    // reconnect to the same background session and its tasks.
    if (!backgroundSession_) {
        auto configuration = platform::HttpSessionConfiguration::backgroundSessionConfiguration(
            std::string(platform::kBundleIdentifier) + ".BackgroundDownload.BackgroundSession");
        // Requests restored from an earlier run are authorized against the known servers.
        configuration.authorizeRestoredRequest = RestoredDownloadAuthorizer(servers_);
        // The reserve is copied when the session is made, so setFreeSpaceReserve affects only
        // sessions made after it.
        configuration.freeSpaceReserve = freeSpaceReserve_;
        // A download of an earlier run passes the gate as a new one does.
        configuration.continueRestoredTask = [weak = weak_from_this()](std::shared_ptr<platform::HttpTask> task) {
            const auto self = weak.lock();
            if (self) {
                std::lock_guard lock(self->mutex_);
                // The mark keeps restoreBackgroundDownloads from resuming this task a second time.
                self->continuedRestored_.insert(task->taskIdentifier());
            }
            // When the manager is gone or has no gate, the restored task resumes at once.
            const auto gate = self ? self->gate() : nullptr;
            if (!gate) {
                task->resume();
                return;
            }
            gate->whenAllowed(self->settings.getSyncOnlyOnWifi(), "download of " + printable(task->taskDescription()),
                              [task] { task->resume(); });
        };
        // The session's delegate is given only a weak pointer, so the session does not keep the
        // manager alive.
        backgroundSession_ = platform::HttpSession::make(std::move(configuration),
                                                         std::make_shared<platform::WeakHttpSessionDelegate>(weak_from_this()));
    }
    return backgroundSession_;
}

std::shared_ptr<platform::HttpSession> DownloadManager::downloadSession() {
    std::lock_guard lock(sessionsMutex_);
    if (!downloadSession_) {
        // No identifier: holdRunningDownloads uses that to tell this session apart from the
        // background one.
        auto configuration = platform::HttpSessionConfiguration::defaultSessionConfiguration();
        configuration.freeSpaceReserve = freeSpaceReserve_;
        downloadSession_ = platform::HttpSession::make(std::move(configuration),
                                                       std::make_shared<platform::WeakHttpSessionDelegate>(weak_from_this()));
    }
    return downloadSession_;
}

void DownloadManager::setFreeSpaceReserve(std::uint64_t bytes) {
    std::lock_guard lock(sessionsMutex_);
    freeSpaceReserve_ = bytes;
}

void DownloadManager::startDownloadFromUri(const std::string& uri, const std::string& toTargetFile, bool inBackground,
                                           DownloadTask::Callback withCallback) {
    // Resolved here only for the log line; the refusal itself happens in continueDownload, so the
    // callback and the page learn of it.
    const auto resolved = resolveTarget(toTargetFile);
    consoleLog("Starting" + std::string(inBackground ? " background" : "") + " download from " + uri + " to " +
               printable(resolved ? resolved->string() : toTargetFile));
    {
        std::lock_guard lock(mutex_);
        // Created on first use; a missing map elsewhere means nothing was ever started or
        // restored.
        if (!activeDownloads)
            activeDownloads.emplace();
        // The target counts as queued from now on. The completion below erases one found entry, so
        // each start keeps its own entry until it has been continued.
        startingTargets_.insert(toTargetFile);
    }
    auto session = inBackground ? backgroundSession() : downloadSession();
    // The session's existing tasks are listed first, so that a download already running for this
    // URL is attached instead of duplicated. The captured shared_from_this keeps the manager alive
    // until the completion runs.
    session->getTasksWithCompletionHandler(
        [self = shared_from_this(), session, uri, toTargetFile, inBackground, callback = std::move(withCallback)](
            std::vector<std::shared_ptr<platform::HttpTask>>, std::vector<std::shared_ptr<platform::HttpTask>>,
            std::vector<std::shared_ptr<platform::HttpTask>> downloadTasks) {
            self->continueDownload(*session, downloadTasks, uri, toTargetFile, inBackground, callback);
            std::lock_guard lock(self->mutex_);
            self->startingTargets_.erase(self->startingTargets_.find(toTargetFile));
            // A start that added no download (its target completed in this batch, or was refused)
            // may be what kept the batch open.
            self->endBatchWhenIdle();
        });
}

void DownloadManager::continueDownload(platform::HttpSession& session,
                                       const std::vector<std::shared_ptr<platform::HttpTask>>& downloadTasks,
                                       const std::string& uri, const std::string& target, bool inBackground,
                                       DownloadTask::Callback callback) {
    std::shared_ptr<DownloadTask> item;
    bool completedInBatch = false;
    {
        std::lock_guard lock(mutex_);
        // An item already active for this URL is reused, and this start's callback is then
        // dropped.
        if (auto found = activeDownloads->find(uri); found != activeDownloads->end())
            item = found->second;
        else
            completedInBatch = std::any_of(completedDownloads.begin(), completedDownloads.end(),
                                           [&](const auto& done) { return done->filePath() == target; });
    }
    // In that case nothing new is downloaded and no callback is called.
    if (!item && completedInBatch)
        return;

    if (!item) {
        item = std::make_shared<DownloadTask>(target, uri, nullptr, inBackground, std::move(callback));
        // A refused target is reported as a failure, so the callback gets false and the page gets
        // downloadFailed.
        if (!resolveTarget(target)) {
            refuseTarget(*item, target);
            reportFailure(item, "The file's place on the disk was refused");
            return;
        }
        // A task the session already has for this URL becomes the item's task; only when there is
        // none is a new one made.
        attachToExistingDownload(downloadTasks, *item);
        if (!item->task()) {
            auto task = session.downloadTask(platform::HttpRequest(uri));
            // Kept with a background task, so that it is adopted under its target after a restart.
            task->setTaskDescription(target);
            item->setTask(std::move(task));
        }
        // Stored only after the item has its task, so lookups under the lock never see an item
        // without one.
        std::lock_guard lock(mutex_);
        (*activeDownloads)[uri] = item;
    }
    const auto task = item->task();
    // The item's task goes first, followed by every other download task the session listed, so all
    // of them are resumed through the gate.
    std::vector<std::shared_ptr<platform::HttpTask>> tasks;
    if (task)
        tasks.push_back(task);
    for (const auto& other : downloadTasks)
        if (other != task)
            tasks.push_back(other);
    resumeThroughGate(session, std::move(tasks), "download of " + printable(target));
}

void DownloadManager::restoreBackgroundDownloads() {
    // Making the background session here reconnects it to tasks left by an earlier run.
    auto session = backgroundSession();
    {
        std::lock_guard lock(mutex_);
        if (!activeDownloads)
            activeDownloads.emplace();
    }
    session->getTasksWithCompletionHandler(
        [self = shared_from_this(), session](std::vector<std::shared_ptr<platform::HttpTask>>,
                                             std::vector<std::shared_ptr<platform::HttpTask>>,
                                             std::vector<std::shared_ptr<platform::HttpTask>> downloadTasks) {
            for (const auto& task : downloadTasks) {
                // Each task is matched to its item or adopted by its description; a task with
                // neither is skipped.
                const auto item = self->ownerOrAdopt(*session, *task, task);
                if (!item)
                    continue;
                bool continuing = false;
                {
                    std::lock_guard lock(self->mutex_);
                    continuing = self->continuedRestored_.contains(task->taskIdentifier());
                }
                // Tasks that continueRestoredTask already passed to the gate, or that are not
                // suspended, are left alone.
                if (continuing || task->state() != platform::HttpTask::State::suspended)
                    continue;
                // Every download this manager makes is resumed, at once or through the gate: one kept
                // suspended was held there, or stopped when the connection turned metered.
                self->itemStates_->queued(item->filePath());
                self->resumeThroughGate(*session, {task}, "download of " + printable(item->filePath()));
            }
        });
}

void DownloadManager::retryWaitingDownloads() {
    // Only background items are considered.
    std::vector<std::pair<std::shared_ptr<platform::HttpTask>, std::string>> tasks;
    {
        std::lock_guard lock(mutex_);
        if (activeDownloads)
            for (const auto& [url, item] : *activeDownloads)
                if (auto task = item->task(); task && item->isBackgroundDownload())
                    tasks.emplace_back(std::move(task), item->filePath());
    }
    // Only running ones: a suspended task waits at the metered-network gate.
    for (const auto& [task, path] : tasks)
        if (task->state() == platform::HttpTask::State::running) {
            // The page is told first, then resume is called on the already running task.
            itemStates_->tryingAgain(path);
            task->resume();
        }
}

void DownloadManager::cancelDownloadForLocalPath(const std::string& path) {
    std::vector<std::shared_ptr<DownloadTask>> doomed;
    {
        std::lock_guard lock(mutex_);
        if (activeDownloads)
            for (const auto& [url, item] : *activeDownloads)
                if (item->filePath() == path)
                    doomed.push_back(item);
    }
    // The page state is dropped at once. markCancelled then makes the finished-file callback skip
    // placing the file and makes the completion remove the item without a report.
    itemStates_->remove(path);
    for (const auto& item : doomed) {
        log("Cancelling the download of " + printable(path) + ": its item was deleted", kCategory);
        item->markCancelled();
        if (auto task = item->task())
            task->cancel();
    }
}

void DownloadManager::setBackgroundCompletionHandler(std::function<void()> handler) {
    // Called once, on the main queue, when the background session's events end.
    std::lock_guard lock(backgroundHandlerMutex());
    backgroundCompletionHandler() = std::move(handler);
}

std::shared_ptr<DownloadTask> DownloadManager::ownerOrAdopt(platform::HttpSession& session, platform::HttpTask& task,
                                                           std::shared_ptr<platform::HttpTask> shared) {
    // An item already known by URL or task pointer is returned as it is.
    if (auto owner = downloadItemWithTask(task))
        return owner;
    const auto target = task.taskDescription();
    // Only background tasks are adopted, since their description carries the target; tasks with an
    // empty or refused target are not adopted.
    if (!session.configuration().identifier || target.empty() || !resolveTarget(target))
        return nullptr;
    const auto uri = task.originalRequest().url;
    std::lock_guard lock(mutex_);
    if (!activeDownloads)
        activeDownloads.emplace();
    // Checked again under the lock, since another thread may have stored an item for this URL
    // after the lookup above.
    if (auto existing = activeDownloads->find(uri); existing != activeDownloads->end())
        return existing->second;
    log("Adopting the download of " + printable(target) + " left by an earlier run", kCategory);
    // The adopted item has no callback, so its results reach only the page and the item states.
    auto item = std::make_shared<DownloadTask>(target, uri, std::move(shared), true, nullptr);
    (*activeDownloads)[uri] = item;
    return item;
}

bool DownloadManager::isDownloadInQueueForLocalPath(std::string_view path) const {
    std::lock_guard lock(mutex_);
    // A target whose start still waits for the session's task list counts as queued, so a second
    // start is not issued meanwhile.
    if (startingTargets_.contains(std::string(path)))
        return true;
    if (!activeDownloads)
        return false;
    const auto matches = [&](const std::shared_ptr<DownloadTask>& item) { return item->filePath() == path; };
    // Downloads completed in the current batch count too, until endBatchWhenIdle clears them.
    return std::any_of(activeDownloads->begin(), activeDownloads->end(), [&](const auto& entry) { return matches(entry.second); }) ||
           std::any_of(completedDownloads.begin(), completedDownloads.end(), matches);
}

std::shared_ptr<DownloadTask> DownloadManager::downloadItemWithTask(const platform::HttpTask& task) const {
    std::lock_guard lock(mutex_);
    if (!activeDownloads)
        return nullptr;
    // Looked up by URL first; the pointer scan below covers tasks whose original request has no
    // URL.
    const auto& url = task.originalRequest().url;
    if (!url.empty())
        if (auto found = activeDownloads->find(url); found != activeDownloads->end())
            return found->second;
    for (const auto& [key, item] : *activeDownloads)
        if (item->task().get() == &task)
            return item;
    return nullptr;
}

void DownloadManager::attachToExistingDownload(const std::vector<std::shared_ptr<platform::HttpTask>>& downloadTasks,
                                               DownloadTask& downloadItem) {
    const auto uri = downloadItem.uriString();
    // The first listed task whose original URL equals the item's URI is attached.
    auto found = std::find_if(downloadTasks.begin(), downloadTasks.end(),
                              [&](const auto& task) { return task->originalRequest().url == uri; });
    if (found != downloadTasks.end())
        downloadItem.setTask(*found);
}

// Finished media files are excluded from backups.
void DownloadManager::onSuccesfulDownload(const fs::path& absolutePath) { FileSystem::excludeFromBackup(absolutePath.string()); }

void DownloadManager::URLSession(platform::HttpSession& session, platform::HttpTask& downloadTask,
                                 const fs::path& didFinishDownloadingToURL) {
    // This adopts too, so a file finished by a task of an earlier run still reaches its target.
    auto item = ownerOrAdopt(session, downloadTask);
    // A cancelled download's item is gone: its file would have no owner.
    if (!item || item->isCancelled())
        return;
    const auto response = downloadTask.response();
    // Only a whole body is placed. Any other body, such as an error page, stays where the session
    // put it, and the completion reports the failure.
    if (!response || !isFinishedDownload(downloadTask, response->statusCode))
        return;
    placeDownloadedFile(didFinishDownloadingToURL, *item);
}

void DownloadManager::placeDownloadedFile(const fs::path& location, DownloadTask& item) {
    const auto target = item.filePath();
    // Resolved once here to find the folder that may need creating.
    auto destination = resolveTarget(target);
    if (destination) {
        const auto folder = destination->parent_path();
        std::error_code error;
        if (!fs::exists(folder, error)) {
            log("Attempting to create directory at " + printable(folder.string()), kCategory);
            // A failure to create the folder is only logged; the move below then fails and its
            // error is recorded.
            platform::createPrivateFolders(folder, error);
            if (error)
                log("Failed to create directory at " + printable(folder.string()) + ": " + error.message(), kCategory);
        }
        // The folders just made may not carry the path anywhere else.
        destination = resolveTarget(target);
    }
    if (!destination) {
        refuseTarget(item, target);
        return;
    }
    // Replaces an earlier file only once the new one is whole, on the disk too.
    const auto error = platform::moveFileIntoPlace(location, *destination);
    if (error) {
        consoleLog("Error copying download from temporary path to actual path: --- " + error.message());
        // The error on the item makes the later completion report a failure instead of a success.
        item.setError("Cannot copy from temporary path to actual path  - (" + std::to_string(error.value()) + ")");
        return;
    }
    onSuccesfulDownload(*destination);
}

void DownloadManager::URLSession(platform::HttpSession& session, platform::HttpTask& task,
                                 const std::optional<platform::HttpError>& didCompleteWithError) {
    auto item = ownerOrAdopt(session, task);
    if (!item)
        return;
    const auto name = lastPathComponent(item->filePath());
    const auto response = task.response();
    // The status is 0 when no response arrived.
    const int status = response ? response->statusCode : 0;
    bool heldForMetered = false;
    {
        // A task that ended before its stop took hold leaves its mark here too.
        std::lock_guard lock(mutex_);
        // Erased in every case, so the set keeps no ids of ended tasks.
        heldForMetered = heldForMetered_.erase(task.taskIdentifier()) > 0;
    }
    // The item was cancelled by cancelDownloadForLocalPath, so it is removed without a callback or
    // a page report.
    if (item->isCancelled()) {
        {
            std::lock_guard lock(mutex_);
            removeActive(*item);
        }
        reportProgress();
        return;
    }
    // An HTTP error status is reported before any transport error is looked at.
    if (status >= 400) {
        const auto text = "Server side error occurred trying to dowload file " + name + " ---- " + std::to_string(status);
        log(printable(text), kCategory);
        item->setError(text);
        reportFailure(item, downloadFailureReason(status));
        return;
    }
    // With no transport error and no whole body, for example a 204, the download is reported as a
    // failure with a status reason.
    if (!didCompleteWithError && !isFinishedDownload(task, status)) {
        const auto text = "No file received trying to dowload file " + name + " ---- " + std::to_string(status);
        log(printable(text), kCategory);
        item->setError(text);
        reportFailure(item, downloadFailureReason(status));
        return;
    }
    if (didCompleteWithError) {
        log("Download task for " + printable(name) + " finished with Error code: " +
                std::to_string(didCompleteWithError->numericCode()) + " --- " + didCompleteWithError->errorDescription(),
            kCategory);
        item->setError(didCompleteWithError->errorDescription());
        // A cancel that left resume data, as the metered stop asks for, continues on a new task;
        // resume data that cannot be used falls through.
        if (didCompleteWithError->code == platform::HttpErrorCode::cancelled) {
            if (didCompleteWithError->resumeData && restartFromResumeData(session, *item, *didCompleteWithError->resumeData))
                return;
            // Nothing kept to continue from: the download begins again once the network allows.
            if (heldForMetered) {
                restart(session, *item, session.downloadTask(task.originalRequest()));
                return;
            }
        }
    } else {
        log("Download task for " + printable(name) + " finished successfully", kCategory);
    }
    // Success needs an item with no error. A transport error gets its own reason; an error set
    // only by placing the file gets the placement sentence.
    if (!item->error())
        reportSuccess(item);
    else if (didCompleteWithError)
        reportFailure(item, downloadFailureReason(*didCompleteWithError));
    else
        reportFailure(item, "The file could not be put in its place on the disk");
}

void DownloadManager::URLSession(platform::HttpSession&, platform::HttpTask& downloadTask, std::int64_t,
                                 std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {
    // No adoption here, so progress for an unknown task is ignored.
    const auto item = downloadItemWithTask(downloadTask);
    if (!item)
        return;
    // A percentage for background items: 250 of 1000 bytes gives 25, and an unknown total gives 0.
    if (item->isBackgroundDownload())
        itemStates_->progress(item->filePath(), totalBytesExpectedToWrite > 0
                                                     ? static_cast<double>(totalBytesWritten) * 100 /
                                                           static_cast<double>(totalBytesExpectedToWrite)
                                                     : 0.0);
    // Throttled across all tasks to one report per kWriteProgressInterval.
    if (isWriteProgressDue()) {
        reportProgress();
        itemStates_->publish();
    }
}

bool DownloadManager::isWriteProgressDue() {
    // The time is read before the lock. When no earlier report time is stored, the report is due.
    const auto now = platform::Scheduler::shared().now();
    std::lock_guard lock(mutex_);
    if (lastWriteProgress_ && now - *lastWriteProgress_ < kWriteProgressInterval)
        return false;
    lastWriteProgress_ = now;
    return true;
}

void DownloadManager::URLSession(platform::HttpSession&, platform::HttpTask& downloadTask, std::int64_t didResumeAtOffset,
                                 std::int64_t expectedTotalBytes) {
    consoleLog("-[DownloadManager URLSession:downloadTask:didResumeAtOffset:expectedTotalBytes:]");
    // For example, resuming at 400 of 1600 bytes shows 25.
    if (const auto item = downloadItemWithTask(downloadTask); item && item->isBackgroundDownload())
        itemStates_->progress(item->filePath(), expectedTotalBytes > 0 ? static_cast<double>(didResumeAtOffset) * 100 /
                                                                             static_cast<double>(expectedTotalBytes)
                                                                       : 0.0);
}

void DownloadManager::URLSessionTaskWaitsToRetry(platform::HttpSession& session, platform::HttpTask& downloadTask,
                                                 const platform::HttpError& reason, std::chrono::milliseconds) {
    // Only background items show retry states.
    const auto item = ownerOrAdopt(session, downloadTask);
    if (!item || !item->isBackgroundDownload())
        return;
    // Held until a sync pass asks again, which the user's making room has to precede.
    if (reason.code == platform::HttpErrorCode::notEnoughFreeSpace)
        itemStates_->failed(item->filePath(), downloadFailureReason(reason));
    else
        itemStates_->retrying(item->filePath(), downloadFailureReason(reason));
}

void DownloadManager::URLSessionDidFinishEventsForBackgroundURLSession(platform::HttpSession&) {
    // The handler is taken out with exchange, so it runs at most once even if this is called
    // again.
    platform::MainQueue::async([] {
        std::function<void()> handler;
        {
            std::lock_guard lock(backgroundHandlerMutex());
            handler = std::exchange(backgroundCompletionHandler(), nullptr);
        }
        if (handler)
            handler();
    });
}

bool DownloadManager::restartFromResumeData(platform::HttpSession& session, DownloadTask& item, const std::string& resumeData) {
    // Resume data that the session cannot use gives no task, and the caller then falls back.
    auto task = session.downloadTaskWithResumeData(resumeData);
    if (!task)
        return false;
    restart(session, item, std::move(task));
    return true;
}

void DownloadManager::restart(platform::HttpSession& session, DownloadTask& item, std::shared_ptr<platform::HttpTask> task) {
    // The description is set again so that a background restart can still be adopted by its
    // target. Clearing the error lets the next completion report success.
    task->setTaskDescription(item.filePath());
    item.setTask(task);
    item.setError(std::nullopt);
    // A restart passes the gate as a new start does.
    resumeThroughGate(session, {std::move(task)}, "download of " + printable(item.filePath()));
}

void DownloadManager::reportSuccess(const std::shared_ptr<DownloadTask>& item) {
    // The callback runs first, then the page is told, then the item moves from active to completed
    // under the lock.
    if (auto callback = item->cb())
        callback(true, item->filePath());
    const char* function = item->isBackgroundDownload() ? "onBackgroundDownloadComplete" : "onFileTransferComplete";
    if (auto object = jsonText(json::Value{{"url", item->uriString()}, {"path", item->filePath()}}))
        if (const auto script = pageScript(pageEntry::downloadComplete, function, {*object}))
            sendScript(*script);
    {
        std::lock_guard lock(mutex_);
        removeActive(*item);
        // Kept so that continueDownload does not fetch the same target again in this batch, and so
        // that isDownloadInQueueForLocalPath still reports it.
        completedDownloads.push_back(item);
    }
    if (item->isBackgroundDownload())
        itemStates_->done(item->filePath());
    reportProgress();
}

void DownloadManager::reportFailure(const std::shared_ptr<DownloadTask>& item, const std::string& reason) {
    if (auto callback = item->cb())
        callback(false, item->filePath());
    json::Value object{{"url", item->uriString()}, {"path", item->filePath()}};
    // The error field is added only when the item carries an error text.
    if (auto error = item->error())
        object["error"] = *error;
    if (auto text = jsonText(object))
        sendScript(pageScript(pageEntry::downloadFailed, {*text}));
    {
        std::lock_guard lock(mutex_);
        removeActive(*item);
    }
    if (item->isBackgroundDownload())
        itemStates_->failed(item->filePath(), reason.empty() ? item->error().value_or("The download did not finish") : reason);
    reportProgress();
}

void DownloadManager::reportProgress() {
    // Combines every background task, both active and completed in this batch; tasks of unknown
    // size are left out.
    if (settings.getDownloadProgressEnabled()) {
        std::vector<std::shared_ptr<platform::HttpTask>> tasks;
        {
            std::lock_guard lock(mutex_);
            if (activeDownloads)
                for (const auto& [key, item] : *activeDownloads)
                    if (item->isBackgroundDownload())
                        if (auto task = item->task())
                            tasks.push_back(std::move(task));
            for (const auto& item : completedDownloads)
                if (item->isBackgroundDownload())
                    if (auto task = item->task())
                        tasks.push_back(std::move(task));
        }
        int count = 0;
        int finished = 0;
        double sum = 0;
        for (const auto& task : tasks) {
            const auto progress = progressOf(*task);
            if (progress.indeterminate)
                continue;
            sum += progress.fractionCompleted;
            ++count;
            if (progress.finished || task->state() == platform::HttpTask::State::completed)
                ++finished;
        }
        if (count == 0) {
            consoleLog("Download Progress: Indeterminate.");
        } else {
            // For example, two tasks at 0.5 and 1.0 give a count of 2, 1 finished, and 75 as the
            // percentage.
            sendScript(pageScript(pageEntry::localSyncProgress, {std::to_string(count), std::to_string(finished),
                                                                 jsNumberLiteral(sum * 100 / count)}));
        }
    }
    // Runs whether or not progress reporting is enabled, so the batch still ends.
    std::lock_guard lock(mutex_);
    endBatchWhenIdle();
}

void DownloadManager::endBatchWhenIdle() {
    // A download asked for may wait for its session to list it, the other session's reports
    // running meanwhile: the manager is not idle while it starts.
    if ((!activeDownloads || activeDownloads->empty()) && startingTargets_.empty())
        completedDownloads.clear();
}

void DownloadManager::removeActive(const DownloadTask& item) {
    if (!activeDownloads)
        return;
    // Erases only when the stored entry is this very item, so a newer item stored under the same
    // URL is kept.
    if (auto found = activeDownloads->find(item.uriString()); found != activeDownloads->end() && found->second.get() == &item)
        activeDownloads->erase(found);
}

void DownloadManager::sendScript(const std::string& script) const {
    // Without a provider, or when the provider gives no view, the script is dropped.
    if (!page_)
        return;
    if (auto* page = page_())
        page->respondToWebview(script);
}

} // namespace quro
