// The HTTP session backend on libcurl's multi interface (OpenSSL flavour): one I/O thread per
// session runs every transfer; completions and delegate callbacks go to the delegate queue.
#include "platform/AppIdentity.h"
#include "platform/BackgroundTaskStore.h"
#include "platform/DataRoot.h"
#include "platform/DesktopProxy.h"
#include "platform/FreeSpaceLedger.h"
#include "platform/HttpSession.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/NoDestructor.h"
#include "platform/NotificationCenter.h"
#include "platform/PathResolver.h"
#include "platform/RangeResume.h"
#include "platform/Scheduler.h"
#include "platform/UrlComponents.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace quro::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCategory = "HttpSession";
constexpr std::chrono::milliseconds kLongestPoll{1000};
constexpr std::chrono::milliseconds kChallengeCheckInterval{100};

void initialiseCurlOnce() {
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
}

std::string messageFor(HttpErrorCode code) {
    switch (code) {
    case HttpErrorCode::cancelled: return "cancelled";
    case HttpErrorCode::badURL: return "bad URL";
    case HttpErrorCode::timedOut: return "The request timed out.";
    case HttpErrorCode::unsupportedURL: return "unsupported URL";
    case HttpErrorCode::cannotFindHost: return "A server with the specified hostname could not be found.";
    case HttpErrorCode::cannotConnectToHost: return "Could not connect to the server.";
    case HttpErrorCode::networkConnectionLost: return "The network connection was lost.";
    case HttpErrorCode::httpTooManyRedirects: return "too many HTTP redirects";
    case HttpErrorCode::badServerResponse: return "The server returned a bad response.";
    case HttpErrorCode::cannotDecodeContentData: return "cannot decode raw data";
    case HttpErrorCode::invalidHeaderValue: return "A header field of the request is not valid.";
    case HttpErrorCode::notSupportedYet: return "This kind of task is not supported yet.";
    case HttpErrorCode::secureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case HttpErrorCode::serverCertificateUntrusted: return "The certificate for this server is invalid.";
    case HttpErrorCode::cannotCreateFile: return "cannot create file";
    case HttpErrorCode::cannotWriteToFile: return "cannot write to file";
    case HttpErrorCode::notEnoughFreeSpace: return "There is not enough free space on the disk.";
    case HttpErrorCode::fileDoesNotExist: return "The requested file does not exist.";
    case HttpErrorCode::noPermissionsToReadFile: return "The file cannot be read.";
    case HttpErrorCode::dataLengthExceedsMaximum: return "The reply is too large.";
    case HttpErrorCode::unknown: break;
    }
    return "An unknown error occurred.";
}

HttpError makeError(HttpErrorCode code, std::string detail = {}) { return HttpError{code, messageFor(code), std::move(detail), std::nullopt}; }

HttpError errorForCurl(CURLcode code, const char* errorBuffer) {
    std::string detail = errorBuffer && *errorBuffer ? errorBuffer : curl_easy_strerror(code);
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return makeError(HttpErrorCode::unsupportedURL, detail);
    case CURLE_URL_MALFORMAT: return makeError(HttpErrorCode::badURL, detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return makeError(HttpErrorCode::cannotFindHost, detail);
    case CURLE_COULDNT_CONNECT: return makeError(HttpErrorCode::cannotConnectToHost, detail);
    case CURLE_OPERATION_TIMEDOUT: return makeError(HttpErrorCode::timedOut, detail);
    case CURLE_PEER_FAILED_VERIFICATION: return makeError(HttpErrorCode::serverCertificateUntrusted, detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED: return makeError(HttpErrorCode::secureConnectionFailed, detail);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return makeError(HttpErrorCode::networkConnectionLost, detail);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return makeError(HttpErrorCode::badServerResponse, detail);
    case CURLE_BAD_CONTENT_ENCODING: return makeError(HttpErrorCode::cannotDecodeContentData, detail);
    default: return makeError(HttpErrorCode::unknown, detail);
    }
}

bool isTokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenCharacter); }

bool isSafeFieldValue(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool isAuthorizationField(std::string_view name) {
    for (std::string_view field : {"Authorization", "Proxy-Authorization", "Cookie", "X-Quro-Authorization", "X-Quro-Token"})
        if (HttpHeaders::namesEqual(name, field))
            return true;
    return false;
}

/// Query items that carry the access token in the URL of a download.
constexpr std::array<std::string_view, 1> kSecretQueryNames = {"api_key"};

std::string withoutSecretQueryValues(std::string_view url) {
    return UrlComponents::withQueryValuesCleared(url, kSecretQueryNames);
}

struct UrlParts {
    std::string url;
    std::string scheme;
    std::string host;
    int port = 0;

    bool isHttp() const { return scheme == "http" || scheme == "https"; }
};

std::string takeCurlText(char* text) {
    std::string copy = text ? text : "";
    curl_free(text);
    return copy;
}

/// Parses `reference`, resolved against `base` when one is given.
std::optional<UrlParts> parseUrl(const std::string& reference, const std::string* base = nullptr) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle)
        return std::nullopt;
    if (base && curl_url_set(handle.get(), CURLUPART_URL, base->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    UrlParts parts;
    char* text = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
        return std::nullopt;
    parts.url = takeCurlText(text);
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &text, 0) != CURLUE_OK)
        return std::nullopt;
    parts.scheme = takeCurlText(text);
    // Other schemes are refused by name, host or not.
    if (!parts.isHttp())
        return parts;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &text, 0) != CURLUE_OK)
        return std::nullopt;
    parts.host = takeCurlText(text);
    std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (curl_url_get(handle.get(), CURLUPART_PORT, &text, CURLU_DEFAULT_PORT) == CURLUE_OK)
        parts.port = std::atoi(takeCurlText(text).c_str());
    return parts;
}

std::string withoutBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

