// Local deletes of a sync run: only what the scan saw and the database
// knows, each after a fresh look, folders only once empty.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backup/QueuedSyncOperation.h"
#include "backup/SyncJob.h"
#include "backup/SyncManager.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDebugLog.h"

namespace {

bool Tracing(int above) { return kelvorDebugLevel.load() > above; }

}  // namespace

bool SyncJob::Aborted() {
    if (operation_ != nullptr && operation_->abortRequested.load()) return true;
    return manager_ != nullptr && manager_->CheckOfflineOrAbort();
}

bool SyncJob::UnchangedSinceScan(const SyncLocalDelete& item) const {
    struct stat status {};
    if (FileSystemCalls::Current().Lstat(item.path.GetString(), &status) != 0) return false;
    if (item.isDirectory) return S_ISDIR(status.st_mode);
    const int64_t modified = std::max<int64_t>(status.st_mtime, 1);
    return S_ISREG(status.st_mode) && modified == item.modifiedTime && status.st_size == item.size;
}

bool SyncJob::MoveToTrashOrDelete(const char* path, bool isDirectory) {
    // This platform has no trash: the item goes for good.
    FileSystemCalls& calls = FileSystemCalls::Current();
    return (isDirectory ? calls.Unlinkat(AT_FDCWD, path, AT_REMOVEDIR) : calls.Unlink(path)) == 0;
}

void SyncJob::RemoveFromLocalDeleteList(const char* path) {
    std::erase_if(localDeleteList_,
                  [path](const SyncLocalDelete& item) { return std::strcmp(item.path.GetString(), path) == 0; });
}

void SyncJob::RunLocalDelete(int& errors) {
    std::stable_sort(
        localDeleteList_.begin(), localDeleteList_.end(), [](const SyncLocalDelete& x, const SyncLocalDelete& y) {
            if (x.isDirectory != y.isDirectory) return !x.isDirectory;
            // Files: shorter first; folders: deeper first, so each is empty when its turn comes.
            return x.isDirectory ? x.path.GetLength() > y.path.GetLength() : x.path.GetLength() < y.path.GetLength();
        });
    bool aborted = false;
    for (const SyncLocalDelete& item : localDeleteList_) {
        const char* path = item.path.GetString();
        aborted = aborted || Aborted();
        if (aborted) {
            db_.UpdateJobIdFiles(path);
            continue;
        }
        if (Tracing(4)) ExternDebugPrint("Sync: Local delete: %s", path);
        struct stat status {};
        const bool missing = FileSystemCalls::Current().Lstat(path, &status) != 0 && errno == ENOENT;
        if (!missing && !UnchangedSinceScan(item)) {
            if (Tracing(3)) ExternDebugPrint("Sync: Keeping local item changed since the scan: %s", path);
            db_.UpdateJobIdFiles(path);
            continue;
        }
        bool deleted = missing;
        bool holdsOthers = false;
        for (int failures = 0; !deleted && failures <= retryCount_ + 1; ++failures) {
            deleted = MoveToTrashOrDelete(path, item.isDirectory);
            // A folder still holding items the database does not know stays, and so does its row.
            holdsOthers = !deleted && item.isDirectory && (errno == ENOTEMPTY || errno == EEXIST);
            if (holdsOthers) break;
        }
        if (!deleted) {
            if (!holdsOthers) {
                ++errors;
                if (Tracing(2)) ExternDebugPrint("Sync: Failed to delete local file: %s", path);
            }
            db_.UpdateJobIdFiles(path);
            continue;
        }
        if (item.isDirectory)
            db_.DeleteDirectory(path);
        else
            db_.DeleteFile(path);
    }
}
