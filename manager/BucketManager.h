#pragma once
// BucketManager: one configured online disk while the service runs. It owns
// the format disk and the write-behind queue over it (OnlineDiskStack), the
// sync manager, the backup jobs and the task lists of restores, open backup
// vaults and vault deletions. The disk manager creates it in StartBucket,
// ticks it, hands it the sync events of its bucket id and deletes it after
// Shutdown.
//
// Life cycle: constructed (nothing built) -> StartBucket (disk, queue, jobs,
// sync manager; started) -> Reconfigure (started briefly false) -> Shutdown
// (everything released) -> deleted. A failed StartBucket releases what it
// built, in reverse order, and passes the failure on; a second StartBucket
// fails its first assertion.
//
// Thread safety and locks: every operation runs under the disk manager's
// lock, except SyncElement (the posting thread, while the manager's bucket
// look-up holds this bucket registered) and OnRemoteFileChange (the remote-
// change proxy's thread). The latter takes remoteLock_, which Shutdown takes
// to close the entry before anything stops, so no remote change reaches the
// disk once Shutdown began. remoteLock_ comes after the manager lock and is
// never held while waiting for it. OnConsistencyCheckComplete comes on the
// queue's thread and reaches the sync manager only under checkLock_, under
// which Shutdown takes the sync manager away before the queue stops; it too
// comes after the manager lock. The task lists lock themselves.
//
// Failures: KDException. StartBucket passes every failure on with a frame;
// Shutdown reports a failing step and still runs the others; the accessors
// that need the disk fail with 90 "NULL != kelvorDisk" before a start.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "backup/BackupJobBase.h"
#include "backup/IBucketManager.h"
#include "backup/RestoreTask.h"
#include "backup/SyncManager.h"
#include "backup/TaskList.h"
#include "blockbackup/BlockBackupManager.h"
#include "blockbackup/IBlockBackupBucketManager.h"
#include "configuration/BucketTypes.h"
#include "diskcore/FileChangeEvent.h"
#include "diskformats/KelvorDiskAsync.h"
#include "diskformats/OnlineDiskStack.h"
#include "foundation/CStr.h"
#include "foundation/IObserver.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorListLinks.h"
#include "manager/DeleteBackupVaultTask.h"
#include "manager/DriveMountLayer.h"
#include "manager/IKDManagerOperations.h"

class BackupJobConfig;
class BackupJobEvents;
class DeletedFileList;
class DirectoryList;
class OperationReport;
class RestoreFileList;
class BandwidthReporter;
class BucketConfig;
class KelvorDiskAPI;
class KelvorDiskBase;
class KelvorDiskManager;
class KelvorLogger;
class KelvorOnlineCheck;
class KelvorStringArray;
class S3RequestSigner;
class SyncFileSystemEvent;
struct RateLimiterPair;

// The answer "lastBackupValidationResult" holds.
enum BlockBackupValidationResult : int {
    bvrNone = 0,          // nothing to do
    bvrRepairable = 1,    // a cleanup and optimisation repairs the vault
    bvrNeedsSupport = 2,  // cannot be repaired automatically
};

// What a bucket manager builds its parts with; tests replace single parts.
struct BucketManagerParts {
    std::shared_ptr<KDClock> clock;                 // null: the system clock
    KelvorOnlineCheck* onlineCheck = nullptr;       // null: the process's one
    OnlineDiskStack::FormatDiskFactory formatDisk;  // null: by bucket type
    std::function<std::unique_ptr<SyncManager>(IBucketManager*, KelvorDiskBase*)> syncManager;  // null: SyncManager
    std::function<std::unique_ptr<BlockBackupManager>()> vaultManager;  // null: BlockBackupManager
    std::function<CStr()> newVaultGUID;                                 // null: 32 random hexadecimal digits
    std::shared_ptr<DriveMountLayer> mountLayer;                        // null: the FUSE layer
};

