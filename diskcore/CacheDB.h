#pragma once
// CacheDB: the bookkeeping file "cache.db" of one online disk: which local
// file holds which path's contents (cacheentries), the cached listings entry
// by entry (direntries), a small key/value store (keyvalues) and the
// write-behind queue's rows (queuedoperations). One per disk, for its lifetime.
//
// Ownership: entries and lists handed out come from the database's pool and
// go back through ReleaseCacheEntry / DeleteCacheEntryList (never delete
// them); they must be returned before the CacheDB is destroyed. Directory
// entries and lists returned are new heap objects the caller owns.
//
// Thread safety: every operation runs under the database lock (the BaseDB's
// recursive lock) for its whole run. The entry pool has its own lock, so
// entries may be released from any thread.
// Lock order, outermost first: publish lock and directory lock
// (DirectoryCache), size lock (FileCache), database lock, open-count bucket
// lock (FileCache), entry pool lock. Nothing here waits for a lock that comes
// earlier in that list while holding the database lock; callers keep to the
// same order (never take the size lock, a directory lock or a publish lock
// while holding the database lock).
//
// Failures: SQLite failures throw KDException: 84 "xDatabaseFailure" in
// general, 128 "xDatabaseCantOpen" for SQLite's "cannot open", and 104
// "xDatabaseCorrupt" when the file is damaged (SQLite's "corrupt" or "not a
// database"). On 104 the database has already been rebuilt: the connection
// was closed, cache.db and its -wal and -shm removed, and an empty database
// opened in their place, so the next call works on an empty cache (every
// cached listing and file is fetched anew). An operation that opened a
// transaction rolls it back before its failure passes on.
//
// Paths are bound as parameters, never built into SQL or patterns: the
// "below a directory" operations test an exact byte prefix, so names with
// "*", "?" or "[" match only themselves.
//
// Displaced rows: moving rows onto paths that already have rows
// (UpdateCacheEntryPath, RenamePath) and storing a listing where a cached
// file stood (AddDirectoryList) remove the rows that were in the way. A
// removed listing row takes its entries with it here. A removed row of any
// other type (0, 2 or 3) has a local file that only its owner (FileCache) can
// delete and account for: such rows are reported, after the operation has
// committed, to the handler set with SetDisplacedEntryHandler. The handler
// runs outside the operation's own hold of the database lock, so it may take
// the size lock, as long as the caller did not hold the database lock around
// the call. ReplaceFileEntry instead returns the row it displaced, as its
// caller deletes that file itself; it reports nothing to the handler.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diskcore/BaseDB.h"
#include "diskcore/OperationType.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorLAS.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"

class DirectoryEntry;
class DirectoryList;
class SqlStatement;

// The type column of cacheentries.
enum CacheEntryType : int32_t {
    CacheEntryTypeFile = 0,        // a cached file body
    CacheEntryTypeDirectory = 1,   // a cached directory listing
    CacheEntryTypeIncoming = 2,    // a file still being written, not yet bound to a path
    CacheEntryTypeQueuedData = 3,  // the data of a queued upload (path: a random 32-hex key)
};

// One cacheentries row. Pool records are reused as they are: every reader
// sets every field.
struct CacheEntry : KelvorListLinks<CacheEntry> {
    int64_t cacheid = 0;                       // row id; names the local file "cf-<id>.tmp"
    CStr path;                                 // online path (type 3: the data key)
    CStr etag;                                 // exact bytes; empty when the bucket gave none
    int64_t lastcheck = 0;                     // seconds since 1970 of the last check; 0 = expired
    CacheEntryType type = CacheEntryTypeFile;  // what the row holds
    bool dirty = false;                        // a listing with changes not yet written to the bucket
    int64_t size = 0;                          // bytes of the local file (0 for listings)
    bool inlineData = false;                   // type 3: the bytes are in the row itself, no local file

