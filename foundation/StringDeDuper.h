#pragma once
// StringDeDuper: interns texts (element and attribute names of one XML
// document), so equal texts share one pointer. The copies live in the arena the
// caller passes; the interner only remembers them.
//
// Ownership: entries come from the interner's own pool; the texts belong to the
// arena, which must outlive every use of the pointers. Thread safety: none (one
// document, one thread at a time). Failures: exhausted arena memory throws
// KDException code 1.

#include "foundation/BlockAllocator.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorHash.h"
#include "foundation/KelvorLAS.h"
#include "foundation/KelvorListLinks.h"

// One interned text; its slot-0 links serve the hash bucket and, while free,
// the pool.
struct _StringDupeEntry : KelvorListLinks<_StringDupeEntry> {
    const char* text = nullptr;  // the interned copy, in the caller's arena
    const char* Key() const { return text; }
};

class StringDeDuper {
public:
    StringDeDuper();
    ~StringDeDuper();
    StringDeDuper(const StringDeDuper&) = delete;
    StringDeDuper& operator=(const StringDeDuper&) = delete;

    // The interned pointer of an equal text (case-sensitive): the stored one
    // when present, else a copy made in `arena`. Null for a null text.
    const char* GetString(const char* text, BlockAllocator& arena);

    // Forgets every text (before the arena that holds them is rewound).
    void Clear();

private:
    KelvorHash<_StringDupeEntry, const char*, const char*, 500, KNullMutex> table;  // by text
    KelvorLAS<_StringDupeEntry, _StringDupeEntry, KNullMutex> pool;                 // entries of the table
};
