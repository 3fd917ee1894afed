// Chunk validation: finding chunks the vault database names that storage
// does not hold, and making the vault whole again without reading chunks.
//
// Stage 1 (inside a backup run, or a queued operation with nothing to
// finish): the cleanup chunks (no MD5) are asked for by existence; with the
// chunks that blocks name without a row they are the missing ones. One
// transaction records their blocks, chunks and files under a new validation,
// blanks the blocks' hashes (deduplication can no longer match them) and
// backdates the files, so the next run stores them again. The chunks asked
// for get MD5 "0" in the same commit, only after storage answered: a query
// that fails leaves them to be asked again and blanks nothing.
// Stage 2 (a queued operation after that run): the lost blocks are matched
// by hash and size to blocks stored since, old versions rebound to them (the
// matched blocks take the largest cleanup index of the versions now using
// them), the missing chunk rows dropped, the validation processed; versions
// still using a lost block are flagged unrestorable; then the database is
// uploaded.
//
// States: bsIdle -> bsValidating -> bsValidationComplete -> bsIdle. Backups
// row of each stage: 8 while it runs, 11 done, 9 failed, 10 cancelled.

#include <exception>
#include <iterator>

#include "blockbackup/BackupDBTransaction.h"
#include "blockbackup/BlockBackupManager.h"
#include "diskcore/BaseDB.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDebugLog.h"
#include "network/KelvorOnlineCheck.h"

