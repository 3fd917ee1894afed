#pragma once
// KelvorDiskManager: the one disk manager of the service. It owns the active
// configuration, logs in to the maker's web services and renews the login
// ticket, starts one BucketManager per configured online disk, runs the
// periodic tick of the buckets, its own tasks, the ticket renewal and the
// update check, and routes sync events to the bucket managers. Its
// IKDManagerOperations are the "mgr." management methods.
//
// Made only through Create (tests and subclasses through the protected
// constructor with a clock); the service owns it and deletes it after
// Shutdown. globalManagerInstance points at the newest live manager.
//
// States: msUnconfigured until a configuration is applied; msConfigured with
// a configuration and no running disks (also after Shutdown, which drops the
// configuration); msStarted after a successful Startup.
//
// Thread safety and lock order: lock_ (recursive) is held by Startup,
// Shutdown, Think, Login and every operation that touches the configuration
// or the bucket managers; the web-service calls of a login run under it. It
// comes after the service's lock and before the event sink's lock (service/
// README.md). The sync-event look-up (BucketEventRoutes) has its own short
// lock, taken after lock_ and never waiting for it; OnEvent runs on the
// posting thread without lock_. The update answers run on the updater's
// thread and take lock_ only to copy what they read of the configuration.
//
// Failures: Startup passes login and start failures on (KDException; 90
// "globalConfig != NULL" without a configuration); Login passes web-service
// failures on; Shutdown, RenewLoginTicket, SaveConfig and BackupConfig never
// throw.
//
// The login ticket is stored in the clear as "loginTicket" in the settings
// file and its numbered backups (0600, written atomically); it never reaches
// a debug line, event or exception text.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "backup/BucketFileChangesProxy.h"
#include "backup/CloudSyncFsEventsMonitor.h"
#include "backup/IFileChangesHost.h"
#include "backup/ManagerTask.h"
#include "backup/SyncFileSystemEvent.h"
#include "backup/TaskList.h"
#include "configuration/BucketTypes.h"
#include "diskcore/FileChangeEvent.h"
#include "diskcore/KelvorLogger.h"
#include "foundation/CStr.h"
#include "foundation/IObserver.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/KSettingsProtection.h"
#include "foundation/KelvorList.h"
#include "manager/AsyncDriveMapper.h"
#include "manager/BucketEventRoutes.h"
#include "manager/BucketManager.h"
#include "manager/IKDManagerOperations.h"
#include "manager/ManagerMethodTable.h"
#include "network/IPinwickObserver.h"
#include "network/IUpdaterResponse.h"
#include "network/KDWebServices.h"
#include "network/KelvorUpdater.h"
#include "network/RateLimiterPair.h"
#include "network/RemoteRequestSigner.h"
#include "service/IKDManager.h"

class BandwidthReporter;
class BaseStorageRequest;
class BucketConfig;
class ConfigAmazonAccount;
class ConfigProxyServer;
class GlobalConfig;
class KelvorOnlineCheck;
class S3RequestSigner;

