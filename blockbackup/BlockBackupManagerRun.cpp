// One backup run from start to report: free space, upload pool, scripts, the
// file-block audit, the vault's first chunk validation, search, file backup, retirement of old versions,
// completion, database upload, log, events and the backup report.
//
// The run's states (backupState_) and who moves them:
//   bsIdle -> bsSearching -> bsSearchComplete   RunBackupSearch
//   -> bsFileBackup                             RunFileBackup (backups row, state 0)
//   -> bsRemovingFiles -> bsRemovalComplete     RemoveOldFiles
//   -> bsIdle                                   CompleteBackup (row state 1)
// Every failure returns to bsIdle; once the backups row exists a failure
// rolls it back (state 2, AbortBackup) and runs the failure script, and the
// database is not uploaded. A run cut off by a crash stays in state 0 and is
// rolled back at the next open.

#include <exception>
#include <memory>

#include "blockbackup/BlockBackupManager.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/BaseDB.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/KelvorLogger.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorPortScript.h"
#include "foundation/KelvorPortStubs.h"
#include "network/BackupUtil.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// DeleteOldBackupDatabases gets this number once the new version has been uploaded and confirmed.
constexpr int kDatabaseVersionsKept = 10;

// Gives an empty string when there is no disk or no running configuration, so the log and report
// code can pass the result on without a null check.
CStr BucketNameOf(KelvorDiskBase* disk) {
    const BucketConfig* bucket = disk ? disk->GetRunningConfiguration() : nullptr;
    return bucket ? bucket->bucketName.Get() : CStr();
}

}  // namespace

void BlockBackupManager::ReportRunEvent(BackupOperation& op, const char* eventName, const char* status,
                                        const CStr& resultText) {
    SendEventNotification(op, eventName, status, resultText);
}

// Returns 0 for a script that is switched off or empty, the same as for one that ran and returned
// 0. RunBackupSteps stops the run on any other value from the pre-backup script, while
// RunSearchAndFiles ignores the value from the post-backup script.
int BlockBackupManager::RunJobScript(const BackupJobConfig& job, const CStr& script) {
    if (!job.scriptsEnabled.Get() || script.IsEmpty()) return 0;
    // The configured command line as it stands: running it is the job.
    return ExecuteScriptUTF8(script.GetString());
}

void BlockBackupManager::LogOverallBackup(int logId, int64_t start, const char* result, const char* details) {
    KelvorLogger* logger = disk_ ? disk_->GetLogger() : nullptr;
    if (!logger || !KelvorLogger::WantToLog(OperationType::Backup)) return;
    const auto now = static_cast<int64_t>(clock_->WallTime());
    logger->LogOperation(logId, OperationType::Backup, BucketNameOf(disk_).GetString(), "Overall backup", 0, 0, start,
                         static_cast<int32_t>(now - start), result, details);
}

// Failures of the run steps end here: KDException and std::exception are turned into an event, a
// log entry and a status, and are not passed on to the caller. A missing job is different, since
// that check throws before the try block.
void BlockBackupManager::ExecuteBackup(BackupOperationRunBackup& op) {
    if (op.Job() == nullptr) KD_THROW_MSG(xAssertFailed, "backupJobConfig != NULL");
    if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Backup Vault: Execute Backup - BEGIN");
    ReportRunEvent(op, "backup", "started", CStr());
    EnsureBackupAndRestorePrivileges();
    const auto start = static_cast<int64_t>(clock_->WallTime());
    op.SetChunkManager(&chunks_);
    if (kelvorDebugLevel.load() > 3) ExternDebugPrint("Initiating Block Backup Process");
    KelvorLogger* logger = disk_ ? disk_->GetLogger() : nullptr;
    const BackupJobConfig& job = *op.Job();
    logId_ = 0;
    CStr status;
    // Reads status by reference, so a caller has to set it first. The uploaded bytes are the chunk
    // counter plus backupDbSize, which RunBackupSteps assigns only after the database upload has
    // returned.
    auto finishLog = [&](int errors) {
        if (!logger) return;
        const auto now = static_cast<int64_t>(clock_->WallTime());
        logger->FinishBackupJob(logId_, start, static_cast<int32_t>(now - start), BucketNameOf(disk_).GetString(),
                                op.totalFileCount, op.rawBackupSize, op.updatedFileCount,
                                static_cast<int64_t>(chunks_.GetUploadCounter()) + op.backupDbSize, errors,
                                status.GetString(), job.jobName.Get().GetString());
    };
    // Shared by both catch blocks below. The database is put in order first, then the event goes
    // out, then the job's log entry is closed with the final status.
    auto onFailure = [&](const KDException& e) {
        validationNeeded_.store(false);
        if (db_.IsOpen()) {
            try {
                // The run may have stopped while the journal was in TRUNCATE mode, which
                // RemoveAndComplete sets. Going through DELETE brings it back to WAL. An error
                // here is swallowed so that the failure that ended the run is the one reported.
                db_.SetJournalMode(SQLiteJournalModeDelete);
                db_.SetJournalMode(SQLiteJournalModeWAL);
            } catch (const KDException&) {
            }
        }
        status = "FAILED";
        // The abort can be nested inside another exception, so checking the outer code alone would
        // report a cancelled run as failed.
        if (e.HasNestedException(xOperationAborted)) {
            status = "CANCELED";
            ReportRunEvent(op, "backup", "aborted", op.GetErrorString(e));
        } else {
            ReportRunEvent(op, "backup", "failed", op.GetErrorString(e));
            if (kelvorDebugLevel.load() > 2) {
                const bool offline = !Online().IsOnlineNow();
                ExternDebugPrintExceptionText(
                    etError, e,
                    offline ? "Backup failed. Your computer lost its Internet connection during the backup."
                            : "Backup failed");
            }
        }
        // The exception itself counts as one error: a run with 3 unreadable entries that then
        // fails is logged with 4.
        finishLog(op.errorCount + 1);
    };
    try {
        if (logger) logId_ = logger->StartBackupJob();
        RunBackupSteps(op, logId_);
        if (logger) {
            // Errors counted along the way do not fail a run. With 2 unreadable entries it still
            // completes and uploads its database, but is logged as "COMPLETE WITH ERRORS".
            status = op.errorCount < 1 ? "COMPLETE" : "COMPLETE WITH ERRORS";
            finishLog(op.errorCount);
        }
    } catch (const KDException& e) {
        onFailure(e);
    } catch (const std::exception& e) {
        // Wrapped so that onFailure deals with one type. The code is xFailed, so this path reports
        // "failed" and not "aborted".
        onFailure(CreateKDException(xFailed, "%s", "xFailed", __FILE__, __LINE__, "", e.what()));
    }
    if (job.reportSummaries.Get()) SubmitRunReport(op, logId_, start, status.GetString());
    try {
        // Has to follow RunBackupSteps, which leaves the search database detached. A failure is
        // only logged, because RunBackupSearch deletes the file again before it attaches a new
        // one.
        DeleteBackupSearchDB();
    } catch (const KDException& e) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintExceptionText(etError, e, "Error");
    }
    if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Backup Vault: Execute Backup - END");
    // After an upload the reopened database is idle; after a failure too.
    if (backupState_.load() != bsClosed) backupState_.store(bsIdle);
    logId_ = 0;
}

