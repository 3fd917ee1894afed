// CacheDB: reading the rows of cacheentries into pool entries.
#include <memory>

#include "diskcore/CacheDB.h"
#include "diskcore/CacheDBSupport.h"
#include "foundation/KDException.h"

// Reads rows of cacheentries into pool entries and hands them out singly, as a list or through a
// callback. The public readers name a statement and bind its parameters; ReadEntry and
// ReadEntryList step it through StepWithErrorHandling and let NewEntryFromRow turn each row into
// an entry. NewEntryFromRow takes columns by position (cacheid, path, type, lastcheck, etag, size,
// dirty, inline flag), so each select used with it must keep that order. ReleaseCacheEntry and
// DeleteCacheEntryList take the entries back.
CacheEntry* CacheDB::NewEntryFromRow(const SqlStatement& row) {
    CacheEntry* entry = pool_.Get();
    entry->next[0] = entry->prev[0] = nullptr;
    entry->cacheid = row.GetInt64Column(0, 0);
    entry->path = row.GetStringColumn(1, "");
    entry->type = static_cast<CacheEntryType>(row.GetIntColumn(2, 0));
    entry->lastcheck = row.GetInt64Column(3, 0);
    entry->etag.Empty();
    const void* etag = row.GetBlobPointer(4, nullptr);
    if (etag) entry->etag.CoreAddChars(static_cast<const char*>(etag), static_cast<unsigned>(row.GetBlobLength(4, 0)));
    entry->size = row.GetInt64Column(5, 0);
    entry->dirty = row.GetIntColumn(6, 0) != 0;
    entry->inlineData = row.GetIntColumn(7, 0) != 0;
    return entry;
}

void CacheDB::ReleaseCacheEntry(CacheEntry* entry) {
    if (entry) pool_.Release(entry);
}

void CacheDB::DeleteCacheEntryList(CacheEntryList* list) {
    if (!list) return;
    while (CacheEntry* entry = list->RemoveFirst()) ReleaseCacheEntry(entry);
    delete list;
}

// Takes no Hold itself: the caller must already have one, as GetCacheEntry does and the writing
// operations do inside their transactions. Rows after the first are not read.
CacheEntry* CacheDB::ReadEntry(int id, const char* operationName, const std::function<void(SqlStatement&)>& bind) {
    SqlStatement s(GetStatement(id));
    bind(s);
    return StepWithErrorHandling(s, operationName) == 1 ? NewEntryFromRow(s) : nullptr;
}

CacheEntryList* CacheDB::ReadEntryList(int id, const char* operationName,
                                       const std::function<void(SqlStatement&)>& bind) {
    Hold hold(*this);
    auto list = std::make_unique<CacheEntryList>();
    try {
        SqlStatement s(GetStatement(id));
        bind(s);
        while (StepWithErrorHandling(s, operationName) == 1) list->PutRear(NewEntryFromRow(s));
    } catch (const KDException& e) {
        // Entries read before the failure go back to the pool. release() gives up the unique_ptr's
        // claim first, so the list is deleted once.
        DeleteCacheEntryList(list.release());
        KD_RETHROW(e);
    }
    // The list is empty here, so the unique_ptr can drop it without any entry to release.
    if (list->Count() == 0) return nullptr;
    return list.release();
}

CacheEntry* CacheDB::GetCacheEntry(const char* path) {
    Hold hold(*this);
    return ReadEntry(kSelectByPath, "GetCacheEntry", [&](SqlStatement& s) { s.Bind("@path", path); });
}

CacheEntry* CacheDB::GetCacheEntryByID(int64_t cacheid) {
    Hold hold(*this);
    return ReadEntry(kSelectById, "GetCacheEntryByID", [&](SqlStatement& s) { s.Bind("@cacheid", cacheid); });
}

CacheEntryList* CacheDB::GetCacheEntriesByType(CacheEntryType type) {
    return ReadEntryList(kSelectByType, "GetEntriesByType",
                         [&](SqlStatement& s) { s.Bind("@type", static_cast<int>(type)); });
}

void CacheDB::GetCacheEntriesByType(CacheEntryType type, bool (*callback)(CacheEntry* entry, void* context),
                                    void* context) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kSelectByType));
    s.Bind("@type", static_cast<int>(type));
    // The entry is handed over before the answer is looked at, so the one that ends the scan
    // belongs to callback too.
    while (StepWithErrorHandling(s, "GetEntriesByType") == 1)
        if (!callback(NewEntryFromRow(s), context)) break;
}

CacheEntryList* CacheDB::GetDirtyCacheEntries(CacheEntryType type) {
    return ReadEntryList(kSelectDirtyByType, "GetEntriesByType",
                         [&](SqlStatement& s) { s.Bind("@type", static_cast<int>(type)); });
}

CacheEntryList* CacheDB::GetCacheEntriesUnderPath(const char* path, CacheEntryType type) {
    // The lambda captures range by reference; that holds because ReadEntryList calls it before
    // returning.
    const SubtreeRange range(path);
    return ReadEntryList(kSelectUnderPath, "GetEntriesByType", [&](SqlStatement& s) {
        BindText(s, "@low", range.low);
        BindText(s, "@high", range.high);
        s.Bind("@type", static_cast<int>(type));
    });
}

int64_t CacheDB::GetTotalSizeByType(CacheEntryType type) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kSumSizeByType));
    s.Bind("@type", static_cast<int>(type));
    return StepWithErrorHandling(s, "GetTotalSizeByType") == 1 ? s.GetInt64Column(0, 0) : 0;
}