bool isIpLiteral(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool isFollowedRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string describeErrno(const std::string& what, int error) { return what + ": " + std::strerror(error); }

/// The temporary file a download task writes its body to, below DATA/tmp. Removed when the last
/// owner lets go, or earlier by `remove`.
class DownloadFile {
public:
    /// A new empty file under a unique name beginning with `prefix`, readable by this user only.
    static std::variant<std::shared_ptr<DownloadFile>, HttpError> create(const std::string& prefix = "download-") {
        std::string name = (DataRoot::tmp() / (prefix + "XXXXXX")).string();
        // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
        const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
        if (descriptor < 0)
            return makeError(HttpErrorCode::cannotCreateFile, describeErrno(name, errno));
        return std::shared_ptr<DownloadFile>(new DownloadFile(std::move(name), descriptor));
    }

    ~DownloadFile() {
        closeDescriptor();
        remove();
    }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::optional<HttpError> append(const char* data, std::size_t size) {
        while (size > 0) {
            const auto written = ::write(descriptor_, data, size);
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0 && errno == ENOSPC)
                return makeError(HttpErrorCode::notEnoughFreeSpace, describeErrno(path_.string(), errno));
            if (written <= 0)
                return makeError(HttpErrorCode::cannotWriteToFile, describeErrno(path_.string(), written < 0 ? errno : EIO));
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return std::nullopt;
    }

    /// An earlier partial body, cut to `offset` bytes and written on from there.
    static std::variant<std::shared_ptr<DownloadFile>, HttpError> reopen(const std::filesystem::path& path,
                                                                         std::int64_t offset) {
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (descriptor < 0)
            return makeError(HttpErrorCode::cannotCreateFile, describeErrno(path.string(), errno));
        std::shared_ptr<DownloadFile> file(new DownloadFile(path, descriptor));
        if (auto error = file->restartAt(offset))
            return std::move(*error);
        return file;
    }

    /// Drops what was written, for the next response after a redirect.
    std::optional<HttpError> restart() { return restartAt(0); }

    /// Keeps the first `offset` bytes and writes on after them.
    std::optional<HttpError> restartAt(std::int64_t offset) {
        if (::ftruncate(descriptor_, offset) != 0 || ::lseek(descriptor_, offset, SEEK_SET) != offset)
            return makeError(HttpErrorCode::cannotWriteToFile, describeErrno(path_.string(), errno));
        return std::nullopt;
    }

    /// Puts what was written on the disk.
    std::optional<HttpError> flush() {
        if (descriptor_ >= 0 && ::fdatasync(descriptor_) != 0)
            return makeError(HttpErrorCode::cannotWriteToFile, describeErrno(path_.string(), errno));
        return std::nullopt;
    }

    /// The file stays when its owners let go: resume data names it.
    void keep() { removed_.store(true); }

    /// Ends the writing; some file systems report a failed write only here.
    std::optional<HttpError> close() {
        if (closeDescriptor() != 0)
            return makeError(HttpErrorCode::cannotWriteToFile, describeErrno(path_.string(), errno));
        return std::nullopt;
    }

    /// Only once: the name may belong to a newer download by the time the last owner lets go.
    void remove() {
        if (removed_.exchange(true))
            return;
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }

private:
    DownloadFile(std::filesystem::path path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}

    int closeDescriptor() {
        if (descriptor_ < 0)
            return 0;
        const int result = ::close(descriptor_);
        descriptor_ = -1;
        return result;
    }

    const std::filesystem::path path_;
    int descriptor_;
    std::atomic<bool> removed_{false};
};

/// The file an upload task sends as its body, read piece by piece from any offset.
class UploadFile {
public:
    static std::variant<std::unique_ptr<UploadFile>, HttpError> open(const std::filesystem::path& path) {
        // A link put in the file's place would send whatever it points at.
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (descriptor < 0) {
            const int error = errno;
            const auto code = error == ENOENT || error == ENOTDIR ? HttpErrorCode::fileDoesNotExist
                                                                  : HttpErrorCode::noPermissionsToReadFile;
            return makeError(code, describeErrno(path.string(), error));
        }
        std::unique_ptr<UploadFile> file(new UploadFile(path, descriptor));
        struct stat status {};
        if (::fstat(descriptor, &status) != 0)
            return makeError(HttpErrorCode::noPermissionsToReadFile, describeErrno(path.string(), errno));
        if (!S_ISREG(status.st_mode))
            return makeError(HttpErrorCode::noPermissionsToReadFile, path.string() + ": not a regular file");
        file->size_ = status.st_size;
        return file;
    }

    ~UploadFile() { ::close(descriptor_); }
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    /// The length announced before sending; the file is sent up to it and no further.
    curl_off_t size() const { return size_; }

    bool seek(curl_off_t offset) {
        if (offset < 0 || offset > size_)
            return false;
        offset_ = offset;
        return true;
    }

    /// The next bytes, none at the end; an error when the file cannot be read or became shorter.
    std::variant<std::size_t, HttpError> read(char* buffer, std::size_t capacity) {
        const auto wanted = static_cast<std::size_t>(std::min<curl_off_t>(static_cast<curl_off_t>(capacity), size_ - offset_));
        if (wanted == 0)
            return std::size_t{0};
        for (;;) {
            const auto count = ::pread(descriptor_, buffer, wanted, offset_);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return makeError(HttpErrorCode::noPermissionsToReadFile, describeErrno(path_.string(), errno));
            if (count == 0)
                return makeError(HttpErrorCode::noPermissionsToReadFile, path_.string() + ": shorter than when the upload began");
            offset_ += count;
            return static_cast<std::size_t>(count);
        }
    }

private:
    UploadFile(std::filesystem::path path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}

    const std::filesystem::path path_;
    const int descriptor_;
    curl_off_t size_ = 0;
    curl_off_t offset_ = 0;
};

/// Where a task's bodies go besides memory.
struct TaskFiles {
    /// Sent as the request body instead of the request's own.
    std::optional<std::filesystem::path> uploadFrom;
    /// The response body goes to a `DownloadFile` instead of memory.
    bool downloadsToFile = false;
};

/// Body bytes between two flushes of a background download's partial file: a restart after a
/// crash fetches at most this much again.
constexpr std::int64_t kCheckpointBytes = std::int64_t{4} << 20;

/// Failures that pass when the network or the server is back.
bool isTransient(const HttpError& error) {
    switch (error.code) {
    case HttpErrorCode::networkConnectionLost:
    case HttpErrorCode::timedOut:
    case HttpErrorCode::cannotConnectToHost:
    case HttpErrorCode::cannotFindHost: return true;
    default: return false;
    }
}

/// The failure of a body that does not fit beside the reserve, or beside what other downloads
/// have booked.
HttpError lackOfSpace(const FreeSpaceLedger::Writer& room, FreeSpaceLedger::Verdict verdict) {
    return makeError(HttpErrorCode::notEnoughFreeSpace,
                     room.describe() + (verdict == FreeSpaceLedger::Verdict::waitForOthers ? ", the rest booked by other downloads" : ""));
}

/// What a background download keeps between its attempts and across restarts: its record in the
/// session's store and its partial body file. Used by the task (any thread) and its transfers (the
/// I/O thread); its own lock guards it.
class ResumableBody {
public:
    ResumableBody(std::shared_ptr<BackgroundTaskStore> store, BackgroundTaskRecord record, std::string prefix,
                  int maximumRetries, std::chrono::milliseconds retryDelay, std::chrono::milliseconds maximumRetryDelay)
        : store_(std::move(store))
        , record_(std::move(record))
        , prefix_(std::move(prefix))
        , maximumRetries_(maximumRetries)
        , retryDelay_(retryDelay)
        , maximumRetryDelay_(maximumRetryDelay)
        , offset_(record_.bytesReceived)
        , furthest_(record_.bytesReceived)
        , lastCheckpoint_(record_.bytesReceived) {
        if (record_.id == 0)
            record_.id = store_->add(record_);
    }

    /// A task that never reported (its session ended first) stays kept with its bytes.
    ~ResumableBody() {
        if (record_.id != 0 && file_)
            file_->keep();
    }
    ResumableBody(const ResumableBody&) = delete;
    ResumableBody& operator=(const ResumableBody&) = delete;

    /// The file for the next attempt, cut to the bytes that attempt continues from.
    std::variant<std::shared_ptr<DownloadFile>, HttpError> openForAttempt() {
        std::lock_guard lock(mutex_);
        if (record_.validator.empty())
            offset_ = 0;
        if (file_) {
            if (auto error = file_->restartAt(offset_))
                return std::move(*error);
        } else {
            std::variant<std::shared_ptr<DownloadFile>, HttpError> opened = makeError(HttpErrorCode::cannotCreateFile);
            if (!record_.partialFile.empty())
                opened = DownloadFile::reopen(record_.partialFile, offset_);
            if (std::holds_alternative<HttpError>(opened)) {
                offset_ = 0;
                opened = DownloadFile::create(prefix_);
                if (auto* error = std::get_if<HttpError>(&opened))
                    return std::move(*error);
            }
            file_ = std::get<std::shared_ptr<DownloadFile>>(opened);
            record_.partialFile = file_->path();
            saveLocked();
        }
        return file_;
    }

    std::int64_t offset() const {
        std::lock_guard lock(mutex_);
        return offset_;
    }
    std::string validator() const {
        std::lock_guard lock(mutex_);
        return record_.validator;
    }
    bool canRetry() const {
        std::lock_guard lock(mutex_);
        return maximumRetries_ < 0 || attempts_ < maximumRetries_ || offset_ > furthest_;
    }

    /// The answer's body is the task's from byte `base` on (0: a whole new body, whose validator and
    /// length the response gives).
    void accept(std::int64_t base, const HttpHeaders& responseHeaders, std::int64_t bodyLength) {
        std::lock_guard lock(mutex_);
        offset_ = base;
        if (base == 0) {
            record_.validator = resumeValidatorOf(responseHeaders);
            record_.expectedLength = bodyLength;
        } else {
            record_.expectedLength = completeLengthOf(responseHeaders);
        }
        record_.bytesReceived = base;
        lastCheckpoint_ = base;
        saveLocked();
    }

    /// Drops the partial bytes: the next attempt asks for the whole body.
    void forget() {
        std::lock_guard lock(mutex_);
        offset_ = 0;
        record_.validator.clear();
        record_.bytesReceived = 0;
        lastCheckpoint_ = 0;
        saveLocked();
    }

    /// Body bytes up to `total` are in the file; every `kCheckpointBytes` they are flushed and
    /// noted, so that a restart continues from there.
    void wrote(std::int64_t total) {
        std::lock_guard lock(mutex_);
        offset_ = total;
        if (total - lastCheckpoint_ < kCheckpointBytes || !file_ || file_->flush())
            return;
        lastCheckpoint_ = total;
        record_.bytesReceived = total;
        saveLocked();
    }

    /// The wait before the next attempt, none when the tries are used up. An attempt that got
    /// further into the body than any before starts the count again (one that starts from byte 0
    /// each time, without a validator, must get further each time).
    std::optional<std::chrono::milliseconds> nextRetryDelay() {
        std::lock_guard lock(mutex_);
        if (offset_ > furthest_) {
            attempts_ = 0;
            furthest_ = offset_;
        }
        if (maximumRetries_ >= 0 && attempts_ >= maximumRetries_)
            return std::nullopt;
        const auto delay = retryDelay_ * (1 << std::min(attempts_, 16));
        attempts_ = std::min(attempts_ + 1, 1 << 20);
        return std::min(delay, maximumRetryDelay_);
    }

    void setState(BackgroundTaskRecord::State state) {
        std::lock_guard lock(mutex_);
        if (record_.state == BackgroundTaskRecord::State::downloaded)
            return;
        record_.state = state;
        saveLocked();
    }

    /// No byte is written until the next attempt: what arrived is flushed and noted, so that a
    /// restart continues from it.
    void checkpoint() {
        std::lock_guard lock(mutex_);
        if (!file_ || file_->flush())
            return;
        lastCheckpoint_ = offset_;
        record_.bytesReceived = offset_;
        saveLocked();
    }

    /// The whole body is in the file and on the disk; it is handed over next.
    std::optional<HttpError> downloaded(int status) {
        std::lock_guard lock(mutex_);
        if (file_)
            if (auto error = file_->flush())
                return error;
        record_.state = BackgroundTaskRecord::State::downloaded;
        record_.statusCode = status;
        record_.bytesReceived = offset_;
        saveLocked();
        return std::nullopt;
    }

    void describe(std::string description) {
        std::lock_guard lock(mutex_);
        record_.taskDescription = std::move(description);
        saveLocked();
    }

    /// The task has reported: its record goes, and its file unless resume data kept it.
    void finished() {
        std::lock_guard lock(mutex_);
        file_.reset();
        if (record_.id != 0)
            store_->remove(std::exchange(record_.id, 0));
    }

    /// What `downloadTaskWithResumeData` continues from; the file is kept for it. None when no body
    /// byte that can be continued arrived.
    std::optional<std::string> takeResumeData(const std::string& identifier) {
        std::lock_guard lock(mutex_);
        if (!file_ || offset_ <= 0 || record_.validator.empty() || file_->flush())
            return std::nullopt;
        file_->keep();
        file_.reset();
        json::Value headers = json::Value::array();
        for (const auto& [name, value] : record_.headers.fields())
            headers.push_back(json::Value::array({name, value}));
        return json::Value{{"session", identifier},       {"url", record_.url},
                           {"method", record_.method},     {"headers", headers},
                           {"description", record_.taskDescription}, {"partial", record_.partialFile.string()},
                           {"received", offset_},          {"expected", record_.expectedLength},
                           {"validator", record_.validator}}
            .dump();
    }

private:
    void saveLocked() {
        if (record_.id != 0)
            store_->save(record_);
    }

    mutable std::mutex mutex_;
    const std::shared_ptr<BackgroundTaskStore> store_;
    BackgroundTaskRecord record_;
    const std::string prefix_;
    const int maximumRetries_;
    const std::chrono::milliseconds retryDelay_;
    const std::chrono::milliseconds maximumRetryDelay_;
    std::shared_ptr<DownloadFile> file_;
    std::int64_t offset_;
    /// The furthest byte an attempt had reached when it ended.
    std::int64_t furthest_;
    std::int64_t lastCheckpoint_;
    int attempts_ = 0;
};

/// What a background upload keeps across restarts: its record in the session's store (the request
/// without its secrets, the file it sends, its state, and its answer's status until reported).
class KeptUpload {
public:
    KeptUpload(std::shared_ptr<BackgroundTaskStore> store, BackgroundTaskRecord record)
        : store_(std::move(store)), record_(std::move(record)) {
        if (record_.id == 0)
            record_.id = store_->add(record_);
    }

    void setState(BackgroundTaskRecord::State state) {
        std::lock_guard lock(mutex_);
        if (record_.id == 0 || record_.state == BackgroundTaskRecord::State::downloaded)
            return;
        record_.state = state;
        store_->save(record_);
    }

    /// The answer arrived: a crash before it is reported reports it at the next start.
    void answered(int status) {
        std::lock_guard lock(mutex_);
        if (record_.id == 0)
            return;
        record_.state = BackgroundTaskRecord::State::downloaded;
        record_.statusCode = status;
        store_->save(record_);
    }

    void describe(std::string description) {
        std::lock_guard lock(mutex_);
        record_.taskDescription = std::move(description);
        if (record_.id != 0)
            store_->save(record_);
    }

    /// The owner has heard of the end: the record goes.
    void finished() {
        std::lock_guard lock(mutex_);
        if (record_.id != 0)
            store_->remove(std::exchange(record_.id, 0));
    }

private:
    std::mutex mutex_;
    const std::shared_ptr<BackgroundTaskStore> store_;
    BackgroundTaskRecord record_;
};

class CurlTask;

/// What a task's report hands on: the task, the outcome, and the body file of a download (null for
/// other tasks). The file is removed when the report returns; a report may remove it sooner.
using TaskCompletion = std::function<void(CurlTask& task, HttpResult result, DownloadFile* file)>;

enum class TaskKind { data, upload, download };

class Engine;

/// A task as callers see it. Reports once, on the delegate queue.
class CurlTask final : public HttpTask, public std::enable_shared_from_this<CurlTask> {
public:
    /// `reportsProgress`: the delegate hears of every body write (downloads) or of the request
    /// body going out (uploads).
    CurlTask(std::uint64_t identifier, TaskKind kind, HttpRequest request, TaskFiles files, bool reportsProgress,
             std::weak_ptr<Engine> engine, std::shared_ptr<SerialQueue> queue, TaskCompletion completion)
        : identifier_(identifier)
        , kind_(kind)
        , request_(std::move(request))
        , files_(std::move(files))
        , reportsProgress_(reportsProgress)
        , engine_(std::move(engine))
        , queue_(std::move(queue))
        , completion_(std::move(completion)) {}

    std::uint64_t taskIdentifier() const override { return identifier_; }
    TaskKind kind() const { return kind_; }
    const HttpRequest& originalRequest() const override { return request_; }
    const TaskFiles& files() const { return files_; }
    State state() const override { return state_.load(); }

    std::optional<HttpResponse> response() const override {
        std::lock_guard lock(responseMutex_);
        return response_;
    }
    std::int64_t countOfBytesReceived() const override { return received_.load(); }
    std::int64_t countOfBytesExpectedToReceive() const override { return expected_.load(); }
    std::int64_t countOfBytesSent() const override { return sent_.load(); }
    std::int64_t countOfBytesExpectedToSend() const override { return expectedToSend_.load(); }
    std::int64_t countOfBytesClientExpectsToSend() const override { return clientExpects_.load(); }
    void setCountOfBytesClientExpectsToSend(std::int64_t count) override { clientExpects_.store(count); }

    void resume() override;
    void suspend() override;
    void cancel() override;
    void cancelByProducingResumeData(std::function<void(std::optional<std::string>)> completionHandler) override;

    std::string taskDescription() const override {
        std::lock_guard lock(responseMutex_);
        return description_;
    }
    void setTaskDescription(std::string description) override {
        if (resumable_)
            resumable_->describe(description);
        if (keptUpload_)
            keptUpload_->describe(description);
        std::lock_guard lock(responseMutex_);
        description_ = std::move(description);
    }

    /// Set once, before the task is shared, for the download tasks of background sessions.
    void makeResumable(std::shared_ptr<ResumableBody> body, std::string description) {
        resumable_ = std::move(body);
        description_ = std::move(description);
    }
    ResumableBody* resumable() const { return resumable_.get(); }

    /// Set once, before the task is shared, for the delegate-reporting upload tasks of background
    /// sessions; `restored` for one found again at the session's start.
    void keepUpload(std::shared_ptr<KeptUpload> kept, std::string description, bool restored = false) {
        keptUpload_ = std::move(kept);
        description_ = std::move(description);
        restoredUpload_ = restored;
    }
    KeptUpload* keptUpload() const { return keptUpload_.get(); }
    bool isRestoredUpload() const { return restoredUpload_; }

    /// Reports the answer of an upload that arrived before the process ended.
    void deliverRestoredAnswer(const std::string& url, int status) {
        state_.store(State::running);
        HttpResult result;
        result.response = HttpResponse{url, status, {}};
        finish(std::move(result));
    }

    /// A new attempt begins with `bodyLength` request bytes to send.
    void restartSending(std::int64_t bodyLength) {
        sent_.store(0);
        expectedToSend_.store(bodyLength);
    }

    /// A new response begins (the first, or the next after a redirect); its body is counted from
    /// `base` (the bytes already in a partial file).
    void restartCounting(std::int64_t base = 0) {
        received_.store(base);
        expected_.store(-1);
    }

    /// Tells the delegate that the body continues at `offset` of `expectedTotalBytes`.
    void resumedAt(std::int64_t offset, std::int64_t expectedTotalBytes);
    /// Tells the delegate that the task tries again `delay` from now.
    void waitsToRetry(HttpError reason, std::chrono::milliseconds delay);

    /// Hands over a whole body that arrived before the process ended.
    void deliverRestoredBody(const std::string& url, int status, std::shared_ptr<DownloadFile> file) {
        state_.store(State::running);
        HttpResult result;
        result.response = HttpResponse{url, status, {}};
        finish(std::move(result), std::move(file));
    }
    /// Counts request body bytes sent and tells the delegate when the task reports to it; one
    /// call waits on the delegate queue at a time and reads the totals when it runs.
    void bodySent(std::int64_t total);

    /// Counts body bytes of the final response and tells the delegate when the task reports to it.
    void bodyWritten(std::int64_t count, std::int64_t expected);

    /// The one report of the task; later calls do nothing. `bodyFile` is removed once the
    /// completion returns.
    void finish(HttpResult result, std::shared_ptr<DownloadFile> bodyFile = nullptr);

    void fail(HttpError error) {
        HttpResult result;
        result.error = std::move(error);
        finish(std::move(result));
    }

private:
    const std::uint64_t identifier_;
    const TaskKind kind_;
    const HttpRequest request_;
    const TaskFiles files_;
    const bool reportsProgress_;
    const std::weak_ptr<Engine> engine_;
    const std::shared_ptr<SerialQueue> queue_;
    TaskCompletion completion_;
    std::atomic<State> state_{State::suspended};
    std::atomic<bool> finished_{false};
    std::atomic<std::int64_t> received_{0};
    std::atomic<std::int64_t> expected_{-1};
    std::atomic<std::int64_t> sent_{0};
    std::atomic<std::int64_t> expectedToSend_{0};
    std::atomic<std::int64_t> clientExpects_{-1};
    std::atomic<bool> sendReportWaiting_{false};
    /// Delegate queue only.
    std::int64_t sentReported_ = 0;
    mutable std::mutex responseMutex_;
    std::optional<HttpResponse> response_;
    std::string description_;
    std::shared_ptr<ResumableBody> resumable_;
    std::shared_ptr<KeptUpload> keptUpload_;
    bool restoredUpload_ = false;
};

/// One request on its way, redirects included. Lives on the I/O thread.
struct Transfer {
    explicit Transfer(std::shared_ptr<CurlTask> owner) : task(std::move(owner)) {}
    ~Transfer() {
        if (headerList)
            curl_slist_free_all(headerList);
        if (easy)
            curl_easy_cleanup(easy);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    std::shared_ptr<CurlTask> task;
    std::weak_ptr<Engine> engine;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;

    UrlParts target;
    std::string method;
    HttpHeaders headers;
    std::string body;
    /// Replaces `body` for file uploads.
    std::unique_ptr<UploadFile> bodySource;
    int redirects = 0;

    std::string responseBody;
    /// Replaces `responseBody` for downloads.
    std::shared_ptr<DownloadFile> bodyFile;
    /// Background downloads: what the answer's headers decided when the transfer was stopped on
    /// purpose (to retry later or to start again from byte 0).
    std::optional<ResumeVerdict> stoppedFor;
    /// Background downloads: the answer's body is the task's (not a redirect's), counted from this
    /// byte of the whole body.
    bool bodyIsTasks = false;
    std::int64_t bodyBase = 0;
    /// A failure of the body files, which outranks what curl makes of the aborted transfer.
    std::optional<HttpError> fileFailure;
    std::optional<std::uint64_t> maximumBodyBytes;
    /// Bodies written to files: the free space the disk keeps, and this body's account of it.
    std::optional<std::uint64_t> freeSpaceReserve;
    std::unique_ptr<FreeSpaceLedger::Writer> room;
    /// Stopped for room that other downloads have booked: waits until one of them lets it go.
    bool waitsForRoom = false;
    /// Room was let go while the transfer was still stopping.
    bool roomLet = false;
    /// Bytes of the current answer's body so far.
    std::uint64_t answerBodyBytes = 0;
    HttpHeaders responseHeaders;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::chrono::milliseconds idleTimeout{0};
    Clock::time_point lastProgress = Clock::now();
    /// The request's cap on the whole transfer, from its start; none: no cap.
    std::optional<Clock::time_point> deadline;
    curl_off_t uploaded = 0;
    /// Background downloads waiting to try again: the timer that ends the wait.
    TimerHandle retryTimer;
};

/// Belongs to one TLS context (one connection): what its certificate check needs.
struct VerifyContext {
    std::weak_ptr<Engine> engine;
    std::string host;
    int port = 0;
    CURL* easy = nullptr;
    /// The chain accepted against the TLS check, announced once the handshake has ended.
    std::shared_ptr<const ServerTrust> acceptedAgainstCheck;
};

void freeVerifyContext(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<VerifyContext*>(pointer); }

int verifyContextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeVerifyContext);
    return index;
}

