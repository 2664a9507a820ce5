// HTTP sessions: tasks that run on one I/O thread per session and report on a serial delegate queue.
//
// A session is made from a configuration, an optional delegate and an optional delegate queue
// (when none is given the session makes its own serial queue). Every completion handler and every
// delegate callback of the session runs on that queue.
//
// Rules every task follows:
//  - only "http" and "https" URLs, for the first request and for every redirect;
//  - redirects (301, 302, 303, 307, 308 with a Location) are followed up to the configuration's
//    `maximumRedirects`; one more fails with `httpTooManyRedirects`. 303, and 301/302 after a POST,
//    continue as GET without body;
//  - the authorization fields ("Authorization", "Proxy-Authorization", "Cookie",
//    "X-Quro-Authorization", "X-Quro-Token") are dropped, and the values of "api_key" query items
//    left empty, when a redirect leads to another origin: another scheme, host name or port (the
//    host compared by name, so "localhost" and 127.0.0.1 are two);
//  - a header name that is not an HTTP token, or a value with CR, LF or NUL, fails the task with
//    `invalidHeaderValue` before anything is sent;
//  - a reply body has a ceiling on its decoded size: the request's `maximumBodyBytes`, else the
//    configuration's `maximumMemoryBodyBytes` for bodies held in memory; a reply past it fails
//    with `dataLengthExceedsMaximum` ("The reply is too large.") as soon as it shows;
//  - the time-out is an idle time-out: the task fails with `timedOut` only after that long
//    without a byte moving (connecting counts as no progress), however long the transfer runs;
//    a request may cap the whole transfer as well (`maximumDuration`), so that a server which
//    trickles its answer a byte before each idle time-out cannot hold it open for good;
//  - every TLS handshake asks the delegate for a server-trust challenge (see
//    `HttpSessionDelegate`); sessions resume no TLS session and never reuse a connection that was
//    accepted against the TLS layer's verdict, so a changed answer applies to the next request.
//
// Tasks are made suspended; `resume` starts them. A task reports once: its completion handler runs
// on the delegate queue with the body, the final response and no error, or with an error and no
// response (`cancelled` after `cancel` or after the session was invalidated). A download or upload
// task made without a completion handler reports through the delegate's task-level callbacks
// instead.
//
// Background sessions (a configuration with an identifier) keep their download and upload tasks
// that report to the delegate in DATA/Library/BackgroundSessions/<identifier>.sqlite (see
// BackgroundTaskStore):
// the request without its authorization fields and with the value of its "api_key" query items
// left empty (the rest of the URL byte for byte), the task description, the partial body below
// DATA/tmp, the bytes of it flushed to the disk and the response's validator. The body reaches the
// delegate only whole. Such a task:
//  - after a dropped, reset or refused connection, a host name that did not resolve, a time-out
//    or a 5xx answer tries again `maximumRetries` times (for as long as the session lives when it
//    is negative, as a background configuration makes it), the n-th time
//    min(`retryDelay` * 2^(n-1), `maximumRetryDelay`) later on the shared scheduler's clock,
//    continuing with "Range: bytes=<received>-" and "If-Range: <validator>" (a strong ETag, else
//    Last-Modified); an attempt that brought body bytes starts the count again. The delegate hears
//    of each wait (`URLSessionTaskWaitsToRetry`), and `resume` cuts a wait short;
//  - takes a 200 answer to a continuation as the whole body again, and begins from byte 0 after a
//    416, a 206 for other bytes or a changed validator;
//  - is found again by a session made later (in this process or the next) with the same
//    identifier: running ones continue from their last flushed byte (by themselves, or when the
//    configuration's `continueRestoredTask` resumes them), suspended ones
//    wait for `resume`, and one whose whole body had arrived but was not yet handed over reports
//    then; when those reports have run, the delegate hears
//    `URLSessionDidFinishEventsForBackgroundURLSession` once;
//  - `cancelByProducingResumeData` keeps the partial body for `downloadTaskWithResumeData`.
// A task whose request sets its own Range is not continued this way. An upload keeps the same
// request and the path of the file it sends; a session made later with the identifier finds it
// again (its request authorized as above) when that file lies in its `uploadStagingRoot`: a running one is sent again from its first byte by
// itself, a suspended one waits for `resume`, and one whose answer had arrived but was not yet
// reported ends with that answer (status only). Such a found-again upload that is answered before
// the first answer to `getTasksWithCompletionHandler` is made is not reported to the delegate: that
// answer lists it, completed, among the upload tasks (one that fails without an answer is reported
// as usual). Two live sessions must not share an identifier.
#pragma once

