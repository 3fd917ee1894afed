#pragma once
// LockedFileEntry: one object name that some thread of a LockingStorageRequest
// writes or deletes. Kept in the request's lock table while a thread holds or
// waits for it, in the request's pool otherwise (reused without being
// destroyed; Init makes it fresh). shouldDelete and waiters are guarded by the
// owning table's lock; mutex is held for the whole write or delete.

#include <cstdint>

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorListLinks.h"

struct LockedFileEntry : KelvorListLinks<LockedFileEntry> {
    void Init(const char* objectName) {
        name = objectName;
        key = name.GetString();
        shouldDelete = false;
        waiters = 0;
    }
    const char* Key() const { return key; }

    KFastMutex mutex;           // held by the thread that writes or deletes the object
    const char* key = nullptr;  // the text of name: the table's key
    CStr name;                  // the object name
    bool shouldDelete = false;  // a delete arrived while the entry was held
    int32_t waiters = 0;        // threads waiting for mutex
};