    // False when interval is -1; else whether lastcheck + interval is earlier than now.
    bool Expired(int64_t interval, int64_t now) const { return interval != -1 && lastcheck + interval < now; }
};

using CacheEntryList = KelvorList<CacheEntry, KNullMutex, 0>;

// One queuedoperations row. The write-behind queue owns these records and the
// pool they come from.
struct QueuedOperation : KelvorListLinks<QueuedOperation> {
    int64_t operationid = 0;    // row id; queue order
    OperationType type = None;  // what to do
    CStr path;                  // target path
    CStr srcpath;               // source path (copy, move) or the data key of a write
    int64_t filesize = 0;       // bytes
    CStr attributes;            // attribute text, exact bytes (NULs included)
    bool attrset = false;       // the attributes are to be set
    bool inProgress = false;    // being executed now; not stored
    bool uploaded = false;      // a write whose data is on the store and leaving the queue; not stored
};

using QueuedOperationList = KelvorList<QueuedOperation, KFastMutex, 0>;
using QueuedOperationPool = KelvorLAS<QueuedOperation, QueuedOperation, KFastMutex>;

class CacheDB : public BaseDB {
public:
    // Told about a row removed because another row took its path (see above).
    // The entry is only valid during the call.
    using DisplacedEntryHandler = std::function<void(const CacheEntry& entry)>;

    // clock gives "now" for check times (seconds since 1970).
    explicit CacheDB(std::shared_ptr<KDClock> clock = KDClock::System());
    ~CacheDB() override;

    // Opens or creates the file (created 0600) and sets it up. A damaged file
    // is replaced by an empty database, which is left open, and 104 is thrown.
    // Another process holding the file: 84 (SQLite's "busy"), file untouched.
    void Open(const char* path) override;

    void SetDisplacedEntryHandler(DisplacedEntryHandler handler);

    // --- cache entries, reading (entries and lists from the pool; null when none)
    CacheEntry* GetCacheEntry(const char* path);
    CacheEntry* GetCacheEntryByID(int64_t cacheid);
    CacheEntryList* GetCacheEntriesByType(CacheEntryType type);
    // Hands each row to callback, which owns the entry from then on; a false
    // answer ends the scan. Runs with the database lock held: the callback
    // must not wait for a thread that needs the database.
    void GetCacheEntriesByType(CacheEntryType type, bool (*callback)(CacheEntry* entry, void* context), void* context);
    CacheEntryList* GetDirtyCacheEntries(CacheEntryType type);
    // Rows of the type anywhere below the directory path (not path itself).
    CacheEntryList* GetCacheEntriesUnderPath(const char* path, CacheEntryType type);
    // Sum of size over the type's rows; 0 when there is none.
    int64_t GetTotalSizeByType(CacheEntryType type);
    // Null is ignored.
    void ReleaseCacheEntry(CacheEntry* entry);
    // Releases every entry and deletes the list; null is ignored.
    void DeleteCacheEntryList(CacheEntryList* list);

