// BucketManager: reports, cancels, cache expiry, backup runs and consistency
// checks of one online disk.
#include "configuration/BackupJobConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/OperationReport.h"
#include "diskformats/KelvorDiskAsync.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "manager/BucketManager.h"

namespace {

KelvorDiskAsync& RequireQueue(KelvorDiskAsync* queue) {
    if (queue == nullptr) KD_THROW_MSG(xAssertFailed, "NULL != kelvorDiskAsync");
    return *queue;
}

}  // namespace

std::unique_ptr<OperationReport> BucketManager::GetActiveOperationReport() {
    KelvorDiskBase& disk = RequireDisk();
    auto report = std::make_unique<OperationReport>();
    disk.GetOperationReport(report.get());
    backupJobTasks_.GetActiveOperationReport(report.get());
    restoreTasks_.GetActiveOperationReport(report.get());
    vaultManagers_.GetActiveOperationReport(report.get());
    vaultDeletionTasks_.GetActiveOperationReport(report.get());
    if (syncManager_) syncManager_->GetActiveOperation(report.get());
    return report;
}

std::unique_ptr<OperationReport> BucketManager::GetPendingOperationReport() {
    std::unique_ptr<OperationReport> report(RequireQueue(stack_.Queue()).GetOperationReport(nullptr));
    if (!report) report = std::make_unique<OperationReport>();
    vaultManagers_.GetPendingOperationReport(report.get());
    return report;
}

void BucketManager::CancelQueuedOperations() {
    RequireQueue(stack_.Queue()).CancelQueuedOperations();
    // A queued check is cancelled with the rest and never reports back: sync
    // must not wait for it.
    std::lock_guard<std::mutex> guard(checkLock_);
    if (checksInFlight_ == 0) return;
    checksInFlight_ = 0;
    const bool enable = syncDisabledForCheck_;
    syncDisabledForCheck_ = false;
    if (enable && syncManager_) syncManager_->EnableAndResync();
}

void BucketManager::CancelActiveOperation(int operationID) {
    KelvorDiskBase& disk = RequireDisk();
    // 0 is the id of every idle task and -1 the disk's "all": neither names
    // one operation.
    if (operationID <= 0) return;
    if (backupJobTasks_.CancelActiveOperation(operationID)) return;
    if (restoreTasks_.CancelActiveOperation(operationID)) return;
    if (vaultManagers_.CancelActiveOperation(operationID)) return;
    if (syncManager_ && syncManager_->CancelActiveOperation(operationID)) return;
    if (vaultDeletionTasks_.CancelActiveOperation(operationID)) return;
    disk.CancelActiveOperation(operationID);
}

void BucketManager::ExpireClearCache(CacheType type, bool clear) {
    KelvorDiskBase& disk = RequireDisk();
    const bool directories = type == ctDirectoryAndFile || type == ctDirectory;
    const bool files = type == ctDirectoryAndFile || type == ctFile;
    if (directories && clear) disk.ClearDirectoryCache();
    if (directories && !clear) disk.ExpireDirectoryCache();
    if (files && clear) disk.ClearFileCache();
    if (files && !clear) disk.ExpireFileCache();
    if (syncManager_) syncManager_->SyncAllFolders(false);
}

void BucketManager::RunBackup(int backupJobID) {
    for (BackupJobBase* job : backupJobTasks_.Walk())
        if (backupJobID == 0 || job->GetBackupJobID() == backupJobID) job->StartThreadedBackup();
}

void BucketManager::CancelBackupRestore(int backupJobID) {
    for (BackupJobBase* job : backupJobTasks_.Walk())
        if (backupJobID == 0 || job->GetBackupJobID() == backupJobID) job->CancelCurrentOperation();
}

BackupJobBase* BucketManager::GetBackupJobByID(int backupJobID) {
    for (BackupJobBase* job : backupJobTasks_.Walk())
        if (job->GetBackupJobID() == backupJobID) return job;
    return nullptr;
}

void BucketManager::RunConsistencyCheck() {
    KelvorDiskAsync& queue = RequireQueue(stack_.Queue());
    {
        std::lock_guard<std::mutex> guard(checkLock_);
        // Only the first of overlapping checks sees the user's setting; the
        // later ones find sync off because of it.
        if (checksInFlight_ == 0) {
            syncDisabledForCheck_ = syncManager_ && syncManager_->SyncEnabled();
            if (syncDisabledForCheck_) syncManager_->Disable();
        }
        ++checksInFlight_;
    }
    try {
        // Not queued: nothing will report back for it.
        KScopeGuard notQueued([this] { OnConsistencyCheckComplete(); });
        queue.RunConsistencyCheck();
        notQueued.Dismiss();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void BucketManager::OnConsistencyCheckComplete() {
    std::lock_guard<std::mutex> guard(checkLock_);
    // None in flight: a check queued before a restart, or one a cancel
    // already accounted for.
    if (checksInFlight_ == 0) return;
    if (--checksInFlight_ > 0) return;
    const bool enable = syncDisabledForCheck_;
    syncDisabledForCheck_ = false;
    // Gone once the shut-down released it.
    if (!enable || !syncManager_) return;
    try {
        syncManager_->EnableAndResync();
    } catch (KDException& e) {
        // On the queue's thread: a failure here must not count as the check's.
        e.AddStackTrace(__FILE__, __LINE__, "OnConsistencyCheckComplete");
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
    }
}

int BucketManager::ConsistencyChecksInFlight() const {
    std::lock_guard<std::mutex> guard(checkLock_);
    return checksInFlight_;
}

std::unique_ptr<SyncManager> BucketManager::TakeSyncManager() {
    std::lock_guard<std::mutex> guard(checkLock_);
    checksInFlight_ = 0;
    syncDisabledForCheck_ = false;
    return std::move(syncManager_);
}