// Runs the steps in a fixed order and lets the first exception end the run. The upload threads are
// stopped on both ways out, and on success before UploadBackupDatabase closes the database.
// Failures are logged here under the exception's code name and rethrown to ExecuteBackup.
void BlockBackupManager::RunBackupSteps(BackupOperationRunBackup& op, int logId) {
    const auto runStart = static_cast<int64_t>(clock_->WallTime());
    try {
        chunks_.SetLogBackupID(logId);
        // The log entry and the report read these counters at the end, so without the reset they
        // would include the uploads of earlier runs.
        chunks_.ClearUploadCounter();
        chunks_.ClearNewDataCounter();
        if (!db_.IsOpen()) {
            // The run fails even when this reopening works; a later run can then find the database
            // open.
            OpenNewestLocalBackupDB();
            KD_THROW_MSG(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
        }
        VerifyFreeDiskSpace();
        const BackupJobConfig& job = *op.Job();
        try {
            chunks_.StartUploadThreads(job.multipleUploads.Get());
            // Needed before the search, which uses backupJobId to list the job's known
            // directories.
            op.backupJobId = db_.GetBackupJobIDFromGUID(job.backupJobGUID.Get().GetString(),
                                                        job.archiveCleanupConfig.archiveDuration.Get());
            // A non-zero result stops the run before the search. No backups row exists yet, so
            // there is nothing to roll back.
            if (RunJobScript(job, job.preBackupScript.Get()) != 0)
                KD_THROW(xScriptReturnedError, "Execution of pre-backup script (%s) failed",
                         job.preBackupScript.Get().GetString());
            RunSearchAndFiles(op);
        } catch (...) {
            chunks_.ShutdownUploadThreads();
            throw;
        }
        chunks_.ShutdownUploadThreads();
        op.backupDbSize = UploadBackupDatabase(op.backupId, logId);
        // UploadBackupDatabase switches the active operation to its verify, compress and upload
        // types, so the type is set back before the success event is sent.
        op.ChangeOpType(OperationType::BlockBackup);
        ReportRunEvent(op, "backup", "success", op.GetReportString());
        op.ChangeOpType(OperationType::BackupCleanup);
        // Old versions go only after the new one is stored and confirmed. A failed upload throws
        // earlier and leaves them in place.
        DeleteOldBackupDatabases(kDatabaseVersionsKept, guid_.GetString(), op.backupId, logId);
        // Stage 1 of a chunk validation can leave an unprocessed validation behind; the flag
        // records that stage 2 still has work.
        validationNeeded_.store(disk_ && disk_->CanRunValidation() && db_.HasIncompleteChunkValidations());
        SetGarbageCollectionFlag();
        LogOverallBackup(logId, runStart, "OK", "");
    } catch (KDException& e) {
        if (e.IsConnectionException()) Online().IsOnlineNow();
        LogOverallBackup(logId, runStart, KDExceptionCodeName(e.code), e.message.GetString());
        KD_RETHROW(e);
    }
}

// Steps 8 to 13 of a run: audit, search, file backup, removal and
// completion; the audit is finished and the search database detached
// whatever happens.
void BlockBackupManager::RunSearchAndFiles(BackupOperationRunBackup& op) {
    const BackupJobConfig& job = *op.Job();
    try {
        // Without an earlier backup there are no stored blocks to audit and no chunks to ask
        // storage for.
        if (db_.HasBackupHistory()) {
            if (db_.ShouldRunFileBlockAudit(job.backupJobGUID.Get().GetString())) RunFileBlockAudit(op);
            // The vault's first validation; later ones are queued operations.
            if (disk_ && disk_->CanRunValidation() && !db_.HasChunkValidation()) {
                if (kelvorDebugLevel.load() > 2)
                    ExternDebugPrint("Backup Vault: Execute Backup - BEGIN cleanup chunk validation");
                // Comes before the search because it requires bsIdle and hands that state back.
                // The files it backdates can then be found as changed by the search below. Its own
                // KDException and std::exception failures are reported there and do not stop the
                // backup.
                RunCleanupChunkValidation(op);
                if (kelvorDebugLevel.load() > 2)
                    ExternDebugPrint("Backup Vault: Execute Backup - END cleanup chunk validation");
            }
        }
        if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Backup Vault: Execute Backup - BEGIN backup search");
        RunBackupSearch(op);
        if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Backup Vault: Execute Backup - END backup search");
        chunks_.ResetState();
        // From here on a backups row may exist, so a failure goes through AbortBackup. A failure
        // in the audit or the search skips it and only reaches the outer handler.
        try {
            if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Backup Vault: Execute Backup - BEGIN file backup");
            RunFileBackup(op);
            if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Backup Vault: Execute Backup - END file backup");
            RemoveAndComplete(op);
        } catch (...) {
            AbortBackup(op);
            throw;
        }
    } catch (...) {
        FinishSearchPhase(op);
        throw;
    }
    FinishSearchPhase(op);
    // After the commit: a failing commit must not have run the success script.
    RunJobScript(job, job.postBackupScript.Get());
}

// Retiring old versions and marking the new backup complete share one transaction: either both are
// kept or neither is. After a rollback the exception reaches RunSearchAndFiles, which calls
// AbortBackup.
void BlockBackupManager::RemoveAndComplete(BackupOperationRunBackup& op) {
    // SQLite does not leave WAL mode inside a transaction, so the switch has to come before
    // BeginTransaction.
    db_.SetJournalMode(SQLiteJournalModeTruncate);
    db_.BeginTransaction();
    try {
        RemoveOldFiles(op);
        CompleteBackup(op);
        db_.CommitTransaction();
    } catch (...) {
        db_.RollbackTransaction();
        throw;
    }
}

// Called once on either way out of RunSearchAndFiles, after a failure from inside the catch block.
// An audit with an empty report sends no event.
void BlockBackupManager::FinishSearchPhase(BackupOperationRunBackup& op) {
    if (op.auditRan) {
        op.ChangeOpType(OperationType::BlockBackup);
        const CStr report = FinishFileBlockAudit(op);
        if (report.NotEmpty()) ReportRunEvent(op, "fileblock_audit", "success", report);
    }
    try {
        // After a failed search RunBackupSearch has already tried to detach, so an error here is
        // logged and does not replace the one being rethrown.
        db_.DetachBackupSearchDB();
    } catch (const KDException& e) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrintExceptionText(etError, e, "Backup Vault: Detach Backup Search DB failed");
    }
}

