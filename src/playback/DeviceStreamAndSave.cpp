/*
 * Records the stream the engine is playing into a file and hands a file that passes its check to
 * the library. startStreamRecord runs every gate on the caller's thread, gathering the engine's
 * codec, size and duration and a fresh temporary folder, then queues record on the serial queue.
 * record dumps the engine's cache into that folder, and checkRecordedFile judges the file by
 * duration or else by size; a passing file goes to the library, and a failure removes the folder.
 * engineMutex_ guards mpv_: every reader holds it shared, and uninitStreamRecord takes it
 * exclusively to clear the handle, which waits out a running dump.
 */
#include "playback/DeviceStreamAndSave.h"

#include "QuroKitModel/OfflineDataController.h"
#include "connection/AppSettings.h"
#include "platform/DataRoot.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"
#include "playback/AvFormatLibrary.h"
#include "playback/MpvLibrary.h"


#include <glib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <system_error>

namespace quro {
namespace {

constexpr std::string_view kCategory = "StreamRecord";

// Available counts the blocks free to unprivileged users and capacity counts all blocks, each
// multiplied by the fragment size; widening to uintmax_t before multiplying keeps large volumes
// from overflowing a narrower field type.
std::optional<DeviceStreamAndSave::FreeSpace> statvfsFreeSpace(const std::filesystem::path& folder) {
    struct statvfs figures {};
    if (::statvfs(folder.c_str(), &figures) != 0)
        return std::nullopt;
    return DeviceStreamAndSave::FreeSpace{std::uintmax_t(figures.f_bavail) * figures.f_frsize,
                                          std::uintmax_t(figures.f_blocks) * figures.f_frsize};
}

// The device id of the file system that holds a path; none when stat fails.
std::optional<dev_t> deviceOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return status.st_dev;
}

/// Letters, digits, ".", "-" and "_"; anything else becomes "_", and a leading dot too.
std::string safeFileName(const std::string& name) {
    std::string safe;
    for (const char c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '-' || c == '_';
        safe += keep ? c : '_';
    }
    // Replacing a leading dot keeps "." and ".." from naming a folder: ".." becomes "_.", and
    // "local:12/a.mp3" becomes "local_12_a.mp3".
    if (!safe.empty() && safe.front() == '.')
        safe.front() = '_';
    return safe.empty() ? "_" : safe;
}

// Erases every occurrence of the piece, so "local:42" gives "42".
std::string removingAll(std::string text, std::string_view piece) {
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at))
        text.erase(at, piece.size());
    return text;
}

/// The container's duration in whole seconds; none when libavformat is missing or cannot open the file.
std::optional<std::int64_t> containerDuration(const std::filesystem::path& file) {
    // Loads libavformat on demand; without it no duration can be read.
    const AvFormatLibrary* avformat = AvFormatLibrary::load();
    if (!avformat)
        return std::nullopt;
    AVFormatContext* context = avformat->avformat_alloc_context();
    if (!context)
        return std::nullopt;
    // On failure avformat_open_input frees the context itself.
    if (avformat->avformat_open_input(&context, file.c_str(), nullptr, nullptr) < 0)
        return std::nullopt;
    std::optional<std::int64_t> seconds;
    // context->duration is in AV_TIME_BASE units, so integer division truncates: 61,900,000 gives
    // 61 seconds.
    if (avformat->avformat_find_stream_info(context, nullptr) >= 0 && context->duration != AV_NOPTS_VALUE)
        seconds = context->duration / AV_TIME_BASE;
    avformat->avformat_close_input(&context);
    return seconds.value_or(0);
}

} // namespace

// Keyed by the engine's audio-codec-name; several codecs share a container, e.g. mp4 and alac both
// give m4a, and lpcm gives raw.
const std::map<std::string, std::string>& DeviceStreamAndSave::preferredFormats() {
    static const std::map<std::string, std::string> formats = {
        {"mp3", "mp3"},  {"mp4", "m4a"},   {"alac", "m4a"}, {"ac3", "ac3"},      {"wma", "wma"},
        {"mp2", "mp2"},  {"dts", "dts"},   {"lpcm", "raw"}, {"wmapro", "wma"},   {"amrnb", "amr"},
        {"opus", "opus"}, {"vorbis", "ogg"}, {"flac", "flac"},
    };
    return formats;
}

