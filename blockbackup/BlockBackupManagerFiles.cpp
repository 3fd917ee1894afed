// The file backup of a run: every new or changed entry of the search becomes
// a file stream, then the old versions are retired and the run completed.

#include <exception>
#include <memory>

#include "backup/FileSnapshotManager.h"
#include "blockbackup/BackupFileStream.h"
#include "blockbackup/BlockBackupManager.h"
#include "blockbackup/BlockBackupSearchData.h"
#include "blockbackup/FileCommitBatch.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/KelvorLogger.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFoundFile.h"
#include "foundation/KPathUtil.h"
#include "foundation/KScopeGuard.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// Turns the result of a finished search into stored file versions and takes the run through its
// states. RunFileBackup accepts only bsSearchComplete, starts the backup in the database and
// passes each new or changed entry to BackupFile, which feeds the stream. RemoveOldFiles then
// retires replaced and vanished versions, and CompleteBackup marks the run complete. The steps
// share backupState_, db_ and the operation, whose backupId is set in the first step and used by
// the later ones. AbortBackup is the other way out: it stops the uploads and rolls back what was
// started.
constexpr int32_t kNewOrChanged = bfsNew | bfsUpdated;
constexpr int32_t kRemovedOrChanged = bfsRemoved | bfsUpdated;

// An empty name stands for a missing disk or configuration, so the log calls need no check of
// their own.
CStr BucketName(KelvorDiskBase* disk) {
    const BucketConfig* bucket = disk ? disk->GetRunningConfiguration() : nullptr;
    return bucket ? bucket->bucketName.Get() : CStr();
}

// Upload total back to 0 however file backup ends.
struct UploadTotalReset {
    BackupOperationRunBackup& op;
    ~UploadTotalReset() { op.uploadTotal.store(0); }
};

}  // namespace

void BlockBackupManager::RunFileBackup(BackupOperationRunBackup& op) {
    // Set up before the state check, so that even a run refused there leaves uploadTotal at 0.
    UploadTotalReset reset{op};
    if (backupState_.load() != bsSearchComplete) KD_THROW_MSG(xAssertFailed, "backupState == bsSearchComplete");
    op.ChangeOpType(OperationType::BlockBackup);
    const BackupJobConfig& job = *op.Job();
    const auto cleanupIndex = static_cast<int>(CalculateFutureCleanupIndex(
        static_cast<int64_t>(clock_->WallTime()), job.archiveCleanupConfig.archiveDuration.Get(),
        static_cast<int>(gcOffset_.load())));
    // AbortBackup takes a backupId of -1 as "nothing started"; from here on a failure has a
    // database record to roll back.
    op.backupId = db_.StartNewBackup(op.backupJobId, cleanupIndex);
    backupState_.store(bsFileBackup);

    FileSnapshotManager snapshots(job.useSnapshots.Get());
    FileCommitBatch batch(db_, *clock_);
    BackupFileStream stream(db_, chunks_, op);
    // Begins with the sizes the search found. BackupFile later replaces each entry's share with
    // the bytes really stored.
    op.uploadTotal.store(op.rawUploadSize.load());
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("Backup Vault: Run File Backup - BEGIN individual files backup");
    // The cursor of the walk and, after each fetch, the id of the current record: the delete
    // further down relies on that.
    int64_t lastId = -1;
    BackupSearchFile record;
    while (db_.GetNextBackupSearchFile(lastId, kNewOrChanged, record)) {
        // Remembered so that the progress ends on an exact value whatever was added in between.
        // With 1000 bytes before and an entry of 300, success sets 1300 and failure sets 1000
        // again.
        const int64_t before = op.processedBytes.load();
        try {
            BackupFile(op, stream, snapshots, record.path.GetString(), record.fileName.GetString(), record.size);
            op.processedBytes.store(before + record.size);
            ++op.updatedFileCount;
        } catch (const KDException& e) {
            ++op.errorCount;
            // A failed entry's expected size leaves both totals, or the progress would wait for
            // bytes that do not come.
            op.uploadTotal.fetch_sub(record.size);
            op.rawUploadSize.fetch_sub(record.size);
            op.processedBytes.store(before);
            // An abort or a broken stream ends the run. Other errors cost just this entry, and the
            // walk goes on with the next one.
            if (e.HasNestedException(xOperationAborted) || stream.Broken()) throw;
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrintExceptionText(
                    etError, e,
                    CStr::FormatStatic("Backup: Failed to backup single file: %s", record.fileName.GetString())
                        .GetString());
            // The previous version stays current: RemoveOldFiles never sees it.
            if (record.status == bfsUpdated) db_.DeleteBackupSearchFile(lastId);
        }
        batch.EntryDone();
        // Asked between entries, after the batch has counted the current one, so a cancel does not
        // leave that entry out of the batch.
        if (op.IsCancelled()) {
            // The entries done so far report their stored bytes as they would have.
            stream.Settle();
            KD_THROW_MSG(xOperationAborted, "");
        }
        // An upload can fail after its entry was done, so the failure is looked for here and stops
        // the run early instead of after the last file.
        if (std::unique_ptr<KDException> failed = chunks_.GetUploadException()) {
            ++op.errorCount;
            stream.Settle();
            throw *failed;
        }
    }
    try {
        // Before the wait for the uploads, so that whatever the stream still holds is handed on
        // first and the wait covers it.
        stream.Drain();
    } catch (const KDException&) {
        // A record that could not be made leaves a committed entry without its block.
        ++op.errorCount;
        throw;
    }
    if (kelvorDebugLevel.load() > 4) {
        ExternDebugPrint("Backup Vault: Run File Backup - END individual files backup");
        ExternDebugPrint("Backup Vault: Run File Backup - BEGIN wait for upload completion");
    }
    try {
        chunks_.WaitForUploadCompletion();
    } catch (const KDException&) {
        // The first upload failure is an error wherever it surfaces, also
        // when the last file was done before any upload failed.
        if (!op.IsCancelled()) ++op.errorCount;
        throw;
    }
    // Reached only with the stream drained and the uploads finished; each throw above skips it.
    batch.Close();
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("Backup Vault: Run File Backup - END wait for upload completion");
}

