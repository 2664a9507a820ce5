#include "QuroKitModel/OfflineStore.h"

#include "QuroKitModel/BaseItemDto.h"
#include "platform/MessageError.h"
#include "platform/SqliteTransaction.h"

#include <set>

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

std::set<std::string> existingColumns(SqliteDatabase& database, std::string_view table) {
    // The table name is one of our fixed names, never outside text.
    auto statement = database.prepare("PRAGMA table_info(" + quotedName(table) + ")");
    std::set<std::string> names;
    while (statement.step())
        names.insert(statement.columnText(1));
    return names;
}

void ensureTable(SqliteDatabase& database, std::string_view table, const std::vector<ColumnSpec>& specs) {
    std::string create = "CREATE TABLE IF NOT EXISTS " + quotedName(table) + " (\"pk\" INTEGER PRIMARY KEY";
    for (const auto& spec : specs)
        create += ", " + quotedName(spec.name) + " " + spec.declaration;
    database.execute(create + ")");
    // Additive migration: columns that a newer field list brings are added to older files.
    const auto present = existingColumns(database, table);
    for (const auto& spec : specs) {
        if (present.count(spec.name))
            continue;
        std::string declaration = spec.declaration;
        if (auto references = declaration.find(" REFERENCES"); references != std::string::npos)
            declaration.erase(references);
        database.execute("ALTER TABLE " + quotedName(table) + " ADD COLUMN " + quotedName(spec.name) + " " + declaration);
    }
}

int userVersion(SqliteDatabase& database) {
    auto statement = database.prepare("PRAGMA user_version");
    return statement.step() ? static_cast<int>(statement.columnInt(0)) : 0;
}

} // namespace

OfflineStore::OfflineStore(const std::filesystem::path& file, std::chrono::milliseconds busyTimeout)
    : database_(file) {
    database_.setBusyTimeout(busyTimeout);
    // Refuse before writing anything, so that a store of a newer build stays as it is.
    if (const int version = userVersion(database_); version > schemaVersion)
        throw MessageError("the store has schema version " + std::to_string(version) + ", newer than " +
                           std::to_string(schemaVersion));
    database_.enableWriteAheadLog();
    database_.execute("PRAGMA foreign_keys = ON");
    migrate();
}

void OfflineStore::migrate() {
    platform::SqliteTransaction transaction(database_);
    ensureTable(database_, "BaseItemDto", itemSpecs());
    ensureTable(database_, "LocalItem", localItemSpecs());
    ensureTable(database_, "OfflineAction", offlineActionSpecs());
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
