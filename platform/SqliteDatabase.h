// One connection to an SQLite database file, with the settings every store of ours uses.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;

namespace quro::platform {

class SqliteStatement;

/// A failed SQLite call: the library's result code and its message.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message);
    /// The extended result code (SQLITE_BUSY, SQLITE_NOTADB, ...).
    int code() const { return code_; }

private:
    int code_;
};

/// Owns a `sqlite3*` opened read-write, creating the file when it is missing (never truncating or
/// replacing one that exists). Used on one thread at a time. Every value reaches SQL as a bound
/// parameter of a `SqliteStatement`; `execute` takes fixed text only (schema, pragmas).
class SqliteDatabase {
public:
    /// Opens `file` and reads its header, so that a file that is not a database fails here with
    /// SQLITE_NOTADB rather than at the first query. Throws SqliteError.
    explicit SqliteDatabase(const std::filesystem::path& file);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    /// Write-ahead logging: readers and one writer side by side, and a crash leaves either the whole
    /// last transaction or none of it. Throws SqliteError when the mode cannot be set.
    void enableWriteAheadLog();
    /// How long a statement waits for another connection's lock before failing with SQLITE_BUSY.
    void setBusyTimeout(std::chrono::milliseconds timeout);

    /// Runs fixed SQL text (one or more statements without parameters). Throws SqliteError.
    void execute(std::string_view sql);
    /// Compiles one statement. Throws SqliteError.
    SqliteStatement prepare(std::string_view sql);

    /// The rowid of the last row this connection inserted.
    std::int64_t lastInsertRowId() const;
    /// Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const;

    sqlite3* handle() const { return db_; }
    /// Throws SqliteError for `code` with the connection's current message.
    [[noreturn]] void fail(int code) const;

private:
    sqlite3* db_ = nullptr;
};

} // namespace quro::platform
