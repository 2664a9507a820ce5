/*
 * Runs camera-upload passes. A pass starts only through mayStartPass and beginPass, or, when one
 * is already under way, is noted in nextPass_ under passMutex_. It lists assets, reconnects every
 * chosen server that has a token, fetches that server's history, keeps what the server lacks or
 * must get again, and hands the files to the UploadManager on the serial queue_. Every callback of
 * a pass holds a copy of its PassHold; when the last copy goes, passEnded starts the noted pass.
 * The send-again marks (sendAgain_, under sendAgainMutex_) and the lazily made CameraRoll (under
 * rollMutex_) are shared across threads.
 */
#include "sync/CameraRollUpload.h"

#include "connection/ConnectionManager.h"
#include "connection/DeviceInfoManager.h"
#include "connection/NSURLSession.h"
#include "platform/ApplicationActivity.h"
#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"
#include "platform/ServerTrust.h"
#include "platform/UrlComponents.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace quro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "CameraUpload";
// More files than this for one server switch it to the background session. For example, 6 files go
// in the background, while 5 stay in the default session if the application is active.
constexpr std::size_t kMostFilesForTheDefaultSession = 5;

/// The reply of the history request: both keys required, unknown keys ignored.
struct ContentUploadHistory {
    std::string DeviceId;
    std::vector<LocalFileInfo> FilesUploaded;

    // Decoding goes through the keyed decoder. A failure that throws a std::exception is caught in
    // fetchUploadHistory, which then reports no history.
    static ContentUploadHistory decode(const json::Decoder& decoder) {
        const auto keyed = decoder.keyed();
        return ContentUploadHistory{keyed.decode<std::string>("DeviceId"),
                                    keyed.decode<std::vector<LocalFileInfo>>("FilesUploaded")};
    }
};

// Only these bytes pass through percentEncode as they are. Every other byte is escaped, so a space
// in a file name becomes %20 and an "&" cannot begin a new query parameter.
bool isUnreserved(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
           byte == '.' || byte == '_' || byte == '~';
}

std::string queryValue(std::string_view text) { return platform::UrlComponents::percentEncode(text, &isUnreserved); }

/// Standard base64 back to bytes; none for anything that is not exactly that.
std::optional<std::string> base64Decode(std::string_view text) {
    // Unpadded input is rejected outright, not padded here.
    if (text.size() % 4 != 0)
        return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int quad[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding is accepted only in the last group and only in its third or fourth place. An
            // "=" anywhere else reaches value(), which returns -1.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                quad[j] = 0;
                ++padding;
                continue;
            }
            // A data character after a padding character fails, so "QU=I" gives none.
            if (padding > 0 || (quad[j] = value(c)) < 0)
                return std::nullopt;
        }
        // Four 6-bit values make 24 bits, of which the top 8 are always kept.
        const unsigned triple = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
        bytes += static_cast<char>((triple >> 16) & 0xff);
        // Each padding character drops one trailing byte of the triple.
        if (padding < 2)
            bytes += static_cast<char>((triple >> 8) & 0xff);
        if (padding < 1)
            bytes += static_cast<char>(triple & 0xff);
    }
    return bytes;
}

std::string describeErrno(int error) { return std::strerror(error); }

} // namespace

// The constructor is private, so every instance is owned by a shared_ptr; weak_from_this and
// shared_from_this, used throughout, depend on that. The plain new is needed because make_shared
// cannot reach the private constructor.
std::shared_ptr<CameraRollUpload> CameraRollUpload::make(Services services) {
    return std::shared_ptr<CameraRollUpload>(new CameraRollUpload(std::move(services)));
}

