// CacheDB: set-up and schema, the statement texts, failures, recovery from a
// damaged file, the lock hold and transactions (the tables: CacheDBSupport.h).
#include "diskcore/CacheDB.h"

#include <fcntl.h>

#include "diskcore/CacheDBSupport.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {

// Shared by the entry queries so that their columns come in one order; a change here must be
// matched where the rows are read. The last column tells whether inline data exists without
// fetching the blob.
#define KD_ENTRY_COLUMNS "cacheid, path, type, lastcheck, etag, size, dirty, data is not null"
#define KD_DIRENTRY_COLUMNS "filename, size, blksize, modtime, isdir, attributes, marker"

// "Below a directory" is the byte range [prefix + "/", prefix + "0"): '0'
// follows '/' and the path column compares bytes (COLLATE BINARY), so the
// range is exactly the paths starting with prefix + "/", whatever the names hold.
const struct {
    // Slot in BaseDB's registry. Statements are found by this id, so the order of the rows in this
    // table does not matter.
    int id;
    const char* text;
} kStatements[] = {
    {kBegin, "BEGIN;"},
    {kCommit, "COMMIT;"},
    {kRollback, "ROLLBACK;"},
    {kSelectByPath, "select " KD_ENTRY_COLUMNS " from cacheentries where path = @path;"},
    {kUpdateCheckTime, "update cacheentries set lastcheck = @lastcheck where cacheid = @cacheid;"},
    {kInsertEntry,
     "insert into cacheentries (path, type, lastcheck, etag, size, dirty) values (@path, @type, @lastcheck, @etag, "
     "@size, @dirty);"},
    {kPutDirEntry,
     "insert or replace into direntries (parentid, filename, size, blksize, modtime, isdir, attributes, marker) "
     "values (@parentid, @filename, @size, @blksize, @modtime, @isdir, @attributes, @marker);"},
    {kSelectIdByPath, "select cacheid from cacheentries where path = @path"},
    {kDeleteEntry, "delete from cacheentries where cacheid = @cacheid;"},
    {kSelectDirEntry,
     "select " KD_DIRENTRY_COLUMNS " from direntries where parentid = @cacheid and filename = @filename;"},
    {kSelectDirListing, "select " KD_DIRENTRY_COLUMNS " from direntries where parentid = @cacheid order by filename;"},
    {kMarkDirty, "update cacheentries set dirty=@dirty where cacheid = @cacheid;"},
    {kUpdateDirEntry,
     "update direntries set size=@size, blksize=@blksize, modtime=@modtime, isdir=@isdir, attributes=@attributes, "
     "marker=@marker where parentid=@cacheid and filename=@filename;"},
    {kUpdateDirEntryTime, "update direntries set modtime=@modtime where parentid=@cacheid and filename=@filename;"},
    {kDeleteDirEntry, "delete from direntries where parentid=@cacheid and filename=@filename;"},
    {kDeleteDirEntries, "delete from direntries where parentid = @cacheid;"},
    {kUpdateEntry,
     "update cacheentries set path = @path, type = @type, lastcheck = @lastcheck, etag = @etag, size = @size, dirty "
     "= @dirty where cacheid = @cacheid;"},
    {kSelectByType, "select " KD_ENTRY_COLUMNS " from cacheentries where type = @type;"},
    {kSumSizeByType, "select sum(size) as size from cacheentries where type = @type;"},
    {kMoveEntry, "update OR REPLACE cacheentries set path = @newpath where path = @oldpath;"},
    // The tail is cut by bytes, so the result is exact for any bytes in the names.
    {kMoveSubtree,
     "update OR REPLACE cacheentries set path = @newpath || CAST(substr(CAST(path AS BLOB), @skip) AS TEXT) "
     "where path >= @low and path < @high;"},
    {kDeleteByType, "delete from cacheentries where type = @type;"},
    {kDeleteAllDirEntries, "delete from direntries;"},
    {kPutKeyValue, "insert or replace into keyvalues (key, value) values (@key, @value);"},
    {kSelectKeyValue, "select value from keyvalues where key = @key;"},
    {kSelectDirtyByType, "select " KD_ENTRY_COLUMNS " from cacheentries where type = @type and dirty=1;"},
    {kSelectQueued,
     "select operationid, optype, path, srcpath, filesize, attributes, attrset from queuedoperations order by "
     "operationid asc;"},
    {kInsertQueued,
     "insert into queuedoperations (optype, path, srcpath, filesize, attributes, attrset) values (@optype, @path, "
     "@srcpath, @filesize, @attributes, @attrset);"},
    {kDeleteQueued, "delete from queuedoperations where operationid=@operationid;"},
    {kExpireByType, "update cacheentries set lastcheck=0 where type = @type;"},
    {kSelectById, "select " KD_ENTRY_COLUMNS " from cacheentries where cacheid = @cacheid;"},
    {kSelectUnderPath,
     "select " KD_ENTRY_COLUMNS " from cacheentries where path >= @low and path < @high and type = @type;"},
    {kUpdateQueuedAttributes,
     "update queuedoperations set attributes=@attributes, attrset=@attrset where operationid=@operationid;"},
    {kSelectMoveTargets,
     "select " KD_ENTRY_COLUMNS " from cacheentries as t where t.path >= @newlow and t.path < @newhigh and exists "
     "(select 1 from cacheentries as s where s.path = @oldprefix || CAST(substr(CAST(t.path AS BLOB), @skip) AS "
     "TEXT));"},
    {kSyncNormal, "PRAGMA synchronous = NORMAL;"},
    {kSyncFull, "PRAGMA synchronous = FULL;"},
    {kInsertInlineData,
     "insert into cacheentries (path, type, lastcheck, etag, size, dirty, data) values (@path, 3, @lastcheck, @etag, "
     "@size, 0, @data);"},
    {kSelectInlineData, "select data from cacheentries where cacheid = @cacheid and data is not null;"},
    {kBindEntry,
     "update cacheentries set path = @path, type = @type, lastcheck = @lastcheck, etag = @etag, size = @size, dirty "
     "= @dirty, data = NULL where cacheid = @cacheid;"},
};