#include "platform/HttpRequest.h"
#include "platform/HttpResponse.h"
#include "platform/SerialQueue.h"
#include "platform/ServerTrust.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quro::platform {

class HttpSession;
class HttpTask;

/// The wait of a background download that tries again only when resumed.
inline constexpr std::chrono::milliseconds kWaitsUntilResumed = std::chrono::milliseconds::max();

enum class AuthenticationMethod { serverTrust, httpBasic, httpDigest, clientCertificate, other };

/// Where a challenge comes from: the server and what it asks for.
struct ProtectionSpace {
    std::string host;
    int port = 0;
    AuthenticationMethod authenticationMethod = AuthenticationMethod::other;
    /// Set for `serverTrust` challenges only.
    std::shared_ptr<const ServerTrust> serverTrust;
};

struct AuthenticationChallenge {
    ProtectionSpace protectionSpace;
};

/// What answers a challenge. Only trust credentials exist so far.
struct Credential {
    std::shared_ptr<const ServerTrust> trust;

    static Credential forTrust(std::shared_ptr<const ServerTrust> trust) { return Credential{std::move(trust)}; }
};

/// How a delegate answers a challenge (the numbers are the platform's).
enum class AuthChallengeDisposition : int {
    /// With a credential for this challenge's trust: accept the server even when the TLS layer
    /// refused it. Without one it counts as `performDefaultHandling`.
    useCredential = 0,
    /// Keep the TLS layer's verdict.
    performDefaultHandling = 1,
    cancelAuthenticationChallenge = 2,
    rejectProtectionSpace = 3,
};

using ChallengeCompletion = std::function<void(AuthChallengeDisposition disposition, std::optional<Credential> credential)>;

/// Callbacks of a session, run on its delegate queue.
///
/// The task-level ones (all but the challenge) come only for download tasks made without a
/// completion handler, and in this order for each task: any number of progress calls, then, when
/// a response with its body arrived, one finished-downloading call, then always one
/// did-complete call. The defaults do nothing. A task whose session is gone by the time a callback
/// would run gets no further callbacks.
class HttpSessionDelegate {
public:
    virtual ~HttpSessionDelegate() = default;

    /// Body bytes of the final response were written: `didWriteData` now, `totalBytesWritten` so
    /// far, `totalBytesExpectedToWrite` from its Content-Length (-1 when unknown). Bodies of
    /// redirects that are followed are not counted.
    virtual void URLSession(HttpSession& session, HttpTask& downloadTask, std::int64_t didWriteData,
                            std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite);

    /// A background download task continues its body at `didResumeAtOffset` (the server answered
    /// its Range with 206); `expectedTotalBytes` is the whole body's length, -1 when unknown.
    /// Progress calls after it count from the whole body's start.
    virtual void URLSession(HttpSession& session, HttpTask& downloadTask, std::int64_t didResumeAtOffset,
                            std::int64_t expectedTotalBytes);

    /// The whole body, whatever the status (a 404 too), lies in the temporary file
    /// `didFinishDownloadingToURL` below DATA/tmp. The file is removed when this call returns:
    /// move it elsewhere to keep it. `downloadTask.response()` is set.
    virtual void URLSession(HttpSession& session, HttpTask& downloadTask,
                            const std::filesystem::path& didFinishDownloadingToURL);

    /// The task ended: without error after its finished-downloading call, or with the error (then
    /// no file was handed over and no partial file is left).
    virtual void URLSession(HttpSession& session, HttpTask& task, const std::optional<HttpError>& didCompleteWithError);

    /// Request body bytes of an upload task made without a completion handler went out:
    /// `bytesSent` since the previous call, `totalBytesSent` so far and `totalBytesExpectedToSend`
    /// (the body's length). Calls are coalesced while the delegate queue is busy, so a slow
    /// delegate sees fewer calls with larger steps, never stale totals. A redirect that sends the
    /// body again starts the count from 0. Named apart from the download progress call, whose
    /// parameters have the same types.
    virtual void URLSessionDidSendBodyData(HttpSession& session, HttpTask& task, std::int64_t bytesSent,
                                           std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend);

