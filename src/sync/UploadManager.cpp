/*
 * Sends camera uploads over two HTTP sessions, one background and one foreground, each capped at
 * `kConnectionsPerServer` connections per host. Both sessions are made lazily under
 * `sessionsMutex_`. `activeTasks`, keyed by session address and task id under `mutex_`, holds each
 * upload's task, staged copy, server, source and end callback. Finished successes join
 * `completedTasks` so that the progress shown on the web page counts them until the batch empties.
 * Every resume goes through the metered-network gate. When the network turns metered, running
 * uploads are suspended and queued behind the gate again. Settings observers cancel uploads of
 * removed servers, or tear both sessions down when no server is left. `make` must set the gate
 * before `start` creates the sessions.
 */
#include "sync/UploadManager.h"

#include "connection/ConnectionManager.h"
#include "platform/AppIdentity.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/NoDestructor.h"
#include "platform/Scheduler.h"
#include "platform/UrlComponents.h"
#include "platform/WeakHttpSessionDelegate.h"
#include "webhost/JsLiteral.h"
#include "webhost/PageEntryPoints.h"

#include <sys/stat.h>

#include <cmath>

namespace quro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "UploadManager";

// Takes the configuration by value, so each session gets its own copy with the connection cap
// applied.
platform::HttpSessionConfiguration limited(platform::HttpSessionConfiguration configuration) {
    configuration.httpMaximumConnectionsPerHost = UploadManager::kConnectionsPerServer;
    return configuration;
}

std::mutex& sharedPageMutex() {
    static std::mutex mutex;
    return mutex;
}

// Never destroyed, and read and replaced only under `sharedPageMutex()`.
UploadManager::PageProvider& sharedPage() {
    static platform::NoDestructor<UploadManager::PageProvider> page;
    return *page;
}

/// Whether `file` lies strictly inside `folder`, compared by whole path components.
bool isInside(const fs::path& file, const fs::path& folder) {
    // Normalized first so that "a/./b" and "a/b" compare equal. For example,
    // "/c/CameraUpload/7/x.jpg" inside "/c/CameraUpload" is true. "/c/CameraUpload" itself is
    // false because no component is left after the folder, and "/c/CameraUploadX/x.jpg" is false
    // because "CameraUploadX" differs from "CameraUpload" as a whole component.
    const auto normalFile = file.lexically_normal();
    const auto normalFolder = folder.lexically_normal();
    auto f = normalFile.begin();
    for (auto d = normalFolder.begin(); d != normalFolder.end(); ++d, ++f) {
        // A trailing slash on the folder shows up as an empty last component, which must not count
        // as a mismatch.
        if (d->empty())
            continue;
        if (f == normalFile.end() || *f != *d)
            return false;
    }
    // The rest must be non-empty and contain no "..", which could climb back out of the folder.
    return f != normalFile.end() && std::none_of(f, normalFile.end(), [](const fs::path& part) { return part == ".."; });
}

} // namespace

UploadManager::UploadManager(PageProvider page, fs::path stagingRoot, RestoredDownloadAuthorizer::KnownServers servers)
    : page_(std::move(page))
    , stagingRoot_(std::move(stagingRoot))
    , servers_(servers ? std::move(servers) : [] { return ConnectionManager::sharedInstance().allApiClients(); }) {}

std::shared_ptr<UploadManager> UploadManager::make(PageProvider page, fs::path stagingRoot,
                                                   RestoredDownloadAuthorizer::KnownServers servers,
                                                   std::shared_ptr<MeteredNetworkGate> gate) {
    auto manager = std::shared_ptr<UploadManager>(
        new UploadManager(std::move(page), std::move(stagingRoot), std::move(servers)));
    // Before the sessions exist: the background one resumes the uploads of an earlier run as it is made.
    if (gate)
        manager->setMeteredNetworkGate(std::move(gate));
    // `start` and the session delegates need `weak_from_this`, which stays empty until a
    // shared_ptr owns the object, so this cannot run in the constructor.
    manager->start();
    return manager;
}

fs::path UploadManager::defaultStagingRoot() { return platform::DataRoot::caches() / "CameraUpload"; }

UploadManager& UploadManager::shared() {
    // Never destroyed: its sessions' threads call it until the process ends.
    static const platform::NoDestructor<std::shared_ptr<UploadManager>> manager(make(
        []() -> WebViewMessageDelegate* {
            std::lock_guard lock(sharedPageMutex());
            // Resolved on each call, so a page set later through `setSharedPageProvider` is picked
            // up. Without a provider, progress goes nowhere.
            return sharedPage() ? sharedPage()() : nullptr;
        },
        defaultStagingRoot(), {}, MeteredNetworkGate::shared()));
    return **manager;
}

