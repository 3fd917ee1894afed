// Helpers of a sync run's uploads: the rows of folders made remotely and the
// wait for a file that is still being written.
#include <sys/stat.h>

#include "backup/QueuedSyncOperation.h"
#include "backup/SyncJob.h"
#include "backup/SyncPaths.h"
#include "diskcore/ArchiveNames.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDClock.h"

// Writes a row for the record's folder and each parent below the base, deepest first. For base
// "/s" and folder "b" in "/s/a" the rows are "/s/a/b" and "/s/a"; the base itself gets none.
void SyncJob::DatabaseInsertRecursive(const BackupFile* record) {
    CStr path(record->localDirectory);
    if (record->isDirectory) path = SyncBase(path.GetString()) + "/" + record->name;
    path = SyncBase(path.GetString());
    while (path.GetLength() > localBase_.GetLength() && SyncPathInside(localBase_.GetString(), path.GetString())) {
        db_.AddOrUpdateFileOrDirectory(path.GetString(), 1, 1);
        path = GetLocalParentDirectory(path.GetString(), false);
    }
}

// Gives up after kMaxQuietChecks rounds of about a second, or on an abort, without telling the
// caller which it was.
void SyncJob::WaitForApps(const char* path) {
    const auto aborted = [this] { return operation_ != nullptr && operation_->abortRequested.load(); };
    const auto quietFor = [&]() -> int64_t {
        struct stat status {};
        // A file that cannot be looked at counts as quiet, so one that has vanished ends the wait.
        if (FileSystemCalls::Current().Lstat(path, &status) != 0) return kQuietSeconds;
        return static_cast<int64_t>(clock_->WallTime()) - static_cast<int64_t>(status.st_mtime);
    };
    if (quietFor() >= kQuietSeconds) return;
    for (int check = 0; check < kMaxQuietChecks && !aborted(); ++check) {
        clock_->SleepMs(500, aborted);
        clock_->SleepMs(500, aborted);
        if (quietFor() >= kQuietSeconds) return;
    }
}
