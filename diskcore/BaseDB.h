#pragma once
// BaseDB: the SQLite connection under every local database (the cache,
// sync and backup databases). A subclass supplies three hooks (pragmas,
// schema, statement texts); BaseDB compiles the registered statements once
// per open and offers transactions, direct SQL, maintenance and journal modes.
//
// Ownership: owns the connection and every compiled statement; Close (or the
// destructor) finalizes them all. Statements are handed out as borrowed
// handles through GetStatement and used through SqlStatement.
// Thread safety: the object is its own recursive lock. Open, Close,
// BeginTransaction, CommitTransaction, Exec, GetTable and the maintenance
// calls take it; statements do not, so a subclass operation that steps
// statements holds the lock for its whole run (a statement has one user at a
// time). A subclass whose every statement runs so may open its connection
// without SQLite's own mutex (ExtraOpenFlags). Lock order: a subclass's own
// locks that are held while calling in come before this one.
// Failures: KDException code 84 for SQLite failures, 90 for misuse; Open
// leaves the object closed and reusable when it fails. The database file is
// only ever touched through SQLite; a damaged file fails Open (code 84) and
// is left as it was.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "diskcore/SqliteHandles.h"
#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"

enum SQLiteJournalMode { SQLiteJournalModeTruncate = 0, SQLiteJournalModeDelete = 1, SQLiteJournalModeWAL = 2 };

class BaseDB : public KFastMutex {
public:
    BaseDB() = default;
    virtual ~BaseDB();
    BaseDB(const BaseDB&) = delete;
    BaseDB& operator=(const BaseDB&) = delete;

    // Opens or creates path, registers the Unicode LIKE (SqliteUnicodeLike.h),
    // then runs the hooks and compiles the statements.
    virtual void Open(const char* path);
    // Switches the journal mode to DELETE, finalizes every statement and
    // closes the connection; harmless when closed.
    void Close();
    bool IsOpen() const { return isOpen_; }
    const CStr& GetPath() const { return path_; }

    // Stores the text of statement id (compiled at once while open).
    void RegisterSQL(int id, const char* text);
    void CompileSQLStatements();
    void CompileStatement(int id);
    // The compiled handle of id; null for a slot that never got a text.
    // Throws 90 for an id at or beyond the registry's count.
    sqlite3_stmt* GetStatement(int id) const;

    void Exec(const char* sql);
    // SQLite's table form (first row the column names); free with FreeTable.
    char** GetTable(const char* sql, int& rows, int& columns);
    static void FreeTable(char** table);

    void BeginTransaction();
    void CommitTransaction();
    // Callers hold the lock; a failure is logged and swallowed.
    void RollbackTransaction();

    int64_t GetLastInsertedRowID() const;
    int GetChangedRowcount() const;
    int GetLastErrorCode() const;
    const char* GetLastErrorMsg() const;
    void Interrupt();

    bool Vacuum();
    bool Analyze();
    bool Reindex();
    // True only when the check answers with the single row "ok".
    bool IntegrityCheck(bool full);
    // Throws 115 for a mode other than the three of SQLiteJournalMode.
    bool SetJournalMode(int mode);

protected:
    virtual void RegisterSQLStatements() = 0;
    virtual void SetDatabasePragmas() = 0;
    virtual void CreateDatabaseTables() = 0;
    // Added to read-write and create when the connection is opened.
    virtual int ExtraOpenFlags() const { return 0; }

    sqlite3* Connection() const { return connection_.get(); }

private:
    using StatementPtr = SqliteStatementPtr;

    StatementPtr Prepare(const char* text);
    void RequireOpen() const;
    bool RunQuietly(const char* sql);
    void StepTransaction(sqlite3_stmt* statement);
    // Finalizes the statements before the connection (SQLite refuses otherwise).
    void Release();

    // Declared first so that it is destroyed after the statements.
    SqliteConnectionPtr connection_;          // null while closed
    bool isOpen_ = false;                     // set once the connection is open
    CStr path_;                               // file of the last Open
    std::vector<CStr> texts_;                 // SQL text per statement id; empty for gaps
    std::vector<StatementPtr> statements_;    // compiled handle per id; null until compiled
    StatementPtr begin_, commit_, rollback_;  // the transaction statements; null while closed
};