    /// A server-trust challenge comes at every TLS handshake, before any request byte is sent;
    /// the handshake waits for `completionHandler`, which may be called later from any thread but
    /// exactly once. A handler dropped without a call refuses the server. The default keeps the
    /// TLS layer's verdict. While a challenge waits, the session's other transfers wait too: answer
    /// promptly and keep the delegate queue free of long work.
    virtual void URLSession(HttpSession& session, const AuthenticationChallenge& didReceiveChallenge,
                            ChallengeCompletion completionHandler);

    /// A background download stopped by a failure that may pass waits `delay` before it tries again
    /// by range: `reason` is the dropped or refused connection, the unresolved host, the time-out,
    /// or `badServerResponse` with the status in its detail ("HTTP 503") for a 5xx answer. One
    /// stopped by `notEnoughFreeSpace` keeps its bytes and waits `kWaitsUntilResumed`: until
    /// `resume` is called on it.
    virtual void URLSessionTaskWaitsToRetry(HttpSession& session, HttpTask& downloadTask, const HttpError& reason,
                                            std::chrono::milliseconds delay);

    /// A background session made again has delivered every report of the tasks that ended while
    /// no session of its identifier ran. Called once per session, after those reports.
    virtual void URLSessionDidFinishEventsForBackgroundURLSession(HttpSession& session);

    /// The session was invalidated by `invalidateAndCancel` (once, after the cancelled tasks'
    /// reports that were under way); the error says why when it was not asked for. A session that
    /// ends because its last owner let go tells nothing.
    virtual void URLSessionDidBecomeInvalid(HttpSession& session, const std::optional<HttpError>& didBecomeInvalidWithError);
};

struct HttpSessionConfiguration {
    static HttpSessionConfiguration defaultSessionConfiguration() { return {}; }

    /// A session whose delegate-reporting download tasks outlive the process and continue with
    /// Range/If-Range (see above).
    static HttpSessionConfiguration backgroundSessionConfiguration(std::string identifier) {
        HttpSessionConfiguration configuration;
        configuration.identifier = std::move(identifier);
        configuration.maximumRetries = -1;
        return configuration;
    }

    /// Set for background sessions only.
    std::optional<std::string> identifier;
    /// The idle time-out of requests that name none.
    std::chrono::milliseconds timeoutIntervalForRequest = std::chrono::seconds(60);
    int maximumRedirects = 10;
    /// The longest reply body, counted after decoding (gzip, deflate, ...), that a task holding its
    /// body in memory (data and upload tasks) takes when its request names no
    /// `maximumBodyBytes`; past it the task fails with `dataLengthExceedsMaximum` at once. Bodies
    /// written to files are bounded by the disk instead (`freeSpaceReserve`).
    std::uint64_t maximumMemoryBodyBytes = kDefaultMaximumMemoryBodyBytes;
    /// A page of 500 items is some 0.4 MiB from the fake server and a few MiB from a real one; this
    /// takes 10,000 items of 6 KiB in one reply, while one that inflates without end stops well
    /// before it hurts the desktop (the string holding it peaks near three times this).
    static constexpr std::uint64_t kDefaultMaximumMemoryBodyBytes = std::uint64_t{64} << 20;
    /// Tasks that write their body to a file keep this much free on the disk of DATA/tmp: such a
    /// task is not started, nor its body taken when its declared length would pass it, and it
    /// stops before a write would take the free space below it, failing with
    /// `notEnoughFreeSpace`; a background download keeps its bytes and waits (see
    /// `URLSessionTaskWaitsToRetry`). The tasks of all sessions share the room beyond it
    /// (platform/FreeSpaceLedger.h): a declared length is set aside for its task, and a background
    /// download that would fit but for what others set aside waits, without a report, until one of
    /// them ends.
    std::uint64_t freeSpaceReserve = kDefaultFreeSpaceReserve;
    /// Room for the desktop's own work (updates, caches, our store and the web view's data) on
    /// the disk that media fill.
    static constexpr std::uint64_t kDefaultFreeSpaceReserve = std::uint64_t{512} << 20;
    /// Transfers to one host at once; the others wait for a free connection. 0: no limit.
    int httpMaximumConnectionsPerHost = 0;
    /// PEM certificates that replace the system's trusted anchors; empty keeps the system's.
    std::string trustAnchorsPem;
    /// Background sessions: further tries of a download after a transient failure (negative: no
    /// limit), and the wait before the first of them, doubled for each next one up to
    /// `maximumRetryDelay`.
    int maximumRetries = 0;
    std::chrono::milliseconds retryDelay = std::chrono::seconds(1);
    std::chrono::milliseconds maximumRetryDelay = std::chrono::minutes(1);
    /// Background sessions: adds the authorization fields and fills the emptied "api_key" values
    /// (never kept on disk) in the request of a task found again after a restart or made from
    /// resume data, before it is sent. Runs on the thread that makes the session, and on the
    /// caller's for resume data.
    std::function<void(HttpRequest& request)> authorizeRestoredRequest;
    /// Background sessions: continues a download that was running when an earlier session of the
    /// identifier ended, now found again suspended; called on the thread that makes the session,
    /// it resumes the task then or later. Unset: the task is resumed at once.
    std::function<void(std::shared_ptr<HttpTask> task)> continueRestoredTask;
    /// Background sessions: the folder whose files an upload found again may send. A kept upload
    /// of a file elsewhere (or of any file, when unset) is dropped unsent.
    std::optional<std::filesystem::path> uploadStagingRoot;
};

