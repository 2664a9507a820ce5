/*
 * Forwards every session callback to an owner held only through a weak pointer. Each method locks
 * it, passes the same arguments to the locked delegate, and lets the call fall away when the owner
 * has gone. The trust-challenge callback alone must still be answered, so with no owner it calls
 * the completion handler itself with a cancellation.
 */
#include "platform/WeakHttpSessionDelegate.h"

namespace quro::platform {

void WeakHttpSessionDelegate::URLSession(HttpSession& session, HttpTask& downloadTask, std::int64_t didWriteData,
                                         std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {
    // The shared pointer from lock keeps the owner alive until the forwarded call returns, even if
    // its last other owner lets go meanwhile.
    if (auto delegate = delegate_.lock())
        delegate->URLSession(session, downloadTask, didWriteData, totalBytesWritten, totalBytesExpectedToWrite);
}

void WeakHttpSessionDelegate::URLSession(HttpSession& session, HttpTask& downloadTask, std::int64_t didResumeAtOffset,
                                         std::int64_t expectedTotalBytes) {
    if (auto delegate = delegate_.lock())
        delegate->URLSession(session, downloadTask, didResumeAtOffset, expectedTotalBytes);
}

void WeakHttpSessionDelegate::URLSession(HttpSession& session, HttpTask& downloadTask,
                                         const std::filesystem::path& didFinishDownloadingToURL) {
    if (auto delegate = delegate_.lock())
        delegate->URLSession(session, downloadTask, didFinishDownloadingToURL);
}

void WeakHttpSessionDelegate::URLSession(HttpSession& session, HttpTask& task,
                                         const std::optional<HttpError>& didCompleteWithError) {
    // A task's completion, with or without an error, is dropped like any other event once the
    // owner is gone; nothing is kept for later.
    if (auto delegate = delegate_.lock())
        delegate->URLSession(session, task, didCompleteWithError);
}

void WeakHttpSessionDelegate::URLSessionDidSendBodyData(HttpSession& session, HttpTask& task, std::int64_t bytesSent,
                                                        std::int64_t totalBytesSent,
                                                        std::int64_t totalBytesExpectedToSend) {
    if (auto delegate = delegate_.lock())
        delegate->URLSessionDidSendBodyData(session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
}

void WeakHttpSessionDelegate::URLSession(HttpSession& session, const AuthenticationChallenge& didReceiveChallenge,
                                         ChallengeCompletion completionHandler) {
    // The handler is moved only in the forwarding branch, so the cancelling branch still holds a
    // callable handler.
    if (auto delegate = delegate_.lock())
        delegate->URLSession(session, didReceiveChallenge, std::move(completionHandler));
    else
        completionHandler(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
}

void WeakHttpSessionDelegate::URLSessionTaskWaitsToRetry(HttpSession& session, HttpTask& downloadTask,
                                                         const HttpError& reason, std::chrono::milliseconds delay) {
    if (auto delegate = delegate_.lock())
        delegate->URLSessionTaskWaitsToRetry(session, downloadTask, reason, delay);
}

void WeakHttpSessionDelegate::URLSessionDidFinishEventsForBackgroundURLSession(HttpSession& session) {
    if (auto delegate = delegate_.lock())
        delegate->URLSessionDidFinishEventsForBackgroundURLSession(session);
}

void WeakHttpSessionDelegate::URLSessionDidBecomeInvalid(HttpSession& session,
                                                         const std::optional<HttpError>& didBecomeInvalidWithError) {
    // The session and its error are passed through unchanged, as in every other forwarded
    // callback.
    if (auto delegate = delegate_.lock())
        delegate->URLSessionDidBecomeInvalid(session, didBecomeInvalidWithError);
}

} // namespace quro::platform
