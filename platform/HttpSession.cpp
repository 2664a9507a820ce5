/*
 * Holds the process-wide task identifier counter and the delegate's default callbacks. Every
 * default does nothing except the challenge default, which keeps the TLS layer's verdict.
 */
#include "platform/HttpSession.h"

#include <atomic>

namespace quro::platform {

std::uint64_t HttpTask::makeIdentifier() {
    // This counter is shared by all sessions. The atomic pre-increment gives each caller a
    // distinct value even across threads, and the first value is 1.
    static std::atomic<std::uint64_t> lastIdentifier{0};
    return ++lastIdentifier;
}

void HttpSessionDelegate::URLSession(HttpSession&, const AuthenticationChallenge&, ChallengeCompletion completionHandler) {
    // The default answer calls the handler at once, exactly once, with no credential.
    completionHandler(AuthChallengeDisposition::performDefaultHandling, std::nullopt);
}

void HttpSessionDelegate::URLSession(HttpSession&, HttpTask&, std::int64_t, std::int64_t, std::int64_t) {}

void HttpSessionDelegate::URLSession(HttpSession&, HttpTask&, std::int64_t, std::int64_t) {}

void HttpSessionDelegate::URLSession(HttpSession&, HttpTask&, const std::filesystem::path&) {}

void HttpSessionDelegate::URLSessionDidSendBodyData(HttpSession&, HttpTask&, std::int64_t, std::int64_t, std::int64_t) {}

void HttpSessionDelegate::URLSession(HttpSession&, HttpTask&, const std::optional<HttpError>&) {}

void HttpSessionDelegate::URLSessionTaskWaitsToRetry(HttpSession&, HttpTask&, const HttpError&, std::chrono::milliseconds) {}

void HttpSessionDelegate::URLSessionDidFinishEventsForBackgroundURLSession(HttpSession&) {}

void HttpSessionDelegate::URLSessionDidBecomeInvalid(HttpSession&, const std::optional<HttpError>&) {}

} // namespace quro::platform
