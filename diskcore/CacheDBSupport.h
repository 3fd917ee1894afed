#pragma once
// What the files of CacheDB share. One file per table: CacheDBEntriesRead.cpp
// and CacheDBEntriesWrite.cpp (cacheentries), CacheDBListings.cpp
// (direntries), CacheDBKeyValues.cpp (keyvalues), CacheDBQueue.cpp
// (queuedoperations); CacheDB.cpp holds the set-up, the statement texts,
// failures, recovery and transactions. Not a public interface.

#include <vector>

#include "diskcore/CacheDB.h"
#include "diskcore/SqlStatement.h"
#include "foundation/CStr.h"
#include "foundation/KDException.h"

// Statement ids of CacheDB's statements. 0-2 are the transaction texts; 12
// is registered but unused.
enum CacheDBStatement : int {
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

// The bounds of the paths below directory: [directory + "/", directory + "0").
struct SubtreeRange {
    explicit SubtreeRange(const char* directory) : low(directory), high(directory) {
        low += "/";
        high += "0";
    }
    CStr low;   // inclusive
    CStr high;  // exclusive
};

// Binds text as its exact bytes (NULs included).
inline void BindText(SqlStatement& s, const char* name, const CStr& text) {
    s.BindBlob(name, text.GetString(), static_cast<int>(text.GetLength()));
}

// One operation's hold of the database lock. The outermost hold of a thread
// rebuilds a damaged database (after every statement of the operation has
// been reset) and, once the lock is dropped, reports displaced rows.
class CacheDB::Hold {
public:
    // 128 "xDatabaseCantOpen" when the database is not open.
    explicit Hold(CacheDB& db);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    CacheDB& db_;  // the database whose lock is held
};

// The transaction templates CacheDB.h declares, here for every file of CacheDB.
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
