// The SQLite file behind the offline store's context: its tables, indexes and schema version.
//
// Tables (one row per record, primary key "pk", AUTOINCREMENT so that no pk is ever given twice):
//  - "BaseItemDto": one column per library item field, named by its attribute name ("id",
//    "serverId", "mediaSources", ...), taken from the item's field list; texts as TEXT, integers
//    and booleans as INTEGER, floats as REAL, archived values as BLOB;
//  - "LocalItem": itemId, localPath, serverId, status, syncGuid, syncJobItemId, and item (the pk
//    of its "BaseItemDto" row, set to NULL when that row goes);
//  - "OfflineAction": date (seconds since 2001-01-01), itemId, serverId, positionTicks, type, userId.
// Opening brings an older file up to date by adding what is missing (tables, columns, indexes);
// a table made without AUTOINCREMENT (schema version 1 and before) is rebuilt once, in the same
// transaction, with every row, pk and column it had. Nothing is ever dropped. A file that is not a
// store of ours, or one written by a newer schema, fails to open and is left exactly as it was.
#pragma once

#include "platform/SqliteDatabase.h"
#include "platform/SqliteStatement.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quro {

class OfflineStore {
public:
    /// The schema version this build writes; a file with a higher one is refused.
    static constexpr int schemaVersion = 2;

    /// Opens or creates `file` with a write-ahead log, `busyTimeout` and foreign keys, then brings
    /// the schema up to date. Throws platform::SqliteError or MessageError.
    OfflineStore(const std::filesystem::path& file, std::chrono::milliseconds busyTimeout);

    platform::SqliteDatabase& database() { return database_; }
    /// A compiled statement for fixed SQL text, kept for reuse; reset before it is handed out.
    platform::SqliteStatement& statement(const std::string& sql);

    /// The "BaseItemDto" columns after "pk", in field order.
    static const std::vector<std::string>& itemColumns();
    /// "LocalItem" columns after "pk".
    static const std::vector<std::string>& localItemColumns();
    /// "OfflineAction" columns after "pk".
    static const std::vector<std::string>& offlineActionColumns();

    /// What a column holds. A reference is the pk of another table's row.
    enum class ColumnKind { Text, Integer, Real, Archived, Reference };
    /// The kind of `column` of `table` ("BaseItemDto", "LocalItem", "OfflineAction"), or none when
    /// there is no such column ("pk" included).
    static std::optional<ColumnKind> columnKind(std::string_view table, std::string_view column);

    /// `"a", "b", ...` for a SELECT list, each name quoted, with `prefix` ("l.") before each.
    static std::string selectList(const std::vector<std::string>& columns, std::string_view prefix = {});

private:
    void migrate();

    platform::SqliteDatabase database_;
    std::map<std::string, platform::SqliteStatement, std::less<>> statements_;
};

} // namespace quro
