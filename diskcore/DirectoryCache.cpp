/*
 * Answers look-ups and applies edits to directory listings kept as rows of a CacheDB. Both take
 * the directory's lock and then go through UpdateCachedDirectoryListing, which checks or fetches
 * the listing and yields the row's id to work on. Edits change the stored rows and end in
 * MarkDirty, which leaves the writing to a later flush. Code that rewrites a whole row reads it
 * again under the database lock first, so that a change made meanwhile is not lost. Init has to
 * come first, as provider and database are null until then.
 */
#include "diskcore/DirectoryCache.h"

#include "diskcore/CacheEntryPtr.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/IDirectoryProvider.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorHashFunctions.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// Lets a fetched list be freed through DeleteDirectoryList on each way out, including an exception
// while it is being stored.
struct ListDeleter {
    void operator()(DirectoryList* list) const { DeleteDirectoryList(list); }
};
using DirectoryListPtr = std::unique_ptr<DirectoryList, ListDeleter>;

// 3 and 0 become 5, 60 stays, and -1 stays because it means off.
int RaisedInterval(int seconds) {
    return seconds != -1 && seconds < DirectoryCache::MinimumInterval ? DirectoryCache::MinimumInterval : seconds;
}

}  // namespace

DirectoryCache::DirectoryCache(std::shared_ptr<KDClock> clock, KelvorOnlineCheck* onlineCheck)
    : AsyncThread("DirectoryCache"),
      clock_(std::move(clock)),
      onlineCheck_(onlineCheck ? onlineCheck : &KelvorOnlineCheck::Instance()),
      activityId_(static_cast<int>(KDException::AllocateExceptionActivityID())),
      directoryLocks_(UIntHash, UIntCompare),
      publishLocks_(UIntHash, UIntCompare) {}

// The thread has to end before the members it uses are destroyed. No last flush is started here;
// that is left to Shutdown.
DirectoryCache::~DirectoryCache() { ShutdownAndWait(); }

void DirectoryCache::Init(IDirectoryProvider* provider, CacheDB* cacheDB, int checkInterval, int flushInterval) {
    provider_ = provider;
    cacheDB_ = cacheDB;
    SetCacheCheckInterval(checkInterval, flushInterval);
    // Started last, since the new thread may use the provider, the database and the intervals at
    // once.
    StartAsyncThread();
    initialised_ = true;
}

void DirectoryCache::SetCacheCheckInterval(int checkInterval, int flushInterval) {
    checkInterval_ = RaisedInterval(checkInterval);
    flushInterval_ = RaisedInterval(flushInterval);
}

void DirectoryCache::Shutdown() {
    if (!initialised_) return;
    // The thread is stopped first, so the final pass runs on the caller's thread with no loop pass
    // beside it. A second call returns at the test above.
    ShutdownAndWait();
    if (flushInterval_ != -1) FlushDirtyDirectories();
    initialised_ = false;
}

// Only rows of the directory type go; cached files in the same database stay.
void DirectoryCache::ClearDirectoryCache() { cacheDB_->RemoveCacheEntriesByType(CacheEntryTypeDirectory); }

void DirectoryCache::ExpireDirectoryCache() { cacheDB_->ExpireCacheEntriesByType(CacheEntryTypeDirectory); }

int64_t DirectoryCache::UpdateCachedDirectoryListing(const char* path, DirectoryList** fresh) {
    if (fresh) *fresh = nullptr;
    CacheEntryPtr row = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntry(path));
    // A cached file at this path is not a listing; storing one displaces it.
    if (row && row->type != CacheEntryTypeDirectory) row.reset();
    if (row && row->Expired(checkInterval_.load(), Now())) {
        CStr etag(row->etag);
        // A changed directory loses its row and is fetched again below. An unchanged one only gets
        // a new check time, so the check interval starts over without a new listing being loaded.
        if (provider_->CheckPathModified(path, true, etag, nullptr)) {
            cacheDB_->RemoveCacheEntry(row->cacheid);
            row.reset();
        } else {
            cacheDB_->UpdateEntryCheckTime(row->cacheid, Now());
        }
    }
    if (row) return row->cacheid;

    CStr etag;
    bool dirty = false;
    DirectoryListPtr list(provider_->GetNetworkDirectoryListing(path, etag, dirty));
    // The directory does not exist. Nothing is stored for it, so the next look-up asks the
    // provider again.
    if (!list) return 0;
    const int64_t cacheid = cacheDB_->AddDirectoryList(path, etag.GetString(), list.get());
    // The provider reports through dirty that the listing still has to be written; the mark needs
    // the id, so the row is stored first.
    if (dirty) MarkDirty(cacheid, path);
    // Ownership passes to the caller only when it asked for the list; otherwise the list is freed
    // on return.
    if (fresh) *fresh = list.release();
    return cacheid;
}