// Each empty service is filled with its platform default, so later code calls them without
// checking.
CameraRollUpload::CameraRollUpload(Services services)
    : services_(std::move(services))
    , queue_(std::make_shared<platform::SerialQueue>("CameraRoll")) {
    if (!services_.apiClient)
        services_.apiClient = [](const std::string& id) { return ConnectionManager::sharedInstance().apiClient(id); };
    if (!services_.isApplicationActive)
        services_.isApplicationActive = [] { return platform::ApplicationActivity::isActive(); };
    if (!services_.deviceInfo) {
        // The device is read once here; deviceId_ and the authorization headers use this copy for
        // the object's lifetime.
        DeviceInfoManager device;
        services_.deviceInfo = DeviceInfo(device.getDeviceId(), device.getDeviceName(), device.getAppVersion(),
                                          device.getAppName());
    }
    deviceId_ = services_.deviceInfo->deviceId;
    // The shared manager is wrapped with a no-op deleter, so releasing uploadManager_ never
    // deletes the singleton.
    uploadManager_ = services_.uploadManager ? services_.uploadManager
                                             : std::shared_ptr<UploadManager>(&UploadManager::shared(), [](UploadManager*) {});
}

// The roll is released first, then the empty sync blocks until every task queued on queue_ before
// it has run.
CameraRollUpload::~CameraRollUpload() {
    {
        std::lock_guard lock(rollMutex_);
        cameraRoll_.reset();
    }
    queue_->sync([] {});
}

// The roll is created on first use with this object as its delegate. The lock covers only
// creation; the returned reference stays valid until the destructor resets cameraRoll_.
CameraRoll& CameraRollUpload::cameraRoll() {
    std::lock_guard lock(rollMutex_);
    if (!cameraRoll_) {
        const auto root = services_.photoLibraryRoot.empty() ? CameraRoll::defaultRoot() : services_.photoLibraryRoot;
        cameraRoll_ = std::make_unique<CameraRoll>(root, weak_from_this());
    }
    return *cameraRoll_;
}

bool CameraRollUpload::isPhotoLibraryReadable() const {
    const auto root = services_.photoLibraryRoot.empty() ? CameraRoll::defaultRoot() : services_.photoLibraryRoot;
    std::error_code error;
    // Execute permission is needed as well, because without it the folder cannot be entered to
    // list its files.
    return fs::is_directory(root, error) && ::access(root.c_str(), R_OK | X_OK) == 0;
}

void CameraRollUpload::authorizePhoto() const {
    log(std::string("Photo access status: ") + (isPhotoAccessGranted() ? "GRANTED" : "DENIED"), "MyMainViewController");
}

// Empty server ids do not count, so servers {"", "a"} count as enabled and {""} does not.
bool CameraRollUpload::isPhotoAccessGranted() const {
    const bool readable = isPhotoLibraryReadable();
    const auto servers = syncSettings.cameraUploadServers();
    const bool enabled = std::any_of(servers.begin(), servers.end(), [](const std::string& id) { return !id.empty(); });
    return readable && enabled;
}

std::vector<NameIdPair> CameraRollUpload::folders() { return cameraRoll().folders(); }

void CameraRollUpload::uploadNewContent() {
    // Access is checked before mayStartPass, so a denied state neither starts a pass nor notes
    // one.
    if (!isPhotoAccessGranted()) {
        log("Photo Access NOT granted!", kCategory);
        return;
    }
    // An empty file list is passed because a full pass lists its own assets.
    if (mayStartPass(true, {}))
        uploadNewContent(beginPass());
}

void CameraRollUpload::uploadNewContent(PassHold pass) {
    // The check repeats because a noted pass runs later, when access may have gone. Returning
    // drops `pass`, which ends it.
    if (!isPhotoAccessGranted()) {
        log("Photo Access NOT granted!", kCategory);
        return;
    }
    log("Getting camera roll for upload...", kCategory);
    // No folder ids means the roll lists every folder.
    std::optional<std::vector<std::string>> folderIds;
    if (!syncSettings.cameraUploadAllFolders())
        folderIds = syncSettings.cameraUploadFolders();
    uploadToServers(cameraRoll().assets(folderIds), std::move(pass));
}

void CameraRollUpload::uploadToServers(std::vector<LocalFileInfo> files) {
    if (!isPhotoAccessGranted()) {
        log("Photo Access NOT granted!", kCategory);
        return;
    }
    if (mayStartPass(false, files))
        uploadToServers(std::move(files), beginPass());
}

