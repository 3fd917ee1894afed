// The flush pass and the flush thread of the directory cache.
#include "diskcore/CacheEntryPtr.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/IDirectoryProvider.h"
#include "foundation/KDebugLog.h"
#include "foundation/KServiceHooks.h"
#include "network/KelvorOnlineCheck.h"

void DirectoryCache::FlushDirtyDirectories() { RunFlushPass(false); }

bool DirectoryCache::FlushOne(int64_t cacheid, const CStr& path, KelvorStringArray& flushed, int& failures) {
    try {
        AutoDirectoryLock lock(directoryLocks_, lockPool_, path.GetString());
        CacheEntryPtr row = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntryByID(cacheid));
        // A row renamed since the list was read is flushed under its new path by a later pass.
        if (!row || row->path != path) {
            if (kelvorDebugLevel > 3) ExternDebugPrint("FlushDirtyDirectories: %s no longer in cache", path);
            return true;
        }
        if (!row->dirty) {
            if (kelvorDebugLevel > 3) ExternDebugPrint("FlushDirtyDirectories: %s no longer dirty", path);
            return true;
        }
        CStr etag(row->etag);
        row.reset();
        // Changed on the bucket by someone else: the listing is fetched anew at its next use.
        if (provider_->CheckPathModified(path.GetString(), true, etag, nullptr)) cacheDB_->RemoveCacheEntry(cacheid);
        if (kelvorDebugLevel > 3) ExternDebugPrint("FlushDirtyDirectories: Flushing %s", path);
        provider_->FlushDirtyDirectory(path.GetString(), etag);
        ClearDirtyFlag(path.GetString(), true, etag.GetString());
        flushed.Append(path);
        return true;
    } catch (const KDException& e) {
        ++failures;
        KDException reported(e);
        reported.activityID = activityId_;
        if (kelvorDebugLevel > 2)
            ExternDebugPrintException(etError, reported, "Failed to touch directory file %s (will retry)", path);
        // Offline: the rest would fail the same way; they stay dirty for a later pass.
        return !(e.IsConnectionException() && !onlineCheck_->IsOnlineNow());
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

    // Other machines are told only once the written directories have settled.
    if (cutWaitOnStop)
        clock_->SleepMs(NoticeDelayMs, [this] { return ShutdownRequested(); });
    else
        clock_->SleepMs(NoticeDelayMs);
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