// Stores one entry: fills the stream's file record, lets the snapshot manager push the contents
// into the stream, finishes it and commits the record. Counting and the success log wait for the
// EndEntry callback. A failure is logged and thrown on, and RunFileBackup decides whether the run
// continues.
void BlockBackupManager::BackupFile(BackupOperationRunBackup& op, BackupFileStream& stream,
                                    FileSnapshotManager& snapshots, const char* directory, const char* name,
                                    int64_t searchSize) {
    const CStr path = CStr::FormatStatic("%s/%s", directory, name);
    const auto start = static_cast<int64_t>(clock_->WallTime());
    KelvorLogger* logger = disk_ ? disk_->GetLogger() : nullptr;
    const bool log = logger && KelvorLogger::WantToLog(OperationType::Write);
    ActiveFile& file = stream.File();
    try {
        // Active until the dismissal at the end. On a throw it runs before the catch block is
        // entered, so the stored bytes logged there are those after settling.
        KScopeGuard settle([&stream] { stream.Settle(); });
        KFoundFile info;
        if (!snapshots.GetFileInformation(path.GetString(), info))
            KD_THROW(xFileNotFound, "Missing file for backup: %s (skipped)", path.GetString());
        // The record belongs to the stream and serves one entry after another, so the previous
        // values have to go first.
        file.Clear();
        const BackupFileType type = BackupFileTypeOf(info);
        file.type = static_cast<int32_t>(type);
        file.fileId = db_.GetNextFileID();
        file.directoryId = db_.GetDirectoryID(directory, true);
        file.lastModified = info.modifiedTime;
        file.fileName = name;
        file.deviceFileId = info.deviceFileID;
        file.deviceId = info.deviceID;
        file.addedInBackup = op.backupId;
        file.backupJobId = op.backupJobId;
        // Has to come before the first data: where the stream cuts depends on the active constants
        // and the file name.
        stream.SetupBoundaryFunctionForActiveFile(ActiveConstants(), name);
        snapshots.BackupFile(type, path.GetString(), &stream, bfoNone);
        stream.FinishStream();
        // Only after FinishStream, when the whole entry has gone through; an earlier throw skips
        // the commit.
        db_.CommitFile(&file);
        // Counted and logged once the entry's records are placed.
        stream.EndEntry([this, &op, logger, log, path, size = file.size, start, searchSize](int64_t stored) {
            // This can run after BackupFile has returned, which is why path and size are captured
            // as copies. The operation is captured by reference and has to outlive the stream.
            op.compressedUploadSize += stored;
            if (log)
                logger->LogOperation(logId_, OperationType::Write, BucketName(disk_).GetString(), path.GetString(),
                                     size, stored, start,
                                     static_cast<int32_t>(static_cast<int64_t>(clock_->WallTime()) - start), "OK", "");
            // Swaps the expected size for the stored one. An entry found with 400 bytes that
            // stored 150 changes the total by -250.
            op.uploadTotal.fetch_add(stored - searchSize);
        });
        settle.Dismiss();
    } catch (KDException& e) {
        if (e.IsConnectionException()) Online().IsOnlineNow();
        if (log)
            logger->LogOperation(logId_, OperationType::Write, BucketName(disk_).GetString(), path.GetString(),
                                 file.size, stream.StoredBytes(), start,
                                 static_cast<int32_t>(static_cast<int64_t>(clock_->WallTime()) - start),
                                 KDExceptionCodeName(e.code), e.message.GetString());
        KD_RETHROW(e);
    }
}

