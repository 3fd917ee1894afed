// BucketManager: start, shut-down and reconfiguration of the online disk.
#include "backup/SimpleBackupJob.h"
#include "backup/SyncJob.h"
#include "blockbackup/BlockBackupJob.h"
#include "blockbackup/GarbageCollector.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/BucketNames.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskformats/KelvorDiskAdv.h"
#include "diskformats/ProviderSetup.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "manager/BucketManager.h"
#include "manager/KelvorDiskManager.h"

namespace {

// Runs one shut-down step; a failure of any type is reported and the next step runs.
template <class Step>
void ShutdownStep(Step&& step) {
    try {
        step();
    } catch (...) {
        // Only the report depends on the debug level; the exception is swallowed at every level,
        // so the steps after this one still run.
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintCurrentException(etError, "a shut-down step", "Error");
    }
}

}  // namespace

// Builds the disk stack first, then the backup jobs, the sync manager and the cloud event watch,
// each of which needs the disk. If a later stage throws, the rollback guard undoes what was built
// and the exception still reaches the caller.
void BucketManager::StartBucket(bool fullResync, KelvorLogger* logger, RateLimiterPair* limiters,
                                S3RequestSigner* signer, BandwidthReporter* reporter) {
    if (stack_.Built()) KD_THROW_MSG(xAssertFailed, "kelvorDisk == NULL && kelvorDiskAsync == NULL");
    if (config_ == nullptr) KD_THROW_MSG(xAssertFailed, "bucketConfig != NULL");
    // The name becomes the cache folder: nothing is built for one that could
    // leave "cacheDirectory".
    CheckBucketText(config_->bucketName.Get());
    bucketType_ = GetBucketTypeFromName(config_->bucketName.Get().GetString(), config_->accessKey.Get().GetString(),
                                        config_->GetAccountType());
    try {
        stack_.Build(bucketType_, config_, signer, reporter, this);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // The guard captures this flag by reference, so it sees the value at the moment of failure and
    // stops the watch only if it was really started.
    bool watching = false;
    // Set up only after Build has returned: an exception from Build leaves without ReleaseStart
    // running.
    KScopeGuard rollback([&] {
        if (watching) ShutdownStep([&] { manager_->StopWatchingCloudFsEvents(this); });
        ReleaseStart();
    });
    try {
        KelvorDiskBase& disk = RequireDisk();
        // The engine's collector, so a vault's cleanup works without the plus server.
        if (auto* advanced = dynamic_cast<KelvorDiskAdv*>(&disk))
            advanced->SetGarbageCollector(std::make_unique<GarbageCollector>(clock_, parts_.onlineCheck));
        disk.SetKelvorLogger(logger);
        disk.SetRateLimiter(limiters);
        CreateBackupJobs();
        const long now = Now();
        // The first cleanup falls one interval after the last one. If the disk was offline for
        // longer than that, the due time lies in the past and becomes now plus
        // kFirstArchiveCleanupDelay, so the cleanup does not fall into the start itself.
        nextArchiveCleanupTime_ = long(disk.GetLastArchiveCleanupTime()) + kArchiveCleanupInterval;
        if (nextArchiveCleanupTime_ < now) nextArchiveCleanupTime_ = now + kFirstArchiveCleanupDelay;
        // Zero means that no opening is scheduled; ThinkVaultOpening ignores it.
        vaultOpenTime_ = config_->blockBackupGUID.Get().IsEmpty() ? 0 : now + kVaultOpenDelay;
        ConfigureActiveKelvorDisk();
        syncManager_ = parts_.syncManager
                           ? parts_.syncManager(this, &disk)
                           : std::make_unique<SyncManager>(
                                 this, &disk, SyncManagerParts{clock_, parts_.onlineCheck, SyncJob::RunOperation});
        syncManager_->Startup();
        syncManager_->SyncAllFolders(fullResync);
        // Without a manager there is no watch to start, and none for the rollback to stop.
        if (manager_ != nullptr) {
            manager_->StartWatchingCloudFsEvents(this);
            watching = true;
        }
        started_ = true;
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // From here on the built parts stay until Shutdown.
    rollback.Dismiss();
}

// What a failed start built, in reverse order.
void BucketManager::ReleaseStart() {
    // The sync manager is destroyed at the end of this statement, while the disk it was given a
    // pointer to still exists.
    if (std::unique_ptr<SyncManager> sync = TakeSyncManager()) ShutdownStep([&] { sync->Shutdown(); });
    ShutdownStep([&] { backupJobTasks_.ShutdownTasks(false); });
    activeDisk_ = nullptr;
    // The jobs hold a plain pointer to the disk, so the stack goes only after they have been shut
    // down.
    stack_.Release();
    nextArchiveCleanupTime_ = 0;
    vaultOpenTime_ = 0;
}

// A job that cannot be created ends the loop with its exception, which makes StartBucket roll
// back; the jobs already listed are shut down by ReleaseStart.
void BucketManager::CreateBackupJobs() {
    for (BackupJobConfig* job : config_->backupJobs.Walk()) CreateBackupJob(job);
}

// The job joins backupJobTasks_ only after its Startup has succeeded. Until then the unique_ptr
// owns it, so a failed job is destroyed here and the tick never meets it.
void BucketManager::CreateBackupJob(BackupJobConfig* jobConfig) {
    if (jobConfig == nullptr) KD_THROW_MSG(xAssertFailed, "jobConfig != NULL");
    KelvorDiskBase* disk = &RequireDisk();
    std::unique_ptr<BackupJobBase> job;
    // The jobs keep the bucket manager's time and online check.
    BackupJobEnvironment environment;
    environment.clock = clock_;
    environment.onlineCheck = parts_.onlineCheck;
    switch (static_cast<int>(jobConfig->backupJobType.value)) {
        case 0:
            job = std::make_unique<SimpleBackupJob>(disk, jobConfig, environment);
            break;
        case 1:
            job = std::make_unique<BlockBackupJob>(disk, this, jobConfig, environment);
            break;
        default:
            KD_THROW_MSG(xAssertFailed, "Unknown backupJobType");
    }
    try {
        job->Startup();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    backupJobTasks_.PutRear(job.release());
}

// Most steps run through ShutdownStep, so one failure cannot keep the disk from being released.
// The order matters: whatever uses the disk is stopped before stack_.Release().
void BucketManager::Shutdown() {
    if (!stack_.Built()) KD_THROW_MSG(xAssertFailed, "NULL != kelvorDisk");
    if (manager_ == nullptr) KD_THROW_MSG(xAssertFailed, "NULL != kelvorDiskManager");
    // No remote change reaches the disk from here on.
    CloseRemoteChanges();
    started_ = false;
    ShutdownStep([&] { TakeDownLeftoverMount(); });
    ShutdownStep([&] { manager_->StopWatchingCloudFsEvents(this); });
    // The queue's thread may be ending a consistency check: it finds no
    // sync manager from here on.
    if (std::unique_ptr<SyncManager> sync = TakeSyncManager()) ShutdownStep([&] { sync->Shutdown(); });
    ShutdownStep([&] { backupJobTasks_.ShutdownTasks(false); });
    // Restores, vault managers and vault deletions were all handed a pointer to the disk, so they
    // end before it does.
    ShutdownStep([&] { restoreTasks_.ShutdownTasks(false); });
    ShutdownStep([&] { vaultManagers_.ShutdownTasks(false); });
    ShutdownStep([&] { vaultDeletionTasks_.ShutdownTasks(false); });
    activeDisk_ = nullptr;
    stack_.Release();
    mountHandle_ = nullptr;
    nextArchiveCleanupTime_ = 0;
    vaultOpenTime_ = 0;
}

// Pauses syncing and the event watch, swaps the configuration, and resumes both. started_ stays
// false until the last step has succeeded.
void BucketManager::Reconfigure(BucketConfig* newConfig) {
    started_ = false;
    if (manager_ == nullptr) KD_THROW_MSG(xAssertFailed, "NULL != kelvorDiskManager");
    if (newConfig == nullptr) KD_THROW_MSG(xAssertFailed, "newConfig != NULL");
    KelvorDiskBase& disk = RequireDisk();
    if (syncManager_) syncManager_->Shutdown();
    manager_->StopWatchingCloudFsEvents(this);
    // The old configuration is still read when the sync manager compares it with the new one
    // below, so it must stay alive until this method returns.
    BucketConfig* const previous = config_;
    // Read before the swap, because SwitchBackupVault needs the old GUID to close that vault's
    // manager.
    const CStr previousGUID = previous->blockBackupGUID.Get();
    config_ = newConfig;
    disk.Reconfigure(newConfig);
    // A vault that cannot be opened does not stop the reconfiguration: SwitchBackupVault reports a
    // KDException instead of passing it on.
    if (newConfig->blockBackupGUID.Modified())
        SwitchBackupVault(previousGUID.GetString(), newConfig->blockBackupGUID.Get().GetString());
    for (BackupJobConfig* jobConfig : newConfig->backupJobs.Walk()) {
        // Settings and running jobs are paired by job ID, and the inner loop ends at the first
        // match.
        for (BackupJobBase* job : backupJobTasks_.Walk()) {
            if (job->GetBackupJobID() != jobConfig->backupJobID.value) continue;
            job->Reconfigure(jobConfig);
            break;
        }
    }
    ConfigureActiveKelvorDisk();
    // The sync manager was shut down above but not destroyed, so the same object takes the new
    // settings before it starts again.
    if (syncManager_) {
        syncManager_->Reconfigure(previous, newConfig);
        syncManager_->Startup();
    }
    manager_->StartWatchingCloudFsEvents(this);
    started_ = true;
}
