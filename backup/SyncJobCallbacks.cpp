// What the scan and the restore task tell a sync run about single paths.
#include <sys/stat.h>

#include <cerrno>

#include "backup/QueuedSyncOperation.h"
#include "backup/SyncJob.h"
#include "backup/SyncUtil.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDebugLog.h"

namespace {

// Conflicted names tried before the rename gives up.
constexpr int kMaxConflictNumber = 10000;

}  // namespace

// Takes back the count for an item that was skipped after all; a job built without an operation
// has no count to correct.
void SyncJob::UpdateForSkippedFile(const char* localPath) {
    if (operation_ != nullptr) operation_->IncrementSyncCount(-1);
    db_.UpdateJobIdFiles(localPath);
}

// Moves the local file aside under the first free conflicted name. False means the file is still
// at its old path, so the caller must not write over it.
bool SyncJob::RenameDestination(const char* localPath) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    for (int n = 1; n <= kMaxConflictNumber; ++n) {
        const CStr conflicted = SyncUtil::PathToConflictedPath(localPath, n);
        struct stat status {};
        // Just a definite ENOENT counts as free, because rename would replace an existing file. If
        // number 1 is taken and number 2 is absent, number 2 is used; other errors move on too.
        if (calls.Lstat(conflicted.GetString(), &status) == 0 || errno != ENOENT) continue;
        if (calls.Rename(localPath, conflicted.GetString()) == 0) return true;
        if (kelvorDebugLevel.load() > 1)
            ExternDebugPrint("Sync: Could not rename \"%s\" to \"%s\". errno=%d", localPath, conflicted.GetString(),
                             errno);
        return false;
    }
    return false;
}

void SyncJob::ClearFileInProgress(const char* localPath) { db_.DeleteFileInProgress(localPath); }

void SyncJob::SaveToSyncDatabase(const char* localPath, const char* remotePath, int64_t modifiedTime, int64_t size) {
    (void)remotePath;
    db_.AddOrUpdateFileOrDirectory(localPath, modifiedTime, size);
}

// The old rows go before the exclusion is recorded. A path that cannot be examined is handled as a
// file.
void SyncJob::FlagExcludedFileOrDirectory(const char* path) {
    struct stat status {};
    // The item itself, never a link's target, tells a folder from a file.
    if (FileSystemCalls::Current().Lstat(path, &status) == 0 && S_ISDIR(status.st_mode))
        db_.DeleteDirectory(path);
    else
        db_.DeleteFile(path);
    db_.AddOrUpdateExcludedFileOrDirectory(path);
}

// The flag stays set for later steps; marks written straight to the database elsewhere do not set
// it.
void SyncJob::FlagFileInProgress(const char* path) {
    db_.AddOrUpdateFileInProgress(path);
    filesInProgressFlagged_ = true;
}

// The folder's contents are skipped with it, so the rows beneath it need the current job id as
// well as its own row.
void SyncJob::UpdateJobIdsForSkippedDirectory(const char* path) {
    db_.UpdateJobIdFiles(path);
    db_.UpdateJobIdLikeFiles(path);
}
