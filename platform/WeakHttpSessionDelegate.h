// A session owns its delegate. An owner that keeps its sessions (a download or upload manager)
// hands them this forwarder instead of itself, so that the sessions do not keep their owner alive.
#pragma once

#include "platform/HttpSession.h"

#include <memory>

namespace quro::platform {

/// Passes every callback on to `delegate` while it lives. Once it is gone, callbacks do nothing and
/// a trust challenge is cancelled: nobody is left to judge the server.
class WeakHttpSessionDelegate final : public HttpSessionDelegate {
public:
    explicit WeakHttpSessionDelegate(std::weak_ptr<HttpSessionDelegate> delegate) : delegate_(std::move(delegate)) {}

    void URLSession(HttpSession& session, HttpTask& downloadTask, std::int64_t didWriteData,
                    std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) override;
    void URLSession(HttpSession& session, HttpTask& downloadTask, std::int64_t didResumeAtOffset,
                    std::int64_t expectedTotalBytes) override;
    void URLSession(HttpSession& session, HttpTask& downloadTask,
                    const std::filesystem::path& didFinishDownloadingToURL) override;
    void URLSession(HttpSession& session, HttpTask& task, const std::optional<HttpError>& didCompleteWithError) override;
    void URLSessionDidSendBodyData(HttpSession& session, HttpTask& task, std::int64_t bytesSent,
                                   std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) override;
    void URLSession(HttpSession& session, const AuthenticationChallenge& didReceiveChallenge,
                    ChallengeCompletion completionHandler) override;
    void URLSessionTaskWaitsToRetry(HttpSession& session, HttpTask& downloadTask, const HttpError& reason,
                                    std::chrono::milliseconds delay) override;
    void URLSessionDidFinishEventsForBackgroundURLSession(HttpSession& session) override;
    void URLSessionDidBecomeInvalid(HttpSession& session, const std::optional<HttpError>& didBecomeInvalidWithError) override;

private:
    std::weak_ptr<HttpSessionDelegate> delegate_;
};

} // namespace quro::platform