// Merging rule: a full request wins and clears the offered files, since a full pass lists
// everything. Otherwise files are merged by Id, with the later offer replacing the earlier. For
// example, noted {A, B} plus offered {B', C} gives {A, B', C}.
bool CameraRollUpload::mayStartPass(bool full, const std::vector<LocalFileInfo>& files) {
    {
        std::lock_guard lock(passMutex_);
        if (!passUnderWay_) {
            passUnderWay_ = true;
            return true;
        }
        if (!nextPass_)
            nextPass_ = NextPass{};
        auto& next = *nextPass_;
        next.full = next.full || full;
        if (next.full) {
            next.files.clear();
        } else {
            for (const auto& file : files) {
                const auto same = std::find_if(next.files.begin(), next.files.end(),
                                               [&](const LocalFileInfo& known) { return known.Id == file.Id; });
                if (same != next.files.end())
                    *same = file;
                else
                    next.files.push_back(file);
            }
        }
    }
    log("A camera upload pass is under way; another follows it", kCategory);
    return false;
}

// The Hold lives inside the shared_ptr<void>, and copies of that pointer travel in every callback
// of the pass. Copying the Hold itself is deleted, so only the last pointer's release runs the
// destructor, and with it passEnded. The weak owner keeps a hold from reviving a destroyed
// uploader.
CameraRollUpload::PassHold CameraRollUpload::beginPass() {
    class Hold {
    public:
        explicit Hold(std::weak_ptr<CameraRollUpload> owner) : owner_(std::move(owner)) {}
        ~Hold() {
            if (const auto self = owner_.lock())
                self->passEnded();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::weak_ptr<CameraRollUpload> owner_;
    };
    return std::make_shared<Hold>(weak_from_this());
}

// passUnderWay_ stays true while a noted pass exists, so no caller can slip a new pass in before
// the queued one begins with its own hold.
void CameraRollUpload::passEnded() {
    std::optional<NextPass> next;
    {
        std::lock_guard lock(passMutex_);
        next = std::exchange(nextPass_, std::nullopt);
        passUnderWay_ = next.has_value();
    }
    if (!next)
        return;
    // Not on the thread of whatever ended last, which may be a session's queue.
    queue_->async([weak = weak_from_this(), next = std::move(*next)]() mutable {
        const auto self = weak.lock();
        if (!self)
            return;
        auto pass = self->beginPass();
        if (next.full)
            self->uploadNewContent(std::move(pass));
        else
            self->uploadToServers(std::move(next.files), std::move(pass));
    });
}

// Only servers with a client and a non-empty token take part. Each reconnect callback keeps copies
// of the files and the hold. If no server qualifies, the hold is released when this function
// returns, and the pass ends at once.
void CameraRollUpload::uploadToServers(std::vector<LocalFileInfo> files, PassHold pass) {
    if (!isPhotoAccessGranted()) {
        log("Photo Access NOT granted!", kCategory);
        return;
    }
    log("Starting camera upload...", kCategory);
    int count = 0;
    std::weak_ptr<CameraRollUpload> weak = weak_from_this();
    for (const auto& serverId : syncSettings.cameraUploadServers()) {
        auto client = services_.apiClient(serverId);
        const auto token = client ? client->accessToken() : std::nullopt;
        if (!token || token->empty())
            continue;
        ++count;
        client->tryReconnect(nullptr, [weak, client, token = *token, files, pass](std::optional<std::string> address,
                                                                                 std::optional<MessageError> error) {
            if (auto self = weak.lock())
                self->continueWithServer(client, token, files, std::move(address), std::move(error), pass);
        });
    }
    log("Found " + std::to_string(count) + " server(s) for camera upload", kCategory);
}

void CameraRollUpload::continueWithServer(const std::shared_ptr<ApiClient>& apiClient, const std::string& token,
                                          const std::vector<LocalFileInfo>& files, std::optional<std::string> address,
                                          std::optional<MessageError> error, PassHold pass) {
    // A reconnect error or a missing address only ends this server's share of the pass.
    if (error) {
        log("Failed to determine server url for " + apiClient->serverName() + ": " + error->what(), kCategory);
        return;
    }
    if (!address)
        return;
    std::weak_ptr<CameraRollUpload> weak = weak_from_this();
    fetchUploadHistory(*address, token, [weak, files, apiClient, address = *address, token, pass = std::move(pass)](
                                            std::optional<std::vector<LocalFileInfo>> history) {
        if (auto self = weak.lock())
            self->filesToUpload(history, files, apiClient, address, token, pass);
    });
}

// The completion carries the caller's hold, so every early exit that destroys it also releases
// that part of the pass.
void CameraRollUpload::fetchUploadHistory(const std::string& address, const std::string& token,
                                          std::function<void(std::optional<std::vector<LocalFileInfo>>)> completion) {
    const std::string url = address + "/quro/Devices/CameraUploads?DeviceId=" + queryValue(deviceId_);
    // When the URL does not parse, the completion is never called and is destroyed here.
    if (!platform::UrlComponents::parse(url))
        return;
    platform::HttpRequest request(url);
    request.method = "GET";
    request.timeoutInterval = std::chrono::seconds(60);
    request.setValue("application/json", "Accept");
    request = ApiClient::addAuthorizationHeader(std::move(request), *services_.deviceInfo, token);
    auto task = NSURLSession::defaultSession()->dataTask(
        std::move(request), [address, completion = std::move(completion)](platform::HttpResult result) {
            if (result.error) {
                log("Error fetching content upload history: " + result.error->message, kCategory);
                completion(std::nullopt);
                return;
            }
            // A missing response counts as status 0 and fails. So does a 2xx reply with an empty
            // body or a body that does not decode.
            const int status = result.response ? result.response->statusCode : 0;
            if (status >= 200 && status <= 299 && !result.data.empty()) {
                try {
                    auto history = json::decode<ContentUploadHistory>(result.data);
                    log("Found " + std::to_string(history.FilesUploaded.size()) + " uploaded files for address " + address,
                        kCategory);
                    completion(std::move(history.FilesUploaded));
                    return;
                } catch (const std::exception&) {
                }
            }
            log("Error fetching content upload history: Invalid response from server", kCategory);
            completion(std::nullopt);
        });
    // The history is part of the camera upload, which the user may keep to unmetered networks.
    if (const auto gate = uploadManager_->meteredNetworkGate())
        gate->whenAllowed(syncSettings.cameraUploadOnlyOnWifi(), "camera-upload history of " + address,
                          [task] { task->resume(); });
    else
        task->resume();
}

// A failed history both skips uploading and skips clean-up for this server.
void CameraRollUpload::filesToUpload(const std::optional<std::vector<LocalFileInfo>>& history,
                                     const std::vector<LocalFileInfo>& files, const std::shared_ptr<ApiClient>& apiClient,
                                     const std::string& address, const std::string& token, PassHold pass) {
    if (!history)
        return;
    // The history holds upload identifiers, so each local Id is encoded before lookup. For
    // example, a file with Id "abc" is looked up as "YWJj", and it is kept when that entry is
    // missing or when (server, "abc") is marked to be sent again.
    std::set<std::string> uploaded;
    for (const auto& entry : *history)
        uploaded.insert(entry.Id);
    std::vector<LocalFileInfo> kept;
    for (const auto& file : files)
        if (!uploaded.contains(uploadIdentifier(file.Id)) || mustSendAgain(apiClient->serverId(), file.Id))
            kept.push_back(file);
    log("Found " + std::to_string(kept.size()) + " files to upload", kCategory);
    // uploadFiles only queues its loop, so the clean-up below may run before or during it.
    // Clean-up touches only listed, unmarked files, and those are exactly the ones the loop was
    // not given.
    uploadFiles(apiClient, std::move(kept), address, token, std::move(pass));
    removeUploadedTempFiles(apiClient->serverId(), *history);
}

void CameraRollUpload::uploadFiles(const std::shared_ptr<ApiClient>& apiClient, std::vector<LocalFileInfo> files,
                                   const std::string& address, const std::string& token, PassHold pass) {
    // The session is chosen on the caller's thread. For example, 6 files always go in the
    // background, and 3 files do too when the application is inactive.
    const bool background = files.size() > kMostFilesForTheDefaultSession || !services_.isApplicationActive();
    // The strong self keeps the uploader alive until the loop has finished on queue_.
    queue_->async([self = shared_from_this(), serverId = apiClient->serverId(), files = std::move(files), address, token,
                   background, pass = std::move(pass)] {
        for (const auto& file : files) {
            const auto url = uploadUrl(address, self->deviceId_, file, token);
            if (!url || !file.phAssetResource)
                continue;
            const auto folder = self->stagingFolder(serverId, file.Id);
            // Only the last component of the name is used, so a name holding separators still
            // lands in the asset's folder.
            const auto staged = folder / fs::path(file.Name).filename();
            std::error_code error;
            if (fs::exists(staged, error)) {
                // An upload the manager already runs for this URL is left to it, and its copy is
                // kept.
                if (self->uploadManager_->resumeIfUploading(*url, std::nullopt)) {
                    log("Upload " + file.Name + " already in progress", kCategory);
                    continue;
                }
                if (background) {
                    // In the background, a leftover copy is reused only when its bytes equal the
                    // file's current bytes.
                    if (const auto source = sameContents(staged, *file.phAssetResource)) {
                        log("Found existing file for " + file.Name + ". Restarting upload.", kCategory);
                        self->uploadManager_->upload(serverId, file, staged, *url, background, source,
                                                     self->whenEnded(serverId, file, pass));
                        continue;
                    }
                    // Copied before the file was written whole, or before it changed: never sent as it is.
                    log("The file " + file.Name + " changed since it was copied for upload; copying it again",
                        kCategory);
                }
                // Reached when the copy differs, or always in the default session, which sends the
                // file itself and has no use for a copy.
                fs::remove(staged, error);
            }
            log("Uploading file " + file.Name + " " + (background ? "in the background" : ""), kCategory);
            // An upload of the default session ends with the process, so nothing needs a copy that
            // outlives it: the file goes itself, read once, and is sent again should it change
            // before its answer (UploadManager compares its size and time then).
            if (!background) {
                // The stamp taken here lets the manager tell later whether the file changed before
                // the upload's answer.
                const auto stamp = CameraRoll::stampOf(*file.phAssetResource);
                if (!stamp) {
                    log("Upload task FAILED for file " + file.Name + " with error: not a regular file", kCategory);
                    continue;
                }
                self->uploadManager_->upload(serverId, file, *file.phAssetResource, *url, background,
                                             UploadManager::Source{*file.phAssetResource, stamp->size, stamp->modifiedNs},
                                             self->whenEnded(serverId, file, pass));
                continue;
            }
            UploadManager::Source source;
            // Staging fills `source` with the original's stamp from before the copy, and that
            // stamp is what the manager checks the upload against.
            if (auto failure = self->stage(file, staged, source)) {
                log("Upload task FAILED for file " + file.Name + " with error: " + *failure, kCategory);
                continue;
            }
            self->uploadManager_->upload(serverId, file, staged, *url, background, source,
                                         self->whenEnded(serverId, file, pass));
        }
    });
}

// A sent outcome clears the server's mark and a stale one sets it; any other outcome leaves the
// mark as it was. The roll is offered the file after the lock is released.
UploadManager::Ended CameraRollUpload::whenEnded(const std::string& serverId, const LocalFileInfo& file, PassHold pass) {
    // The pass lasts as long as the upload is in the manager's table, which holds this function.
    return [weak = weak_from_this(), serverId, file, pass = std::move(pass)](UploadManager::Outcome outcome) {
        const auto self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard lock(self->sendAgainMutex_);
            if (outcome == UploadManager::Outcome::sent)
                self->sendAgain_.erase({serverId, file.Id});
            else if (outcome == UploadManager::Outcome::stale)
                self->sendAgain_.insert({serverId, file.Id});
        }
        // The history now lists the file; it goes again once it has stopped changing.
        if (outcome == UploadManager::Outcome::stale)
            self->cameraRoll().offerWhenSettled(file.Id);
    };
}

