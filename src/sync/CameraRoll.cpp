/*
 * Lists, watches and reports the image and video files below one root folder. Listings (`folders`,
 * `assets`, `assetsOfType`) walk the tree on the caller's thread and record per-type snapshots of
 * each file's size and modification time. GIO monitors turn file events into `noteChange`, whose
 * debounce timer posts `handleChange` onto the change queue; there the tree is scanned again,
 * compared with the snapshots, and settled new or rewritten files go to the delegate. Files still
 * being written wait in `unsettled_`, and a scheduler timer posts `checkUnsettled` for them.
 * `mutex_` guards the snapshots, the unsettled map, the change flags and both timers; the gate and
 * the destructor's ordering keep timer callbacks from reaching a destroyed roll.
 */
#include "sync/CameraRoll.h"

#include "connection/AppSettings.h"
#include "platform/Log.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <libexif/exif-data.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <map>
#include <utility>

namespace quro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "CameraUpload";

// Folds only ASCII 'A'..'Z' and leaves every other byte alone, so ".JPG" becomes ".jpg" for the
// table lookup.
std::string lowercase(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

/// What cameras and phones write, including the types GIO's database may not know.
std::optional<std::string_view> cameraMimeType(const std::string& extension) {
    // Keys are lowercased extensions with their dot; `std::less<>` lets `find` take the key
    // without building another map key type. The static table is built once, on first use.
    static const std::map<std::string, std::string_view, std::less<>> table = {
        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},      {".heic", "image/heic"},
        {".heif", "image/heif"},      {".png", "image/png"},        {".gif", "image/gif"},
        {".webp", "image/webp"},      {".tif", "image/tiff"},       {".tiff", "image/tiff"},
        {".dng", "image/x-adobe-dng"}, {".cr2", "image/x-canon-cr2"}, {".cr3", "image/x-canon-cr3"},
        {".nef", "image/x-nikon-nef"}, {".arw", "image/x-sony-arw"}, {".orf", "image/x-olympus-orf"},
        {".raf", "image/x-fuji-raf"}, {".rw2", "image/x-panasonic-rw2"},
        {".mp4", "video/mp4"},        {".m4v", "video/x-m4v"},      {".mov", "video/quicktime"},
        {".3gp", "video/3gpp"},       {".mts", "video/mp2t"},       {".m2ts", "video/mp2t"},
        {".avi", "video/x-msvideo"},  {".mkv", "video/x-matroska"}, {".webm", "video/webm"},
    };
    const auto found = table.find(extension);
    if (found == table.end())
        return std::nullopt;
    return found->second;
}

// True when any component starts with '.', so "Trip/.thumbs/a.jpg" is hidden; the "." and ".."
// components count as hidden too.
bool isHiddenPath(const fs::path& relative) {
    for (const auto& component : relative)
        if (!component.empty() && component.native().front() == '.')
            return true;
    return false;
}

