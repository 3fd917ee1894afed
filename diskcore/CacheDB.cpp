#include "diskcore/CacheDB.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/SqlStatement.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {

// Statement ids. 0-2 are the transaction texts; 12 is registered but unused.
enum Statement : int {
    kBegin = 0,
    kCommit = 1,
    kRollback = 2,
    kSelectByPath = 3,
    kUpdateCheckTime = 4,
    kInsertEntry = 5,
    kPutDirEntry = 6,
    kSelectIdByPath = 7,
    kDeleteEntry = 8,
    kSelectDirEntry = 9,
    kSelectDirListing = 10,
    kMarkDirty = 11,
    kUpdateDirEntry = 12,
    kUpdateDirEntryTime = 13,
    kDeleteDirEntry = 14,
    kDeleteDirEntries = 15,
    kUpdateEntry = 16,
    kSelectByType = 17,
    kSumSizeByType = 18,
    kMoveEntry = 19,
    kMoveSubtree = 20,
    kDeleteByType = 21,
    kDeleteAllDirEntries = 22,
    kPutKeyValue = 23,
    kSelectKeyValue = 24,
    kSelectDirtyByType = 25,
    kSelectQueued = 26,
    kInsertQueued = 27,
    kDeleteQueued = 28,
    kExpireByType = 29,
    kSelectById = 30,
    kSelectUnderPath = 31,
    kUpdateQueuedAttributes = 32,
    // Rows below the new directory that a subtree move will displace.
    kSelectMoveTargets = 33,
    kSyncNormal = 34,
    kSyncFull = 35,
    kInsertInlineData = 36,
    kSelectInlineData = 37,
    // ReplaceFileEntry's update: a row bound to a local file holds no bytes.
    kBindEntry = 38,
};

#define KD_ENTRY_COLUMNS "cacheid, path, type, lastcheck, etag, size, dirty, data is not null"
#define KD_DIRENTRY_COLUMNS "filename, size, blksize, modtime, isdir, attributes, marker"

// "Below a directory" is the byte range [prefix + "/", prefix + "0"): '0'
// follows '/' and the path column compares bytes (COLLATE BINARY), so the
// range is exactly the paths starting with prefix + "/", whatever the names hold.
const struct {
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

constexpr unsigned kMaxPathLength = 1023;
constexpr int kSchemaVersion = 2;

bool IsCorruption(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

// The bounds of the paths below directory: [directory + "/", directory + "0").
struct SubtreeRange {
    explicit SubtreeRange(const char* directory) : low(directory), high(directory) {
        low += "/";
        high += "0";
    }
    CStr low;   // inclusive
    CStr high;  // exclusive
};

void BindText(SqlStatement& s, const char* name, const CStr& text) {
    s.BindBlob(name, text.GetString(), static_cast<int>(text.GetLength()));
}

// A created cache.db is private to its user whatever the umask; an existing
// file is left as it is.
void CreatePrivateFile(const char* path) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    const int fd = fs.Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) fs.Close(fd);
}

void RemoveDatabaseFiles(const CStr& path) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs.Unlink((path + suffix).GetString());
}

[[noreturn]] void ThrowCorrupt(const char* operationName, int code) {
    KD_THROW(xDatabaseCorrupt,
             "The cache database has been detected as corrupt.  Please restart Kelvor Disk Vantrel to rebuild the "
             "database. (%s, %d)",
             operationName, code);
}

}  // namespace