class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(HttpSessionConfiguration configuration, std::shared_ptr<HttpSessionDelegate> delegate,
           std::shared_ptr<SerialQueue> delegateQueue)
        : configuration_(std::move(configuration))
        , delegate_(std::move(delegate))
        , delegateQueue_(std::move(delegateQueue))
        , multi_(curl_multi_init()) {
        // Requests never share a connection at once, so each TLS connection answers to one check.
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
        if (configuration_.httpMaximumConnectionsPerHost > 0)
            curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(configuration_.httpMaximumConnectionsPerHost));
    }

    ~Engine() {
        if (thread_.joinable())
            thread_.detach();
    }

    void startThread(std::weak_ptr<HttpSession> session) {
        session_ = std::move(session);
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }

    const HttpSessionConfiguration& configuration() const { return configuration_; }
    const std::shared_ptr<HttpSessionDelegate>& delegate() const { return delegate_; }
    const std::shared_ptr<SerialQueue>& delegateQueue() const { return delegateQueue_; }
    std::shared_ptr<HttpSession> session() const { return session_.lock(); }

    /// Keeps a task listed until it completes, as the session's tasks are.
    void track(std::shared_ptr<CurlTask> task) {
        std::lock_guard lock(tasksMutex_);
        tasks_.push_back(std::move(task));
    }

    void forget(const CurlTask& task) {
        std::lock_guard lock(tasksMutex_);
        std::erase_if(tasks_, [&](const auto& tracked) { return tracked.get() == &task; });
    }

    std::vector<std::shared_ptr<CurlTask>> trackedTasks() const {
        std::lock_guard lock(tasksMutex_);
        return tasks_;
    }

    /// Runs `command` on the I/O thread; false once the session stopped.
    bool post(std::function<void()> command) {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        commands_.push_back(std::move(command));
        curl_multi_wakeup(multi_);
        return true;
    }

    bool start(std::shared_ptr<CurlTask> task) {
        return post([self = shared_from_this(), task = std::move(task)]() mutable { self->begin(std::move(task)); });
    }

    bool cancel(std::shared_ptr<CurlTask> task) {
        return post([self = shared_from_this(), task = std::move(task)] { self->abort(*task); });
    }

    /// Ends the task's wait to try again, if it waits, with an attempt now.
    void retryNow(std::shared_ptr<CurlTask> task) {
        post([self = shared_from_this(), task = std::move(task)] {
            if (auto waiting = self->waiting_.extract(task.get()); !waiting.empty()) {
                waiting.mapped()->retryTimer.cancel();
                self->launch(std::move(waiting.mapped()));
            }
        });
    }

    /// Drops the task's transfer, running or waiting, without a report; `resume` starts it again.
    void park(std::shared_ptr<CurlTask> task) {
        post([self = shared_from_this(), task = std::move(task)] {
            self->take(*task);
            if (auto* body = task->resumable())
                body->checkpoint();
        });
    }

    /// `keepUploads`: the process ends, so a kept background upload stops without a report and
    /// stays kept for the next start, as a background download does.
    void stop(bool keepUploads = false) {
        std::lock_guard stopLock(stopMutex_);
        {
            std::lock_guard lock(mutex_);
            if (!stopping_) {
                stopping_ = true;
                keepUploads_ = keepUploads;
                curl_multi_wakeup(multi_);
            }
        }
        if (!thread_.joinable())
            return;
        // The I/O thread may be waiting for the delegate queue to answer a challenge.
        if (std::this_thread::get_id() == thread_.get_id() || delegateQueue_->isCurrent())
            thread_.detach();
        else
            thread_.join();
    }

    /// Called on the I/O thread inside a TLS handshake: asks the delegate and waits for its answer.
    bool answerServerTrust(const std::shared_ptr<const ServerTrust>& trust, const std::string& host, int port) {
        if (!delegate_)
            return trust->evaluate();
        auto session = session_.lock();
        if (!session)
            return false;
        auto answer = std::make_shared<std::promise<bool>>();
        auto decided = answer->get_future();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        ChallengeCompletion completion = [answer, answered, trust](AuthChallengeDisposition disposition,
                                                                   std::optional<Credential> credential) {
            if (answered->exchange(true))
                return;
            bool accepted = false;
            if (disposition == AuthChallengeDisposition::useCredential && credential && credential->trust == trust)
                accepted = true;
            else if (disposition == AuthChallengeDisposition::useCredential ||
                     disposition == AuthChallengeDisposition::performDefaultHandling)
                accepted = trust->evaluate();
            answer->set_value(accepted);
        };
        AuthenticationChallenge challenge{ProtectionSpace{host, port, AuthenticationMethod::serverTrust, trust}};
        delegateQueue_->async([delegate = delegate_, session, challenge = std::move(challenge),
                               completion = std::move(completion)]() mutable {
            delegate->URLSession(*session, challenge, std::move(completion));
        });
        session.reset();
        while (decided.wait_for(kChallengeCheckInterval) == std::future_status::timeout)
            if (isStopping())
                return false;
        try {
            return decided.get();
        } catch (const std::future_error&) {
            return false;
        }
    }

