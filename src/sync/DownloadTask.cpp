/*
 * Holds one download's fixed target, URL, background flag and completion, plus the session task,
 * error and cancelled flag that change later; those three are read and written only under the
 * item's mutex, because the manager's tables and the sessions' delegate queues share the item.
 */
#include "sync/DownloadTask.h"

namespace quro {

DownloadTask::DownloadTask(std::string path, std::string uri, std::shared_ptr<platform::HttpTask> task, bool inBackground,
                           Callback callback)
    : filePath_(std::move(path))
    , uriString_(std::move(uri))
    , task_(std::move(task))
    , isBackgroundDownload_(inBackground)
    , cb_(std::move(callback)) {}

// Fixed fields are set only in the constructor, so they are read without the lock; each getter
// returns a copy.
std::string DownloadTask::filePath() const { return filePath_; }

std::string DownloadTask::uriString() const { return uriString_; }

bool DownloadTask::isBackgroundDownload() const { return isBackgroundDownload_; }

DownloadTask::Callback DownloadTask::cb() const { return cb_; }

std::shared_ptr<platform::HttpTask> DownloadTask::task() const {
    // The task is returned by value under the lock, so a `setTask` on another queue cannot swap it
    // mid-read.
    std::lock_guard lock(mutex_);
    return task_;
}

void DownloadTask::setTask(std::shared_ptr<platform::HttpTask> task) {
    std::lock_guard lock(mutex_);
    task_ = std::move(task);
}

std::optional<std::string> DownloadTask::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void DownloadTask::setError(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

bool DownloadTask::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

// No method clears the flag, so cancellation is one-way.
void DownloadTask::markCancelled() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

} // namespace quro
