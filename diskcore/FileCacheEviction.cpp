// Size accounting, open counts and eviction of cached copies.
#include <algorithm>

#include "diskcore/CacheEntryPtr.h"
#include "diskcore/FileCache.h"
#include "foundation/KDebugLog.h"

// The best candidates of one scan, in slot order.
struct FileCache::EvictionScan {
    FileCache* cache;                         // asked for open counts
    CacheDB* db;                              // takes back displaced entries
    int64_t need;                             // bytes still to free
    CacheEntry* slots[EvictionCandidates]{};  // held candidates; pool entries
    int count = 0;                            // slots in use

    ~EvictionScan() {
        for (int i = 0; i < count; ++i) db->ReleaseCacheEntry(slots[i]);
    }
};

void FileCache::UpdateCurrentCacheSize(int64_t delta) {
    KAutoMutex sizeLock(this);
    currentCacheSize_ += delta;
}

bool FileCache::WillFitInCache(int64_t bytes) {
    const int64_t max = maxCacheSize_.load();
    if (max <= bytes) return true;
    KAutoMutex sizeLock(this);
    return currentCacheSize_ + bytes <= max;
}

void FileCache::AddOpenFile(int64_t cacheid) {
    OpenCountHold hold(openFiles_, cacheid);
    _OpenFileCount* count = openFiles_.Lookup(cacheid);
    if (!count) {
        count = openFilePool_.Get();
        count->cacheid = cacheid;
        count->count = 0;
        openFiles_.Insert(count);
    }
    ++count->count;
}

void FileCache::ReleaseOpenFile(int64_t cacheid) {
    OpenCountHold hold(openFiles_, cacheid);
    _OpenFileCount* count = openFiles_.Lookup(cacheid);
    if (!count) KD_THROW_MSG(xAssertFailed, "NULL != ofp");
    if (--count->count > 0) return;
    openFiles_.Remove(count);
    openFilePool_.Release(count);
}

int FileCache::GetOpenCount(int64_t cacheid) {
    OpenCountHold hold(openFiles_, cacheid);
    const _OpenFileCount* count = openFiles_.Lookup(cacheid);
    return count ? count->count : 0;
}

bool FileCache::IsOpen(int64_t cacheid) { return GetOpenCount(cacheid) > 0; }

bool FileCache::IsBetterEvictionCandidate(const CacheEntry& a, const CacheEntry& b, int64_t need) {
    // An entry of more than twice the need never displaces one of less.
    if (a.size > 2 * need && b.size < 2 * need) return false;
    if (a.lastcheck != b.lastcheck) return a.lastcheck < b.lastcheck;
    return a.size > b.size;
}

bool FileCache::CollectEvictionCandidate(CacheEntry* entry, void* context) {
    auto* scan = static_cast<EvictionScan*>(context);
    if (entry->size == 0 || scan->cache->IsOpen(entry->cacheid)) {
        scan->db->ReleaseCacheEntry(entry);
        return true;
    }
    if (scan->count < EvictionCandidates) {
        scan->slots[scan->count++] = entry;
        return true;
    }
    CacheEntry* carried = entry;
    for (CacheEntry*& slot : scan->slots)
        if (IsBetterEvictionCandidate(*carried, *slot, scan->need)) std::swap(carried, slot);
    scan->db->ReleaseCacheEntry(carried);
    return true;
}

bool FileCache::EvictUnlessOpen(const CacheEntry& entry) {
    KAutoMutex dbLock(cacheDB_);
    // Handles are opened under the same bucket lock, so a copy that is not
    // open now cannot be opened before its file is gone.
    OpenCountHold hold(openFiles_, entry.cacheid);
    if (openFiles_.Lookup(entry.cacheid)) return false;
    int64_t size = 0;
    if (!TakeRow(entry.cacheid, size)) return false;
    if (kelvorDebugLevel > 3) ExternDebugPrint("FC:CheckCacheSize - Removing %s", entry.path);
    DeleteCachedFile(entry.cacheid, size);
    return true;
}

bool FileCache::EvictionPass(int64_t& need) {
    EvictionScan scan{this, cacheDB_, need};
    cacheDB_->GetCacheEntriesByType(CacheEntryTypeFile, CollectEvictionCandidate, &scan);
    bool freed = false;
    for (int i = 0; i < scan.count && need > 0; ++i) {
        if (!EvictUnlessOpen(*scan.slots[i])) continue;
        need -= scan.slots[i]->size;
        freed = true;
    }
    return freed;
}

void FileCache::CheckCacheSize(int64_t bytes) {
    const int64_t max = maxCacheSize_.load();
    if (max == 0) return;
    KAutoMutex sizeLock(this);
    int64_t need = currentCacheSize_ + bytes - max;
    try {
        // A pass that frees nothing (every candidate opened meanwhile) ends the run.
        while (need > 0 && EvictionPass(need)) {
        }
    } catch (const KDException& e) {
        if (kelvorDebugLevel > 2) ExternDebugPrintException(etError, e, "Error freeing cache space");
    }
}
