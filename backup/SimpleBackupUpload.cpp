// The upload and delete phases of a file-by-file backup run.
#include <cstring>
#include <functional>

#include "backup/SimpleBackupJob.h"
#include "backup/SimpleBackupSyncUtilities.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KServiceHooks.h"
#include "foundation/KelvorPortStubs.h"

namespace {

bool Trace() { return kelvorDebugLevel > 3; }

}  // namespace

// Makes two passes: the first sums the bytes to upload so that progress has a total, the second
// uploads and keeps the run's totals. Records that are neither new nor changed only count towards
// the totals, if at all.
void SimpleBackupJob::RunBackupAddUpdate(RunTotals& totals) {
    const int retries = Bucket()->retryCount.value;
    BackupThreadSearchData& data = *searchData_;
    // The search data's FileSnapshotManager reads the files ("useSnapshots"
    // changes nothing on this platform).
    data.ResetStartTime();
    data.progress = 0;
    int64_t toUpload = 0;
    for (int i = 0; i < data.Count(); ++i) {
        const BackupFile* record = data.GetAt(i);
        if (record->status == fsNew || record->status == fsChanged) toUpload += record->size;
    }
    data.totalBackupSize = toUpload;
    const int maxMinutes = GetBackupJobConfig()->maxBackupMin.value;

    // Remembers the last folder found or made ready, so neighbouring records of one folder ask the
    // disk only once.
    CStr lastReadyDir;
    for (int i = 0; i < data.Count(); ++i) {
        BackupFile* record = data.GetAt(i);
        if (record->status == fsNotCandidate) continue;
        // These files already have a stored copy, so it is counted before any upload and stays
        // counted if the upload fails. A file that grew from 100 to 130 bytes adds 100 here and 30
        // after its upload.
        if (record->status == fsChanged || record->status == fsUnchanged) {
            totals.totalFiles += 1;
            totals.totalBytes += record->previousSize;
        }
        if (record->status != fsNew && record->status != fsChanged) continue;
        // The division drops the remainder: with a limit of 30, 1799 seconds give 29 and the run
        // goes on, 1800 give 30 and it stops. A limit below 1 means none.
        if (maxMinutes >= 1 && (Now() - data.startTime) / 60 >= maxMinutes) abortReason_ = aorTimeLimit;
        // Goes on instead of leaving the loop, so the stored copies of the remaining records still
        // enter the totals.
        if (CheckAbortOperation()) continue;
        if (!UploadFolderReady(record, lastReadyDir, retries, totals.errors)) continue;

        int64_t bytesSent = 0;
        int64_t size = record->size;
        if (UploadOneFile(record, retries, bytesSent, size, totals.errors)) {
            totals.totalNewFiles += 1;
            totals.totalNewBytes += bytesSent;
            if (record->status == fsNew) {
                totals.totalFiles += 1;
                totals.totalBytes += size;
            } else {
                totals.totalBytes += size - record->previousSize;
            }
        } else {
            // UploadOneFile has taken back the bytes of its failed attempts, so the scanned size
            // is added here once.
            data.progress += record->size;
        }
    }
}

// lastReadyDir is set only on success, so a folder that failed is tried again, and counted as an
// error again, for its next record.
bool SimpleBackupJob::UploadFolderReady(BackupFile* record, CStr& lastReadyDir, int retries, int& errors) {
    if (lastReadyDir == record->remotePath) return true;
    KelvorDiskAPI* disk = Files();
    // A placeholder that AttemptAtOnce overwrites with the latest failure, which is what the
    // failed lambda logs.
    KDException last(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, "");
    const auto attempts = [&](const std::function<void()>& step) {
        return SimpleBackupSyncUtilities::AttemptAtOnce(retries, step, last);
    };
    // Prints, logs and counts a folder that cannot be made ready.
    const auto failed = [&](const char* text, OperationType type) {
        errors += 1;
        if (kelvorDebugLevel > 2) ExternDebugPrint(text, record->remotePath);
        LogOperationLine(type, record->remotePath, 0, last.name.GetString(), last.message.GetString());
        return false;
    };
    bool exists = false;
    // A missing folder is an answer, not a failure: only an exception uses up an attempt.
    if (!attempts([&] { exists = disk->PathExists(record->remotePath); }))
        return failed("Backup: Failed to get remote directory listing for %s", GetDirectoryListing);
    if (!exists) {
        if (!attempts([&] {
                SimpleBackupSyncUtilities::CreateDirectoryRecursive(disk, record->localDirectory, record->remotePath,
                                                                    logId_);
            }))
            return failed("Backup: Failed to create remote directory: %s", CreateDir);
        if (Trace()) ExternDebugPrint("Backup: Create Directory: %s", record->remotePath);
    }
    lastReadyDir = record->remotePath;
    return true;
}

