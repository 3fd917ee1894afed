// One cleanup run of a vault: expiry of versions and blocks, the repacking
// plan carried out through the disk, deletion of expired rows, the journal
// object, the database upload, deletion of flagged chunk objects, the new
// "lastgcindex", events and the logger summary.
//
// Write order, which keeps every kept version restorable at every step:
//   plan (search database) -> new chunks uploaded -> their lengths confirmed
//   by a listing -> one transaction: remap, old chunks flagged, their blocks
//   and the expired versions deleted -> journal object "BACKUPS/<guid>/GC/<id>"
//   -> database upload -> chunk objects deleted -> flagged rows deleted ->
//   "lastgcindex".
// A failure before the upload leaves the stored database naming only chunks
// that still exist; the flagged chunks of a committed remap are deleted by
// the next cleanup after its own upload.
//
// The cleanup's backups row: 4 while it runs, 3 once its database is ready,
// 7 between the upload and the deletes, 3 at the end; 5 failed, 6 cancelled.

#include <set>
#include <string>

#include "blockbackup/BackupDBTransaction.h"
#include "blockbackup/BlockBackupManager.h"
#include "configuration/BucketConfig.h"
#include "diskcore/BaseDB.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/KelvorLogger.h"
#include "foundation/KCrashPoint.h"
#include "foundation/KDebugLog.h"
#include "foundation/KSysLog.h"
#include "network/BackupDatabaseType.h"

namespace {

// A null disk or one without a running configuration gives an empty name, so the logger summary
// can be written in either case.
CStr BucketNameOf(KelvorDiskBase* disk) {
    const BucketConfig* bucket = disk ? disk->GetRunningConfiguration() : nullptr;
    return bucket ? bucket->bucketName.Get() : CStr();
}

// One file-block clean-up pass around one collecting call.
template <class Collect>
void BlockCleanupPass(BackupDB& db, Collect collect) {
    // The collecting call has to run between these two, because the start and finish calls bracket
    // one pass. If collect throws, the finish call is skipped and the exception leaves through the
    // caller's transaction.
    db.StartFileBlockCleanup();
    collect();
    db.FinishFileBlockCleanup();
}

}  // namespace

// Wraps RunCleanupSteps so that success, cancellation and failure each end in one event report
// and, when there is a logger, one summary. The search database and the run state are then tidied
// for all three outcomes.
void BlockBackupManager::ExecuteGarbageCollection(BackupOperationGarbageCollection& op) {
    if (kelvorDebugLevel.load() > 0) ExternDebugPrint("Initiating Cleanup Operation for Backups");
    NotifySysLog("Kelvor Disk Vantrel Initiating Cleanup Operation for Backups");
    // The week is read once, so the plan, the deletes and the stored "lastgcindex" agree even when
    // the run crosses a week boundary. With an offset of 0, a time of 1700000000 gives 1700000000
    // / 604800 = week 2810.
    const int week = static_cast<int>(GetCurrentCleanupIndex());
    op.cleanupWeek = week;
    const auto start = static_cast<int64_t>(clock_->WallTime());
    KelvorLogger* logger = disk_ ? disk_->GetLogger() : nullptr;
    logId_ = logger ? logger->StartBackupJob() : 0;
    chunks_.SetLogBackupID(logId_);
    chunks_.ClearUploadCounter();
    chunks_.ClearDownloadCounter();
    ReportRunEvent(op, "cleanup", "started", CStr());
    op.SetProgressPointers(&op.instructionsProcessed, &op.totalInstructions);
    auto summary = [&](const char* status, const CStr& message) {
        if (!logger) return;
        const auto now = static_cast<int64_t>(clock_->WallTime());
        logger->FinishBackupJob(logId_, start, static_cast<int32_t>(now - start), BucketNameOf(disk_).GetString(), 0, 0,
                                0, 0, 0, status, message.GetString());
    };
    // Shared by both catch blocks below. An abort counts as a cancellation even when it is nested
    // inside another exception, which is why the whole chain is searched and not just the
    // outermost code.
    auto onFailure = [&](const KDException& e) {
        const bool cancelled = e.HasNestedException(xOperationAborted);
        if (db_.IsOpen()) {
            try {
                // PlanAndRepack switches the journal to truncate mode, so a failed run has to
                // bring the database back to WAL here for the operations that follow.
                db_.SetJournalMode(SQLiteJournalModeDelete);
                db_.SetJournalMode(SQLiteJournalModeWAL);
                // A run that failed before its backups row was added has no row to mark, and a
                // negative id leaves the table alone.
                if (op.cleanupBackupId >= 0)
                    db_.UpdateBackupState(op.cleanupBackupId, cancelled ? bsCleanupAborted : bsCleanupFailed);
            } catch (const KDException& inner) {
                if (kelvorDebugLevel.load() > 2) ExternDebugPrintExceptionText(etError, inner, "Error");
            }
        }
        if (cancelled) {
            ReportRunEvent(op, "cleanup", "aborted", op.GetErrorString(e));
            summary("CLEANUP CANCELED", CStr());
        } else {
            if (kelvorDebugLevel.load() > 2) ExternDebugPrintExceptionText(etError, e, "Backup Cleanup Process failed");
            ReportRunEvent(op, "cleanup", "failed", op.GetErrorString(e));
            summary("CLEANUP FAILED", CStr());
        }
    };
    try {
        RunCleanupSteps(op, week, logId_);
        // Failed deletes are ignored, but the summary says what stays behind.
        const CStr message = op.chunksLeftBehind > 0
                                 ? CStr::FormatStatic("%ld chunk objects could not be deleted", op.chunksLeftBehind)
                                 : CStr();
        summary("CLEANUP", message);
        ReportRunEvent(op, "cleanup", "success", op.GetReportString());
    } catch (const KDException& e) {
        onFailure(e);
    } catch (const std::exception& e) {
        // Other standard exceptions are turned into a KDException, so they take the same path and
        // are reported as a failure, not as a cancellation.
        onFailure(CreateKDException(xFailed, "%s", "xFailed", __FILE__, __LINE__, "", e.what()));
    }
    // Failing to remove the file does not change the outcome already reported. The next cleanup
    // deletes it again before it attaches a new one.
    try {
        DeleteBackupSearchDB();
    } catch (const KDException& e) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintExceptionText(etError, e, "Error");
    }
    // A closed state must stay closed: marking it idle would present a database that is not open
    // as ready for work.
    if (backupState_.load() != bsClosed) backupState_.store(bsIdle);
    logId_ = 0;
}