/// The EXIF original date (else the EXIF date) as seconds since 1970, read as UTC: the camera's
/// zone is unknown, and ordering is all it serves.
std::optional<std::int64_t> exifDate(const fs::path& file) {
    // No readable EXIF block gives no data, and the caller then falls back to the file time.
    ExifData* data = exif_data_new_from_file(file.c_str());
    if (!data)
        return std::nullopt;
    std::optional<std::int64_t> seconds;
    // The original date is tried first; the first tag whose value parses wins and ends the loop.
    for (ExifTag tag : {EXIF_TAG_DATE_TIME_ORIGINAL, EXIF_TAG_DATE_TIME}) {
        ExifEntry* entry = exif_data_get_entry(data, tag);
        if (!entry)
            continue;
        std::array<char, 64> text{};
        exif_entry_get_value(entry, text.data(), text.size());
        std::tm parts{};
        // Needs all six fields of "YYYY:MM:DD HH:MM:SS" and a year of at least 1900; year Y and
        // month M become tm_year Y-1900 and tm_mon M-1, the offsets `std::tm` counts from.
        if (std::sscanf(text.data(), "%4d:%2d:%2d %2d:%2d:%2d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                        &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6 || parts.tm_year < 1900)
            continue;
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        seconds = static_cast<std::int64_t>(timegm(&parts));
        break;
    }
    // Reached on every path once `data` exists, whether or not a date was found.
    exif_data_unref(data);
    return seconds;
}

/// A folder itself, not a link to one: links are never followed, wherever they point.
bool isRealFolder(const fs::path& path) {
    // `symlink_status` reports the link itself, so a link to a folder is not a directory here; a
    // failed status is also false.
    std::error_code ignored;
    return fs::is_directory(fs::symlink_status(path, ignored));
}

/// `relative` below `root` names a regular file, and no component on the way is a link.
bool isRealFileBelow(const fs::path& root, const fs::path& relative) {
    // An absolute `relative` would replace `root` when appended, and an empty one names the root
    // itself; both are refused.
    if (relative.empty() || relative.is_absolute())
        return false;
    fs::path path = root;
    std::error_code ignored;
    // Checks each prefix without following links: every prefix before the last must be a real
    // folder and the last a regular file. For "Trip/a.jpg", root/Trip must be a folder, not a
    // link, and root/Trip/a.jpg a regular file.
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        path /= *it;
        const auto status = fs::symlink_status(path, ignored);
        if (std::next(it) == relative.end())
            return fs::is_regular_file(status);
        if (!fs::is_directory(status))
            return false;
    }
    return false;
}

/// Past this age a modification time says the file is no longer being written: a writer changes
/// it with every write, and copying tools set an earlier one only once the data is in place.
constexpr std::chrono::seconds kWrittenLongAgo{60};

// A modification time in the future gives a negative age and so never counts as old.
bool writtenLongAgo(const CameraRoll::Stamp& stamp) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return now - std::chrono::nanoseconds(stamp.modifiedNs) >= kWrittenLongAgo;
}

// Whole seconds only, following links; 0 when the file cannot be stat'ed, which then sorts it
// first.
std::int64_t fileSeconds(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        return 0;
    return static_cast<std::int64_t>(status.st_mtim.tv_sec);
}

} // namespace

/// One GIO directory monitor per folder below the root, the root included. Events come on the
/// main context; a folder that appears gets its own monitors, with its sub-folders.
class CameraRoll::Monitors {
public:
    // `link_` is shared with the user data of every signal connection, so a handler can still
    // reach it, and see that the roll is gone, after these monitors are destroyed.
    explicit Monitors(CameraRoll& roll) : link_(std::make_shared<Link>()) {
        link_->roll = &roll;
        link_->monitors = this;
    }

    // The link is cleared first, under its mutex: a handler running now finishes before this goes
    // on, and any later one returns at once. The link mutex is released before `mutex_` is taken,
    // so the order never inverts the handler's (link mutex, then `mutex_` inside `watchTree`).
    ~Monitors() {
        {
            std::lock_guard lock(link_->mutex);
            link_->roll = nullptr;
            link_->monitors = nullptr;
        }
        std::lock_guard lock(mutex_);
        for (auto& [path, monitor] : monitors_) {
            g_file_monitor_cancel(monitor);
            g_object_unref(monitor);
        }
    }

    /// Watches `folder` and every folder below it.
    void watchTree(const fs::path& folder) {
        // Errors from the walk end it quietly; `watch` skips folders already watched, so a tree
        // may be watched again when it reappears.
        watch(folder);
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            std::error_code ignored;
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                watch(it->path());
        }
    }

    // The map is ordered by path, so the copy comes out sorted.
    std::vector<fs::path> folders() {
        std::lock_guard lock(mutex_);
        std::vector<fs::path> result;
        for (const auto& [path, monitor] : monitors_)
            result.push_back(path);
        return result;
    }