private:
    bool isStopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void run() {
        bool keepUploads = false;
        for (;;) {
            std::vector<std::function<void()>> commands;
            bool stopping = false;
            {
                std::lock_guard lock(mutex_);
                commands.swap(commands_);
                stopping = stopping_;
                keepUploads = keepUploads_;
            }
            for (auto& command : commands)
                command();
            if (stopping)
                break;
            int running = 0;
            curl_multi_perform(multi_, &running);
            std::vector<std::pair<CURL*, CURLcode>> done;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left))
                if (message->msg == CURLMSG_DONE)
                    done.emplace_back(message->easy_handle, message->data.result);
            for (auto [easy, code] : done)
                transferEnded(easy, code);
            failIdleTransfers();
            curl_multi_poll(multi_, nullptr, 0, pollTimeout(), nullptr);
        }
        // A background download outlives its session: it stays kept, to be found again by the next
        // session of its identifier (`invalidateAndCancel` cancels it afterwards when asked to).
        // So does a kept upload when the process ends.
        std::vector<std::unique_ptr<Transfer>> ended;
        while (!transfers_.empty())
            ended.push_back(detach(transfers_.begin()->first));
        while (!waiting_.empty())
            ended.push_back(std::move(waiting_.extract(waiting_.begin()).mapped()));
        for (auto& transfer : ended) {
            if (transfer->task->resumable()) {
                const auto task = transfer->task;
                transfer.reset();
                task->resumable()->checkpoint();
                continue;
            }
            if (keepUploads && transfer->task->keptUpload()) {
                transfer.reset();
                continue;
            }
            failTransfer(std::move(transfer), makeError(HttpErrorCode::cancelled));
        }
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }

    int pollTimeout() const {
        long curlTimeout = -1;
        curl_multi_timeout(multi_, &curlTimeout);
        auto timeout = curlTimeout < 0 ? kLongestPoll : std::chrono::milliseconds(curlTimeout);
        const auto now = Clock::now();
        for (const auto& [easy, transfer] : transfers_) {
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                transfer->lastProgress + transfer->idleTimeout - now);
            if (transfer->deadline)
                remaining = std::min(remaining,
                                     std::chrono::duration_cast<std::chrono::milliseconds>(*transfer->deadline - now));
            timeout = std::min(timeout, remaining + std::chrono::milliseconds(1));
        }
        return static_cast<int>(std::clamp(timeout, std::chrono::milliseconds(0), kLongestPoll).count());
    }

    void begin(std::shared_ptr<CurlTask> task) {
        auto transfer = std::make_unique<Transfer>(task);
        const HttpRequest& request = task->originalRequest();
        auto target = parseUrl(request.url);
        if (!target) {
            task->fail(makeError(HttpErrorCode::badURL));
            return;
        }
        if (!target->isHttp()) {
            task->fail(makeError(HttpErrorCode::unsupportedURL, "scheme \"" + target->scheme + "\""));
            return;
        }
        if (!isToken(request.method)) {
            task->fail(makeError(HttpErrorCode::invalidHeaderValue, "method is not a token"));
            return;
        }
        for (const auto& [name, value] : request.headers.fields()) {
            if (!isToken(name) || !isSafeFieldValue(value)) {
                task->fail(makeError(HttpErrorCode::invalidHeaderValue, "header field \"" + name + "\""));
                return;
            }
        }
        if (auto error = openFiles(*transfer)) {
            task->fail(std::move(*error));
            return;
        }
        transfer->engine = weak_from_this();
        transfer->target = std::move(*target);
        transfer->method = request.method;
        transfer->headers = request.headers;
        if (!transfer->bodySource)
            transfer->body = request.body;
        transfer->idleTimeout = request.timeoutInterval.value_or(configuration_.timeoutIntervalForRequest);
        if (request.maximumDuration && !task->resumable())
            transfer->deadline = Clock::now() + *request.maximumDuration;
        transfer->maximumBodyBytes = request.maximumBodyBytes;
        if (!transfer->maximumBodyBytes && !task->files().downloadsToFile)
            transfer->maximumBodyBytes = configuration_.maximumMemoryBodyBytes;
        if (task->files().downloadsToFile)
            transfer->freeSpaceReserve = configuration_.freeSpaceReserve;
        transfer->easy = curl_easy_init();
        if (!transfer->easy) {
            failTransfer(std::move(transfer), makeError(HttpErrorCode::unknown, "no transfer handle"));
            return;
        }
        launch(std::move(transfer));
    }

    /// Opens the file to send and the file to receive into, when the task has them.
    static std::optional<HttpError> openFiles(Transfer& transfer) {
        const TaskFiles& files = transfer.task->files();
        if (files.uploadFrom) {
            auto opened = UploadFile::open(*files.uploadFrom);
            if (auto* error = std::get_if<HttpError>(&opened))
                return std::move(*error);
            transfer.bodySource = std::move(std::get<std::unique_ptr<UploadFile>>(opened));
        }
        // A background download opens its partial file at each attempt (see `rewindFiles`).
        if (files.downloadsToFile && !transfer.task->resumable()) {
            auto created = DownloadFile::create();
            if (auto* error = std::get_if<HttpError>(&created))
                return std::move(*error);
            transfer.bodyFile = std::move(std::get<std::shared_ptr<DownloadFile>>(created));
        }
        return std::nullopt;
    }

    /// Every attempt, redirects included, sends the upload from its first byte and receives into
    /// an empty body.
    static std::optional<HttpError> rewindFiles(Transfer& transfer) {
        transfer.fileFailure.reset();
        if (transfer.bodySource)
            transfer.bodySource->seek(0);
        if (auto* body = transfer.task->resumable()) {
            // A background download continues after the bytes it already has.
            auto opened = body->openForAttempt();
            if (auto* error = std::get_if<HttpError>(&opened))
                return std::move(*error);
            transfer.bodyFile = std::get<std::shared_ptr<DownloadFile>>(opened);
            transfer.stoppedFor.reset();
            transfer.bodyIsTasks = false;
            transfer.bodyBase = body->offset();
            setResumeFields(transfer.headers, transfer.bodyBase, body->validator());
            transfer.task->restartCounting(transfer.bodyBase);
            return std::nullopt;
        }
        if (transfer.bodyFile)
            return transfer.bodyFile->restart();
        return std::nullopt;
    }

    void launch(std::unique_ptr<Transfer> transfer) {
        transfer->task->restartCounting();
        transfer->task->restartSending(transfer->bodySource ? static_cast<std::int64_t>(transfer->bodySource->size())
                                                            : static_cast<std::int64_t>(transfer->body.size()));
        transfer->waitsForRoom = false;
        transfer->roomLet = false;
        if (transfer->freeSpaceReserve) {
            transfer->room.reset();
            if (auto ledger = FreeSpaceLedger::of(DataRoot::tmp()))
                transfer->room = std::make_unique<FreeSpaceLedger::Writer>(std::move(ledger), *transfer->freeSpaceReserve,
                                                                           0, wakeWhenRoomIsLet(*transfer));
            if (const auto verdict = transfer->room ? transfer->room->start() : FreeSpaceLedger::Verdict::fits;
                verdict != FreeSpaceLedger::Verdict::fits) {
                // What stopped the previous attempt does not decide about this one, which never ran.
                transfer->stoppedFor.reset();
                transfer->waitsForRoom = verdict == FreeSpaceLedger::Verdict::waitForOthers;
                auto error = lackOfSpace(*transfer->room, verdict);
                if (transfer->task->resumable())
                    retryOrFail(std::move(transfer), std::move(error));
                else
                    failTransfer(std::move(transfer), std::move(error));
                return;
            }
        }
        if (auto error = rewindFiles(*transfer)) {
            failTransfer(std::move(transfer), std::move(*error));
            return;
        }
        if (transfer->room)
            transfer->room->restartAt(static_cast<std::uint64_t>(transfer->bodyBase));
        configure(*transfer);
        CURL* easy = transfer->easy;
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            failTransfer(std::move(transfer), makeError(HttpErrorCode::unknown, "cannot start the transfer"));
            return;
        }
        transfers_.emplace(easy, std::move(transfer));
    }

    /// Takes a running transfer out of the multi handle; the caller ends it.
    std::unique_ptr<Transfer> detach(CURL* easy) {
        auto node = transfers_.extract(easy);
        if (node.empty())
            return nullptr;
        curl_multi_remove_handle(multi_, easy);
        // A transfer that is not running books nothing.
        if (node.mapped()->room)
            node.mapped()->room->release();
        return std::move(node.mapped());
    }

    /// Starts the transfer again when it waits for room that other downloads booked and one of
    /// them lets it go. Called from any thread, with no lock held.
    std::function<void()> wakeWhenRoomIsLet(const Transfer& transfer) {
        return [engine = weak_from_this(), task = std::weak_ptr<CurlTask>(transfer.task)] {
            auto self = engine.lock();
            if (!self)
                return;
            self->post([self, task] {
                auto owner = task.lock();
                if (!owner)
                    return;
                for (auto& [easy, running] : self->transfers_)
                    if (running->task == owner)
                        running->roomLet = true;
                auto waiting = self->waiting_.find(owner.get());
                if (waiting == self->waiting_.end() || !waiting->second->waitsForRoom)
                    return;
                auto transfer = std::move(waiting->second);
                self->waiting_.erase(waiting);
                self->launch(std::move(transfer));
            });
        };
    }

    /// Reports the failure once the transfer, and with it any partial body file, is gone.
    static void failTransfer(std::unique_ptr<Transfer> transfer, HttpError error) {
        auto task = std::move(transfer->task);
        transfer.reset();
        task->fail(std::move(error));
    }

    void configure(Transfer& transfer) {
        CURL* easy = transfer.easy;
        curl_easy_reset(easy);
        transfer.responseBody.clear();
        transfer.responseHeaders = {};
        transfer.errorBuffer[0] = '\0';
        transfer.lastProgress = Clock::now();
        transfer.uploaded = 0;

        curl_easy_setopt(easy, CURLOPT_URL, transfer.target.url.c_str());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Ending or cancelling a transfer leaves a name lookup under way to finish on its own instead
        // of waiting for it: a name server that never answers would hold it for many seconds.
        curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Engine::onProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        // The command-line tool's buffer: fewer callbacks on large bodies than libcurl's 16 KiB.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 102400L);
        curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
        // Our own loopback origin goes direct whatever proxy the environment names (see DesktopProxy).
        const char* noProxy = std::getenv("no_proxy") ? std::getenv("no_proxy") : std::getenv("NO_PROXY");
        curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxyWithLoopback(noProxy ? noProxy : "").c_str());

        // The server's certificate is judged in `verifyChain` (host name included) and by the
        // delegate; a resumed TLS session would skip both.
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Engine::prepareTls);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
        if (!configuration_.trustAnchorsPem.empty()) {
            curl_blob anchors{const_cast<char*>(configuration_.trustAnchorsPem.data()),
                              configuration_.trustAnchorsPem.size(), CURL_BLOB_COPY};
            curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &anchors);
        }

        const bool sendsBody = transfer.bodySource || !transfer.body.empty() || transfer.method == "POST" ||
                               transfer.method == "PUT" || transfer.method == "PATCH";
        if (sendsBody) {
            if (transfer.bodySource) {
                curl_easy_setopt(easy, CURLOPT_POST, 1L);
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, transfer.bodySource->size());
                curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Engine::onUploadRead);
                // Fewer reads and sends for large files than libcurl's 64 KiB.
                curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
                curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
                curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Engine::onUploadSeek);
                curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
            } else {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.data());
            }
            if (transfer.method != "POST")
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, transfer.method.c_str());
        } else if (transfer.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (transfer.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, transfer.method.c_str());
        }

        if (transfer.headerList) {
            curl_slist_free_all(transfer.headerList);
            transfer.headerList = nullptr;
        }
        auto append = [&](const std::string& line) { transfer.headerList = curl_slist_append(transfer.headerList, line.c_str()); };
        for (const auto& [name, value] : transfer.headers.fields())
            append(value.empty() ? name + ";" : name + ": " + value);
        // curl would otherwise add fields the caller did not ask for.
        if (!transfer.headers.value("Expect"))
            append("Expect:");
        if (sendsBody && !transfer.headers.value("Content-Type"))
            append("Content-Type:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
    }

    void transferEnded(CURL* easy, CURLcode code) {
        std::unique_ptr<Transfer> transfer = detach(easy);
        if (!transfer)
            return;
        if (transfer->task->resumable() && (code != CURLE_OK || transfer->stoppedFor)) {
            auto error = transfer->fileFailure ? std::move(*transfer->fileFailure) : errorForCurl(code, transfer->errorBuffer);
            retryOrFail(std::move(transfer), std::move(error));
            return;
        }
        if (code != CURLE_OK) {
            auto error = transfer->fileFailure ? std::move(*transfer->fileFailure) : errorForCurl(code, transfer->errorBuffer);
            failTransfer(std::move(transfer), std::move(error));
            return;
        }
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (isFollowedRedirect(status)) {
            if (auto location = transfer->responseHeaders.value("Location")) {
                if (auto error = redirect(*transfer, *location)) {
                    failTransfer(std::move(transfer), std::move(*error));
                    return;
                }
                launch(std::move(transfer));
                return;
            }
        }
        if (auto* body = transfer->task->resumable()) {
            // Noted before the report, so that a crash during it reports the body again.
            if (auto error = body->downloaded(static_cast<int>(status))) {
                failTransfer(std::move(transfer), std::move(*error));
                return;
            }
        }
        if (auto* kept = transfer->task->keptUpload())
            kept->answered(static_cast<int>(status));
        if (transfer->bodyFile) {
            if (auto error = transfer->bodyFile->close()) {
                failTransfer(std::move(transfer), std::move(*error));
                return;
            }
        }
        curl_off_t uploaded = 0;
        if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK && uploaded != transfer->uploaded)
            transfer->task->bodySent(static_cast<std::int64_t>(uploaded));
        HttpResult result;
        result.response = HttpResponse{transfer->target.url, static_cast<int>(status), std::move(transfer->responseHeaders)};
        result.data = std::move(transfer->responseBody);
        transfer->task->finish(std::move(result), std::move(transfer->bodyFile));
    }

    /// Points the transfer at the redirect's target, or answers why it may not go there.
    std::optional<HttpError> redirect(Transfer& transfer, const std::string& location) {
        if (transfer.redirects >= configuration_.maximumRedirects)
            return makeError(HttpErrorCode::httpTooManyRedirects);
        auto next = parseUrl(location, &transfer.target.url);
        if (!next)
            return makeError(HttpErrorCode::badURL, "redirect location");
        if (!next->isHttp())
            return makeError(HttpErrorCode::unsupportedURL, "redirect to scheme \"" + next->scheme + "\"");
        ++transfer.redirects;
        const long status = [&] {
            long code = 0;
            curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
            return code;
        }();
        const bool becomesGet = (status == 303 && transfer.method != "HEAD") ||
                                ((status == 301 || status == 302) && transfer.method == "POST");
        if (becomesGet) {
            transfer.method = "GET";
            transfer.body.clear();
            transfer.bodySource.reset();
            transfer.headers.remove("Content-Type");
            transfer.headers.remove("Content-Length");
        }
        // Another port on the same host can be another program, or another user's.
        const bool leavesOrigin =
            next->scheme != transfer.target.scheme || next->host != transfer.target.host || next->port != transfer.target.port;
        if (leavesOrigin) {
            std::vector<std::string> names;
            for (const auto& field : transfer.headers.fields())
                if (isAuthorizationField(field.first))
                    names.push_back(field.first);
            for (const auto& name : names)
                transfer.headers.remove(name);
            next->url = withoutSecretQueryValues(next->url);
        }
        transfer.target = std::move(*next);
        return std::nullopt;
    }

    void abort(CurlTask& task) {
        if (auto transfer = take(task)) {
            failTransfer(std::move(transfer), makeError(HttpErrorCode::cancelled));
            return;
        }
        task.fail(makeError(HttpErrorCode::cancelled));
    }

