#include "diskcore/BaseDB.h"

#include "diskcore/SqlStatement.h"
#include "diskcore/SqliteUnicodeLike.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {
bool Tracing() { return kelvorDebugLevel.load() > 4; }
}  // namespace

// Close calls none of the virtual hooks, so it can run here after the subclass part is already
// destroyed.
BaseDB::~BaseDB() { Close(); }

void BaseDB::Open(const char* path) {
    if (Tracing()) ExternDebugPrint("Opening Local Database: %s", path);
    // Held until the hooks are done; the hooks may call Exec, which takes the same recursive lock
    // again.
    KAutoMutex lock(this);
    if (isOpen_) KD_THROW_MSG(xAssertFailed, "!isOpen");
    path_ = path;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | ExtraOpenFlags(), nullptr);
    connection_.reset(db);  // SQLite hands out a handle even when the open fails
    if (rc != SQLITE_OK) {
        // The message is copied before the reset because its text belongs to the connection.
        // SQLite leaves db null when it cannot allocate a handle, and then the text comes from the
        // code alone.
        const CStr message(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        connection_.reset();
        KD_THROW(xDatabaseFailure, "Failed to open database file %s: %s (%d)", path, message, rc);
    }
    // Set before the hooks run, since Exec and CompileStatement refuse to work on a closed object,
    // and Close in the handler below would do nothing.
    isOpen_ = true;
    try {
        if (const int likeRc = RegisterUnicodeLike(db); likeRc != SQLITE_OK)
            KD_THROW(xDatabaseFailure, "Failed to open database file %s: %s (%d)", path, sqlite3_errmsg(db), likeRc);
        // The order matters: RegisterSQL compiles at once while a connection exists, and preparing
        // a statement fails if its table is missing, so the tables come before the texts.
        SetDatabasePragmas();
        CreateDatabaseTables();
        RegisterSQLStatements();
        CompileSQLStatements();
    } catch (const KDException& e) {
        Close();
        KD_RETHROW(e);
    }
}

void BaseDB::Close() {
    if (!isOpen_) {
        if (Tracing()) ExternDebugPrint("Attempted to close a non-open database -- nothing done.");
        return;
    }
    if (Tracing()) ExternDebugPrint("Closing Local Database");
    KAutoMutex lock(this);
    // Checkpoints a write-ahead log so none stays beside the file; the
    // subclass's pragmas choose the mode again at the next open.
    RunQuietly("PRAGMA journal_mode = DELETE;");
    isOpen_ = false;
    Release();
}

// Clearing the vectors finalizes their statements, so handles borrowed through GetStatement are
// dead after this.
void BaseDB::Release() {
    statements_.clear();
    texts_.clear();
    begin_.reset();
    commit_.reset();
    rollback_.reset();
    connection_.reset();
}

void BaseDB::RegisterSQL(int id, const char* text) {
    if (id < 0) KD_THROW_MSG(xAssertFailed, "\"Invalid statement index\"");
    // Ids may arrive in any order. Id 5 in a registry of 3 grows it to 6 and leaves slots 3 and 4
    // empty, which CompileStatement skips.
    if (static_cast<size_t>(id) >= texts_.size()) texts_.resize(id + 1);
    texts_[id] = text;
    if (connection_) CompileStatement(id);
}

BaseDB::StatementPtr BaseDB::Prepare(const char* text) {
    sqlite3_stmt* s = nullptr;
    const int rc = sqlite3_prepare_v2(connection_.get(), text, -1, &s, nullptr);
    // Wrapped before the result is checked, so the handle has an owner on both paths; it is null
    // after a failure.
    StatementPtr statement(s);
    if (rc != SQLITE_OK)
        KD_THROW(xDatabaseFailure, "Error preparing statement: %s (%s)", sqlite3_errmsg(connection_.get()), text);
    return statement;
}

void BaseDB::CompileStatement(int id) {
    if (id < 0 || static_cast<size_t>(id) >= texts_.size() || texts_[id].IsEmpty()) return;
    RequireOpen();
    if (statements_.size() < texts_.size()) statements_.resize(texts_.size());
    // Compiling an id again replaces its old handle, so a pointer fetched earlier must not be used
    // afterwards.
    statements_[id] = Prepare(texts_[id].GetString());
}

void BaseDB::CompileSQLStatements() {
    RequireOpen();
    for (size_t id = 0; id < texts_.size(); ++id) CompileStatement(static_cast<int>(id));
    begin_ = Prepare("BEGIN;");
    commit_ = Prepare("COMMIT;");
    rollback_ = Prepare("ROLLBACK;");
    if (Tracing())
        ExternDebugPrint("%d SQL Statements compiled into local database", static_cast<int>(texts_.size()) + 3);
}

sqlite3_stmt* BaseDB::GetStatement(int id) const {
    if (id < 0 || static_cast<size_t>(id) >= texts_.size()) KD_THROW_MSG(xAssertFailed, "\"Invalid statement index\"");
    // A text registered while closed has no compiled slot yet; that answers null instead of
    // reading past the end of statements_.
    return static_cast<size_t>(id) < statements_.size() ? statements_[id].get() : nullptr;
}