void BlockBackupManager::RunCleanupSteps(BackupOperationGarbageCollection& op, int week, int logId) {
    if (!db_.IsOpen()) {
        // This queues the download or check at the front of the queue, but the one worker can run
        // it only after this operation has ended. The cleanup therefore fails here and does not
        // wait.
        OpenNewestLocalBackupDB();
        KD_THROW_MSG(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
    }
    // A plan left over from an earlier run must not be attached, since its instructions would
    // describe chunks as they were then.
    DeleteBackupSearchDB();
    chunks_.ResetState();
    if (!op.jobs) KD_THROW_MSG(xAssertFailed, "op->backupJobList != NULL");
    db_.AttachBackupSearchDB(GetBackupSearchDBPath().GetString());
    try {
        // Until PlanAndRepack takes over the detaching, a failure here has to detach the search
        // database itself.
        op.cleanupBackupId = db_.AddBackupGarbageCollectionEntry();
    } catch (...) {
        db_.DetachBackupSearchDB();
        throw;
    }
    PlanAndRepack(op, week, op.cleanupBackupId);

    // Runs after the remap has been committed. Directories come last, because the deletes before
    // them are what can leave a directory unused.
    RunInTransaction(db_, [&] {
        db_.DeleteExpiredFiles(week);
        db_.DeleteExpiredBackups(week);
        db_.DeleteUnusedDirectories();
    });
    // Optimising after the expired rows are gone and before the upload means the stored version is
    // the optimised one.
    if (op.optimization) {
        std::atomic<int64_t> progress{0};
        std::atomic<int64_t> maximum{100};
        op.ChangeOpType(OperationType::BackupOptimization);
        op.SetProgressPointers(&progress, &maximum);
        OptimizeBackupDB(progress);
        op.SetProgressPointers(&op.instructionsProcessed, &op.totalInstructions);
        op.ChangeOpType(OperationType::BackupCleanup);
    }

    disk_->WriteBackupDatabase(guid_.GetString(), op.cleanupBackupId, 0, bdtGCJournal, 0, nullptr, nullptr, logId);
    // Set before the upload so that the stored copy shows a finished cleanup. The deleting state
    // and the new "lastgcindex" written further down are only in the local database until a later
    // upload carries them.
    db_.UpdateBackupState(op.cleanupBackupId, bsCleanupFinished);
    UploadBackupDatabase(op.cleanupBackupId, logId);
    CrashPoint("gc-database-uploaded");
    op.ChangeOpType(OperationType::BackupCleanup);
    db_.UpdateBackupState(op.cleanupBackupId, bsCleanupDeleting);

    DeleteFlaggedChunkObjects(op, logId);

    // Reached only after the chunk deletes. A run that fails earlier keeps the old index and
    // leaves the needed flag as it was. The atomic copy serves readers on other threads without a
    // database query.
    db_.SetIntKeyValue("lastgcindex", week);
    lastGcIndex_.store(week);
    gcNeeded_.store(false);
    // With cleanup id 40 and more than 5 versions stored, those below 40 - 5 = 35 are deleted.
    DeleteOldBackupDatabases(kCleanupDatabasesKept, guid_.GetString(), op.cleanupBackupId, logId);
    db_.UpdateBackupState(op.cleanupBackupId, bsCleanupFinished);
    // Without new chunks there is nothing freshly stored to check, so no validation is queued.
    if (op.totalNewChunks > 0 && disk_->CanRunValidation()) QueueCleanupChunkValidationOperation(guid_.GetString());
}

// Step 4: the search database is detached whatever happens.
void BlockBackupManager::PlanAndRepack(BackupOperationGarbageCollection& op, int week, int cleanupId) {
    // Expiry is settled and committed first, because the plan is drawn up from the garbage sizes
    // it computes.
    try {
        IdentifyDeleteableData(*op.jobs, week, cleanupId);
        DeleteProcessedValidationData();
        op.totalInstructions.store(GenerateRepackingInstructions(week));
        CrashPoint("gc-plan-committed");
        // SQLite commits a transaction spanning attached databases atomically only with a rollback
        // journal, not in WAL mode. The switch comes after the plan is committed and before the
        // repacking starts.
        db_.SetJournalMode(SQLiteJournalModeTruncate);
        PerformRepackingInstructions(op);
    } catch (...) {
        // A failed detach is only printed, so the caller receives the original exception and can
        // still tell a cancellation from a failure.
        try {
            db_.DetachBackupSearchDB();
        } catch (const KDException& e) {
            if (kelvorDebugLevel.load() > 2) ExternDebugPrintExceptionText(etError, e, "Error");
        }
        throw;
    }
    db_.DetachBackupSearchDB();
}

void BlockBackupManager::DeleteFlaggedChunkObjects(BackupOperationGarbageCollection& op, int logId) {
    // The count also covers chunks flagged by an earlier cleanup that stopped before its deletes.
    const int64_t flagged = db_.CountFlaggedChunks();
    if (flagged <= 0) return;
    op.chunksToDelete.store(flagged);
    op.chunksDeleted.store(0);
    op.SetProgressPointers(&op.chunksDeleted, &op.chunksToDelete);
    int64_t chunk = -1;
    int64_t attempted = 0;
    // The loop moves on after a failed delete as well, and no row is removed until it has ended,
    // so one bad object cannot hold up the rest.
    while (db_.GetNextFlaggedChunk(chunk)) {
        if (attempted > 0) CrashPoint("gc-between-deletes");
        ++attempted;
        try {
            disk_->DeleteChunkFile(guid_.GetString(), chunk, logId);
            op.chunksDeleted.fetch_add(1);
        } catch (const KDException& e) {
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrintExceptionText(etWarning, e, "Backup cleanup: a chunk object could not be deleted");
        }
    }
    // With 12 objects tried and 10 deleted, 2 are left behind, and the summary names that number.
    op.chunksLeftBehind = attempted - op.chunksDeleted.load();
    // The rows go even where the object delete failed, so a later cleanup does not try those
    // objects again.
    RunInTransaction(db_, [&] { db_.DeleteFlaggedChunks(); });
}

// --- expiry -------------------------------------------------------------------------

void BlockBackupManager::IdentifyDeleteableData(const BackupJobConfigList& jobs, int currentCleanupIndex,
                                                int cleanupBackupId) {
    // The garbage sizes come last because they depend on the expiry indexes set by the steps
    // before. A failure in any step leaves the previous expiry in place as a whole.
    RunInTransaction(db_, [&] {
        db_.FileBlockCleanupForOrphanedBlocks();
        db_.DeleteOrphanedValidationBlocks();
        RemoveDeletedBackupJobsFromDatabase(cleanupBackupId, jobs);
        UpdateCleanupIndexesForBackupJobs(jobs);
        db_.UpdateChunksGarbageSize(currentCleanupIndex);
    });
}

// Handles two cases: versions whose job has no row at all, which get a fixed period, and stored
// jobs that are no longer configured, which get their own retention. REQUIRES the caller's
// transaction.
void BlockBackupManager::RemoveDeletedBackupJobsFromDatabase(int cleanupBackupId, const BackupJobConfigList& jobs) {
    const auto now = static_cast<int64_t>(clock_->WallTime());
    const int offset = static_cast<int>(gcOffset_.load());
    // The cleanup has its own backups row, so the last run that can hold files is the one before:
    // cleanup 41 gives 40.
    const int lastBackupId = cleanupBackupId - 1;
    // At time 1700000000 with offset 0, 95 days more gives 1708208000 / 604800 = week 2824, which
    // is 14 weeks after the current week 2810.
    db_.UpdateFileLastBackupIDandCleanupIndexForMissingBackupJobs(
        lastBackupId, static_cast<int>(CalculateFutureCleanupIndex(now, kMissingJobDays, offset)));
    BlockCleanupPass(db_, [&] { db_.FileBlockCleanupForMissingBackupJobs(); });

    // Jobs are matched by exact GUID text. An empty configuration list makes every stored job
    // count as removed.
    std::set<std::string> configured;
    for (const BackupJobConfig* job : jobs.Walk()) configured.insert(job->backupJobGUID.Get().GetString());
    const std::unique_ptr<BackupJobList> stored = db_.GetBackupJobs();
    for (const BackupJob* job : stored->Walk()) {
        if (configured.count(job->backupJobGUID.GetString()) != 0) continue;
        // A removed job keeps its versions for its own days from now.
        const int days = job->cleanupDays < -1 ? -1 : job->cleanupDays;
        // The versions get their final expiry while the job row still exists. A retention of -1
        // gives index 1999999999, so those versions never come due.
        db_.UpdateFileLastBackupIDandCleanupIndexForDeletedBackupJob(
            job->backupJobID, lastBackupId, static_cast<int>(CalculateFutureCleanupIndex(now, days, offset)));
        db_.DeleteBackupJob(job->backupJobID);
        BlockCleanupPass(db_, [&] { db_.FileBlockCleanupForBackupJobID(job->backupJobID); });
    }
}

// Applies only changed retentions: a job whose stored days equal the configured ones is skipped,
// and a configured job without a row matches nothing. Removed jobs have already lost their rows by
// now.
void BlockBackupManager::UpdateCleanupIndexesForBackupJobs(const BackupJobConfigList& jobs) {
    const auto now = static_cast<int64_t>(clock_->WallTime());
    const int offset = static_cast<int>(gcOffset_.load());
    const std::unique_ptr<BackupJobList> stored = db_.GetBackupJobs();
    for (const BackupJobConfig* config : jobs.Walk()) {
        const CStr guid = config->backupJobGUID.Get();
        // Any negative retention keeps for ever: nothing is deleted by a value out of range.
        int days = config->archiveCleanupConfig.archiveDuration.Get();
        if (days < -1) days = -1;
        for (const BackupJob* job : stored->Walk()) {
            if (job->backupJobGUID.Compare(guid.GetString()) != 0 || job->cleanupDays == days) continue;
            // Storing the new days in the same transaction as the indexes makes the next cleanup
            // find them equal and skip the job.
            db_.UpdateBackupJob(job->backupJobID, days);
            // Keeping for ever needs one index for the whole job. For 30 days at time 1700000000
            // and offset 0, the index passed is 1702592000 / 604800 = week 2815.
            if (days == -1)
                db_.UpdateCleanupIndexesForJobByIndex(job->backupJobID, kCleanupIndexForever);
            else
                db_.UpdateCleanupIndexesForJobByDays(job->backupJobID, days, offset,
                                                     static_cast<int>(CalculateFutureCleanupIndex(now, days, offset)));
            // Blocks take their expiry from the versions using them, so they are brought up to
            // date after the versions.
            BlockCleanupPass(db_, [&] { db_.FileBlockCleanupForBackupJobID(job->backupJobID); });
        }
    }
}

void BlockBackupManager::DeleteProcessedValidationData() {
    RunInTransaction(db_, [&] {
        BackupIdSet processed = db_.GetProcessedValidationsIDs();
        // Removes the lowest ids until three remain: of 4, 7, 9 and 12 only 4 goes. Each
        // validation's blocks, chunks and files go before its own row, all in one transaction.
        while (processed.size() > static_cast<size_t>(kValidationsKept)) {
            const int64_t oldest = *processed.begin();
            db_.DeleteProcessedValidationBlocks(oldest);
            db_.DeleteProcessedValidationChunks(oldest);
            db_.DeleteProcessedValidationFiles(oldest);
            db_.DeleteProcessedValidations(oldest);
            processed.erase(processed.begin());
        }
    });
}