// One operation's hold of the database lock. The outermost hold of a thread
// rebuilds a damaged database (after every statement of the operation has
// been reset) and, once the lock is dropped, reports displaced rows.
class CacheDB::Hold {
public:
    explicit Hold(CacheDB& db) : db_(db) {
        db_.Lock();
        if (!db_.IsOpen()) {
            db_.Unlock();
            KD_THROW_MSG(xDatabaseCantOpen, "The cache database is not open");
        }
        ++db_.depth_;
    }
    ~Hold() {
        if (--db_.depth_ > 0) {
            db_.Unlock();
            return;
        }
        if (db_.corrupt_) db_.RecoverFromCorruption();
        if (db_.displaced_.empty()) {
            db_.Unlock();
            return;
        }
        std::vector<CacheEntry*> report;
        report.swap(db_.displaced_);
        const DisplacedEntryHandler handler = db_.displacedHandler_;
        db_.Unlock();
        for (CacheEntry* entry : report) {
            if (handler) {
                try {
                    handler(*entry);
                } catch (const KDException& e) {
                    if (kelvorDebugLevel.load() > 2) PrintException(etError, e, "Error removing displaced cache file");
                } catch (...) {
                    if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Error removing displaced cache file");
                }
            }
            db_.ReleaseCacheEntry(entry);
        }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    CacheDB& db_;
};

CacheDB::CacheDB(std::shared_ptr<KDClock> clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = KDClock::System();
}

CacheDB::~CacheDB() {
    Close();
    for (CacheEntry* entry : displaced_) ReleaseCacheEntry(entry);
}

void CacheDB::SetDisplacedEntryHandler(DisplacedEntryHandler handler) {
    KAutoMutex lock(this);
    displacedHandler_ = std::move(handler);
}

// --- set-up

void CacheDB::Open(const char* path) {
    KAutoMutex lock(this);
    if (!IsOpen()) CreatePrivateFile(path);
    corrupt_ = false;
    int code = 0;
    try {
        BaseDB::Open(path);
        return;
    } catch (const KDException& e) {
        if (!corrupt_) KD_RETHROW(e);
        code = corruptCode_;
    }
    // The file is damaged: start over with an empty one.
    corrupt_ = false;
    if (kelvorDebugLevel.load() > 1) ExternDebugPrint("Cache database %s is corrupt (%d); rebuilding it", path, code);
    RemoveDatabaseFiles(CStr(path));
    CreatePrivateFile(path);
    BaseDB::Open(path);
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
        walMode_ = text && sqlite3_stricmp(reinterpret_cast<const char*>(text), "wal") == 0;
    }
    sqlite3_finalize(mode);
}

void CacheDB::CreateDatabaseTables() {
    try {
        Exec(kSchema);
        UpgradeSchema();
    } catch (const KDException& e) {
        NoteSetUpFailure();
        KD_RETHROW(e);
    }
}

namespace {

// The first column of the first row of sql as an integer; 0 when none.
int64_t QueryInteger(sqlite3* connection, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    int64_t value = 0;
    if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

}  // namespace

void CacheDB::UpgradeSchema() {
    sqlite3* connection = Connection();
    if (QueryInteger(connection, "PRAGMA user_version;") >= kSchemaVersion) return;
    // The column may already be there when an older build set the version
    // back; column and version change together or not at all.
    const bool hasData =
        QueryInteger(connection, "select count(*) from pragma_table_info('cacheentries') where name = 'data';") > 0;
    Exec("BEGIN;");
    try {
        if (!hasData) Exec("ALTER TABLE cacheentries ADD COLUMN data blob;");
        Exec(CStr::FormatStatic("PRAGMA user_version = %d;", kSchemaVersion).GetString());
        Exec("COMMIT;");
    } catch (const KDException& e) {
        sqlite3_exec(connection, "ROLLBACK;", nullptr, nullptr, nullptr);
        KD_RETHROW(e);
    }
}

void CacheDB::RegisterSQLStatements() {
    for (const auto& statement : kStatements) RegisterSQL(statement.id, statement.text);
}

void CacheDB::NoteSetUpFailure() noexcept {
    const int code = GetLastErrorCode();
    if (IsCorruption(code)) {
        corrupt_ = true;
        corruptCode_ = code;
    }
}

void CacheDB::RecoverFromCorruption() noexcept {
    corrupt_ = false;
    const CStr path = GetPath();
    if (kelvorDebugLevel.load() > 1) ExternDebugPrint("Cache database %s is corrupt; rebuilding it", path);
    try {
        // Closed before the files go, so no connection lives on beside a
        // stale write-ahead log.
        Close();
        RemoveDatabaseFiles(path);
        CreatePrivateFile(path);
        BaseDB::Open(path);
    } catch (const KDException& e) {
        if (kelvorDebugLevel.load() > 1) PrintException(etError, e, "Failed to rebuild the cache database");
    } catch (...) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrint("Failed to rebuild the cache database");
    }
}

// --- failures