    // --- cache entries, writing
    // A new row (dirty 0); a null etag stores an empty one. Returns its cacheid.
    int64_t AddFile(const char* path, CacheEntryType type, int64_t lastcheck, const char* etag, int64_t size);
    // A new incoming row (type 2, etag empty, size 0) whose commit skips the
    // sync where the log allows it: a power loss may drop the row, leaving a
    // local file no row names, which the next start removes. Later durable
    // commits keep it. Returns its cacheid.
    int64_t AddIncomingFile(const char* path, int64_t lastcheck);
    // Replaces whatever row path had by a clean listing checked now, holding
    // the entries of list (may be null), in one transaction. Returns its cacheid.
    int64_t AddDirectoryList(const char* path, const char* etag, const DirectoryList* list);
    // Removes the row and its listing entries; a missing row is no failure.
    void RemoveCacheEntry(int64_t cacheid);
    void RemoveCacheEntry(const char* path);
    // Binds the finished data row cacheid to path (lastcheck now, dirty 0,
    // inline bytes dropped: the row now names its local file).
    // oldSize receives the size row cacheid had before (0 when missing).
    // Returns the row of another cacheid that path had (removed with its
    // entries), for the caller to delete its local file and release; else null.
    CacheEntry* ReplaceFileEntry(const char* path, int64_t cacheid, const char* etag, int64_t size, CacheEntryType type,
                                 int64_t& oldSize);
    // ReplaceFileEntry to key as queued data (type 3, no etag) and the insert
    // of the queued row in one transaction: both are stored or neither
    // (operationid 0 then). Returns the displaced row as ReplaceFileEntry does.
    CacheEntry* BindQueuedData(int64_t cacheid, const char* key, int64_t size, QueuedOperation& operation,
                               int64_t& oldSize);
    // Stores size bytes of data as queued data under key (type 3, the bytes in
    // the row itself, no local file) and inserts the queued row, in one
    // transaction: both are stored or neither (operationid 0 then). A size
    // beyond 2 GiB - 1: 90. Returns the new cacheid.
    int64_t AddQueuedInlineData(const char* key, const void* data, int64_t size, QueuedOperation& operation);
    // The bytes kept in row cacheid; false when it has none (or is gone).
    bool GetInlineData(int64_t cacheid, std::string& data);
    // Writes every column of the entry to its row (inline bytes stay).
    void UpdateCacheEntry(const CacheEntry* entry);  // null is ignored
    void UpdateEntryCheckTime(int64_t cacheid, int64_t time);
    // Moves the row of oldpath to newpath; a row at newpath is displaced.
    void UpdateCacheEntryPath(const char* oldpath, const char* newpath);
    // Moves every row below oldpath (not oldpath's own) below newpath,
    // displacing rows that stood at the new paths.
    void RenamePath(const char* oldpath, const char* newpath);
    void MarkCacheEntryDirty(int64_t cacheid, bool dirty);
    // Every row of the type; for listings also every listing entry.
    void RemoveCacheEntriesByType(CacheEntryType type);
    // Sets lastcheck 0 on every row of the type.
    void ExpireCacheEntriesByType(CacheEntryType type);
    // Sets lastcheck 0 on the path's row when it has that type.
    void ExpireCacheEntryByType(const char* path, CacheEntryType type);

    // --- listing entries
    // A new heap entry with path directoryPath + "/" + filename, or null.
    // A full path of 1024 characters or more: 13 "File path too long: %s/%s".
    DirectoryEntry* GetDatabaseDirectoryEntry(int64_t cacheid, const char* filename, const char* directoryPath);
    // A new list in filename order (byte order), empty when there are no
    // entries. Fails as a whole for one over-long path (13, as above).
    DirectoryList* GetDatabaseDirectoryListing(int64_t cacheid, const char* directoryPath);
    // Keyed by the part of the entry's path after its last '/'.
    void AddUpdateDirectoryEntry(int64_t cacheid, const DirectoryEntry* entry);
    void UpdateDirectoryEntryModifiedTime(int64_t cacheid, const char* filename, int64_t time);
    void RemoveDirectoryEntry(int64_t cacheid, const char* filename);

    // --- key values
    void AddUpdateKeyValue(const char* key, const char* value);
    // False when the key is missing.
    bool GetKeyValue(const char* key, CStr& value);

    // --- queued operations (the write-behind queue)
    // Appends one record per row, from pool, in operationid order.
    void GetQueuedOperations(QueuedOperationList& list, QueuedOperationPool& pool);
    // Inserts the row; the new operationid is returned and stored in operation.
    int64_t AddQueuedOperation(QueuedOperation& operation);
    void DeleteQueuedOperation(int64_t operationid);
    void UpdateQueuedOperationAttributes(int64_t operationid, const CStr& attributes, bool attrset);

protected:
    void RegisterSQLStatements() override;
    void SetDatabasePragmas() override;
    void CreateDatabaseTables() override;
    // Brings an older file to the current version (2: cacheentries.data) in
    // one transaction; nothing is dropped.
    void UpgradeSchema();
    // Every statement runs under the database lock, so SQLite's own mutex
    // would only be taken a second time around each call.
    int ExtraOpenFlags() const override { return SQLITE_OPEN_NOMUTEX; }