private:
    struct Link {
        std::mutex mutex;
        CameraRoll* roll = nullptr;
        Monitors* monitors = nullptr;
    };

    // A folder already in the map is not given a second monitor. WATCH_MOVES makes GIO report
    // moves as MOVED_IN, MOVED_OUT or RENAMED instead of delete and create. A folder that cannot
    // be watched is logged and left unwatched.
    void watch(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        if (monitors_.contains(folder))
            return;
        GFile* file = g_file_new_for_path(folder.c_str());
        GError* error = nullptr;
        GFileMonitor* monitor = g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
        g_object_unref(file);
        if (!monitor) {
            log(std::string("Cannot watch a camera-roll folder: ") + (error ? error->message : "unknown error"), kCategory);
            g_clear_error(&error);
            return;
        }
        // Each connection owns a heap copy of the shared pointer; the destroy notify deletes it
        // when the connection goes, which keeps `Link` alive as long as a handler may run.
        auto* data = new std::shared_ptr<Link>(link_);
        g_signal_connect_data(monitor, "changed", G_CALLBACK(&Monitors::changed), data,
                              [](gpointer pointer, GClosure*) { delete static_cast<std::shared_ptr<Link>*>(pointer); },
                              GConnectFlags(0));
        monitors_.emplace(folder, monitor);
    }

    // Runs on the main context. Holding the link mutex for the whole handler is what lets the
    // destructor wait for it.
    static void changed(GFileMonitor*, GFile* file, GFile*, GFileMonitorEvent event, gpointer pointer) {
        const auto& link = *static_cast<std::shared_ptr<Link>*>(pointer);
        std::lock_guard lock(link->mutex);
        if (!link->roll)
            return;
        char* raw = g_file_get_path(file);
        const fs::path path = raw ? fs::path(raw) : fs::path();
        g_free(raw);
        // Only the root going away is undescribable: its removal makes `noteChange(false)` ask for
        // a full pass, while a removal below it is handled by a rescan.
        const bool isRoot = path == link->roll->root_;
        switch (event) {
        case G_FILE_MONITOR_EVENT_DELETED:
        case G_FILE_MONITOR_EVENT_MOVED_OUT:
        case G_FILE_MONITOR_EVENT_RENAMED:
        case G_FILE_MONITOR_EVENT_UNMOUNTED:
        case G_FILE_MONITOR_EVENT_PRE_UNMOUNT:
            link->roll->noteChange(!isRoot);
            break;
        // A folder made or moved in gets monitors for itself and every folder below it, so a tree
        // moved in at once is watched in full.
        case G_FILE_MONITOR_EVENT_CREATED:
        case G_FILE_MONITOR_EVENT_MOVED_IN:
        case G_FILE_MONITOR_EVENT_CHANGED:
        case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT: {
            if (!path.empty() && isRealFolder(path) && link->monitors)
                link->monitors->watchTree(path);
            link->roll->noteChange(true);
            break;
        }
        // Other events, such as attribute changes, are ignored.
        default:
            break;
        }
    }

    std::shared_ptr<Link> link_;
    std::mutex mutex_;
    std::map<fs::path, GFileMonitor*> monitors_;
};

// `roll` is set to null by the roll's destructor; the mutex makes that wait for a callback that is
// posting.
struct CameraRoll::Gate {
    explicit Gate(CameraRoll* owner) : roll(owner) {}
    std::mutex mutex;
    CameraRoll* roll;
};

// The post happens with the gate held, so the destructor's sync on the queue, which runs after it
// closes the gate, also waits for this work, whose lambda holds a raw pointer to the roll.
void CameraRoll::postThroughGate(const std::shared_ptr<Gate>& gate, void (CameraRoll::*work)()) {
    std::lock_guard lock(gate->mutex);
    if (auto* roll = gate->roll)
        roll->changeQueue_->async([roll, work] { (roll->*work)(); });
}

fs::path CameraRoll::defaultRoot() {
    if (auto stored = AppSettings().photoLibraryRoot(); stored && !stored->empty())
        return fs::path(*stored);
    if (const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES))
        return fs::path(pictures);
    return fs::path(g_get_home_dir()) / "Pictures";
}

// Members are built in declaration order, so the queue and the gate exist before `monitors_`;
// events may come as soon as the watching below starts.
CameraRoll::CameraRoll(fs::path root, std::weak_ptr<CameraUploadDelegate> cameraUpload,
                       std::function<std::vector<std::string>()> folderIds)
    : root_(std::move(root))
    , cameraUpload_(std::move(cameraUpload))
    , folderIds_(folderIds ? std::move(folderIds)
                           : std::function<std::vector<std::string>()>([] { return AppSettings().cameraUploadFolders(); }))
    , changeQueue_(std::make_shared<platform::SerialQueue>("PhotoLibraryChanges"))
    , gate_(std::make_shared<Gate>(this))
    , monitors_(std::make_unique<Monitors>(*this)) {
    monitors_->watchTree(root_);
}

