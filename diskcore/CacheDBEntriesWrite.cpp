// CacheDB: adding, binding, moving and removing the rows of cacheentries.
#include <cstring>
#include <string>

#include "diskcore/CacheDB.h"
#include "diskcore/CacheDBSupport.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

// Adds, binds, moves and removes rows of cacheentries, together with the listing entries and queue
// rows that depend on them. Public operations take a Hold before touching the database and wrap
// work of several statements in a transaction; helpers such as InsertEntry and
// InternalRemoveCacheEntry do neither and rely on their caller for both. Rows pushed out by
// AddDirectoryList, UpdateCacheEntryPath and RenamePath are gathered as candidates, which
// CollectDisplaced sifts, while ReplaceFileEntry and BindQueuedData return the one row they
// displaced.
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
    // Without WAL the commit keeps its sync and the row is added as by AddFile, which takes the
    // recursive database lock a second time.
    if (!walMode_) return AddFile(path, CacheEntryTypeIncoming, lastcheck, "", 0);
    int64_t id = 0;
    {
        // SQLite does not let the synchronous setting change inside a transaction, so it is
        // relaxed before InTransaction and restored after it. The block ends this statement before
        // the transaction begins.
        SqlStatement relax(GetStatement(kSyncNormal));
        StepWithErrorHandling(relax, "AddIncomingFile");
    }
    try {
        InTransaction("AddIncomingFile", [&] {
            id = InsertEntry(path, CacheEntryTypeIncoming, lastcheck, "", 0, "AddIncomingFile Insert CE");
        });
    } catch (const KDException& e) {
        // FULL has to be back before the failure passes on, or later commits would go without
        // their sync. If restoring fails as well, that failure is thrown instead of e.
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
            // The old row is read and kept before it is removed, because its id and type are
            // needed later to decide whether it must be reported.
            candidates.push_back(old);
            // Removed before the insert, so that path never has two rows.
            InternalRemoveCacheEntry(old->cacheid);
        }
        id = InsertEntry(path, CacheEntryTypeDirectory, Now(), etag, 0, "AddDirectoryList Insert CE");
        // Every entry is stored under the new id within the same transaction: a failure at the
        // tenth entry undoes the first nine and brings back the old row with its entries.
        if (list)
            for (DirectoryEntry* entry : list->Walk()) AddUpdateDirectoryEntry(id, entry);
    });
    return id;
}

// Answers 0 when path has no row. Callers use that as "none", which works because SQLite numbers
// new rows from 1.
int64_t CacheDB::GetCacheIDFromPath(const char* path) {
    SqlStatement s(GetStatement(kSelectIdByPath));
    s.Bind("@path", path);
    return StepWithErrorHandling(s, "GetCacheIDFromPath") == 1 ? s.GetInt64Column(0, 0) : 0;
}

// Needs an open transaction, otherwise a failure of the second delete would leave listing entries
// without their row. The type is not checked: for a row without listing entries the second delete
// simply matches nothing.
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
    // Lookup and removal share one hold of the lock, so the id found still belongs to path when it
    // is removed.
    InTransaction("RemoveCacheEntry", [&] {
        if (const int64_t id = GetCacheIDFromPath(path)) InternalRemoveCacheEntry(id);
    });
}

CacheEntry* CacheDB::InternalReplaceFileEntry(const char* path, int64_t cacheid, const char* etag, int64_t size,
                                              CacheEntryType type, int64_t& oldSize) {
    CacheEntry* displaced = nullptr;
    CacheEntry* current = ReadEntry(kSelectByPath, "GetCacheEntry", [&](SqlStatement& s) { s.Bind("@path", path); });
    // With cacheid 12, a path already held by row 12 is only updated in place. If row 7 holds it,
    // row 7 is removed with its entries first, which frees the path for row 12, and is then
    // returned as displaced.
    if (current && current->cacheid == cacheid) {
        ReleaseCacheEntry(current);
    } else if (current) {
        displaced = current;
        InternalRemoveCacheEntry(current->cacheid);
    }
    try {
        {
            // The size must be read before the update below overwrites it. Column 5 is the size,
            // as in NewEntryFromRow.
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
        // The caller's transaction will roll back and the removed row will stand again, so it must
        // not be reported as displaced. The caller has not received the pointer yet, so it is not
        // released twice.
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
        // displaced is set here only if the body finished and the commit failed. The row is then
        // still in the database, so the caller gets no entry and keeps the local file.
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
        // The insert may already have stored an id before the commit failed; 0 tells the caller
        // that no queued row exists.
        operation.operationid = 0;
        KD_RETHROW(e);
    }
    return displaced;
}

int64_t CacheDB::AddQueuedInlineData(const char* key, const void* data, int64_t size, QueuedOperation& operation) {
    // BindBytes takes the length as an int, so this check keeps the cast below exact: 2147483647
    // passes, 2147483648 throws. Null data is accepted only with size 0.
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
            // Must come before InsertQueuedOperation, whose own insert replaces the connection's
            // last inserted row id.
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
    // SQLite gives a null pointer for a blob of length zero, so a row that was found but has no
    // bytes yields an empty string and true. The bytes are copied into data while the statement is
    // still open, as the pointer does not outlive it.
    const void* bytes = s.GetBlobPointer(0, nullptr);
    const int length = s.GetBlobLength(0, 0);
    data.assign(bytes ? static_cast<const char*>(bytes) : "", bytes ? size_t(length) : 0);
    return true;
}

// The row is found by cacheid, so a changed path in the entry moves the row. Unlike
// UpdateCacheEntryPath, this does not look for another row at that path and reports nothing as
// displaced.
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

// A single statement is atomic in SQLite by itself, so no transaction is opened. An id without a
// row changes nothing and is no failure.
void CacheDB::UpdateEntryCheckTime(int64_t cacheid, int64_t time) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kUpdateCheckTime));
    s.Bind("@lastcheck", time);
    s.Bind("@cacheid", cacheid);
    StepWithErrorHandling(s, "UpdateEntryCheckTime");
}

