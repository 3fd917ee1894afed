// The file-block audit: versions of a job that reference blocks without a
// blocks row get their modification time lowered by 10 s, so that the next
// backup search finds them changed and stores them again.

#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupDBStatementIds.h"
#include "diskcore/SqlStatement.h"
#include "foundation/KDException.h"

namespace S = BackupStatement;

namespace {
// One key per job GUID: a stored 0 means the audit is due, while the wall time written by
// FinishFileBlockAudit means it is done.
CStr AuditKey(const char* backupJobGUID) { return CStr::FormatStatic("fileblockaudit-%s", backupJobGUID); }
}  // namespace

// Looks for the job's own key first. Only a vault with no audit key at all gets keys written, a 0
// for each job GetBackupJobs returns.
bool BackupDB::ShouldRunFileBlockAudit(const char* backupJobGUID) {
    KAutoMutex lock(this);
    try {
        const CStr key = AuditKey(backupJobGUID);
        bool anyKey = false;
        {
            SqlStatement keys(Statement(S::AuditKeys));
            while (keys.Step() == 1) {
                anyKey = true;
                if (key == keys.GetStringColumn(0, "")) return keys.GetInt64Column(1, 0) == 0;
            }
        }
        // Other jobs have keys but this one has none, so it was not among the jobs when the audit
        // was scheduled and gets no audit.
        if (anyKey) return false;
        // This call and SetIntKeyValue take the lock again, which works because it is recursive.
        std::unique_ptr<BackupJobList> jobs = GetBackupJobs();
        for (BackupJob* job = jobs->GetFirst(); job; job = jobs->NextItem(job))
            SetIntKeyValue(AuditKey(job->backupJobGUID.GetString()).GetString(), 0);
        return true;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::StartFileBlockAudit(int backupJobID) {
    KAutoMutex lock(this);
    try {
        SqlStatement(Statement(S::DropAuditTable)).Step();
        // SQLite resolves table names when it compiles a statement, so registration and execution
        // alternate here: drop the old table, create the new one, and only then compile what reads
        // it.
        RegisterFileBlockAuditStatement(S::CreateAuditTable);
        RunWithInt(S::CreateAuditTable, "@backupjobid", backupJobID);
        RegisterFileBlockAuditStatement(S::CreateAuditIndex);
        SqlStatement(Statement(S::CreateAuditIndex)).Step();
        RegisterFileBlockAuditStatement(S::ForceAuditedFileBackup);
        RegisterFileBlockAuditStatement(S::CountAuditRows);
        SqlStatement count(Statement(S::CountAuditRows));
        return count.Step() == 1 ? count.GetIntColumn(0, 0) : 0;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::UpdateFileModifyDateToForceFileBackup(int backupJobID) {
    KAutoMutex lock(this);
    try {
        // Needs StartFileBlockAudit to have run first, as that call registers this statement. The
        // changed-row count is read under the same lock, before another thread's statement can
        // replace it.
        RunWithInt(S::ForceAuditedFileBackup, "@backupjobid", backupJobID);
        return GetChangedRowcount();
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

int BackupDB::GetFileBlockAuditUpdatedFileCount() {
    KAutoMutex lock(this);
    try {
        RegisterFileBlockAuditStatement(S::AuditedFilesUpdated);
        SqlStatement count(Statement(S::AuditedFilesUpdated));
        return count.Step() == 1 ? count.GetIntColumn(0, 0) : 0;
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

void BackupDB::FinishFileBlockAudit(const char* backupJobGUID) {
    KAutoMutex lock(this);
    try {
        SqlStatement(Statement(S::DropAuditTable)).Step();
        // Written after the drop, so a failed drop leaves the key at 0 and the audit still due.
        SetIntKeyValue(AuditKey(backupJobGUID).GetString(), clock_->WallTime());
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}