public:
    /// Takes the task's transfer away, running or waiting to try again; null when it has none.
    std::unique_ptr<Transfer> take(const CurlTask& task) {
        auto running = std::find_if(transfers_.begin(), transfers_.end(),
                                    [&](const auto& entry) { return entry.second->task.get() == &task; });
        if (running != transfers_.end())
            return detach(running->first);
        auto waiting = waiting_.extract(&task);
        if (waiting.empty())
            return nullptr;
        waiting.mapped()->retryTimer.cancel();
        return std::move(waiting.mapped());
    }

private:
    /// A background download stopped by a transient failure, a 5xx or ranges that do not fit:
    /// tries again while it may, else reports the failure.
    void retryOrFail(std::unique_ptr<Transfer> transfer, HttpError error) {
        // Suspended while it ended: `resume` starts it again.
        if (transfer->task->state() == HttpTask::State::suspended)
            return;
        auto* body = transfer->task->resumable();
        const auto stoppedFor = transfer->stoppedFor;
        if (stoppedFor == ResumeVerdict::restartFromZero) {
            body->forget();
            if (body->nextRetryDelay()) {
                launch(std::move(transfer));
                return;
            }
            failTransfer(std::move(transfer), makeError(HttpErrorCode::badServerResponse, "ranges that do not fit"));
            return;
        }
        if (error.code == HttpErrorCode::notEnoughFreeSpace && transfer->waitsForRoom &&
            transfer->task->state() == HttpTask::State::running) {
            body->checkpoint();
            if (transfer->roomLet) {
                launch(std::move(transfer));
                return;
            }
            // Not reported: the download has not failed, it queues behind others that fit.
            log("Holding " + transfer->task->originalRequest().url + " at byte " + std::to_string(body->offset()) +
                    " until another download leaves room: " + error.detail,
                kCategory);
            waiting_[transfer->task.get()] = std::move(transfer);
            return;
        }
        if (error.code == HttpErrorCode::notEnoughFreeSpace && transfer->task->state() == HttpTask::State::running) {
            // No timer: room is made by the user, and the next sync pass resumes the task.
            body->checkpoint();
            log("Holding " + transfer->task->originalRequest().url + " at byte " + std::to_string(body->offset()) +
                    " until it is resumed: " + error.detail,
                kCategory);
            transfer->task->waitsToRetry(error, kWaitsUntilResumed);
            waiting_[transfer->task.get()] = std::move(transfer);
            return;
        }
        const bool transient = stoppedFor == ResumeVerdict::retryLater || isTransient(error);
        if (stoppedFor == ResumeVerdict::retryLater) {
            long status = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            error = makeError(HttpErrorCode::badServerResponse, "HTTP " + std::to_string(status));
        }
        if (transient && transfer->task->state() == HttpTask::State::running) {
            if (auto delay = body->nextRetryDelay()) {
                // The offset the next attempt asks from: none without a validator to ask by.
                const auto from = body->validator().empty() ? 0 : body->offset();
                log("Trying " + transfer->task->originalRequest().url + " again in " +
                        std::to_string(delay->count()) + " ms from byte " + std::to_string(from) +
                        (stoppedFor ? std::string(" after a server error") : " after: " + error.errorDescription()),
                    kCategory);
                transfer->task->waitsToRetry(error, *delay);
                waitToRetry(std::move(transfer), *delay);
                return;
            }
        }
        failTransfer(std::move(transfer), std::move(error));
    }

    void waitToRetry(std::unique_ptr<Transfer> transfer, std::chrono::milliseconds delay) {
        std::weak_ptr<CurlTask> task = transfer->task;
        auto& waiting = waiting_[transfer->task.get()];
        waiting = std::move(transfer);
        waiting->retryTimer = Scheduler::shared().schedule(delay, [engine = weak_from_this(), task] {
            if (auto self = engine.lock())
                self->post([self, task] {
                    if (auto owner = task.lock())
                        if (auto waiting = self->waiting_.extract(owner.get()); !waiting.empty())
                            self->launch(std::move(waiting.mapped()));
                });
        });
    }

    /// Background downloads, at the end of an answer's headers: what the answer means for the
    /// partial file. False stops the transfer (see `retryOrFail`).
    static bool judgeAnswer(Transfer& transfer) {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || (isFollowedRedirect(status) && transfer.responseHeaders.value("Location")))
            return true;
        auto* body = transfer.task->resumable();
        const auto offset = body->offset();
        auto verdict = judgeResumeAnswer(static_cast<int>(status), transfer.responseHeaders, offset, body->validator());
        if (verdict == ResumeVerdict::retryLater && !body->canRetry())
            verdict = ResumeVerdict::final;
        switch (verdict) {
        case ResumeVerdict::retryLater:
        case ResumeVerdict::restartFromZero:
            transfer.stoppedFor = verdict;
            return false;
        case ResumeVerdict::append:
            body->accept(offset, transfer.responseHeaders, -1);
            transfer.task->resumedAt(offset, completeLengthOf(transfer.responseHeaders));
            break;
        case ResumeVerdict::replace:
        case ResumeVerdict::final: {
            curl_off_t length = -1;
            if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
                length = -1;
            if (verdict == ResumeVerdict::replace)
                body->accept(0, transfer.responseHeaders, static_cast<std::int64_t>(length));
            else
                body->forget();
            if (offset > 0) {
                if (auto error = transfer.bodyFile->restart()) {
                    transfer.fileFailure = std::move(error);
                    return false;
                }
                if (transfer.room)
                    transfer.room->restartAt(0);
            }
            transfer.bodyBase = 0;
            transfer.task->restartCounting(0);
            break;
        }
        }
        transfer.bodyIsTasks = true;
        return true;
    }

    /// Ends the transfers that stood still for their idle time-out or outlived their cap.
    void failIdleTransfers() {
        const auto now = Clock::now();
        std::vector<CURL*> idle;
        for (const auto& [easy, transfer] : transfers_)
            if (now - transfer->lastProgress >= transfer->idleTimeout ||
                (transfer->deadline && now >= *transfer->deadline))
                idle.push_back(easy);
        for (CURL* easy : idle) {
            auto transfer = detach(easy);
            auto error = makeError(HttpErrorCode::timedOut, now - transfer->lastProgress >= transfer->idleTimeout
                                                                ? "no progress within the time-out"
                                                                : "not done within the request's longest duration");
            if (transfer->task->resumable())
                retryOrFail(std::move(transfer), std::move(error));
            else
                failTransfer(std::move(transfer), std::move(error));
        }
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userData) {
        auto* transfer = static_cast<Transfer*>(userData);
        transfer->lastProgress = Clock::now();
        transfer->answerBodyBytes += size * count;
        if (transfer->maximumBodyBytes && transfer->answerBodyBytes > *transfer->maximumBodyBytes) {
            transfer->fileFailure = makeError(HttpErrorCode::dataLengthExceedsMaximum,
                                              "the decoded body passed " + std::to_string(*transfer->maximumBodyBytes) + " bytes");
            return 0;
        }
        if (transfer->bodyFile) {
            if (transfer->room)
                if (const auto verdict = transfer->room->take(size * count); verdict != FreeSpaceLedger::Verdict::fits) {
                    transfer->waitsForRoom = verdict == FreeSpaceLedger::Verdict::waitForOthers;
                    transfer->fileFailure = lackOfSpace(*transfer->room, verdict);
                    return 0;
                }
            if (auto error = transfer->bodyFile->append(data, size * count)) {
                transfer->fileFailure = std::move(error);
                return 0;
            }
            countBody(*transfer, size * count);
            if (transfer->bodyIsTasks)
                transfer->task->resumable()->wrote(transfer->task->countOfBytesReceived());
            return size * count;
        }
        countBody(*transfer, size * count);
        if (transfer->responseBody.empty())
            reserveForDeclaredLength(*transfer);
        transfer->responseBody.append(data, size * count);
        return size * count;
    }

    /// Bodies of redirects that will be followed are not the task's body.
    static void countBody(Transfer& transfer, std::size_t count) {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (isFollowedRedirect(status) && transfer.responseHeaders.value("Location"))
            return;
        curl_off_t expected = -1;
        if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) != CURLE_OK)
            expected = -1;
        if (expected >= 0)
            expected += transfer.bodyBase;
        transfer.task->bodyWritten(static_cast<std::int64_t>(count), static_cast<std::int64_t>(expected));
    }

    static std::size_t onUploadRead(char* buffer, std::size_t size, std::size_t count, void* userData) {
        auto* transfer = static_cast<Transfer*>(userData);
        auto read = transfer->bodySource->read(buffer, size * count);
        if (auto* error = std::get_if<HttpError>(&read)) {
            transfer->fileFailure = std::move(*error);
            return CURL_READFUNC_ABORT;
        }
        return std::get<std::size_t>(read);
    }

    /// curl rewinds when it must send the body again on a new connection.
    static int onUploadSeek(void* userData, curl_off_t offset, int origin) {
        auto* transfer = static_cast<Transfer*>(userData);
        if (origin != SEEK_SET)
            return CURL_SEEKFUNC_CANTSEEK;
        return transfer->bodySource->seek(offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    }

    // Growing a large body by doubling copies it several times and leaves a peak near twice its
    // size; the declared length (capped, since the server chooses it) avoids that.
    static void reserveForDeclaredLength(Transfer& transfer) {
        constexpr curl_off_t kLargestReservation = curl_off_t{1} << 30;
        curl_off_t length = -1;
        if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
            auto largest = kLargestReservation;
            if (transfer.maximumBodyBytes)
                largest = std::min(largest, static_cast<curl_off_t>(std::min<std::uint64_t>(*transfer.maximumBodyBytes, kLargestReservation)));
            transfer.responseBody.reserve(static_cast<std::size_t>(std::min(length, largest)));
        }
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userData) {
        auto* transfer = static_cast<Transfer*>(userData);
        transfer->lastProgress = Clock::now();
        std::string_view line(data, size * count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            transfer->responseHeaders = {};
            transfer->answerBodyBytes = 0;
            return size * count;
        }
        if (line.empty() && declaresTooLongABody(*transfer)) {
            transfer->fileFailure = makeError(HttpErrorCode::dataLengthExceedsMaximum,
                                              "the declared length passes " + std::to_string(*transfer->maximumBodyBytes) + " bytes");
            return 0;
        }
        if (line.empty() && transfer->task->resumable() && !judgeAnswer(*transfer))
            return 0;
        if (line.empty() && transfer->room)
            if (auto error = lackOfSpaceForAnswer(*transfer)) {
                transfer->fileFailure = std::move(error);
                return 0;
            }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return size * count;
        auto trim = [](std::string_view text) {
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
                text.remove_prefix(1);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
                text.remove_suffix(1);
            return text;
        };
        transfer->responseHeaders.add(trim(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
        return size * count;
    }

    /// At the end of an answer's header: the body that will be written, by its declared length,
    /// leaves too little free space.
    static std::optional<HttpError> lackOfSpaceForAnswer(Transfer& transfer) {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status >= 300)
            return std::nullopt;
        std::uint64_t declared = 0;
        if (const auto length = transfer.responseHeaders.value("Content-Length")) {
            const auto* end = length->data() + length->size();
            if (std::from_chars(length->data(), end, declared).ec == std::errc::result_out_of_range)
                declared = std::numeric_limits<std::uint64_t>::max() / 2;
        }
        const auto verdict = transfer.room->book(declared);
        if (verdict == FreeSpaceLedger::Verdict::fits)
            return std::nullopt;
        transfer.waitsForRoom = verdict == FreeSpaceLedger::Verdict::waitForOthers;
        return lackOfSpace(*transfer.room, verdict);
    }

    /// At the end of an answer's header: a body that will be taken is longer than the limit.
    static bool declaresTooLongABody(Transfer& transfer) {
        if (!transfer.maximumBodyBytes)
            return false;
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || (isFollowedRedirect(status) && transfer.responseHeaders.value("Location")))
            return false;
        const auto length = transfer.responseHeaders.value("Content-Length");
        if (!length)
            return false;
        std::uint64_t declared = 0;
        const auto* end = length->data() + length->size();
        const auto parsed = std::from_chars(length->data(), end, declared);
        if (parsed.ec == std::errc::result_out_of_range)
            return true;
        return parsed.ec == std::errc() && parsed.ptr == end && declared > *transfer.maximumBodyBytes;
    }

    static int onProgress(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
        auto* transfer = static_cast<Transfer*>(userData);
        if (uploaded != transfer->uploaded) {
            transfer->uploaded = uploaded;
            transfer->lastProgress = Clock::now();
            transfer->task->bodySent(static_cast<std::int64_t>(uploaded));
        }
        return 0;
    }

    static CURLcode prepareTls(CURL* easy, void* sslContext, void* userData) {
        auto* transfer = static_cast<Transfer*>(userData);
        auto* context = static_cast<SSL_CTX*>(sslContext);
        auto* verify = new VerifyContext{transfer->engine, withoutBrackets(transfer->target.host), transfer->target.port, easy, nullptr};
        if (!SSL_CTX_set_ex_data(context, verifyContextIndex(), verify)) {
            delete verify;
            return CURLE_SSL_CERTPROBLEM;
        }
        SSL_CTX_set_cert_verify_callback(context, &Engine::verifyChain, verify);
        SSL_CTX_set_info_callback(context, &Engine::onTlsEvent);
        SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
        return CURLE_OK;
    }

    /// A finished handshake proves that the server holds the key of its certificate.
    static void onTlsEvent(const SSL* ssl, int where, int) {
        if (!(where & SSL_CB_HANDSHAKE_DONE))
            return;
        auto* context = static_cast<VerifyContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), verifyContextIndex()));
        if (!context || !context->acceptedAgainstCheck)
            return;
        const auto trust = std::move(context->acceptedAgainstCheck);
        context->acceptedAgainstCheck.reset();
        NotificationCenter::defaultCenter().post(
            Notification(std::string(kServerTrustHandshakeDidCompleteNotification), ServerTrust(*trust)));
    }

    /// Replaces OpenSSL's chain check: the check itself with the host name first, then the
    /// delegate's answer to the challenge built from its outcome.
    static int verifyChain(X509_STORE_CTX* store, void* argument) {
        auto* context = static_cast<VerifyContext*>(argument);
        X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(store);
        if (isIpLiteral(context->host))
            X509_VERIFY_PARAM_set1_ip_asc(parameters, context->host.c_str());
        else
            X509_VERIFY_PARAM_set1_host(parameters, context->host.c_str(), context->host.size());
        const bool passed = X509_verify_cert(store) == 1;
        const int failure = X509_STORE_CTX_get_error(store);

        std::vector<Certificate> chain;
        if (STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(store))
            for (int i = 0; i < sk_X509_num(built); ++i)
                chain.emplace_back(sk_X509_value(built, i));
        if (chain.empty())
            if (X509* leaf = X509_STORE_CTX_get0_cert(store))
                chain.emplace_back(leaf);
        auto trust = std::make_shared<const ServerTrust>(
            std::move(chain), passed, passed ? std::string() : X509_verify_cert_error_string(failure), context->host);

        auto engine = context->engine.lock();
        const bool accepted = engine && engine->answerServerTrust(trust, context->host, context->port);
        if (accepted && !passed) {
            log("Accepted the certificate of " + context->host + " against the TLS check (" + trust->failureReason() + ")",
                kCategory);
            X509_STORE_CTX_set_error(store, X509_V_OK);
            // A connection accepted this way answers to this decision only.
            curl_easy_setopt(context->easy, CURLOPT_FORBID_REUSE, 1L);
            context->acceptedAgainstCheck = trust;
        } else if (!accepted) {
            log("Refused the certificate of " + context->host +
                    (passed ? std::string(" (refused by the delegate)") : " (" + trust->failureReason() + ")"),
                kCategory);
            if (passed)
                X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        }
        return accepted ? 1 : 0;
    }

    const HttpSessionConfiguration configuration_;
    const std::shared_ptr<HttpSessionDelegate> delegate_;
    const std::shared_ptr<SerialQueue> delegateQueue_;
    std::weak_ptr<HttpSession> session_;
    CURLM* multi_;
    std::thread thread_;
    std::mutex stopMutex_;
    std::mutex mutex_;
    bool stopping_ = false;
    bool keepUploads_ = false;
    std::vector<std::function<void()>> commands_;
    std::map<CURL*, std::unique_ptr<Transfer>> transfers_;
    /// Background downloads waiting to try again.
    std::map<const CurlTask*, std::unique_ptr<Transfer>> waiting_;
    mutable std::mutex tasksMutex_;
    std::vector<std::shared_ptr<CurlTask>> tasks_;
};