// Each attempt opens the file afresh, so reading starts at the beginning and size is measured
// again. The open file sits in the search data because GetBackupFileData reads it from there; it
// is released on every way out of an attempt.
bool SimpleBackupJob::UploadOneFile(BackupFile* record, int retries, int64_t& bytesSent, int64_t& size, int& errors) {
    BackupThreadSearchData& data = *searchData_;
    KelvorDiskAPI* disk = Files();
    // One id serves all attempts, so the failures of one file carry the same id.
    const long activityId = KDException::AllocateExceptionActivityID();
    const CStr remotePath = CStr::FormatStatic("%s/%s", record->remotePath, record->name);
    const CStr localPath = CStr::FormatStatic("%s/%s", record->localDirectory, record->name);
    int64_t lastBytes = 0;
    for (int attempt = 0;;) {
        if (Trace()) ExternDebugPrint("Backup: Start backup of: %s", localPath.GetString());
        CStr attributes;
        bool known = false;
        try {
            data.localFile = data.snapshots.OpenUTF8(localPath.GetString(), true);
            size = data.snapshots.GetFileSize(data.localFile.get());
            if (size < 0) KD_THROW(xFileReadFailed, "Cannot read the size of %s", localPath.GetString());
            // An empty file has no bytes to test.
            if (size > 0) data.snapshots.TestFileReadable(data.localFile.get());
            int64_t modified = 0;
            attributes =
                SimpleBackupSyncUtilities::UploadAttributes(data.snapshots, data.localFile.get(), known, modified);
        } catch (const KDException& e) {
            // A local failure ends the file at once, without the retries a failed WriteFile gets.
            data.localFile.reset();
            if (kelvorDebugLevel > 2)
                ExternDebugPrint("Backup: Failed to open local file (in use?): %s", localPath.GetString());
            errors += 1;
            LogOperationLine(Write, remotePath.GetString(), size < 0 ? 0 : size, e.name.GetString(),
                             e.message.GetString());
            return false;
        }
        if (size != record->size) data.totalBackupSize += size - record->size;
        // Must start at 0 for each attempt, since the handler below subtracts it from progress.
        data.currentFileBytes = 0;
        bytesSent = 0;
        bool failed = false;
        try {
            disk->WriteFile(remotePath.GetString(), size, SimpleBackupSyncUtilities::GetBackupFileData, &data, true,
                            false, known ? &attributes : nullptr, &bytesSent, nullptr, logId_, GetBackupJobConfig());
            SimpleBackupSyncUtilities::BackupResourceFork(disk, &data, localPath.GetString(), record, logId_,
                                                          GetBackupJobConfig());
            ExternClearException(static_cast<int>(activityId));
        } catch (KDException& e) {
            failed = true;
            data.progress -= data.currentFileBytes;
            e.activityID = static_cast<int>(activityId);
            // Lowered before the limit is tested, so an attempt that got further than the one
            // before it is free. With retries 2 and failures at 100, 250, 250, 250 and 250 bytes,
            // the first two cost nothing and the fifth is the last.
            if (data.currentFileBytes > lastBytes) attempt -= 1;  // it got further: keep the try
            lastBytes = data.currentFileBytes;
            // An abort is neither logged nor counted as an error. The nested check also finds it
            // when another exception wraps it.
            if (e.HasNestedException(xOperationAborted)) {
                data.localFile.reset();
                return false;
            }
            if (attempt >= retries) {
                if (kelvorDebugLevel > 2) ExternDebugPrint("Backup: Failed to upload file: %s", localPath.GetString());
                errors += 1;
                LogOperationLine(Write, remotePath.GetString(), size, e.name.GetString(), e.message.GetString());
            } else if (kelvorDebugLevel > 2) {
                ExternDebugPrint("Backup Upload Retry: %s", localPath.GetString());
            }
        }
        data.localFile.reset();
        if (!failed) return true;
        // Keeps the value the handler tested, so the final failure is both logged there and
        // returned below.
        const int before = attempt;
        attempt += 1;
        if (before >= retries || CheckAbortOperation()) return false;
    }
}

void SimpleBackupJob::RunBackupDelete(int& errors) {
    if (!deletedFileList_) return;
    cleanupTotal_ = deletedFileList_->Count();
    cleanupStartTime_ = Now();
    cleanupDone_ = 0;
    const int retries = Bucket()->retryCount.value;
    KelvorDiskAPI* disk = Files();
    for (int i = 0; i < deletedFileList_->Count(); ++i) {
        if (CheckAbortOperation()) break;
        const char* path = deletedFileList_->GetAt(i).path;
        if (Trace()) ExternDebugPrint("Backup: Start Delete of: %s", path);
        // Counts from 1 up to retries + 2, so with retries 3 a path gets at most five tries.
        for (int attempt = 1;; ++attempt) {
            try {
                disk->Delete(path, logId_, GetBackupJobConfig());
                break;
            } catch (const KDException& e) {
                // A file that is already gone needs no deleting, so this is no error.
                if (e.HasNestedException(xFileNotFound)) break;
                if (e.HasNestedException(xOperationAborted)) break;
                if (attempt >= retries + 2) {
                    errors += 1;
                    if (kelvorDebugLevel > 2) ExternDebugPrint("Backup Cleanup: Failed to delete file: %s", path);
                    break;
                }
            }
        }
        // Failed paths count as well, so the count reaches cleanupTotal_ unless an abort ends the
        // loop early.
        cleanupDone_ += 1;
    }
}
