// The flush pass and the flush thread of the directory cache.
#include "diskcore/CacheEntryPtr.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/IDirectoryProvider.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KServiceHooks.h"
#include "network/KelvorOnlineCheck.h"

void DirectoryCache::FlushDirtyDirectories() { RunFlushPass(false); }

bool DirectoryCache::ReadDirtyRow(int64_t cacheid, const CStr& path, CStr& etag) {
    AutoDirectoryLock lock(directoryLocks_, lockPool_, path.GetString());
    CacheEntryPtr row = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntryByID(cacheid));
    // A row renamed since the list was read is flushed under its new path by a later pass.
    if (!row || row->path != path) {
        if (kelvorDebugLevel > 3) ExternDebugPrint("FlushDirtyDirectories: %s no longer in cache", path);
        return false;
    }
    if (!row->dirty) {
        if (kelvorDebugLevel > 3) ExternDebugPrint("FlushDirtyDirectories: %s no longer dirty", path);
        return false;
    }
    etag = row->etag;
    return true;
}

void DirectoryCache::SettleFlushedRow(int64_t cacheid, const CStr& path, const CStr& etag, bool changedElsewhere,
                                      const DirectoryFlushWatch::Watching& watching) {
    AutoDirectoryLock lock(directoryLocks_, lockPool_, path.GetString());
    KAutoMutex dbLock(cacheDB_);
    CacheEntryPtr row = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntryByID(cacheid));
    // Removed, replaced (a new cacheid) or renamed meanwhile: that row's own dirty flag stands.
    if (!row || row->path != path) return;
    // Marked dirty meanwhile: the write may have gone out before that change.
    const bool changedHere = watching.Changed();
    if (changedElsewhere) {
        // The listing is fetched anew at its next use. Kept with its old tag
        // when changed here, so the next pass finds it changed again, writes
        // it and drops it then.
        if (!changedHere) cacheDB_->RemoveCacheEntry(cacheid);
        return;
    }
    if (!row->dirty) return;
    row->etag = etag;
    row->lastcheck = Now();
    row->dirty = changedHere;
    cacheDB_->UpdateCacheEntry(row.get());
}

bool DirectoryCache::FlushOne(int64_t cacheid, const CStr& path, KelvorStringArray& flushed, int& failures) {
    try {
        AutoDirectoryLock publishing(publishLocks_, publishPool_, path.GetString());
        const DirectoryFlushWatch::Watching watching(flushWatch_, path.GetString());
        CStr etag;
        if (!ReadDirtyRow(cacheid, path, etag)) return true;
        // The bucket's calls run without the directory's lock: look-ups and
        // edits go on meanwhile, and a failure leaves the row dirty.
        const bool changedElsewhere = provider_->CheckPathModified(path.GetString(), true, etag, nullptr);
        if (kelvorDebugLevel > 3) ExternDebugPrint("FlushDirtyDirectories: Flushing %s", path);
        provider_->FlushDirtyDirectory(path.GetString(), etag);
        SettleFlushedRow(cacheid, path, etag, changedElsewhere, watching);
        flushed.Append(path);
        return true;
    } catch (const KDException& e) {
        ++failures;
        KDException reported(e);
        reported.activityID = activityId_;
        if (kelvorDebugLevel > 2)
            ExternDebugPrintException(etError, reported, "Failed to touch directory file %s (will retry)", path);
        // Stopped, or unreachable during a stop or offline: the rest would
        // fail the same way. They stay dirty in the database for a later
        // pass, after the next start at the latest.
        if (e.HasNestedException(xOperationAborted)) return false;
        return !(e.IsConnectionException() && (ShutdownRequested() || !onlineCheck_->IsOnlineNow()));
    }
}

void DirectoryCache::RunFlushPass(bool cutWaitOnStop) {
    CacheEntryListPtr rows(nullptr, {cacheDB_});
    try {
        rows = OwnCacheEntryList(cacheDB_, cacheDB_->GetDirtyCacheEntries(CacheEntryTypeDirectory));
    } catch (const KDException& e) {
        if (kelvorDebugLevel > 2) ExternDebugPrintException(etError, e, "Failed to get dirty directory list");
        return;
    }
    if (!rows || rows->Count() == 0) return;

    KelvorStringArray flushed;
    int failures = 0;
    for (CacheEntry* row : rows->Walk())
        if (!FlushOne(row->cacheid, row->path, flushed, failures)) break;

    // Other machines are told only once the written directories have settled;
    // with nothing written there is nothing to settle.
    if (flushed.Count() > 0) {
        if (cutWaitOnStop)
            clock_->SleepMs(NoticeDelayMs, [this] { return ShutdownRequested(); });
        else
            clock_->SleepMs(NoticeDelayMs);
    }
    directoriesFlushedNotifier_.NotifyObservers(flushed);
    if (failures == 0) ExternClearException(activityId_);
}

void DirectoryCache::ExecuteAsyncThread() {
    int64_t lastPassMs = clock_->MonotonicMs();
    while (!ShutdownRequested()) {
        if (!clock_->SleepMs(PollMs, [this] { return ShutdownRequested(); })) break;
        const int interval = flushInterval_.load();
        const int64_t nowMs = clock_->MonotonicMs();
        if (interval == -1 || nowMs - lastPassMs <= int64_t{interval} * 1000) continue;
        if (!onlineCheck_->IsOnline(true, nullptr)) continue;
        lastPassMs = nowMs;
        try {
            RunFlushPass(true);
        } catch (const KDException& e) {
            if (kelvorDebugLevel > 2) ExternDebugPrintException(etError, e, "Directory flush pass failed");
        }
    }
}