// Asks by id which candidates are really gone, since a candidate may have survived: renaming "/a"
// to "/a/b" can make a row both a target and one that moves on. Survivors are only released.
void CacheDB::CollectDisplaced(std::vector<CacheEntry*>& candidates) {
    size_t kept = 0;
    for (CacheEntry* entry : candidates) {
        SqlStatement s(GetStatement(kSelectById));
        s.Bind("@cacheid", entry->cacheid);
        const bool stillThere = StepWithErrorHandling(s, "GetCacheEntryByID") == 1;
        if (stillThere) {
            ReleaseCacheEntry(entry);
        } else if (entry->type == CacheEntryTypeDirectory) {
            // A row pushed out by a move statement did not pass through InternalRemoveCacheEntry,
            // so its listing entries are deleted here.
            SqlStatement d(GetStatement(kDeleteDirEntries));
            d.Bind("@cacheid", entry->cacheid);
            StepWithErrorHandling(d, "RemoveCacheEntry");
            ReleaseCacheEntry(entry);
        } else {
            // Compacts in place: with 5 (file, gone), 8 (still there) and 9 (listing, gone), only
            // 5 stays, in slot 0. kept never runs ahead of the loop, so no unread candidate is
            // overwritten.
            candidates[kept++] = entry;
        }
    }
    candidates.resize(kept);
}

void CacheDB::UpdateCacheEntryPath(const char* oldpath, const char* newpath) {
    Hold hold(*this);
    DisplacingTransaction("UpdateCacheEntryPath", [&](std::vector<CacheEntry*>& candidates) {
        // With equal paths or no row at oldpath nothing can be displaced, so the row at newpath is
        // not read. Otherwise it must be read before the move, after which its id and type could
        // no longer be looked up.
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
            // Looks in the opposite direction to the move: it takes rows below newpath, strips the
            // new prefix and puts the old one in front, to find those whose place a moving row
            // will take. It has to run before the update, while those rows still exist.
            SqlStatement s(GetStatement(kSelectMoveTargets));
            BindText(s, "@newlow", to.low);
            BindText(s, "@newhigh", to.high);
            BindText(s, "@oldprefix", from.low);
            s.Bind("@skip", static_cast<int64_t>(to.low.GetLength()) + 1);
            while (StepWithErrorHandling(s, "RenamePath") == 1) candidates.push_back(NewEntryFromRow(s));
        }
        SqlStatement s(GetStatement(kMoveSubtree));
        BindText(s, "@newpath", to.low);
        // The position just past the old prefix, counted from 1 as SQL does: a prefix of length 5
        // gives 6. What follows it is kept and put behind the new prefix.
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
        // Listing entries belong to listing rows, and all of those have just gone, so the whole
        // table can be emptied without matching ids. The shared transaction keeps either delete
        // from standing alone.
        if (type == CacheEntryTypeDirectory) {
            SqlStatement s(GetStatement(kDeleteAllDirEntries));
            StepWithErrorHandling(s, "RemoveCacheEntriesByType");
        }
    });
}

// A lastcheck of 0 makes CacheEntry::Expired true for ordinary intervals: with interval 3600 and
// now 1700000000, 0 + 3600 is earlier than now. An interval of -1 still never expires.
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
    // Id and type are copied out before the release, because the pool may give the record to
    // another thread at once.
    const int64_t id = entry->cacheid;
    const bool matches = entry->type == type;
    ReleaseCacheEntry(entry);
    // Runs under the Hold taken above, so the row cannot change its type or path between the check
    // and the update.
    if (matches) UpdateEntryCheckTime(id, 0);
}