DirectoryList* DirectoryCache::GetCachedDirectoryListing(const char* path) {
    AutoDirectoryLock lock(directoryLocks_, lockPool_, path);
    try {
        DirectoryList* fresh = nullptr;
        const int64_t cacheid = UpdateCachedDirectoryListing(path, &fresh);
        if (cacheid == 0) return nullptr;
        // A list that was just fetched is handed out as it is, which spares reading it back from
        // the database.
        if (fresh) return fresh;
        return cacheDB_->GetDatabaseDirectoryListing(cacheid, path);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

DirectoryEntry* DirectoryCache::GetCachedDirectoryEntry(const char* path, const char* filename) {
    AutoDirectoryLock lock(directoryLocks_, lockPool_, path);
    try {
        // No list is requested, because the single entry is read from the database even after a
        // fetch.
        const int64_t cacheid = UpdateCachedDirectoryListing(path, nullptr);
        if (cacheid == 0) return nullptr;
        return cacheDB_->GetDatabaseDirectoryEntry(cacheid, filename, path);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void DirectoryCache::AddNewDirectory(const char* path, const char* etag) {
    AutoDirectoryLock lock(directoryLocks_, lockPool_, path);
    cacheDB_->AddDirectoryList(path, etag, nullptr);
}

void DirectoryCache::DeleteCachedDirectory(const char* path) {
    AutoDirectoryLock lock(directoryLocks_, lockPool_, path);
    CacheEntryPtr row = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntry(path));
    // A cached file copy at this path is the file cache's to remove.
    if (row && row->type == CacheEntryTypeDirectory) cacheDB_->RemoveCacheEntry(row->cacheid);
}

void DirectoryCache::DeleteCachedDirectoryAndSubdirectories(const char* path) {
    AutoDirectoryLock lock(directoryLocks_, lockPool_, path);
    // Takes the same directory's lock a second time, which works only because these locks are
    // recursive.
    DeleteCachedDirectory(path);
    // Limited to listings: cached files below the path keep their rows.
    CacheEntryListPtr below =
        OwnCacheEntryList(cacheDB_, cacheDB_->GetCacheEntriesUnderPath(path, CacheEntryTypeDirectory));
    if (!below) return;
    for (CacheEntry* row : below->Walk()) cacheDB_->RemoveCacheEntry(row->cacheid);
}

void DirectoryCache::UpdateCachedDirectoryEtag(const char* path, const char* etag) {
    // No directory lock: the database lock keeps the row's other columns
    // (the dirty flag above all) from being written back stale.
    KAutoMutex dbLock(cacheDB_);
    CacheEntryPtr row = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntry(path));
    if (!row) return;
    // A null etag empties the stored one here, whereas ClearDirtyFlag keeps the old one.
    row->etag = etag ? etag : "";
    row->lastcheck = Now();
    cacheDB_->UpdateCacheEntry(row.get());
}

// Members are built in the order the class declares them, so the publish lock is taken first and
// released last. Swapping the declarations would reverse the lock order and could deadlock with a
// flush.
DirectoryCache::DirectoryHold::DirectoryHold(DirectoryCache& cache, const char* path)
    : publish_(cache.publishLocks_, cache.publishPool_, path),
      directory_(cache.directoryLocks_, cache.lockPool_, path) {}

std::unique_ptr<DirectoryCache::DirectoryHold> DirectoryCache::LockDirectory(const char* path) {
    return std::make_unique<DirectoryHold>(*this, path);
}

void DirectoryCache::MarkDirty(int64_t cacheid, const char* path) {
    // Under the database lock, as a flush settling the row checks the watch
    // and clears dirty under it: it sees the mark or comes before it.
    KAutoMutex dbLock(cacheDB_);
    flushWatch_.NoteChange(path);
    cacheDB_->MarkCacheEntryDirty(cacheid, true);
}

void DirectoryCache::ClearDirtyFlag(const char* path, bool touchCheckTime, const char* etag) {
    KAutoMutex dbLock(cacheDB_);
    CacheEntryPtr row = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntry(path));
    // A row that is already clean is left alone entirely: neither its etag nor its check time
    // changes.
    if (!row || !row->dirty) return;
    row->dirty = false;
    if (etag) row->etag = etag;
    if (touchCheckTime) row->lastcheck = Now();
    cacheDB_->UpdateCacheEntry(row.get());
}

void DirectoryCache::ModifyCachedDirectoryEntry(const char* path, const DirectoryEntry* entry, const char* removeName) {
    AutoDirectoryLock lock(directoryLocks_, lockPool_, path);
    try {
        const int64_t cacheid = UpdateCachedDirectoryListing(path, nullptr);
        if (cacheid == 0) return;
        // The addition comes before the removal, so one call can replace an old name by a new one.
        // If both arguments name the same entry, it ends up removed.
        if (entry) cacheDB_->AddUpdateDirectoryEntry(cacheid, entry);
        if (removeName) cacheDB_->RemoveDirectoryEntry(cacheid, removeName);
        MarkDirty(cacheid, path);

        CStr parent, name;
        // A path that cannot be split has no parent to update, and the edit is then complete.
        if (!SplitPath(path, parent, name)) return;
        // The parent's listing may be checked or fetched from the provider here, as it need not be
        // cached yet. If the parent does not exist, the edit above still stands.
        const int64_t parentId = UpdateCachedDirectoryListing(parent.GetString(), nullptr);
        if (parentId == 0) return;
        cacheDB_->UpdateDirectoryEntryModifiedTime(parentId, name.GetString(), Now());
        MarkDirty(parentId, parent.GetString());
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void DirectoryCache::RenamePath(const char* oldPath, const char* newPath, const char* etag) {
    AutoDirectoryLock lock(directoryLocks_, lockPool_, oldPath);
    CacheEntryPtr row = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntry(oldPath));
    if (row && row->type == CacheEntryTypeDirectory) {
        // Moving the row displaces whatever stood at newPath (a cached file
        // goes with its local file).
        cacheDB_->UpdateCacheEntryPath(oldPath, newPath);
        KAutoMutex dbLock(cacheDB_);
        // Read again by id because the row now has another path. Writing back the copy taken
        // before the move would put oldPath into it again. The result is null if the row has gone
        // in the meantime.
        CacheEntryPtr moved = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntryByID(row->cacheid));
        if (moved) {
            moved->etag = etag ? etag : "";
            moved->lastcheck = Now();
            cacheDB_->UpdateCacheEntry(moved.get());
        }
    }
    row.reset();
    // Runs even when oldPath itself has no listing, since rows below it may still be cached.
    // Renaming /a to /b turns /a/c into /b/c.
    cacheDB_->RenamePath(oldPath, newPath);
}