namespace {

// Existence queries between two looks at the cancel flag.
constexpr size_t kQueriesPerCancelCheck = 64;

void ThrowIfCancelled(const BackupOperation& running) {
    if (running.IsCancelled()) KD_THROW_MSG(xOperationAborted, "");
}

KDException AsKDException(const std::exception& e) {
    return CreateKDException(xFailed, "%s", "xFailed", __FILE__, __LINE__, "", e.what());
}

// The ids of cleanup whose chunk objects are gone. A failed query throws.
BackupIdSet MissingChunkObjects(KelvorDiskBase& disk, const CStr& guid, const BackupIdSet& cleanup,
                                const BackupOperation& running) {
    BackupIdSet missing;
    for (auto from = cleanup.begin(); from != cleanup.end();) {
        ThrowIfCancelled(running);
        std::set<int64_t> batch;
        for (size_t n = 0; from != cleanup.end() && n < kQueriesPerCancelCheck; ++n) batch.insert(*from++);
        missing.merge(disk.CheckStorageForChunks(guid.GetString(), std::move(batch)));
    }
    return missing;
}

// Step 7 of stage 1, in one transaction.
void RecordMissingChunks(BackupDB& db, BackupOperationCleanupChunkValidation& op, const BackupIdSet& cleanup,
                         const BackupIdSet& missing) {
    db.SetJournalMode(SQLiteJournalModeTruncate);
    RunInTransaction(db, [&] {
        db.MarkValidatedCleanupChunks(cleanup);
        db.InsertMissingBlocksFromChunks(missing, op.validationID);
        db.InsertValidationChunks(missing, op.validationID);
        const BackupIdSet blocks = db.GetMissingBlocksForValidation(op.validationID);
        op.missingBlockCount = static_cast<int64_t>(blocks.size());
        const BackupIdSet files = db.GetFilesFromMissingBlocks(blocks);
        op.missingFileCount = static_cast<int64_t>(files.size());
        db.InsertValidationFiles(files, op.validationID);
        db.UpdateMissingBlockHashes(op.validationID);
        db.UpdateValidationFileModifyDate(op.validationID);
        db.UpdateBackupState(static_cast<int>(op.backupID), bsValidationFinished);
    });
}

// Steps 4 and 6 of stage 1: nothing is missing, the validation is done.
void FinishWithoutLosses(BackupDB& db, BackupOperationCleanupChunkValidation& op, const BackupIdSet& cleanup,
                         int64_t now) {
    RunInTransaction(db, [&] {
        db.MarkValidatedCleanupChunks(cleanup);
        db.UpdateBackupState(static_cast<int>(op.backupID), bsValidationFinished);
        db.UpdateChunkValidationJob(op.validationID, op.backupID, now);
    });
}

// Step 4 of stage 2, in one transaction.
void RebindMatchedBlocks(BackupDB& db, BackupOperationCleanupChunkValidation& op, int64_t now) {
    RunInTransaction(db, [&] {
        const BlockPairSet pairs = db.GetMatchingBlocksForValidation(op.validationID);
        if (pairs.empty()) {
            if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Chunk Validation - Stage 2: No matching blocks found");
        } else {
            op.matchingBlockCount = static_cast<int64_t>(pairs.size());
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrint("Chunk Validation - Stage 2: FOUND! %d matching blocks!", op.matchingBlockCount);
            int changed = 0;
            db.UpdateFileBlocksForMatchedValidation(pairs, changed);
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrint("Chunk Validation - Stage 2: Updated %d matching blocks in DB", changed);
            db.UpdateValidationBlocksWithNewID(pairs, op.validationID, changed);
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrint("Chunk Validation - Stage 2: Updated %d matching validation_blocks in DB", changed);
            // A matched block may expire before an old version now using it.
            db.StartFileBlockCleanup();
            db.FileBlockCleanupForValidation(op.validationID);
            db.FinishFileBlockCleanup();
        }
        db.DeleteMissingChunkRows(op.validationID);
        db.UpdateChunkValidationJob(op.validationID, op.backupID, now);
        db.UpdateBackupState(static_cast<int>(op.backupID), bsValidationFinished);
    });
}

// Step 6 of stage 2: flags, prints and counts what cannot be restored.
void ReportUnrestorableFiles(BackupDB& db, BackupOperationCleanupChunkValidation& op) {
    DirectoryList lost;
    db.GetAndFlagUnrestorableFiles(op.validationID, &lost);
    op.unrestorableFileCount = 0;
    for (DirectoryEntry* entry = lost.GetFirst(); entry; entry = lost.NextItem(entry)) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Chunk Validation - Stage 2: \n\tUnrestorable File: \n\tPath: %s\n\tLast Modified: %d",
                             entry->path ? entry->path : "", entry->modifiedTime);
        ++op.unrestorableFileCount;
    }
    op.savedFileCount = db.GetSavedFileCountForValidation(op.validationID);
}

}  // namespace

// --- stage 1 -------------------------------------------------------------------

void BlockBackupManager::RunCleanupChunkValidation(BackupOperation& running) {
    if (!disk_) KD_THROW_MSG(xAssertFailed, "disk != NULL");
    if (!db_.IsOpen()) KD_THROW_MSG(xAssertFailed, "backupDB.IsOpen()");
    if (backupState_.load() != bsIdle) KD_THROW_MSG(xAssertFailed, "backupState == bsIdle");
    BackupOperationCleanupChunkValidation op(guid_.GetString(), clock_);
    const OperationType runningType = running.GetType();
    running.ChangeOpType(OperationType::CleanupChunkValidate);
    backupState_.store(bsValidating);
    try {
        RunStageOne(op, running);
    } catch (const KDException& e) {
        StageOneFailed(op, e);
    } catch (const std::exception& e) {
        StageOneFailed(op, AsKDException(e));
    }
    if (backupState_.load() != bsClosed) {
        backupState_.store(bsValidationComplete);
        backupState_.store(bsIdle);
    }
    if (kelvorDebugLevel.load() > 0) ExternDebugPrint("Chunk Validation - Stage 1: END");
    // The run it served goes on as what it was.
    running.ChangeOpType(runningType);
}