void BaseDB::RequireOpen() const {
    if (!isOpen_ || !connection_) KD_THROW_MSG(xAssertFailed, "isOpen");
}

void BaseDB::Exec(const char* sql) {
    KAutoMutex lock(this);
    RequireOpen();
    char* error = nullptr;
    const int rc = sqlite3_exec(connection_.get(), sql, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // Copied first, because the text is freed before the throw and the exception needs its
        // own.
        const CStr message(error ? error : sqlite3_errstr(rc));
        sqlite3_free(error);
        KD_THROW(xDatabaseFailure, "SQL Execute failed (%d): %s [%s]", rc, message, sql);
    }
}

char** BaseDB::GetTable(const char* sql, int& rows, int& columns) {
    KAutoMutex lock(this);
    RequireOpen();
    char** table = nullptr;
    char* error = nullptr;
    rows = columns = 0;
    const int rc = sqlite3_get_table(connection_.get(), sql, &table, &rows, &columns, &error);
    if (rc != SQLITE_OK) {
        const CStr message(error ? error : sqlite3_errstr(rc));
        sqlite3_free(error);
        sqlite3_free_table(table);
        rows = columns = 0;
        KD_THROW(xDatabaseFailure, "SQL Get Table failed (%d): %s [%s]", rc, message, sql);
    }
    // rows does not count the heading row: 2 rows of 3 columns give 9 strings, and the first value
    // is at index 3.
    return table;
}

void BaseDB::FreeTable(char** table) {
    if (table) sqlite3_free_table(table);
}

void BaseDB::StepTransaction(sqlite3_stmt* statement) {
    // The transaction statements are null while closed; this check throws before a null handle is
    // used.
    RequireOpen();
    try {
        SqlStatement s(statement);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BaseDB::BeginTransaction() {
    KAutoMutex lock(this);
    StepTransaction(begin_.get());
}

void BaseDB::CommitTransaction() {
    KAutoMutex lock(this);
    StepTransaction(commit_.get());
}

void BaseDB::RollbackTransaction() {
    // A closed database still throws here. Only a failing ROLLBACK is swallowed, so it does not
    // replace the error that led to it.
    RequireOpen();
    try {
        SqlStatement s(rollback_.get());
        s.Step();
    } catch (const KDException& e) {
        if (kelvorDebugLevel.load() > 1) PrintException(etError, e, "Rollback failed");
    }
}

// SQLite keeps this value per connection, so hold the lock from the insert until it is read, or
// another thread's insert may change it.
int64_t BaseDB::GetLastInsertedRowID() const { return connection_ ? sqlite3_last_insert_rowid(connection_.get()) : 0; }

int BaseDB::GetChangedRowcount() const { return connection_ ? sqlite3_changes(connection_.get()) : 0; }

// The mask reduces an extended code to its primary one: 266 (SQLITE_IOERR_READ) becomes 10
// (SQLITE_IOERR).
int BaseDB::GetLastErrorCode() const { return connection_ ? sqlite3_errcode(connection_.get()) & 0xff : SQLITE_MISUSE; }

const char* BaseDB::GetLastErrorMsg() const {
    return connection_ ? sqlite3_errmsg(connection_.get()) : "database not open";
}

// Takes no lock: the thread running the statement may hold it, and waiting would delay the
// interrupt until there was nothing left to stop. The connection must stay open during the call.
void BaseDB::Interrupt() {
    if (connection_) sqlite3_interrupt(connection_.get());
}

bool BaseDB::RunQuietly(const char* sql) {
    KAutoMutex lock(this);
    if (!connection_) return false;
    return sqlite3_exec(connection_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool BaseDB::Vacuum() { return isOpen_ && RunQuietly("VACUUM;"); }

bool BaseDB::Analyze() { return isOpen_ && RunQuietly("ANALYZE;"); }

bool BaseDB::Reindex() { return isOpen_ && RunQuietly("REINDEX;"); }

bool BaseDB::IntegrityCheck(bool full) {
    KAutoMutex lock(this);
    if (!isOpen_ || !connection_) return false;
    char** table = nullptr;
    int rows = 0, columns = 0;
    const int rc = sqlite3_get_table(connection_.get(), full ? "PRAGMA integrity_check;" : "PRAGMA quick_check;",
                                     &table, &rows, &columns, nullptr);
    // table[0] is the column heading and table[1] the single value. A damaged file gives other
    // text or more rows, and both count as failure.
    const bool ok = rc == SQLITE_OK && rows == 1 && columns == 1 && table && table[1] && CStr(table[1]) == "ok";
    sqlite3_free_table(table);
    return ok;
}

bool BaseDB::SetJournalMode(int mode) {
    static const char* const kModes[] = {"PRAGMA journal_mode = TRUNCATE;", "PRAGMA journal_mode = DELETE;",
                                         "PRAGMA journal_mode = WAL;"};
    if (mode < 0 || mode > 2) KD_THROW_MSG(xNotImplemented, "");
    return RunQuietly(kModes[mode]);
}
