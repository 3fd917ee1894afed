#pragma once
// Scope owners of the pool records a CacheDB hands out: each gives its entry
// or list back to the database (ReleaseCacheEntry, DeleteCacheEntryList) on
// every exit path. The database must outlive them.

#include <memory>

#include "diskcore/CacheDB.h"

struct CacheEntryReleaser {
    CacheDB* db = nullptr;  // the pool owner; not owned
    void operator()(CacheEntry* entry) const { db->ReleaseCacheEntry(entry); }
};

struct CacheEntryListReleaser {
    CacheDB* db = nullptr;  // the pool owner; not owned
    void operator()(CacheEntryList* list) const { db->DeleteCacheEntryList(list); }
};

using CacheEntryPtr = std::unique_ptr<CacheEntry, CacheEntryReleaser>;
using CacheEntryListPtr = std::unique_ptr<CacheEntryList, CacheEntryListReleaser>;

inline CacheEntryPtr OwnCacheEntry(CacheDB* db, CacheEntry* entry) { return CacheEntryPtr(entry, {db}); }
inline CacheEntryListPtr OwnCacheEntryList(CacheDB* db, CacheEntryList* list) { return CacheEntryListPtr(list, {db}); }
