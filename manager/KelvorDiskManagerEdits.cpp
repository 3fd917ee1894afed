// KelvorDiskManager: edits of the active configuration one piece at a time
// (online disks, backup jobs and vaults, the backup and sync switches). None
// saves the settings file but EnableSync.
#include "backup/SyncManager.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "manager/KelvorDiskManager.h"
#include "service/KelvorDiskManagerEvents.h"

namespace {

// A disk added again later must not trust what it cached before: its caches
// are expired before it stops. A failure is printed; the removal goes on, so
// a disk with a broken cache can still be removed.
void ExpireBeforeRemoval(BucketManager& bucket) {
    if (bucket.GetFormatDisk() == nullptr) return;
    try {
        bucket.ExpireClearCache(ctDirectoryAndFile, false);
    } catch (KDException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "RemoveBucket");
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Unable to expire the caches");
    }
}

}  // namespace

int KelvorDiskManager::AddBucket(std::unique_ptr<BucketConfig> config) {
    if (!config) KD_THROW_MSG(xAssertFailed, "bucketConfig != NULL");
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "NULL != globalConfig");
    BucketConfig* const disk = config.get();
    // Listed for the start; owned here until the disk runs.
    config_->AddBucketConfig(disk);
    if (state_ == msStarted) {
        try {
            KScopeGuard unlist([&] { config_->buckets.Remove(disk); });
            StartBucket(disk, true, true);
            unlist.Dismiss();
        } catch (KDException& e) {
            KD_RETHROW(e);
        }
    }
    (void)config.release();  // the settings list owns it now
    if (events_) events_->OnConfigurationChanged();
    return int(disk->bucketID.value);
}

void KelvorDiskManager::RemoveBucket(int bucketID) { RemoveBucket(bucketID, true); }

void KelvorDiskManager::RemoveBucket(int bucketID, bool notify) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    bool hadSync = false;
    if (BucketManager* bucket = GetBucketByID(bucketID)) {
        hadSync = bucket->GetSyncManager() != nullptr;
        ExpireBeforeRemoval(*bucket);
        ShutdownBucket(bucket);
    } else if (kelvorDebugLevel.load() > 2) {
        ExternDebugPrint("RemoveBucket() failed; bucketID=%d not found among %d online disks.", bucketID,
                         bucketManagers_.Count());
    }
    for (BucketConfig* disk : config_->buckets.Walk()) {
        if (disk->bucketID.value != bucketID) continue;
        // Only once its sync manager stopped: no run holds a database open.
        if (hadSync) SyncManager::DeleteSyncDatabases(disk);
        // A disk whose drive job outlived its drain may still read them.
        if (!lingering_.empty()) {
            auto kept = std::make_unique<GlobalConfig>();
            config_->buckets.Remove(disk);
            kept->buckets.PutRear(disk);
            RetireConfig(std::move(kept));
        } else {
            config_->buckets.Remove(disk);
            delete disk;
        }
        break;
    }
    if (notify && events_) events_->OnConfigurationChanged();
}

int KelvorDiskManager::AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> config) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    BucketManager* bucket = GetBucketByID(bucketID);
    if (bucket == nullptr) KD_THROW_MSG(xAssertFailed, "bucket");
    int backupJobID = 0;
    try {
        backupJobID = bucket->AddBackupJob(std::move(config));
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    if (events_) events_->OnConfigurationChanged();
    return backupJobID;
}

void KelvorDiskManager::RemoveBackupJob(int bucketID, int backupJobID) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    BucketManager* bucket = GetBucketByID(bucketID);
    if (bucket == nullptr) return;
    bucket->RemoveBackupJob(backupJobID);
    if (events_) events_->OnConfigurationChanged();
}

void KelvorDiskManager::CreateBackupVault(int bucketID) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    BucketManager* bucket = GetBucketByID(bucketID);
    if (bucket == nullptr) return;
    bucket->CreateBackupVault();
    if (events_) events_->OnConfigurationChanged();
}

void KelvorDiskManager::EnableAllBackups(bool enable) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    for (BucketManager* bucket : bucketManagers_.Walk()) bucket->EnableAllBackups(enable);
}

bool KelvorDiskManager::IsAllBackupsEnabled() {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    for (BucketManager* bucket : bucketManagers_.Walk())
        if (!bucket->IsAllBackupsEnabled()) return false;
    return true;
}

void KelvorDiskManager::EnableSync(bool enable) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    config_->enableSync.Set(enable);
    SaveConfig(AllowUserInteraction);
    for (BucketConfig* disk : config_->buckets.Walk()) {
        BucketManager* bucket = GetBucketByID(disk->bucketID.value);
        if (bucket == nullptr) continue;
        if (enable)
            bucket->EnableAndResync();
        else
            bucket->DisableSync();
    }
}

bool KelvorDiskManager::IsSyncEnabled() {
    KAutoMutex guard(&lock_);
    return config_ && config_->enableSync.value;
}
