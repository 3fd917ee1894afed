#pragma once
// RestoreStreamSource: the stored stream of one entry handed to the file
// snapshot layer (IRestoreCallback) over the restore operation's read
// position (BackupOperationRestore), or over a cursor of its own for an entry
// written on a writer thread. The stream's layout is
// BackupFileStream.h's: an optional head ([length][platform], then bulk
// metadata up to the data offset), then the file data.
//
// Ownership: the operation, the cursor and the file are the caller's and
// outlive it. Thread safety: one thread at a time (the cursor's).
// Failures: 37 from ReadFileData once the operation is cancelled; block
// reads pass on the chunk manager's failures (162 for a block that does not
// match its stored MD5).

#include <cstdint>

#include "backup/IRestoreCallback.h"

class ActiveFile;
class BackupOperation;
class BackupOperationRestore;
class RestoreCursor;

class RestoreStreamSource : public IRestoreCallback {
public:
    // Over the operation's own cursor.
    RestoreStreamSource(BackupOperationRestore& op, const ActiveFile& file);
    // Over cursor; op only tells a cancel.
    RestoreStreamSource(const BackupOperation& op, RestoreCursor& cursor, const ActiveFile& file)
        : op_(op), cursor_(cursor), file_(file) {}

    void QueryBulkMetadata(PlatformVersion& platform, int64_t& length) override;
    int ReadBulkMetadata(char* buffer, int capacity) override;
    void QueryFileData(int64_t& length) override;
    int ReadFileData(char* buffer, int capacity) override;
    CStr ReadKVMetadata(const char* key) override;

private:
    const BackupOperation& op_;  // its cancel flag
    RestoreCursor& cursor_;      // the read position
    const ActiveFile& file_;     // the entry's row
};

// The key/value attributes of a stored entry alone (a folder's times, set
// after its contents): no bulk metadata, no data.
class StoredAttributes : public IRestoreCallback {
public:
    explicit StoredAttributes(const CStr& kvMetadata) : kv_(kvMetadata) {}

    void QueryBulkMetadata(PlatformVersion& platform, int64_t& length) override;
    int ReadBulkMetadata(char*, int) override { return 0; }
    void QueryFileData(int64_t& length) override { length = 0; }
    int ReadFileData(char*, int) override { return 0; }
    CStr ReadKVMetadata(const char* key) override;

private:
    CStr kv_;  // key, NUL, value, NUL pairs
};
