/*
 * Holds the settings of one online disk and answers questions that need more than one of them. Its
 * jobs point back at it, and that link is renewed whenever jobs are copied, loaded or added. The
 * disk itself points up at the global configuration, which supplies secret keys, personal account
 * names and the cache directory, so those calls work only once an owner is set. Type and display
 * name are worked out on each call from the bucket name, access key and account type, so they
 * follow changes to these at once.
 */
#include "configuration/BucketConfig.h"

#include "configuration/BucketNames.h"
#include "configuration/GlobalConfig.h"
#include "foundation/KDException.h"

std::atomic<long> BucketConfig::currentBackupJobID{0};

BucketConfig::BucketConfig() : ConfigAggregate("BucketConfig") { UpdateItems(); }

BucketConfig::BucketConfig(const BucketConfig& source, bool keepModified)
    : ConfigAggregate(source, keepModified),
      bucketName(source.bucketName, keepModified),
      plusServer(source.plusServer, keepModified),
      bucketID(source.bucketID, keepModified),
      accountType(source.accountType, keepModified),
      accessKey(source.accessKey, keepModified),
      secretKey(source.secretKey, keepModified),
      cacheCheckInterval(source.cacheCheckInterval, keepModified),
      maxCacheSize(source.maxCacheSize, keepModified),
      retryCount(source.retryCount, keepModified),
      asyncOperations(source.asyncOperations, keepModified),
      encryptionKey(source.encryptionKey, keepModified),
      decryptionKeys(source.decryptionKeys, keepModified),
      useFastCopy(source.useFastCopy, keepModified),
      uploadResume(source.uploadResume, keepModified),
      deltaUpdates(source.deltaUpdates, keepModified),
      plusFallback(source.plusFallback, keepModified),
      archiveFlag(source.archiveFlag, keepModified),
      archiveConfig(source.archiveConfig, keepModified),
      archiveCleanupConfig(source.archiveCleanupConfig, keepModified),
      networkDrive(source.networkDrive, keepModified),
      localhostDriveMapping(source.localhostDriveMapping, keepModified),
      archivePath(source.archivePath, keepModified),
      bucketAccess(source.bucketAccess, keepModified),
      bucketDisabledFeatures(source.bucketDisabledFeatures, keepModified),
      blockBackupGUID(source.blockBackupGUID, keepModified),
      backupJobs(source.backupJobs, keepModified),
      syncConfig(source.syncConfig, keepModified),
      linuxAllowOthers(source.linuxAllowOthers, keepModified),
      lastBackupValidationResult(source.lastBackupValidationResult, keepModified),
      backendBucketID(source.backendBucketID, keepModified) {
    UpdateItems();
    // Only the jobs' owner: settling an undetermined account type here would make
    // the copy differ from its source and report a change nobody made.
    PointJobsAtThis(false);
}

void BucketConfig::UpdateItems() {
    // backendBucketID is missing from this list, which keeps it out of loading and saving; the
    // copy constructor still carries it over.
    ConfigItem* list[] = {&bucketName,
                          &plusServer,
                          &bucketID,
                          &accountType,
                          &accessKey,
                          &secretKey,
                          &cacheCheckInterval,
                          &maxCacheSize,
                          &retryCount,
                          &asyncOperations,
                          &encryptionKey,
                          &decryptionKeys,
                          &useFastCopy,
                          &uploadResume,
                          &deltaUpdates,
                          &plusFallback,
                          &archiveFlag,
                          &archiveConfig,
                          &archiveCleanupConfig,
                          &networkDrive,
                          &localhostDriveMapping,
                          &archivePath,
                          &bucketAccess,
                          &bucketDisabledFeatures,
                          &blockBackupGUID,
                          &backupJobs,
                          &syncConfig,
                          &linuxAllowOthers,
                          &lastBackupValidationResult,
                          nullptr};
    SetItems(list);
}

// Works like the folder id counter but counts separately, so a job and a folder can have the same
// number.
int BucketConfig::NextBackupJobID() { return static_cast<int>(currentBackupJobID.fetch_add(1) + 1); }