class BucketManager : public KelvorListLinks<BucketManager>,
                      public IBucketManager,
                      public IBlockBackupBucketManager,
                      public KelvorDiskAsyncWatcher {
public:
    static constexpr long kArchiveCleanupInterval = 604800;  // seconds between archive cleanups
    static constexpr long kFirstArchiveCleanupDelay = 1800;  // after start, when the last one is old
    static constexpr long kVaultOpenDelay = 10;              // the configured vault opens this long after start
    static constexpr long kVaultIdleLimit = 1200;            // other vaults close after this idle time

    // config: the online disk's settings, not owned. manager: the owner, not
    // owned (null only for bucket managers that are never started).
    explicit BucketManager(BucketConfig* config, KelvorDiskManager* manager = nullptr, BucketManagerParts parts = {});
    // The disk, queue, sync manager and tasks must be released already.
    ~BucketManager() override;
    BucketManager(const BucketManager&) = delete;
    BucketManager& operator=(const BucketManager&) = delete;

    // The file-change channel of a disk: "fchg-" and the MD5 hex of the
    // bucket name followed by the access key.
    static CStr GetFileChangesChannelName(const BucketConfig* config);
    CStr GetFileChangesChannelName() const { return GetFileChangesChannelName(config_); }

    // --- life cycle (under the manager lock)
    // Builds the disk and everything on it; throws on failure, leaving
    // nothing built. 29 for a bucket name that cannot be a cache folder.
    virtual void StartBucket(bool fullResync, KelvorLogger* logger, RateLimiterPair* limiters, S3RequestSigner* signer,
                             BandwidthReporter* reporter);
    // Releases everything StartBucket built.
    virtual void Shutdown();
    // Applies changed settings to the running disk.
    virtual void Reconfigure(BucketConfig* newConfig);
    void CreateBackupJobs();
    // 0 file-by-file, 1 block backup; 90 "Unknown backupJobType" otherwise.
    void CreateBackupJob(BackupJobConfig* jobConfig);
    virtual void UpdateLoginTicket();
    virtual void UpdateKelvorServer();
    // activeDisk from "asyncOperations": the queue when on, else the format disk.
    void ConfigureActiveKelvorDisk();
    bool IsStarted() const { return started_; }

    // --- the tick and the backup vaults (Think: now in seconds since 1970)
    virtual void Think(long now);
    virtual bool IsActive();
    BlockBackupManager* GetBlockBackupManagerByGUID(const char* guid);
    // 143 for an empty guid, 29 for one that is not 32 hexadecimal digits.
    BlockBackupManager* OpenBlockBackupManagerByGUID(const char* guid, bool openIfMissing);
    void ShutdownBackupManager(const char* guid);
    void SwitchBackupVault(const char* oldGUID, const char* newGUID);
    void CreateBackupVault();
    void DeleteBackupVault(const char* guid);
    bool CheckBackupVaultOwnership() override;
    void HandleBlockBackupValidationResult(BlockBackupValidationResult result);
    // Queues an optimisation on every open vault manager of the configured vault.
    bool StartBackupOptimization();
    // Restores the list's files on a new RestoreTask of restoreTasks (its own
    // thread); the task takes the list. 90 "NULL != kelvorDisk" without a disk.
    void StartLegacyRestore(std::unique_ptr<RestoreFileList> list);
    long GetNextArchiveCleanupTime() const { return nextArchiveCleanupTime_; }
    long GetVaultOpenTime() const { return vaultOpenTime_; }

    // --- accessors
    BucketConfig* GetBucketConfig() const override { return config_; }
    KelvorDiskAPI* GetKelvorDisk() const override { return activeDisk_; }
    KelvorDiskBase* GetFormatDisk() const { return stack_.FormatDisk(); }
    KelvorDiskAsync* GetQueue() const { return stack_.Queue(); }
    SyncManager* GetSyncManager() const { return syncManager_.get(); }
    // The configuration's "bucketID".
    int GetBucketID() const;
    BucketType GetBucketType() const { return bucketType_; }
    CStr GetDisplayName() const;
    // The format disk's key text; empty without a disk.
    CStr GetEncryptionKey();
    TaskList<BackupJobBase>& GetBackupJobTasks() { return backupJobTasks_; }
    TaskList<RestoreTask>& GetRestoreTasks() { return restoreTasks_; }
    TaskList<BlockBackupManager>& GetVaultManagers() { return vaultManagers_; }
    TaskList<DeleteBackupVaultTask>& GetVaultDeletionTasks() { return vaultDeletionTasks_; }

    // --- observers of the disk's file changes (90 "NULL != kelvorDisk" without a disk)
    void AddObserver(IObserver<FileChangeEvent, int>* observer);
    void AddObserver(IObserver<FileChangeEvent, int>* observer, int tag) override;
    void RemoveObserver(IObserver<FileChangeEvent, int>* observer) override;
    void AddDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>* observer);
    void AddDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>* observer, int tag) override;
    void RemoveDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>* observer) override;
    // The sync manager's icon notice, raised by the disk manager.
    void PostRefreshSyncFolderIcon(const char* path) override;

    // --- operation control (BucketManagerControl.cpp; 90 "NULL != kelvorDisk"
    // or "NULL != kelvorDiskAsync" before a start)
    // The disk's running operations, then those of the backup jobs,
    // restores, vault managers and vault deletions, then of the sync manager.
    std::unique_ptr<OperationReport> GetActiveOperationReport();
    // The queue's operations, then every vault manager's queued ones.
    std::unique_ptr<OperationReport> GetPendingOperationReport();
    // Cancels what the queue holds; a consistency check among it ends the
    // check's hold on sync.
    void CancelQueuedOperations();
    // The first holder that owns the id cancels it: backup jobs, restores,
    // vault managers, sync, vault deletions, else the disk. Ids below 1
    // cancel nothing.
    void CancelActiveOperation(int operationID);
    // Expires (or with clear empties) the caches of the type, then queues
    // every sync folder. A type outside 0 to 2 touches no cache.
    void ExpireClearCache(CacheType type, bool clear);
    // Id 0: every job.
    void RunBackup(int backupJobID);
    void CancelBackupRestore(int backupJobID);
    // The first job whose settings carry the id, or null.
    BackupJobBase* GetBackupJobByID(int backupJobID);
    // Sync goes off while checks are queued or running, when it was on
    // before the first; the last check to complete turns it on with a resync.
    void RunConsistencyCheck();
    // KelvorDiskAsyncWatcher: on the queue's thread, without the manager lock.
    void OnConsistencyCheckComplete() override;
    int ConsistencyChecksInFlight() const;

    // --- the front end's requests (BucketManagerRequests.cpp)
    // The format disk's listing; the caller owns it (never null).
    std::unique_ptr<DirectoryList> GetDirectoryListing(const char* path);
    // Empty for types 0 and 1; else the disk's vaults but those being deleted.
    BackupVaultListPtr GetBackupVaultList();
    // The vault's opening progress; -1 when it has no manager or failed to open.
    int OpenBackupVaultForRestore(const char* guid, bool openIfMissing);
    // Queues the list on the vault's manager (opened when needed); without
    // one 134, the list freed.
    void StartBlockBackupRestore(const char* guid, std::unique_ptr<RestoreFileList> list);
    bool StartBackupSearch(int backupJobID, BackupJobEvents* events, int notifyParam);
    // False, the list freed, when no job of this disk has its job id.
    bool StartBackupCleanup(std::unique_ptr<DeletedFileList> list);
    bool StartBackupGarbageCollection();
    // Appends the settings with a new id and starts the job (a block job on a
    // disk without a vault creates the vault first); on failure the settings
    // are removed again and the failure passed on.
    int AddBackupJob(std::unique_ptr<BackupJobConfig> jobConfig);
    void RemoveBackupJob(int backupJobID);
    // 90 "NULL != kelvorDisk && NULL != bucketConfig" before a start.
    void RestartKeyManager();
    // Advanced formats only (90 otherwise); false for a wrong old password.
    bool ChangeBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFilenames,
                              const KelvorStringArray* legacyKeys);
    void Resync();
    void CancelSync();
    void EnableAndResync();
    void DisableSync();
    void EnableAllBackups(bool enable);
    bool IsAllBackupsEnabled();
    // True when no job has a next start; otherwise the earliest, the first of equals.
    bool GetNextBackupJobInfo(int64_t* time, CStr& name);

    // --- the block backups of a vault (BucketManagerBlockBackup.cpp): the
    // vault's manager, opened when needed. Opening failures pass on from the
    // listings and are reported from the starts, which then answer 0.
    std::unique_ptr<BackupInfoList> GetBackupList(const char* guid);
    std::unique_ptr<DirectoryList> GetBackupDirectoryListing(const char* guid, int backupID, const char* path,
                                                             bool includeDirectories, bool includeFiles);
    // -1 for a path never backed up.
    int GetBackupDirectorySize(const char* guid, int backupID, const char* path, bool recursive, int& fileCount,
                               int64_t& totalSize);
    // The queued operation's id; 0 when the vault could not be opened.
    int StartBlockBackup(const char* guid, std::unique_ptr<BackupJobConfig> job) override;
    int StartBlockBackupSearch(const char* guid, std::unique_ptr<BackupJobConfig> job, BackupJobEvents* events,
                               int notifyParam) override;
    // Asks only a vault manager already open; true when there is none.
    bool AsyncQueryBackupStats(const char* guid, bool start, BackupStats& stats);

    // --- changes from elsewhere
    // On the remote-change proxy's thread: expires the caches of the path and
    // posts the event to the disk's observers; nothing once Shutdown began or
    // before the manager registered the bucket (OpenRemoteChanges).
    void OnRemoteFileChange(const FileChangeEvent& event);
    void ExpireClearCacheForFileChange(const FileChangeEvent& event);
    void ExpireClearCacheForDir(const char* path) override;
    // The manager's bucket look-up opens and closes the entry of remote changes.
    void OpenRemoteChanges();
    void CloseRemoteChanges();
    // Takes the event and hands it to the sync manager (deleted without one).
    virtual void SyncElement(std::unique_ptr<SyncFileSystemEvent> event);

    // --- the drive (MapDrive and UnmapDrive on the drive-mapping worker)
    // "networkDrive" has a mount path for this platform.
    bool IsDriveEnabled() const;
    // 90 "bucketConfig != NULL" without settings.
    bool DriveMappingAllowed() const;
    // Mounts the active disk at the mount path; false when disabled or failed
    // (reported, the handle stays null).
    bool MapDrive();
    // Unmounts; a failure is reported and the handle kept for a later try.
    void UnmapDrive();
    bool IsDriveMapped() const { return mountHandle_.load() != nullptr; }
    const CStr& GetDriveSkipPrefix() const { return driveSkipPrefix_; }
    // What the worker needs of the global settings, handed over with each
    // queued job (the worker never takes the manager lock).
    struct DriveContext {
        CStr cacheFolder;                    // "cacheDirectory"
        int listenPort = 2667;               // "listenPort"
        bool proxyOn = false;                // the global proxy server is enabled
        bool localhostDriveMapping = false;  // the disk's "localhostDriveMapping"
    };
    void SetDriveContext(DriveContext context);
    DriveContext GetDriveContext() const;
    // The mapping goes through the local proxy (set by the worker, read anywhere).
    void SetLocalhostDriveMapping(bool on) { localhostDriveMapping_.store(on); }
    bool GetLocalhostDriveMapping() const { return localhostDriveMapping_.load(); }

    // --- hooks of other platforms: nothing here
    void NotifyExternalFileChange(const char* path, const char* formerPath, FileSystemOperation operation);
    void ClearNativeDriverCache() {}
    bool ShouldMapKDFS() const { return false; }

