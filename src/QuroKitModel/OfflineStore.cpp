/*
 * Builds and migrates the SQLite schema of the offline store, and hands out cached statements and
 * column metadata. Three spec lists drive all of it: the item table's comes from BaseItemDto's
 * field list, the other two are fixed here. Table creation, migration, the column-name lists and
 * columnKind all read the same specs, so they agree. Opening checks the schema version before any
 * write, turns on the write-ahead log, then runs migrate with foreign keys off. migrate creates,
 * widens or rebuilds every table inside one transaction, adds the indexes and stamps the version
 * before the commit.
 */
#include "QuroKitModel/OfflineStore.h"

#include "QuroKitModel/BaseItemDto.h"
#include "platform/MessageError.h"
#include "platform/SqliteTransaction.h"

#include <algorithm>

namespace quro {

using platform::SqliteDatabase;

namespace {

struct ColumnSpec {
    std::string name;
    std::string declaration; // type and constraints, as in CREATE TABLE
};

std::string quotedName(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// Texts stay nullable. Numbers and booleans get NOT NULL DEFAULT 0, so rows that already exist
// when such a column is added read as 0. Any other type (an archived value) is stored as BLOB.
// Example: Float64 gives "REAL NOT NULL DEFAULT 0".
std::string sqlType(ItemFieldType type) {
    switch (type) {
    case ItemFieldType::Text:
    case ItemFieldType::OptionalText:
        return "TEXT";
    case ItemFieldType::Int32:
    case ItemFieldType::Int64:
    case ItemFieldType::Bool:
        return "INTEGER NOT NULL DEFAULT 0";
    case ItemFieldType::Float32:
    case ItemFieldType::Float64:
        return "REAL NOT NULL DEFAULT 0";
    default:
        return "BLOB";
    }
}

std::vector<ColumnSpec> itemSpecs() {
    std::vector<ColumnSpec> specs;
    for (const auto& field : BaseItemDto::fields())
        specs.push_back({BaseItemDto::attributeName(field.key), sqlType(field.type)});
    return specs;
}

// OfflineStoreContext binds LocalItem values by position in this order, with item seventh, so a
// reorder here has to be matched there.
const std::vector<ColumnSpec>& localItemSpecs() {
    static const std::vector<ColumnSpec> specs = {
        {"itemId", "TEXT"},
        {"localPath", "TEXT"},
        {"serverId", "TEXT"},
        {"status", "INTEGER NOT NULL DEFAULT 0"},
        {"syncGuid", "INTEGER NOT NULL DEFAULT 0"},
        {"syncJobItemId", "INTEGER NOT NULL DEFAULT 0"},
        {"item", "INTEGER REFERENCES \"BaseItemDto\"(\"pk\") ON DELETE SET NULL"},
    };
    return specs;
}

const std::vector<ColumnSpec>& offlineActionSpecs() {
    static const std::vector<ColumnSpec> specs = {
        {"date", "REAL"},        {"itemId", "TEXT"},
        {"serverId", "TEXT"},    {"positionTicks", "REAL NOT NULL DEFAULT 0"},
        {"type", "INTEGER NOT NULL DEFAULT 0"}, {"userId", "TEXT"},
    };
    return specs;
}

std::vector<std::string> namesOf(const std::vector<ColumnSpec>& specs) {
    std::vector<std::string> names;
    for (const auto& spec : specs)
        names.push_back(spec.name);
    return names;
}

/// Each column's name and declared type.
std::map<std::string, std::string> existingColumns(SqliteDatabase& database, std::string_view table) {
    // The table name is one of our fixed names, never outside text.
    auto statement = database.prepare("PRAGMA table_info(" + quotedName(table) + ")");
    // table_info gives one row per column, with the name in result column 1 and the declared type
    // in column 2. A table that does not exist gives no rows, so the map is then empty.
    std::map<std::string, std::string> columns;
    while (statement.step())
        columns.emplace(statement.columnText(1), statement.columnText(2));
    return columns;
}

// Example: table "OfflineAction" with specs date REAL and itemId TEXT gives CREATE TABLE
// "OfflineAction" ("pk" INTEGER PRIMARY KEY AUTOINCREMENT, "date" REAL, "itemId" TEXT).
std::string createSql(std::string_view table, const std::vector<ColumnSpec>& specs) {
    // AUTOINCREMENT: a deleted row's pk is never given to a new row, so a record held in memory
    // under that pk can never be mistaken for a newer one.
    std::string create = "CREATE TABLE " + quotedName(table) + " (\"pk\" INTEGER PRIMARY KEY AUTOINCREMENT";
    for (const auto& spec : specs)
        create += ", " + quotedName(spec.name) + " " + spec.declaration;
    return create + ")";
}

// Gives none when the table does not exist. Otherwise it tells whether the table's stored CREATE
// text contains AUTOINCREMENT, with LIKE matching ASCII letters in any case.
std::optional<bool> tableUsesAutoincrement(SqliteDatabase& database, std::string_view table) {
    auto statement = database.prepare(
        "SELECT \"sql\" LIKE '%AUTOINCREMENT%' FROM \"sqlite_master\" WHERE \"type\" = 'table' AND \"name\" = ?");
    statement.bind(1, table);
    if (!statement.step())
        return std::nullopt;
    return statement.columnInt(0) != 0;
}

/// SQLite cannot add AUTOINCREMENT to a table, so the table is copied into a new one, every row
/// and column with its pk, and takes the old one's place. The caller holds a transaction and has
/// foreign keys off, so that dropping the old table clears no reference to its rows.
void rebuildWithAutoincrement(SqliteDatabase& database, std::string_view table, std::vector<ColumnSpec> specs) {
    // Example: specs {id, serverId} on a table holding pk, id, serverId and legacy TEXT. legacy is
    // appended with its declared type, and the copy names "pk", "id", "serverId", "legacy" on both
    // sides. ensureTable adds missing spec columns before calling this, so the SELECT never names
    // a column the old table lacks.
    const auto present = existingColumns(database, table);
    for (const auto& column : present) {
        const auto& name = column.first;
        if (name != "pk" && std::none_of(specs.begin(), specs.end(), [&](const auto& spec) { return spec.name == name; }))
            specs.push_back({name, column.second}); // a column no field uses any more keeps its values
    }
    std::string columns = "\"pk\"";
    for (const auto& spec : specs)
        columns += ", " + quotedName(spec.name);
    const std::string rebuilt = std::string(table) + "_rebuilt";
    database.execute(createSql(rebuilt, specs));
    database.execute("INSERT INTO " + quotedName(rebuilt) + " (" + columns + ") SELECT " + columns + " FROM " +
                     quotedName(table));
    database.execute("DROP TABLE " + quotedName(table));
    database.execute("ALTER TABLE " + quotedName(rebuilt) + " RENAME TO " + quotedName(table));
}

// There are three cases. A missing table is created whole. A table with AUTOINCREMENT only gains
// its missing columns. A table without it gains them and is then rebuilt. Columns are never
// dropped or retyped.
void ensureTable(SqliteDatabase& database, std::string_view table, const std::vector<ColumnSpec>& specs) {
    const auto autoincrement = tableUsesAutoincrement(database, table);
    if (!autoincrement) {
        database.execute(createSql(table, specs));
        return;
    }
    // Additive migration: columns that a newer field list brings are added to older files.
    const auto present = existingColumns(database, table);
    for (const auto& spec : specs) {
        if (present.count(spec.name))
            continue;
        std::string declaration = spec.declaration;
        // Example: "INTEGER REFERENCES ..." is added as plain "INTEGER". A table rebuilt right
        // after takes the full declaration from specs.
        if (auto references = declaration.find(" REFERENCES"); references != std::string::npos)
            declaration.erase(references);
        database.execute("ALTER TABLE " + quotedName(table) + " ADD COLUMN " + quotedName(spec.name) + " " + declaration);
    }
    if (!*autoincrement)
        rebuildWithAutoincrement(database, table, specs);
}

int userVersion(SqliteDatabase& database) {
    auto statement = database.prepare("PRAGMA user_version");
    return statement.step() ? static_cast<int>(statement.columnInt(0)) : 0;
}

} // namespace

OfflineStore::OfflineStore(const std::filesystem::path& file, std::chrono::milliseconds busyTimeout)
    : database_(file) {
    // The timeout is set first, so the version read below also waits out another connection's
    // lock.
    database_.setBusyTimeout(busyTimeout);
    // Refuse before writing anything, so that a store of a newer build stays as it is.
    if (const int version = userVersion(database_); version > schemaVersion)
        throw MessageError("the store has schema version " + std::to_string(version) + ", newer than " +
                           std::to_string(schemaVersion));
    database_.enableWriteAheadLog();
    // Off while tables are rebuilt (the pragma cannot change inside a transaction).
    database_.execute("PRAGMA foreign_keys = OFF");
    migrate();
    database_.execute("PRAGMA foreign_keys = ON");
}

// Tables, indexes and the version stamp share one transaction, and the commit comes last, so the
// new version is written only together with the schema it describes.
void OfflineStore::migrate() {
    platform::SqliteTransaction transaction(database_);
    ensureTable(database_, "BaseItemDto", itemSpecs());
    ensureTable(database_, "LocalItem", localItemSpecs());
    ensureTable(database_, "OfflineAction", offlineActionSpecs());
    // IF NOT EXISTS lets every open repeat this. The indexes serve lookups by server and item id,
    // server and status, local path, item reference, and server and type.
    database_.execute(R"(
        CREATE INDEX IF NOT EXISTS "LocalItem_serverId_itemId" ON "LocalItem" ("serverId", "itemId");
        CREATE INDEX IF NOT EXISTS "LocalItem_serverId_status" ON "LocalItem" ("serverId", "status");
        CREATE INDEX IF NOT EXISTS "LocalItem_localPath" ON "LocalItem" ("localPath");
        CREATE INDEX IF NOT EXISTS "LocalItem_item" ON "LocalItem" ("item");
        CREATE INDEX IF NOT EXISTS "BaseItemDto_serverId_type" ON "BaseItemDto" ("serverId", "type");
        CREATE INDEX IF NOT EXISTS "OfflineAction_serverId" ON "OfflineAction" ("serverId");
    )");
    database_.execute("PRAGMA user_version = " + std::to_string(schemaVersion));
    transaction.commit();
}

// Statements are keyed by their exact SQL text. The returned reference stays valid across later
// calls because std::map never moves its nodes. A second request for the same text gets the same
// object back, reset.
platform::SqliteStatement& OfflineStore::statement(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end())
        found = statements_.emplace(sql, database_.prepare(sql)).first;
    found->second.reset();
    return found->second;
}

const std::vector<std::string>& OfflineStore::itemColumns() {
    static const std::vector<std::string> names = namesOf(itemSpecs());
    return names;
}

const std::vector<std::string>& OfflineStore::localItemColumns() {
    static const std::vector<std::string> names = namesOf(localItemSpecs());
    return names;
}

const std::vector<std::string>& OfflineStore::offlineActionColumns() {
    static const std::vector<std::string> names = namesOf(offlineActionSpecs());
    return names;
}

// The item specs are kept in a static copy because itemSpecs returns a temporary that a pointer
// could not outlive. The REFERENCES test comes before the type prefixes because the item column is
// declared "INTEGER REFERENCES ..." and would otherwise count as Integer. Any other declaration,
// such as BLOB, counts as Archived.
std::optional<OfflineStore::ColumnKind> OfflineStore::columnKind(std::string_view table, std::string_view column) {
    static const std::vector<ColumnSpec> items = itemSpecs();
    const std::vector<ColumnSpec>* specs = table == "BaseItemDto"     ? &items
                                           : table == "LocalItem"     ? &localItemSpecs()
                                           : table == "OfflineAction" ? &offlineActionSpecs()
                                                                      : nullptr;
    if (!specs)
        return std::nullopt;
    for (const auto& spec : *specs) {
        if (spec.name != column)
            continue;
        const std::string_view declaration = spec.declaration;
        if (declaration.find("REFERENCES") != std::string_view::npos)
            return ColumnKind::Reference;
        if (declaration.starts_with("TEXT"))
            return ColumnKind::Text;
        if (declaration.starts_with("INTEGER"))
            return ColumnKind::Integer;
        if (declaration.starts_with("REAL"))
            return ColumnKind::Real;
        return ColumnKind::Archived;
    }
    return std::nullopt;
}

// Example: columns {"a", "b"} with prefix "l." give l."a", l."b". No columns give an empty text.
std::string OfflineStore::selectList(const std::vector<std::string>& columns, std::string_view prefix) {
    std::string list;
    for (const auto& column : columns) {
        if (!list.empty())
            list += ", ";
        list += std::string(prefix) + quotedName(column);
    }
    return list;
}

} // namespace quro