void UploadManager::setMeteredNetworkGate(std::shared_ptr<MeteredNetworkGate> gate) {
    const std::weak_ptr<UploadManager> weak = weak_from_this();
    // The gate is given a way to list the current sessions and a way to hold one session's
    // uploads. Both capture a weak pointer, so once the manager is gone the first returns no
    // sessions and the second does nothing.
    gate_.set(
        std::move(gate),
        [weak] {
            std::vector<std::shared_ptr<platform::HttpSession>> sessions;
            if (const auto self = weak.lock()) {
                std::lock_guard lock(self->sessionsMutex_);
                for (const auto& session : {self->backgroundUploadSession_, self->uploadSession_})
                    if (session)
                        sessions.push_back(session);
            }
            return sessions;
        },
        [weak](platform::HttpSession& session) {
            if (const auto self = weak.lock())
                self->holdRunningUploads(session);
        });
}

std::shared_ptr<MeteredNetworkGate> UploadManager::meteredNetworkGate() const { return gate_.gate(); }

// Turns a session reference back into an owning pointer only while it is still one of the two
// current sessions. After `serversChanged` drops them, this returns null.
std::shared_ptr<platform::HttpSession> UploadManager::liveSession(const platform::HttpSession& session) {
    std::lock_guard lock(sessionsMutex_);
    for (const auto& live : {backgroundUploadSession_, uploadSession_})
        if (live.get() == &session)
            return live;
    return nullptr;
}

void UploadManager::resumeThroughGate(const std::shared_ptr<platform::HttpSession>& session,
                                      std::shared_ptr<platform::HttpTask> task, const std::string& what) {
    const auto gate = meteredNetworkGate();
    // Without a gate the task resumes at once, on the caller's thread.
    if (!gate) {
        task->resume();
        return;
    }
    // Decided and resumed on the session's queue, where running uploads are stopped, so that a
    // change to metered either finds the upload running or holds it.
    std::weak_ptr<platform::HttpSession> weakSession = session;
    session->delegateQueue().async([weak = weak_from_this(), weakSession, gate, task, what] {
        const auto self = weak.lock();
        if (!self)
            return;
        // The Wi-Fi-only setting is read when this block runs, not when the resume was asked for.
        gate->whenAllowed(self->syncSettings.cameraUploadOnlyOnWifi(), what, [weakSession, task] {
            const auto live = weakSession.lock();
            if (!live)
                return;
            // If the session has been dropped meanwhile, the task is left as it is.
            if (live->delegateQueue().isCurrent())
                task->resume();
            else
                live->delegateQueue().async([task] { task->resume(); });
        });
    });
}

void UploadManager::holdRunningUploads(platform::HttpSession& session) {
    // The connection may be unmetered again by the time this runs.
    const auto gate = meteredNetworkGate();
    // Uploads are held only if the gate exists, the network is metered and the setting asks for
    // Wi-Fi only.
    if (!gate || !gate->isMetered() || !syncSettings.cameraUploadOnlyOnWifi())
        return;
    const auto live = liveSession(session);
    if (!live)
        return;
    std::vector<std::shared_ptr<platform::HttpTask>> running;
    {
        std::lock_guard lock(mutex_);
        // Only this session's running uploads are taken, and they are collected under the lock so
        // that suspending happens outside it.
        for (const auto& [key, entry] : activeTasks)
            if (key.first == &session && entry.task->state() == platform::HttpTask::State::running)
                running.push_back(entry.task);
    }
    // Suspended, not ended: an upload taken over at start-up has no staged copy of its own to send
    // again, and a background one stays suspended across a restart, to go through the gate then.
    for (const auto& task : running) {
        log("The network is metered, stopping the upload of " + fileNameOfTask(*task), kCategory);
        task->suspend();
        resumeThroughGate(live, task, "upload of " + fileNameOfTask(*task));
    }
}

void UploadManager::setSharedPageProvider(PageProvider page) {
    std::lock_guard lock(sharedPageMutex());
    sharedPage() = std::move(page);
}

// The observers capture only a weak pointer, and they are removed here so that settings stop
// calling in.
UploadManager::~UploadManager() {
    syncSettings.removeObserver(serversObserver_);
    syncSettings.removeObserver(progressEnabledObserver_);
}