void CurlTask::bodyWritten(std::int64_t count, std::int64_t expected) {
    const auto total = received_.fetch_add(count) + count;
    expected_.store(expected);
    if (!reportsProgress_)
        return;
    queue_->async([self = shared_from_this(), count, total, expected] {
        auto engine = self->engine_.lock();
        auto session = engine ? engine->session() : nullptr;
        if (session && engine->delegate())
            engine->delegate()->URLSession(*session, *self, count, total, expected);
    });
}

void CurlTask::bodySent(std::int64_t total) {
    sent_.store(total);
    if (!reportsProgress_ || sendReportWaiting_.exchange(true))
        return;
    queue_->async([self = shared_from_this()] {
        self->sendReportWaiting_.store(false);
        const auto total = self->sent_.load();
        // A count stored after the flag was cleared is read here and queues a report of its own:
        // that later report then has nothing new to tell.
        if (total == self->sentReported_)
            return;
        // A redirect that sends the body again counts from 0.
        const auto step = total >= self->sentReported_ ? total - self->sentReported_ : total;
        self->sentReported_ = total;
        auto engine = self->engine_.lock();
        auto session = engine ? engine->session() : nullptr;
        if (session && engine->delegate())
            engine->delegate()->URLSessionDidSendBodyData(*session, *self, step, total, self->expectedToSend_.load());
    });
}