bool CameraRollUpload::mustSendAgain(const std::string& serverId, const std::string& localIdentifier) {
    std::lock_guard lock(sendAgainMutex_);
    return sendAgain_.contains({serverId, localIdentifier});
}

std::optional<UploadManager::Source> CameraRollUpload::sameContents(const fs::path& copy, const fs::path& source) {
    const auto before = CameraRoll::stampOf(source);
    std::error_code error;
    // A file_size error returns an all-ones value; `error` is checked too, so a failed size read
    // never counts as equal.
    if (!before || fs::file_size(copy, error) != static_cast<std::uintmax_t>(before->size) || error)
        return std::nullopt;
    std::ifstream a(copy, std::ios::binary);
    std::ifstream b(source, std::ios::binary);
    std::array<char, 64 * 1024> left{};
    std::array<char, 64 * 1024> right{};
    // Both files are read in 64 KiB chunks. A chunk of a different length or with different bytes
    // ends the compare, and the loop stops once either stream reaches end of file.
    while (a && b) {
        a.read(left.data(), left.size());
        b.read(right.data(), right.size());
        if (a.gcount() != b.gcount() || std::memcmp(left.data(), right.data(), static_cast<std::size_t>(a.gcount())) != 0)
            return std::nullopt;
    }
    // Stamping again after the compare rejects a source that changed while it was being read. The
    // stamp returned is the one taken before the compare.
    if (a.bad() || b.bad() || CameraRoll::stampOf(source) != before)
        return std::nullopt;
    return UploadManager::Source{source, before->size, before->modifiedNs};
}

