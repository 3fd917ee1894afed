#pragma once
// OperationType: the kinds of storage work an online disk, the write-behind
// queue, the manager's tasks and the block backup engine run. The value
// travels as an int (reports, logs, queued rows), so the numbers are fixed.
//
// operationNames[type] holds the short name (element name in operation
// reports, word in debug lines) and the display text. Thread safety: constant.

#include <cstdint>

enum OperationType : int32_t {
    CopyFile = 0,
    Write = 1,
    DeleteFile = 2,
    DeleteDir = 3,
    CreateDir = 4,
    Read = 5,
    GetDirectoryListing = 6,
    CopyDir = 7,
    SetAttr = 8,
    ChkDsk = 9,
    ArchiveCleanup = 10,
    WriteCache = 11,
    StartUpdate = 12,
    WriteUpdate = 13,
    MoveFile = 14,
    MoveDir = 15,
    None = 16,
    BackupSearch = 17,
    Backup = 18,
    BackupCleanup = 19,
    Restore = 20,
    DeleteBucket = 21,
    UpgradeBucket = 22,
    DownloadBackupDB = 23,
    DecompressBackupDB = 24,
    UploadBackupDB = 25,
    CompressBackupDB = 26,
    SyncFiles = 27,
    DeleteVault = 28,
    BlockBackup = 29,
    BlockBackupUpload = 30,
    VerifyDB = 31,
    BackupOptimization = 32,
    CleanupChunkValidate = 33,
};

// Number of rows of operationNames.
constexpr int32_t OperationTypeCount = 34;

struct OperationName {
    const char* shortName;    // element name and debug word
    const char* displayText;  // what the front end shows
};

extern const OperationName operationNames[OperationTypeCount];

// The row of a type; a value outside the table (read from a peer or an old
// row) answers "None" rather than reading past the end.
const OperationName& GetOperationName(int32_t type);
