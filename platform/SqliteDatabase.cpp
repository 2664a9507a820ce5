/*
 * Wraps one sqlite3 connection. The constructor first creates a missing file with private
 * permissions, then opens it read-write without SQLite's own mutex. It then turns on extended
 * result codes and reads the schema, so a bad file fails at construction. The other methods are
 * thin calls on the handle. Every error becomes a SqliteError that carries the extended code, and
 * SqliteStatement reports its own failures through fail.
 */
#include "platform/SqliteDatabase.h"

#include "platform/PrivateFiles.h"
#include "platform/SqliteStatement.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace quro::platform {

SqliteError::SqliteError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}

SqliteDatabase::SqliteDatabase(const std::filesystem::path& file) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // Made ours alone before SQLite makes it with its own default mode; its journals take the
    // file's mode.
    if (!file.empty() && file != ":memory:") {
        // O_EXCL makes this do nothing for a file that exists, and O_NOFOLLOW refuses a symbolic
        // link; any failure is ignored and left for sqlite3_open_v2 to report.
        const int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
        if (made >= 0)
            ::close(made);
    }
    const int opened = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
    if (opened != SQLITE_OK) {
        // sqlite3_open_v2 can leave a handle even when it fails; its message is then more specific
        // than the generic text for the code, and the handle still has to be closed.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(opened);
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError(opened, message + " (" + file.string() + ")");
    }
    // From here on, codes come in extended form, e.g. SQLITE_IOERR_READ rather than SQLITE_IOERR,
    // and that is what SqliteError::code reports.
    sqlite3_extended_result_codes(db_, 1);
    try {
        // Opening is lazy; reading the schema makes a foreign or damaged file fail now.
        execute("SELECT count(*) FROM sqlite_master");
    } catch (...) {
        // No destructor runs for a constructor that throws, so the handle is closed here before
        // the exception goes on.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

SqliteDatabase::~SqliteDatabase() {
    // sqlite3_close_v2 keeps the connection until statements not yet finalized are finalized,
    // rather than failing with SQLITE_BUSY; a null handle does nothing.
    sqlite3_close_v2(db_);
}

void SqliteDatabase::enableWriteAheadLog() {
    auto statement = prepare("PRAGMA journal_mode=WAL");
    if (!statement.step() || statement.columnText(0) != "wal")
        throw SqliteError(SQLITE_ERROR, "the database cannot use a write-ahead log");
}

void SqliteDatabase::setBusyTimeout(std::chrono::milliseconds timeout) {
    // The count is narrowed to int; zero or a negative value turns the busy handler off.
    sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

void SqliteDatabase::execute(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (code != SQLITE_OK) {
        // sqlite3_exec allocates the message, so it is released with sqlite3_free whether or not
        // it is used.
        std::string detail = message ? message : sqlite3_errstr(code);
        sqlite3_free(message);
        throw SqliteError(sqlite3_extended_errcode(db_), detail);
    }
}

SqliteStatement SqliteDatabase::prepare(std::string_view sql) {
    return SqliteStatement(*this, sql);
}

std::int64_t SqliteDatabase::lastInsertRowId() const {
    return sqlite3_last_insert_rowid(db_);
}

int SqliteDatabase::changes() const {
    return sqlite3_changes(db_);
}

void SqliteDatabase::fail(int code) const {
    // The connection's extended code wins when it is set; the code passed in is used only when the
    // connection reports 0.
    throw SqliteError(sqlite3_extended_errcode(db_) ? sqlite3_extended_errcode(db_) : code, sqlite3_errmsg(db_));
}

} // namespace quro::platform
