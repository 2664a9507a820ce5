// Saves an audio item the native player streams from a server into the offline library while it
// plays: the engine's demuxer cache is dumped into a file ("dump-cache"), the file is checked
// (its duration read with libavformat, else its size), and a file that passes is handed to the
// library (StreamRecordLibrary), which puts it in the item's place and reports it.
//
// Gates, in order, each ending the attempt with its log line (category "StreamRecord"): the
// server is in the setting "saveStreamServers" ("Save stream not enabled for this server"); the
// item has no row in the offline store, or a Failed one ("Download already exists."); the
// Documents folder is known ("Failed to get root directory") and its file system has more than a
// tenth free ("Not enough free space"); a file extension is found for the engine's audio codec or
// file format (" Unrecognized output format. Aborting stream record."); a temporary folder of ours
// on the same file system as Documents can be made, so the finished file moves there by a rename
// ("Failed to get temporary directory"); the engine knows the stream's size ("Failed to get stream
// size.  Aborting..."). The recording's temporary file is named after the item id reduced to
// letters, digits, ".", "-" and "_".
//
// Threads: `startStreamRecord`, `stopStreamRecord` and `uninitStreamRecord` run on the player's
// queue; the dump and the check run on the recorder's serial queue "stream-record", which the
// dump blocks. `isRecording` may be read from any thread. `uninitStreamRecord` ends a running dump
// and waits for it, so the player may destroy the engine right after.
#pragma once

#include "QuroKitModel/SyncJobStatus.h"
#include "interfaces/StreamRecordLibrary.h"
#include "platform/SerialQueue.h"
#include "playback/StreamAndSave.h"

#include <mpv/client.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quro {

class DeviceStreamAndSave : public StreamAndSave {
public:
    struct FreeSpace {
        std::uintmax_t available = 0;
        std::uintmax_t capacity = 0;
    };

    struct Dependencies {
        /// Where the finished recording goes; null: every checked recording is deleted.
        std::shared_ptr<StreamRecordLibrary> library;
        /// "saveStreamServers"; empty: AppSettings.
        std::function<std::vector<std::string>()> saveStreamServers;
        /// The offline store's status of an item; empty: OfflineDataController::shared().
        std::function<std::optional<SyncJobStatus>(const std::string& itemId, const std::string& serverId)> itemStatus;
        /// Empty: DataRoot::documents(). A missing folder is not made here: nothing is recorded.
        std::optional<std::filesystem::path> documents;
        /// Our temporary folder; empty: DataRoot::tmp().
        std::optional<std::filesystem::path> temporary;
        /// The file system's figures of a folder; empty: statvfs.
        std::function<std::optional<FreeSpace>(const std::filesystem::path&)> freeSpace;
    };

    /// The file extension of each engine audio codec name.
    static const std::map<std::string, std::string>& preferredFormats();

    /// `mpv` is the player's engine, not owned.
    DeviceStreamAndSave(mpv_handle* mpv, Dependencies dependencies);
    ~DeviceStreamAndSave() override;

    bool isRecording() const override { return isRecording_; }
    void startStreamRecord(const std::string& title, const std::string& itemId, const std::string& serverId) override;
    void stopStreamRecord() override;
    void uninitStreamRecord() override;

    /// The recording's check: true when `file` may go to the library. Logs as described above.
    static bool checkRecordedFile(const std::filesystem::path& file, std::int64_t expectedSize,
                                  std::int64_t expectedDuration);

    /// Waits until the recorder's queue has run everything queued so far; for tests.
    void waitUntilIdle();

private:
    void record(const std::filesystem::path& file, const std::string& title, const std::string& itemId,
                const std::string& serverId, std::int64_t expectedSize, std::int64_t expectedDuration);
    std::optional<std::string> readString(const char* name);

    Dependencies dependencies_;
    std::atomic<bool> isRecording_{false};
    // Shared while the engine is used, exclusive to clear it.
    std::shared_mutex engineMutex_;
    mpv_handle* mpv_;
    std::unique_ptr<platform::SerialQueue> queue_;
};

} // namespace quro
