// BucketManager: what the front end's listing, vault, backup, password and
// sync requests ask of one online disk.
#include "backup/DeletedFileList.h"
#include "backup/RestoreFileList.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskBulk.h"
#include "diskformats/KelvorDiskAdv.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "manager/BucketManager.h"

// A null path is passed on as an empty one. The disk's found answer is dropped, and a null listing
// becomes an empty list, so callers need no null test.
std::unique_ptr<DirectoryList> BucketManager::GetDirectoryListing(const char* path) {
    KelvorDiskBase& disk = RequireDisk();
    bool found = false;
    std::unique_ptr<DirectoryList> list(disk.GetDirectoryListing(path ? path : "", &found));
    if (!list) list = std::make_unique<DirectoryList>();
    return list;
}

BackupVaultListPtr BucketManager::GetBackupVaultList() {
    KelvorDiskBase& disk = RequireDisk();
    // The disk check comes first, so even these two types throw before a start instead of
    // answering with an empty list.
    if (bucketType_ == btCompatible || bucketType_ == btLegacy) return BackupVaultListPtr(new BackupVaultList);
    BackupVaultListPtr list(disk.GetBackupVaultList());
    if (!list) return BackupVaultListPtr(new BackupVaultList);
    // RemovalWalk is used because the loop takes out the element it stands on. With vaults A, B
    // and C and a deletion running for B, the caller gets A and C.
    for (BackupVaultInfo* vault : list->RemovalWalk()) {
        for (DeleteBackupVaultTask* deletion : vaultDeletionTasks_.Walk()) {
            if (deletion->GetGUID() != vault->vaultGUID) continue;
            list->Remove(vault);
            delete vault;
            // The vault is freed by now, so comparing it with further deletions would read
            // released memory.
            break;
        }
    }
    return list;
}

int BucketManager::OpenBackupVaultForRestore(const char* guid, bool openIfMissing) {
    try {
        BlockBackupManager* vault = OpenBlockBackupManagerByGUID(guid, openIfMissing);
        // A null manager, possible when openIfMissing is false, gives the same -1 as a failed
        // opening or an exception. The caller cannot tell these cases apart by the result.
        return vault ? vault->GetOpenProgress() : BlockBackupManager::kOpenFailed;
    } catch (KDException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "OpenBackupVaultForRestore");
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrintException(etError, e, "Failed to open backup vault for restore");
        return BlockBackupManager::kOpenFailed;
    }
}

void BucketManager::StartBlockBackupRestore(const char* guid, std::unique_ptr<RestoreFileList> list) {
    BlockBackupManager* vault = OpenBlockBackupManagerByGUID(guid, true);
    // A manager whose opening failed reaches no vault either.
    if (vault == nullptr || vault->GetOpenProgress() == BlockBackupManager::kOpenFailed)
        KD_THROW_MSG(xMissingBackupVault, "Backup Vault for requested restore not connected");
    // A vault that is still opening passes the test above, since only the failed state is refused;
    // the restore is then queued on its manager.
    vault->QueueRestoreOperation(std::move(list));
}

// Id 0 is looked up like any other id here and does not mean every job, as it does in RunBackup.
bool BucketManager::StartBackupSearch(int backupJobID, BackupJobEvents* events, int notifyParam) {
    BackupJobBase* job = GetBackupJobByID(backupJobID);
    return job != nullptr && job->StartThreadedBackupSearch(events, notifyParam);
}

bool BucketManager::StartBackupCleanup(std::unique_ptr<DeletedFileList> list) {
    if (!list) return false;
    // Only a job of this disk: a list naming another disk's job is freed here.
    if (list->bucketID != GetBucketID()) return false;
    BackupJobBase* job = GetBackupJobByID(list->backupJobID);
    // The job takes the list over; when no job matches, the list is freed on return.
    return job != nullptr && job->StartThreadedCleanup(std::move(list));
}

// Each open manager gets a job list of its own, because the queued operation takes ownership of
// it. The answer is true even when no manager was open and nothing was queued.
bool BucketManager::StartBackupGarbageCollection() {
    ForConfiguredVault([&](BlockBackupManager& vault) {
        vault.QueueGarbageCollectionOperation(std::make_unique<BackupJobConfigList>(config_->backupJobs, false));
    });
    return true;
}

