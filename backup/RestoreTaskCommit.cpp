// The commit of downloaded files: their data reach the disk, then each is
// renamed over its destination, then each folder is synced, and only then
// does an entry count.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "backup/RestoreTask.h"
#include "foundation/AtomicFile.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KCrashPoint.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/UniqueFd.h"

namespace {

// The data sync and the folder sync share this failure. The step text tells them apart in the
// message, because __LINE__ is the same for both callers.
KDException WriteFailure(const char* step, int error) {
    return CreateKDException(xFileWriteFailed, "Failed to write local restore file: %s %s (%d)", "xFileWriteFailed",
                             __FILE__, __LINE__, "", step, std::strerror(error), error);
}

// Keeps the final '/': "/home/a/b.txt" gives "/home/a/". Without any '/', rfind returns npos, npos
// + 1 wraps to 0 and the result is empty.
std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

}  // namespace

// Catches temporaries of entries that were abandoned, for example by an exception between download
// and rename. An empty name means the file was renamed or already dropped, so nothing is unlinked.
// The progress is not corrected here; DropFile does that.
RestoreTask::FinishedFile::~FinishedFile() {
    if (folder && !temporaryName.empty()) FileSystemCalls::Current().Unlinkat(folder.Get(), temporaryName.c_str(), 0);
}

// Works phase by phase over the whole batch, not entry by entry: the data must be on the disk
// before the first rename, and the renames must be done before the folder syncs so that one sync
// covers all of a folder's renames. Each phase leaves its result in the entry or its files for the
// next one.
void RestoreTask::CommitPending() {
    if (pending_.empty()) return;
    // Taken out first, so the member list and its byte count start again from empty even if a
    // phase throws. Temporaries not yet renamed are then removed along with the local vector.
    std::vector<PendingEntry> batch = std::move(pending_);
    pending_.clear();
    pendingBytes_ = 0;
    SyncData(batch);
    for (PendingEntry& pending : batch) pending.renamed = RenameIntoPlace(pending);
    SyncFolders(batch);
    for (PendingEntry& pending : batch) CompleteEntry(pending);
}

void RestoreTask::SyncData(std::vector<PendingEntry>& batch) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    std::vector<FinishedFile*> files;
    for (PendingEntry& pending : batch) {
        files.push_back(pending.file.get());
        if (pending.fork) files.push_back(pending.fork.get());
    }
    // A lone file syncs itself. Several share one sync of their file system:
    // it writes them out together, where an fsync each would wait for one
    // journal commit each.
    const bool alone = files.size() == 1;
    std::map<dev_t, int> synced;  // file system -> errno of its sync
    for (FinishedFile* file : files) {
        // Only the first temporary met on each file system is opened and synced; the others there
        // take over its result. Three files on one file system and one on another cost two Syncfs
        // calls, and a failure of the first marks three files.
        auto found = synced.find(file->device);
        if (found == synced.end()) {
            int error = 0;
            {
                // Never blocks on a FIFO put in the temporary's place.
                const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
                UniqueFd temporary(calls.Openat(file->folder.Get(), file->temporaryName.c_str(), flags, 0));
                // errno is read inside this block because closing the descriptor at its end may
                // overwrite it.
                if (!temporary || (alone ? calls.Fsync(temporary.Get()) : calls.Syncfs(temporary.Get())) != 0)
                    error = errno;
            }
            found = synced.emplace(file->device, error).first;
        }
        file->syncError = found->second;
    }
}

