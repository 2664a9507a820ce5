// The tasks of one background HTTP session, kept in a small SQLite file so that they outlive the
// process: DATA/Library/BackgroundSessions/<identifier>.sqlite (mode 0600).
//
// Only what a restart needs is kept: the request without its secret fields and token query
// values (the session's owner adds those again), the caller's description (for example the target path), the partial body
// file below DATA/tmp, how many of its bytes are known to be on the disk, and the validator that
// a resumed request names in If-Range; for an upload, the file it sends instead of the partial body.
// A file written before uploads were kept gains their columns when opened, its rows kept as
// downloads.
//
// Threads: every member may be called from any thread; calls are serialised. A store that cannot
// open or write its file logs the reason and keeps nothing (the session still works).
#pragma once

#include "platform/HttpRequest.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro::platform {

class SqliteDatabase;

struct BackgroundTaskRecord {
    enum class Kind : int { download = 0, upload = 1 };

    enum class State : int {
        /// Transferring, or waiting to retry: continues by itself after a restart.
        running = 0,
        /// Made or suspended and not resumed: waits for `resume` after a restart.
        suspended = 1,
        /// Downloads: the whole body lies in `partialFile` and has not been handed over yet.
        /// Uploads: the answer (`statusCode`) arrived and has not been reported yet.
        downloaded = 2,
    };

    std::int64_t id = 0;
    Kind kind = Kind::download;
    std::string url;
    std::string method = "GET";
    HttpHeaders headers;
    std::string taskDescription;
    std::filesystem::path partialFile;
    /// Bytes of `partialFile` flushed to the disk; a restart continues from here.
    std::int64_t bytesReceived = 0;
    /// The whole body's length; -1 while unknown.
    std::int64_t expectedLength = -1;
    /// A strong ETag, else a Last-Modified date, of the response the bytes came from.
    std::string validator;
    State state = State::suspended;
    /// The final status of a `downloaded` task.
    int statusCode = 0;
    /// Uploads: the file sent as the body.
    std::filesystem::path bodyFile;
};

class BackgroundTaskStore {
public:
    /// Opens (or creates) the file of the session `identifier`.
    explicit BackgroundTaskStore(std::string_view identifier);
    ~BackgroundTaskStore();
    BackgroundTaskStore(const BackgroundTaskStore&) = delete;
    BackgroundTaskStore& operator=(const BackgroundTaskStore&) = delete;

    /// DATA/Library/BackgroundSessions/ + the identifier with every character other than letters,
    /// digits, "." and "-" replaced by "_" + ".sqlite".
    static std::filesystem::path fileFor(std::string_view identifier);
    /// The prefix of the partial body files of this session's tasks in DATA/tmp.
    static std::string partialPrefixFor(std::string_view identifier);

    /// Every record, oldest first.
    std::vector<BackgroundTaskRecord> load();
    /// Stores a new record and answers its id (0 when nothing could be stored).
    std::int64_t add(const BackgroundTaskRecord& record);
    /// Replaces the record with the same id.
    void save(const BackgroundTaskRecord& record);
    void remove(std::int64_t id);

private:
    /// Runs `fn` on the open database; a failure is logged and closes the store.
    template <typename Fn> void guarded(const char* what, Fn&& fn);
    /// Adds the columns that a file made by an older build lacks.
    void migrate();

    std::mutex mutex_;
    std::unique_ptr<SqliteDatabase> database_;
};

} // namespace quro::platform
