/*
 * Holds the names of the operation types in a table indexed by the enum value, with
 * GetOperationName as the bounds-checked way in. Rows match by position alone, so a new type needs
 * its enum value, its row at the same place and a higher OperationTypeCount together.
 */
#include "diskcore/OperationType.h"

// A row too many fails to compile, but a missing one leaves null names at the end of the table.
const OperationName operationNames[OperationTypeCount] = {
    {"CopyFile", "Copy"},
    {"Write", "Upload"},
    {"DeleteFile", "Delete File"},
    {"DeleteDir", "Delete Directory"},
    {"CreateDir", "Create Directory"},
    {"Read", "Read"},
    {"GetDirectoryListing", "Listing directory contents"},
    {"CopyDir", "Copy Directory"},
    {"SetAttr", "Set Attributes"},
    {"ChkDsk", "Checking data consistency"},
    {"ArchiveCleanup", "Archive Cleanup"},
    {"WriteCache", "Cache Write"},
    {"StartUpdate", "Start Update"},
    {"WriteUpdate", "Update Upload"},
    {"MoveFile", "Move"},
    {"MoveDir", "Move Directory"},
    {"None", "None"},
    {"BackupSearch", "Backup Search"},
    {"Backup", "Backup"},
    {"BackupCleanup", "Backup Cleanup"},
    {"Restore", "Restore"},
    {"DeleteBucket", "Delete Online Disk"},
    {"UpgradeBucket", "Upgrade Online Disk"},
    {"DownloadBackupDB", "Downloading backup database"},
    {"DecompressBackupDB", "Decompressing backup database"},
    {"UploadBackupDB", "Uploading backup database"},
    {"CompressBackupDB", "Compressing backup database"},
    {"SyncFiles", "Sync"},
    {"DeleteVault", "Deleting backup vault"},
    {"BlockBackup", "Running backup job"},
    {"BlockBackupUpload", "Backup Upload"},
    {"VerifyDB", "Verifying backup database"},
    {"BackupOptimization", "Optimizing backup vault"},
    {"CleanupChunkValidate", "Validating Backup Vault Chunks"},
};

// Type 18 gives the "Backup" row, while -1 and 34 both give row 16.
const OperationName& GetOperationName(int32_t type) {
    if (type < 0 || type >= OperationTypeCount) return operationNames[None];
    return operationNames[type];
}