// Each dependency left empty gets its default here, so later code calls them without checking;
// documents and temporary stay optional and are resolved on each recording.
DeviceStreamAndSave::DeviceStreamAndSave(mpv_handle* mpv, Dependencies dependencies)
    : dependencies_(std::move(dependencies)), mpv_(mpv), queue_(std::make_unique<platform::SerialQueue>("stream-record")) {
    if (!dependencies_.saveStreamServers)
        dependencies_.saveStreamServers = [] { return AppSettings().getSaveStreamServers(); };
    if (!dependencies_.itemStatus)
        dependencies_.itemStatus = [](const std::string& itemId, const std::string& serverId) {
            return OfflineDataController::shared().getItemStatus(itemId, serverId);
        };
    if (!dependencies_.freeSpace)
        dependencies_.freeSpace = statvfsFreeSpace;
}

DeviceStreamAndSave::~DeviceStreamAndSave() {
    // Clearing the handle first makes a record still queued find mpv_ null and delete its folder,
    // and the exclusive lock inside waits for a dump in progress before the queue is released.
    uninitStreamRecord();
    queue_.reset();
}

std::optional<std::string> DeviceStreamAndSave::readString(const char* name) {
    std::shared_lock lock(engineMutex_);
    if (!mpv_)
        return std::nullopt;
    // libmpv's string is copied into a std::string and then released with mpv_free; the result is
    // none when the engine is gone or the property has no value.
    char* value = libmpv().mpv_get_property_string(mpv_, name);
    if (!value)
        return std::nullopt;
    std::string text = value;
    libmpv().mpv_free(value);
    return text;
}

void DeviceStreamAndSave::startStreamRecord(const std::string& title, const std::string& itemId,
                                            const std::string& serverId) {
    const auto servers = dependencies_.saveStreamServers();
    if (std::find(servers.begin(), servers.end(), serverId) == servers.end()) {
        log("Save stream not enabled for this server", kCategory);
        return;
    }
    log("Starting stream record...", kCategory);

    // The offline store is asked without the "local:" prefix; a Failed row counts as no download,
    // so the stream may be saved again.
    const auto status = dependencies_.itemStatus(removingAll(itemId, "local:"), serverId);
    if (status && *status != SyncJobStatus::Failed) {
        log("Download already exists.", kCategory);
        return;
    }

    std::error_code error;
    const auto documents = dependencies_.documents ? *dependencies_.documents : platform::DataRoot::documents();
    if (documents.empty() || !std::filesystem::is_directory(documents, error)) {
        log("Failed to get root directory", kCategory);
        return;
    }

    const auto space = dependencies_.freeSpace(documents);
    // More than a tenth must be free: with 100 GB capacity, exactly 10 GB available is refused.
    if (!space || space->available <= space->capacity / 10) {
        log("Not enough free space", kCategory);
        return;
    }

    // A codec that cannot be read becomes "null", which matches no entry and falls through to the
    // file format.
    const std::string codec = readString("audio-codec-name").value_or("null");
    std::string extension;
    if (const auto found = preferredFormats().find(codec); found != preferredFormats().end()) {
        extension = found->second;
    } else {
        log("No preferred output format found for audio codec " + codec + ". Trying file-format property...",
            kCategory);
        const std::string formats = readString("file-format").value_or("");
        std::size_t start = 0;
        // Takes the first non-empty comma-separated name: "mov,mp4,m4a" gives "mov", ",mp4" gives
        // "mp4", and an empty list ends with nothing.
        while (start <= formats.size() && extension.empty()) {
            const auto end = std::min(formats.find(',', start), formats.size());
            extension = formats.substr(start, end - start);
            start = end + 1;
        }
        if (extension.empty()) {
            log(" Unrecognized output format. Aborting stream record.", kCategory);
            return;
        }
    }
    log("Using output format " + extension, kCategory);

    // A folder of ours on the file system of Documents: the finished file moves by a rename.
    const auto temporary = dependencies_.temporary ? *dependencies_.temporary : platform::DataRoot::tmp();
    platform::createPrivateFolders(temporary, error);
    // g_mkdtemp_full replaces the XXXXXX in place, so pattern becomes the new folder's path.
    std::string pattern = (temporary / "stream-record-XXXXXX").string();
    const bool made = ::g_mkdtemp_full(pattern.data(), 0700) != nullptr;
    // A folder on another device would need a copy rather than a rename; if one was made there it
    // is removed before giving up.
    if (!made || deviceOf(pattern) != deviceOf(documents)) {
        if (made)
            std::filesystem::remove_all(pattern, error);
        log("Failed to get temporary directory", kCategory);
        return;
    }
    const std::filesystem::path file = std::filesystem::path(pattern) / safeFileName(itemId + "." + extension);

    const auto sizeText = readString("file-size");
    std::int64_t expectedSize = 0;
    // The whole text must be a number: "123" parses, while "123k" leaves ptr short and "" gives an
    // error, and either aborts and removes the folder.
    const auto parsed = sizeText ? std::from_chars(sizeText->data(), sizeText->data() + sizeText->size(), expectedSize)
                                 : std::from_chars_result{nullptr, std::errc::invalid_argument};
    if (!sizeText || parsed.ec != std::errc() || parsed.ptr != sizeText->data() + sizeText->size()) {
        std::filesystem::remove_all(pattern, error);
        log("Failed to get stream size.  Aborting...", kCategory);
        return;
    }

    std::int64_t expectedDuration = 0;
    {
        std::shared_lock lock(engineMutex_);
        if (mpv_)
            libmpv().mpv_get_property(mpv_, "duration", MPV_FORMAT_INT64, &expectedDuration);
    }
    expectedDuration = std::max<std::int64_t>(expectedDuration, 0);

    // The lambda copies every argument, because the caller's references need not outlive the
    // queued work.
    queue_->async([this, file, title, itemId, serverId, expectedSize, expectedDuration] {
        record(file, title, itemId, serverId, expectedSize, expectedDuration);
    });
}