bool RestoreTask::RenameIntoPlace(PendingEntry& pending) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    _RestoreFileInfo& entry = *pending.entry;
    FinishedFile& file = *pending.file;
    const char* localPath = file.localPath.c_str();
    const bool isSync = entry.syncJob != nullptr;
    // The single way out for a failed entry: both temporaries and their progress go, the failure
    // is counted, and a sync run is told the file was skipped. It returns false so that callers
    // can return its result directly.
    const auto fail = [&](const KDException& failure) {
        DropFile(file);
        if (pending.fork) DropFile(*pending.fork);
        FailEntry(file.localPath, Write, entry.fileSize, failure);
        if (isSync) entry.syncJob->UpdateForSkippedFile(localPath);
        return false;
    };
    // Checked before anything touches the destination, so an unsynced download never causes the
    // old file to be moved aside.
    if (file.syncError != 0) return fail(WriteFailure("sync", file.syncError));
    // A file changed since the plan is the user's newer copy: it stays, the download goes.
    if (isSync && !entry.renameDestination && !entry.syncJob->MayReplace(localPath)) {
        return fail(CreateKDException(xOverwriteFailed, "The local file changed since the sync planned: %s",
                                      "xOverwriteFailed", __FILE__, __LINE__, "", localPath));
    }
    if (isSync && entry.renameDestination && !entry.syncJob->RenameDestination(localPath)) {
        return fail(CreateKDException(xFileRenameFailed, "The local file could not be moved aside: %s",
                                      "xFileRenameFailed", __FILE__, __LINE__, "", localPath));
    }
    CrashPoint("restore-before-rename");
    // One rename replaces the old file: no moment without one or the other.
    if (calls.Renameat(file.folder.Get(), file.temporaryName.c_str(), file.folder.Get(), file.name.c_str()) != 0) {
        return fail(KDException(xFileRenameFailed, __FILE__, __LINE__, "", "xFileRenameFailed", nullptr,
                                "An updated version of the file was downloaded but the existing copy on your local "
                                "drive could not be replaced."));
    }
    // The temporary's name no longer exists; clearing it keeps the destructor from unlinking
    // whatever might later take that name.
    file.temporaryName.clear();
    CrashPoint("restore-after-rename");
    if (!pending.fork) return true;
    FinishedFile& fork = *pending.fork;
    // The companion follows only once the main file is in place. Its failure does not undo that:
    // only its own temporary and bytes are dropped, and forkFailed tells CompleteEntry to count an
    // error.
    if (fork.syncError == 0 &&
        calls.Renameat(fork.folder.Get(), fork.temporaryName.c_str(), fork.folder.Get(), fork.name.c_str()) == 0) {
        fork.temporaryName.clear();
        return true;
    }
    ExternDebugPrint("%s\"%s\"", isSync ? "Sync: Could not sync " : "Restore: Failed to restore ",
                     fork.localPath.c_str());
    DropFile(fork);
    pending.forkFailed = true;
    return true;
}

void RestoreTask::SyncFolders(std::vector<PendingEntry>& batch) {
    std::map<std::string, int> synced;  // folder -> errno of its sync
    for (PendingEntry& pending : batch) {
        if (!pending.renamed) continue;
        const std::string folder = FolderOf(pending.file->localPath);
        // Keyed by the folder's path, so ten files renamed in one folder cost one sync, and if it
        // fails all ten entries get the same folderError.
        auto found = synced.find(folder);
        if (found == synced.end()) {
            const AtomicFile::Result result = AtomicFile::SyncFolderAt(pending.file->folder.Get());
            found = synced.emplace(folder, result.Succeeded() ? 0 : result.error).first;
        }
        pending.folderError = found->second;
    }
}

void RestoreTask::CompleteEntry(PendingEntry& pending) {
    if (!pending.renamed) return;
    _RestoreFileInfo& entry = *pending.entry;
    const std::string& destination = pending.file->localPath;
    if (pending.folderError != 0) {
        // In place, but its rename may not survive a crash: a sync run keeps the old row.
        FailEntry(destination, Write, entry.fileSize, WriteFailure("folder sync", pending.folderError));
        if (entry.syncJob != nullptr) entry.syncJob->UpdateForSkippedFile(destination.c_str());
        return;
    }
    if (entry.syncJob != nullptr) entry.syncJob->ClearFileInProgress(destination.c_str());
    count_ += 1;
    // The main file is in place and already counted, so such an entry raises both count_ and
    // errors_. It returns before the database call, so no row claims that the entry is complete.
    if (pending.forkFailed) {
        errors_ += 1;
        return;
    }
    if (entry.syncJob == nullptr) return;
    try {
        entry.syncJob->SaveToSyncDatabase(destination.c_str(), pending.source.c_str(), entry.lastModified,
                                          entry.fileSize);
    } catch (const KDException& e) {
        // The file stays restored and counted; only the missing record is an error, and the
        // remaining entries are still completed.
        errors_ += 1;
        if (kelvorDebugLevel > 1) ExternDebugPrintExceptionText(etError, e, "Error");
    }
}

void RestoreTask::DropFile(FinishedFile& file) {
    if (!file.temporaryName.empty())
        FileSystemCalls::Current().Unlinkat(file.folder.Get(), file.temporaryName.c_str(), 0);
    file.temporaryName.clear();
    // Takes back exactly what the download added: with 10000 bytes done and 4096 counted, 5904
    // remain. Zeroing counted and clearing the name make a second call harmless.
    bytesDone_ -= file.counted;
    if (syncOperation_ != nullptr) syncOperation_->downloadSize -= file.counted;
    file.counted = 0;
}