void CacheDB::ThrowForLastError(const char* operationName) {
    const int code = GetLastErrorCode();
    if (IsCorruption(code)) {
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
    try {
        BeginTransaction();
    } catch (const KDException&) {
        ThrowForLastError(operationName);
    }
}

void CacheDB::Commit(const char* operationName) {
    try {
        CommitTransaction();
    } catch (const KDException&) {
        ThrowForLastError(operationName);
    }
}

template <class F>
void CacheDB::InTransaction(const char* operationName, F&& body) {
    Begin(operationName);
    try {
        body();
        Commit(operationName);
    } catch (const KDException& e) {
        RollbackTransaction();
        KD_RETHROW(e);
    } catch (...) {
        RollbackTransaction();
        throw;
    }
}

template <class F>
void CacheDB::DisplacingTransaction(const char* operationName, F&& body) {
    std::vector<CacheEntry*> candidates;
    try {
        InTransaction(operationName, [&] {
            body(candidates);
            CollectDisplaced(candidates);
        });
    } catch (const KDException& e) {
        for (CacheEntry* entry : candidates) ReleaseCacheEntry(entry);
        KD_RETHROW(e);
    }
    displaced_.insert(displaced_.end(), candidates.begin(), candidates.end());
}

// --- entries

CacheEntry* CacheDB::NewEntryFromRow(const SqlStatement& row) {
    CacheEntry* entry = pool_.Get();
    entry->next[0] = entry->prev[0] = nullptr;
    entry->cacheid = row.GetInt64Column(0, 0);
    entry->path = row.GetStringColumn(1, "");
    entry->type = static_cast<CacheEntryType>(row.GetIntColumn(2, 0));
    entry->lastcheck = row.GetInt64Column(3, 0);
    entry->etag.Empty();
    const void* etag = row.GetBlobPointer(4, nullptr);
    if (etag) entry->etag.CoreAddChars(static_cast<const char*>(etag), static_cast<unsigned>(row.GetBlobLength(4, 0)));
    entry->size = row.GetInt64Column(5, 0);
    entry->dirty = row.GetIntColumn(6, 0) != 0;
    entry->inlineData = row.GetIntColumn(7, 0) != 0;
    return entry;
}

void CacheDB::ReleaseCacheEntry(CacheEntry* entry) {
    if (entry) pool_.Release(entry);
}

void CacheDB::DeleteCacheEntryList(CacheEntryList* list) {
    if (!list) return;
    while (CacheEntry* entry = list->RemoveFirst()) ReleaseCacheEntry(entry);
    delete list;
}

CacheEntry* CacheDB::ReadEntry(int id, const char* operationName, const std::function<void(SqlStatement&)>& bind) {
    SqlStatement s(GetStatement(id));
    bind(s);
    return StepWithErrorHandling(s, operationName) == 1 ? NewEntryFromRow(s) : nullptr;
}

CacheEntryList* CacheDB::ReadEntryList(int id, const char* operationName,
                                       const std::function<void(SqlStatement&)>& bind) {
    Hold hold(*this);
    auto list = std::make_unique<CacheEntryList>();
    try {
        SqlStatement s(GetStatement(id));
        bind(s);
        while (StepWithErrorHandling(s, operationName) == 1) list->PutRear(NewEntryFromRow(s));
    } catch (const KDException& e) {
        DeleteCacheEntryList(list.release());
        KD_RETHROW(e);
    }
    if (list->Count() == 0) return nullptr;
    return list.release();
}

CacheEntry* CacheDB::GetCacheEntry(const char* path) {
    Hold hold(*this);
    return ReadEntry(kSelectByPath, "GetCacheEntry", [&](SqlStatement& s) { s.Bind("@path", path); });
}

CacheEntry* CacheDB::GetCacheEntryByID(int64_t cacheid) {
    Hold hold(*this);
    return ReadEntry(kSelectById, "GetCacheEntryByID", [&](SqlStatement& s) { s.Bind("@cacheid", cacheid); });
}

CacheEntryList* CacheDB::GetCacheEntriesByType(CacheEntryType type) {
    return ReadEntryList(kSelectByType, "GetEntriesByType",
                         [&](SqlStatement& s) { s.Bind("@type", static_cast<int>(type)); });
}

void CacheDB::GetCacheEntriesByType(CacheEntryType type, bool (*callback)(CacheEntry* entry, void* context),
                                    void* context) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kSelectByType));
    s.Bind("@type", static_cast<int>(type));
    while (StepWithErrorHandling(s, "GetEntriesByType") == 1)
        if (!callback(NewEntryFromRow(s), context)) break;
}

CacheEntryList* CacheDB::GetDirtyCacheEntries(CacheEntryType type) {
    return ReadEntryList(kSelectDirtyByType, "GetEntriesByType",
                         [&](SqlStatement& s) { s.Bind("@type", static_cast<int>(type)); });
}