    // Steps the statement; a failure becomes 104 (and marks the database for
    // rebuilding), 128 or 84, naming operationName.
    int StepWithErrorHandling(SqlStatement& statement, const char* operationName);

private:
    class Hold;
    friend class Hold;

    // Throws the exception StepWithErrorHandling describes for the
    // connection's last SQLite result.
    [[noreturn]] void ThrowForLastError(const char* operationName);
    void Begin(const char* operationName);
    void Commit(const char* operationName);
    // Runs body in a transaction; any failure rolls it back and passes on.
    template <class F>
    void InTransaction(const char* operationName, F&& body);
    // InTransaction for an operation that may remove rows in its way: body
    // adds the rows it may displace to its candidates; after the commit those
    // that are gone and hold a local file are kept for the handler.
    template <class F>
    void DisplacingTransaction(const char* operationName, F&& body);

    CacheEntry* NewEntryFromRow(const SqlStatement& row);
    // The first row of statement id (bound by bind) as a pool entry, or null.
    CacheEntry* ReadEntry(int id, const char* operationName, const std::function<void(SqlStatement&)>& bind);
    // Every row as pool entries; null when there is none.
    CacheEntryList* ReadEntryList(int id, const char* operationName, const std::function<void(SqlStatement&)>& bind);
    int64_t InsertEntry(const char* path, CacheEntryType type, int64_t lastcheck, const char* etag, int64_t size,
                        const char* operationName);
    // A directory entry built from a direntries row: appended to list, or a
    // new heap entry when list is null. 13 when the full path is too long.
    // pathBuffer is scratch space kept across the rows of one read.
    DirectoryEntry* EntryFromRow(const SqlStatement& row, const char* directoryPath, CStr& pathBuffer,
                                 DirectoryList* list);
    // Neither takes the lock nor opens a transaction.
    int64_t GetCacheIDFromPath(const char* path);
    CacheEntry* InternalReplaceFileEntry(const char* path, int64_t cacheid, const char* etag, int64_t size,
                                         CacheEntryType type, int64_t& oldSize);
    int64_t InsertQueuedOperation(QueuedOperation& operation);
    // Sets synchronous FULL again after a relaxed commit; closes the
    // connection when it cannot.
    void RestoreFullSync();
    void InternalRemoveCacheEntry(int64_t cacheid);
    // Keeps in candidates only the rows that are gone now and hold a local
    // file; gone listing rows lose their entries, the rest are released.
    void CollectDisplaced(std::vector<CacheEntry*>& candidates);
    void RecoverFromCorruption() noexcept;
    // Marks the database for rebuilding when set-up failed on a damaged file.
    void NoteSetUpFailure() noexcept;
    int64_t Now() const { return static_cast<int64_t>(clock_->WallTime()); }

    // The database lock is the base's; it comes after the directory and size
    // locks and before the open-count bucket locks and the pool's lock.
    std::shared_ptr<KDClock> clock_;                              // "now" for check times
    KelvorLAS<CacheEntry, CacheEntry, KFastMutex> pool_{20, 25};  // every entry handed out; its lock is innermost
    // The rest is guarded by the database lock.
    int depth_ = 0;                           // nested operations of the holding thread
    bool corrupt_ = false;                    // a step saw a damaged file; rebuild when depth_ is 0
    int corruptCode_ = 0;                     // SQLite's code for that damage (11 or 26)
    bool walMode_ = false;                    // journal_mode is WAL: a commit may skip its sync
    std::vector<CacheEntry*> displaced_;      // committed displaced rows to report; pool entries
    DisplacedEntryHandler displacedHandler_;  // FileCache's; set once at set-up
};
