// Removing, moving, copying and expiring cached copies.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "diskcore/CacheEntryPtr.h"
#include "diskcore/FileCache.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFileFinder.h"

// Removes, renames, duplicates and expires cached copies, and sweeps up files that no row owns.
// Most removals run through RemoveEntryAndFile, where TakeRow deletes the database row and hands
// back its size, then DeleteCachedFile disposes of the file and lowers the running total. The size
// lock is taken before the database lock and is re-entered by nested calls, so new code must keep
// that order.
void FileCache::DeleteCachedFile(int64_t cacheid, int64_t size, const char* renameTo) {
    const CStr local = GetPathForCachedFile(cacheid);
    if (kelvorDebugLevel > 4) ExternDebugPrint("DeleteCachedFile: cacheID=%ld %s", static_cast<long>(cacheid), local);
    FileSystemCalls& fs = FileSystemCalls::Current();
    // A null or empty renameTo means plain deletion.
    const bool move = renameTo && *renameTo;
    const int result = move ? fs.Rename(local.GetString(), renameTo) : fs.Unlink(local.GetString());
    // Saved at once, because the calls below may overwrite errno before the message is built.
    const int err = errno;
    UpdateCurrentCacheSize(-size);
    if (move && result != 0) {
        // The callers that pass renameTo have already removed the row, so a copy left here would
        // have no owner. It is deleted and the caller learns of the loss from the exception.
        fs.Unlink(local.GetString());
        KD_THROW(xFileWriteFailed, "Cache file write failed (%d): %s", err, strerror(err));
    }
}

bool FileCache::TakeRow(int64_t cacheid, int64_t& size) {
    // Atomic against a database operation displacing the same row, whose
    // handler would account for it a second time.
    KAutoMutex dbLock(cacheDB_);
    CacheEntryPtr current = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntryByID(cacheid));
    if (!current) return false;
    // Set only on success, and taken from the row as it stands under the lock.
    size = current->size;
    cacheDB_->RemoveCacheEntry(cacheid);
    return true;
}

void FileCache::RemoveEntryAndFile(int64_t cacheid, const char* renameTo) {
    KAutoMutex sizeLock(this);
    int64_t size = 0;
    // An entry whose row has already gone is skipped, so its size is not subtracted twice.
    if (TakeRow(cacheid, size)) DeleteCachedFile(cacheid, size, renameTo);
}

void FileCache::RemoveCachedFile(const char* path, const char* renameTo) {
    KAutoMutex sizeLock(this);
    CacheEntryPtr entry = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntry(path));
    // Without a row for the path nothing happens, and a requested rename is skipped silently.
    if (entry) RemoveEntryAndFile(entry->cacheid, renameTo);
}

void FileCache::RemoveCachedFilesUnderPath(const char* path) {
    KAutoMutex sizeLock(this);
    CacheEntryListPtr list = OwnCacheEntryList(cacheDB_, cacheDB_->GetCacheEntriesUnderPath(path, CacheEntryTypeFile));
    if (!list) return;
    for (CacheEntry* entry : list->Walk()) RemoveEntryAndFile(entry->cacheid, nullptr);
}

void FileCache::RenameCachedFile(const char* oldPath, const char* newPath) {
    KAutoMutex sizeLock(this);
    // Clears the destination first, even if oldPath turns out to have no row. The moved copy's
    // file stays put, since its name derives from the cache id, not the path.
    RemoveCachedFile(newPath, nullptr);
    cacheDB_->UpdateCacheEntryPath(oldPath, newPath);
}

