// KelvorDiskManager: edits of the active configuration one piece at a time
// (online disks, backup vaults, sync). None saves the settings file but
// EnableSync.
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "manager/KelvorDiskManager.h"
#include "service/KelvorDiskManagerEvents.h"

int KelvorDiskManager::AddBucket(std::unique_ptr<BucketConfig> config) {
    if (!config) KD_THROW_MSG(xAssertFailed, "bucketConfig != NULL");
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "NULL != globalConfig");
    BucketConfig* disk = config.release();
    config_->AddBucketConfig(disk);
    if (state_ == msStarted) {
        try {
            StartBucket(disk, true, true);
        } catch (KDException& e) {
            config_->buckets.Remove(disk);
            delete disk;
            KD_RETHROW(e);
        }
    }
    if (events_) events_->OnConfigurationChanged();
    return int(disk->bucketID.value);
}

void KelvorDiskManager::RemoveBucket(int bucketID) { RemoveBucket(bucketID, true); }

void KelvorDiskManager::RemoveBucket(int bucketID, bool notify) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    if (BucketManager* bucket = GetBucketByID(bucketID)) {
        ShutdownBucket(bucket);
    } else if (kelvorDebugLevel.load() > 2) {
        ExternDebugPrint("RemoveBucket() failed; bucketID=%d not found among %d online disks.", bucketID,
                         bucketManagers_.Count());
    }
    for (BucketConfig* disk : config_->buckets.Walk()) {
        if (disk->bucketID.value != bucketID) continue;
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

void KelvorDiskManager::CreateBackupVault(int bucketID) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    BucketManager* bucket = GetBucketByID(bucketID);
    if (bucket == nullptr) return;
    bucket->CreateBackupVault();
    if (events_) events_->OnConfigurationChanged();
}

bool KelvorDiskManager::IsSyncEnabled() {
    KAutoMutex guard(&lock_);
    return config_ && config_->enableSync.value;
}