void UploadManager::start() {
    std::weak_ptr<UploadManager> weak = weak_from_this();
    // Makes both sessions and asks each for tasks it already holds, so that uploads of an earlier
    // run are adopted by `attachExistingTasks`.
    for (auto session : {backgroundUploadSession(), uploadSession()}) {
        session->getTasksWithCompletionHandler([weak, session](auto, std::vector<std::shared_ptr<platform::HttpTask>> uploadTasks,
                                                               auto) {
            if (auto manager = weak.lock())
                manager->attachExistingTasks(*session, uploadTasks);
        });
    }
    serversObserver_ = syncSettings.observeCameraUploadServers([weak](const std::optional<std::string>&) {
        if (auto manager = weak.lock())
            manager->serversChanged();
    });
    progressEnabledObserver_ = syncSettings.observeCameraUploadProgressEnabled([weak](const std::optional<std::string>&) {
        if (auto manager = weak.lock())
            manager->reportProgress();
    });
}

std::shared_ptr<platform::HttpSession> UploadManager::backgroundUploadSession() {
    std::lock_guard lock(sessionsMutex_);
    if (!backgroundUploadSession_) {
        auto configuration = limited(platform::HttpSessionConfiguration::backgroundSessionConfiguration(
            std::string(platform::kBundleIdentifier) + ".cameraUpload"));
        // A request restored from an earlier run is checked against the known servers before it
        // may go on.
        configuration.authorizeRestoredRequest = RestoredDownloadAuthorizer(servers_, "upload", std::string(kCategory));
        configuration.uploadStagingRoot = stagingRoot_;
        // An upload of an earlier run passes the gate as a new one does.
        configuration.continueRestoredTask = [weak = weak_from_this()](std::shared_ptr<platform::HttpTask> task) {
            const auto self = weak.lock();
            // The gate is null when the manager is gone, and the task then resumes without
            // waiting.
            const auto gate = self ? self->meteredNetworkGate() : nullptr;
            if (!gate) {
                task->resume();
                return;
            }
            gate->whenAllowed(self->syncSettings.cameraUploadOnlyOnWifi(), "upload of " + fileNameOfTask(*task),
                              [task] { task->resume(); });
        };
        backgroundUploadSession_ = platform::HttpSession::make(
            std::move(configuration), std::make_shared<platform::WeakHttpSessionDelegate>(weak_from_this()));
    }
    return backgroundUploadSession_;
}

std::shared_ptr<platform::HttpSession> UploadManager::uploadSession() {
    std::lock_guard lock(sessionsMutex_);
    if (!uploadSession_)
        uploadSession_ = platform::HttpSession::make(limited(platform::HttpSessionConfiguration::defaultSessionConfiguration()),
                                                     std::make_shared<platform::WeakHttpSessionDelegate>(weak_from_this()));
    return uploadSession_;
}

std::string UploadManager::fileNameOfTask(const platform::HttpTask& task) {
    // The "Name" query value of the request URL, or "" when there is none. It is used only in log
    // lines and gate labels.
    return platform::UrlComponents::queryValue(task.originalRequest().url, "Name").value_or("");
}

std::string UploadManager::progressScript(std::size_t all, std::size_t completed, double percent) {
    // Both infinity and NaN become 0, so the page always receives a finite number.
    if (!std::isfinite(percent))
        percent = 0;
    return pageScript(pageEntry::cameraUploadProgress,
                      {std::to_string(all), std::to_string(completed), jsJsonLiteral(json::Value(percent))});
}

void UploadManager::upload(std::optional<std::string> serverId, const LocalFileInfo& file, const fs::path& tmpFile,
                           const std::string& uploadUrl, bool background, std::optional<Source> source, Ended ended) {
    platform::HttpRequest request(uploadUrl);
    request.method = "POST";
    request.timeoutInterval = std::chrono::seconds(60);
    request.setValue(file.MimeType, "Content-Type");
    // Made outside `mutex_`, because the session lock `sessionsMutex_` is taken in here.
    auto session = background ? backgroundUploadSession() : uploadSession();
    // The session lists the task from here on, before it is in the table: a list answered
    // meanwhile must not take it for a task of an earlier run (see attachExistingTasks).
    {
        std::lock_guard lock(mutex_);
        // While `registering_` is non-zero, `attachExistingTasks` defers unknown tasks instead of
        // adopting them.
        ++registering_;
    }
    std::shared_ptr<platform::HttpTask> task;
    try {
        task = session->uploadTask(std::move(request), tmpFile);
        std::error_code error;
        // The size hint lets progress have a total before the session knows one. If the size
        // cannot be read, no hint is set.
        if (const auto size = fs::file_size(tmpFile, error); !error)
            task->setCountOfBytesClientExpectsToSend(static_cast<std::int64_t>(size));
    } catch (...) {
        recheckDeferred(endRegistration(std::nullopt));
        throw;
    }
    const Key key{session.get(), task->taskIdentifier()};
    // Only a copy inside the staging root is recorded, since only such a copy is later deleted.
    auto staged = isInside(tmpFile, stagingRoot_) ? std::optional(tmpFile) : std::nullopt;
    recheckDeferred(endRegistration(
        std::pair{key, UploadTask{task, std::move(staged), std::move(serverId), std::move(source), std::move(ended)}}));
    resumeThroughGate(session, task, "upload of " + file.Name);
    reportProgress();
}

