#pragma once
// LockingStorageRequest<T>: a storage request T (S3Request, GS3Request, ...)
// whose writes and deletes of one object name never overlap, and where a
// delete that arrives during an upload of the same name wins: the delete is
// sent at once, and again by the writer once its upload has ended (also when
// the upload failed), so the upload cannot bring the object back. Every
// other operation is T's, unlocked.
//
// Thread safety: all threads of a disk share one instance. tableLock guards
// the table, the pool and each entry's flags and is never held during a
// network request; an entry's mutex is held for the whole write or delete
// and taken outside tableLock, so writers waiting for one name never block
// other names. Lock order: an entry's mutex, then tableLock; no thread waits
// for an entry's mutex while it holds tableLock. Writes of one name run one
// after the other; a delete never waits. Failures: T's, passed on with this
// place added.

#include <cstdint>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorHash.h"
#include "foundation/KelvorHashFunctions.h"
#include "foundation/KelvorLAS.h"
#include "foundation/KelvorScopedLock.h"
#include "network/HTTPCallbacks.h"
#include "network/LockedFileEntry.h"

template <class T>
class LockingStorageRequest : public T {
public:
    static constexpr int TableBuckets = 10;
    static constexpr int PoolInitial = 10;
    static constexpr int PoolGrowthPercent = 25;

    LockingStorageRequest() : lockTable(StringHash, StringCompare), entryPool(PoolInitial, PoolGrowthPercent) {}
    ~LockingStorageRequest() override = default;

    int64_t WriteFile(const char* name, int64_t length, HTTPReadCallback readCallback, void* readData,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etag) override {
        EntryHold hold(*this, LockFile(name, false));
        try {
            const int64_t modified =
                T::WriteFile(name, length, readCallback, readData, wantModifiedTime, extraHeaders, etag);
            if (CheckShouldDeleteFlag(hold.entry)) {
                T::DeleteFile(name);
                ClearShouldDeleteFlag(hold.entry);
            }
            return modified;
        } catch (const KDException& e) {
            DeleteAfterFailedWrite(hold.entry, name);
            KD_RETHROW(e);
        }
    }

    void DeleteFile(const char* name) override {
        EntryHold hold(*this, LockFile(name, true));
        T::DeleteFile(name);
        if (hold.entry != nullptr) ClearShouldDeleteFlag(hold.entry);
    }

    // The held entry, or null when forDelete found the name already held.
    LockedFileEntry* LockFile(const char* name, bool forDelete) {
        KelvorScopedLock guard(tableLock);
        LockedFileEntry* entry = lockTable.Lookup(name);
        if (entry == nullptr) {
            entry = entryPool.Get();
            // A pooled entry's mutex is free, so this never waits under
            // tableLock (which would invert the lock order).
            if (!entry->mutex.TryLock()) {
                entryPool.Release(entry);
                KD_THROW_MSG(xAssertFailed, "entry->mutex.TryLock()");
            }
            entry->Init(name);
            lockTable.Insert(entry);
            return entry;
        }
        if (forDelete) {
            entry->shouldDelete = true;
            return nullptr;
        }
        ++entry->waiters;
        tableLock.Unlock();
        entry->mutex.Lock();
        tableLock.Lock();
        --entry->waiters;
        return entry;
    }

    bool CheckShouldDeleteFlag(LockedFileEntry* entry) {
        KelvorScopedLock guard(tableLock);
        return entry->shouldDelete;
    }

    void ClearShouldDeleteFlag(LockedFileEntry* entry) {
        KelvorScopedLock guard(tableLock);
        entry->shouldDelete = false;
    }

    void UnlockFile(LockedFileEntry* entry) {
        KelvorScopedLock guard(tableLock);
        entry->mutex.Unlock();
        if (entry->waiters == 0) {
            lockTable.Remove(entry);
            entryPool.Release(entry);
        }
    }

    // Names held or waited for now, and the pool's counts (tests, diagnostics).
    int64_t LockedCount() const { return lockTable.Count(); }
    int PoolTotal() const { return entryPool.Total(); }
    int PoolFree() const { return entryPool.FreeCount(); }

private:
    // Unlocks its entry (if any) however the operation ends.
    struct EntryHold {
        EntryHold(LockingStorageRequest& owner, LockedFileEntry* held) : request(owner), entry(held) {}
        ~EntryHold() {
            if (entry != nullptr) request.UnlockFile(entry);
        }
        EntryHold(const EntryHold&) = delete;
        EntryHold& operator=(const EntryHold&) = delete;

        LockingStorageRequest& request;  // owner of the table
        LockedFileEntry* entry;          // held entry, or null
    };

    // A write that failed may still have stored the object (the answer was
    // lost, or its ETag did not match): a delete that arrived meanwhile is
    // carried out all the same. The write's failure is what the caller hears.
    void DeleteAfterFailedWrite(LockedFileEntry* entry, const char* name) {
        if (!CheckShouldDeleteFlag(entry)) return;
        try {
            T::DeleteFile(name);
            ClearShouldDeleteFlag(entry);
        } catch (const KDException& e) {
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrintException(etWarning, e, "Delete after a failed upload of %s failed", name);
        }
    }

    KFastMutex tableLock;  // guards lockTable, entryPool, and each entry's shouldDelete and waiters
    KelvorHash<LockedFileEntry, const char*, const char*, TableBuckets, KNullMutex> lockTable;  // held names
    KelvorLAS<LockedFileEntry> entryPool;  // entries not in the table
};
