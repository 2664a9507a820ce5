// A write transaction that rolls back unless it is committed.
#pragma once

namespace quro::platform {

class SqliteDatabase;

/// Begins with BEGIN IMMEDIATE (takes the write lock at once, so a busy database fails here and
/// not half-way). The destructor rolls back a transaction that was not committed.
class SqliteTransaction {
public:
    /// Throws SqliteError.
    explicit SqliteTransaction(SqliteDatabase& database);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    /// Throws SqliteError; the transaction is rolled back then.
    void commit();

private:
    SqliteDatabase& database_;
    bool open_ = true;
};

} // namespace quro::platform