CacheEntryList* CacheDB::GetCacheEntriesUnderPath(const char* path, CacheEntryType type) {
    const SubtreeRange range(path);
    return ReadEntryList(kSelectUnderPath, "GetEntriesByType", [&](SqlStatement& s) {
        BindText(s, "@low", range.low);
        BindText(s, "@high", range.high);
        s.Bind("@type", static_cast<int>(type));
    });
}

int64_t CacheDB::GetTotalSizeByType(CacheEntryType type) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kSumSizeByType));
    s.Bind("@type", static_cast<int>(type));
    return StepWithErrorHandling(s, "GetTotalSizeByType") == 1 ? s.GetInt64Column(0, 0) : 0;
}

int64_t CacheDB::InsertEntry(const char* path, CacheEntryType type, int64_t lastcheck, const char* etag, int64_t size,
                             const char* operationName) {
    SqlStatement s(GetStatement(kInsertEntry));
    s.Bind("@path", path);
    s.Bind("@type", static_cast<int>(type));
    s.Bind("@lastcheck", lastcheck);
    s.Bind("@etag", etag ? etag : "");
    s.Bind("@size", size);
    s.Bind("@dirty", 0);
    StepWithErrorHandling(s, operationName);
    return GetLastInsertedRowID();
}

int64_t CacheDB::AddFile(const char* path, CacheEntryType type, int64_t lastcheck, const char* etag, int64_t size) {
    Hold hold(*this);
    int64_t id = 0;
    InTransaction("AddFile", [&] { id = InsertEntry(path, type, lastcheck, etag, size, "AddFile Insert CE"); });
    return id;
}

int64_t CacheDB::AddIncomingFile(const char* path, int64_t lastcheck) {
    Hold hold(*this);
    if (!walMode_) return AddFile(path, CacheEntryTypeIncoming, lastcheck, "", 0);
    int64_t id = 0;
    {
        SqlStatement relax(GetStatement(kSyncNormal));
        StepWithErrorHandling(relax, "AddIncomingFile");
    }
    try {
        InTransaction("AddIncomingFile", [&] {
            id = InsertEntry(path, CacheEntryTypeIncoming, lastcheck, "", 0, "AddIncomingFile Insert CE");
        });
    } catch (const KDException& e) {
        RestoreFullSync();
        KD_RETHROW(e);
    }
    RestoreFullSync();
    return id;
}

void CacheDB::RestoreFullSync() {
    // Every later commit must be durable again; if that cannot be set, the
    // connection is closed rather than left committing without syncs.
    SqlStatement full(GetStatement(kSyncFull));
    try {
        StepWithErrorHandling(full, "RestoreFullSync");
    } catch (const KDException& e) {
        Close();
        KD_RETHROW(e);
    }
}

int64_t CacheDB::AddDirectoryList(const char* path, const char* etag, const DirectoryList* list) {
    Hold hold(*this);
    int64_t id = 0;
    DisplacingTransaction("AddDirectoryList", [&](std::vector<CacheEntry*>& candidates) {
        if (CacheEntry* old =
                ReadEntry(kSelectByPath, "AddDirectoryList", [&](SqlStatement& s) { s.Bind("@path", path); })) {
            candidates.push_back(old);
            InternalRemoveCacheEntry(old->cacheid);
        }
        id = InsertEntry(path, CacheEntryTypeDirectory, Now(), etag, 0, "AddDirectoryList Insert CE");
        if (list)
            for (DirectoryEntry* entry : list->Walk()) AddUpdateDirectoryEntry(id, entry);
    });
    return id;
}

int64_t CacheDB::GetCacheIDFromPath(const char* path) {
    SqlStatement s(GetStatement(kSelectIdByPath));
    s.Bind("@path", path);
    return StepWithErrorHandling(s, "GetCacheIDFromPath") == 1 ? s.GetInt64Column(0, 0) : 0;
}

void CacheDB::InternalRemoveCacheEntry(int64_t cacheid) {
    {
        SqlStatement s(GetStatement(kDeleteEntry));
        s.Bind("@cacheid", cacheid);
        StepWithErrorHandling(s, "RemoveCacheEntry");
    }
    SqlStatement s(GetStatement(kDeleteDirEntries));
    s.Bind("@cacheid", cacheid);
    StepWithErrorHandling(s, "RemoveCacheEntry");
}