int BucketManager::AddBackupJob(std::unique_ptr<BackupJobConfig> jobConfig) {
    if (!jobConfig) KD_THROW_MSG(xAssertFailed, "jobConfig != NULL");
    RequireDisk();
    BackupJobConfig* const added = jobConfig.get();
    // Listed for the job's start; owned here until the job stands.
    config_->AddBackupJobConfig(added);
    try {
        // On an exception this guard takes the settings off the list before jobConfig frees them,
        // so the list never keeps a dangling pointer. Dismiss must therefore stay the last step of
        // the try block.
        KScopeGuard unlist([&] { config_->backupJobs.Remove(added); });
        // A block job needs its vault before it is created, so the vault comes first when no GUID
        // is configured yet.
        if (added->backupJobType.value == bjtBlock && config_->blockBackupGUID.Get().IsEmpty()) CreateBackupVault();
        CreateBackupJob(added);
        unlist.Dismiss();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    (void)jobConfig.release();  // the settings list owns it now
    return added->backupJobID.value;
}

// The order matters: the settings pointer is read while the job is still there, the job is shut
// down before its settings go, and the settings leave the list before they are deleted. An unknown
// id changes nothing.
void BucketManager::RemoveBackupJob(int backupJobID) {
    BackupJobBase* job = GetBackupJobByID(backupJobID);
    if (job == nullptr) return;
    BackupJobConfig* const jobConfig = job->GetBackupJobConfig();
    backupJobTasks_.ShutdownTask(job);
    if (jobConfig == nullptr) return;
    config_->backupJobs.Remove(jobConfig);
    delete jobConfig;
}

// The cast gives null both without a disk and for a format not derived from KelvorDiskBulk, so
// both end in the same assertion.
void BucketManager::RestartKeyManager() {
    auto* disk = dynamic_cast<KelvorDiskBulk*>(stack_.FormatDisk());
    if (disk == nullptr || config_ == nullptr)
        KD_THROW_MSG(xAssertFailed, "NULL != kelvorDisk && NULL != bucketConfig");
    disk->SetupKeyManager();
}

bool BucketManager::ChangeBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFilenames,
                                         const KelvorStringArray* legacyKeys) {
    RequireDisk();
    auto* disk = dynamic_cast<KelvorDiskAdv*>(stack_.FormatDisk());
    const BucketType bt = bucketType_;
    if (disk == nullptr || (bt != btAdv && bt != btAdvOV && bt != btAdvGS3))
        KD_THROW_MSG(xAssertFailed, "bt == btAdv || bt == btAdvOV || bt == btAdvGS3");
    try {
        disk->SetBucketPassword(oldPassword, newPassword, encryptFilenames, legacyKeys);
        return true;
    } catch (KDException& e) {
        // Only a wrong old password, found anywhere in the exception's nesting, becomes false;
        // other failures are passed on, so false does not stand for a general error.
        if (e.HasNestedException(xIncorrectBucketPassword)) return false;
        KD_RETHROW(e);
    }
}

// This and the three sync requests below do nothing, without an error, when the bucket has no sync
// manager.
void BucketManager::Resync() {
    if (syncManager_) syncManager_->Resync();
}

void BucketManager::CancelSync() {
    if (syncManager_) syncManager_->CancelCurrentOperation();
}

void BucketManager::EnableAndResync() {
    if (syncManager_) syncManager_->EnableAndResync();
}

void BucketManager::DisableSync() {
    if (syncManager_) syncManager_->Disable();
}

void BucketManager::EnableAllBackups(bool enable) {
    for (BackupJobBase* job : backupJobTasks_.Walk()) job->Enable(enable);
}

// With no jobs at all the answer is true.
bool BucketManager::IsAllBackupsEnabled() {
    for (BackupJobBase* job : backupJobTasks_.Walk())
        if (!job->IsEnabled()) return false;
    return true;
}

bool BucketManager::GetNextBackupJobInfo(int64_t* time, CStr& name) {
    BackupJobBase* candidate = nullptr;
    int64_t candidateTime = 0;
    for (BackupJobBase* job : backupJobTasks_.Walk()) {
        const int64_t next = job->GetNextBackupTime();
        // The first job becomes the candidate even with time 0, meaning no next start, and later
        // gives way to any job with a time of 1 or more. For times 0, 500, 300, 300 the candidate
        // moves to 500, then to the first 300; the second 300 is not earlier and changes nothing.
        if (candidate == nullptr || (next >= 1 && (candidateTime == 0 || candidateTime > next))) {
            candidate = job;
            candidateTime = next;
        }
    }
    // On true, time and name are left untouched. On false the name is set even when the caller
    // passed no time pointer.
    if (candidate == nullptr || candidateTime <= 0) return true;
    if (time) *time = candidateTime;
    name = candidate->GetBackupJobName();
    return false;
}