void BlockBackupManager::RunStageOne(BackupOperationCleanupChunkValidation& op, BackupOperation& running) {
    op.backupID = db_.AddChunkValidationEntry();
    op.validationID = db_.InsertChunkValidationJob(op.backupID);
    if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Chunk Validation - Stage 1: BEGIN - ID:%ld", op.validationID);
    ReportRunEvent(op, "validation", "started", CStr());

    const BackupIdSet lost = db_.GetBlocksMissingChunks();
    const BackupIdSet cleanup = db_.GetCleanupChunkSet();
    auto finishWithoutLosses = [&](const char* why) {
        FinishWithoutLosses(db_, op, cleanup, static_cast<int64_t>(clock_->WallTime()));
        if (kelvorDebugLevel.load() > 2) ExternDebugPrint("%s", why);
        validationNeeded_.store(false);
        backupState_.store(bsIdle);
        ReportRunEvent(op, "validation", "success", op.GetReportString1());
    };
    if (lost.empty() && cleanup.empty()) {
        finishWithoutLosses("Chunk Validation - Stage 1: END - No cleanup chunks in BackupDB.");
        return;
    }
    op.cleanupChunkCount = static_cast<int64_t>(cleanup.size());
    if (kelvorDebugLevel.load() > 2)
        ExternDebugPrint("Chunk Validation - Stage 1: Got BackupDB cleanup chunk list: count=%d", op.cleanupChunkCount);
    BackupIdSet missing = cleanup.empty() ? BackupIdSet() : MissingChunkObjects(*disk_, guid_, cleanup, running);
    missing.insert(lost.begin(), lost.end());
    if (missing.empty()) {
        finishWithoutLosses("Chunk Validation - Stage 1: END - All cleanup chunks validated with remote storage.");
        return;
    }
    op.missingChunkCount = static_cast<int64_t>(missing.size());
    if (kelvorDebugLevel.load() > 2)
        ExternDebugPrint("Chunk Validation - Stage 1: Found %d cleanup chunks missing from remote storage.",
                         op.missingChunkCount);
    ThrowIfCancelled(running);
    RecordMissingChunks(db_, op, cleanup, missing);
    // Unprocessed until stage 2 finds what the next run stored again.
    ReportRunEvent(op, "validation", "success", op.GetReportString1());
}

// A failed stage leaves no validation behind: the next run's stage 1 (or
// the next queued one) asks again. Only the backups row records it.
void BlockBackupManager::StageOneFailed(BackupOperationCleanupChunkValidation& op, const KDException& e) {
    const bool cancelled = e.HasNestedException(xOperationAborted);
    if (db_.IsOpen()) {
        try {
            if (op.backupID >= 0)
                db_.UpdateBackupState(static_cast<int>(op.backupID),
                                      cancelled ? bsValidationAborted : bsValidationFailed);
            if (op.validationID >= 0) db_.DeleteProcessedValidations(op.validationID);
        } catch (const KDException& inner) {
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrintExceptionText(etError, inner, "Chunk Validation - Stage 1: cannot record the failure");
        }
        try {
            db_.SetJournalMode(SQLiteJournalModeDelete);
            db_.SetJournalMode(SQLiteJournalModeWAL);
        } catch (const KDException&) {
        }
    }
    if (cancelled) {
        ReportRunEvent(op, "validation", "aborted", op.GetErrorString(e));
        if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Chunk Validation - Stage 1: END - Process Cancelled");
        return;
    }
    ReportRunEvent(op, "validation", "failed", op.GetErrorString(e));
    if (kelvorDebugLevel.load() > 2) {
        const bool offline = !Online().IsOnlineNow();
        ExternDebugPrintExceptionText(etError, e,
                                      offline ? "Chunk Validation - Stage 1: END - Process Failed. Your computer "
                                                "lost its Internet connection during the backup."
                                              : "Chunk Validation - Stage 1: END - Process Failed");
    }
}

// --- stage 2 -------------------------------------------------------------------