void CacheDB::RemoveCacheEntry(int64_t cacheid) {
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("RemoveCacheEntry: cacheID=%ld", static_cast<long>(cacheid));
    Hold hold(*this);
    InTransaction("RemoveCacheEntry", [&] { InternalRemoveCacheEntry(cacheid); });
}

void CacheDB::RemoveCacheEntry(const char* path) {
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("RemoveCacheEntry: %s", path);
    Hold hold(*this);
    InTransaction("RemoveCacheEntry", [&] {
        if (const int64_t id = GetCacheIDFromPath(path)) InternalRemoveCacheEntry(id);
    });
}

CacheEntry* CacheDB::InternalReplaceFileEntry(const char* path, int64_t cacheid, const char* etag, int64_t size,
                                              CacheEntryType type, int64_t& oldSize) {
    CacheEntry* displaced = nullptr;
    CacheEntry* current = ReadEntry(kSelectByPath, "GetCacheEntry", [&](SqlStatement& s) { s.Bind("@path", path); });
    if (current && current->cacheid == cacheid) {
        ReleaseCacheEntry(current);
    } else if (current) {
        displaced = current;
        InternalRemoveCacheEntry(current->cacheid);
    }
    try {
        {
            SqlStatement s(GetStatement(kSelectById));
            s.Bind("@cacheid", cacheid);
            oldSize = StepWithErrorHandling(s, "GetCacheEntryByID") == 1 ? s.GetInt64Column(5, 0) : 0;
        }
        SqlStatement s(GetStatement(kBindEntry));
        s.Bind("@path", path);
        s.Bind("@type", static_cast<int>(type));
        s.Bind("@lastcheck", Now());
        s.Bind("@etag", etag ? etag : "");
        s.Bind("@size", size);
        s.Bind("@dirty", 0);
        s.Bind("@cacheid", cacheid);
        StepWithErrorHandling(s, "ReplaceFileEntry Update CE");
    } catch (const KDException& e) {
        ReleaseCacheEntry(displaced);
        KD_RETHROW(e);
    }
    return displaced;
}

CacheEntry* CacheDB::ReplaceFileEntry(const char* path, int64_t cacheid, const char* etag, int64_t size,
                                      CacheEntryType type, int64_t& oldSize) {
    Hold hold(*this);
    CacheEntry* displaced = nullptr;
    try {
        InTransaction("ReplaceFileEntry",
                      [&] { displaced = InternalReplaceFileEntry(path, cacheid, etag, size, type, oldSize); });
    } catch (const KDException& e) {
        ReleaseCacheEntry(displaced);
        KD_RETHROW(e);
    }
    return displaced;
}

CacheEntry* CacheDB::BindQueuedData(int64_t cacheid, const char* key, int64_t size, QueuedOperation& operation,
                                    int64_t& oldSize) {
    Hold hold(*this);
    CacheEntry* displaced = nullptr;
    try {
        InTransaction("BindQueuedData", [&] {
            displaced = InternalReplaceFileEntry(key, cacheid, "", size, CacheEntryTypeQueuedData, oldSize);
            InsertQueuedOperation(operation);
        });
    } catch (const KDException& e) {
        ReleaseCacheEntry(displaced);
        operation.operationid = 0;
        KD_RETHROW(e);
    }
    return displaced;
}

int64_t CacheDB::AddQueuedInlineData(const char* key, const void* data, int64_t size, QueuedOperation& operation) {
    if (size < 0 || size > INT32_MAX || (size > 0 && !data)) KD_THROW_MSG(xAssertFailed, "inline data size");
    Hold hold(*this);
    int64_t cacheid = 0;
    try {
        InTransaction("AddQueuedInlineData", [&] {
            {
                SqlStatement s(GetStatement(kInsertInlineData));
                s.Bind("@path", key);
                s.Bind("@lastcheck", Now());
                s.Bind("@etag", "");
                s.Bind("@size", size);
                s.BindBytes("@data", data, static_cast<int>(size));
                StepWithErrorHandling(s, "AddQueuedInlineData");
            }
            cacheid = GetLastInsertedRowID();
            InsertQueuedOperation(operation);
        });
    } catch (const KDException& e) {
        operation.operationid = 0;
        KD_RETHROW(e);
    }
    return cacheid;
}

