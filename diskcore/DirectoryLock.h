#pragma once
// Per-directory locks of the directory cache: one recursive mutex per path
// hash (StringHash(path, 0), so two paths of equal hash share one lock), kept
// in a table of 5 buckets while anyone holds or waits for it.
//
// Thread safety: a bucket's lock is held only while a record is found,
// created or released, never while waiting for a directory's mutex.
// Lock order: directory lock before the file cache's size lock and the
// database lock; never taken while holding either. The directory cache keeps
// its publish locks in a second table of the same kind, each taken before any
// directory lock (DirectoryCache.h).

#include <cstdint>

#include "foundation/KFastMutex.h"
#include "foundation/KelvorHash.h"
#include "foundation/KelvorLAS.h"
#include "foundation/KelvorListLinks.h"

struct _DirectoryLock : KelvorListLinks<_DirectoryLock> {
    uint32_t Key() const { return key; }

    uint32_t key = 0;  // StringHash of the path
    int useCount = 0;  // holders and waiters
    KFastMutex mutex;  // the directory's lock (recursive)
};

using DirectoryLockTable = KelvorHash<_DirectoryLock, uint32_t, uint32_t, 5, KFastMutex>;
using DirectoryLockPool = KelvorLAS<_DirectoryLock, _DirectoryLock, KFastMutex>;

// Holds the lock of one directory for a scope (may wait for it).
class AutoDirectoryLock {
public:
    AutoDirectoryLock(DirectoryLockTable& locks, DirectoryLockPool& pool, const char* path);
    ~AutoDirectoryLock();
    AutoDirectoryLock(const AutoDirectoryLock&) = delete;
    AutoDirectoryLock& operator=(const AutoDirectoryLock&) = delete;

private:
    DirectoryLockTable& locks_;  // where the record lives
    DirectoryLockPool& pool_;    // where it returns when unused
    _DirectoryLock* record_;     // held by this guard
};
