// Remote deletes of a sync run: only what the listing showed, each after a
// fresh look at the disk's entry, folders only once empty.
#include <algorithm>
#include <memory>

#include "backup/SyncJob.h"
#include "backup/SyncUtil.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

namespace {

// Carries out the remote deletes that planning collected and keeps the database in step.
// RunRemoteDelete orders the list, asks RemoteStateOf for each item's present state right before
// deleting, and uses LocalPathOfRemote to find the row, since rows are keyed by local path. A row
// is removed only when the remote item is gone; an item that stays has its row's job id updated
// instead.
bool Tracing(int above) { return kelvorDebugLevel.load() > above; }

}  // namespace

// Swaps the base by length alone: with bases "/r" and "/s", "/r/a/f" becomes "/s/a/f". The path
// must therefore be remoteBase_ or lie below it.
CStr SyncJob::LocalPathOfRemote(const CStr& remotePath) const {
    return localBase_ + (remotePath.GetString() + remoteBase_.GetLength());
}

// Returns 0 when the item is gone, 1 when it may be deleted and -1 when it must stay. Another
// kind, time or size gives -1, and so does a folder that still has content.
int SyncJob::RemoteStateOf(const SyncRemoteDelete& item) {
    const std::unique_ptr<DirectoryEntry> entry(disk_->GetDirectoryEntry(item.path.GetString()));
    if (!entry) return 0;
    if (entry->isDirectory != item.isDirectory) return -1;
    if (!item.isDirectory) return entry->modifiedTime == item.modifiedTime && entry->size == item.size ? 1 : -1;
    bool found = false;
    // Read straight from the disk and not through GetRemoteDirectory, so a name that the filter
    // would drop still counts as content.
    const Listing listing(disk_->GetDirectoryListing(item.path.GetString(), &found), DeleteDirectoryList);
    return listing->Count() == 0 ? 1 : -1;
}

void SyncJob::RunRemoteDelete(int& errors) {
    // Files go first, then folders by falling path length. A child's path is longer than its
    // parent's, so "/r/a/b" is tried before "/r/a" and can leave it empty.
    std::stable_sort(remoteDeleteList_.begin(), remoteDeleteList_.end(),
                     [](const SyncRemoteDelete& x, const SyncRemoteDelete& y) {
                         if (x.isDirectory != y.isDirectory) return !x.isDirectory;
                         return x.isDirectory && x.path.GetLength() > y.path.GetLength();
                     });
    for (const SyncRemoteDelete& item : remoteDeleteList_) {
        // Items not yet reached keep both their remote copy and their row as they are.
        if (Aborted()) return;
        const char* path = item.path.GetString();
        const CStr local = LocalPathOfRemote(item.path);
        if (Tracing(4)) ExternDebugPrint("Sync: Start Delete of: %s", path);
        bool deleted = false;
        bool kept = false;
        // The state is read anew on each attempt. With retryCount_ at 2, failures 0 to 2 lead to
        // another try and the fourth failure gives up.
        for (int failures = 0; !deleted && !kept; ++failures) {
            try {
                const int state = RemoteStateOf(item);
                if (state < 0) {
                    if (Tracing(3)) ExternDebugPrint("Sync: Keeping remote item changed since the listing: %s", path);
                    kept = true;
                    break;
                }
                if (state > 0) disk_->Delete(path, 0, nullptr);
                // Also runs when the file was already gone. If deleting the fork fails, the next
                // attempt finds state 0, skips the file and goes on with the fork.
                if (!item.isDirectory) {
                    const CStr fork = SyncUtil::PathToResourceForkPath(path, '/');
                    if (disk_->PathExists(fork.GetString())) disk_->Delete(fork.GetString(), 0, nullptr);
                }
                deleted = true;
            } catch (KDException& e) {
                // Something that cannot be found needs no deleting, so this counts as success and
                // the row goes too.
                if (e.code == xFileNotFound || e.code == xInvalidDirectory || e.HasNestedException(xFileNotFound) ||
                    e.HasNestedException(xInvalidDirectory)) {
                    deleted = true;
                } else if (e.code == xOperationAborted || e.HasNestedException(xOperationAborted) ||
                           failures > retryCount_) {
                    // Only real failures and aborts count as errors; an item kept because it
                    // changed does not.
                    ++errors;
                    if (Tracing(2)) ExternDebugPrintException(etError, e, "Sync: Failed to delete file: %s", path);
                    kept = true;
                }
            }
        }
        if (kept) {
            db_.UpdateJobIdFiles(local.GetString());
        } else if (item.isDirectory) {
            db_.DeleteDirectory(local.GetString());
        } else {
            db_.DeleteFile(local.GetString());
        }
    }
}
