#pragma once
// IKDManagerOperations: every operation behind the "mgr." management methods,
// in the manager's slot order, plus the tick. KelvorDiskManager implements
// it; the method table (ManagerMethodTable.h) reaches the manager only
// through it, so a test can put a recording fake in its place.
//
// Ownership: objects handed in (settings, lists) belong to the operation from
// the call on; objects returned belong to the caller. Raw pointers passed in
// are borrowed for the call.
// Thread safety: each operation takes the manager lock itself where it needs
// it; the local-machine operations take none. Callers hold no lock.
// Failures: KDException, passed to the caller unchanged.

#include <cstdint>
#include <ctime>
#include <memory>

#include "configuration/BucketTypes.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskformats/BackupVaultRecords.h"
#include "foundation/CStr.h"
#include "foundation/KSettingsProtection.h"
#include "network/KDWebServices.h"

class BackupInfoList;
class BackupJobConfig;
class BucketConfig;
class DeletedFileList;
class DirectoryList;
class GlobalConfig;
class KDException;
class KelvorStringArray;
class OperationReport;
class RestoreFileList;
struct BackupStats;
struct _BackupLog;

enum ManagerState : int {
    msUnconfigured = 0,  // no configuration was ever applied
    msConfigured = 1,    // a configuration is applied (or the manager was shut down)
    msStarted = 2,       // logged in and the online disks started
};

// Which caches "mgr.ExpireClearCache" touches.
enum CacheType : int {
    ctDirectoryAndFile = 0,
    ctDirectory = 1,
    ctFile = 2,
};

// Owner of a vault list and its records.
struct BackupVaultListDeleter {
    void operator()(BackupVaultList* list) const {
        if (list) list->Clear(true);
        delete list;
    }
};
using BackupVaultListPtr = std::unique_ptr<BackupVaultList, BackupVaultListDeleter>;

class IKDManagerOperations {
public:
    virtual ~IKDManagerOperations() = default;

