#pragma once
// The receiver of one local entry's stream on backup
// (FileSnapshotManager::BackupFile). Calls come on the caller's thread, in
// this order: WriteKVMetadata for every key; then, unless left out,
// StartBulkMetadataBackup and WriteBulkMetadata; then, for a regular file of
// at least one byte, StartFileBackup and WriteFileData. The slot order is
// fixed.

#include <cstdint>

#include "foundation/KPathUtil.h"

class IBackupCallback {
public:
    virtual ~IBackupCallback() = default;
    // Bulk metadata (ACL and extended attribute records) written on platform follows.
    virtual void StartBulkMetadataBackup(PlatformVersion platform) = 0;
    // The next bytes of bulk metadata.
    virtual void WriteBulkMetadata(const char* data, int length) = 0;
    // File data follows.
    virtual void StartFileBackup() = 0;
    // The next data bytes; remaining is the size found at the start minus every
    // byte passed so far, this call's included (negative for a file that grew).
    virtual void WriteFileData(const char* data, int length, int64_t remaining) = 0;
    // One key/value pair of the entry's attributes.
    virtual void WriteKVMetadata(const char* key, const char* value) = 0;
};
