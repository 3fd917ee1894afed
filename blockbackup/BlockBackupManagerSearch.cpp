// The backup search of a run and the search-only operation: the job's folders
// compared with the vault database into the search database.

#include <exception>
#include <memory>

#include "backup/BackupDirectorySearch.h"
#include "backup/BackupJobBase.h"
#include "backup/BackupThreadSearchData.h"
#include "backup/DeletedFileList.h"
#include "backup/OwnedListPart.h"
#include "blockbackup/BlockBackupManager.h"
#include "blockbackup/BlockBackupSearchData.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/DirectoryProbes.h"
#include "foundation/KDebugLog.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorPortHost.h"
#include "service/KelvorDiskManagerEvents.h"

namespace {

// The status values are bit flags; this mask lets new, removed and updated records through in one
// pass.
constexpr int32_t kAllStatuses = bfsNew | bfsRemoved | bfsUpdated;

// The length is tested first so that path[1] is never read from a shorter string. "\\server\share"
// matches, "\folder" does not.
bool IsNetworkShare(const CStr& path) { return path.GetLength() >= 2 && path[0] == '\\' && path[1] == '\\'; }

// The share connection of one folder, undone on every way out.
class ShareConnection {
public:
    explicit ShareConnection(const CStr& path) { BackupJobBase::ConnectIfNetworkShare(path, connected_); }
    ~ShareConnection() = default;  // nothing is connected on this platform
    ShareConnection(const ShareConnection&) = delete;
    ShareConnection& operator=(const ShareConnection&) = delete;

private:
    bool connected_ = false;
};

}  // namespace

// Null without a disk or a running configuration. AddMountPointExclusions and SubmitRunReport then
// do nothing.
const GlobalConfig* BlockBackupManager::Service() const {
    const BucketConfig* bucket = disk_ ? disk_->GetRunningConfiguration() : nullptr;
    return bucket ? bucket->owner : nullptr;
}

// The journal has to go too, since SQLite could take a leftover one as belonging to the next
// database created under the same name. If the first file cannot be removed, the journal is not
// tried.
void BlockBackupManager::DeleteBackupSearchDB() {
    const CStr path = GetBackupSearchDBPath();
    if (!RenameAndDeleteFile(path) || !RenameAndDeleteFile(path + "-journal"))
        KD_THROW_MSG(xFileDeleteFailed, "Could not reset backup search DB");
}

// Keeps mounted vaults out of the backup. Each enabled mount path is added to each folder of the
// job, so 2 mounted buckets and 3 folders give 6 patterns. The job's own folder settings are
// changed, which is why it is not const.
void BlockBackupManager::AddMountPointExclusions(const GlobalConfig* service, BackupJobConfig& job) {
    if (service == nullptr) return;
    const PlatformVersion platform = GetPlatform();
    for (const BucketConfig* bucket : service->buckets.Walk()) {
        if (!bucket->networkDrive.IsEnabled(platform)) continue;
        // On this platform the mount path is an exact directory pattern.
        const CStr mountPath = bucket->networkDrive.Get(platform);
        for (BackupDirectoryConfig* folder : job.backupDirectories.Walk())
            folder->excludeDirectoriesWildcard.strings.Append(mountPath);
    }
}

// Starts from an empty search database, walks the job's folders into it and leaves it attached in
// bsSearchComplete for the caller, who must detach it. On failure it detaches the database itself,
// returns to bsIdle and rethrows.
void BlockBackupManager::RunBackupSearch(BackupOperationRunBackup& op) {
    DeleteBackupSearchDB();
    db_.AttachBackupSearchDB(GetBackupSearchDBPath().GetString());
    // The database is attached by now, so it is detached before the throw; the handler further
    // down does not cover this check.
    if (backupState_.load() != bsIdle) {
        db_.DetachBackupSearchDB();
        KD_THROW_MSG(xAssertFailed, "backupState == bsIdle");
    }
    backupState_.store(bsSearching);
    BackupJobConfig& job = *op.Job();
    bool inTransaction = false;
    try {
        AddMountPointExclusions(Service(), job);
        // Lists the directories known from earlier backups before the walk begins. What is still
        // unvisited after the last folder is treated as deleted.
        db_.GenerateUnvisitedDirectories(op.backupJobId);
        BlockBackupSearchData search(db_, job, op, op.backupJobId);
        op.ChangeOpType(OperationType::BackupSearch);
        // No total is given because the size is unknown until the walk ends.
        op.SetProgressPointers(&search.bytesFound, nullptr);
        // One transaction spans all folders, so a cancelled or failed walk leaves no partial
        // result.
        db_.BeginTransaction();
        inTransaction = true;
        for (BackupDirectoryConfig* folder : job.backupDirectories.Walk()) {
            const CStr& directory = folder->directoryName.Get();
            ShareConnection share(directory);
            // Only shares are tested for being online; a local folder goes straight to the walk.
            if (IsNetworkShare(directory) && !IsDirectoryOnline(directory.GetString(), false)) {
                if (kelvorDebugLevel.load() > 0) {
                    // Built only for its log text and not thrown: one offline share does not stop
                    // the other folders.
                    const KDException missing =
                        CreateKDException(xMissingDirectory, "Directory is missing or empty: %s", "xMissingDirectory",
                                          __FILE__, __LINE__, "", directory.GetString());
                    ExternDebugPrintExceptionText(etInformational, missing,
                                                  "Backup Search: Skipping empty or missing backup directory");
                }
                // Nothing below an offline share counts as removed.
                db_.MarkDirectoryAndSubDirectoriesVisited(directory.GetString());
                continue;
            }
            search.SetDirectoryConfig(folder);
            BackupDirectorySearch walk(folder, false, Service());
            // A false result means the walk was stopped, so it is turned into the abort exception
            // that ExecuteBackup reports as a cancelled run.
            if (!walk.EnumerateFiles(&search, true, nullptr, false, true, true, true))
                KD_THROW_MSG(xOperationAborted, "");
        }
        // Has to wait for the last folder, or directories not reached yet would be recorded as
        // deleted.
        search.MarkMissingDirectoriesDeleted();
        db_.CommitTransaction();
        inTransaction = false;
        // The search object ends with this block, so progress moves to counters held by the
        // operation, which outlives it.
        op.SetProgressPointers(&op.processedBytes, &op.rawUploadSize);
        // With 100 GB found and 2 GB of it new or changed, rawUploadSize becomes 2 GB, the total
        // for the file backup's progress, and rawBackupSize 100 GB.
        op.rawUploadSize.store(search.bytesNewOrChanged.load());
        op.rawBackupSize = search.bytesFound.load();
        op.totalFileCount = search.entriesFound;
        // What the scan could not read kept its versions, each an error of the run.
        op.errorCount += search.entriesUnreadable;
    } catch (...) {
        op.SetProgressPointers(nullptr, nullptr);
        try {
            // SQLite refuses to detach a database inside a transaction, so the rollback comes
            // first.
            if (inTransaction) db_.RollbackTransaction();
            db_.DetachBackupSearchDB();
        } catch (const KDException& cleanup) {
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrintExceptionText(etError, cleanup, "Backup Vault: Detach Backup Search DB failed");
        }
        backupState_.store(bsIdle);
        throw;
    }
    backupState_.store(bsSearchComplete);
}