    // --- settings and state
    virtual bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                            const char* overrideConfigFilename) = 0;
    virtual void SetConfig(std::unique_ptr<GlobalConfig> config) = 0;
    virtual void Reconfigure(std::unique_ptr<GlobalConfig> config) = 0;
    virtual void SaveConfig(ShouldAllowUserInteraction allowUserInteraction) = 0;
    virtual void DeleteConfig() = 0;
    virtual ManagerState GetManagerState() = 0;
    // The new disk's bucketID / the new job's backupJobID.
    virtual int AddBucket(std::unique_ptr<BucketConfig> config) = 0;
    virtual int AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> config) = 0;
    virtual void RemoveBackupJob(int bucketID, int backupJobID) = 0;
    virtual void RemoveBucket(int bucketID) = 0;
    virtual void Login(bool firstLogin) = 0;
    virtual void Startup() = 0;
    virtual void Shutdown() = 0;
    virtual void Think(time_t now) = 0;
    // Null when the last online check succeeded.
    virtual std::unique_ptr<KDException> CopyLastOnlineException() = 0;
    // A deep copy with every secret (never null).
    virtual std::unique_ptr<GlobalConfig> GetActiveConfiguration() = 0;
    virtual std::unique_ptr<GlobalConfig> GetEmptyConfiguration() = 0;

    // --- reports, cancels, logs
    virtual void FlushLogs() = 0;
    // Null when there is no newer entry; *lastModifiedTime is updated.
    virtual std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int* lastModifiedTime) = 0;
    virtual std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketID) = 0;
    virtual std::unique_ptr<OperationReport> GetPendingOperationReport(int bucketID) = 0;
    virtual void CancelActiveOperation(int bucketID, int operationID) = 0;
    virtual void CancelQueuedOperations(int bucketID) = 0;
    virtual void ExpireClearCache(int bucketID, CacheType cacheType, bool clear) = 0;
    virtual void RunBackup(int bucketID, int backupJobID) = 0;
    virtual void CancelBackupRestore(int bucketID, int backupJobID) = 0;
    virtual void RunConsistencyCheck(int bucketID) = 0;

    // --- backup, restore and vault requests (lists never null)
    virtual std::unique_ptr<DirectoryList> GetDirectoryListing(int bucketID, const char* path) = 0;
    virtual BackupVaultListPtr GetBackupVaultList(int bucketID) = 0;
    virtual std::unique_ptr<BackupInfoList> GetBackupList(int bucketID, const char* backupGUID) = 0;
    virtual int OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent) = 0;
    virtual std::unique_ptr<DirectoryList> GetBackupDirectoryListing(int bucketID, const char* backupGUID, int backupID,
                                                                     const char* path, bool includeDirectories,
                                                                     bool includeFiles) = 0;
    // fileCount and totalSize arrive as 0 and stay so when the disk is not running.
    virtual void GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path,
                                        bool includeSubdirs, int& fileCount, int64_t& totalSize) = 0;
    virtual std::unique_ptr<DirectoryList> GetSnapshotDirectoryListing(int bucketID, const char* path,
                                                                       int64_t snapshotTime) = 0;
    virtual void StartBlockBackupRestore(int bucketID, const char* backupGUID,
                                         std::unique_ptr<RestoreFileList> list) = 0;
    virtual void StartLegacyRestore(int bucketID, std::unique_ptr<RestoreFileList> list) = 0;
    virtual bool StartBackupSearch(int bucketID, int backupJobID, int notifyParam) = 0;
    virtual bool StartBackupCleanup(std::unique_ptr<DeletedFileList> list) = 0;
    virtual bool StartBackupGarbageCollection(int bucketID) = 0;
    virtual bool StartBackupOptimization(int bucketID) = 0;
    // True when no job has a next run (time 0, name empty); otherwise the earliest.
    virtual bool GetNextBackupJobInfo(int64_t* time, CStr& name) = 0;
    virtual void RestartKeyManagerForBucketByID(int bucketID) = 0;

    // --- drives, switches, state questions
    virtual void StartDrives() = 0;
    virtual void ShutdownDrives() = 0;
    virtual void RemapDrive(int bucketID) = 0;
    virtual void EnableAllBackups(bool enable) = 0;
    virtual bool IsAllBackupsEnabled() = 0;
    virtual void EnableSync(bool enable) = 0;
    virtual bool IsSyncEnabled() = 0;
    virtual bool IsActive() = 0;
    virtual bool IsConfigured() = 0;
    virtual void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password,
                               bool encryptFilenames, bool deleteOld) = 0;
    virtual int GetPlatform() = 0;
    virtual int GetWindowsVersion() = 0;
    virtual int GetMacVersion() = 0;

    // --- the local machine and the network
    virtual int GetAvailableDrives() = 0;
    virtual bool NetAddConnection(const char* path, const char* username, const char* password) = 0;
    virtual int NetCancelConnection(const char* path) = 0;
    virtual bool ImpersonateNetworkUser(const char* username, const char* password) = 0;
    virtual void RevertNetworkUserToSelf() = 0;
    virtual bool DirectoryExistsUTF8(const char* path) = 0;
    virtual bool IsDirectoryWriteableUTF8(const char* path) = 0;
    virtual bool HasBackupPrivilege() = 0;
    virtual bool TestInterlaneConnection() = 0;
    virtual std::unique_ptr<DirectoryList> GetLocalDirectoryListing(const char* path, bool includeFiles) = 0;
    virtual bool CreateLocalDirectory(const char* path) = 0;
    virtual CStr GetWebAccessURLByBucketID(int bucketID) = 0;
    // *exception receives the failure, or null.
    virtual bool RunSingleOnlineCheck(const char* configuration, std::unique_ptr<KDException>* exception) = 0;
    virtual bool IsOnline(bool useCache, std::unique_ptr<KDException>* exception) = 0;
    virtual void UpdateNetworkDrives() = 0;

    // --- accounts and online disks
    virtual bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) = 0;
    virtual bool CheckBucketPassword(BucketConfig& config, const char* password) = 0;
    virtual std::unique_ptr<BucketConfig> CreateBucket(BucketType bucketType, BucketAccountType accountType,
                                                       const char* name, int location, const char* accessKey) = 0;
    // The passwords are null when the call carried none; legacyKeys likewise.
    virtual bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password,
                                      bool encryptFilenames, const KelvorStringArray* legacyKeys) = 0;
    virtual FoundBucketListPtr GetBucketList() = 0;
    virtual void DeleteBucket(BucketAccountType accountType, const char* name, const char* accessKey) = 0;
    virtual void DeleteBackupVault(int bucketID, const char* backupGUID) = 0;
    virtual void CreateBackupVault(int bucketID) = 0;
    // stats arrives cleared.
    virtual bool AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery,
                                       BackupStats& stats) = 0;
    virtual bool UpdateSubAccount(const char* password) = 0;
    virtual bool IsSubAccountPasswordUpdatable() = 0;
};