class KelvorDiskManager : public IKDManager,
                          public IKDManagerOperations,
                          public IDriveMapHost,
                          public IObserver<SyncFileSystemEvent, int>,
                          public IUpdaterResponse,
                          public IPinwickObserver,
                          public IFileChangesHost {
public:
    static constexpr int kFirstUpdateCheckDelay = 300;  // seconds after creation
    static constexpr int kRenewalRetryDelay = 60;       // seconds after a failed renewal
    static constexpr int PlatformLinux = 2;             // GetPlatform's answer

    // events: the sink (not owned, may be null); owner: asked for the default
    // proxy (not owned, may be null).
    static KelvorDiskManager* Create(KelvorDiskManagerEvents* events, KelvorDiskManagerDelegate* owner);
    // Create as the service's KelvorDiskManagerFactory.
    static std::unique_ptr<IKDManager> CreateManager(KelvorDiskManagerEvents* events, KelvorDiskManagerDelegate* owner);
    ~KelvorDiskManager() override;
    KelvorDiskManager(const KelvorDiskManager&) = delete;
    KelvorDiskManager& operator=(const KelvorDiskManager&) = delete;

    // IKDManager.
    // Loads settingsFile (empty: the default name) and installs it; false and
    // nothing changed when the file is missing; a file that cannot be read or
    // parsed (a symbolic link in its place, too large, not XML) throws and
    // changes nothing. "mgr.LoadConfig" accepts only a bare file name.
    bool LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure, const char* settingsFile) override;
    void DeleteConfig() override;
    // Logs in, writes "Connection established to storage provider." to the
    // system log, starts every online disk and raises "configurationChanged".
    // On a started manager it only prints a line.
    void Startup() override;
    // Stops the tasks and the online disks and drops the configuration.
    void Shutdown() override;
    // The tick: buckets, manager tasks, ticket renewal, update check.
    void Think(time_t now) override;
    bool IsConfigured() override;
    // Configured and a manager task or a bucket manager is active.
    bool IsActive() override;
    bool HasAnyConnectedBuckets() override;
    int GetPlatform() override;
    std::unique_ptr<GlobalConfig> GetActiveConfiguration() override;
    std::unique_ptr<GlobalConfig> GetEmptyConfiguration() override;
    std::unique_ptr<OperationReport> GetActiveOperationReport(int bucketId) override;
    std::unique_ptr<OperationReport> GetPendingOperationReport(int bucketId) override;
    // The earliest next run of every job of every running disk (true, outputs
    // untouched, when none is scheduled or without a configuration); of equal
    // times the job walked first.
    bool GetNextBackupJobInfo(int64_t* time, CStr& name) override;
    std::unique_ptr<_BackupLog> GetLastBackupLogEntry(int* modifiedTime) override;
    void PostShowConfiguration(ShowableConfiguration configuration) override;
    std::unique_ptr<KXRCallable> CreateBackupSelectionController() override;
    std::unique_ptr<KXRCallable> CreateBackupJobOracle(std::unique_ptr<BackupJobConfig> job) override;

    // Own operations, in slot order.
    // Copies the settings file to its first free "-backup-N"; a failure is
    // reported, never thrown.
    virtual void BackupConfig();
    // KXRCallable: the "mgr." methods (ManagerMethodTable).
    void HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) override;
    // IPinwickObserver: notices are not used by the manager itself.
    void OnPinwickMessage(const CStr& message, const CStr& channel) override;
    // IUpdaterResponse, on the updater's thread.
    void OnUpdateMessage(ExceptionType type, const CStr& text) override;
    void OnUpdateAvailable(int version, const CStr& shortVersion, const CStr& downloadLocation,
                           const CStr& downloadedFile) override;
    // A sync event, on the posting thread: handed to the running bucket
    // manager of its bucket id, else deleted. Takes the event.
    void OnEvent(int tag, SyncFileSystemEvent* event) override;
    // IFileChangesHost, on the remote-change proxy's and the notification
    // client's threads, without the manager lock (through eventRoutes_).
    std::vector<FileChangesBucket> FileChangesBuckets() override;
    bool PostRemoteFileChange(int bucketID, const FileChangeEvent& event) override;
    bool CancelBucketSync(int bucketID) override;
    bool ResyncBucket(int bucketID) override;
    // Starts one online disk and registers its bucket manager
    // (AddBucketManager). Throws on failure: 105 for a second disk with the
    // same "bucketName" (compared case-sensitively), nothing built.
    virtual void StartBucket(BucketConfig* config, bool mapNow, bool fullResync);
    // The signing server for the service's shared accounts (types 1 and 3),
    // else null.
    virtual S3RequestSigner* GetRequestSigner(BucketAccountType accountType);
    // The bandwidth reporter for every account type but 0.
    virtual BandwidthReporter* GetBandwidthReporter(BucketAccountType accountType);

    // Logs in to the web services (firstLogin: the online disks are not
    // running) and refreshes the online disks from the account's list.
    void Login(bool firstLogin) override;
    // Login(false) and the ticket hand-over, with the retry policy; never throws.
    void RenewLoginTicket();
    void UpdateBucketManagers();
    // The account's online disks: the web service's list, then those of each
    // personal Amazon account (advanced buckets expanded into their folders,
    // disks being deleted left out; an account that fails is printed and
    // skipped). No record carries a secret key. 90 "globalConfig" without a
    // configuration. Requests are sent without the manager lock.
    FoundBucketListPtr GetBucketList() override;
    // The web service's list of the account's online disks, which a login's
    // refresh walks (personal disks keep their own settings). Callers hold lock_.
    virtual FoundBucketListPtr GetWebServiceBucketList();
    // Appends the online disks of one personal Amazon account (proxy packed).
    void GetPersonalAmazonAccountBucketList(FoundBucketList& out, const ConfigAmazonAccount& account,
                                            const CStr& proxy);
    // The password change of an advanced S3 disk that is not running, through
    // a temporary disk below "cacheDirectory" + "temp/"; false for a wrong old
    // password, 90 "bt == btAdv" for another format. Used by UpgradeBucket.
    bool ChangeBucketPasswordOnDisconnected(const char* accessKey, const char* secretKey, const char* bucketName,
                                            const char* oldPassword, const char* newPassword, bool encryptFilenames,
                                            const KelvorStringArray* legacyKeys, const ConfigProxyServer* proxy);
    // The usage bits a login reports for config.
    static int64_t GetConfigUsageFlags(const GlobalConfig* config);

    void StartBuckets(bool startDrivesAlways);
    void ShutdownBuckets();
    // Stops observing, unregisters, shuts down, unlinks and deletes one.
    virtual void ShutdownBucket(BucketManager* bucket);
    CloudSyncFsEventsMonitor* GetSyncEventMonitor() const { return syncEventMonitor_.get(); }
    BucketFileChangesProxy* GetFileChangesProxy() const { return fileChangesProxy_.get(); }
    // --- drive mapping (the jobs run on the drive-mapping worker)
    // StartServer, then a map job per online disk.
    void StartDrives() override;
    // An unmap job per online disk and a drain; then ShutdownServer.
    void ShutdownDrives() override;
    void MapDriveAsync(BucketManager* bucket);
    void UnmapDriveAsync(BucketManager* bucket);
    void MapDrives();
    // Unmap then map for the running disk with that id; nothing for others.
    void RemapDrive(int bucketID) override;
    // "mapDrive" again for every enabled drive, mounting nothing.
    void UpdateNetworkDrives() override;
    // Applies newConfig (the disk's settings in the new configuration) to a
    // running disk. When a setting of its drive changed, the drive is unmapped
    // (the worker drained and kept paused) before and mapped again after; a
    // failure of the disk's Reconfigure passes on with the drive left unmapped.
    void ReconfigureBucket(BucketManager* bucket, BucketConfig* newConfig);
    // True when newConfig carries a changed setting its drive is mounted with.
    static bool DriveSettingsChanged(const BucketConfig& newConfig);
    // IDriveMapHost: on the worker thread, without the manager lock.
    void MapDrive(BucketManager* bucket) override;
    void UnmapDrive(BucketManager* bucket) override;
    // No WebDAV server here: nothing to register.
    void RegisterSkipPrefix(BucketManager* bucket);
    AsyncDriveMapper& GetDriveMapper() { return *driveMapper_; }
    // The WebDAV view is not served: StartServer only asserts a configuration.
    void StartServer();
    void ShutdownServer();
    void StartupSyncEventMonitors();
    void ShutdownSyncEventMonitors();
    void InitBucketFileChangesProxy();
    // Installing updates is not done by this service.
    void StartUpdateInstall(const char* file);
    void PostRefreshSyncFolderIcon(const char* path);
    void PostMoveToTrashOrDelete(const char* path);

    // The cloud-side sync monitor's watch of one bucket manager, when the
    // monitor exists; called by the bucket manager under lock_.
    virtual void StartWatchingCloudFsEvents(BucketManager* bucket);
    virtual void StopWatchingCloudFsEvents(BucketManager* bucket);

    // No lock: callers hold lock_.
    BucketManager* GetBucketByID(int bucketID);
    void RemoveObserverFromBuckets(IObserver<FileChangeEvent, int>* observer);

    // Writes the configuration to the settings file; nothing without one.
    // Never throws: a failure is reported.
    void SaveConfig(ShouldAllowUserInteraction interaction) override;
    // Installs the configuration (taking it) after a Shutdown; raises nothing.
    void SetConfig(std::unique_ptr<GlobalConfig> config) override;
    ManagerState GetManagerState() override { return state_.load(); }
    // The settings file name in use ("kelvordiskserver-settings.xml" unless
    // LoadConfig was given another).
    CStr GetSettingsFileName() const;

    // Schedules, for the front end's monitor and for tests (seconds since 1970; 0: none).
    time_t GetTicketRenewalTime() const;
    time_t GetNextUpdateCheckTime() const;
    uint32_t GetLoginInterval() const;
    uint32_t GetUpdateCheckInterval() const;
    int32_t GetUserID() const;
    int CountBucketManagers() const { return bucketManagers_.Count(); }
    TaskList<ManagerTask>& GetManagerTasks() { return managerTasks_; }
    KelvorUpdater& GetUpdater() { return updater_; }
    // The manager lock, for callers that must exclude the tick.
    KFastMutex& GetManagerLock() { return lock_; }

    // --- the other "mgr." operations (KelvorDiskManagerOperations.cpp).
    // Local machine: no manager lock.
    int GetAvailableDrives() override;
    // NetAddConnection, NetCancelConnection, ImpersonateNetworkUser and
    // RevertNetworkUserToSelf fail with 88 "xNotSupported".
    bool NetAddConnection(const char* path, const char* username, const char* password) override;
    int NetCancelConnection(const char* path) override;
    bool ImpersonateNetworkUser(const char* username, const char* password) override;
    void RevertNetworkUserToSelf() override;
    bool DirectoryExistsUTF8(const char* path) override;
    bool IsDirectoryWriteableUTF8(const char* path) override;
    std::unique_ptr<DirectoryList> GetLocalDirectoryListing(const char* path, bool includeFiles) override;
    bool CreateLocalDirectory(const char* path) override;
    // One HTTPS GET of "/" on the internal-network host of the first running
    // Orvane disk; true when it completes. The access key is copied under the
    // manager lock and the request sent without it. False with no request
    // without a configuration, such a disk or a usable host.
    bool TestInterlaneConnection() override;
    // A file a sync run transferred; nothing to do on this platform. No lock.
    void PostFileSync(const char* path, FileSystemEntity entity, FileSystemOperation operation);
    // Applies a changed configuration (its items report "modified" where it
    // changed): the proxy, the limits and the log duration are retuned; a
    // changed "cacheDirectory" or "loginAccount" restarts every online disk
    // (the cache tree moved first); otherwise each running disk takes its new
    // settings, its drive remounted when a setting of the drive changed, and
    // running disks missing from the list are removed. 90 without a
    // configuration or when unconfigured, 29 for a negative "logDuration" (both
    // before any change); a failed disk or restart passes on with the new
    // configuration active. Replaced configurations stay alive until no bucket
    // manager or drive job reads them.
    void Reconfigure(std::unique_ptr<GlobalConfig> config) override;
    // Moves the cache tree (CacheTreeMove::Move); 0, or throws with the old
    // tree whole. No lock: callers keep the disks stopped.
    int MoveCacheDirectory(const char* from, const char* to);
    // Removes one online disk: a running one has its caches expired (a
    // failure is printed, the removal goes on) and is shut down, then the
    // sync databases of its folders are deleted; its settings are dropped;
    // notify raises "configurationChanged". 90 "globalConfig" without a
    // configuration.
    void RemoveBucket(int bucketID, bool notify);
    // The shared transfer limits (a read-out for tests).
    RateLimiterPair& GetRateLimiters() { return rateLimiters_; }
    // Replaced configurations still kept alive.
    size_t CountRetiredConfigs() const { return retiredConfigs_.size(); }
    // Appends the online disk's settings (fresh bucketID) and, on a started
    // manager, starts it and queues its mount; a failed start leaves the
    // configuration as it was (105 for a bucket name already running). Raises
    // "configurationChanged". 90 "NULL != globalConfig" without a configuration.
    int AddBucket(std::unique_ptr<BucketConfig> config) override;
    // RemoveBucket(bucketID, true).
    void RemoveBucket(int bucketID) override;
    // The running disk's backup vault (BucketManager::CreateBackupVault) and
    // "configurationChanged"; nothing for a disk that is not running.
    void CreateBackupVault(int bucketID) override;
    // "enableSync"; false without a configuration.
    bool IsSyncEnabled() override;
    // The running disk adds the job (BucketManager::AddBackupJob), then
    // "configurationChanged"; the job's new id. 90 "bucket" when the disk is
    // not running; a failed start of the job leaves the settings without it.
    int AddBackupJob(int bucketID, std::unique_ptr<BackupJobConfig> config) override;
    // The running disk removes the job, then "configurationChanged"; nothing
    // for a disk that is not running.
    void RemoveBackupJob(int bucketID, int backupJobID) override;
    // Every job of every running disk, in order; no event.
    void EnableAllBackups(bool enable) override;
    // False at the first job of a running disk that is not enabled; true
    // with no job.
    bool IsAllBackupsEnabled() override;
    // Sets "enableSync" and saves the settings file (a failure is reported),
    // then resyncs or stops the sync of every running disk in configuration
    // order.
    void EnableSync(bool enable) override;
    // --- operation control (KelvorDiskManagerControl.cpp), under the manager
    // lock. Without a configuration the cancels, the expiry, the runs and the
    // check fail with 90 "globalConfig"; a bucketID without a running bucket
    // manager does nothing.
    // bucketID 0: the manager's own tasks.
    void CancelActiveOperation(int bucketID, int operationID) override;
    void CancelQueuedOperations(int bucketID) override;
    void ExpireClearCache(int bucketID, CacheType cacheType, bool clear) override;
    void RunBackup(int bucketID, int backupJobID) override;
    void CancelBackupRestore(int bucketID, int backupJobID) override;
    void RunConsistencyCheck(int bucketID) override;
    // The open run logs and the daily log are written out.
    void FlushLogs() override;
    KelvorLogger& GetLogger() { return logger_; }
    // The online questions take no manager lock. The single check probes
    // through the packed proxy with a temporary checker.
    bool RunSingleOnlineCheck(const char* configuration, std::unique_ptr<KDException>* exception) override;
    bool IsOnline(bool useCache, std::unique_ptr<KDException>* exception) override;
    // The online check's last failure; when it holds none, the failure of
    // the last online question asked here. Null when that succeeded.
    std::unique_ptr<KDException> CopyLastOnlineException() override;
    int GetWindowsVersion() override { return 0; }
    int GetMacVersion() override { return 0; }
    // Backup and restore privileges are always held here.
    bool HasBackupPrivilege() override { return true; }

    // Accounts and online disks (KelvorDiskManagerAccounts.cpp); names pass
    // CheckBucketText before they become folders or settings.
    // CheckBucketPassword opens a temporary disk below "cacheDirectory" +
    // "temp/" (false for a wrong password, true for formats without one);
    // CreateBucket makes a managed disk through the web service and a
    // personal bucket over HTTPS ("EU" for location 1); DeleteBucket hands a
    // personal disk to a DeleteBucketTask and returns at once.
    // UpgradeBucket and DeleteBackupVault (KelvorDiskManagerUpgrade.cpp) start
    // an UpgradeBucketTask and a DeleteBackupVaultTask.
    void RestartKeyManagerForBucketByID(int bucketID) override;
    void UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password, bool encryptFilenames,
                       bool deleteOld) override;
    // "http://localhost:<listenPort>/" for a running disk, else empty.
    CStr GetWebAccessURLByBucketID(int bucketID) override;
    // False for keys the store refuses (and any other failure).
    bool CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) override;
    bool CheckBucketPassword(BucketConfig& config, const char* password) override;
    std::unique_ptr<BucketConfig> CreateBucket(BucketType bucketType, BucketAccountType accountType, const char* name,
                                               int location, const char* accessKey) override;
    bool ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password, bool encryptFilenames,
                              const KelvorStringArray* legacyKeys) override;
    void DeleteBucket(BucketAccountType accountType, const char* name, const char* accessKey) override;
    void DeleteBackupVault(int bucketID, const char* backupGUID) override;
    // UpdateSubAccount answers true, IsSubAccountPasswordUpdatable false.
    bool UpdateSubAccount(const char* password) override;
    bool IsSubAccountPasswordUpdatable() override;

    // --- backup and restore requests (KelvorDiskManagerBackupRequests.cpp),
    // under the manager lock, forwarded to the running bucket manager of the
    // disk. Those that start work or list the online disk fail with 90
    // "globalConfig" without a configuration; for a disk that is not running
    // they answer an empty list, false, -1, nothing or (stats) true, outputs
    // untouched. Lists handed in are freed when they reach no job or vault.
    // The snapshot listing: 90 "path" for a null path, 90 "archivePathLen > 0"
    // for an empty "archivePath"; the live folder and its archive folder
    // (inside the archive by whole path components) as of snapshotTime,
    // merged with one entry per name.
    std::unique_ptr<DirectoryList> GetDirectoryListing(int bucketID, const char* path) override;
    BackupVaultListPtr GetBackupVaultList(int bucketID) override;
    std::unique_ptr<BackupInfoList> GetBackupList(int bucketID, const char* backupGUID) override;
    int OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent) override;
    std::unique_ptr<DirectoryList> GetBackupDirectoryListing(int bucketID, const char* backupGUID, int backupID,
                                                             const char* path, bool includeDirectories,
                                                             bool includeFiles) override;
    void GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path,
                                bool includeSubdirs, int& fileCount, int64_t& totalSize) override;
    std::unique_ptr<DirectoryList> GetSnapshotDirectoryListing(int bucketID, const char* path,
                                                               int64_t snapshotTime) override;
    void StartBlockBackupRestore(int bucketID, const char* backupGUID, std::unique_ptr<RestoreFileList> list) override;
    void StartLegacyRestore(int bucketID, std::unique_ptr<RestoreFileList> list) override;
    bool StartBackupSearch(int bucketID, int backupJobID, int notifyParam) override;
    bool StartBackupCleanup(std::unique_ptr<DeletedFileList> list) override;
    bool StartBackupGarbageCollection(int bucketID) override;
    bool StartBackupOptimization(int bucketID) override;
    bool AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery, BackupStats& stats) override;

    // SQLite's temporary folder, set when a configuration is applied.
    static CStr sqliteTempPath;

