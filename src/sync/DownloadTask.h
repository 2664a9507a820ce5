// One download of the download manager: where its file goes, which URL it comes from, the session
// task that carries it and who waits for it.
#pragma once

#include "platform/HttpSession.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quro {

/// Shared between the manager's tables and the sessions' delegate queues, so every field is read
/// and written under the item's own lock. Made once per requested URL; only `task` and `error`
/// change afterwards.
class DownloadTask {
public:
    /// The caller's completion: whether the file arrived at its place, and the target path as the
    /// caller gave it.
    using Callback = std::function<void(bool success, const std::string& path)>;

    /// `path`: the target relative to Documents; `uri`: the URL's text, the key of the download.
    DownloadTask(std::string path, std::string uri, std::shared_ptr<platform::HttpTask> task, bool inBackground,
                 Callback callback);

    std::string filePath() const;
    std::string uriString() const;
    bool isBackgroundDownload() const;
    Callback cb() const;

    std::shared_ptr<platform::HttpTask> task() const;
    void setTask(std::shared_ptr<platform::HttpTask> task);

    /// The reason of a failure; none while all is well.
    std::optional<std::string> error() const;
    void setError(std::optional<std::string> error);

    /// Its owner no longer wants it: its end is reported to no one.
    bool isCancelled() const;
    void markCancelled();

private:
    mutable std::mutex mutex_;
    const std::string filePath_;
    const std::string uriString_;
    std::shared_ptr<platform::HttpTask> task_;
    const bool isBackgroundDownload_;
    const Callback cb_;
    std::optional<std::string> error_;
    bool cancelled_ = false;
};

} // namespace quro