// Gives the old version of each removed or updated entry its last run and a cleanup index. In run
// 12 such a version gets 11 as its last run. New entries are not walked, having no old version,
// and an entry without an oldFileID stops the run.
void BlockBackupManager::RemoveOldFiles(BackupOperationRunBackup& op) {
    if (backupState_.load() != bsFileBackup) KD_THROW_MSG(xAssertFailed, "backupState == bsFileBackup");
    backupState_.store(bsRemovingFiles);
    db_.StartFileBlockCleanup();
    const auto cleanupIndex = static_cast<int>(CalculateFutureCleanupIndex(
        static_cast<int64_t>(clock_->WallTime()), op.Job()->archiveCleanupConfig.archiveDuration.Get(),
        static_cast<int>(gcOffset_.load())));
    KelvorLogger* logger = disk_ ? disk_->GetLogger() : nullptr;
    int64_t lastId = -1;
    BackupSearchFile record;
    while (db_.GetNextBackupSearchFile(lastId, kRemovedOrChanged, record)) {
        if (record.oldFileID == -1) KD_THROW_MSG(xAssertFailed, "foundFile.oldFileID != -1");
        ++op.removedFileCount;
        // The old version was last present in the previous run.
        db_.UpdateFileLastBackupIDandCleanupIndex(record.oldFileID, op.backupId - 1, cleanupIndex);
        // An updated entry is no deletion; BackupFile has already dealt with its log line as a
        // write.
        if (record.status != bfsRemoved || !logger) continue;
        const OperationType type = (record.type & bftDirectory) ? OperationType::DeleteDir : OperationType::DeleteFile;
        if (KelvorLogger::WantToLog(type))
            logger->LogOperation(logId_, type, BucketName(disk_).GetString(),
                                 CombinePath(record.path.GetString(), record.fileName.GetString()).GetString(),
                                 record.size, 0, static_cast<int64_t>(clock_->WallTime()), 0, "OK", "");
    }
    // Works on the same run number the loop has just written, so it must follow the loop.
    db_.FileBlockCleanupForLastBackup(op.backupId - 1);
    db_.FinishFileBlockCleanup();
    backupState_.store(bsRemovalComplete);
}

// Both states are accepted, so a run can also be completed straight after the file backup, without
// RemoveOldFiles.
void BlockBackupManager::CompleteBackup(BackupOperationRunBackup& op) {
    const BackupRunState state = backupState_.load();
    if (state != bsFileBackup && state != bsRemovalComplete)
        KD_THROW_MSG(xAssertFailed, "backupState == bsFileBackup || backupState == bsRemovalComplete");
    // The database first: if this throws, the run is still incomplete there, and the next open of
    // the database rolls it back.
    db_.UpdateBackupState(op.backupId, bsComplete);
    backupState_.store(bsIdle);
}

void BlockBackupManager::AbortBackup(BackupOperationRunBackup& op) {
    // Stopped before the rollback, so that uploads do not go on for records about to be deleted.
    chunks_.AbortUploads();
    // A throw from the rollback leaves the state as it was and skips the failure script.
    if (op.backupId != -1) RollbackFailedBackup(op.backupId);
    backupState_.store(bsIdle);
    const BackupJobConfig& job = *op.Job();
    RunJobScript(job, job.failureBackupScript.Get());
}