// The copy goes into a unique temporary file beside the target and is moved into place only after
// every check passes. The temporary file is deleted on any failure. `staged` may be written even
// when this fails, so callers use it only when none is returned.
std::optional<std::string> CameraRollUpload::stage(const LocalFileInfo& file, const fs::path& target,
                                                   UploadManager::Source& staged) const {
    std::error_code error;
    platform::createPrivateFolders(target.parent_path(), error);
    if (error)
        return error.message();
    // O_NOFOLLOW makes the open fail when the final path component is a symbolic link.
    const int source = ::open(file.phAssetResource->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (source < 0)
        return describeErrno(errno);
    std::string partial = (target.parent_path() / ".staging-XXXXXX").string();
    // The temporary file is in the target's own folder, so the final move stays on one filesystem.
    const int copy = ::mkostemp(partial.data(), O_CLOEXEC);
    if (copy < 0) {
        const int failure = errno;
        ::close(source);
        return describeErrno(failure);
    }
    std::optional<std::string> failure;
    struct stat status {};
    if (::fstat(source, &status) != 0) {
        failure = describeErrno(errno);
    } else {
        off_t offset = 0;
        while (!failure && offset < status.st_size) {
            // sendfile advances `offset` itself. EINTR retries, and a return of 0 before the
            // recorded size means the file shrank.
            const auto sent = ::sendfile(copy, source, &offset, static_cast<std::size_t>(status.st_size - offset));
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                failure = sent < 0 ? describeErrno(errno) : std::string("the file became shorter");
        }
        // A file written meanwhile would leave a copy of no version of it.
        struct stat after {};
        // Size and modification time are compared to the nanosecond. If either differs, the copy
        // matches no single version of the file.
        if (!failure && (::fstat(source, &after) != 0 || after.st_size != status.st_size ||
                         after.st_mtim.tv_sec != status.st_mtim.tv_sec || after.st_mtim.tv_nsec != status.st_mtim.tv_nsec))
            failure = std::string("the file changed while it was copied");
        // The time is packed into nanoseconds; for example, 10 s and 5 ns give 10'000'000'005.
        staged = UploadManager::Source{*file.phAssetResource, static_cast<std::int64_t>(status.st_size),
                                       static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                                           status.st_mtim.tv_nsec};
    }
    ::close(source);
    // A failing close of the copy counts as a failure, unless an earlier failure is already
    // recorded.
    if (::close(copy) != 0 && !failure)
        failure = describeErrno(errno);
    if (!failure)
        if (auto moved = platform::moveFileIntoPlace(partial, target))
            failure = moved.message();
    if (failure)
        fs::remove(partial, error);
    return failure;
}

void CameraRollUpload::removeUploadedTempFiles(const std::string& serverId, const std::vector<LocalFileInfo>& history) {
    for (const auto& entry : history) {
        // History entries are decoded back to local identifiers to find their folders. An entry
        // that is not valid base64 is skipped.
        const auto localIdentifier = base64Decode(entry.Id);
        // A copy of a file the server holds an older version of is this pass's to send.
        if (!localIdentifier || mustSendAgain(serverId, *localIdentifier))
            continue;
        const auto folder = stagingFolder(serverId, *localIdentifier);
        std::error_code error;
        if (!fs::is_directory(folder, error))
            continue;
        for (const auto& staged : fs::directory_iterator(folder, error)) {
            std::error_code ignored;
            // Only regular files that are not links are deleted. Anything else in the folder, and
            // the folder itself, is left in place.
            if (!staged.is_regular_file(ignored) || staged.is_symlink(ignored))
                continue;
            // Passing the path asks the manager whether it is still sending this copy; if it is,
            // the copy stays.
            if (uploadManager_->resumeIfUploading(std::nullopt, staged.path()))
                continue;
            // A file that is already gone gives false with no error, so only real failures are
            // logged.
            if (!fs::remove(staged.path(), ignored) && ignored)
                log("Error removing file at " + staged.path().string() + ": " + ignored.message(), kCategory);
        }
        // Removing the folder fails and is ignored while anything remains in it.
        fs::remove(folder, error);
    }
}

// The bytes of the identifier are encoded as they are, so "abc" becomes "YWJj".
std::string CameraRollUpload::uploadIdentifier(const std::string& localIdentifier) {
    return platform::base64Encode(std::vector<std::uint8_t>(localIdentifier.begin(), localIdentifier.end()));
}

std::optional<std::string> CameraRollUpload::uploadUrl(const std::string& address, const std::string& deviceId,
                                                       const LocalFileInfo& file, const std::string& token) {
    // The album is always "Camera Roll", sent as "Camera%20Roll". The token travels in the query
    // as api_key, percent-encoded like every other value.
    const std::string url = address + "/quro/Devices/CameraUploads?DeviceId=" + queryValue(deviceId) +
                            "&Name=" + queryValue(file.Name) + "&Album=" + queryValue("Camera Roll") +
                            "&Id=" + queryValue(uploadIdentifier(file.Id)) + "&api_key=" + queryValue(token);
    if (!platform::UrlComponents::parse(url))
        return std::nullopt;
    return url;
}

namespace {

// GLib returns the digest as a newly allocated hex string, which is freed here. A null digest
// gives an empty name.
std::string sha256(const std::string& text) {
    gchar* digest =
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()), text.size());
    std::string name = digest ? digest : "";
    g_free(digest);
    return name;
}

} // namespace

// Hashing both identifiers gives each one a single fixed-length path component with no separators,
// however the identifier is spelled.
fs::path CameraRollUpload::stagingFolder(const std::string& serverId, const std::string& localIdentifier) const {
    return uploadManager_->stagingRoot() / sha256(serverId) / sha256(localIdentifier);
}

// Returns once every task queued on queue_ before this call has run.
void CameraRollUpload::waitForLoops() { queue_->sync([] {}); }

} // namespace quro