// Run in this order. SQLite cannot change the page size once a file is in WAL mode, so page_size
// comes earlier. With exclusive locking set before WAL is first used, SQLite keeps the log's index
// in its own memory and needs no "-shm" file.
const char* const kPragmas[] = {
    "PRAGMA legacy_file_format = OFF ;", "PRAGMA page_size = 4096 ;", "PRAGMA cache_size = 4000;",
    // The file holds the write-behind queue: a queued write whose call returned
    // must survive a power loss.
    "PRAGMA synchronous = FULL;", "PRAGMA locking_mode = EXCLUSIVE;", "PRAGMA journal_mode = WAL;"};

// Version 1 as first made; version 2 adds cacheentries.data (UpgradeSchema).
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS cacheentries (cacheid integer PRIMARY KEY AUTOINCREMENT, path text not null COLLATE "
    "BINARY, type integer not null, lastcheck integer not null, etag text not null, size integer not null, dirty "
    "boolean not null);"
    "CREATE UNIQUE INDEX IF NOT EXISTS cacheentries_path on cacheentries (path);"
    "CREATE INDEX IF NOT EXISTS cacheentries_cacheid_type on cacheentries (cacheid,type);"
    "CREATE INDEX IF NOT EXISTS cacheentries_dirty on cacheentries (dirty);"
    "CREATE TABLE IF NOT EXISTS direntries (parentid integer not null, filename text not null COLLATE BINARY, size "
    "integer not null, blksize integer not null, modtime integer not null, isdir boolean not null, attributes text, "
    "marker text);"
    "CREATE INDEX IF NOT EXISTS direntries_parentid on direntries (parentid);"
    "CREATE UNIQUE INDEX IF NOT EXISTS direntries_filename on direntries (parentid, filename);"
    "CREATE TABLE IF NOT EXISTS keyvalues (key text not null, value text);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keyvalues_key on keyvalues (key);"
    "CREATE TABLE IF NOT EXISTS queuedoperations (operationid integer PRIMARY KEY AUTOINCREMENT, optype integer not "
    "null, path text, srcpath text, filesize integer, attributes text, attrset boolean);"
    "CREATE INDEX IF NOT EXISTS queuedoperations_operationsid on queuedoperations(operationid);";

// Compared with the file's user_version. Raising it makes UpgradeSchema run on older files, so a
// new version needs its step there.
constexpr int kSchemaVersion = 2;

// Expects primary codes, as GetLastErrorCode delivers them: SQLITE_CORRUPT_VTAB (267) has already
// become SQLITE_CORRUPT (11).
bool IsCorruption(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// A created cache.db is private to its user whatever the umask; an existing
// file is left as it is.
void CreatePrivateFile(const char* path) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    // O_EXCL makes the call fail when the file exists, and that failure is ignored on purpose. A
    // umask can only take bits away from 0600. SQLite accepts the resulting empty file as a new
    // database.
    const int fd = fs.Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) fs.Close(fd);
}

