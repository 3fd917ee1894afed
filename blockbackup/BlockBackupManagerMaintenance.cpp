// Checks and upkeep of a vault's database: optimisation, old stored
// versions, the upload confirmation, the revert rule, free space and the
// file-block audit.

#include <sys/stat.h>

#include "blockbackup/BlockBackupManager.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskformats/BackupVaultRecords.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "foundation/KTextUtil.h"
#include "foundation/KelvorPortDirs.h"

namespace {

// Checks and tidies a vault's database and decides which stored versions may be deleted. The
// version methods work from a fresh listing of the stored databases, not from remembered state,
// and DeleteRevertedVersion deletes only after OtherVersionHoldsData has agreed. The audit comes
// in two halves, RunFileBlockAudit before the files are backed up and FinishFileBlockAudit after,
// and the operation carries its counts and start time between them. An audit failure is kept
// inside these two methods, while failed optimisation, upload confirmation or space checks throw.
constexpr int64_t kNeededBeyondHalf = 104857600;  // 100 MiB
constexpr int64_t kWarnBeyondHalf = 786432000;    // 750 MiB

}  // namespace

// The quick check comes first so that a damaged database is not rebuilt, and the full check last,
// on the result of the rebuild. Progress moves after each finished step, so a throw leaves it at
// the last step that worked: 40 means that the vacuum failed.
void BlockBackupManager::OptimizeBackupDB(std::atomic<int64_t>& progress) {
    progress.store(0);
    if (!db_.IntegrityCheck(false))
        KD_THROW_MSG(xBackupDatabaseIntegrityCheck, "Local backup database failed a quick integrity check.");
    progress.store(10);
    if (!db_.Analyze()) KD_THROW_MSG(xBackupAnalyzeFailed, "Local backup database analyze operation failed.");
    progress.store(20);
    if (!db_.Reindex()) KD_THROW_MSG(xBackupAnalyzeFailed, "Local backup database reindex operation failed.");
    progress.store(40);
    if (!db_.Vacuum()) KD_THROW_MSG(xBackupVacuumFailed, "Local backup database vacuum operation failed.");
    progress.store(60);
    if (!db_.IntegrityCheck(true))
        KD_THROW_MSG(xBackupDatabaseIntegrityCheck, "Local backup database failed a full integrity check.");
    progress.store(100);
    // Written only when all the steps have passed. The constants in use do not change here:
    // ReadDatabaseKeys picks the set at the next open, and raises it to 3 if the file is too large
    // for set 2.
    db_.SetIntKeyValue("constantsversion", 2);
}

// Keeps the current version and the keep numbers before it. With versions 5 to 10 stored, current
// 10 and keep 3, those below 7 go, which are 5 and 6.
void BlockBackupManager::DeleteOldBackupDatabases(int keep, const char* guid, int current, int logId) {
    const std::vector<StoredVersion> versions = ListDatabases(guid);
    // Guards a vault with few versions: with only 1 and 10 stored and keep 3, version 1 stays
    // although it is old enough to go.
    if (static_cast<int64_t>(versions.size()) <= keep) return;
    for (const StoredVersion& version : versions)
        if (version.backupId < current - keep) disk_->DeleteBackupDatabase(guid, version.backupId, logId);
}

// Asks the storage itself whether the version is listed. Only its presence counts; the size is not
// compared.
void BlockBackupManager::VerifyBackupDatabaseUploaded(int backupId) {
    for (const StoredVersion& version : ListDatabases(guid_.GetString()))
        if (version.backupId == backupId) return;
    KD_THROW_MSG(xBackupVaultUploadFailed,
                 "Backup vault upload could not be confirmed. It may have been blocked by a network proxy.");
}

// Tells whether a damaged version may be given up for an older one. Either only the empty first
// version lies beside it, or garbage collection journals exist and none of them names this version
// of this vault. With journals for 7 and 8, version 9 can be reverted and 8 cannot; with no
// journal at all the answer is no.
bool BlockBackupManager::CanRevertBackup(const char* guid, int backupId) {
    if (disk_ == nullptr) KD_THROW_MSG(xAssertFailed, "kelvorDisk != NULL");
    const std::vector<StoredVersion> versions = ListDatabases(guid);
    // Depends on the order of the listing: the empty version 0, as OpenBackup writes it for a new
    // vault, has to come first.
    if (versions.size() == 2 && versions[0].backupId == 0 && versions[0].size == 0) return true;
    BackupGCJournalList* journals = disk_->GetBackupGCJournals(guid);
    if (journals == nullptr) return false;
    bool any = false, same = false;
    for (const BackupGCJournalInfo* journal : journals->Walk()) {
        any = true;
        if (journal->vaultGUID == guid && journal->backupId == backupId) same = true;
    }
    // The list and its elements belong to the caller of GetBackupGCJournals, so both are released
    // here.
    journals->Clear(true);
    delete journals;
    return any && !same;
}

// Versions of size 0, such as the placeholder of a new vault, do not count as something to fall
// back on.
bool BlockBackupManager::OtherVersionHoldsData(int backupId) {
    for (const StoredVersion& version : ListDatabases(guid_.GetString()))
        if (version.backupId != backupId && version.size > 0) return true;
    return false;
}

