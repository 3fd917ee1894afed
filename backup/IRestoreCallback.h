#pragma once
// The source of one stored entry on restore (FileSnapshotManager::RestoreFile).
// Calls come on the caller's thread. The slot order is fixed.

#include <cstdint>

#include "foundation/CStr.h"
#include "foundation/KPathUtil.h"

class IRestoreCallback {
public:
    virtual ~IRestoreCallback() = default;
    // The platform that wrote the stored bulk metadata and its length in bytes
    // (0 when there is none).
    virtual void QueryBulkMetadata(PlatformVersion& platform, int64_t& length) = 0;
    // The next bulk metadata bytes, at most capacity and never more than remain.
    virtual int ReadBulkMetadata(char* buffer, int capacity) = 0;
    // The length in bytes of the stored file data.
    virtual void QueryFileData(int64_t& length) = 0;
    // The next data bytes, at most capacity; 0 (or less) at the end.
    virtual int ReadFileData(char* buffer, int capacity) = 0;
    // The stored value of a key; empty when the key is absent.
    virtual CStr ReadKVMetadata(const char* key) = 0;
};