void DeviceStreamAndSave::record(const std::filesystem::path& file, const std::string& title,
                                 const std::string& itemId, const std::string& serverId, std::int64_t expectedSize,
                                 std::int64_t expectedDuration) {
    std::error_code ignored;
    {
        // The shared lock is held through the whole blocking dump, so uninitStreamRecord's
        // exclusive lock waits for it while stopStreamRecord's shared lock can still get in.
        std::shared_lock lock(engineMutex_);
        if (!mpv_) {
            std::filesystem::remove_all(file.parent_path(), ignored);
            return;
        }
        isRecording_ = true;
        const char* command[] = {"dump-cache", "0", "no", file.c_str(), nullptr};
        const int result = libmpv().mpv_command(mpv_, command);
        isRecording_ = false;
        // An engine error is only logged; the check below still decides, and a missing or empty
        // file fails it.
        if (result < 0)
            log(std::string("mpv API error: ") + libmpv().mpv_error_string(result), kCategory);
    }
    if (!checkRecordedFile(file, expectedSize, expectedDuration)) {
        log("Error: Unfinished stream recording. Aborting...", kCategory);
        std::filesystem::remove_all(file.parent_path(), ignored);
        return;
    }
    // Without a library the checked file has nowhere to go and is deleted with its folder.
    if (!dependencies_.library) {
        std::filesystem::remove_all(file.parent_path(), ignored);
        return;
    }
    dependencies_.library->saveStreamRecord(file, title, itemId, serverId);
}

bool DeviceStreamAndSave::checkRecordedFile(const std::filesystem::path& file, std::int64_t expectedSize,
                                            std::int64_t expectedDuration) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) {
        log("Failed to get attributes of stream file. Aborting...", kCategory);
        return false;
    }
    if (size == 0)
        return false;
    // Duration is tried first when the engine gave one: expecting 200 s, 195 passes (short by 5)
    // and 194 fails and is logged; a file longer than expected always passes.
    if (expectedDuration >= 1) {
        if (const auto actual = containerDuration(file)) {
            if (expectedDuration - *actual > 5)
                log("Recorded file duration: '" + std::to_string(*actual) + "', Expected (estimate): '" +
                        std::to_string(expectedDuration) + "'.",
                    kCategory);
            return expectedDuration - *actual < 6;
        }
    }
    // Reached when there is no expected duration or libavformat cannot open the file; the size
    // must then exceed the estimate or fall short by at most a tenth: expecting 5,000,000 accepts
    // 4,500,000 and rejects 4,499,999.
    log("Failed to determine if recorded stream has correct duration.", kCategory);
    const auto actualSize = static_cast<std::int64_t>(size);
    if (actualSize > expectedSize || expectedSize - actualSize <= expectedSize / 10)
        return true;
    log("Recorded file size: '" + std::to_string(actualSize) + "', Expected (estimate): '" +
            std::to_string(expectedSize) + "'.",
        kCategory);
    return false;
}

void DeviceStreamAndSave::stopStreamRecord() {
    // Only a shared lock, so this can reach the engine while record's dump holds its own shared
    // lock.
    std::shared_lock lock(engineMutex_);
    if (!mpv_)
        return;
    const char* command[] = {"dump-cache", "0", "0", "", nullptr};
    libmpv().mpv_command(mpv_, command);
}

void DeviceStreamAndSave::uninitStreamRecord() {
    // Stopping the dump first lets record release its shared lock, so the exclusive lock below is
    // not held off for a long dump; clearing mpv_ then turns later engine calls into no-ops.
    stopStreamRecord();
    std::unique_lock lock(engineMutex_);
    mpv_ = nullptr;
}

void DeviceStreamAndSave::waitUntilIdle() {
    // An empty task run synchronously returns only after everything queued before it has run.
    queue_->sync([] {});
}

} // namespace quro