protected:
    // What a test or a benchmark replaces: the clock of every time the
    // manager reads, and where the request signer finds its host (null: the
    // server-side option).
    struct Seams {
        std::shared_ptr<KDClock> clock = KDClock::System();
        RemoteRequestSigner::SigningHostSource signingHost;
        // How the bucket managers build their parts (a null clock: the manager's).
        BucketManagerParts bucketParts;
    };
    KelvorDiskManager(KelvorDiskManagerEvents* events, KelvorDiskManagerDelegate* owner, Seams seams);
    // The request a personal disk's deletion runs on (null: S3 over HTTPS);
    // set before any deletion starts.
    void SetDeleteBucketStorage(std::function<std::unique_ptr<BaseStorageRequest>()> storage) {
        deleteBucketStorage_ = std::move(storage);
    }

    // Appends a started bucket manager and routes its bucket's sync events
    // and remote changes to it.
    void AddBucketManager(std::unique_ptr<BucketManager> bucket);
    // A bucket manager over config, not started.
    virtual std::unique_ptr<BucketManager> NewBucketManager(BucketConfig* config);
    // The active configuration or null; callers hold lock_.
    GlobalConfig* ConfigLocked() const { return config_.get(); }
    KelvorDiskManagerEvents* Events() const { return events_; }
    KDClock& Clock() const { return *clock_; }