bool UploadManager::resumeIfUploading(const std::optional<std::string>& url, const std::optional<fs::path>& tmpFile) {
    std::map<Key, UploadTask> snapshot;
    {
        std::lock_guard lock(mutex_);
        // A copy of the table, so that calls into sessions and the gate happen without holding
        // `mutex_`.
        snapshot = activeTasks;
    }
    for (const auto& [key, entry] : snapshot) {
        if (entry.task->state() == platform::HttpTask::State::canceling)
            continue;
        const bool urlMatches = url && *url == entry.task->originalRequest().url;
        // Matching by file needs both paths, so an adopted task, which has no staged copy, matches
        // only by URL.
        const bool fileMatches = entry.tmpFile && tmpFile && *entry.tmpFile == *tmpFile;
        if (urlMatches || fileMatches) {
            // A match whose session is gone is not resumed, yet it still counts as uploading and
            // returns true.
            if (auto session = liveSession(*static_cast<const platform::HttpSession*>(key.first)))
                resumeThroughGate(session, entry.task, "upload of " + fileNameOfTask(*entry.task));
            reportProgress();
            return true;
        }
    }
    return false;
}

void UploadManager::reportProgress() {
    // Serializes whole reports so the page sees them in order. `mutex_` is held only while the
    // lists are copied.
    std::lock_guard reporting(progressMutex_);
    if (syncSettings.cameraUploadProgressEnabled()) {
        std::vector<std::shared_ptr<platform::HttpTask>> all;
        std::size_t completed = 0;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [key, entry] : activeTasks)
                all.push_back(entry.task);
            all.insert(all.end(), completedTasks.begin(), completedTasks.end());
            completed = completedTasks.size();
        }
        double sent = 0;
        double expected = 0;
        for (const auto& task : all) {
            sent += static_cast<double>(task->countOfBytesSent());
            // Uses the session's expected byte count when known, otherwise the client's size hint,
            // otherwise nothing. For example, sent 50 of 100 plus a finished 100 of 100 gives 150
            // × 100 / 200 = 75.
            if (task->countOfBytesExpectedToSend() >= 1)
                expected += static_cast<double>(task->countOfBytesExpectedToSend());
            else if (task->countOfBytesClientExpectsToSend() >= 1)
                expected += static_cast<double>(task->countOfBytesClientExpectsToSend());
        }
        // With nothing expected this is 0/0, which is NaN, or sent/0, which is infinite. Both
        // reach the page as 0.
        const double percent = sent * 100 / expected;
        if (auto* page = page_ ? page_() : nullptr)
            page->respondToWebview(progressScript(all.size(), completed, std::isnan(percent) ? 0.0 : percent));
    }
    std::lock_guard lock(mutex_);
    // Once no upload is active, both lists are emptied so that the next batch counts from zero.
    // This happens whether or not progress reporting is enabled.
    if (activeTasks.empty()) {
        activeTasks.clear();
        completedTasks.clear();
    }
}

std::size_t UploadManager::activeCount() const {
    std::lock_guard lock(mutex_);
    return activeTasks.size();
}

std::size_t UploadManager::completedCount() const {
    std::lock_guard lock(mutex_);
    return completedTasks.size();
}

void UploadManager::cancelTasksOfRemovedServers(const std::vector<std::string>& servers) {
    std::vector<std::shared_ptr<platform::HttpTask>> doomed;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, entry] : activeTasks)
            if (entry.serverId && std::find(servers.begin(), servers.end(), *entry.serverId) == servers.end())
                doomed.push_back(entry.task);
    }
    for (const auto& task : doomed) {
        log("Canceling upload task for " + fileNameOfTask(*task), kCategory);
        task->cancel();
    }
}

