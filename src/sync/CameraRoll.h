// The camera roll: a folder of the user's photos and videos.
//
// The folder (setting "photoLibraryRoot", default the XDG Pictures folder) is the library; every
// folder below it is an album whose identifier is its path relative to the root; every image or
// video file is an asset whose `localIdentifier` is its path relative to the root. A path with a
// component starting with "." is hidden: such assets belong only to the all-hidden smart album,
// never to an album or to the whole library. Two smart albums have identifiers that no folder path
// can have: the user library ("/library", every asset that is not hidden) and the all-hidden album
// ("/hidden").
//
// Media type comes from the MIME type: a table of camera file types first, then GIO's guess by
// name. The creation date is the EXIF original date of an image when it has one, else the file's
// modification time.
//
// Links are never followed: a link to a file or to a folder is neither an asset nor an album, and
// nothing behind it is read or watched.
//
// Changes: every folder is watched by a GIO file monitor. Events are debounced on the shared
// scheduler (`kChangeDebounce`), then handled on this object's own serial queue: a change the
// monitors cannot describe (the root itself deleted, moved or unmounted) asks the delegate for a
// full pass; otherwise the assets inserted since the last look are filtered by the chosen folders
// and handed to `uploadToServers`. After each handled change the kept snapshots are the library
// as it is now, so an insertion is reported once.
//
// Threads: listings run on the caller's thread; the snapshots are guarded by a lock. Monitor
// events arrive on the main context; the delegate is called on the queue "PhotoLibraryChanges".
// Log category "CameraUpload".
#pragma once

#include "QuroKitModel/NameIdPair.h"
#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"
#include "sync/LocalFileInfo.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quro {

/// What the camera roll calls when the library changes (the upload pass).
class CameraUploadDelegate {
public:
    virtual ~CameraUploadDelegate() = default;
    virtual void uploadNewContent() = 0;
    virtual void uploadToServers(std::vector<LocalFileInfo> files) = 0;
};

class CameraRoll {
public:
    enum class MediaType { image = 1, video = 2 };

    static constexpr std::string_view kUserLibraryId = "/library";
    static constexpr std::string_view kAllHiddenId = "/hidden";
    static constexpr std::chrono::milliseconds kChangeDebounce{1000};

    /// The setting "photoLibraryRoot" when set and not empty, else the XDG Pictures folder, else
    /// ~/Pictures.
    static std::filesystem::path defaultRoot();

    /// `folderIds`: the chosen folders, read anew for every inserted asset (default: the setting
    /// "cameraUploadFolders"). Starts watching `root` at once.
    CameraRoll(std::filesystem::path root, std::weak_ptr<CameraUploadDelegate> cameraUpload,
               std::function<std::vector<std::string>()> folderIds = {});
    ~CameraRoll();
    CameraRoll(const CameraRoll&) = delete;
    CameraRoll& operator=(const CameraRoll&) = delete;

    const std::filesystem::path& root() const { return root_; }

    /// Albums (folders that are not hidden, by path), then the user library ("Camera Roll"), then
    /// the all-hidden album ("Hidden").
    std::vector<NameIdPair> folders() const;

    /// Images, then videos.
    std::vector<LocalFileInfo> assets(const std::optional<std::vector<std::string>>& folderIds);
    /// With folder ids: each folder's assets of the type in the order of the ids, oldest first (an
    /// asset in two chosen folders twice). Without: the whole library's, kept for change tracking.
    std::vector<LocalFileInfo> assetsOfType(MediaType type, const std::optional<std::vector<std::string>>& folderIds);

    /// The file of the asset at `relativePath`, or none when it is no image or video.
    std::optional<LocalFileInfo> localFileInfo(const std::string& relativePath) const;

    /// The MIME type of a file by its name: the camera table, then GIO's guess; none when
    /// neither knows one.
    static std::optional<std::string> mimeType(const std::filesystem::path& file);

    /// Something changed below the root; `describable` false for a change the monitors cannot
    /// describe. Debounced; public so tests can drive it without a file system event.
    void noteChange(bool describable);
    /// Handles what `noteChange` gathered, now, on the change queue (normally the debounce does).
    void photoLibraryDidChange();

    /// Waits for change handling already queued.
    void waitForChangeHandling();

    /// The folders the monitors watch now, sorted.
    std::vector<std::filesystem::path> watchedFolders() const;

private:
    struct Asset {
        std::string relativePath;
        MediaType type;
        bool hidden;
        std::int64_t created; // seconds, for ordering
    };
    class Monitors;

    std::vector<Asset> scan() const;
    std::optional<Asset> describe(const std::filesystem::path& file) const;
    static std::vector<LocalFileInfo> infos(const std::vector<Asset>& assets, const CameraRoll& roll);
    bool folderListIncludes(const Asset& asset, const std::vector<std::string>& folderIds) const;
    void handleChange();

    const std::filesystem::path root_;
    const std::weak_ptr<CameraUploadDelegate> cameraUpload_;
    const std::function<std::vector<std::string>()> folderIds_;
    std::shared_ptr<platform::SerialQueue> changeQueue_;

    mutable std::mutex mutex_;
    std::optional<std::set<std::string>> allPhotos_;
    std::optional<std::set<std::string>> allVideos_;
    bool changeWaiting_ = false;
    bool describable_ = true;
    platform::TimerHandle debounce_;

    std::unique_ptr<Monitors> monitors_;
};

} // namespace quro
