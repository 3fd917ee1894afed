#include "blockbackup/BlockBackupManager.h"

#include "backup/RestoreFileList.h"
#include "foundation/KDException.h"

BlockBackupManager::BlockBackupManager(std::shared_ptr<KDClock> clock)
    : clock_(clock ? std::move(clock) : KDClock::System()), lastActivity_(clock_->WallTime()) {}

void BlockBackupManager::OpenBackup(KelvorDiskBase* disk, const char* guid, OpenBackupMode mode) {
    if (disk == nullptr) KD_THROW_MSG(xAssertFailed, "kelvorDisk != NULL");
    if (guid == nullptr || *guid == '\0') KD_THROW_MSG(xAssertFailed, "guid != NULL");
    disk_ = disk;
    guid_ = guid;
    Touch();
    if (mode == obmCreate) {
        // A failed opening is what the bucket manager's tick clears away.
        openProgress_ = kOpenFailed;
        KD_THROW_MSG(xNotImplemented, "Creating a backup vault is not available");
    }
    openProgress_ = 100;
}

int64_t BlockBackupManager::GetIdleTime() { return int64_t(clock_->WallTime()) - lastActivity_; }

void BlockBackupManager::Touch() { lastActivity_ = clock_->WallTime(); }

int BlockBackupManager::QueueGarbageCollectionOperation(std::unique_ptr<BackupJobConfigList> /*jobs*/) { return 0; }

int BlockBackupManager::QueueOptimizationOperation(std::unique_ptr<BackupJobConfigList> /*jobs*/) { return 0; }

int BlockBackupManager::QueueCleanupChunkValidationOperation(const char* /*guid*/) { return 0; }

int BlockBackupManager::QueueRestoreOperation(std::unique_ptr<RestoreFileList> /*list*/) { return 0; }

void BlockBackupManager::CheckVaultOwnership(bool /*takeOver*/) {
    if (disk_ == nullptr) KD_THROW_MSG(xMissingBackupVault, "The backup vault is not open");
}