// Order matters: monitors go first so no event calls `noteChange`; `ending_` and cancelled timers
// stop new checks; closing the gate waits for a posting callback; the final sync drains work
// already queued, which uses `this`.
CameraRoll::~CameraRoll() {
    monitors_.reset();
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        debounce_.cancel();
        settleCheck_.cancel();
    }
    {
        // Waits for a timer callback that is posting; none posts afterwards.
        std::lock_guard lock(gate_->mutex);
        gate_->roll = nullptr;
    }
    changeQueue_->sync([] {});
}

// `lstat`, so a link has no stamp. The time is whole nanoseconds: 10 s and 5 ns give 10000000005.
std::optional<CameraRoll::Stamp> CameraRoll::stampOf(const fs::path& file) {
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return Stamp{static_cast<std::int64_t>(status.st_size),
                 static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

// A path already in a snapshot with the same stamp counts as written. Otherwise its watch is made
// or updated: `chosen` only ever turns on, and a changed stamp restarts `since`. First seen at t,
// it settles at t+3s if unchanged; a change at t+2s moves that to t+5s. Settling erases the watch;
// otherwise a check is scheduled.
bool CameraRoll::settled(const std::string& relativePath, const Stamp& stamp, bool chosen, bool* wasChosen) {
    const auto now = platform::Scheduler::shared().now();
    std::lock_guard lock(mutex_);
    for (const auto* snapshot : {&allPhotos_, &allVideos_})
        if (*snapshot)
            if (const auto known = (*snapshot)->find(relativePath); known != (*snapshot)->end() && known->second == stamp)
                return true;
    const auto [entry, added] = unsettled_.try_emplace(relativePath, Unsettled{stamp, now, chosen});
    if (!added) {
        entry->second.chosen = entry->second.chosen || chosen;
        if (entry->second.stamp != stamp) {
            entry->second.stamp = stamp;
            entry->second.since = now;
        }
    }
    if (writtenLongAgo(stamp) || now - entry->second.since >= kSettleTime) {
        if (wasChosen)
            *wasChosen = entry->second.chosen;
        unsettled_.erase(entry);
        return true;
    }
    scheduleSettleCheckLocked();
    return false;
}

void CameraRoll::scheduleSettleCheckLocked() {
    // At most one check waits at a time. Its delay runs to the earliest watch's settle time,
    // clamped at 0: a watch begun 1 s ago gives 2000 ms.
    if (ending_ || unsettled_.empty() || settleCheck_.isActive())
        return;
    auto first = unsettled_.begin()->second.since;
    for (const auto& [path, entry] : unsettled_)
        first = std::min(first, entry.since);
    auto& scheduler = platform::Scheduler::shared();
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(first + kSettleTime - scheduler.now());
    settleCheck_ = scheduler.schedule(std::max(delay, std::chrono::milliseconds(0)),
                                      [gate = gate_] { postThroughGate(gate, &CameraRoll::checkUnsettled); });
}

// A link, a missing file or a non-regular file is not offered again.
void CameraRoll::offerWhenSettled(const std::string& relativePath) {
    const auto stamp = isRealFileBelow(root_, relativePath) ? stampOf(root_ / relativePath) : std::nullopt;
    if (!stamp)
        return;
    {
        std::lock_guard lock(mutex_);
        // What the snapshots hold is what was sent: it is looked at anew.
        for (auto* snapshot : {&allPhotos_, &allVideos_})
            if (*snapshot)
                (*snapshot)->erase(relativePath);
        const auto now = platform::Scheduler::shared().now();
        // Forced to chosen even when a watch already exists, so the chosen folders are bypassed
        // when it settles.
        auto& entry = unsettled_.try_emplace(relativePath, Unsettled{*stamp, now, true}).first->second;
        entry.chosen = true;
        scheduleSettleCheckLocked();
    }
}

// Paths are copied under the lock, and the file is looked at without it, since stat and MIME
// lookup touch the disk.
void CameraRoll::checkUnsettled() {
    std::vector<std::string> paths;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, entry] : unsettled_)
            paths.push_back(path);
    }
    std::vector<std::pair<Asset, Stamp>> ready;
    std::vector<bool> chosen;
    for (const auto& path : paths) {
        const auto file = root_ / path;
        const auto stamp = isRealFileBelow(root_, path) ? stampOf(file) : std::nullopt;
        const auto asset = stamp ? describe(file) : std::nullopt;
        // A file that vanished or is no longer an image or video stops being watched.
        if (!asset) {
            std::lock_guard lock(mutex_);
            unsettled_.erase(path);
            continue;
        }
        bool wasChosen = false;
        // `false` keeps an existing watch's chosen flag, because `settled` only ORs it in.
        if (settled(path, *stamp, false, &wasChosen)) {
            ready.emplace_back(*asset, *stamp);
            chosen.push_back(wasChosen);
        }
    }
    {
        std::lock_guard lock(mutex_);
        for (const auto& [asset, stamp] : ready)
            if (auto& snapshot = asset.type == MediaType::image ? allPhotos_ : allVideos_)
                (*snapshot)[asset.relativePath] = stamp;
        scheduleSettleCheckLocked();
    }
    std::vector<LocalFileInfo> files;
    for (std::size_t i = 0; i < ready.size(); ++i) {
        const auto& asset = ready[i].first;
        // Chosen files bypass the folder filter; the folder list is read again for each asset.
        if (!chosen[i] && !folderListIncludes(asset, folderIds_()))
            continue;
        if (auto info = localFileInfo(asset.relativePath))
            files.push_back(std::move(*info));
    }
    // With no delegate alive, or nothing to send, the settled files are still in the snapshots and
    // are not offered again.
    auto delegate = cameraUpload_.lock();
    if (!files.empty() && delegate)
        delegate->uploadToServers(std::move(files));
}

