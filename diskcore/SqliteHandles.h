#pragma once
// The owners of SQLite's handles: a connection is closed, a statement
// finalized, when its owner goes. Finalize a connection's statements before
// the connection (declare the connection first).

#include <sqlite3.h>

#include <memory>

struct SqliteCloseConnection {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct SqliteFinalizeStatement {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

using SqliteConnectionPtr = std::unique_ptr<sqlite3, SqliteCloseConnection>;
using SqliteStatementPtr = std::unique_ptr<sqlite3_stmt, SqliteFinalizeStatement>;
