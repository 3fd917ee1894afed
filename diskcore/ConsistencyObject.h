#pragma once
// ConsistencyObject: one answer row of the consistency-check database, a
// pointer (directory or file entry) or a content marker found faulty.
// ConsistencyList: the answers of one question, in the query's order.
//
// Ownership: a list owns its objects; destroying it deletes them.
// Thread safety: none; a list belongs to the check's thread.

#include <cstdint>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"

struct ConsistencyObject : KelvorListLinks<ConsistencyObject> {
    int64_t objectId = 0;      // row id in its table
    CStr objectName;           // the object's name in the bucket
    int64_t createDate = 0;    // the entry's own time, seconds since 1970
    CStr marker;               // the entry's marker (content marker for unlinked content)
    CStr parentMarker;         // marker of the directory holding the entry
    CStr fileName;             // the entry's name; empty only for the root
    bool isDir = false;        // a directory entry
    int64_t fileSize = 0;      // size the entry records
    int64_t storedSize = 0;    // size of the stored content where the question knows it, else fileSize
    int32_t blockSize = 0;     // block size the entry records
    int64_t lastModified = 0;  // latest bucket modification time of the object(s) behind the row; 0 unknown
};

class ConsistencyList : public KelvorList<ConsistencyObject, KNullMutex, 0> {
public:
    ConsistencyList() = default;
    ~ConsistencyList() override { Clear(true); }
};

// Deletes a list with its objects; null is ignored.
void DeleteConsistencyList(ConsistencyList* list);
