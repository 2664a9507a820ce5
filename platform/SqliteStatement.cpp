/*
 * Owns one sqlite3_stmt prepared on a SqliteDatabase and turns each failing SQLite call into a
 * SqliteError through the database's fail. The binders return the statement, so calls can be
 * chained. step drives execution, and the column readers give meaningful values only after step
 * has answered true. A move hands the statement pointer over and leaves null behind, which
 * sqlite3_finalize accepts. The database pointer is not owned, so the database has to outlive any
 * use of its statements.
 */
#include "platform/SqliteStatement.h"

#include "platform/SqliteDatabase.h"

#include <sqlite3.h>

#include <utility>

namespace quro::platform {

SqliteStatement::SqliteStatement(SqliteDatabase& database, std::string_view sql) : database_(&database) {
    // Only the first statement in sql is compiled; the rest is ignored because no tail pointer is
    // asked for. SQLITE_PREPARE_PERSISTENT marks the statement for long reuse.
    const int code = sqlite3_prepare_v3(database.handle(), sql.data(), static_cast<int>(sql.size()),
                                        SQLITE_PREPARE_PERSISTENT, &statement_, nullptr);
    if (code != SQLITE_OK)
        database.fail(code);
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(statement_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : database_(other.database_)
    , statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        // Finalizes the statement this object held before taking the other's; the self-check keeps
        // a self-move from finalizing its own statement.
        sqlite3_finalize(statement_);
        database_ = other.database_;
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

void SqliteStatement::check(int code) const {
    if (code != SQLITE_OK)
        database_->fail(code);
}

SqliteStatement& SqliteStatement::bindNull(int index) {
    check(sqlite3_bind_null(statement_, index));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
    check(sqlite3_bind_double(statement_, index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    check(sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::span<const std::uint8_t> blob) {
    // A zero-length blob is still a blob, not NULL.
    static const std::uint8_t empty = 0;
    // A null data pointer would bind NULL, so an empty span points at a static byte instead; with
    // size 0 that byte is never read.
    check(sqlite3_bind_blob64(statement_, index, blob.empty() ? &empty : blob.data(), blob.size(), SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const SqliteValue& value) {
    std::visit(
        [&](const auto& held) {
            using T = std::decay_t<decltype(held)>;
            // Each alternative picks its binder at compile time: blob and text are passed as views
            // without copying, and the int64_t and double alternatives reach their own overloads.
            if constexpr (std::is_same_v<T, std::monostate>)
                bindNull(index);
            else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
                bind(index, std::span<const std::uint8_t>(held));
            else if constexpr (std::is_same_v<T, std::string>)
                bind(index, std::string_view(held));
            else
                bind(index, held);
        },
        value);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const std::optional<std::string>& text) {
    // An empty optional binds NULL, not an empty string.
    return text ? bind(index, std::string_view(*text)) : bindNull(index);
}

bool SqliteStatement::step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    // Resetting on an error puts the statement back at its start so that it can run again; fail
    // then throws, so nothing after it is reached.
    sqlite3_reset(statement_);
    database_->fail(code);
}

void SqliteStatement::run() {
    // Steps through any rows and throws them away, then resets so that the next bind and run start
    // afresh; on an error, step has already reset.
    while (step()) {
    }
    sqlite3_reset(statement_);
}

void SqliteStatement::reset() {
    sqlite3_reset(statement_);
}

void SqliteStatement::clearBindings() {
    sqlite3_clear_bindings(statement_);
}

int SqliteStatement::columnCount() const {
    return sqlite3_column_count(statement_);
}

bool SqliteStatement::isNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::int64_t SqliteStatement::columnInt(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double SqliteStatement::columnDouble(int column) const {
    return sqlite3_column_double(statement_, column);
}

std::string SqliteStatement::columnText(int column) const {
    // The byte count is taken after sqlite3_column_text, so it measures that UTF-8 form and keeps
    // any embedded NUL bytes; a NULL column gives a null pointer and so an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (!text)
        return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::optional<std::string> SqliteStatement::columnOptionalText(int column) const {
    // Tells NULL apart from empty text, which columnText alone cannot do.
    if (isNull(column))
        return std::nullopt;
    return columnText(column);
}

std::vector<std::uint8_t> SqliteStatement::columnBlob(int column) const {
    // A zero-length blob also comes back as a null pointer, so both it and NULL give an empty
    // vector.
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
    if (!data)
        return {};
    return std::vector<std::uint8_t>(data, data + size);
}

SqliteValue SqliteStatement::column(int column) const {
    // Dispatches on the storage class of the value in this row, not on the column's declared type;
    // SQLITE_NULL falls to the default and gives monostate.
    switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
        return columnInt(column);
    case SQLITE_FLOAT:
        return columnDouble(column);
    case SQLITE_TEXT:
        return columnText(column);
    case SQLITE_BLOB:
        return columnBlob(column);
    default:
        return std::monostate{};
    }
}

} // namespace quro::platform