bool CacheDB::GetInlineData(int64_t cacheid, std::string& data) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kSelectInlineData));
    s.Bind("@cacheid", cacheid);
    if (StepWithErrorHandling(s, "GetInlineData") != 1) return false;
    const void* bytes = s.GetBlobPointer(0, nullptr);
    const int length = s.GetBlobLength(0, 0);
    data.assign(bytes ? static_cast<const char*>(bytes) : "", bytes ? size_t(length) : 0);
    return true;
}

void CacheDB::UpdateCacheEntry(const CacheEntry* entry) {
    if (!entry) return;
    Hold hold(*this);
    InTransaction("UpdateCacheEntry", [&] {
        SqlStatement s(GetStatement(kUpdateEntry));
        s.Bind("@path", entry->path.GetString());
        s.Bind("@type", static_cast<int>(entry->type));
        s.Bind("@lastcheck", entry->lastcheck);
        BindText(s, "@etag", entry->etag);
        s.Bind("@size", entry->size);
        s.Bind("@dirty", entry->dirty ? 1 : 0);
        s.Bind("@cacheid", entry->cacheid);
        StepWithErrorHandling(s, "UpdateCacheEntry Update CE");
    });
}

void CacheDB::UpdateEntryCheckTime(int64_t cacheid, int64_t time) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kUpdateCheckTime));
    s.Bind("@lastcheck", time);
    s.Bind("@cacheid", cacheid);
    StepWithErrorHandling(s, "UpdateEntryCheckTime");
}

void CacheDB::CollectDisplaced(std::vector<CacheEntry*>& candidates) {
    size_t kept = 0;
    for (CacheEntry* entry : candidates) {
        SqlStatement s(GetStatement(kSelectById));
        s.Bind("@cacheid", entry->cacheid);
        const bool stillThere = StepWithErrorHandling(s, "GetCacheEntryByID") == 1;
        if (stillThere) {
            ReleaseCacheEntry(entry);
        } else if (entry->type == CacheEntryTypeDirectory) {
            SqlStatement d(GetStatement(kDeleteDirEntries));
            d.Bind("@cacheid", entry->cacheid);
            StepWithErrorHandling(d, "RemoveCacheEntry");
            ReleaseCacheEntry(entry);
        } else {
            candidates[kept++] = entry;
        }
    }
    candidates.resize(kept);
}

void CacheDB::UpdateCacheEntryPath(const char* oldpath, const char* newpath) {
    Hold hold(*this);
    DisplacingTransaction("UpdateCacheEntryPath", [&](std::vector<CacheEntry*>& candidates) {
        if (std::strcmp(oldpath, newpath) != 0 && GetCacheIDFromPath(oldpath) != 0)
            if (CacheEntry* target = ReadEntry(kSelectByPath, "UpdateCacheEntryPath",
                                               [&](SqlStatement& s) { s.Bind("@path", newpath); }))
                candidates.push_back(target);
        SqlStatement s(GetStatement(kMoveEntry));
        s.Bind("@newpath", newpath);
        s.Bind("@oldpath", oldpath);
        StepWithErrorHandling(s, "UpdateCacheEntryPath");
    });
}

void CacheDB::RenamePath(const char* oldpath, const char* newpath) {
    Hold hold(*this);
    const SubtreeRange from(oldpath);
    const SubtreeRange to(newpath);
    DisplacingTransaction("RenamePath", [&](std::vector<CacheEntry*>& candidates) {
        {
            SqlStatement s(GetStatement(kSelectMoveTargets));
            BindText(s, "@newlow", to.low);
            BindText(s, "@newhigh", to.high);
            BindText(s, "@oldprefix", from.low);
            s.Bind("@skip", static_cast<int64_t>(to.low.GetLength()) + 1);
            while (StepWithErrorHandling(s, "RenamePath") == 1) candidates.push_back(NewEntryFromRow(s));
        }
        SqlStatement s(GetStatement(kMoveSubtree));
        BindText(s, "@newpath", to.low);
        s.Bind("@skip", static_cast<int64_t>(from.low.GetLength()) + 1);
        BindText(s, "@low", from.low);
        BindText(s, "@high", from.high);
        StepWithErrorHandling(s, "RenamePath Update CE");
    });
}

void CacheDB::MarkCacheEntryDirty(int64_t cacheid, bool dirty) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kMarkDirty));
    s.Bind("@dirty", dirty ? 1 : 0);
    s.Bind("@cacheid", cacheid);
    StepWithErrorHandling(s, "MarkCacheEntryDirty");
}

