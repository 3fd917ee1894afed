#pragma once

#include "foundation/KFastMutex.h"
#include "foundation/KelvorArrayLAS.h"
#include "foundation/KelvorHash.h"
#include "foundation/KelvorHashFunctions.h"
#include "foundation/KelvorListLinks.h"

// One distinct text of a StringArrayHelper: the caller's pointer (not copied)
// and its number. Slot-0 links serve the index table, and the pool while free.
struct _StringArrayEntry : KelvorListLinks<_StringArrayEntry> {
    const char* Key() const { return text; }

    const char* text = nullptr;  // the pointer passed when the text first arrived
    int number = 0;              // index in the entries array
};

// StringArrayHelper: a string index. Every distinct text gets a dense number in
// first-seen order (0, 1, 2 ...), and the texts are listed back by number, so a
// serialiser can write each record's paths as numbers and each distinct path
// once. Keeps pointers, not copies: the texts must outlive the index. Large (a
// 5000-bucket table): made as a local for one serialisation. One thread.
// Failures: a null text throws KDException (xAssertFailed).
class StringArrayHelper {
public:
    StringArrayHelper();
    StringArrayHelper(const StringArrayHelper&) = delete;
    StringArrayHelper& operator=(const StringArrayHelper&) = delete;

    int GetIndexForString(const char* text);

    int Count() const { return entries.Count(); }
    _StringArrayEntry* GetAt(int number) const { return entries.GetAt(number); }

private:
    KelvorArrayLAS<_StringArrayEntry, KNullMutex> entries;  // entry by number; owns the entries
    KelvorHash<_StringArrayEntry, const char*, const char*, 5000, KNullMutex, 0> table;  // entry by text
};
