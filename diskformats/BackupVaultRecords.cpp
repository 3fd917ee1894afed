#include "diskformats/BackupVaultRecords.h"

#include "foundation/KDException.h"

bool BackupDatabaseInfo::CanMerge(const BackupDatabaseInfo& other) const {
    return backupId == other.backupId && vaultGUID.Compare(other.vaultGUID) == 0;
}

void BackupDatabaseInfo::MergeWith(const BackupDatabaseInfo& other) {
    if (!CanMerge(other)) KD_THROW_MSG(xAssertFailed, "CanMerge(other)");
    totalSize += other.totalSize;
    ++partCount;
}
