// The add and update phase of a sync run: remote folders, uploads with their
// retries, and the planned downloads handed to the restore list.
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "backup/QueuedSyncOperation.h"
#include "backup/RestoreFileList.h"
#include "backup/SimpleBackupSyncUtilities.h"
#include "backup/SyncJob.h"
#include "backup/SyncPaths.h"
#include "backup/SyncRowBatch.h"
#include "backup/SyncSearchData.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFoundFile.h"
#include "foundation/KServiceHooks.h"

namespace {

bool Tracing(int above) { return kelvorDebugLevel.load() > above; }

CStr RecordRemotePath(const BackupFile* record) { return CStr(record->remotePath) + "/" + record->name; }
CStr RecordLocalPath(const BackupFile* record) { return SyncBase(record->localDirectory) + "/" + record->name; }

// An abort can also arrive wrapped inside another exception, so the nested ones are searched too.
// Missing that case would make the retry code treat a cancelled run as an ordinary failure.
bool IsAbort(const KDException& e) { return e.code == xOperationAborted || e.HasNestedException(xOperationAborted); }

}  // namespace

// Works through the records in list order, acting on the status the decision step left in them.
// Uploads run inside this loop, while downloads are merely queued. `lastChecked` lives across the
// whole loop so that neighbouring files in one remote folder share a single existence check.
void SyncJob::RunSyncAddUpdate() {
    SyncSearchData& data = *searchData_;
    SyncRowBatch rows(db_, *clock_);
    CStr lastChecked;
    for (int i = 0; i < data.Count(); ++i) {
        BackupFile* record = data.GetAt(i);
        if (record->status == fsNotCandidate) continue;
        if (record->status == fsFound || record->status == fsUnchanged) {
            operation_->transferredBytes += record->previousSize;
            continue;
        }
        // The loop goes on after an abort instead of breaking: no further item is started, but
        // later unchanged records still add their bytes above.
        if (Aborted()) continue;
        AddUpdateRecord(record, lastChecked);
        rows.ItemDone();
    }
    // The in-progress marks of the downloads are stored before the downloads start.
    rows.Finish();
}

// A download is just handed over here, while an upload is finished or given up before the method
// returns. A folder or upload that fails is reported by a false return, so one bad item does not
// stop the loop in RunSyncAddUpdate.
void SyncJob::AddUpdateRecord(BackupFile* record, CStr& lastChecked) {
    const CStr local = RecordLocalPath(record);
    if (record->direction == sdDownload) {
        AddDownload(RecordRemotePath(record).GetString(), local, record->modifiedTime, record->size,
                    record->renameDestination);
        if (!record->isDirectory) db_.AddOrUpdateFileInProgress(local.GetString());
        return;
    }
    operation_->IncrementSyncCount(1);
    // One id covers all attempts for this item: UploadRecord stamps it on each failed transfer and
    // clears the exceptions under it once a later attempt succeeds.
    const long activityId = KDException::AllocateExceptionActivityID();
    if (!EnsureRemoteDirectory(record, lastChecked)) {
        db_.UpdateJobIdFiles(local.GetString());
        operation_->transferredBytes += record->size;
        return;
    }
    // Starts as the scanned size; UploadRecord replaces it with the size of the file it really
    // opened, or 0 for a folder, because the file may have changed since the scan.
    int64_t size = record->size;
    if (!UploadRecord(record, size, activityId)) {
        // The row stays as it was, so the next run decides the item again.
        db_.UpdateJobIdFiles(local.GetString());
        operation_->transferredBytes += record->size;
    } else {
        // A changed item counts by its difference: with previousSize 100 and 130 bytes uploaded
        // the total grows by 30, while a new item of 130 bytes adds 130.
        operation_->transferredBytes += record->status == fsNew ? size : size - record->previousSize;
    }
}