// The only stored version that holds data is kept whatever is wrong with it:
// a vault with a damaged database can still be repaired, one without none.
bool BlockBackupManager::DeleteRevertedVersion(int backupId) {
    if (!OtherVersionHoldsData(backupId)) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Backup vault %s: database version %d is the only one holding data and is kept",
                             guid_.GetString(), backupId);
        // Tells the callers not to reopen the newest version, as that could be this same damaged
        // one again.
        return false;
    }
    disk_->DeleteBackupDatabase(guid_.GetString(), backupId, 0);
    return true;
}

void BlockBackupManager::VerifyFreeDiskSpace() {
    struct stat info {};
    const int64_t size =
        FileSystemCalls::Current().Stat(GetBackupDBPath().GetString(), &info) == 0 ? info.st_size : int64_t{0};
    const BucketConfig* settings = disk_ ? disk_->GetRunningConfiguration() : nullptr;
    const GlobalConfig* service = settings ? settings->owner : nullptr;
    int64_t free = 0;
    // With no size or no free-space figure the check is skipped: not knowing the space is no
    // reason to stop a backup. The null test has to stand before the call that uses service.
    if (size <= 0 || service == nullptr || !GetDiskFreeSpaceUTF8(service->cacheDirectory.Get().GetString(), free)) {
        if (kelvorDebugLevel.load() > 4) ExternDebugPrint("Backup: Failed to get disk free space for cache dir");
        return;
    }
    // Half the database plus a fixed margin. A database of 1000000000 bytes needs 604857600 free,
    // and the warning below starts under 1286432000.
    const int64_t needed = size / 2 + kNeededBeyondHalf;
    if (free < needed)
        KD_THROW(xLowDiskSpace,
                 "The drive containing the Kelvor Disk Vantrel cache directory does not have enough free disk space. "
                 "Kelvor Disk Vantrel requires at least %s of free space for creating temporary files during the "
                 "backup operation.",
                 FormatFileSize(needed, false).GetString());
    if (free < size / 2 + kWarnBeyondHalf && kelvorDebugLevel.load() > 2)
        ExternDebugPrint(
            "Backup: The drive containing the Kelvor Disk Vantrel cache directory is running low on disk space. This "
            "may cause errors during the backup operation.");
}

void BlockBackupManager::RunFileBlockAudit(BackupOperationRunBackup& op) {
    if (kelvorDebugLevel.load() > 0) ExternDebugPrint("Backup Vault: Fileblock Audit - PREPARE");
    op.auditStartTime = static_cast<int64_t>(clock_->WallTime());
    db_.BeginTransaction();
    try {
        // Undoes both audit steps together on a throw, and does so before the catch block, whose
        // message can therefore say it is done.
        KScopeGuard rollback([this] { db_.RollbackTransaction(); });
        op.auditTotalFiles = db_.StartFileBlockAudit(op.backupJobId);
        op.auditUpdatedFiles = db_.UpdateFileModifyDateToForceFileBackup(op.backupJobId);
        db_.CommitTransaction();
        rollback.Dismiss();
        // Set only after the commit, so it stands for an audit whose changes are in the database.
        op.auditRan = true;
    } catch (const KDException& e) {
        if (kelvorDebugLevel.load() > 0)
            ExternDebugPrint("Backup Vault: Fileblock Audit - FAILED - Transaction Rolled Back");
        // The failure ends here: the backup goes on without an audit, and auditRan is not set.
        return;
    }
    if (kelvorDebugLevel.load() > 0) {
        ExternDebugPrint("Fileblock Audit: %ld files will be backed up again", op.auditUpdatedFiles);
        ExternDebugPrint("Backup Vault: Fileblock Audit - READY");
    }
}

CStr BlockBackupManager::FinishFileBlockAudit(BackupOperationRunBackup& op) {
    op.ChangeOpType(OperationType::BlockBackup);
    if (kelvorDebugLevel.load() > 0) ExternDebugPrint("Backup Vault: Fileblock Audit - FINISHING");
    try {
        // Counted before FinishFileBlockAudit ends the audit. If 500 files were marked and 480 of
        // them were saved again, the other 20 are reported as removed.
        op.auditSavedFiles = db_.GetFileBlockAuditUpdatedFileCount();
        op.auditRemovedFiles = op.auditUpdatedFiles - op.auditSavedFiles;
        db_.FinishFileBlockAudit(op.Job() ? op.Job()->backupJobGUID.Get().GetString() : "");
        op.auditEndTime = static_cast<int64_t>(clock_->WallTime());
        // A bare list of members without braces, to be placed inside an object by whoever uses it.
        const CStr report = CStr::FormatStatic(
            "\"total_files\": %ld,\"updated_files\": %ld,\"saved_files\": %ld,\"removed_files\": %ld,\"duration\": %ld",
            op.auditTotalFiles, op.auditUpdatedFiles, op.auditSavedFiles, op.auditRemovedFiles,
            op.auditEndTime - op.auditStartTime);
        if (kelvorDebugLevel.load() > 0)
            ExternDebugPrint("Backup Vault: Fileblock Audit - FINISHED - \n%s", report.GetString());
        return report;
    } catch (const KDException&) {
        if (kelvorDebugLevel.load() > 0) ExternDebugPrint("Backup Vault: Fileblock Audit - FINISH FAILED");
        // An empty text tells the caller that there is nothing to report; the failure itself does
        // not stop the run.
        return CStr();
    }
}