private:
    void ThinkLocked(time_t now);
    KelvorOnlineCheck& OnlineCheck() const;
    void RememberOnlineFailure(const KDException* failure);
    BucketManager::DriveContext DriveContextFor(const BucketManager& bucket) const;
    // Queues the unmap job of a disk being shut down and drains; a job still
    // running on it keeps the bucket manager in lingering_.
    bool UnmapForShutdown(std::unique_ptr<BucketManager>& bucket);
    void ReapLingering(bool all);
    void RefreshBuckets(bool firstLogin);
    // Bucket names of the delete tasks still running (under the list's own lock).
    std::vector<CStr> BucketsBeingDeleted();
    void RefreshBucket(FoundBucketInfo& record, bool firstLogin, bool& replaced);
    void RestartReplacedBucket(BucketConfig& config);
    void ReportRestartFailure(KDException& e, const BucketConfig& config);
    void StoreLogin(const CStr& ticket, bool isSubAccount, const CStr& userName, uint32_t loginInterval,
                    uint32_t updateInterval, int32_t userID);
    CStr ResolvedSettingsPath() const;
    // --- settings (KelvorDiskManagerSettings.cpp, KelvorDiskManagerReconfigure.cpp)
    // 29 for an empty "cacheDirectory" or a negative "logDuration".
    static void ValidateSettings(const GlobalConfig& config);
    static void NormalizeCacheDirectory(GlobalConfig& config);
    // SQLite's temporary folder and the logs' folder below cacheDirectory.
    void ApplyCacheFolders(const CStr& cacheDirectory);
    // The proxy to the online check (probing at once when asked), the
    // notification client and the request signer.
    void ApplyProxy(bool probeNow);
    void RestartForReconfigure(const CStr& previousCache);
    void ReconfigureDisks();
    static bool AcceptCacheDirectory(const CStr& next, const CStr& previous);
    void ChangeCacheDirectory(const CStr& previous);
    // Keeps a replaced configuration until nothing reads it.
    void RetireConfig(std::unique_ptr<GlobalConfig> config);
    void ReleaseRetiredConfigs();
    static bool PointsInto(const GlobalConfig& config, const BucketManager& bucket);

    mutable KFastMutex lock_;                                  // the manager lock (recursive)
    const std::shared_ptr<KDClock> clock_;                     // every time the manager reads
    KelvorDiskManagerEvents* const events_;                    // sink, not owned, may be null
    KelvorDiskManagerDelegate* const owner_;                   // default proxy, not owned, may be null
    CStr settingsFile_;                                        // settings file name (resolved on use)
    KelvorUpdater updater_;                                    // one update check at a time
    RateLimiterPair rateLimiters_;                             // shared by every online disk
    KelvorLogger logger_;                                      // operation and backup-run logs
    std::unique_ptr<GlobalConfig> config_;                     // the active configuration, or null
    KelvorList<BucketManager, KNullMutex, 0> bucketManagers_;  // running, in start order; under lock_
    BucketEventRoutes eventRoutes_;                            // bucket id to running bucket manager, own lock
    TaskList<ManagerTask> managerTasks_{ditDeleteIdle};        // the manager's own tasks
    std::atomic<ManagerState> state_{msUnconfigured};          // see ManagerState
    time_t ticketRenewalTime_ = 0;                             // next renewal; 0: none. Under lock_
    uint32_t loginInterval_ = 0;                               // seconds, from the last login; under lock_
    time_t nextUpdateCheckTime_ = 0;                           // next update check may start; under lock_
    uint32_t updateCheckInterval_ = 0;                         // seconds, from the last login; under lock_
    RemoteRequestSigner requestSigner_;                        // signing server and bandwidth reports
    BucketManagerParts bucketParts_;                           // what the bucket managers are built with
    std::function<std::unique_ptr<BaseStorageRequest>()> deleteBucketStorage_;  // null: S3 over HTTPS
    std::unique_ptr<CloudSyncFsEventsMonitor> syncEventMonitor_;  // from start-up to shut-down; under lock_
    std::unique_ptr<BucketFileChangesProxy> fileChangesProxy_;    // from the first start of the disks; under lock_
    int32_t userID_ = 0;                                          // from the last login; under lock_
    // Shut-down bucket managers whose map or unmap job still ran when the
    // drain gave up; deleted once the job returned. Under lock_.
    std::vector<std::unique_ptr<BucketManager>> lingering_;
    mutable std::mutex onlineFailureLock_;            // guards lastOnlineFailure_; a leaf
    std::unique_ptr<KDException> lastOnlineFailure_;  // of the last online question here, or null
    // Replaced configurations that a bucket manager, its jobs or a drive job
    // may still read; released once settingsSettled_ and nothing points into
    // them. Under lock_.
    std::vector<std::unique_ptr<GlobalConfig>> retiredConfigs_;
    // Every running bucket manager took the active settings whole (false from
    // a failed Reconfigure until a complete one or a shut-down). Under lock_.
    bool settingsSettled_ = true;
    std::unique_ptr<ManagerMethodTable> methods_;    // the "mgr." methods; filled by the constructor
    std::unique_ptr<AsyncDriveMapper> driveMapper_;  // last: its thread ends before the rest goes
};

// The newest live manager, or null; cleared by its destructor.
extern std::atomic<KelvorDiskManager*> globalManagerInstance;