void CurlTask::finish(HttpResult result, std::shared_ptr<DownloadFile> bodyFile) {
    if (finished_.exchange(true))
        return;
    {
        std::lock_guard lock(responseMutex_);
        response_ = result.response;
    }
    state_.store(State::completed);
    queue_->async([self = shared_from_this(), completion = std::move(completion_), result = std::move(result),
                   bodyFile = std::move(bodyFile)]() mutable {
        if (completion)
            completion(*self, std::move(result), bodyFile.get());
        if (bodyFile)
            bodyFile->remove();
        // Only now: a crash before this point reports the task again at the next start.
        if (self->resumable_)
            self->resumable_->finished();
        // Tracked until its report has run, so that a list made on the queue before it still sees
        // the task (see getTasksWithCompletionHandler).
        if (auto engine = self->engine_.lock())
            engine->forget(*self);
    });
}

void CurlTask::resumedAt(std::int64_t offset, std::int64_t expectedTotalBytes) {
    if (!reportsProgress_)
        return;
    queue_->async([self = shared_from_this(), offset, expectedTotalBytes] {
        auto engine = self->engine_.lock();
        auto session = engine ? engine->session() : nullptr;
        if (session && engine->delegate())
            engine->delegate()->URLSession(*session, *self, offset, expectedTotalBytes);
    });
}

void CurlTask::waitsToRetry(HttpError reason, std::chrono::milliseconds delay) {
    if (!reportsProgress_)
        return;
    queue_->async([self = shared_from_this(), reason = std::move(reason), delay] {
        auto engine = self->engine_.lock();
        auto session = engine ? engine->session() : nullptr;
        if (session && engine->delegate())
            engine->delegate()->URLSessionTaskWaitsToRetry(*session, *self, reason, delay);
    });
}

void CurlTask::resume() {
    State expected = State::suspended;
    if (!state_.compare_exchange_strong(expected, State::running)) {
        if (expected == State::running && resumable_)
            if (auto engine = engine_.lock())
                engine->retryNow(shared_from_this());
        return;
    }
    if (resumable_)
        resumable_->setState(BackgroundTaskRecord::State::running);
    if (keptUpload_)
        keptUpload_->setState(BackgroundTaskRecord::State::running);
    auto engine = engine_.lock();
    if (!engine || !engine->start(shared_from_this()))
        fail(makeError(HttpErrorCode::cancelled));
}

void CurlTask::suspend() {
    State expected = State::running;
    if (!state_.compare_exchange_strong(expected, State::suspended))
        return;
    if (resumable_)
        resumable_->setState(BackgroundTaskRecord::State::suspended);
    if (keptUpload_)
        keptUpload_->setState(BackgroundTaskRecord::State::suspended);
    if (auto engine = engine_.lock())
        engine->park(shared_from_this());
}

void CurlTask::cancel() {
    State current = state_.load();
    do {
        if (current == State::completed || current == State::canceling)
            return;
    } while (!state_.compare_exchange_weak(current, State::canceling));
    if (current == State::suspended) {
        fail(makeError(HttpErrorCode::cancelled));
        return;
    }
    auto engine = engine_.lock();
    if (!engine || !engine->cancel(shared_from_this()))
        fail(makeError(HttpErrorCode::cancelled));
}

void CurlTask::cancelByProducingResumeData(std::function<void(std::optional<std::string>)> completionHandler) {
    State current = state_.load();
    do {
        if (current == State::completed || current == State::canceling) {
            queue_->async([handler = std::move(completionHandler)] {
                if (handler)
                    handler(std::nullopt);
            });
            return;
        }
    } while (!state_.compare_exchange_weak(current, State::canceling));
    auto engine = engine_.lock();
    const auto identifier = engine ? engine->configuration().identifier.value_or("") : std::string();
    // On the I/O thread once the transfer is gone, so that no byte is written after the data is made.
    auto produce = [self = shared_from_this(), identifier, handler = std::move(completionHandler)]() mutable {
        auto data = self->resumable_ ? self->resumable_->takeResumeData(identifier) : std::nullopt;
        self->queue_->async([handler = std::move(handler), data] {
            if (handler)
                handler(data);
        });
        auto error = makeError(HttpErrorCode::cancelled);
        error.resumeData = std::move(data);
        self->fail(std::move(error));
    };
    auto shared = std::make_shared<decltype(produce)>(std::move(produce));
    if (current == State::suspended || !engine ||
        !engine->post([engine, self = shared_from_this(), shared] {
            engine->take(*self);
            (*shared)();
        }))
        (*shared)();
}