void BucketConfig::LoadFromXML(KXMLElement* parent, const char* key, int flags) {
    // The caller's flags are not passed down; they only decide about job ids in the next call.
    // With flags 0, the jobs keep their loaded ids while their folders still get new ones.
    ConfigAggregate::LoadFromXML(parent, key, kConfigLoadFreshIds);
    FixBackpointers((flags & kConfigLoadFreshIds) != 0);
}

void BucketConfig::PointJobsAtThis(bool freshIds) {
    for (BackupJobConfig* job : backupJobs.Walk()) {
        job->owner = this;
        if (freshIds) job->backupJobID.Set(NextBackupJobID());
    }
}

void BucketConfig::FixBackpointers(bool freshIds) {
    PointJobsAtThis(freshIds);
    // Has to wait until secretKey is loaded, because the choice depends on it: an empty key gives
    // atSharedS3, a filled one atAmazonPersonal. An account type that is already known is left
    // alone.
    if (accountType.value == atUndetermined) {
        accountType.Set(secretKey.value.IsEmpty() ? atSharedS3 : atAmazonPersonal);
    }
}

void BucketConfig::AddBackupJobConfig(BackupJobConfig* job) {
    job->owner = this;
    // A job that came with an id, for example a copy of another job, gets a new one here.
    job->backupJobID.Set(NextBackupJobID());
    backupJobs.PutRear(job);
}

int BucketConfig::GetBackupJobCountByType(BackupJobType type) {
    int count = 0;
    for (BackupJobConfig* job : backupJobs.Walk()) {
        if (job->backupJobType.value == type) ++count;
    }
    return count;
}

BucketType BucketConfig::GetType() const {
    return GetBucketTypeFromName(bucketName.value, accessKey.value, accountType.value);
}

CStr BucketConfig::GetDisplayName() const {
    return BucketNameToDisplayName(bucketName.value, accessKey.value, accountType.value);
}

const GlobalConfig& BucketConfig::RequireOwner() const {
    // Turns a missing owner into an exception before the reference is formed, so callers can use
    // the result without a check.
    if (owner == nullptr) KD_THROW_MSG(xAssertFailed, "globalConfig != NULL");
    return *owner;
}

CStr BucketConfig::GetAccountName() const {
    // Runs before the switch, so even the account types with a fixed name throw while the disk has
    // no owner.
    const GlobalConfig& config = RequireOwner();
    switch (accountType.value) {
        case atAmazonPersonal:
            return config.GetAccountName(accessKey.value);
        case atSharedS3:
            return CStr("Amazon S3");
        case atOrvane:
            return CStr("Tarrow Orvane");
        case atGoogleStorage:
            return CStr("Google Simple Storage");
        default:
            return CStr("Unknown");
    }
}

// Looks the key up in the owner by access key; the disk's own secretKey member is not consulted.
CStr BucketConfig::GetSecretKey() const { return RequireOwner().GetSecretKey(accessKey.value); }

CStr BucketConfig::GetBucketCacheDirectory() const {
    // Nothing is put between the two parts, so cacheDirectory must bring its own final slash:
    // "/cache/" and "disk1" give "/cache/disk1/".
    return RequireOwner().cacheDirectory.value + bucketName.value + "/";
}

bool BucketConfig::FeatureDisabled(int bits) const {
    int disabled = bucketDisabledFeatures.value;
    // Changes only the local value; the stored setting stays as it is.
    if (GetType() == btCompatible) disabled |= bfSyncFolders;
    // All requested bits must be set, not just one: with 2 disabled, asking for 6 gives false. The
    // default -9 has every bit set except 8, so 1, 2 and 4 count as disabled and backup as a whole
    // stays allowed.
    return (disabled & bits) == bits;
}

// Both names are built again for each comparison. Names that differ only in case compare as 0, so
// their relative order is left to the sort.
int BucketConfigSortByDisplayName(BucketConfig* a, BucketConfig* b) {
    const int order = a->GetDisplayName().CompareNoCase(b->GetDisplayName());
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}