// Checks the folder itself for a folder record and the containing folder for a file, creating what
// is missing. False means that the retries ran out, and the caller must then not upload the item.
bool SyncJob::EnsureRemoteDirectory(BackupFile* record, CStr& lastChecked) {
    // Folder records skip this shortcut, because `lastChecked` holds a parent path and says
    // nothing about the folder itself.
    if (!record->isDirectory && lastChecked == record->remotePath) return true;
    const CStr remote = record->isDirectory ? RecordRemotePath(record) : CStr(record->remotePath);
    const CStr local = record->isDirectory ? RecordLocalPath(record) : SyncBase(record->localDirectory);
    KDException last(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, "");
    bool exists = false;
    // A failed query and a missing folder are kept apart: the former returns false below, and just
    // a definite "not there" leads to creation.
    if (!SimpleBackupSyncUtilities::AttemptAtOnce(
            retryCount_, [&] { exists = disk_->PathExists(remote.GetString()); }, last)) {
        if (Tracing(2))
            ExternDebugPrintException(etError, last, "Sync: Failed to get remote directory listing for %s",
                                      remote.GetString());
        return false;
    }
    if (!exists) {
        const auto create = [&] {
            SimpleBackupSyncUtilities::CreateDirectoryRecursive(disk_, local.GetString(), remote.GetString(), 0);
        };
        // Creation has to succeed before the database and the local delete list are touched, so a
        // failure here leaves both as they were.
        if (!SimpleBackupSyncUtilities::AttemptAtOnce(retryCount_, create, last)) {
            if (Tracing(2))
                ExternDebugPrintException(etError, last, "Sync: Failed to create remote directory: %s",
                                          remote.GetString());
            return false;
        }
        DatabaseInsertRecursive(record);
        // The folder and its parents exist remotely again: none of them is deleted locally.
        for (CStr path = local; path.GetLength() > localBase_.GetLength();
             path = GetLocalParentDirectory(path.GetString(), false))
            RemoveFromLocalDeleteList(path.GetString());
        if (Tracing(3)) ExternDebugPrint("Sync: Create Directory: %s", remote.GetString());
    }
    // For a folder record this is its parent, which must exist as well once the folder does.
    lastChecked = record->remotePath;
    return true;
}