std::vector<NameIdPair> CameraRoll::folders() const {
    std::vector<std::string> albums;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code ignored;
        const auto relative = it->path().lexically_relative(root_);
        // A hidden folder is skipped together with everything below it.
        if (isHiddenPath(relative)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink(ignored))
            continue;
        if (it->is_directory(ignored))
            albums.push_back(relative.string());
    }
    // Sorting by relative path keeps a folder before its sub-folders; the name shown is the last
    // component, with "Album" when it is empty.
    std::sort(albums.begin(), albums.end());
    std::vector<NameIdPair> result;
    for (const auto& album : albums) {
        const auto name = fs::path(album).filename().string();
        result.emplace_back(name.empty() ? std::string("Album") : name, album);
    }
    result.emplace_back(std::string("Camera Roll"), std::string(kUserLibraryId));
    result.emplace_back(std::string("Hidden"), std::string(kAllHiddenId));
    return result;
}

// GIO guesses from the name alone, with no data; an uncertain guess gives no type.
std::optional<std::string> CameraRoll::mimeType(const fs::path& file) {
    if (auto known = cameraMimeType(lowercase(file.extension().string())))
        return std::string(*known);
    gboolean uncertain = FALSE;
    gchar* contentType = g_content_type_guess(file.filename().c_str(), nullptr, 0, &uncertain);
    std::optional<std::string> result;
    if (contentType && !uncertain) {
        if (gchar* mime = g_content_type_get_mime_type(contentType)) {
            result = mime;
            g_free(mime);
        }
    }
    g_free(contentType);
    return result;
}

std::optional<CameraRoll::Asset> CameraRoll::describe(const fs::path& file) const {
    const auto mime = mimeType(file);
    if (!mime)
        return std::nullopt;
    MediaType type;
    // Only image and video types become assets; `created` stays 0 until a listing fills it.
    if (mime->starts_with("image/"))
        type = MediaType::image;
    else if (mime->starts_with("video/"))
        type = MediaType::video;
    else
        return std::nullopt;
    const auto relative = file.lexically_relative(root_);
    return Asset{relative.string(), type, isHiddenPath(relative), 0};
}

// Hidden files are included here, marked by `describe`; links are neither listed nor descended
// into.
std::vector<CameraRoll::Asset> CameraRoll::scan() const {
    std::vector<Asset> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_symlink(ignored) || !it->is_regular_file(ignored))
            continue;
        if (auto asset = describe(it->path()))
            found.push_back(std::move(*asset));
    }
    return found;
}

