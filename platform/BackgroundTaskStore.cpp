/*
 * Persists background-session task records in one SQLite table per session identifier. The
 * constructor opens the table once, and afterwards it is reached only through guarded. Each public
 * call takes the mutex, returns at once if the database never opened, and catches and logs any
 * exception, so callers get default results instead of failures. Records reach the table through
 * bindFields, which uses the same twelve positions for insert and update. They come back through
 * load, which maps the stored integers for state and kind to their enums.
 */
#include "platform/BackgroundTaskStore.h"

#include "platform/DataRoot.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"
#include "platform/SqliteDatabase.h"
#include "platform/SqliteStatement.h"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <utility>

namespace quro::platform {

namespace {

constexpr std::string_view kCategory = "HttpSession";

// CREATE TABLE IF NOT EXISTS leaves an existing older table unchanged, which is why migrate adds
// any missing columns afterwards.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL,
    method TEXT NOT NULL,
    headers TEXT NOT NULL,
    description TEXT NOT NULL,
    partial TEXT NOT NULL,
    received INTEGER NOT NULL,
    expected INTEGER NOT NULL,
    validator TEXT NOT NULL,
    state INTEGER NOT NULL,
    status INTEGER NOT NULL,
    kind INTEGER NOT NULL DEFAULT 0,
    body TEXT NOT NULL DEFAULT ''
);
)sql";

/// Columns added after the first schema, with the definition that an older file gains.
constexpr std::pair<std::string_view, std::string_view> kAddedColumns[] = {
    {"kind", "ALTER TABLE tasks ADD COLUMN kind INTEGER NOT NULL DEFAULT 0"},
    {"body", "ALTER TABLE tasks ADD COLUMN body TEXT NOT NULL DEFAULT ''"},
};

// Any byte outside letters, digits, "." and "-" becomes "_", so "a/b c" yields "a_b_c", and
// identifiers that differ only in such bytes map to the same name.
std::string safeName(std::string_view identifier) {
    std::string name(identifier);
    for (auto& c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            c = '_';
    return name;
}

std::string headersText(const HttpHeaders& headers) {
    auto list = json::Value::array();
    for (const auto& [name, value] : headers.fields())
        list.push_back(json::Value::array({name, value}));
    return list.dump();
}

// Text that is not a JSON array gives empty headers, and an entry that is not a pair of strings is
// skipped instead of failing the whole load.
HttpHeaders headersFrom(const std::string& text) {
    HttpHeaders headers;
    const auto list = json::Value::parse(text, nullptr, false);
    if (!list.is_array())
        return headers;
    for (const auto& field : list)
        if (field.is_array() && field.size() == 2 && field[0].is_string() && field[1].is_string())
            headers.add(field[0].get<std::string>(), field[1].get<std::string>());
    return headers;
}

// Positions 1 to 12 follow the column lists of both the INSERT and the UPDATE, so a new column
// means changing both statements and this order; save binds the id at 13.
void bindFields(SqliteStatement& statement, const BackgroundTaskRecord& record) {
    statement.bind(1, std::string_view(record.url))
        .bind(2, std::string_view(record.method))
        .bind(3, std::string_view(headersText(record.headers)))
        .bind(4, std::string_view(record.taskDescription))
        .bind(5, std::string_view(record.partialFile.string()))
        .bind(6, record.bytesReceived)
        .bind(7, record.expectedLength)
        .bind(8, std::string_view(record.validator))
        .bind(9, static_cast<std::int64_t>(record.state))
        .bind(10, static_cast<std::int64_t>(record.statusCode))
        .bind(11, static_cast<std::int64_t>(record.kind))
        .bind(12, std::string_view(record.bodyFile.string()));
}

} // namespace

BackgroundTaskStore::BackgroundTaskStore(std::string_view identifier) {
    const auto file = fileFor(identifier);
    try {
        // The folder failure is turned into an exception so that the same catch handles it.
        if (std::error_code error; !createPrivateFolders(file.parent_path(), error))
            throw std::filesystem::filesystem_error("Cannot make the folder", file.parent_path(), error);
        database_ = std::make_unique<SqliteDatabase>(file);
        // The URLs may carry a server's key in their query.
        ::chmod(file.c_str(), 0600);
        // Before anything that takes a lock: a session of the same identifier may still be ending.
        database_->setBusyTimeout(std::chrono::seconds(5));
        database_->enableWriteAheadLog();
        database_->execute(kSchema);
        migrate();
    } catch (const std::exception& error) {
        log("Cannot keep the background session's tasks in " + file.string() + ": " + error.what(), kCategory);
        // Any failure, from making the folder to migration, leaves database_ null, so every later
        // call does nothing and add answers 0.
        database_.reset();
    }
}

BackgroundTaskStore::~BackgroundTaskStore() = default;