void RemoveDatabaseFiles(const CStr& path) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    // The companions go with the main file, because SQLite could otherwise apply an old log or
    // journal to the new database. Results are not checked, so a missing file is no error.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs.Unlink((path + suffix).GetString());
}

[[noreturn]] void ThrowCorrupt(const char* operationName, int code) {
    KD_THROW(xDatabaseCorrupt,
             "The cache database has been detected as corrupt.  Please restart Kelvor Disk Vantrel to rebuild the "
             "database. (%s, %d)",
             operationName, code);
}

}  // namespace

// Locks first and then checks, so the database cannot be closed by another thread between the
// check and the use. The unlock before the throw is done by hand, as a constructor that throws
// gets no destructor call.
CacheDB::Hold::Hold(CacheDB& db) : db_(db) {
    db_.Lock();
    if (!db_.IsOpen()) {
        db_.Unlock();
        KD_THROW_MSG(xDatabaseCantOpen, "The cache database is not open");
    }
    // Counts nested holds of the thread that owns the lock; the destructor uses it to find the
    // outermost one.
    ++db_.depth_;
}

CacheDB::Hold::~Hold() {
    // An inner hold only gives back its own lock level. Recovery finalizes all statements, which
    // an outer hold may still be using, so it waits for the outermost: with two nested holds
    // depth_ goes 2, 1, 0 and the work below runs at 0.
    if (--db_.depth_ > 0) {
        db_.Unlock();
        return;
    }
    // Done with the lock still held, so no other thread sees the database between closing and
    // rebuilding.
    if (db_.corrupt_) db_.RecoverFromCorruption();
    if (db_.displaced_.empty()) {
        db_.Unlock();
        return;
    }
    std::vector<CacheEntry*> report;
    // List and handler are taken under the lock and used after it is released. The handler can
    // then be slow or call back into this object without blocking other threads, and entries
    // displaced meanwhile go to a fresh list.
    report.swap(db_.displaced_);
    const DisplacedEntryHandler handler = db_.displacedHandler_;
    db_.Unlock();
    for (CacheEntry* entry : report) {
        if (handler) {
            try {
                handler(*entry);
            } catch (const KDException& e) {
                // Exceptions end here: one leaving a destructor would terminate the program. The
                // entry is released below whether or not the handler succeeded.
                if (kelvorDebugLevel.load() > 2) PrintException(etError, e, "Error removing displaced cache file");
            } catch (...) {
                if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Error removing displaced cache file");
            }
        }
        db_.ReleaseCacheEntry(entry);
    }
}

CacheDB::CacheDB(std::shared_ptr<KDClock> clock) : clock_(std::move(clock)) {
    // A null clock means the system clock, so clock_ need not be tested where it is used.
    if (!clock_) clock_ = KDClock::System();
}