/// One task of a session. Thread-safe.
class HttpTask {
public:
    enum class State { running = 0, suspended = 1, canceling = 2, completed = 3 };

    virtual ~HttpTask() = default;

    /// Unique in the process: no two tasks of any sessions share one.
    virtual std::uint64_t taskIdentifier() const = 0;
    /// The next identifier for a new task of any session.
    static std::uint64_t makeIdentifier();
    virtual const HttpRequest& originalRequest() const = 0;
    virtual State state() const = 0;

    /// The final response, set when the task completes with one (before its reports run); none
    /// before, and none for a task that failed.
    virtual std::optional<HttpResponse> response() const = 0;
    /// Body bytes of the current response received so far.
    virtual std::int64_t countOfBytesReceived() const = 0;
    /// The current response's announced body length; -1 while unknown.
    virtual std::int64_t countOfBytesExpectedToReceive() const = 0;

    /// Request body bytes sent so far (counted again from 0 when a redirect sends the body again).
    virtual std::int64_t countOfBytesSent() const = 0;
    /// The request body's length once the task has started sending it; 0 before and without one.
    virtual std::int64_t countOfBytesExpectedToSend() const = 0;
    /// What the caller announced it will send (for progress figures before the task starts); -1
    /// until set. The task itself always sends its whole body.
    virtual std::int64_t countOfBytesClientExpectsToSend() const = 0;
    virtual void setCountOfBytesClientExpectsToSend(std::int64_t count) = 0;

    /// Starts a suspended task; makes a background download that waits to try again try at once;
    /// does nothing otherwise.
    virtual void resume() = 0;
    /// Stops a running task without ending it (no report): a background download keeps the bytes
    /// it received and goes on from them at `resume`, another task begins again. A background
    /// task stays suspended across a restart. Does nothing to a task that is not running.
    virtual void suspend() = 0;
    /// Stops the task; its completion reports `cancelled` unless it had already finished.
    virtual void cancel() = 0;

    /// The owner's text about the task (for example where its file goes); kept on disk with the
    /// task by background sessions.
    virtual std::string taskDescription() const = 0;
    virtual void setTaskDescription(std::string description) = 0;

    /// Stops the task like `cancel`, keeping what a background download received: `completionHandler`
    /// runs on the delegate queue with the resume data (none for other tasks, or when the task had
    /// already finished), and the task's `cancelled` error carries the same data.
    virtual void cancelByProducingResumeData(std::function<void(std::optional<std::string> resumeData)> completionHandler) = 0;
};

class HttpSession {
public:
    using DataCompletion = std::function<void(HttpResult result)>;
    /// `location` is a temporary file that is deleted when the handler returns (move it elsewhere
    /// to keep it); none on error.
    using DownloadCompletion = std::function<void(std::optional<std::filesystem::path> location,
                                                  std::optional<HttpResponse> response,
                                                  std::optional<HttpError> error)>;

    /// The curl backend (CurlHttpSession.cpp). With no `delegateQueue` the session makes its own
    /// serial queue, labelled after the bundle identifier.
    static std::shared_ptr<HttpSession> make(HttpSessionConfiguration configuration,
                                             std::shared_ptr<HttpSessionDelegate> delegate = nullptr,
                                             std::shared_ptr<SerialQueue> delegateQueue = nullptr);

