// A restore of a list of entries from the vault (BlockRestoreRun.h), with its
// event reports, log lines and the logger's summary; the local chunk cache
// and the restore log live for the run only.

#include <cstring>
#include <exception>

#include "backup/RestoreFileList.h"
#include "blockbackup/ActiveFile.h"
#include "blockbackup/BlockBackupManager.h"
#include "blockbackup/BlockRestoreRun.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/KelvorLogger.h"
#include "foundation/KDebugLog.h"
#include "foundation/KSysLog.h"
#include "network/BackupUtil.h"

namespace {

// Gives an empty name when there is no disk or no running configuration, so the log lambdas below
// can call it without checks of their own.
CStr BucketNameOf(KelvorDiskBase* disk) {
    const BucketConfig* bucket = disk ? disk->GetRunningConfiguration() : nullptr;
    return bucket ? bucket->bucketName.Get() : CStr();
}

}  // namespace

// The sum becomes the progress maximum of the run. An entry the database can't size adds nothing
// instead of failing the restore, so the total can be too low.
int64_t BlockBackupManager::EstimateRestoreSize(const RestoreFileList& files) {
    int64_t total = 0;
    for (int i = 0; i < files.Count(); ++i) {
        const _RestoreFileInfo& entry = *files.GetAt(i);
        // In a restore entry, lastModified carries the id of the backup to read from, not a time.
        const int backupId = static_cast<int>(entry.lastModified);
        if (entry.isDir) {
            int count = 0;
            int64_t size = 0;
            CStr path(entry.remoteDir);
            // The lookup gets the directory without its trailing separator: "docs/" becomes
            // "docs", while a lone "/" has length 1 and stays as it is.
            if (path.GetLength() > 1 && (path.GetLastChar() == '/' || path.GetLastChar() == '\\'))
                path.TruncateAt(path.GetLength() - 1);
            if (GetBackupDirectorySize(backupId, path, true, count, size) == 0) total += size;
            continue;
        }
        ActiveFile file;
        if (db_.GetFileInfoForPathAndFile(backupId, entry.remoteDir, entry.remoteName, file)) total += file.size;
    }
    return total;
}

