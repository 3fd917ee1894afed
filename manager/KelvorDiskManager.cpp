// KelvorDiskManager: creation, the settings it holds, start-up, shut-down and
// the tick.
#include "manager/KelvorDiskManager.h"

#include "backup/BackupJobOracle.h"
#include "backup/BackupSelectionController.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "diskcore/BackupLog.h"
#include "diskcore/OperationReport.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "foundation/KSysLog.h"
#include "xmlrpc/KXRMethodCall.h"

// Runs the life of one manager under the recursive lock_. Startup logs in, creates the sync
// monitor, then StartBuckets builds the remote-change proxy and starts the configured disks one by
// one, with the drives last. Each started disk is listed in bucketManagers_ and routed in
// eventRoutes_; ShutdownBucket undoes both before it stops the disk. ThinkLocked drives the
// periodic work and frees the disks and configurations that a shut-down had to leave behind.
std::atomic<KelvorDiskManager*> globalManagerInstance{nullptr};

// The caller owns the raw pointer. The default Seams select the system clock and the request
// signer's own way of finding its host.
KelvorDiskManager* KelvorDiskManager::Create(KelvorDiskManagerEvents* events, KelvorDiskManagerDelegate* owner) {
    return new KelvorDiskManager(events, owner, Seams{});
}

std::unique_ptr<IKDManager> KelvorDiskManager::CreateManager(KelvorDiskManagerEvents* events,
                                                             KelvorDiskManagerDelegate* owner) {
    return std::unique_ptr<IKDManager>(Create(events, owner));
}

// A null seam clock falls back to the system clock. clock_ is declared ahead of rateLimiters_ and
// logger_, so it is already set when their initializers read it.
KelvorDiskManager::KelvorDiskManager(KelvorDiskManagerEvents* events, KelvorDiskManagerDelegate* owner, Seams seams)
    : clock_(seams.clock ? std::move(seams.clock) : KDClock::System()),
      events_(events),
      owner_(owner),
      settingsFile_(KelvorConfigFile::kDefaultFileName),
      rateLimiters_(clock_),
      logger_(KelvorLogger::kNeverExpire, clock_),
      requestSigner_(std::move(seams.signingHost)),
      bucketParts_(std::move(seams.bucketParts)) {
    if (!bucketParts_.clock) bucketParts_.clock = clock_;
    // Created at 1000, the first check is due at 1300; ThinkLocked compares with a strict
    // less-than, so a tick at 1301 can start it and one at 1300 cannot.
    nextUpdateCheckTime_ = clock_->WallTime() + kFirstUpdateCheckDelay;
    methods_ = std::make_unique<ManagerMethodTable>(ManagerMethodTarget{*this, [this] { BackupConfig(); }});
    driveMapper_ = std::make_unique<AsyncDriveMapper>(this, clock_);
    // Published last, so that whoever reads the pointer finds methods_ and driveMapper_ already
    // built.
    globalManagerInstance = this;
}

KelvorDiskManager::~KelvorDiskManager() {
    // The updater's thread answers to this object: it ends first.
    updater_.Shutdown();
    {
        KAutoMutex guard(&lock_);
        try {
            managerTasks_.ShutdownTasks(false);
            while (BucketManager* bucket = bucketManagers_.GetFirst()) ShutdownBucket(bucket);
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
        }
    }
    // No job runs after this; the disks it still held go now.
    driveMapper_->ShutdownAndWait();
    {
        KAutoMutex guard(&lock_);
        ReapLingering(true);
    }
    // Clears the global only while it still names this manager: if B was created after A,
    // destroying A leaves B in place. The exchange writes the found value into its first argument
    // when it fails, hence the local copy.
    KelvorDiskManager* self = this;
    globalManagerInstance.compare_exchange_strong(self, nullptr);
}