std::filesystem::path BackgroundTaskStore::fileFor(std::string_view identifier) {
    // For example, the identifier "org.quro/bg" gives
    // DATA/Library/BackgroundSessions/org.quro_bg.sqlite.
    return DataRoot::library() / "BackgroundSessions" / (safeName(identifier) + ".sqlite");
}

// Applies the same sanitising as the file name, so "org.quro/bg" gives "org.quro_bg-".
std::string BackgroundTaskStore::partialPrefixFor(std::string_view identifier) { return safeName(identifier) + "-"; }

void BackgroundTaskStore::migrate() {
    std::set<std::string> columns;
    auto statement = database_->prepare("SELECT name FROM pragma_table_info('tasks')");
    while (statement.step())
        columns.insert(statement.columnText(0));
    // Each missing column is added with its default, so older rows read back kind 0 (download) and
    // an empty body.
    for (const auto& [name, definition] : kAddedColumns)
        if (!columns.contains(std::string(name)))
            database_->execute(definition);
}

template <typename Fn> void BackgroundTaskStore::guarded(const char* what, Fn&& fn) {
    // The lock is held for the whole of fn, so statements from different threads never interleave
    // on the one connection.
    std::lock_guard lock(mutex_);
    if (!database_)
        return;
    try {
        fn(*database_);
    } catch (const std::exception& error) {
        // For example, "Cannot store a background task: …"; the exception is not rethrown.
        log(std::string("Cannot ") + what + " a background task: " + error.what(), kCategory);
    }
}

std::vector<BackgroundTaskRecord> BackgroundTaskStore::load() {
    std::vector<BackgroundTaskRecord> records;
    guarded("read", [&](SqliteDatabase& database) {
        // AUTOINCREMENT ids only grow, so ORDER BY id lists the oldest records first.
        auto statement = database.prepare("SELECT id, url, method, headers, description, partial, received, expected, "
                                          "validator, state, status, kind, body FROM tasks ORDER BY id");
        while (statement.step()) {
            BackgroundTaskRecord record;
            record.id = statement.columnInt(0);
            record.url = statement.columnText(1);
            record.method = statement.columnText(2);
            record.headers = headersFrom(statement.columnText(3));
            record.taskDescription = statement.columnText(4);
            record.partialFile = statement.columnText(5);
            record.bytesReceived = statement.columnInt(6);
            record.expectedLength = statement.columnInt(7);
            record.validator = statement.columnText(8);
            const auto state = statement.columnInt(9);
            // 0 maps to running and 2 to downloaded; 1 and any unexpected value fall back to
            // suspended, so an unknown state waits for resume instead of restarting by itself.
            record.state = state == 0 ? BackgroundTaskRecord::State::running
                           : state == 2 ? BackgroundTaskRecord::State::downloaded
                                        : BackgroundTaskRecord::State::suspended;
            record.statusCode = static_cast<int>(statement.columnInt(10));
            // Only 1 means upload; 0, which is the default for migrated rows, and any other value
            // read as download.
            record.kind = statement.columnInt(11) == 1 ? BackgroundTaskRecord::Kind::upload
                                                       : BackgroundTaskRecord::Kind::download;
            record.bodyFile = statement.columnText(12);
            records.push_back(std::move(record));
        }
    });
    return records;
}

std::int64_t BackgroundTaskStore::add(const BackgroundTaskRecord& record) {
    // Stays 0 when the store is closed or the insert throws, and save treats 0 as never stored.
    std::int64_t id = 0;
    guarded("store", [&](SqliteDatabase& database) {
        auto statement = database.prepare("INSERT INTO tasks (url, method, headers, description, partial, received, "
                                          "expected, validator, state, status, kind, body) "
                                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        bindFields(statement, record);
        statement.run();
        // Read while the lock is still held, so an insert from another thread cannot come between
        // the insert and this read.
        id = database.lastInsertRowId();
    });
    return id;
}

void BackgroundTaskStore::save(const BackgroundTaskRecord& record) {
    // A record whose add failed keeps id 0, and AUTOINCREMENT ids start at 1, so no row could
    // match it.
    if (record.id == 0)
        return;
    guarded("update", [&](SqliteDatabase& database) {
        auto statement = database.prepare("UPDATE tasks SET url = ?, method = ?, headers = ?, description = ?, partial = ?, "
                                          "received = ?, expected = ?, validator = ?, state = ?, status = ?, kind = ?, "
                                          "body = ? WHERE id = ?");
        bindFields(statement, record);
        // The id fills the WHERE placeholder after the twelve fields; an id with no row changes
        // nothing.
        statement.bind(13, record.id);
        statement.run();
    });
}

void BackgroundTaskStore::remove(std::int64_t id) {
    guarded("remove", [&](SqliteDatabase& database) {
        auto statement = database.prepare("DELETE FROM tasks WHERE id = ?");
        // Deleting an unknown id matches no row and raises no error.
        statement.bind(1, id);
        statement.run();
    });
}

} // namespace quro::platform