// Once the run has started, a KDException or std::exception is reported through onFailure and not
// rethrown, so the caller sees a normal return either way. Only the missing list is thrown to the
// caller, before anything has been reported.
void BlockBackupManager::ExecuteRestore(BackupOperationRestore& op) {
    RestoreFileList* files = op.Files();
    if (files == nullptr) KD_THROW_MSG(xAssertFailed, "op->itemsToRestore != NULL");
    const int count = files->Count();
    const CStr initiating = CStr::FormatStatic("Initiating Restoration of %d items", count);
    if (kelvorDebugLevel.load() > 0) ExternDebugPrint("%s", initiating.GetString());
    ReportRunEvent(op, "restore", "started", CStr());
    NotifySysLog(initiating.GetString());

    KelvorLogger* logger = disk_ ? disk_->GetLogger() : nullptr;
    const auto start = static_cast<int64_t>(clock_->WallTime());
    const int logId = logger ? logger->StartBackupJob() : 0;
    // The lambdas capture by reference, so the counters and the duration are those at the moment
    // of the call, not at the start.
    auto finish = [&](const char* status, int errors) {
        if (!logger) return;
        const auto now = static_cast<int64_t>(clock_->WallTime());
        logger->FinishBackupJob(logId, start, static_cast<int32_t>(now - start), BucketNameOf(disk_).GetString(),
                                op.itemsRestored, op.totalRestoreSize, 0, 0, errors, status, "");
    };
    auto logOverall = [&](const char* result, const char* details) {
        if (!logger || !KelvorLogger::WantToLog(OperationType::Restore)) return;
        const auto now = static_cast<int64_t>(clock_->WallTime());
        logger->LogOperation(logId, OperationType::Restore, BucketNameOf(disk_).GetString(), "Overall restore", 0, 0,
                             start, static_cast<int32_t>(now - start), result, details);
    };
    auto onFailure = [&](const KDException& e) {
        logOverall(KDExceptionCodeName(e.code), e.message.GetString());
        // The abort may be wrapped in another exception, hence the search through the nested ones.
        // The extra 1 in both branches counts the exception that ended the run: with two errors
        // already counted, the job is logged with 3.
        if (e.HasNestedException(xOperationAborted)) {
            ReportRunEvent(op, "restore", "aborted", op.GetErrorString(e));
            finish("RESTORE CANCELED", op.errorCount + 1);
            return;
        }
        if (kelvorDebugLevel.load() > 2) ExternDebugPrintExceptionText(etError, e, "Restore Failed");
        ReportRunEvent(op, "restore", "failed", op.GetErrorString(e));
        finish("RESTORE FAILED", op.errorCount + 1);
    };
    bool attached = false;
    try {
        chunks_.SetLogBackupID(logId);
        if (!db_.IsOpen()) {
            OpenNewestLocalBackupDB();
            // Thrown whether or not the open above succeeded, so a run that starts with the
            // database closed ends as failed.
            KD_THROW_MSG(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
        }
        op.progressMaximum.store(EstimateRestoreSize(*files));
        op.progressValue.store(0);
        DeleteBackupSearchDB();
        db_.AttachBackupSearchDB(GetBackupSearchDBPath().GetString());
        // Set only after the attach has returned, so the cleanup at the end never detaches a
        // database that was not attached.
        attached = true;
        // Reset before the operation sees the chunk manager, so a cancel from
        // now on reaches the downloads.
        chunks_.ResetState();
        op.SetChunkManager(&chunks_);
        // A cancel that came before the operation knew the chunk manager could not reach it, so it
        // is passed on here.
        if (op.IsCancelled()) chunks_.StartAbortDownloads();
        BlockRestoreRun run(op, db_, chunks_, disk_, logId, clock_, restoreWriters_, restoreChunkLimits_);
        const bool overwrite = !files->HasRestoreOption(bfoNoOverwrite);
        const char* previousLocal = nullptr;
        for (int i = 0; i < count; ++i) {
            const _RestoreFileInfo& entry = *files->GetAt(i);
            if (kelvorDebugLevel.load() > 4) ExternDebugPrint("Path=%s, File=%s", entry.remoteDir, entry.remoteName);
            // Neighbouring entries with the same local directory share one connection attempt:
            // directories A, A, B, A make three. The pointer refers to the entry's own string, so
            // the list must stay unchanged during the loop.
            if (previousLocal == nullptr || strcmp(previousLocal, entry.localDir) != 0) {
                CStr share(entry.localDir);
                if (share.GetLength() > 1 && (share.GetLastChar() == '/' || share.GetLastChar() == '\\'))
                    share.TruncateAt(share.GetLength() - 1);
                bool connected = false;
                BackupUtil::ConnectIfNetworkShare(share, disk_ ? disk_->GetRunningConfiguration() : nullptr, connected);
                previousLocal = entry.localDir;
            }
            run.RestoreEntry(entry, overwrite);
        }
        logOverall("OK", "");
        // Errors counted along the way change only the job's status and error count; the event
        // below still says success.
        finish(op.errorCount == 0 ? "RESTORE COMPLETE" : "RESTORE COMPLETE WITH ERRORS", op.errorCount);
        ReportRunEvent(op, "restore", "success", op.GetReportString());
    } catch (const KDException& e) {
        onFailure(e);
    } catch (const std::exception& e) {
        // The text goes in as an argument of "%s", so percent signs in it are not read as format
        // codes.
        onFailure(CreateKDException(xFailed, "%s", "xFailed", __FILE__, __LINE__, "", e.what()));
    }
    // Reached after success and after a handled failure alike. The outcome is already reported by
    // now, so a KDException from the detach is at most printed.
    chunks_.CleanAllDownloadedChunks();
    if (attached) {
        try {
            db_.DetachBackupSearchDB();
        } catch (const KDException& e) {
            if (kelvorDebugLevel.load() > 1) ExternDebugPrintExceptionText(etError, e, "Error");
        }
    }
}