std::optional<LocalFileInfo> CameraRoll::localFileInfo(const std::string& relativePath) const {
    // Checked again at call time, so a file removed, or replaced by a link since the scan, is
    // dropped.
    if (!isRealFileBelow(root_, relativePath))
        return std::nullopt;
    const auto file = root_ / relativePath;
    const auto mime = mimeType(file);
    if (!mime || !(mime->starts_with("image/") || mime->starts_with("video/")))
        return std::nullopt;
    return LocalFileInfo{file.filename().string(), relativePath, "Camera Roll", *mime, file};
}

std::vector<LocalFileInfo> CameraRoll::infos(const std::vector<Asset>& assets, const CameraRoll& roll) {
    std::vector<LocalFileInfo> result;
    result.reserve(assets.size());
    for (const auto& asset : assets)
        if (auto info = roll.localFileInfo(asset.relativePath))
            result.push_back(std::move(*info));
    return result;
}

// Each type call scans the whole tree again.
std::vector<LocalFileInfo> CameraRoll::assets(const std::optional<std::vector<std::string>>& folderIds) {
    auto result = assetsOfType(MediaType::image, folderIds);
    auto videos = assetsOfType(MediaType::video, folderIds);
    result.insert(result.end(), std::make_move_iterator(videos.begin()), std::make_move_iterator(videos.end()));
    return result;
}

std::vector<LocalFileInfo> CameraRoll::assetsOfType(MediaType type, const std::optional<std::vector<std::string>>& folderIds) {
    auto all = scan();
    Snapshot snapshot;
    std::vector<Asset> ofType;
    for (auto& asset : all) {
        if (asset.type != type)
            continue;
        const auto file = root_ / asset.relativePath;
        const auto stamp = stampOf(file);
        if (!stamp)
            continue;
        // With folder ids, membership decides; a whole-library listing wants every file that is
        // not hidden.
        const bool wanted = folderIds ? folderListIncludes(asset, *folderIds) : !asset.hidden;
        // Another listing's files wait for that one; a whole-library listing watches them all.
        if (!wanted && folderIds) {
            snapshot.emplace(asset.relativePath, *stamp);
            continue;
        }
        // An unsettled file is left out of the listing and the snapshot; `checkUnsettled` reports
        // it later.
        if (!settled(asset.relativePath, *stamp, wanted, nullptr))
            continue;
        snapshot.emplace(asset.relativePath, *stamp);
        const auto date = type == MediaType::image ? exifDate(file) : std::nullopt;
        asset.created = date ? *date : fileSeconds(file);
        ofType.push_back(asset);
    }
    // Oldest first, ties broken by path so equal times list in a fixed order.
    std::stable_sort(ofType.begin(), ofType.end(), [](const Asset& a, const Asset& b) {
        return a.created != b.created ? a.created < b.created : a.relativePath < b.relativePath;
    });
    std::vector<Asset> chosen;
    if (folderIds) {
        // Grouped by id in the given order; overlapping ids such as the user library and "Trip"
        // list a file of Trip twice.
        for (const auto& id : *folderIds)
            for (const auto& asset : ofType)
                if (folderListIncludes(asset, {id}))
                    chosen.push_back(asset);
        // Tracking starts with the first listing of any kind, so that a file copied into a chosen
        // folder later is noticed; a listing of chosen folders never replaces what is tracked.
        std::lock_guard lock(mutex_);
        if (auto& tracked = type == MediaType::image ? allPhotos_ : allVideos_; !tracked)
            tracked = std::move(snapshot);
    } else {
        for (const auto& asset : ofType)
            if (!asset.hidden)
                chosen.push_back(asset);
        // A whole-library listing replaces the tracked snapshot even when one exists.
        std::lock_guard lock(mutex_);
        (type == MediaType::image ? allPhotos_ : allVideos_) = std::move(snapshot);
    }
    return infos(chosen, *this);
}

bool CameraRoll::folderListIncludes(const Asset& asset, const std::vector<std::string>& folderIds) const {
    // "Trip/Day1/a.jpg" has the album "Trip/Day1", not "Trip"; a file directly in the root has
    // none and matches only the user library.
    const auto album = fs::path(asset.relativePath).parent_path().string();
    for (const auto& id : folderIds) {
        if (asset.hidden ? id == kAllHiddenId : (id == kUserLibraryId || (!album.empty() && id == album)))
            return true;
    }
    return false;
}

