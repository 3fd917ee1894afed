/*
 * Passes block backup work on to the bucket manager instead of doing it here. Both starts look up
 * the vault's GUID and hand it over with a fresh copy of the job's settings. Only the full run
 * stores its start time and checks vault ownership first; the search does neither.
 */
#include "blockbackup/BlockBackupJob.h"

#include "backup/DeletedFileList.h"
#include "blockbackup/IBlockBackupBucketManager.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"

BlockBackupJob::BlockBackupJob(KelvorDiskBase* disk, IBlockBackupBucketManager* bucketManager, BackupJobConfig* config,
                               BackupJobEnvironment environment)
    : BackupJobBase(disk, config, std::move(environment)), bucketManager_(bucketManager) {}

// Asks the configuration that owns the job first, then the disk's running one, and gives an empty
// text when neither exists.
CStr BlockBackupJob::VaultGUID() const {
    const BackupJobConfig* config = GetBackupJobConfig();
    const BucketConfig* bucket = config ? config->owner : nullptr;
    if (bucket == nullptr && GetDisk() != nullptr) bucket = GetDisk()->GetRunningConfiguration();
    return bucket ? bucket->blockBackupGUID.Get() : CStr();
}

bool BlockBackupJob::StartThreadedBackup() {
    // Stored before the ownership check, so a refused start also counts as the last backup time.
    StoreLastBackupTime(static_cast<int64_t>(Clock().WallTime()));
    if (bucketManager_ == nullptr || !bucketManager_->CheckBackupVaultOwnership()) return false;
    const CStr guid = VaultGUID();
    // The run owns its copy: a reconfiguration never changes a queued run.
    bucketManager_->StartBlockBackup(guid.GetString(), std::make_unique<BackupJobConfig>(*GetBackupJobConfig(), false));
    return true;
}

bool BlockBackupJob::StartThreadedBackupSearch(BackupJobEvents* events, int notifyParam) {
    if (bucketManager_ == nullptr) return false;
    const CStr guid = VaultGUID();
    bucketManager_->StartBlockBackupSearch(
        guid.GetString(), std::make_unique<BackupJobConfig>(*GetBackupJobConfig(), false), events, notifyParam);
    return true;
}

bool BlockBackupJob::StartThreadedCleanup(std::unique_ptr<DeletedFileList> list) {
    list.reset();
    KD_THROW_MSG(xAssertFailed, "false");
}