class CurlHttpSession final : public HttpSession {
public:
    explicit CurlHttpSession(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {
        if (const auto& identifier = engine_->configuration().identifier) {
            store_ = std::make_shared<BackgroundTaskStore>(*identifier);
            partialPrefix_ = BackgroundTaskStore::partialPrefixFor(*identifier);
        }
    }
    ~CurlHttpSession() override { engine_->stop(); }

    const HttpSessionConfiguration& configuration() const override { return engine_->configuration(); }
    std::shared_ptr<HttpSessionDelegate> delegate() const override { return engine_->delegate(); }
    SerialQueue& delegateQueue() const override { return *engine_->delegateQueue(); }

    std::shared_ptr<HttpTask> dataTask(HttpRequest request, DataCompletion completionHandler) override {
        return makeTask(TaskKind::data, std::move(request), {}, inMemory(std::move(completionHandler)));
    }

    std::shared_ptr<HttpTask> uploadTask(HttpRequest request, std::string fromData, DataCompletion completionHandler) override {
        request.body = std::move(fromData);
        return makeTask(TaskKind::upload, std::move(request), {}, inMemory(std::move(completionHandler)));
    }

    std::shared_ptr<HttpTask> uploadTask(HttpRequest request, std::filesystem::path fromFile,
                                         DataCompletion completionHandler) override {
        TaskFiles files;
        files.uploadFrom = std::move(fromFile);
        return makeTask(TaskKind::upload, std::move(request), std::move(files), inMemory(std::move(completionHandler)));
    }

    std::shared_ptr<HttpTask> uploadTask(HttpRequest request, std::filesystem::path fromFile) override {
        BackgroundTaskRecord record;
        if (store_) {
            record.kind = BackgroundTaskRecord::Kind::upload;
            record.url = withoutSecretQueryValues(request.url);
            record.method = request.method;
            record.headers = withoutSecrets(request.headers);
            record.bodyFile = fromFile;
        }
        auto task = delegatedUpload(std::move(request), std::move(fromFile), false);
        if (store_)
            task->keepUpload(std::make_shared<KeptUpload>(store_, std::move(record)), {});
        return task;
    }

    std::shared_ptr<HttpTask> downloadTask(HttpRequest request, DownloadCompletion completionHandler) override {
        TaskFiles files;
        files.downloadsToFile = true;
        TaskCompletion report = [completion = std::move(completionHandler)](CurlTask&, HttpResult result,
                                                                            DownloadFile* file) {
            if (completion)
                completion(file ? std::optional(file->path()) : std::nullopt, std::move(result.response),
                           std::move(result.error));
        };
        return makeTask(TaskKind::download, std::move(request), std::move(files), std::move(report));
    }

    std::shared_ptr<HttpTask> downloadTask(HttpRequest request) override {
        // A caller that asks for a range itself gets what it asked for, not a continuation.
        const bool resumable = store_ && !request.headers.value("Range");
        BackgroundTaskRecord record;
        if (resumable) {
            record.url = withoutSecretQueryValues(request.url);
            record.method = request.method;
            record.headers = withoutSecrets(request.headers);
        }
        auto task = delegatedDownload(std::move(request));
        if (resumable)
            task->makeResumable(makeBody(std::move(record)), {});
        return task;
    }

    std::shared_ptr<HttpTask> downloadTaskWithResumeData(const std::string& resumeData) override {
        if (!store_)
            return nullptr;
        BackgroundTaskRecord record;
        try {
            const auto data = json::Value::parse(resumeData);
            if (data.at("session").get<std::string>() != configuration().identifier)
                return nullptr;
            record.url = withoutSecretQueryValues(data.at("url").get<std::string>());
            record.method = data.at("method").get<std::string>();
            for (const auto& field : data.at("headers"))
                record.headers.add(field.at(0).get<std::string>(), field.at(1).get<std::string>());
            record.taskDescription = data.at("description").get<std::string>();
            record.partialFile = data.at("partial").get<std::string>();
            record.bytesReceived = data.at("received").get<std::int64_t>();
            record.expectedLength = data.at("expected").get<std::int64_t>();
            record.validator = data.at("validator").get<std::string>();
        } catch (const json::Value::exception&) {
            return nullptr;
        }
        if (!isOwnPartialFile(record.partialFile))
            return nullptr;
        auto task = delegatedDownload(restoredRequest(record));
        const auto description = record.taskDescription;
        task->makeResumable(makeBody(std::move(record)), description);
        return task;
    }

    /// Makes the tasks of an earlier session with this identifier again (see HttpSession.h).
    void restoreBackgroundTasks() {
        if (!store_)
            return;
        std::set<std::filesystem::path> partialFiles;
        std::vector<std::shared_ptr<CurlTask>> running;
        for (auto record : store_->load()) {
            if (record.kind == BackgroundTaskRecord::Kind::upload) {
                if (auto task = restoreUpload(std::move(record)))
                    running.push_back(std::move(task));
                continue;
            }
            // A record that an earlier build kept with its token is written without it at its next save.
            record.url = withoutSecretQueryValues(record.url);
            const bool hasFile = isOwnPartialFile(record.partialFile);
            if (hasFile) {
                partialFiles.insert(record.partialFile);
            } else {
                record.partialFile.clear();
                record.bytesReceived = 0;
            }
            if (record.state == BackgroundTaskRecord::State::downloaded && !hasFile) {
                // Handed over just before the process ended.
                store_->remove(record.id);
                continue;
            }
            const auto state = record.state;
            const auto status = record.statusCode;
            const auto description = record.taskDescription;
            auto task = delegatedDownload(restoredRequest(record));
            task->makeResumable(makeBody(record), description);
            if (state == BackgroundTaskRecord::State::downloaded) {
                std::error_code error;
                const auto size = std::filesystem::file_size(record.partialFile, error);
                auto file = DownloadFile::reopen(record.partialFile, error ? 0 : static_cast<std::int64_t>(size));
                if (auto* opened = std::get_if<std::shared_ptr<DownloadFile>>(&file))
                    task->deliverRestoredBody(task->originalRequest().url, status, *opened);
                else
                    task->fail(std::get<HttpError>(file));
            } else if (state == BackgroundTaskRecord::State::running) {
                running.push_back(task);
            }
        }
        removeStrayPartialFiles(partialFiles);
        // After the reports queued above.
        engine_->delegateQueue()->async([engine = std::weak_ptr<Engine>(engine_)] {
            auto owner = engine.lock();
            auto session = owner ? owner->session() : nullptr;
            if (session && owner->delegate())
                owner->delegate()->URLSessionDidFinishEventsForBackgroundURLSession(*session);
        });
        const auto& continueTask = engine_->configuration().continueRestoredTask;
        for (const auto& task : running) {
            if (continueTask)
                continueTask(task);
            else
                task->resume();
        }
    }

private:
    /// An upload of an earlier run: one that was answered reports its answer, a running one is
    /// sent again from its first byte (returned, to be resumed), a suspended one waits.
    std::shared_ptr<CurlTask> restoreUpload(BackgroundTaskRecord record) {
        // The store is a file on disk: a row naming any readable file must not have it sent.
        const auto& root = configuration().uploadStagingRoot;
        if (record.state != BackgroundTaskRecord::State::downloaded &&
            (!root || !PathResolver(*root).contains(record.bodyFile))) {
            log("Dropped a kept upload of a file outside the upload folder", kCategory);
            store_->remove(record.id);
            return nullptr;
        }
        // A record that an earlier build kept with its token is written without it at its next save.
        record.url = withoutSecretQueryValues(record.url);
        record.headers = withoutSecrets(record.headers);
        const auto state = record.state;
        const auto status = record.statusCode;
        const auto description = record.taskDescription;
        auto task = delegatedUpload(restoredRequest(record), record.bodyFile, true);
        task->keepUpload(std::make_shared<KeptUpload>(store_, std::move(record)), description, true);
        if (state == BackgroundTaskRecord::State::downloaded)
            task->deliverRestoredAnswer(task->originalRequest().url, status);
        else if (state == BackgroundTaskRecord::State::running)
            return task;
        return nullptr;
    }

    /// A delegate-reporting upload of `fromFile`. `restored`: found again at the session's start;
    /// when it is answered before anyone asked for the session's tasks, the first answer to that
    /// question lists it (completed) instead of the delegate hearing of it.
    std::shared_ptr<CurlTask> delegatedUpload(HttpRequest request, std::filesystem::path fromFile, bool restored) {
        TaskFiles files;
        files.uploadFrom = std::move(fromFile);
        TaskCompletion report = [engine = std::weak_ptr<Engine>(engine_), restoredEnds = restored ? restoredEnds_ : nullptr](
                                    CurlTask& task, HttpResult result, DownloadFile*) {
            if (restoredEnds && result.response && !result.error) {
                if (!restoredEnds->listed) {
                    restoredEnds->answered.push_back(task.shared_from_this());
                    return;
                }
                // The first list, made after the answer but before this report, took it.
                if (restoredEnds->listedBeforeReport.erase(task.taskIdentifier()))
                    return;
            }
            auto owner = engine.lock();
            auto session = owner ? owner->session() : nullptr;
            if (session && owner->delegate())
                owner->delegate()->URLSession(*session, task, result.error);
            if (auto* kept = task.keptUpload())
                kept->finished();
        };
        return makeTask(TaskKind::upload, std::move(request), std::move(files), std::move(report), true);
    }

    std::shared_ptr<CurlTask> delegatedDownload(HttpRequest request) {
        TaskFiles files;
        files.downloadsToFile = true;
        TaskCompletion report = [engine = std::weak_ptr<Engine>(engine_)](CurlTask& task, HttpResult result,
                                                                          DownloadFile* file) {
            auto owner = engine.lock();
            auto session = owner ? owner->session() : nullptr;
            if (!session || !owner->delegate())
                return;
            if (file && !result.error) {
                owner->delegate()->URLSession(*session, task, file->path());
                // The file lives only during that call, so it is gone before the task's end is told.
                file->remove();
            }
            owner->delegate()->URLSession(*session, task, result.error);
        };
        return makeTask(TaskKind::download, std::move(request), std::move(files), std::move(report), true);
    }

    static HttpHeaders withoutSecrets(const HttpHeaders& headers) {
        HttpHeaders kept;
        for (const auto& [name, value] : headers.fields())
            if (!isAuthorizationField(name))
                kept.add(name, value);
        return kept;
    }

    HttpRequest restoredRequest(const BackgroundTaskRecord& record) const {
        HttpRequest request(record.url);
        request.method = record.method;
        request.headers = record.headers;
        if (configuration().authorizeRestoredRequest)
            configuration().authorizeRestoredRequest(request);
        return request;
    }

    std::shared_ptr<ResumableBody> makeBody(BackgroundTaskRecord record) const {
        return std::make_shared<ResumableBody>(store_, std::move(record), partialPrefix_, configuration().maximumRetries,
                                               configuration().retryDelay, configuration().maximumRetryDelay);
    }

    /// A regular file of this session's in DATA/tmp (the names come from a file or from the caller).
    bool isOwnPartialFile(const std::filesystem::path& path) const {
        std::error_code error;
        const auto name = path.filename().string();
        return path.parent_path() == DataRoot::tmp() && name.size() == partialPrefix_.size() + 6 &&
               name.starts_with(partialPrefix_) && std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error));
    }

    /// Partial files of this session's that no task names: left by resume data never used.
    void removeStrayPartialFiles(const std::set<std::filesystem::path>& kept) const {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(DataRoot::tmp(), error))
            if (isOwnPartialFile(entry.path()) && !kept.contains(entry.path())) {
                std::error_code ignored;
                std::filesystem::remove(entry.path(), ignored);
            }
    }

public:

    void getTasksWithCompletionHandler(TasksCompletion completionHandler) override {
        engine_->delegateQueue()->async([engine = std::weak_ptr<Engine>(engine_), restoredEnds = restoredEnds_,
                                         completion = std::move(completionHandler)] {
            std::vector<std::shared_ptr<HttpTask>> lists[3];
            // Restored uploads answered before this first list is made, in the order they were answered.
            std::vector<std::shared_ptr<CurlTask>> answered;
            const bool first = !restoredEnds->listed;
            if (first) {
                restoredEnds->listed = true;
                answered.swap(restoredEnds->answered);
            }
            const auto owner = engine.lock();
            const auto tracked = owner ? owner->trackedTasks() : std::vector<std::shared_ptr<CurlTask>>();
            std::vector<std::shared_ptr<HttpTask>> unfinished[3];
            for (const auto& task : tracked) {
                if (task->state() != HttpTask::State::completed) {
                    unfinished[static_cast<int>(task->kind())].push_back(task);
                } else if (first && task->isRestoredUpload() && task->response()) {
                    // Answered on the I/O thread, its report still queued behind this list: listed
                    // as if the report had come first, since the task is in no list otherwise.
                    restoredEnds->listedBeforeReport.insert(task->taskIdentifier());
                    answered.push_back(task);
                }
            }
            lists[static_cast<int>(TaskKind::upload)].assign(answered.begin(), answered.end());
            for (int kind = 0; kind < 3; ++kind)
                lists[kind].insert(lists[kind].end(), unfinished[kind].begin(), unfinished[kind].end());
            if (completion)
                completion(std::move(lists[static_cast<int>(TaskKind::data)]), std::move(lists[static_cast<int>(TaskKind::upload)]),
                           std::move(lists[static_cast<int>(TaskKind::download)]));
            // Listed is heard of.
            for (const auto& task : answered)
                if (auto* kept = task->keptUpload())
                    kept->finished();
        });
    }

    void invalidateAndCancel() override {
        engine_->stop();
        // Suspended ones too, so that no kept task outlives the session.
        for (const auto& task : engine_->trackedTasks())
            task->cancel();
        if (invalidated_.exchange(true))
            return;
        // The call holds the session, so that it comes even when the caller lets go at once.
        engine_->delegateQueue()->async([engine = std::weak_ptr<Engine>(engine_), session = engine_->session()] {
            auto owner = engine.lock();
            if (session && owner && owner->delegate())
                owner->delegate()->URLSessionDidBecomeInvalid(*session, std::nullopt);
        });
    }

private:
    static TaskCompletion inMemory(DataCompletion completion) {
        return [completion = std::move(completion)](CurlTask&, HttpResult result, DownloadFile*) {
            if (completion)
                completion(std::move(result));
        };
    }

    std::shared_ptr<CurlTask> makeTask(TaskKind kind, HttpRequest request, TaskFiles files, TaskCompletion completion,
                                       bool reportsProgress = false) {
        auto task = std::make_shared<CurlTask>(nextIdentifier(), kind, std::move(request), std::move(files), reportsProgress,
                                               engine_, engine_->delegateQueue(), std::move(completion));
        engine_->track(task);
        return task;
    }

    static std::uint64_t nextIdentifier() { return HttpTask::makeIdentifier(); }

    /// Restored uploads answered before the session's tasks were first listed. Delegate queue only.
    struct RestoredEnds {
        bool listed = false;
        std::vector<std::shared_ptr<CurlTask>> answered;
        /// Listed by the first list while their reports still waited behind it.
        std::set<std::uint64_t> listedBeforeReport;
    };

    std::shared_ptr<Engine> engine_;
    std::shared_ptr<BackgroundTaskStore> store_;
    std::string partialPrefix_;
    const std::shared_ptr<RestoredEnds> restoredEnds_ = std::make_shared<RestoredEnds>();
    std::atomic<bool> invalidated_{false};
};

/// Every session's engine, for `HttpSession::endAll`.
struct LiveEngines {
    std::mutex mutex;
    std::vector<std::weak_ptr<Engine>> engines;
};

LiveEngines& liveEngines() {
    // Never destroyed: sessions may still be made or dropped while static objects are torn down.
    static NoDestructor<LiveEngines> live;
    return *live;
}

} // namespace

void HttpSession::endAll() {
    std::vector<std::shared_ptr<Engine>> engines;
    {
        auto& live = liveEngines();
        std::lock_guard lock(live.mutex);
        for (const auto& engine : live.engines)
            if (auto running = engine.lock())
                engines.push_back(std::move(running));
        live.engines.clear();
    }
    for (const auto& engine : engines)
        engine->stop(true);
}

std::shared_ptr<HttpSession> HttpSession::make(HttpSessionConfiguration configuration,
                                               std::shared_ptr<HttpSessionDelegate> delegate,
                                               std::shared_ptr<SerialQueue> delegateQueue) {
    initialiseCurlOnce();
    if (!delegateQueue)
        delegateQueue = std::make_shared<SerialQueue>(std::string(kBundleIdentifier) + ".session");
    auto engine = std::make_shared<Engine>(std::move(configuration), std::move(delegate), std::move(delegateQueue));
    auto session = std::make_shared<CurlHttpSession>(engine);
    engine->startThread(session);
    {
        auto& live = liveEngines();
        std::lock_guard lock(live.mutex);
        std::erase_if(live.engines, [](const auto& known) { return known.expired(); });
        live.engines.push_back(engine);
    }
    session->restoreBackgroundTasks();
    return session;
}

} // namespace quro::platform