CacheDB::~CacheDB() {
    Close();
    // Entries still waiting are released without calling the handler. BaseDB's destructor calls
    // Close again and finds nothing to do.
    for (CacheEntry* entry : displaced_) ReleaseCacheEntry(entry);
}

void CacheDB::SetDisplacedEntryHandler(DisplacedEntryHandler handler) {
    KAutoMutex lock(this);
    displacedHandler_ = std::move(handler);
}

// --- set-up

void CacheDB::Open(const char* path) {
    KAutoMutex lock(this);
    // Skipped when already open; BaseDB::Open then throws its assertion and the open database is
    // left alone.
    if (!IsOpen()) CreatePrivateFile(path);
    // Cleared so that a set flag in the handler below comes from this attempt. The hooks set it
    // while the connection still exists.
    corrupt_ = false;
    int code = 0;
    try {
        BaseDB::Open(path);
        return;
    } catch (const KDException& e) {
        // Failures other than damage, such as a missing directory, are passed on and the files are
        // kept.
        if (!corrupt_) KD_RETHROW(e);
        code = corruptCode_;
    }
    // The file is damaged: start over with an empty one.
    corrupt_ = false;
    if (kelvorDebugLevel.load() > 1) ExternDebugPrint("Cache database %s is corrupt (%d); rebuilding it", path, code);
    RemoveDatabaseFiles(CStr(path));
    CreatePrivateFile(path);
    // By now the failed attempt has closed its connection, so the files could be replaced. If this
    // second open fails, its own exception goes to the caller.
    BaseDB::Open(path);
    // The call throws even after a successful rebuild, so the caller learns that the old contents
    // are gone. The object is then open on an empty database, and IsOpen answers true.
    ThrowCorrupt("Open", code);
}

void CacheDB::SetDatabasePragmas() {
    // Each one on its own and unchecked, as a failing pragma changes nothing
    // the schema step would not report anyway.
    for (const char* pragma : kPragmas) sqlite3_exec(Connection(), pragma, nullptr, nullptr, nullptr);
    // Commits may skip their sync only where a lost commit is lost whole and
    // in order (a write-ahead log); a rollback journal keeps every sync.
    walMode_ = false;
    sqlite3_stmt* mode = nullptr;
    if (sqlite3_prepare_v2(Connection(), "PRAGMA journal_mode;", -1, &mode, nullptr) == SQLITE_OK &&
        sqlite3_step(mode) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(mode, 0);
        // Compared before the statement is finalized, since the column text lives no longer than
        // that.
        walMode_ = text && sqlite3_stricmp(reinterpret_cast<const char*>(text), "wal") == 0;
    }
    sqlite3_finalize(mode);
}

void CacheDB::CreateDatabaseTables() {
    try {
        // Each statement says IF NOT EXISTS, so running the schema at every open leaves existing
        // tables as they are.
        Exec(kSchema);
        UpgradeSchema();
    } catch (const KDException& e) {
        // Must come before the rethrow: BaseDB::Open closes the connection next, and
        // GetLastErrorCode would then answer SQLITE_MISUSE instead of the real code.
        NoteSetUpFailure();
        KD_RETHROW(e);
    }
}