// The entry goes into the table before the counter drops. Only the registration that brings the
// counter to zero collects the deferred tasks. For example, with two uploads registering, the
// first to end returns nothing and the second returns all deferred tasks.
std::vector<UploadManager::Deferred> UploadManager::endRegistration(std::optional<std::pair<Key, UploadTask>> entry) {
    std::lock_guard lock(mutex_);
    if (entry)
        activeTasks[entry->first] = std::move(entry->second);
    if (--registering_ > 0)
        return {};
    return std::exchange(deferred_, {});
}

// Each deferred task is checked again on its own session's queue. If the session or the manager is
// gone by then, the task is skipped.
void UploadManager::recheckDeferred(std::vector<Deferred> deferred) {
    // On the session's queue, where its lists and reports arrive: the task's own report, if it is
    // one of this manager's, comes after this.
    for (auto& [weakSession, task] : deferred)
        if (const auto session = weakSession.lock())
            session->delegateQueue().async([weak = weak_from_this(), weakSession = weakSession, task = task] {
                const auto self = weak.lock();
                const auto live = weakSession.lock();
                if (self && live)
                    self->attachExistingTasks(*live, {task});
            });
}

void UploadManager::attachExistingTasks(platform::HttpSession& session, const std::vector<std::shared_ptr<platform::HttpTask>>& tasks) {
    for (const auto& task : tasks) {
        const Key key{&session, task->taskIdentifier()};
        const auto state = task->state();
        const auto live = liveSession(session);
        {
            std::lock_guard lock(mutex_);
            // One of this manager's own: its report ends it, with its copy.
            if (activeTasks.contains(key))
                continue;
            // Perhaps one that `upload` is making right now: looked at again once it is in the table.
            if (registering_ > 0 && state != platform::HttpTask::State::canceling) {
                // A task is deferred only while its session is current, and one of a dropped
                // session is forgotten.
                if (live)
                    deferred_.push_back({live, task});
                continue;
            }
        }
        switch (state) {
        case platform::HttpTask::State::completed:
            // Passing the task as owner makes a success count among completed tasks.
            logResult(*task, task);
            break;
        case platform::HttpTask::State::running:
        case platform::HttpTask::State::suspended: {
            {
                std::lock_guard lock(mutex_);
                // Adopted with no staged copy, server, source or callback. It is never canceled by
                // a server removal, and its end deletes no file.
                activeTasks.try_emplace(key, UploadTask{task, std::nullopt, std::nullopt, std::nullopt, {}});
            }
            // Through the gate: the list may come after this manager's own uploads, held there, are made.
            if (live)
                resumeThroughGate(live, task, "upload of " + fileNameOfTask(*task));
            break;
        }
        case platform::HttpTask::State::canceling:
            break;
        }
    }
}

void UploadManager::URLSessionDidSendBodyData(platform::HttpSession&, platform::HttpTask&, std::int64_t, std::int64_t,
                                              std::int64_t) {
    const auto now = platform::Scheduler::shared().now();
    {
        std::lock_guard lock(mutex_);
        // Progress is reported at most once per `kSendProgressInterval`, and the first report of a
        // run is always sent.
        if (lastSendProgress_ && now - *lastSendProgress_ < kSendProgressInterval)
            return;
        lastSendProgress_ = now;
    }
    reportProgress();
}

void UploadManager::logResult(platform::HttpTask& task, std::shared_ptr<platform::HttpTask> owner) {
    const auto response = task.response();
    // A task with no response logs nothing and is not counted.
    if (!response)
        return;
    if (response->statusCode >= 200 && response->statusCode <= 299) {
        log("Upload task SUCCEEDED for file " + fileNameOfTask(task), kCategory);
        if (owner) {
            std::lock_guard lock(mutex_);
            completedTasks.push_back(std::move(owner));
        }
    } else {
        log("Upload task FAILED for file " + fileNameOfTask(task) + " with response: " + std::to_string(response->statusCode),
            kCategory);
    }
}

