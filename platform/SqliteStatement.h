// A compiled SQLite statement whose values are bound as parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3_stmt;

namespace quro::platform {

class SqliteDatabase;

/// One value of a column or parameter: NULL, integer, real, text or blob.
using SqliteValue = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

/// Parameters are numbered from 1, columns from 0. After `step` answers false (done) or after
/// `reset`, the statement can be bound and run again; bindings stay until rebound or `clearBindings`.
class SqliteStatement {
public:
    SqliteStatement(SqliteDatabase& database, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bindNull(int index);
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, double value);
    /// The text is copied by SQLite.
    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind(int index, std::span<const std::uint8_t> blob);
    SqliteStatement& bind(int index, const SqliteValue& value);
    SqliteStatement& bind(int index, const std::optional<std::string>& text);

    /// Runs to the next row: true when a row is there, false when the statement is done. Throws
    /// SqliteError.
    bool step();
    /// Runs a statement that returns no rows. Throws SqliteError.
    void run();
    void reset();
    void clearBindings();

    int columnCount() const;
    bool isNull(int column) const;
    std::int64_t columnInt(int column) const;
    double columnDouble(int column) const;
    std::string columnText(int column) const;
    std::optional<std::string> columnOptionalText(int column) const;
    std::vector<std::uint8_t> columnBlob(int column) const;
    /// The value with the type SQLite holds for it.
    SqliteValue column(int column) const;

private:
    void check(int code) const;

    SqliteDatabase* database_;
    sqlite3_stmt* statement_ = nullptr;
};

} // namespace quro::platform