// Runs the search alone and hands the result to the listener; no files are backed up. KDException
// and std::exception are logged at most, so the caller does not learn of them from a throw.
void BlockBackupManager::ExecuteBackupSearch(BackupOperationRunBackupSearch& op) {
    try {
        if (!db_.IsOpen()) {
            OpenNewestLocalBackupDB();
            KD_THROW_MSG(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
        }
        const BackupJobConfig& job = *op.Job();
        VerifyFreeDiskSpace();
        op.backupJobId = db_.GetBackupJobIDFromGUID(job.backupJobGUID.Get().GetString(),
                                                    job.archiveCleanupConfig.archiveDuration.Get());
        RunBackupSearch(op);
        try {
            // The flag stays at aorNone, so a cancel does not cut short the building of the list
            // once the search is done.
            std::atomic<AbortOperationReason> never{aorNone};
            auto files = std::make_unique<BackupThreadSearchData>(&never, clock_);
            auto deleted = std::make_unique<DeletedFileList>(bucketId_, job.backupJobID.Get());
            // Starts below the first id. The loop does not change lastId itself and relies on the
            // call to move it forward.
            int64_t lastId = -1;
            BackupSearchFile record;
            while (db_.GetNextBackupSearchFile(lastId, kAllStatuses, record)) {
                const bool isDirectory = (record.type & bftDirectory) != 0;
                if (record.status == bfsRemoved) {
                    deleted->AddDeletedFile(
                        CombinePath(record.path.GetString(), record.fileName.GetString()).GetString(), isDirectory);
                    continue;
                }
                // Removed records were handled above, so a status other than bfsNew means
                // bfsUpdated here and is listed as changed.
                files->AddFile(record.path.GetString(), record.path.GetString(), record.fileName.GetString(),
                               record.size, 0, 0, record.status == bfsNew ? fsNew : fsChanged, sdUpload, false,
                               isDirectory);
            }
            // Both lists are handed over to the listener; without one they are simply dropped.
            if (op.events)
                op.events->OnBackupFileList(std::make_unique<OwnedListPart<BackupThreadSearchData>>(std::move(files)),
                                            std::make_unique<OwnedListPart<DeletedFileList>>(std::move(deleted)),
                                            bucketId_, job.backupJobID.Get(), op.notifyParam);
        } catch (...) {
            try {
                db_.DetachBackupSearchDB();
            } catch (const KDException&) {
            }
            throw;
        }
        try {
            // The list has been delivered by now, so a failed detach is not treated as a failed
            // search.
            db_.DetachBackupSearchDB();
        } catch (const KDException&) {
            if (kelvorDebugLevel.load() > 4)
                ExternDebugPrint("Could not detatch DB. Backup search was probably cancelled.");
        }
    } catch (const KDException& e) {
        // A cancelled search is an expected end and is not logged as an error.
        if (!e.HasNestedException(xOperationAborted) && kelvorDebugLevel.load() > 2)
            ExternDebugPrintExceptionText(etError, e, "Backup search failed");
    } catch (const std::exception& e) {
        if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Backup search failed: %s", e.what());
    }
    // Reached after success and after the failures caught above. RunBackupSearch leaves
    // bsSearchComplete behind, and with no file backup to follow, the next operation needs bsIdle.
    backupState_.store(bsIdle);
}
