#pragma once

#include <atomic>

#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketTypes.h"
#include "configuration/ConfigAggregate.h"
#include "configuration/ConfigArchiveCleanup.h"
#include "configuration/ConfigArchiveSettings.h"
#include "configuration/ConfigBool.h"
#include "configuration/ConfigEncryptedString.h"
#include "configuration/ConfigEncryptedStringArray.h"
#include "configuration/ConfigEnum.h"
#include "configuration/ConfigInt.h"
#include "configuration/ConfigList.h"
#include "configuration/ConfigString.h"
#include "configuration/LegacyConfigNetworkDrive.h"
#include "foundation/KelvorListLinks.h"

class GlobalConfig;

// Feature bits of "bucketDisabledFeatures" (a set bit disables the feature).
enum BucketFeature : int {
    bfDriveMapping = 1,
    bfSyncFolders = 2,
    bfFileByFileBackup = 4,
    bfBackup = 8,  // backup jobs of every kind
};

// Everything the service knows about one configured online disk. Element
// "BucketConfig", an entry of GlobalConfig's "buckets". Owns its backup jobs and
// sync folders; points back at the configuration that holds it.
// Thread safety: none, except the process-wide job id counter (atomic).
// Failures: the accessors that need the owner throw code 90 "xAssertFailed"
// ("globalConfig != NULL") while the disk belongs to no configuration.
class BucketConfig : public ConfigAggregate, public KelvorListLinks<BucketConfig> {
public:
    BucketConfig();
    // Deep copy with jobs and sync folders; owner null; jobs point at the copy.
    // The copy keeps an undetermined account type as it is (a load or
    // FixBackpointers settles it), so it never reports a change of its own.
    BucketConfig(const BucketConfig& source, bool keepModified);

    // The aggregate load with fresh ids for the members whatever flags says (job
    // folders are always renumbered), then FixBackpointers(flags bit 0).
    void LoadFromXML(KXMLElement* parent, const char* key, int flags) override;

    // Points every job at this disk (fresh job ids with freshIds) and settles an
    // undetermined account type: 0 when "secretKey" is set, otherwise 1.
    void FixBackpointers(bool freshIds);
    // Takes ownership: owner, a fresh job id, appended.
    void AddBackupJobConfig(BackupJobConfig* job);
    int GetBackupJobCountByType(BackupJobType type);

    BucketType GetType() const;
    CStr GetDisplayName() const;
    BucketAccountType GetAccountType() const { return accountType.value; }
    CStr GetAccountName() const;
    CStr GetSecretKey() const;
    // The owner's cache directory + bucket name + "/".
    CStr GetBucketCacheDirectory() const;

    // True when every bit of bits is set; a compatible-format disk counts the
    // sync-folder bit as always set.
    bool FeatureDisabled(int bits) const;
    bool DriveMappingAllowed() const { return !FeatureDisabled(bfDriveMapping); }
    bool SyncFoldersAllowed() const { return !FeatureDisabled(bfSyncFolders); }
    bool SimpleBackupAllowed() const { return !FeatureDisabled(bfFileByFileBackup); }
    bool BackupAllowed() const { return !FeatureDisabled(bfBackup); }

    // The next job id of the process (the first is 1).
    static int NextBackupJobID();

    ConfigString bucketName{"bucketName", ""};
    ConfigString plusServer{"plusServer", "plus.kelvordisk.com"};
    ConfigInt bucketID{"bucketID", 0};
    ConfigEnum<BucketAccountType> accountType{"accountType", atUndetermined};
    ConfigString accessKey{"accessKey", ""};
    ConfigEncryptedString secretKey{"secretKey", ""};  // older versions only; moved on load
    ConfigInt cacheCheckInterval{"cacheCheckInterval", 120};
    ConfigInt maxCacheSize{"maxCacheSize", 1000};
    ConfigInt retryCount{"retryCount", 6};
    ConfigBool asyncOperations{"asyncOperations", true};
    ConfigEncryptedString encryptionKey{"encryptionKey", ""};
    ConfigEncryptedStringArray decryptionKeys{"decryptionKeys"};
    ConfigBool useFastCopy{"useFastCopy", true};
    ConfigBool uploadResume{"uploadResume", true};
    ConfigBool deltaUpdates{"deltaUpdates", true};
    ConfigBool plusFallback{"plusFallback", false};
    ConfigInt archiveFlag{"archiveFlag", 3};
    ConfigArchiveSettings archiveConfig{"archiveConfig"};
    ConfigArchiveCleanup archiveCleanupConfig{"archiveCleanupConfig"};
    LegacyConfigNetworkDrive networkDrive{"networkDrive"};
    ConfigBool localhostDriveMapping{"localhostDriveMapping", false};
    ConfigString archivePath{"archivePath", "/~VersionArchive"};
    ConfigInt bucketAccess{"bucketAccess", 3};
    ConfigInt bucketDisabledFeatures{"bucketDisabledFeatures", -9};
    ConfigString blockBackupGUID{"blockBackupGUID", ""};
    ConfigList<BackupJobConfig> backupJobs{"backupJobs"};
    ConfigList<BackupDirectoryConfig> syncConfig{"syncConfig"};
    ConfigBool linuxAllowOthers{"linuxAllowOthers", false};
    ConfigInt lastBackupValidationResult{"lastBackupValidationResult", 0};

    // In memory only (never loaded or saved): the bucket number reported by the
    // web services when the disk was created from their list.
    ConfigEncryptedString backendBucketID{"backendBucketID", "0"};

    GlobalConfig* owner = nullptr;  // the configuration holding the disk; not owned

    static std::atomic<long> currentBackupJobID;  // process-wide, first id 1

private:
    void UpdateItems();
    void PointJobsAtThis(bool freshIds);
    const GlobalConfig& RequireOwner() const;
};

// Orders disk settings by display name without regard to case: -1, 0 or 1.
int BucketConfigSortByDisplayName(BucketConfig* a, BucketConfig* b);