void BlockBackupManager::FinalizeCleanupChunkValidations(BackupOperationCleanupChunkValidation& op) {
    if (!db_.IsOpen()) KD_THROW_MSG(xAssertFailed, "backupDB.IsOpen()");
    if (backupState_.load() != bsIdle) KD_THROW_MSG(xAssertFailed, "backupState == bsIdle");
    if (!disk_ || !disk_->CanRunValidation()) return;
    if (kelvorDebugLevel.load() > 0) ExternDebugPrint("Chunk Validation - Stage 2: BEGIN");
    op.unprocessedValidations = db_.GetUnprocessedValidationIDs();
    if (op.unprocessedValidations.empty()) {
        if (kelvorDebugLevel.load() > 0) ExternDebugPrint("Chunk Validation - Stage 2: END - Nothing to finalize...");
        RunCleanupChunkValidation(op);
        return;
    }
    ReportRunEvent(op, "validation", "started", CStr());
    if (op.unprocessedValidations.size() > 1 && kelvorDebugLevel.load() > 0)
        ExternDebugPrint("Chunk Validation - More than one unprocessed validation in database");
    op.validationID = *op.unprocessedValidations.begin();
    backupState_.store(bsValidating);
    const bool rebound = RebindValidation(op);
    if (op.backupID < 0) {
        // Not even the backups row could be added: nothing changed to upload.
        backupState_.store(bsIdle);
        return;
    }
    try {
        ReportUnrestorableFiles(db_, op);
    } catch (const KDException& e) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrintExceptionText(etError, e, "Chunk Validation - Stage 2: unrestorable files not flagged");
    }
    try {
        UploadBackupDatabase(static_cast<int>(op.backupID), 0);
    } catch (...) {
        if (backupState_.load() != bsClosed) backupState_.store(bsIdle);
        throw;
    }
    op.ChangeOpType(OperationType::CleanupChunkValidate);
    // A failed rebinding was reported as such; it is not a success too.
    if (rebound) ReportRunEvent(op, "validation", "success", op.GetReportString2());
    backupState_.store(bsIdle);
    op.unprocessedValidations.erase(op.validationID);
    // After a failure the rest waits for the next trigger: queueing again
    // would retry the same validation in a loop.
    if (rebound && !op.unprocessedValidations.empty()) {
        const int64_t next = *op.unprocessedValidations.begin();
        QueueCleanupChunkValidationOperation(guid_.GetString());
        if (kelvorDebugLevel.load() > 0)
            ExternDebugPrint("Chunk Validation - Queueing Stage 2 Validation: ID = %d", next);
    }
    if (kelvorDebugLevel.load() > 0) ExternDebugPrint("Chunk Validation - Stage 2: END");
}

bool BlockBackupManager::RebindValidation(BackupOperationCleanupChunkValidation& op) {
    try {
        ThrowIfCancelled(op);
        db_.SetJournalMode(SQLiteJournalModeTruncate);
        op.backupID = db_.AddChunkValidationEntry();
        RebindMatchedBlocks(db_, op, static_cast<int64_t>(clock_->WallTime()));
        backupState_.store(bsValidationComplete);
        return true;
    } catch (const KDException& e) {
        const bool cancelled = e.HasNestedException(xOperationAborted);
        if (op.backupID >= 0) {
            try {
                db_.UpdateBackupState(static_cast<int>(op.backupID),
                                      cancelled ? bsValidationAborted : bsValidationFailed);
            } catch (const KDException&) {
            }
        }
        ReportRunEvent(op, "validation", cancelled ? "aborted" : "failed", op.GetErrorString(e));
        if (kelvorDebugLevel.load() > 2) {
            if (cancelled)
                ExternDebugPrint("Chunk Validation - Stage 2: END - Process Cancelled");
            else
                ExternDebugPrintExceptionText(etError, e, "Chunk Validation - Stage 2: END - Process failed");
        }
        return false;
    }
}