protected:
    // The settings the disk reads from now on (a stand-in's Reconfigure).
    void TakeBucketConfig(BucketConfig* config) { config_ = config; }

private:
    KelvorDiskBase& RequireDisk() const;
    void ReleaseStart();
    // Hands the sync manager over under checkLock_ and ends the check bookkeeping.
    std::unique_ptr<SyncManager> TakeSyncManager();
    long Now() const;
    void ThinkArchiveCleanup(long now);
    void ThinkVaultOpening(long now);
    void ThinkVaultManagers();
    std::unique_ptr<BlockBackupManager> NewVaultManager();
    CStr NewVaultGUID();
    void ClearConfiguredVault();
    // Every open vault manager of the configured "blockBackupGUID".
    void ForConfiguredVault(const std::function<void(BlockBackupManager&)>& operation);
    void SaveSettings();
    DriveMountLayer& MountLayer() const;
    // Takes down a mount whose unmap job never ran (Shutdown).
    void TakeDownLeftoverMount();

    KFastMutex bucketLock_;                           // not taken by the life cycle, the tick or the vault operations
    KelvorDiskManager* const manager_;                // the owner; not owned, may be null
    BucketConfig* config_;                            // the disk's settings; the manager's configuration owns them
    const BucketManagerParts parts_;                  // how the parts are made
    const std::shared_ptr<KDClock> clock_;            // start times of the schedules
    CStr driveSkipPrefix_;                            // the WebDAV prefix; empty, no WebDAV server here
    std::atomic<void*> mountHandle_{nullptr};         // the mount, null when unmapped; written on the mapping worker
    std::atomic<bool> localhostDriveMapping_{false};  // set by the worker when the proxy is on
    mutable std::mutex driveLock_;                    // guards driveContext_
    DriveContext driveContext_;                       // for the next map job
    OnlineDiskStack stack_;                           // the format disk and the queue over it
    KelvorDiskAPI* activeDisk_ = nullptr;             // the queue or the format disk (not owned); null when not started
    // Guards syncManager_'s release against the queue thread's end of a
    // check, and the check bookkeeping. Taken after the manager lock.
    mutable std::mutex checkLock_;
    std::unique_ptr<SyncManager> syncManager_;             // the folder syncs, or null
    int checksInFlight_ = 0;                               // consistency checks queued or running; under checkLock_
    bool syncDisabledForCheck_ = false;                    // sync was on before the first of them; under checkLock_
    long nextArchiveCleanupTime_ = 0;                      // the next archive cleanup is queued then; 0: none
    long vaultOpenTime_ = 0;                               // the configured vault opens then; 0: not pending
    bool started_ = false;                                 // a start or reconfiguration completed
    BucketType bucketType_ = btAdv;                        // chosen by the start
    TaskList<BackupJobBase> backupJobTasks_{ditKeep};      // one per configured job
    TaskList<RestoreTask> restoreTasks_{ditDeleteIdle};    // file-by-file restores
    TaskList<BlockBackupManager> vaultManagers_{ditKeep};  // open backup vaults
    TaskList<DeleteBackupVaultTask> vaultDeletionTasks_{ditDeleteIdle};  // running vault deletions
    std::mutex remoteLock_;    // guards remoteOpen_ and every remote change's run
    bool remoteOpen_ = false;  // remote changes may reach the disk
};