void FileCache::CopyCachedFile(const char* srcPath, const char* dstPath, const char* etag) {
    CacheEntryPtr source = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntry(srcPath));
    if (!source || source->type == CacheEntryTypeDirectory) return;
    // Copied out before the entry is released on the next line.
    const CStr copyEtag(etag ? CStr(etag) : source->etag);
    source.reset();

    CacheFileHandle in = GetReadHandle(srcPath, false, nullptr);
    if (!in) return;
    // Dropped on a failure: the partial copy is discarded.
    CacheFileHandle out = GetWriteHandle();
    char block[CopyBlockSize];
    int failure = 0;
    for (;;) {
        const size_t n = fread(block, 1, sizeof block, in.File());
        if (n > 0 && fwrite(block, 1, n, out.File()) != n) failure = errno ? errno : EIO;
        // A short read means end of file or a read error, and ferror tells them apart. EIO stands
        // in when errno is 0, so a failure is never mistaken for success.
        if (n < sizeof block || failure) {
            if (!failure && ferror(in.File())) failure = errno ? errno : EIO;
            break;
        }
    }
    in.Close();
    if (failure) {
        out.Close();
        KD_THROW(xFileWriteFailed, "Cache file write failed (%d): %s", failure, strerror(failure));
    }
    out.Keep(dstPath, copyEtag.GetString());
}

void FileCache::ClearFileCache() {
    KAutoMutex sizeLock(this);
    // Held from listing to bulk removal, so no row can slip in between and be wiped while its file
    // stays behind.
    KAutoMutex dbLock(cacheDB_);
    CacheEntryListPtr list = OwnCacheEntryList(cacheDB_, cacheDB_->GetCacheEntriesByType(CacheEntryTypeFile));
    if (list) {
        for (CacheEntry* entry : list->Walk()) DeleteCachedFile(entry->cacheid, entry->size);
    }
    cacheDB_->RemoveCacheEntriesByType(CacheEntryTypeFile);
}

void FileCache::ExpireFileCache() { cacheDB_->ExpireCacheEntriesByType(CacheEntryTypeFile); }

void FileCache::ExpireFileCache(const char* path) { cacheDB_->ExpireCacheEntryByType(path, CacheEntryTypeFile); }

void FileCache::CleanupIncomingFiles() {
    // The try surrounds the whole loop, so the first exception ends the cleanup and leaves the
    // remaining entries in place.
    try {
        KAutoMutex sizeLock(this);
        CacheEntryListPtr list = OwnCacheEntryList(cacheDB_, cacheDB_->GetCacheEntriesByType(CacheEntryTypeIncoming));
        if (!list) return;
        for (CacheEntry* entry : list->Walk()) RemoveEntryAndFile(entry->cacheid, nullptr);
    } catch (const KDException& e) {
        if (kelvorDebugLevel > 2) ExternDebugPrintException(etError, e, "Error cleaning up incoming files");
    }
}

namespace {

// The cache id of a name "cf-<digits>.tmp", or 0.
int64_t CacheIdOfName(const char* name) {
    if (strncmp(name, "cf-", 3) != 0) return 0;
    char* end = nullptr;
    // strtoll reports overflow through errno, which it does not reset on success.
    errno = 0;
    const long long id = strtoll(name + 3, &end, 10);
    // "cf-12.tmp" gives 12, while "cf-12x.tmp" stops at "x.tmp" and "cf-.tmp" has no digits, so
    // both give 0.
    if (errno != 0 || end == name + 3 || strcmp(end, ".tmp") != 0 || id <= 0) return 0;
    return id;
}

}  // namespace

void FileCache::RemoveOrphanFiles() {
    KFileFinder finder;
    for (KFoundFile* found = finder.FindFirst(cacheFolder_.GetString(), "cf-*.tmp", false, true, true); found;
         found = finder.FindNext()) {
        const int64_t id = CacheIdOfName(found->fileName);
        if (id == 0) continue;
        CacheEntryPtr owner = OwnCacheEntry(cacheDB_, cacheDB_->GetCacheEntryByID(id));
        // A directory row has no cached body, so a file bearing its id counts as unowned.
        if (owner && owner->type != CacheEntryTypeDirectory) continue;
        const CStr local = cacheFolder_ + found->fileName;
        if (kelvorDebugLevel > 3) ExternDebugPrint("FileCache: removing unowned cache file %s", local);
        // Unlinked directly, leaving the size total alone, because no file row accounts for these
        // bytes.
        FileSystemCalls::Current().Unlink(local.GetString());
    }
}
