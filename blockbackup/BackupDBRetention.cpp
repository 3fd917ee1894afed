// Jobs, retention, the rollback of a failed run, the file-block clean-up pass
// and expiry: set-wise statements over the cleanup-index indexes.

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupDBStatementIds.h"
#include "diskcore/SqlStatement.h"
#include "foundation/KDException.h"

namespace S = BackupStatement;

namespace {
// Each run of the directory delete removes one level of empty leaves.
constexpr int kMaxDirectoryDeleteRepeats = 49;
}  // namespace

// Shared by the one-parameter statements here and in the repacking code. It takes no lock, so the
// caller has to hold it. It steps once and reads no result, which fits updates and deletes but not
// queries.
void BackupDB::RunWithInt(int id, const char* name, int64_t value) {
    SqlStatement s(Statement(id));
    s.Bind(name, value);
    s.Step();
}

std::unique_ptr<BackupJobList> BackupDB::GetBackupJobs() {
    KAutoMutex lock(this);
    try {
        auto jobs = std::make_unique<BackupJobList>();
        SqlStatement s(Statement(S::BackupJobs));
        while (s.Step() == 1) {
            auto job = std::make_unique<BackupJob>();
            job->backupJobID = s.GetIntColumn(0, 0);
            job->backupJobGUID = s.GetStringColumn(1, "");
            job->cleanupDays = s.GetIntColumn(2, 0);
            // Until this point the unique_ptr frees the job if reading a column throws; from here
            // on the list holds it.
            jobs->PutRear(job.release());
        }
        return jobs;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::DeleteBackupJob(int backupJobID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::DeleteBackupJob, "@backupjobid", backupJobID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::UpdateBackupJob(int backupJobID, int cleanupDays) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::UpdateBackupJob));
        s.Bind("@cleanupdays", cleanupDays);
        s.Bind("@backupjobid", backupJobID);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Updates the job's runs first and its file versions second, with the same days and offset; the
// fallback goes to the second statement alone. A caller that needs both or neither has to have a
// transaction open around the call.
void BackupDB::UpdateCleanupIndexesForJobByDays(int backupJobID, int cleanupDays, int offset,
                                                int fallbackCleanupIndex) {
    KAutoMutex lock(this);
    try {
        // Checked before the first statement, so a negative value changes nothing; zero is
        // accepted.
        if (cleanupDays < 0) KD_THROW_MSG(xAssertFailed, "cleanupDays >= 0");
        {
            SqlStatement runs(Statement(S::CleanupIndexesByDaysBackups));
            runs.Bind("@cleanupdays", cleanupDays);
            runs.Bind("@offset", offset);
            runs.Bind("@backupjobid", backupJobID);
            runs.Step();
        }
        SqlStatement versions(Statement(S::CleanupIndexesByDaysFiles));
        versions.Bind("@cleanupdays", cleanupDays);
        versions.Bind("@offset", offset);
        versions.Bind("@fallback", fallbackCleanupIndex);
        versions.Bind("@backupjobid", backupJobID);
        versions.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::UpdateCleanupIndexesForJobByIndex(int backupJobID, int cleanupIndex) {
    KAutoMutex lock(this);
    try {
        for (const int id : {S::CleanupIndexesByIndexBackups, S::CleanupIndexesByIndexFiles}) {
            SqlStatement s(Statement(id));
            s.Bind("@cleanupindex", cleanupIndex);
            s.Bind("@backupjobid", backupJobID);
            s.Step();
        }
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::UpdateFileLastBackupIDandCleanupIndexForDeletedBackupJob(int backupJobID, int lastBackupID,
                                                                        int cleanupIndex) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::RetireDeletedJobFiles));
        s.Bind("@lastbackupid", lastBackupID);
        s.Bind("@cleanupindex", cleanupIndex);
        s.Bind("@backupjobid", backupJobID);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Takes no job ID, unlike the call for a deleted job: the statement has to find the affected
// versions by itself.
void BackupDB::UpdateFileLastBackupIDandCleanupIndexForMissingBackupJobs(int lastBackupID, int cleanupIndex) {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::RetireMissingJobFiles));
        s.Bind("@lastbackupid", lastBackupID);
        s.Bind("@cleanupindex", cleanupIndex);
        s.Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::UpdateFileLastBackupIDandCleanupIndexForAbortedBackup(int backupID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::AbortedBackupFiles, "@backupid", backupID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::DeleteFilesForAbortedBackup(int backupID) {
    KAutoMutex lock(this);
    try {
        // The file-block rows go first. They hold a fileid but no backup ID, so they can be found
        // only through the file rows that the second statement deletes.
        RunWithInt(S::DeleteAbortedFileBlocks, "@backupid", backupID);
        RunWithInt(S::DeleteAbortedFiles, "@backupid", backupID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Opens a clean-up pass: the collecting calls that follow gather into a temporary table, and
// FinishFileBlockCleanup writes the result and drops the table.
void BackupDB::StartFileBlockCleanup() {
    KAutoMutex lock(this);
    try {
        // A pass that was not finished on this connection may have left its table behind.
        SqlStatement(Statement(S::DropTempBlocks)).Step();
        SqlStatement(Statement(S::CreateTempBlocks)).Step();
        // Comes after the creation, since SQLite cannot compile a statement that names a table
        // which does not exist yet.
        RegisterFileBlockCleanupStatements();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Belongs between StartFileBlockCleanup and FinishFileBlockCleanup, like the collecting calls for
// the last backup, a job, missing jobs and a validation.
void BackupDB::FileBlockCleanupForAbortedBackup(int backupID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::CollectAbortedBackup, "@backupid", backupID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::FileBlockCleanupForLastBackup(int backupID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::CollectLastBackup, "@backupid", backupID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::FileBlockCleanupForBackupJobID(int backupJobID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::CollectBackupJob, "@backupjobid", backupJobID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::FileBlockCleanupForMissingBackupJobs() {
    KAutoMutex lock(this);
    try {
        SqlStatement(Statement(S::CollectMissingJobs)).Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::FileBlockCleanupForValidation(int64_t validationID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::CollectValidationMatches, "@validationid", validationID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::FinishFileBlockCleanup() {
    KAutoMutex lock(this);
    try {
        // Until this runs, what the pass gathered exists only in the temporary table, so it has to
        // come before the drop.
        SqlStatement(Statement(S::WriteTempBlocks)).Step();
        SqlStatement(Statement(S::DropTempBlocks)).Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::FileBlockCleanupForOrphanedBlocks() {
    KAutoMutex lock(this);
    try {
        SqlStatement(Statement(S::OrphanedBlocks)).Step();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::DeleteExpiredFiles(int currentCleanupIndex) {
    KAutoMutex lock(this);
    try {
        // Same order as for an aborted run: the file-block rows have no cleanup index and are
        // found through the file rows.
        RunWithInt(S::DeleteExpiredFileBlocks, "@cleanupindex", currentCleanupIndex);
        RunWithInt(S::DeleteExpiredFiles, "@cleanupindex", currentCleanupIndex);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::DeleteExpiredBackups(int currentCleanupIndex) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::DeleteExpiredBackups, "@cleanupindex", currentCleanupIndex);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

// Removing a directory can turn its parent into an empty leaf, so the delete is repeated until a
// run changes nothing. For an unused chain a/b/c the first three runs remove c, b and a, and the
// fourth ends the loop.
void BackupDB::DeleteUnusedDirectories() {
    KAutoMutex lock(this);
    try {
        SqlStatement s(Statement(S::DeleteUnusedDirectories));
        int repeats = 0;
        for (;;) {
            s.Reset();
            s.Step();
            // The count has to be read right after the step, before another statement replaces it.
            // The limit is tested after the run: repeats is 50 on the 51st run, so that one is the
            // last, and what remains of a deeper chain is left for a later call.
            if (GetChangedRowcount() == 0 || repeats > kMaxDirectoryDeleteRepeats) break;
            ++repeats;
        }
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::DeleteFile(int64_t fileID) {
    KAutoMutex lock(this);
    try {
        RunWithInt(S::DeleteFileBlocksOfVersion, "@fileid", fileID);
        RunWithInt(S::DeleteFileVersion, "@fileid", fileID);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}