void CameraRoll::noteChange(bool describable) {
    std::lock_guard lock(mutex_);
    // One undescribable event in a debounce window makes the whole window a full pass.
    describable_ = describable_ && describable;
    changeWaiting_ = true;
    // Each event restarts the timer, so a burst gives one handling, one debounce after its last
    // event.
    debounce_.cancel();
    debounce_ = platform::Scheduler::shared().schedule(kChangeDebounce,
                                                       [gate = gate_] { postThroughGate(gate, &CameraRoll::handleChange); });
}

void CameraRoll::photoLibraryDidChange() {
    // Queues without the gate and still does nothing unless `noteChange` left a change waiting.
    changeQueue_->async([this] { handleChange(); });
}

// An empty sync returns once everything queued before it has run.
void CameraRoll::waitForChangeHandling() { changeQueue_->sync([] {}); }

std::vector<fs::path> CameraRoll::watchedFolders() const { return monitors_->folders(); }

void CameraRoll::handleChange() {
    bool describable = true;
    std::optional<Snapshot> photos;
    std::optional<Snapshot> videos;
    {
        std::lock_guard lock(mutex_);
        // The flags are consumed, and the snapshots copied, under the lock; the scan then runs
        // without it.
        if (!changeWaiting_)
            return;
        changeWaiting_ = false;
        describable = describable_;
        describable_ = true;
        photos = allPhotos_;
        videos = allVideos_;
    }
    // Tracking starts with the first listing.
    if (!photos && !videos)
        return;
    auto delegate = cameraUpload_.lock();
    // The snapshots stay as they were; the full pass decides what to send.
    if (!describable) {
        log("The camera roll changed in a way its monitors cannot describe; starting a full pass", kCategory);
        if (delegate)
            delegate->uploadNewContent();
        return;
    }
    const auto now = scan();
    Snapshot nowPhotos;
    Snapshot nowVideos;
    std::vector<Asset> inserted;
    std::set<std::string> chosen;
    for (const auto& asset : now) {
        const bool isImage = asset.type == MediaType::image;
        const auto& before = isImage ? photos : videos;
        const auto stamp = stampOf(root_ / asset.relativePath);
        // A type whose tracking has not started, or a file that vanished since the scan, is
        // skipped; files missing now drop out of the new snapshots.
        if (!before || !stamp)
            continue;
        auto& after = isImage ? nowPhotos : nowVideos;
        if (const auto known = before->find(asset.relativePath); known != before->end() && known->second == *stamp) {
            after.emplace(asset.relativePath, *stamp);
            continue;
        }
        // New or rewritten: offered once it has settled, and only then part of the snapshot.
        bool wasChosen = false;
        // A file not settled yet stays out of the new snapshot, so the next handling still treats
        // it as new.
        if (!settled(asset.relativePath, *stamp, false, &wasChosen))
            continue;
        after.emplace(asset.relativePath, *stamp);
        inserted.push_back(asset);
        if (wasChosen)
            chosen.insert(asset.relativePath);
    }
    // Images before videos, as a listing gives them.
    std::stable_sort(inserted.begin(), inserted.end(),
                     [](const Asset& a, const Asset& b) { return a.type == MediaType::image && b.type != MediaType::image; });
    {
        std::lock_guard lock(mutex_);
        // `checkUnsettled` also runs on this queue, so its snapshot updates cannot interleave with
        // this replacement; a type not tracked stays untracked.
        if (allPhotos_)
            allPhotos_ = std::move(nowPhotos);
        if (allVideos_)
            allVideos_ = std::move(nowVideos);
    }
    std::vector<LocalFileInfo> newFiles;
    for (const auto& asset : inserted) {
        // Chosen files bypass the folder filter; the folder list is read again for each asset.
        if (!chosen.contains(asset.relativePath) && !folderListIncludes(asset, folderIds_()))
            continue;
        if (auto info = localFileInfo(asset.relativePath))
            newFiles.push_back(std::move(*info));
    }
    if (!newFiles.empty() && delegate)
        delegate->uploadToServers(std::move(newFiles));
}

} // namespace quro