namespace {

// The first column of the first row of sql as an integer; 0 when none.
int64_t QueryInteger(sqlite3* connection, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    int64_t value = 0;
    // A failed query also gives 0, so callers cannot tell it from a stored zero. Finalizing is
    // done on every path and accepts null.
    if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

}  // namespace

void CacheDB::UpgradeSchema() {
    sqlite3* connection = Connection();
    // A new file reports 0 and goes on; a file at 2 or above is left untouched.
    if (QueryInteger(connection, "PRAGMA user_version;") >= kSchemaVersion) return;
    // The column may already be there when an older build set the version
    // back; column and version change together or not at all.
    const bool hasData =
        QueryInteger(connection, "select count(*) from pragma_table_info('cacheentries') where name = 'data';") > 0;
    // Sent as text because BeginTransaction needs a compiled statement, and those are compiled
    // only after this hook.
    Exec("BEGIN;");
    try {
        if (!hasData) Exec("ALTER TABLE cacheentries ADD COLUMN data blob;");
        Exec(CStr::FormatStatic("PRAGMA user_version = %d;", kSchemaVersion).GetString());
        Exec("COMMIT;");
    } catch (const KDException& e) {
        // Ends the transaction left open by the failed step; its own failure is ignored so that
        // the first error is the one reported.
        sqlite3_exec(connection, "ROLLBACK;", nullptr, nullptr, nullptr);
        KD_RETHROW(e);
    }
}

void CacheDB::RegisterSQLStatements() {
    // The connection is already open, so each text is compiled here. The inline data statements
    // name the data column, which is why UpgradeSchema must have run before.
    for (const auto& statement : kStatements) RegisterSQL(statement.id, statement.text);
}

void CacheDB::NoteSetUpFailure() noexcept {
    // Read while the failed call is still the connection's latest, since a later call may
    // overwrite the code.
    const int code = GetLastErrorCode();
    if (IsCorruption(code)) {
        corrupt_ = true;
        corruptCode_ = code;
    }
}

// Runs from the destructor of the outermost Hold, with the lock held, and so must not throw. If
// the rebuild fails with a KDException the database stays closed, and the next Hold throws
// xDatabaseCantOpen.
void CacheDB::RecoverFromCorruption() noexcept {
    corrupt_ = false;
    // A copy, because BaseDB::Open assigns path_ while still reading the path it was given.
    const CStr path = GetPath();
    if (kelvorDebugLevel.load() > 1) ExternDebugPrint("Cache database %s is corrupt; rebuilding it", path);
    try {
        // Closed before the files go, so no connection lives on beside a
        // stale write-ahead log.
        Close();
        RemoveDatabaseFiles(path);
        CreatePrivateFile(path);
        // The base version is called so that a second failure ends in the handlers below;
        // CacheDB::Open would start another rebuild and throw even when it worked.
        BaseDB::Open(path);
    } catch (const KDException& e) {
        if (kelvorDebugLevel.load() > 1) PrintException(etError, e, "Failed to rebuild the cache database");
    } catch (...) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrint("Failed to rebuild the cache database");
    }
}

// --- failures

void CacheDB::ThrowForLastError(const char* operationName) {
    // Sorts the connection's latest error into three exceptions: damage, cannot open, or any other
    // failure with code and message. It throws on every path, so the callers below need no return
    // after it.
    const int code = GetLastErrorCode();
    if (IsCorruption(code)) {
        // Only noted here, as the caller may still be using statements; the outermost Hold
        // rebuilds the file when it ends.
        corrupt_ = true;
        corruptCode_ = code;
        ThrowCorrupt(operationName, code);
    }
    if (code == SQLITE_CANTOPEN) KD_THROW_MSG(xDatabaseCantOpen, operationName);
    KD_THROW(xDatabaseFailure, "%s DB error (%d): %s", operationName, code, GetLastErrorMsg());
}

int CacheDB::StepWithErrorHandling(SqlStatement& statement, const char* operationName) {
    try {
        return statement.Step();
    } catch (const KDException&) {
        ThrowForLastError(operationName);
    }
}

void CacheDB::Begin(const char* operationName) {
    // BeginTransaction also throws when the database is closed, so this is meant to be called
    // under a Hold, which checks that first.
    try {
        BeginTransaction();
    } catch (const KDException&) {
        ThrowForLastError(operationName);
    }
}

void CacheDB::Commit(const char* operationName) {
    // No rollback is made here after a failed commit; the exception simply leaves.
    try {
        CommitTransaction();
    } catch (const KDException&) {
        ThrowForLastError(operationName);
    }
}
