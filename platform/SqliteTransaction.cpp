#include "platform/SqliteTransaction.h"

#include "platform/SqliteDatabase.h"

namespace quro::platform {

SqliteTransaction::SqliteTransaction(SqliteDatabase& database) : database_(database) {
    database_.execute("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction() {
    if (!open_)
        return;
    try {
        database_.execute("ROLLBACK");
    } catch (const SqliteError&) {
        // SQLite already rolled back on the error that brought us here.
    }
}

void SqliteTransaction::commit() {
    database_.execute("COMMIT");
    open_ = false;
}

} // namespace quro::platform