// Loops until the item is stored, the retries are used up or the run is aborted. `uploadedSize` is
// written on success alone. Failures to open the local file end the item at once; the retries are
// for the remote calls.
bool SyncJob::UploadRecord(BackupFile* record, int64_t& uploadedSize, long activityId) {
    SyncSearchData& data = *searchData_;
    const CStr local = RecordLocalPath(record);
    const CStr remote = RecordRemotePath(record);
    // Counts failures without headway. With retryCount_ 2 and no bytes sent, the third failed
    // attempt finds 2 here and gives up.
    int failures = 0;
    int64_t lastFailedBytes = 0;
    uploadAttempts_ = 0;
    for (;;) {
        ++uploadAttempts_;
        if (Tracing(3)) ExternDebugPrint("Sync: Start sync of: %s", local.GetString());
        if (record->isDirectory) {
            try {
                KFoundFile info;
                CStr attributes;
                if (data.snapshots.GetFileInformation(local.GetString(), info)) {
                    attributes.SetUIntKV("mode", static_cast<unsigned>(info.fileAttributes));
                    // A time of zero is left out of the attributes rather than sent as a real
                    // date.
                    if (info.modifiedTime != 0) attributes.SetInt64KV("mtime", info.modifiedTime);
                    if (info.createTime != 0) attributes.SetInt64KV("ctime", info.createTime);
                    disk_->SetFileAttributes(remote.GetString(), attributes, 0);
                }
                // The time 1 stands in for a folder's time. It must not be 0, since MarkNewFile
                // reads a zero time as "not in the database".
                db_.AddOrUpdateFileOrDirectory(local.GetString(), 1, 0);
                uploadedSize = 0;
                return true;
            } catch (KDException& e) {
                if (IsAbort(e) || failures >= retryCount_ || Aborted()) return false;
                ++failures;
                continue;
            }
        }
        WaitForApps(local.GetString());
        int64_t size = -1;
        try {
            // The handle is kept in the shared search data because the read callback passed to
            // WriteFile receives `data` as its context.
            data.localFile = data.snapshots.OpenUTF8(local.GetString(), true);
            // Measured on the open handle, so the length announced to WriteFile belongs to the
            // file being read and not to the earlier scan.
            size = data.snapshots.GetFileSize(data.localFile.get());
            if (size < 0) KD_THROW(xFileReadFailed, "Cannot read the size of %s", local.GetString());
            // Read access is proved before the remote write begins; an empty file has nothing to
            // test.
            if (size > 0) data.snapshots.TestFileReadable(data.localFile.get());
        } catch (KDException& e) {
            data.localFile.reset();
            struct stat status {};
            // A file that has vanished since the scan ends quietly, whereas one that is still
            // there but cannot be opened is logged and followed by a one second pause.
            if (FileSystemCalls::Current().Lstat(local.GetString(), &status) == 0) {
                if (Tracing(2))
                    ExternDebugPrint("Sync: Failed to open \"%s\" for upload. %s (%d)", local.GetString(),
                                     e.message.GetString(), static_cast<int>(e.code));
                clock_->SleepMs(1000);
            }
            return false;
        }
        // Conflicts are planned as downloads, so an upload carrying this flag breaks the plan. The
        // throw lies outside both try blocks and leaves the method.
        if (record->renameDestination) KD_THROW_MSG(xAssertFailed, "!f->renameDestination");
        if (size != record->size) {
            maxProgress_ += size - record->size;
            operation_->maxProgress += size - record->size;
        }
        bool known = false;
        int64_t modified = 0;
        CStr attributes =
            SimpleBackupSyncUtilities::UploadAttributes(data.snapshots, data.localFile.get(), known, modified);
        if (!known) modified = record->modifiedTime;
        // Reset for each attempt, so that the handler below takes back just the bytes of the
        // attempt that failed.
        data.currentFileBytes = 0;
        try {
            // Thrown inside the try so that a cancel shares the handler's cleanup: the handle is
            // closed and IsAbort then ends the loop.
            if (AbortRequested()) KD_THROW_MSG(xOperationAborted, "The sync was cancelled");
            int64_t sent = 0;
            disk_->WriteFile(remote.GetString(), size, SimpleBackupSyncUtilities::GetBackupFileData, &data, true, false,
                             known ? &attributes : nullptr, &sent, nullptr, 0, nullptr);
            SimpleBackupSyncUtilities::BackupResourceFork(disk_, &data, local.GetString(), record, 0, nullptr);
            data.localFile.reset();
            // The row is written after the data and the resource fork are both through, so a
            // failed attempt leaves the old row. Times below 1 become 1, because 0 would read as a
            // missing row.
            db_.AddOrUpdateFileOrDirectory(local.GetString(), modified < 1 ? 1 : modified, size);
            db_.DeleteFileInProgress(local.GetString());
            ExternClearException(static_cast<int>(activityId));
            uploadedSize = size;
            return true;
        } catch (KDException& e) {
            data.localFile.reset();
            e.activityID = static_cast<int>(activityId);
            // The next attempt sends the file from its start, so these bytes would otherwise be
            // counted twice.
            data.progress -= data.currentFileBytes;
            // An attempt that got further than the last failed one keeps its try.
            if (data.currentFileBytes > lastFailedBytes) --failures;
            // The comparison is with the previous failure, not the best one. Stops at 500, 300 and
            // 400 bytes leave the count at 0, 1 and 1.
            lastFailedBytes = data.currentFileBytes;
            if (IsAbort(e)) return false;
            if (failures >= retryCount_) {
                if (Tracing(2))
                    ExternDebugPrintException(etError, e, "Sync: Failed to upload file: %s", local.GetString());
                return false;
            }
            if (Tracing(2)) ExternDebugPrint("Sync: Upload Retry: %s", local.GetString());
            if (Aborted()) return false;
            ++failures;
        }
    }
}