void KelvorDiskManager::Startup() {
    KAutoMutex guard(&lock_);
    if (state_ == msStarted) {
        if (kelvorDebugLevel.load() > 0) ExternDebugPrint("Startup() called on manager but state is already started.");
        return;
    }
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig != NULL");
    try {
        Login(true);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    NotifySysLog("Connection established to storage provider.");
    // Comes before the disks start, because StartWatchingCloudFsEvents does nothing while there is
    // no monitor.
    StartupSyncEventMonitors();
    try {
        StartBuckets(false);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // Set only after every disk has started, so a failed start leaves the manager not started and
    // a later Startup runs all the steps again.
    state_ = msStarted;
    if (events_) events_->OnConfigurationChanged();
}

// All or nothing for the disks: if the third of three fails to start, the first two are shut down
// again before the exception leaves.
void KelvorDiskManager::StartBuckets(bool startDrivesAlways) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig != NULL");
    // Must precede the loop, since StartBucket registers each disk with this proxy.
    InitBucketFileChangesProxy();
    for (BucketConfig* config : config_->buckets.Walk()) {
        try {
            // Fires during unwinding, before the handler below runs; Dismiss disarms it once this
            // disk is up.
            KScopeGuard stopAll([this] { ShutdownBuckets(); });
            // No mount is queued here, because StartDrives queues the mounts once all disks run.
            StartBucket(config, false, false);
            stopAll.Dismiss();
        } catch (KDException& e) {
            KDException copy(e);
            // Tells the receiver of the exception which disk failed.
            copy.activityID = config->bucketID.value;
            KD_RETHROW(copy);
        }
    }
    // Bit 0 of securityFlags holds the drives back unless startDrivesAlways is set: a value of 3
    // skips them, a value of 2 starts them. A failure in StartDrives is at most printed, and the
    // disks keep running.
    if (startDrivesAlways || (config_->securityFlags.value & 1) == 0) {
        try {
            StartDrives();
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrintException(
                    etError, e, "Error starting the local WebDAV server; network drive functionality may be limited.");
        }
    }
}

void KelvorDiskManager::StartBucket(BucketConfig* config, bool mapNow, bool fullResync) {
    if (config == nullptr) KD_THROW_MSG(xAssertFailed, "bucketConfig != NULL");
    KAutoMutex guard(&lock_);
    for (BucketManager* running : bucketManagers_.Walk()) {
        const BucketConfig* other = running->GetBucketConfig();
        if (other != nullptr && other->bucketName.Get() == config->bucketName.Get())
            KD_THROW(xDuplicateBucketInConfig,
                     "The configuration contains two online disks named %s. Kelvor Disk Vantrel will consolidate "
                     "them into one.",
                     config->bucketName.Get().GetString());
    }
    // Owned locally until AddBucketManager, so a failed start frees the object before it was
    // listed, ticked or routed any event.
    std::unique_ptr<BucketManager> bucket = NewBucketManager(config);
    const BucketAccountType accountType = config->GetAccountType();
    BandwidthReporter* reporter = GetBandwidthReporter(accountType);
    S3RequestSigner* signer = GetRequestSigner(accountType);
    try {
        bucket->StartBucket(fullResync, &logger_, &rateLimiters_, signer, reporter);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // Kept because the move on the next line empties bucket, while the mapping and the observing
    // still need the object.
    BucketManager* started = bucket.get();
    AddBucketManager(std::move(bucket));
    if (mapNow) MapDriveAsync(started);
    // Remote changes are best effort: the disk runs without them.
    if (fileChangesProxy_ && (config->SyncFoldersAllowed() || config->DriveMappingAllowed())) {
        try {
            fileChangesProxy_->StartObserving(started);
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrintException(etError, e, "Unable to start observing bucket for remote changes.");
        }
    }
}

std::unique_ptr<BucketManager> KelvorDiskManager::NewBucketManager(BucketConfig* config) {
    return std::make_unique<BucketManager>(config, this, bucketParts_);
}

void KelvorDiskManager::AddBucketManager(std::unique_ptr<BucketManager> bucket) {
    KAutoMutex guard(&lock_);
    // The list holds plain pointers; ShutdownBucket takes the ownership back.
    BucketManager* started = bucket.release();
    bucketManagers_.PutRear(started);
    eventRoutes_.Add(started->GetBucketID(), started);
    started->OpenRemoteChanges();
}

void KelvorDiskManager::ShutdownBuckets() {
    KAutoMutex guard(&lock_);
    requestSigner_.FlushBandwidthReports();
    while (BucketManager* bucket = bucketManagers_.GetFirst()) ShutdownBucket(bucket);
    // With no disk running, none can hold half-applied settings, so ReleaseRetiredConfigs may free
    // old configurations again.
    settingsSettled_ = true;
    ShutdownServer();
}

void KelvorDiskManager::ShutdownBucket(BucketManager* bucket) {
    if (bucket == nullptr) return;
    KAutoMutex guard(&lock_);
    if (fileChangesProxy_) {
        try {
            fileChangesProxy_->StopObserving(bucket);
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrintException(etError, e, "Unable to stop observing bucket for remote changes.");
        }
    }
    // Events and remote changes stop reaching the bucket before anything of it stops.
    eventRoutes_.Remove(bucket);
    bucket->CloseRemoteChanges();
    // Unlinked before the early return below, so the GetFirst loops in ShutdownBuckets and the
    // destructor advance even when the disk has to linger.
    bucketManagers_.Remove(bucket);
    std::unique_ptr<BucketManager> owned(bucket);
    // False means a drive job is still using the disk and lingering_ keeps it; ReapLingering
    // deletes it later, so it must not be shut down here.
    if (!UnmapForShutdown(owned)) return;
    owned->Shutdown();
}

void KelvorDiskManager::StartServer() {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig != NULL");
}

void KelvorDiskManager::ShutdownServer() {}

void KelvorDiskManager::StartupSyncEventMonitors() {
    KAutoMutex guard(&lock_);
    // Ends a monitor left from an earlier start, for example one whose disks failed to start.
    ShutdownSyncEventMonitors();
    syncEventMonitor_ = std::make_unique<CloudSyncFsEventsMonitor>();
    syncEventMonitor_->AddObserver(this, 0);
}

void KelvorDiskManager::ShutdownSyncEventMonitors() {
    KAutoMutex guard(&lock_);
    if (!syncEventMonitor_) return;
    syncEventMonitor_->RemoveObserver(this);
    // A failing Stop is at most printed, so the monitor is still destroyed below.
    try {
        syncEventMonitor_->Stop();
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
    }
    syncEventMonitor_.reset();
}

void KelvorDiskManager::InitBucketFileChangesProxy() {
    KAutoMutex guard(&lock_);
    // Destroys the old proxy first; assignment alone would build the new one while the old one
    // still existed.
    fileChangesProxy_.reset();
    fileChangesProxy_ = std::make_unique<BucketFileChangesProxy>(
        this, BucketFileChangesProxyParts{clock_, bucketParts_.onlineCheck, nullptr});
}

void KelvorDiskManager::StartWatchingCloudFsEvents(BucketManager* bucket) {
    if (syncEventMonitor_) syncEventMonitor_->StartWatching(bucket);
}

void KelvorDiskManager::StopWatchingCloudFsEvents(BucketManager* bucket) {
    if (syncEventMonitor_) syncEventMonitor_->StopWatching(bucket);
}

// Each step catches its own failure, so a task that fails to stop does not keep the disks running.
void KelvorDiskManager::Shutdown() {
    KAutoMutex guard(&lock_);
    try {
        managerTasks_.ShutdownTasks(false);
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
    }
    try {
        ShutdownBuckets();
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
    }
    ShutdownSyncEventMonitors();
    // The state says configured although config_ is emptied below: IsConfigured then answers
    // false, and Startup throws until a new configuration is installed.
    state_ = msConfigured;
    // Zero keeps ThinkLocked from renewing a ticket after the shut-down.
    ticketRenewalTime_ = 0;
    // A disk whose drive job outlived its drain still reads its settings.
    RetireConfig(std::move(config_));
}

void KelvorDiskManager::Think(time_t now) {
    KAutoMutex guard(&lock_);
    ThinkLocked(now);
}

void KelvorDiskManager::ThinkLocked(time_t now) {
    // Both clean-ups precede the configuration test, because leftovers of a Shutdown must be freed
    // while config_ is null.
    ReapLingering(false);
    ReleaseRetiredConfigs();
    if (!config_) return;
    // Read before the ticks below, so work that finishes during this tick still puts the update
    // check off to a later one.
    const bool active = IsActive();
    for (BucketManager* bucket : bucketManagers_.Walk()) bucket->Think(now);
    managerTasks_.Think(now);
    // A renewal due at 1000 runs on the first tick after 1000, not on a tick at exactly 1000.
    if (ticketRenewalTime_ != 0 && ticketRenewalTime_ < now) RenewLoginTicket();
    // Tested again because the update check below dereferences config_ after the calls above have
    // run.
    if (!config_) return;
    // The due time stays as it is while the manager is active, so an overdue check starts on the
    // first idle tick.
    if (nextUpdateCheckTime_ < now && !active) {
        // Before a login has set the interval, the default keeps an idle
        // manager that cannot log in from checking on every tick.
        const uint32_t interval =
            updateCheckInterval_ != 0 ? updateCheckInterval_ : KDWebServices::DefaultUpdateCheckInterval;
        updater_.StartCheck(config_->proxyServer.GetPackedString(), this, config_->enableUpdateInstall.value, 0);
        // Counted from this tick, not from the missed due time: due at 1000 but started at 1500
        // with an interval of 3600, the next check is due at 5100.
        nextUpdateCheckTime_ = now + interval;
    }
}

bool KelvorDiskManager::IsConfigured() {
    KAutoMutex guard(&lock_);
    return config_ != nullptr;
}

// ThinkLocked calls this with lock_ already held, which works because the lock is recursive.
bool KelvorDiskManager::IsActive() {
    KAutoMutex guard(&lock_);
    if (!config_) return false;
    if (managerTasks_.IsActive()) return true;
    for (BucketManager* bucket : bucketManagers_.Walk())
        if (bucket->IsActive()) return true;
    return false;
}

// Counts registered bucket managers without asking about their connection; a lingering one no
// longer counts.
bool KelvorDiskManager::HasAnyConnectedBuckets() {
    KAutoMutex guard(&lock_);
    return bucketManagers_.Count() > 0;
}

int KelvorDiskManager::GetPlatform() { return PlatformLinux; }

// The result is valid only while the caller keeps lock_, since ShutdownBucket may delete the
// object. Null when no running disk has the id.
BucketManager* KelvorDiskManager::GetBucketByID(int bucketID) {
    for (BucketManager* bucket : bucketManagers_.Walk())
        if (bucket->GetBucketID() == bucketID) return bucket;
    return nullptr;
}

void KelvorDiskManager::RemoveObserverFromBuckets(IObserver<FileChangeEvent, int>* observer) {
    for (BucketManager* bucket : bucketManagers_.Walk()) bucket->RemoveObserver(observer);
}

S3RequestSigner* KelvorDiskManager::GetRequestSigner(BucketAccountType accountType) {
    return accountType == atSharedS3 || accountType == atGoogleStorage ? &requestSigner_ : nullptr;
}

// The same object serves as signer and reporter. A personal Amazon disk gets neither, a Google
// storage disk gets both, and a type outside GetRequestSigner's two gets the reporter alone.
BandwidthReporter* KelvorDiskManager::GetBandwidthReporter(BucketAccountType accountType) {
    return accountType == atAmazonPersonal ? nullptr : &requestSigner_;
}

time_t KelvorDiskManager::GetTicketRenewalTime() const {
    KAutoMutex guard(&lock_);
    return ticketRenewalTime_;
}

time_t KelvorDiskManager::GetNextUpdateCheckTime() const {
    KAutoMutex guard(&lock_);
    return nextUpdateCheckTime_;
}

uint32_t KelvorDiskManager::GetLoginInterval() const {
    KAutoMutex guard(&lock_);
    return loginInterval_;
}

// Zero until a login sets it; ThinkLocked then applies the default interval without storing it
// here.
uint32_t KelvorDiskManager::GetUpdateCheckInterval() const {
    KAutoMutex guard(&lock_);
    return updateCheckInterval_;
}

int32_t KelvorDiskManager::GetUserID() const {
    KAutoMutex guard(&lock_);
    return userID_;
}

// Needs no lock, as events_ is fixed at construction.
void KelvorDiskManager::PostShowConfiguration(ShowableConfiguration configuration) {
    if (events_) events_->OnShowConfiguration(configuration);
}

std::unique_ptr<KXRCallable> KelvorDiskManager::CreateBackupSelectionController() {
    return std::make_unique<BackupSelectionController>();
}

std::unique_ptr<KXRCallable> KelvorDiskManager::CreateBackupJobOracle(std::unique_ptr<BackupJobConfig> job) {
    if (!job) KD_THROW_MSG(xAssertFailed, "job != NULL");
    return std::make_unique<BackupJobOracle>(std::move(job));
}

void KelvorDiskManager::HandleMethodCall(KXRDispatcher* dispatcher, KXRMethodCall* call, KXRMethodResponse* response) {
    methods_->HandleMethodCall(dispatcher, call, response);
}