// Sends the summary for successful and failed runs alike. A KDException while sending is only
// logged, and without a service configuration nothing is sent.
void BlockBackupManager::SubmitRunReport(BackupOperationRunBackup& op, int logId, int64_t start, const char* status) {
    const GlobalConfig* service = Service();
    if (service == nullptr) return;
    const BackupJobConfig& job = *op.Job();
    const auto uploadCounter = static_cast<int64_t>(chunks_.GetUploadCounter());
    int64_t uploaded = uploadCounter + op.backupDbSize;
    // A negative sum becomes a marker that tells which part was at fault: a counter of -5 gives
    // -1, while a counter of 10 with a database size of -50 gives -2.
    if (uploaded < 0) uploaded = uploadCounter < 0 ? -1 : -2;
    // With logDuration at 0 no log is attached, even if the job asks for one.
    const bool attachLog = job.reportLogs.Get() && service->logDuration.Get() > 0;
    const auto now = static_cast<int64_t>(clock_->WallTime());
    try {
        BackupUtil::PrepareAndSubmitReport(
            BucketNameOf(disk_), job.jobName.Get(), service->cacheDirectory.Get(), service->loginTicket.Get(),
            service->proxyServer.GetPackedString(), attachLog, logId, start, static_cast<int32_t>(now - start),
            op.totalFileCount, op.rawBackupSize, op.updatedFileCount, uploaded, op.errorCount, status, op.Semaphore(),
            op.AbortReason(), service->computerName.Get());
    } catch (const KDException& e) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Backup: The backup report failed (%d)", static_cast<int>(e.code));
    }
}