    /// Before the process ends: stops the I/O of every session made so far and waits for it, so
    /// that nothing runs in the network library while the process tears it down. Running tasks
    /// end as at invalidation, except the kept background downloads and uploads: they stop without
    /// a report and go on at the next start (an upload from its first byte); the sessions take no
    /// more tasks.
    static void endAll();

    /// Dropping the last owner invalidates the session and cancels its tasks, except the download
    /// tasks of a background session that report to the delegate: those stop without a report and
    /// stay kept, with the bytes they received, for the next session of the identifier.
    virtual ~HttpSession() = default;

    virtual const HttpSessionConfiguration& configuration() const = 0;
    virtual std::shared_ptr<HttpSessionDelegate> delegate() const = 0;
    virtual SerialQueue& delegateQueue() const = 0;

    /// Sends `request` as it stands; the body arrives in memory.
    virtual std::shared_ptr<HttpTask> dataTask(HttpRequest request, DataCompletion completionHandler) = 0;

    /// A data task whose body is `fromData` (replacing the request's own).
    virtual std::shared_ptr<HttpTask> uploadTask(HttpRequest request, std::string fromData,
                                                 DataCompletion completionHandler) = 0;

    /// A data task whose body is the file's bytes (replacing the request's own), read from the
    /// file as they are sent and announced by a Content-Length of the file's size when the task
    /// starts. A 307 or 308 redirect sends the file again from its start. A missing file fails the
    /// task with `fileDoesNotExist`, one that cannot be read (or is not a regular file, or shrinks
    /// while it is sent) with `noPermissionsToReadFile`, before or instead of a response.
    virtual std::shared_ptr<HttpTask> uploadTask(HttpRequest request, std::filesystem::path fromFile,
                                                 DataCompletion completionHandler) = 0;

    /// An upload task of `fromFile` as above that reports through the delegate (body progress,
    /// then did complete, with the response on the task) instead of a completion handler. The
    /// request's "Content-Type" is sent as given; without one no Content-Type is sent.
    virtual std::shared_ptr<HttpTask> uploadTask(HttpRequest request, std::filesystem::path fromFile) = 0;

    /// Sends `request` as it stands and writes the body, as it arrives, to a new file below DATA/tmp
    /// (unique name, readable and writable by this user only); the body is never held in memory.
    /// Every status counts as a data task's does: a 404 too hands over its body's file and the
    /// response. On any failure (transport, time-out, cancel, `cannotCreateFile` when the file
    /// cannot be made, `notEnoughFreeSpace` when the disk is full or would keep less than
    /// `freeSpaceReserve`, `cannotWriteToFile` when a write fails otherwise) the partial file is
    /// removed before the completion runs.
    virtual std::shared_ptr<HttpTask> downloadTask(HttpRequest request, DownloadCompletion completionHandler) = 0;

    /// A download task as above that reports through the delegate (progress, finished
    /// downloading, did complete) instead of a completion handler. Without a delegate it reports
    /// to no one.
    virtual std::shared_ptr<HttpTask> downloadTask(HttpRequest request) = 0;

    /// A suspended delegate-reporting download task that continues where the cancelled task that
    /// produced `resumeData` stopped (with Range/If-Range, as after a restart); none when the data
    /// is not this session's or its partial body is gone.
    virtual std::shared_ptr<HttpTask> downloadTaskWithResumeData(const std::string& resumeData) = 0;

    /// The session's tasks that have not completed yet (suspended, running or canceling), by
    /// kind, in the order they were made; `completionHandler` runs on the delegate queue. The first
    /// answer of a background session also lists, first, the found-again uploads answered before it.
    using TasksCompletion = std::function<void(std::vector<std::shared_ptr<HttpTask>> dataTasks,
                                               std::vector<std::shared_ptr<HttpTask>> uploadTasks,
                                               std::vector<std::shared_ptr<HttpTask>> downloadTasks)>;
    virtual void getTasksWithCompletionHandler(TasksCompletion completionHandler) = 0;

    /// Cancels every task, suspended ones too, and stops the session (the delegate then hears
    /// `URLSessionDidBecomeInvalid` once); tasks made and resumed later report `cancelled`.
    virtual void invalidateAndCancel() = 0;
};

} // namespace quro::platform