void UploadManager::URLSession(platform::HttpSession& session, platform::HttpTask& task,
                               const std::optional<platform::HttpError>& didCompleteWithError) {
    std::optional<UploadTask> entry;
    {
        std::lock_guard lock(mutex_);
        if (auto found = activeTasks.find({&session, task.taskIdentifier()}); found != activeTasks.end())
            entry = found->second;
    }
    const auto response = task.response();
    // The upload counts as sent only if there was no transport error and the status is between 200
    // and 299.
    const bool answered = !didCompleteWithError && response && response->statusCode >= 200 && response->statusCode <= 299;
    auto outcome = answered ? Outcome::sent : Outcome::failed;
    if (didCompleteWithError) {
        log("Upload task FAILED for file " + fileNameOfTask(task) + " with error: " + didCompleteWithError->message,
            kCategory);
    } else if (answered && entry && entry->source &&
               !copyMatches(entry->tmpFile.value_or(entry->source->file), *entry->source)) {
        // The server holds what the file was, perhaps torn: not done, the file is sent again.
        outcome = Outcome::stale;
        log("Upload task FAILED for file " + fileNameOfTask(task) + " with error: the file changed after its upload began",
            kCategory);
    } else {
        // An unknown task passes no owner, so it is logged but not counted as completed.
        logResult(task, entry ? entry->task : nullptr);
    }
    // While the upload is still in the table: a pass that finds it gone has heard of its end.
    if (entry && entry->ended)
        entry->ended(outcome);
    {
        std::lock_guard lock(mutex_);
        if (auto found = activeTasks.find({&session, task.taskIdentifier()}); found != activeTasks.end())
            activeTasks.erase(found);
    }
    reportProgress();
    // The copy is deleted only after progress is reported. `deleteStaged` refuses any path outside
    // the staging root.
    if (entry && entry->tmpFile)
        deleteStaged(*entry->tmpFile);
}

bool UploadManager::copyMatches(const fs::path& copy, const Source& source) {
    struct stat status {};
    // `lstat` does not follow a symbolic link, so a link, a missing file or a non-regular file
    // counts as changed.
    if (::lstat(source.file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    // The modification time in nanoseconds, in the same unit as `source.modifiedNs`.
    const auto modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    std::error_code error;
    const auto copied = fs::file_size(copy, error);
    // The copy's size and the source's current size must both equal the recorded size, and the
    // time must match exactly.
    return !error && static_cast<std::int64_t>(copied) == source.size && status.st_size == source.size &&
           modified == source.modifiedNs;
}

void UploadManager::URLSessionDidBecomeInvalid(platform::HttpSession&,
                                               const std::optional<platform::HttpError>& didBecomeInvalidWithError) {
    if (didBecomeInvalidWithError)
        log("URLSession became invalid: " + didBecomeInvalidWithError->errorDescription(), kCategory);
    else
        log("URLSession became invalid", kCategory);
}

void UploadManager::deleteStaged(const fs::path& file) {
    if (!isInside(file, stagingRoot_)) {
        log("Kept a file outside the staging folder: " + file.string(), kCategory);
        return;
    }
    std::error_code error;
    // `remove` returns false with no error when the file was already gone, and that case is not
    // logged.
    if (!fs::remove(file, error) && error)
        log("Error deleting temporary file at " + file.string() + ": " + error.message(), kCategory);
    // The asset's own staging folder goes with its copy.
    fs::remove(file.parent_path(), error);
}

void UploadManager::serversChanged() {
    const auto servers = syncSettings.cameraUploadServers();
    // While servers remain, only the uploads of servers no longer listed are canceled, and the
    // sessions stay.
    if (!servers.empty()) {
        cancelTasksOfRemovedServers(servers);
        return;
    }
    std::shared_ptr<platform::HttpSession> background;
    std::shared_ptr<platform::HttpSession> foreground;
    {
        std::lock_guard lock(sessionsMutex_);
        // The sessions are taken out under the lock, so that later calls make new ones lazily.
        background = std::move(backgroundUploadSession_);
        foreground = std::move(uploadSession_);
    }
    if (background)
        background->invalidateAndCancel();
    if (foreground)
        foreground->invalidateAndCancel();
    // A gone session tells no one of its tasks' ends: drop them and their copies here.
    std::vector<fs::path> copies;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(activeTasks, [&](const auto& entry) {
            // Keys hold the sessions' addresses, which stay valid while `background` and
            // `foreground` still own the sessions.
            const bool ofGoneSession = entry.first.first == background.get() || entry.first.first == foreground.get();
            if (ofGoneSession && entry.second.tmpFile)
                copies.push_back(*entry.second.tmpFile);
            return ofGoneSession;
        });
    }
    for (const auto& copy : copies)
        deleteStaged(copy);
    // Once no upload is active, this report also empties both lists.
    reportProgress();
}

} // namespace quro
