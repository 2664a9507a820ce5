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
// Changes: every folder is watched by a GIO file monitor. Events (a file made, written, closed,
// moved or deleted) are debounced on the shared scheduler (`kChangeDebounce`), then handled on
// this object's own serial queue: a change the monitors cannot describe (the root itself deleted,
// moved or unmounted) asks the delegate for a full pass; otherwise the assets inserted since the
// last look, and those whose size or modification time changed, are filtered by the chosen
// folders and handed to `uploadToServers`. The kept snapshots hold each asset with its size and
// modification time, so an insertion is reported once. They start with the first listing: a
// whole-library listing replaces them, a listing of chosen folders only starts them (with every
// file of the library), so that files copied into chosen folders are noticed too.
//
// Settling: a file may still be being written (copied in over seconds). A listing and the change
// handling offer a file only once it has stopped changing: its modification time lies
// `kSettleTime` in the past, or its size and modification time have held for `kSettleTime` of the
// shared scheduler's clock. A file not settled yet is left out and looked at again on that clock;
// once settled it goes to `uploadToServers` (when a listing left it out, or when it is in the
// chosen folders) and joins the snapshots.
//
// Threads: listings run on the caller's thread; the snapshots and the unsettled files are guarded
// by a lock. Monitor events arrive on the main context; change handling and the looks at unsettled
// files run, and call the delegate, on the queue "PhotoLibraryChanges".
// Log category "CameraUpload".
#pragma once

#include "QuroKitModel/NameIdPair.h"
#include "platform/Scheduler.h"
#include "platform/SerialQueue.h"
#include "sync/LocalFileInfo.h"

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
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
    static constexpr std::chrono::milliseconds kSettleTime{3000};

    /// A file's size and modification time, as a copy of it is judged by.
    struct Stamp {
        std::int64_t size = -1;
        std::int64_t modifiedNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    /// The stamp of the regular file at `file` (a link is none).
    static std::optional<Stamp> stampOf(const std::filesystem::path& file);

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

    /// Offers the asset at `relativePath` to `uploadToServers` again once it has settled, whatever
    /// the chosen folders (an upload of it ended with a copy that no longer matches it).
    void offerWhenSettled(const std::string& relativePath);

    /// The folders the monitors watch now, sorted.
    std::vector<std::filesystem::path> watchedFolders() const;

private:
    struct Asset {
        std::string relativePath;
        MediaType type;
        bool hidden;
        std::int64_t created; // seconds, for ordering
    };
    using Snapshot = std::map<std::string, Stamp>;
    /// A file not settled yet: the stamp it had `since`; `chosen`: offered whatever the folders.
    struct Unsettled {
        Stamp stamp;
        platform::Scheduler::TimePoint since;
        bool chosen;
    };
    class Monitors;

    std::vector<Asset> scan() const;
    std::optional<Asset> describe(const std::filesystem::path& file) const;
    static std::vector<LocalFileInfo> infos(const std::vector<Asset>& assets, const CameraRoll& roll);
    bool folderListIncludes(const Asset& asset, const std::vector<std::string>& folderIds) const;
    void handleChange();
    /// Whether the file at `relativePath`, now of `stamp`, counts as written; when not, it is
    /// watched (`chosen` as in Unsettled). `wasChosen`: whether a watch that ends here was chosen.
    bool settled(const std::string& relativePath, const Stamp& stamp, bool chosen, bool* wasChosen);
    /// Looks at the unsettled files again; reports those that have settled.
    void checkUnsettled();
    /// With the lock held: a check on the scheduler when one is due and none is waiting.
    void scheduleSettleCheckLocked();

    const std::filesystem::path root_;
    const std::weak_ptr<CameraUploadDelegate> cameraUpload_;
    const std::function<std::vector<std::string>()> folderIds_;
    std::shared_ptr<platform::SerialQueue> changeQueue_;

    mutable std::mutex mutex_;
    std::optional<Snapshot> allPhotos_;
    std::optional<Snapshot> allVideos_;
    std::map<std::string, Unsettled> unsettled_;
    bool changeWaiting_ = false;
    bool describable_ = true;
    platform::TimerHandle debounce_;
    platform::TimerHandle settleCheck_;
    /// Set by the destructor before it cancels the timers: a look that the queue runs afterwards
    /// starts none, since its callback would outlive the roll.
    bool ending_ = false;
    /// What the timers' callbacks reach the roll through. Cancelling a timer does not wait for a
    /// callback already running, so the destructor closes the gate instead: a callback holds it
    /// while it posts, and one that finds it closed leaves the roll alone.
    struct Gate;
    const std::shared_ptr<Gate> gate_;
    /// Runs `work` on the change queue unless the roll is ending; for the timers' callbacks.
    static void postThroughGate(const std::shared_ptr<Gate>& gate, void (CameraRoll::*work)());

    std::unique_ptr<Monitors> monitors_;
};

} // namespace quro