void CacheDB::RemoveCacheEntriesByType(CacheEntryType type) {
    Hold hold(*this);
    InTransaction("RemoveCacheEntriesByType", [&] {
        {
            SqlStatement s(GetStatement(kDeleteByType));
            s.Bind("@type", static_cast<int>(type));
            StepWithErrorHandling(s, "RemoveCacheEntriesByType");
        }
        if (type == CacheEntryTypeDirectory) {
            SqlStatement s(GetStatement(kDeleteAllDirEntries));
            StepWithErrorHandling(s, "RemoveCacheEntriesByType");
        }
    });
}

void CacheDB::ExpireCacheEntriesByType(CacheEntryType type) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kExpireByType));
    s.Bind("@type", static_cast<int>(type));
    StepWithErrorHandling(s, "ExpireCacheEntriesByType");
}

void CacheDB::ExpireCacheEntryByType(const char* path, CacheEntryType type) {
    Hold hold(*this);
    CacheEntry* entry = ReadEntry(kSelectByPath, "GetCacheEntry", [&](SqlStatement& s) { s.Bind("@path", path); });
    if (!entry) return;
    const int64_t id = entry->cacheid;
    const bool matches = entry->type == type;
    ReleaseCacheEntry(entry);
    if (matches) UpdateEntryCheckTime(id, 0);
}

// --- listing entries

DirectoryEntry* CacheDB::EntryFromRow(const SqlStatement& row, const char* directoryPath, CStr& pathBuffer,
                                      DirectoryList* list) {
    const char* filename = row.GetStringColumn(0, "");
    const size_t directoryLength = std::strlen(directoryPath);
    const size_t nameLength = std::strlen(filename);
    if (directoryLength + 1 + nameLength > kMaxPathLength)
        KD_THROW(xInvalidFilename, "File path too long: %s/%s", directoryPath, filename);
    // One buffer for every row of a listing: only the name part changes.
    if (pathBuffer.GetLength() != directoryLength + 1) {
        pathBuffer = directoryPath;
        pathBuffer += "/";
    }
    pathBuffer.CoreAddChars(filename, static_cast<unsigned>(nameLength));
    const bool isDirectory = row.GetIntColumn(4, 0) == 1;
    const int64_t size = row.GetInt64Column(1, 0);
    const int64_t modified = row.GetInt64Column(3, 0);
    const int32_t blockSize = row.GetIntColumn(2, 0);
    DirectoryEntry* entry = list ? list->AddEntry(pathBuffer.GetString(), isDirectory, size, modified, blockSize, false)
                                 : new DirectoryEntry(pathBuffer.GetString(), isDirectory, size, modified, blockSize);
    pathBuffer.TruncateAt(static_cast<unsigned>(directoryLength + 1));
    if (const void* attributes = row.GetBlobPointer(5, nullptr))
        entry->attributes.CoreAddChars(static_cast<const char*>(attributes),
                                       static_cast<unsigned>(row.GetBlobLength(5, 0)));
    if (const char* marker = row.GetStringColumn(6, nullptr)) entry->SetMarker(marker);
    return entry;
}

DirectoryEntry* CacheDB::GetDatabaseDirectoryEntry(int64_t cacheid, const char* filename, const char* directoryPath) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kSelectDirEntry));
    s.Bind("@cacheid", cacheid);
    s.Bind("@filename", filename);
    if (StepWithErrorHandling(s, "GetDatabaseDirectoryEntry") != 1) return nullptr;
    CStr path;
    return EntryFromRow(s, directoryPath, path, nullptr);
}

DirectoryList* CacheDB::GetDatabaseDirectoryListing(int64_t cacheid, const char* directoryPath) {
    Hold hold(*this);
    auto list = std::make_unique<DirectoryList>();
    SqlStatement s(GetStatement(kSelectDirListing));
    s.Bind("@cacheid", cacheid);
    CStr path;
    while (StepWithErrorHandling(s, "GetDatabaseDirectoryListing") == 1)
        EntryFromRow(s, directoryPath, path, list.get());
    return list.release();
}

void CacheDB::AddUpdateDirectoryEntry(int64_t cacheid, const DirectoryEntry* entry) {
    if (!entry) return;
    Hold hold(*this);
    const char* path = entry->path ? entry->path : "";
    const char* slash = std::strrchr(path, '/');
    SqlStatement s(GetStatement(kPutDirEntry));
    s.Bind("@parentid", cacheid);
    s.Bind("@filename", slash ? slash + 1 : path);
    s.Bind("@size", entry->size);
    s.Bind("@blksize", static_cast<int>(entry->blockSize));
    s.Bind("@modtime", entry->modifiedTime);
    s.Bind("@isdir", entry->isDirectory ? 1 : 0);
    BindText(s, "@attributes", entry->attributes);
    s.Bind("@marker", entry->marker);
    StepWithErrorHandling(s, "AddUpdateDirectoryEntry");
}

void CacheDB::UpdateDirectoryEntryModifiedTime(int64_t cacheid, const char* filename, int64_t time) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kUpdateDirEntryTime));
    s.Bind("@modtime", time);
    s.Bind("@cacheid", cacheid);
    s.Bind("@filename", filename);
    StepWithErrorHandling(s, "UpdateDirectoryEntryModifiedTime");
}

void CacheDB::RemoveDirectoryEntry(int64_t cacheid, const char* filename) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kDeleteDirEntry));
    s.Bind("@cacheid", cacheid);
    s.Bind("@filename", filename);
    StepWithErrorHandling(s, "RemoveDirectoryEntry");
}

// --- key values

void CacheDB::AddUpdateKeyValue(const char* key, const char* value) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kPutKeyValue));
    s.Bind("@key", key);
    s.Bind("@value", value);
    StepWithErrorHandling(s, "AddUpdateKeyValue");
}

bool CacheDB::GetKeyValue(const char* key, CStr& value) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kSelectKeyValue));
    s.Bind("@key", key);
    if (StepWithErrorHandling(s, "GetKeyValue") != 1) return false;
    value = s.GetStringColumn(0, "");
    return true;
}

// --- queued operations

void CacheDB::GetQueuedOperations(QueuedOperationList& list, QueuedOperationPool& pool) {
    Hold hold(*this);
    std::vector<QueuedOperation*> added;
    try {
        SqlStatement s(GetStatement(kSelectQueued));
        while (StepWithErrorHandling(s, "GetQueuedOperations") == 1) {
            QueuedOperation* op = pool.Get();
            op->next[0] = op->prev[0] = nullptr;
            op->operationid = s.GetInt64Column(0, 0);
            op->type = static_cast<OperationType>(s.GetIntColumn(1, 0));
            op->path = s.GetStringColumn(2, "");
            op->srcpath = s.GetStringColumn(3, "");
            op->filesize = s.GetInt64Column(4, 0);
            op->attributes.Empty();
            if (const void* attributes = s.GetBlobPointer(5, nullptr))
                op->attributes.CoreAddChars(static_cast<const char*>(attributes),
                                            static_cast<unsigned>(s.GetBlobLength(5, 0)));
            op->attrset = s.GetIntColumn(6, 0) != 0;
            op->inProgress = false;
            list.PutRear(op);
            added.push_back(op);
        }
    } catch (const KDException& e) {
        for (QueuedOperation* op : added) {
            list.Remove(op);
            pool.Release(op);
        }
        KD_RETHROW(e);
    }
}

int64_t CacheDB::AddQueuedOperation(QueuedOperation& operation) {
    Hold hold(*this);
    return InsertQueuedOperation(operation);
}

int64_t CacheDB::InsertQueuedOperation(QueuedOperation& operation) {
    SqlStatement s(GetStatement(kInsertQueued));
    s.Bind("@optype", static_cast<int>(operation.type));
    s.Bind("@path", operation.path.GetString());
    s.Bind("@srcpath", operation.srcpath.GetString());
    s.Bind("@filesize", operation.filesize);
    BindText(s, "@attributes", operation.attributes);
    s.Bind("@attrset", operation.attrset ? 1 : 0);
    StepWithErrorHandling(s, "AddQueuedOperation");
    operation.operationid = GetLastInsertedRowID();
    return operation.operationid;
}

void CacheDB::DeleteQueuedOperation(int64_t operationid) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kDeleteQueued));
    s.Bind("@operationid", operationid);
    StepWithErrorHandling(s, "DeleteQueuedOperation");
}

void CacheDB::UpdateQueuedOperationAttributes(int64_t operationid, const CStr& attributes, bool attrset) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kUpdateQueuedAttributes));
    BindText(s, "@attributes", attributes);
    s.Bind("@attrset", attrset ? 1 : 0);
    s.Bind("@operationid", operationid);
    StepWithErrorHandling(s, "UpdateQueuedOperationAttributes");
}
