/*
 * Restores entries of a backup vault, single files and whole folder trees, to the local disk. A
 * list entry is resolved to a file or a folder walk, and each stored entry then goes one of two
 * ways: plain files are downloaded and pinned on the worker, written by writer threads and renamed
 * into place by a commit thread, while the other kinds and very big files are restored whole in a
 * finish step. Finish steps are relied on to run in the order they were submitted, which keeps
 * counters, log lines and folder times in walk order. During a walk, ReadAhead reads folders and
 * block lists in advance and asks for their chunks, sharing its plans with the restore through
 * planned_. Chunks stay pinned until their file is written, and folder attributes wait until the
 * subtree below is done.
 */
#include "blockbackup/BlockRestoreRun.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>

#include "backup/FileSnapshotManager.h"
#include "backup/RestoreFileList.h"
#include "blockbackup/ActiveFile.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/BlockRecordCodec.h"
#include "blockbackup/ChunkManager.h"
#include "blockbackup/DecodeAhead.h"
#include "blockbackup/RestoreCursor.h"
#include "blockbackup/RestoreFolder.h"
#include "blockbackup/RestoreStreamSource.h"
#include "blockbackup/StreamedChunks.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "diskcore/KelvorLogger.h"
#include "foundation/KCrashPoint.h"
#include "foundation/KDebugLog.h"
#include "foundation/KScopeGuard.h"
#include "foundation/UniqueFd.h"
#include "network/BackupUtil.h"

// A folder whose attributes are held back: creating or renaming entries inside a folder changes
// its modification time, so attributes set at once would be lost again as its content arrives.
struct BlockRestoreRun::PendingTimes {
    std::shared_ptr<RestoreFolder> parent;  // holds the folder
    CStr name;                              // the folder's name in parent
    CStr kvMetadata;                        // its stored attributes
};

namespace {

// The separator of a stored path: '\' for a path in that style only.
char SeparatorOf(const char* path) { return strchr(path, '\\') && !strchr(path, '/') ? '\\' : '/'; }

// path without one trailing separator.
CStr WithoutTrailing(const char* path, char separator) {
    CStr text(path);
    // The length test keeps the root: "/home/a/" becomes "/home/a", while "/" stays "/".
    if (text.GetLength() > 1 && text.GetLastChar() == separator) text.TruncateAt(text.GetLength() - 1);
    return text;
}

// Splits at the last separator: parent (empty for a top-level name) and name.
void SplitLast(const CStr& path, char separator, CStr& parent, CStr& name) {
    // "/home/a" gives the parent "/home" and the name "a", and "/a" gives an empty parent. The
    // separator belongs to neither part, so callers that need a folder prefix append it again.
    const char* last = strrchr(path.GetString(), separator);
    if (!last) {
        parent.Empty();
        name = path;
        return;
    }
    parent.Empty();
    parent.CoreAddChars(path.GetString(), static_cast<unsigned>(last - path.GetString()));
    name = CStr(last + 1);
}

// The stored entry's kind for the snapshot layer: a link is a link even when
// a foreign vault also marked it a folder.
BackupFileType KindOf(int32_t type) {
    // The order of the tests decides when several bits are set: link, then special file, then
    // folder. With none of these bits the entry is a regular file.
    if (type & bftSymbolicLink) return bftSymbolicLink;
    if (type & bftSpecialFile) return bftSpecialFile;
    if (type & bftDirectory) return bftDirectory;
    return bftFile;
}

// Used for device numbers and for file ids on a device alike; 0 and -1 both stand for "not known".
bool ValidDevice(int64_t id) { return id != 0 && id != -1; }

// A missing entry is printed, never counted (147 with the vault's text).
void PrintMissing(const char* reason, const CStr& text) {
    if (kelvorDebugLevel.load() <= 2) return;
    // Thrown only to build the exception the print call takes; it is caught at once and does not
    // reach the caller.
    try {
        KD_THROW(xMissingRestoreFile, "%s", reason);
    } catch (const KDException& e) {
        ExternDebugPrintExceptionText(etError, e, text.GetString());
    }
}

// The entry may share its inode with another entry of the run.
bool MayBeHardLinked(const ActiveFile& file) {
    // Without both ids an entry cannot be matched to another one. Folders are left out because
    // their link count does not mean that they share data with another entry.
    if (!ValidDevice(file.deviceId) || !ValidDevice(file.deviceFileId) || KindOf(file.type) == bftDirectory)
        return false;
    // A missing "nlinks" or the value 1 means a file of its own; 2 or more sends the entry to the
    // worker's path, where the restore log is read and written in entry order.
    const char* links = file.kvMetadata.GetKV("nlinks");
    return links && strtoll(links, nullptr, 10) > 1;
}

CStr BucketNameOf(KelvorDiskBase* disk) {
    const BucketConfig* bucket = disk ? disk->GetRunningConfiguration() : nullptr;
    return bucket ? bucket->bucketName.Get() : CStr();
}

}  // namespace

// One file on its way through the threads. QueueFileData fills it on the worker, WriteFile adds
// excess, temporary and commit, the commit's callback sets end, and FinishFile reads the result.
// No lock guards the fields: a stage may touch them only after the one before has handed the job
// on.
struct BlockRestoreRun::FileJob {
    std::shared_ptr<RestoreFolder> folder;
    CStr localName;
    CStr target;                                     // for messages and log lines
    std::unique_ptr<FileReassemblyList> blocks;      // the stream's blocks, their chunks pinned
    bool pinned = false;                             // its chunks are pinned (the worker's)
    int64_t start = 0;                               // wall time the entry began
    int64_t excess = 0;                              // stored bytes past the stream (the writer's)
    bool logged = false;                             // a failure gets an operation line
    // Such a failure is counted but gets no operation line, as in RestoreOneFileNow, where the
    // same refusal comes before RestoreData and its logging.
    bool refused = false;                            // the writer found a folder at the target
    CStr temporary;                                  // written, handed to the commits (the writer's)
    // While it is -1, LogWrite takes the current time as the end.
    int64_t end = -1;                                // wall time it was in place (the commit thread's)
    std::shared_ptr<RestoreCommits::Ticket> commit;  // its place among the commits; null before
};

// Keeps references to op, db and chunks, which must outlive the run. With a writerThreads of 0 no
// file is queued for a writer, and RestoreOneFile sends every entry through RestoreOneFileNow.
BlockRestoreRun::BlockRestoreRun(BackupOperationRestore& op, BackupDB& db, ChunkManager& chunks, KelvorDiskBase* disk,
                                 int logId, std::shared_ptr<KDClock> clock, int writerThreads,
                                 RestoreChunkLimits limits)
    : op_(op),
      db_(db),
      chunks_(chunks),
      disk_(disk),
      logId_(logId),
      clock_(std::move(clock)),
      useWriters_(writerThreads > 0),
      limits_(limits),
      commits_([&op] { return op.IsCancelled(); }),
      writers_(writerThreads) {
    op.SetChunkManager(&chunks);
    if (op.Files()) options_ = static_cast<unsigned>(op.Files()->restoreOptions);
    // Read once for the whole run; RestoreListEntry turns away an entry whose backup id is not in
    // this set.
    const std::unique_ptr<BackupInfoList> complete = db_.GetBackupList();
    for (const BackupInfo* run : complete->Walk()) runs_.insert(run->backupID);
}

// Defaulted here, where the nested structs FileJob and PendingTimes are complete types.
BlockRestoreRun::~BlockRestoreRun() = default;

// Restores one entry of the list and returns only after its queued work is finished, so that the
// counters are final for the caller.
void BlockRestoreRun::RestoreEntry(const _RestoreFileInfo& entry, bool overwrite) {
    try {
        RestoreListEntry(entry, overwrite);
        writers_.Drain();
    } catch (...) {
        // The entries before the failure are counted as they would be
        // without writers; none is left writing.
        writers_.DrainQuietly();
        throw;
    }
}

// Splits a list entry into the lookups it needs. An entry that is not a folder is one lookup; a
// folder is restored as an entry of its parent first and then walked, with its own attributes
// applied last.
void BlockRestoreRun::RestoreListEntry(const _RestoreFileInfo& entry, bool overwrite) {
    // For this restore lastModified carries the id of the backup run to restore from, not a time.
    const int backupId = static_cast<int>(entry.lastModified);
    // "As of" a run that never completed would mix in whatever came after it.
    if (runs_.count(backupId) == 0) {
        PrintMissing(CStr::FormatStatic("Backup %d to restore from not found in Backup Vault", backupId),
                     CStr::FormatStatic("Restore: Failed to restore file: %s%s", entry.remoteDir, entry.remoteName));
        return;
    }
    if (!entry.isDir) {
        RestoreOneFileByPath(backupId, entry.remoteDir, entry.remoteName, entry.localDir, entry.localName, overwrite,
                             true, nullptr);
        return;
    }
    const char remoteSeparator = SeparatorOf(entry.remoteDir);
    const CStr remote = WithoutTrailing(entry.remoteDir, remoteSeparator);
    const CStr local = WithoutTrailing(entry.localDir, '/');
    // For "/home/docs/" restored to "/tmp/out/" the parents become "/home/" and "/tmp/", the names
    // "docs" and "out": the form in which RestoreOneFileByPath expects a folder and a name.
    CStr remoteParent, remoteName, localParent, localName;
    SplitLast(remote, remoteSeparator, remoteParent, remoteName);
    SplitLast(local, '/', localParent, localName);
    remoteParent += CStr::FormatStatic("%c", remoteSeparator);
    localParent += "/";
    auto times = std::make_shared<TimesList>();
    // Not reported when missing: the folder may have no entry of its own, and the walk that
    // follows reports a folder the vault does not know.
    RestoreOneFileByPath(backupId, remoteParent, remoteName, localParent, localName, overwrite, false, times);
    RestoreOneDirectoryByPath(backupId, remote, local, overwrite, true);
    // The folder's own entry is restored in a finish step, which is also what fills times. Before
    // the drain the list may still be empty and files below may still be on their way.
    writers_.Drain();
    ApplyFolderTimes(*times);
}

// Restores one entry found by its stored folder and name. One that is not in the vault is at most
// printed and does not raise the error count.
void BlockRestoreRun::RestoreOneFileByPath(int backupId, const char* remoteDir, const char* remoteName,
                                           const char* localDir, const char* localName, bool overwrite,
                                           bool reportMissing, const std::shared_ptr<TimesList>& times) {
    // Shared because the steps queued for this entry refer to it after this method has returned.
    auto file = std::make_shared<ActiveFile>();
    if (!db_.GetFileInfoForPathAndFile(backupId, remoteDir, remoteName, *file)) {
        if (reportMissing)
            PrintMissing("File to restore not found in Backup Vault",
                         CStr::FormatStatic("Restore: Failed to restore file: %s%c%s", remoteDir,
                                            SeparatorOf(remoteDir), remoteName));
        return;
    }
    std::shared_ptr<RestoreFolder> folder;
    try {
        folder = std::make_shared<RestoreFolder>(RestoreFolder::OpenTarget(localDir));
    } catch (const KDException& e) {
        if (e.HasNestedException(xOperationAborted)) throw;
        // Finishes the entries queued before, so that this failure is counted after them.
        writers_.Drain();
        FailEntry(e, CStr::FormatStatic("%s%s", localDir, localName));
        return;
    }
    // The context is copied into the queued steps and owns the entry there; the steps themselves
    // hold a plain reference to it.
    RestoreOneFile(backupId, *file, folder, localName, overwrite, EntryContext{file, times});
}

// Finds the stored folder, opens the destination and starts the walk at depth 0. A destination
// that cannot be opened counts as one failure for the whole tree.
void BlockRestoreRun::RestoreOneDirectoryByPath(int backupId, const char* remotePath, const char* localPath,
                                                bool overwrite, bool reportMissing) {
    const char separator = SeparatorOf(remotePath);
    const CStr remote = WithoutTrailing(remotePath, separator);
    const int64_t directoryId = db_.GetDirectoryID(remote, false);
    if (directoryId < 0) {
        if (reportMissing)
            PrintMissing("Folder to restore not found in Backup Vault",
                         CStr::FormatStatic("Restore: Failed to restore folder: %s", remotePath));
        return;
    }
    // The destination's last name is opened like a stored one: a link there
    // is never followed.
    const CStr local = WithoutTrailing(localPath, '/');
    CStr localParent, localName;
    SplitLast(local, '/', localParent, localName);
    localParent += "/";
    std::shared_ptr<RestoreFolder> base;
    try {
        base = std::make_shared<RestoreFolder>(RestoreFolder::OpenTarget(localParent).Child(localName));
    } catch (const KDException& e) {
        if (e.HasNestedException(xOperationAborted)) throw;
        writers_.Drain();
        FailEntry(e, local);
        return;
    }
    // Lives exactly as long as the walk: its destructor withdraws plans and wanted chunks, also
    // when the walk ends with an exception.
    ReadAhead ahead(*this, backupId, overwrite);
    RestoreOneDirectory(backupId, directoryId, remote, base, remote, 0, overwrite, ahead);
}

// Goes down from base one name at a time: "a/b" opens the child "a" and then its child "b". An
// empty relative path returns base itself.
std::shared_ptr<RestoreFolder> BlockRestoreRun::OpenBelow(const std::shared_ptr<RestoreFolder>& base,
                                                          const CStr& relative, char separator) {
    std::shared_ptr<RestoreFolder> folder = base;
    const char* at = relative.GetString();
    while (*at) {
        const char* end = strchr(at, separator);
        CStr name;
        name.CoreAddChars(at, end ? static_cast<unsigned>(end - at) : static_cast<unsigned>(strlen(at)));
        folder = std::make_shared<RestoreFolder>(folder->Child(name));
        if (!end) break;
        at = end + 1;
        // Without this test "a/" would end the loop as if it were "a", and a malformed stored path
        // would pass unnoticed.
        if (*at == 0) KD_THROW(xInvalidDirectory, "Stored folder path ends in a separator: %s", relative.GetString());
    }
    return folder;
}

// Restores one folder's entries, then its subfolders depth first, then the attributes of the
// folders among its entries. ReadAhead follows the same order, so a change of the order here would
// make its folders miss.
void BlockRestoreRun::RestoreOneDirectory(int backupId, int64_t directoryId, const CStr& baseRemotePath,
                                          const std::shared_ptr<RestoreFolder>& base, const CStr& currentRemotePath,
                                          int depth, bool overwrite, ReadAhead& ahead) {
    if (op_.IsCancelled()) KD_THROW_MSG(xOperationAborted, "Operation aborted");
    // A folder at exactly kMaxDepth is still restored. One level deeper the exception leaves the
    // whole walk, not just that folder.
    if (depth > kMaxDepth)
        KD_THROW(xInvalidDirectory, "Exceeding maximum nested directories during restore: %s",
                 currentRemotePath.GetString());
    const char separator = SeparatorOf(baseRemotePath);
    const std::shared_ptr<WalkFolder> walked = ahead.Take(directoryId, currentRemotePath, depth);
    std::shared_ptr<RestoreFolder> folder;
    std::optional<KDException> unusable;  // why the folder cannot be written
    // A folder without entries needs no handle here, because OpenBelow starts from base for each
    // folder and does not depend on the parent having been opened.
    if (!walked->entries.empty()) {
        try {
            // A stored path must lie below the restored folder, one plain name
            // at a time.
            const size_t baseLength = baseRemotePath.GetLength();
            const char* path = currentRemotePath.GetString();
            // The character after the prefix decides: below "/home/a" the path "/home/a/b" passes
            // and "/home/ab" does not. A base that ends in a separator, such as "/", has already
            // matched that character in the prefix.
            const bool below =
                strncmp(path, baseRemotePath.GetString(), baseLength) == 0 &&
                (path[baseLength] == 0 || path[baseLength] == separator || baseRemotePath.GetLastChar() == separator);
            if (!below)
                KD_THROW(xInvalidDirectory, "Stored folder %s is not below the restored folder %s", path,
                         baseRemotePath.GetString());
            const char* rest = path + baseLength;
            if (*rest == separator) ++rest;
            // Makes room before the next folder is opened, so that the limit is met first.
            HoldFewerFolders();
            folder = OpenBelow(base, CStr(rest), separator);
            // Kept as a weak pointer: the list counts the folders still alive and does not keep
            // them alive.
            heldFolders_.push_back(folder);
        } catch (const KDException& e) {
            // A cancel ends the run; any other failure is kept and charged to each entry of this
            // folder, while the subfolders are still tried.
            if (e.HasNestedException(xOperationAborted)) throw;
            unusable = e;
        }
    }
    auto times = std::make_shared<TimesList>();
    // Owning walked keeps the entries alive for the queued steps, since walked->entries holds
    // plain pointers into its file list.
    const EntryContext context{walked, times};
    {
        for (size_t i = 0; i < walked->entries.size(); ++i) {
            ActiveFile* file = walked->entries[i];
            if (unusable) {
                const CStr target =
                    CStr::FormatStatic("%s%c%s", currentRemotePath.GetString(), separator, file->fileName.GetString());
                // Submitted without a writer's part rather than counted at once, so that the
                // failure takes its place behind the entries queued before it. The exception is
                // copied because unusable ends with this call.
                writers_.Submit(
                    nullptr, [this, failure = *unusable, target](std::exception_ptr) { FailEntry(failure, target); });
                continue;
            }
            // Comes before the entry is restored, so that its chunks and those of the files after
            // it are asked for before the worker waits for the first one.
            ahead.PlanUpTo(walked, i, *folder);
            RestoreOneFile(backupId, *file, folder, file->fileName, overwrite, context);
        }
    }
    // Subfolders come before the folder times below, because times holds the attributes of these
    // very folders, and filling them afterwards would change their modification times again.
    for (const auto& [id, path] : walked->subfolders)
        RestoreOneDirectory(backupId, id, baseRemotePath, base, path, depth + 1, overwrite, ahead);
    // In its turn: after every entry of the subtree is written.
    writers_.Submit(nullptr, [this, times](std::exception_ptr) { ApplyFolderTimes(*times); });
}

// Limits how many restored folders are alive at once. Queued jobs hold their folder, so finishing
// jobs is what lets one go.
void BlockRestoreRun::HoldFewerFolders() {
    const auto forget = [this] {
        heldFolders_.erase(std::remove_if(heldFolders_.begin(), heldFolders_.end(),
                                          [](const std::weak_ptr<RestoreFolder>& held) { return held.expired(); }),
                           heldFolders_.end());
    };
    forget();
    // Also stops when nothing is outstanding: what is alive then is held by something other than a
    // job, and waiting would not free it.
    while (heldFolders_.size() >= kHeldFolders && writers_.Outstanding() > 0) {
        writers_.FinishOne();
        forget();
    }
}

// Runs once all entries below the listed folders are written. Each folder is reached through its
// parent's handle and its name.
void BlockRestoreRun::ApplyFolderTimes(TimesList& pending) {
    for (PendingTimes& folder : pending) {
        StoredAttributes attributes(folder.kvMetadata);
        FileSnapshotManager::RestoreAttributesToFinalFile(folder.parent->HandlePath(folder.name), &attributes);
    }
    // Also releases the parents, which the list would otherwise keep alive and counted in
    // heldFolders_.
    pending.clear();
}

// Chooses the way of one entry. A regular file that cannot share its inode goes to a writer; the
// rest is restored whole in a finish step.
void BlockRestoreRun::RestoreOneFile(int backupId, ActiveFile& file, const std::shared_ptr<RestoreFolder>& folder,
                                     const char* localName, bool overwrite, const EntryContext& context) {
    if (op_.IsCancelled()) KD_THROW_MSG(xOperationAborted, "Operation aborted");
    // QueueFileData returns false for a file to be written as its chunks come, which then falls
    // through to the step below. Files with possible hard links stay out because a later one needs
    // the restore log entry of an earlier one.
    if (useWriters_ && KindOf(file.type) == bftFile && !MayBeHardLinked(file) &&
        QueueFileData(file, folder, CStr(localName), overwrite, context))
        return;
    // Queued even though no writer takes part, so that the entry runs and is counted in its turn.
    // The name is copied because the caller's text may be gone by then.
    writers_.Submit(nullptr,
                    [this, backupId, &file, folder, name = CStr(localName), overwrite, context](std::exception_ptr) {
                        RestoreOneFileNow(backupId, file, folder, name, overwrite, context.times.get());
                    });
}

// Restores one entry from start to end on the worker: hard link if possible, else the data. A
// failure other than a cancel is counted here and the run goes on.
void BlockRestoreRun::RestoreOneFileNow(int backupId, ActiveFile& file, const std::shared_ptr<RestoreFolder>& folder,
                                        const char* localName, bool overwrite, TimesList* times) {
    // Asked again because the step may have waited behind many others since RestoreOneFile looked.
    if (op_.IsCancelled()) KD_THROW_MSG(xOperationAborted, "Operation aborted");
    const CStr target = CStr::FormatStatic("%s%s", folder->Path().GetString(), localName);
    // Filled by RestoreData through a reference. The guard below sees the name it holds at the
    // end: empty once the entry is in place, otherwise the leftover to remove.
    CStr temporary;
    // Also on a cancel: nothing is left under a temporary name (emptied once renamed).
    KScopeGuard removeTemporary([&] {
        if (temporary.NotEmpty()) folder->Remove(temporary);
    });
    try {
        if (!RestoreFolder::IsPlainName(localName))
            KD_THROW(xInvalidFilename, "Stored name is not a plain name: %s", target.GetString());
        struct stat existing {};
        const bool exists = folder->EntryExists(localName, existing);
        if (exists && !overwrite) {
            if (kelvorDebugLevel.load() >= 4)
                ExternDebugPrint("Skipping restore of existing file: %s", target.GetString());
            return;
        }
        // A folder is never replaced by another kind of entry: refused before
        // anything of the entry is written.
        if (exists && S_ISDIR(existing.st_mode) && KindOf(file.type) != bftDirectory)
            KD_THROW(xOverwriteFailed, "A folder stands where the entry is restored: %s", target.GetString());
        // A false result means that no link was made, either because this is the first entry of
        // its inode or because linking failed; the data is then written as for a plain file.
        if (MayBeHardLinked(file) && RestoreHardLink(backupId, file, *folder, localName, target)) return;
        RestoreData(file, folder, localName, target, temporary, times);
        // Added only after the data is in place, since a later entry with the same ids links to
        // the path recorded here.
        if (MayBeHardLinked(file))
            db_.AddRestoreLogEntry(backupId, file.deviceId, file.deviceFileId, file.addedInBackup, file.directoryId,
                                   file.fileName, target);
    } catch (const KDException& e) {
        // A failed rename keeps the restored data under the name its message gives.
        if (e.HasNestedException(xOverwriteFailed)) removeTemporary.Dismiss();
        if (e.HasNestedException(xOperationAborted)) throw;
        FailEntry(e, target);
    }
}

// Tries to make the entry a link to one this run has already restored. Returns false when there is
// none or the link fails, and nothing is counted as an error then.
bool BlockRestoreRun::RestoreHardLink(int backupId, ActiveFile& file, const RestoreFolder& folder,
                                      const char* localName, const CStr& target) {
    const CStr earlier = db_.GetRestorePathFromLog(backupId, file.deviceId, file.deviceFileId, file.addedInBackup,
                                                   file.directoryId, file.fileName);
    if (earlier.IsEmpty()) return false;
    if (kelvorDebugLevel.load() >= 4)
        ExternDebugPrint("Hardlink Restoring to Path=%s, PrevPath=%s", target.GetString(), earlier.GetString());
    const auto start = static_cast<int64_t>(clock_->WallTime());
    // Linked under a fresh name, then renamed over the target: the target is
    // never removed before its replacement exists.
    const CStr temporary = folder.FreeTemporaryName(localName);
    // Holds the errno of the first step that failed; each later step runs only while it is 0.
    int error = temporary.IsEmpty() ? errno : 0;
    if (error == 0 && folder.LinkFrom(earlier, temporary) != 0) error = errno;
    if (error == 0 && folder.Rename(temporary, localName) != 0) {
        // Saved before Remove, which may change errno.
        error = errno;
        folder.Remove(temporary);
    }
    // No attributes are set: they belong to the inode, which the earlier entry has already been
    // given.
    if (error == 0) {
        LogWrite(target, file.size - file.dataOffset, start, nullptr);
        return true;
    }
    // The failed attempt gets its own operation line; the normal restore that follows adds another
    // for the same target.
    try {
        KD_THROW(xCreateHardlinkFailed, "%s (%d)", strerror(error), error);
    } catch (const KDException& e) {
        LogWrite(target, file.size - file.dataOffset, start, &e);
    }
    if (kelvorDebugLevel.load() >= 3)
        ExternDebugPrint("Unable to restore hardlink for %s (restoring as normal file)", target.GetString());
    return false;
}

// Writes one entry's data and puts it in place. Files, links and special files are made under a
// temporary name and renamed; a folder is restored in place through its own handle.
void BlockRestoreRun::RestoreData(ActiveFile& file, const std::shared_ptr<RestoreFolder>& folder, const char* localName,
                                  const CStr& target, CStr& temporary, TimesList* times) {
    const BackupFileType kind = KindOf(file.type);
    std::shared_ptr<RestoreFolder> itself;  // a folder entry: the folder, never a link
    UniqueFd written;                       // a file's temporary, kept open to sync it
    CStr path;
    if (kind == bftDirectory) {
        itself = std::make_shared<RestoreFolder>(folder->Child(localName));
        path = itself->HandlePath();
    } else {
        // A regular file is created here and its descriptor kept for the sync. For a link or
        // special file only an unused name is found, because RestoreFile has to create the object
        // itself.
        temporary =
            kind == bftFile ? folder->CreateTemporaryFile(localName, &written) : folder->FreeTemporaryName(localName);
        if (temporary.IsEmpty()) {
            const int error = errno;
            KD_THROW(xFileOpenFailed, "Failed to write file during restoration: %s.  Error = %s (%d)",
                     target.GetString(), strerror(error), error);
        }
        path = folder->HandlePath(temporary);
    }
    const auto start = static_cast<int64_t>(clock_->WallTime());
    try {
        // Every chunk of the entry is local before a byte is written. The
        // download counter also holds what was fetched ahead for later
        // entries: over the run every byte is counted once.
        std::unique_ptr<FileReassemblyList> blocks = TakePlanned(file.fileId);
        // Null when the list was not read ahead, or when QueueFileData took it and then left this
        // file to the worker; it is then read from the database.
        if (!blocks) {
            blocks = std::make_unique<FileReassemblyList>();
            db_.GetReassemblyInfoForFileID(file.fileId, *blocks);
        }
        // A file too big to hold whole in the cache is written as its chunks
        // come, decoded ahead on a few threads.
        std::unique_ptr<StreamedChunks> streamed;
        std::unique_ptr<BlockRecordCodec> codec;
        if (kind == bftFile && Streams(*blocks)) {
            // PlannedChunks tells it which chunks the files planned after this one also use.
            streamed = std::make_unique<StreamedChunks>(chunks_, *blocks, limits_.ahead, PlannedChunks());
            codec = TakeCodec();
        } else {
            // All chunks are asked for before the first wait, so that fetching does not have to go
            // one at a time with the waits below.
            WantChunksOf(*blocks);
            for (const FileReassemblyInfo* block : blocks->Walk()) chunks_.EnsureDownloadedChunk(block->chunkID);
            CountDownloads(file);
        }
        if (kelvorDebugLevel.load() >= 4)
            ExternDebugPrint("Restoring to Path=%s, Filename=%s", folder->Path().GetString(), localName);
        const int64_t excess = RestoreFileFromChunks(file, path, *blocks, kind, codec.get(), streamed.get());
        // Reached only on success; after an exception the codec is destroyed with its pointer
        // instead of going back to the pool.
        if (codec) GiveCodec(std::move(codec));
        // A streamed file fetches its chunks while it is written, so its download count is
        // complete only now.
        if (streamed) CountDownloads(file);
        // Cleaned only after the data is written, because these chunks are not pinned on this path
        // and an earlier cleaning could drop some still to be read.
        chunks_.CleanOldestChunks();
        if (temporary.NotEmpty()) {
            // A file's data durable before it replaces the target, and the
            // rename durable. A link or special file holds no data that a
            // crash could leave short: it is only renamed.
            CrashPoint("blockrestore.before-rename");
            AtomicFile::Result result;
            if (kind == bftFile) {
                result = folder->Commit(temporary, localName, written.Get());
            } else if (folder->Rename(temporary, localName) != 0) {
                result.failedStep = AtomicFile::kRename;
                result.error = errno;
            }
            written.Reset();
            // The temporary name no longer exists at this step, so the guard in RestoreOneFileNow
            // must find nothing to remove. For a failed rename the name stays set, because the
            // message has to give it.
            if (result.failedStep == AtomicFile::kSyncDirectory) temporary.Empty();  // renamed already
            if (!result.Succeeded()) ThrowCommitFailure(result.failedStep, result.error, *folder, temporary, target);
            CrashPoint("blockrestore.renamed");
        }
        temporary.Empty();
        RestoreStreamSource source(op_, file);
        // With a list the folder's attributes wait for its content. Without one, as for an entry
        // restored alone, they are set at once.
        if (kind == bftDirectory && times)
            times->push_back(PendingTimes{folder, CStr(localName), file.kvMetadata});
        else
            FileSnapshotManager::RestoreAttributesToFinalFile(folder->HandlePath(localName), &source);
        ++op_.itemsRestored;
        op_.totalRestoreSize += file.size;
        LogWrite(target, file.size - file.dataOffset, start, nullptr);
        if (excess > 0) {
            // Restored from the bytes that fit, but the database disagrees
            // with itself: never reported as a clean restore.
            ++op_.errorCount;
            if (kelvorDebugLevel.load() > 2)
                ExternDebugPrint("Restore: stored blocks of %s hold %ld bytes more than its stream", target.GetString(),
                                 excess);
        }
    } catch (const KDException& e) {
        // Logged here, counted by the caller: RestoreOneFileNow catches the rethrown exception and
        // calls FailEntry. A cancel gets neither.
        if (!e.HasNestedException(xOperationAborted)) LogWrite(target, file.size - file.dataOffset, start, &e);
        throw;
    }
}

// The worker's part of a file a writer will write: checks, block list, download and pins. Returns
// true when the entry is dealt with, which includes a skipped one and a failure queued to be
// counted, and false when the caller must restore it on the worker.
bool BlockRestoreRun::QueueFileData(ActiveFile& file, const std::shared_ptr<RestoreFolder>& folder,
                                    const CStr& localName, bool overwrite, const EntryContext& context) {
    auto job = std::make_shared<FileJob>();
    job->folder = folder;
    job->localName = localName;
    job->target = CStr::FormatStatic("%s%s", folder->Path().GetString(), localName.GetString());
    std::exception_ptr early;  // a failure before the writer's part, counted in its turn
    try {
        if (!RestoreFolder::IsPlainName(localName))
            KD_THROW(xInvalidFilename, "Stored name is not a plain name: %s", job->target.GetString());
        // Overwriting, what stands at the target matters only to the writer
        // (a folder there is refused): the look is its.
        struct stat existing {};
        const bool exists = !overwrite && folder->EntryExists(localName, existing);
        if (exists) {
            if (kelvorDebugLevel.load() >= 4)
                ExternDebugPrint("Skipping restore of existing file: %s", job->target.GetString());
            return true;
        }
        // From here on a failure gets an operation line; a name that is not plain fails before and
        // gets none.
        job->logged = true;
        job->start = static_cast<int64_t>(clock_->WallTime());
        // Every chunk of the entry is local before a byte is written, and
        // stays in the cache until the entry is finished.
        job->blocks = TakePlanned(file.fileId);
        if (!job->blocks) {
            job->blocks = std::make_unique<FileReassemblyList>();
            db_.GetReassemblyInfoForFileID(file.fileId, *job->blocks);
        }
        const size_t runs = StreamedChunks::ChunkRuns(*job->blocks);
        // Nothing is pinned or submitted yet, so the entry can still change its way. The block
        // list taken above goes with the job, and RestoreData reads it again.
        if (runs > limits_.streamedAbove) return false;  // written on the worker as its chunks come
        // Waits before this file's own chunks are pinned, as the wait can end only through pins of
        // other files.
        HoldFewerChunks(runs);
        WantChunksOf(*job->blocks);
        for (const FileReassemblyInfo* block : job->blocks->Walk()) chunks_.EnsureDownloadedChunk(block->chunkID);
        // One pin for each block, so a chunk used by three blocks in the list is pinned three
        // times; Unpin goes through the same list and takes back as many. The pins must precede
        // the cleaning below, which could otherwise drop chunks just fetched.
        for (const FileReassemblyInfo* block : job->blocks->Walk()) chunks_.PinChunk(block->chunkID);
        job->pinned = true;
        chunks_.CleanOldestChunks();  // between files, as on the worker
        CountDownloads(file);
        if (kelvorDebugLevel.load() >= 4)
            ExternDebugPrint("Restoring to Path=%s, Filename=%s", folder->Path().GetString(), localName.GetString());
    } catch (const KDException& e) {
        if (e.HasNestedException(xOperationAborted)) throw;
        early = std::current_exception();
    }
    // Stays empty after an early failure: no writer takes part and only the finish step runs, to
    // count the failure in order.
    RestoreWriters::Job write;
    if (!early)
        write = [this, job, &file, context] {
            try {
                WriteFile(job, file, *job->folder, job->localName);
            } catch (...) {
                // Needed on failure too: HoldFewerChunks waits for jobs marked here, and an
                // unmarked one would keep its chunks pinned and could leave the worker waiting for
                // good.
                MarkWritten(job);
                throw;
            }
            MarkWritten(job);
        };
    // An early failure comes first, since no writer ran then. The captured context keeps file
    // alive until this step is done.
    writers_.Submit(std::move(write), [this, job, &file, context, early](std::exception_ptr failure) {
        FinishFile(*job, file, early ? early : failure);
    });
    return true;
}

// Runs on a writer thread: writes the data under a temporary name and hands it to the commits.
// Counters, pins and log lines are left to the worker's finish step.
void BlockRestoreRun::WriteFile(const std::shared_ptr<FileJob>& written, ActiveFile& file, const RestoreFolder& folder,
                                const CStr& localName) {
    FileJob& job = *written;
    if (op_.IsCancelled()) KD_THROW_MSG(xOperationAborted, "Operation aborted");
    // A folder is never replaced by a file: refused before anything is written.
    struct stat existing {};
    if (folder.EntryExists(localName, existing) && S_ISDIR(existing.st_mode)) {
        job.refused = true;
        KD_THROW(xOverwriteFailed, "A folder stands where the entry is restored: %s", job.target.GetString());
    }
    CStr temporary = folder.CreateTemporaryFile(localName);
    if (temporary.IsEmpty()) {
        const int error = errno;
        KD_THROW(xFileOpenFailed, "Failed to write file during restoration: %s.  Error = %s (%d)",
                 job.target.GetString(), strerror(error), error);
    }
    {
        // A codec serves one thread at a time, so each write takes one from the pool for its whole
        // duration.
        std::unique_ptr<BlockRecordCodec> codec = TakeCodec();
        KScopeGuard giveBack([&] { GiveCodec(std::move(codec)); });
        // Also on a cancel: nothing is left under a temporary name.
        KScopeGuard removeTemporary([&] { folder.Remove(temporary); });
        job.excess = RestoreFileFromChunks(file, folder.HandlePath(temporary), *job.blocks, bftFile, codec.get());
        // The data is complete, and the temporary file now belongs to the commit added below.
        // Until here, any exception removes it.
        removeTemporary.Dismiss();
    }
    // Synced and renamed over the target with other files by the commit
    // thread; the times once it has its final name. The finish step waits.
    job.temporary = temporary;
    // The callback owns the job and a copy of the attributes, so it does not depend on the entry
    // or the context still being there.
    job.commit = commits_.Add(job.folder, temporary, localName, [this, written, kv = file.kvMetadata] {
        StoredAttributes attributes(kv);
        FileSnapshotManager::RestoreAttributesToFinalFile(written->folder->HandlePath(written->localName), &attributes);
        written->end = static_cast<int64_t>(clock_->WallTime());
    });
}

// Settles one queued file on the worker: frees its chunks, waits for its commit, then counts and
// logs it. An exception other than a cancel ends here as a counted failure.
void BlockRestoreRun::FinishFile(FileJob& job, const ActiveFile& file, std::exception_ptr failure) {
    ReleaseWritten();
    // Usually ReleaseWritten has already done this through written_. A job that failed on the
    // worker after pinning was never marked as written and is freed here.
    if (Unpin(job)) chunks_.CleanOldestChunks();
    // Waits only after a write that succeeded; a failed write has added no commit.
    if (!failure && job.commit) failure = WaitForCommit(job);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const KDException& e) {
            // Passed on so that the run ends, without counting the entry as failed.
            if (e.HasNestedException(xOperationAborted)) throw;
            if (job.logged && !job.refused) LogWrite(job.target, file.size - file.dataOffset, job.start, &e, job.end);
            FailEntry(e, job.target);
        }
        return;
    }
    ++op_.itemsRestored;
    op_.totalRestoreSize += file.size;
    LogWrite(job.target, file.size - file.dataOffset, job.start, nullptr, job.end);
    if (job.excess > 0) {
        // Restored from the bytes that fit, but the database disagrees
        // with itself: never reported as a clean restore.
        ++op_.errorCount;
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Restore: stored blocks of %s hold %ld bytes more than its stream", job.target.GetString(),
                             job.excess);
    }
}

// Called by writers when a job's chunks are no longer read. The unpinning itself is left to the
// worker, which takes the list in ReleaseWritten.
void BlockRestoreRun::MarkWritten(const std::shared_ptr<FileJob>& job) {
    std::lock_guard<std::mutex> guard(writtenLock_);
    written_.push_back(job);
    writtenChanged_.notify_all();
}

// Waits until more chunks can be pinned within the limit. With a limit of 100, 80 pinned and 30 to
// come, it waits until at most 70 are left. When nothing is pinned it returns at once, so a file
// larger than the limit still gets its turn.
void BlockRestoreRun::HoldFewerChunks(size_t more) {
    ReleaseWritten();
    // Every pinned chunk belongs to a job a writer has still to read.
    while (chunks_.PinnedChunkCount() > 0 && chunks_.PinnedChunkCount() + more > limits_.pinned) {
        {
            // The scope ends before ReleaseWritten, which locks the same mutex and would otherwise
            // deadlock.
            std::unique_lock<std::mutex> lock(writtenLock_);
            writtenChanged_.wait(lock, [this] { return !written_.empty(); });
        }
        ReleaseWritten();
    }
}

void BlockRestoreRun::CountDownloads(const ActiveFile& file) {
    // The estimate is replaced by what was downloaded. The counter also holds
    // what was fetched ahead for later entries: over the run every byte is
    // counted once.
    const int64_t downloaded = chunks_.TakeDownloadCounter();
    // For a file of 1000 bytes with 400 downloaded, the value grows by 400 and the maximum shrinks
    // by 600, leaving 400 where the estimate had 1000. A file found wholly in the cache takes its
    // 1000 out of the maximum.
    op_.progressValue.fetch_add(downloaded);
    op_.progressMaximum.fetch_add(downloaded - file.size);
}

// The same test as in QueueFileData, so a regular file turned away there is streamed in
// RestoreData.
bool BlockRestoreRun::Streams(const FileReassemblyList& blocks) const {
    return StreamedChunks::ChunkRuns(blocks) > limits_.streamedAbove;
}

// Answers whether a chunk is used by a file planned for later. The file being restored has already
// left planned_ through TakePlanned and does not count.
std::function<bool(int64_t)> BlockRestoreRun::PlannedChunks() const {
    // A snapshot shared by all copies of the returned function; plans added or taken afterwards do
    // not change its answers.
    auto later = std::make_shared<std::unordered_set<int64_t>>();
    for (const PlannedFile& plan : planned_)
        if (plan.blocks)
            for (const FileReassemblyInfo* block : plan.blocks->Walk()) later->insert(block->chunkID);
    return [later](int64_t chunkID) { return later->count(chunkID) != 0; };
}

void BlockRestoreRun::ReleaseWritten() {
    std::vector<std::shared_ptr<FileJob>> written;
    {
        std::lock_guard<std::mutex> guard(writtenLock_);
        // Swapped out so that the lock is not held while chunks are unpinned and cleaned, and
        // writers can go on marking jobs.
        written.swap(written_);
    }
    bool unpinned = false;
    for (const std::shared_ptr<FileJob>& job : written) unpinned |= Unpin(*job);
    if (unpinned) chunks_.CleanOldestChunks();
}

// Returns whether there was anything to unpin. A job can come here from ReleaseWritten and again
// from FinishFile; the flag makes the second call do nothing, so no pin is taken back twice.
bool BlockRestoreRun::Unpin(FileJob& job) {
    if (!job.pinned) return false;
    job.pinned = false;
    for (const FileReassemblyInfo* block : job.blocks->Walk()) chunks_.UnpinChunk(block->chunkID);
    return true;
}

// Waits for the job's rename and turns a bad outcome into the exception FinishFile handles like a
// failed write; null means the file is in place.
std::exception_ptr BlockRestoreRun::WaitForCommit(const FileJob& job) {
    const RestoreCommits::Outcome outcome = commits_.Wait(job.commit);
    if (!outcome.cancelled && outcome.failedStep == AtomicFile::kNone) return nullptr;
    try {
        if (outcome.cancelled) KD_THROW_MSG(xOperationAborted, "Operation aborted");
        ThrowCommitFailure(outcome.failedStep, outcome.error, *job.folder, job.temporary, job.target);
    } catch (const KDException&) {
        return std::current_exception();
    }
}

// Hands out an idle codec or makes a new one, so the pool grows to the number in use at the same
// time and their work buffers are reused.
std::unique_ptr<BlockRecordCodec> BlockRestoreRun::TakeCodec() {
    {
        std::lock_guard<std::mutex> guard(codecLock_);
        if (!codecs_.empty()) {
            std::unique_ptr<BlockRecordCodec> codec = std::move(codecs_.back());
            codecs_.pop_back();
            return codec;
        }
    }
    // Built outside the lock, so that allocating its buffers does not hold up other threads.
    return std::make_unique<BlockRecordCodec>();
}

// The caller must be finished with the codec: the next TakeCodec may give it to another thread.
void BlockRestoreRun::GiveCodec(std::unique_ptr<BlockRecordCodec> codec) {
    std::lock_guard<std::mutex> guard(codecLock_);
    codecs_.push_back(std::move(codec));
}

// Writes the entry's content to path from its blocks and returns how many stored bytes were
// skipped as excess, normally 0. Without a codec the blocks are read through the operation's
// shared cursor, so a writer thread must pass one.
int64_t BlockRestoreRun::RestoreFileFromChunks(ActiveFile& file, const CStr& path, FileReassemblyList& blocks,
                                               unsigned kind, BlockRecordCodec* codec, StreamedChunks* streamed) {
    FileSnapshotManager snapshots;
    RestoreCursor own;
    RestoreCursor& cursor = codec ? own : op_.Cursor();
    RestoreStreamSource source(op_, cursor, file);
    int64_t skip = 0;
    // Each try starts again at the first block. If the blocks hold 1010 bytes for a stream of
    // 1000, the first try fails with 10 in its message, the second skips 10 bytes, and 10 is
    // returned.
    for (int attempt = 1;; ++attempt) {
        // A big file is decoded on a few threads ahead of its writing; one
        // whose chunks still come only as far as they are local.
        std::unique_ptr<DecodeAhead> ahead;
        // The last argument is how far decoding may run at first: 0 when streamed, so that nothing
        // is decoded before its chunk is local, and the largest size_t, in effect no limit,
        // otherwise.
        if (codec && (streamed || blocks.Count() >= DecodeAhead::kMinimumBlocks))
            ahead = std::make_unique<DecodeAhead>(
                blocks,
                [this](const FileReassemblyInfo& block, BlockRecordCodec& codec) {
                    // The codec here is the parameter given by DecodeAhead and hides the method's
                    // own, which a decoding thread must not share.
                    return chunks_.ReadBlockData(block.chunkID, block.chunkOffset, block.size, block.hash, codec);
                },
                DecodeAhead::kThreads, streamed ? 0 : static_cast<size_t>(-1));
        if (ahead && streamed)
            cursor.Init(
                [&ahead, streamed](const FileReassemblyInfo& block) {
                    // Before comes first and its result widens the limit; Next on a block not yet
                    // allowed could wait for a decode that may not start.
                    ahead->Allow(streamed->Before(block));
                    return ahead->Next(block);
                },
                &file, &blocks);
        else if (ahead)
            cursor.Init([&ahead](const FileReassemblyInfo& block) { return ahead->Next(block); }, &file, &blocks);
        else if (codec)
            cursor.Init(
                [this, codec](const FileReassemblyInfo& block) {
                    return chunks_.ReadBlockData(block.chunkID, block.chunkOffset, block.size, block.hash, *codec);
                },
                &file, &blocks);
        else
            op_.InitCurrentRestore(&chunks_, &file, &blocks);
        if (skip > 0) cursor.Advance(skip, false);
        try {
            snapshots.RestoreFile(static_cast<BackupFileType>(kind), path, &source,
                                  static_cast<BackupFileOptions>(options_));
            return skip;
        } catch (const KDException& e) {
            // The stored blocks hold more than the stream: the bytes past it
            // are dropped from the front of the block data on the next try.
            if (e.code != xExcessRestoreData || attempt > kExcessRetries) throw;
            // The exception carries the number of excess bytes at the start of its message. Text
            // without a number gives 0, and the failure is then passed on.
            skip = strtoll(e.message.GetString(), nullptr, 10);
            if (skip <= 0) throw;
        }
    }
}

// Asks for the chunks of the first runs, where neighbouring blocks in one chunk form one run. For
// the chunk ids 5, 5, 7, 5 and a limit of 2 it asks for 5 and 7 and stops at the third run.
void BlockRestoreRun::WantChunksOf(const FileReassemblyList& blocks, size_t runs) {
    int64_t previous = -1;
    size_t wanted = 0;
    for (const FileReassemblyInfo* block : blocks.Walk()) {
        if (block->chunkID != previous) {
            if (wanted++ >= runs) return;
            chunks_.WantChunk(block->chunkID);
        }
        previous = block->chunkID;
    }
}

// Hands over the block list read ahead for a file and drops its plan with all those before it,
// which makes room for PlanUpTo. Null, with the plans unchanged, when the file was not planned.
std::unique_ptr<FileReassemblyList> BlockRestoreRun::TakePlanned(int64_t fileId) {
    const auto match = std::find_if(planned_.begin(), planned_.end(),
                                    [fileId](const PlannedFile& plan) { return plan.fileId == fileId; });
    if (match == planned_.end()) return nullptr;
    // Moved out before the erase below destroys the plan. The counts are taken from the plan
    // itself, as the list is no longer in it.
    std::unique_ptr<FileReassemblyList> blocks = std::move(match->blocks);
    // Files planned before it were skipped or failed.
    for (auto at = planned_.begin(); at != match + 1; ++at) {
        plannedBlocks_ -= at->blockCount;
        plannedChunks_ -= at->chunkRuns;
    }
    planned_.erase(planned_.begin(), match + 1);
    return blocks;
}

// The plans live in the run, not here, so they are reset for the next walk. Chunks still wanted
// for files that will not come are withdrawn.
BlockRestoreRun::ReadAhead::~ReadAhead() {
    run_.planned_.clear();
    run_.plannedBlocks_ = 0;
    run_.plannedChunks_ = 0;
    run_.chunks_.DropWantedChunks();
}

// Reads one folder's entries and subfolders and puts the subfolders on the unread_ stack in
// reverse. With subfolders A and B, A lies on top and is read next, and its own subfolders then
// come before B: the order in which RestoreOneDirectory visits them.
std::shared_ptr<BlockRestoreRun::WalkFolder> BlockRestoreRun::ReadAhead::Read(int64_t id, const CStr& path, int depth) {
    auto folder = std::make_shared<WalkFolder>();
    folder->id = id;
    folder->path = path;
    folder->depth = depth;
    // Numbers folders in the order they are read, which lets the planning tell whether it is
    // behind or ahead of the restore.
    folder->sequence = ++sequence_;
    run_.db_.FileInfoForDirectoryID(backupId_, id, folder->files);
    for (ActiveFile* file : folder->files.Walk()) folder->entries.push_back(file);
    BackupDirectoryRows subfolders;
    run_.db_.SubdirInfoForDirectoryID(id, subfolders);
    for (BackupDirectory* row : subfolders.Walk()) folder->subfolders.emplace_back(row->directoryID, row->path);
    // Below the depth limit the restore ends the run rather than read on.
    if (depth < kMaxDepth)
        for (auto at = folder->subfolders.rbegin(); at != folder->subfolders.rend(); ++at)
            unread_.emplace_back(at->first, at->second, depth + 1);
    return folder;
}

bool BlockRestoreRun::ReadAhead::ReadNext() {
    if (unread_.empty()) return false;
    auto [id, path, depth] = std::move(unread_.back());
    // Taken off before Read, which pushes the folder's own subfolders onto the same stack.
    unread_.pop_back();
    ahead_.push_back(Read(id, path, depth));
    return true;
}

// Gives the restore its next folder, from those read ahead when the order matches, else by a fresh
// read. Afterwards planFolder_ is set, which PlanUpTo relies on.
std::shared_ptr<BlockRestoreRun::WalkFolder> BlockRestoreRun::ReadAhead::Take(int64_t id, const CStr& path, int depth) {
    // With nothing read ahead, the folder is read through the stack, which keeps its later
    // siblings there for reading ahead.
    if (ahead_.empty() && !unread_.empty() && std::get<0>(unread_.back()) == id) ReadNext();
    std::shared_ptr<WalkFolder> folder;
    if (!ahead_.empty() && ahead_.front()->id == id) {
        folder = ahead_.front();
        ahead_.pop_front();
    } else {
        // The walk starts here (or went elsewhere): it goes on below this folder.
        ahead_.clear();
        unread_.clear();
        folder = Read(id, path, depth);
    }
    // A lower sequence means planning has not come as far as this folder and moves to its start.
    // Otherwise it is already here or further on and keeps its place.
    if (!planFolder_ || planFolder_->sequence < folder->sequence) {
        planFolder_ = folder;
        planNext_ = 0;
    }
    return folder;
}

// The next folder to plan in, or null when enough folders are held already or none is left to
// read. Folders stand in ahead_ in reading order, so the first with a higher sequence is the next
// one.
std::shared_ptr<BlockRestoreRun::WalkFolder> BlockRestoreRun::ReadAhead::FolderAfterPlanned() {
    for (size_t i = 0; i < ahead_.size(); ++i)
        if (ahead_[i]->sequence > planFolder_->sequence) return ahead_[i];
    if (ahead_.size() >= kFoldersAhead || !ReadNext()) return nullptr;
    return ahead_.back();
}

// Plans files from the current entry onward until a limit on files, blocks or chunks is reached.
// Limits are tested before a file is added, so the last one may go past the block or chunk limit.
void BlockRestoreRun::ReadAhead::PlanUpTo(const std::shared_ptr<WalkFolder>& folder, size_t current,
                                          const RestoreFolder& open) {
    // Planning does not fall behind the restore: with planNext_ at 2 and entry 5 being restored it
    // goes on at 5, and at 9 it stays.
    if (planFolder_ == folder) planNext_ = std::max(planNext_, current);
    while (!stopped_ && run_.planned_.size() < kFilesAhead && run_.plannedBlocks_ < kBlocksAhead &&
           run_.plannedChunks_ < run_.limits_.ahead) {
        if (planNext_ >= planFolder_->entries.size()) {
            // Without overwriting, a file is planned only if it does not exist yet, and only the
            // current folder is open for that look, so planning ends with it.
            if (!overwrite_) return;
            std::shared_ptr<WalkFolder> next;
            try {
                next = FolderAfterPlanned();
            } catch (const KDException&) {
                // The restore's own read meets the failure again.
                stopped_ = true;
                return;
            }
            if (!next) return;
            planFolder_ = next;
            planNext_ = 0;
            continue;
        }
        // Advanced before the tests below, so a passed-over entry is not looked at again.
        const ActiveFile& file = *planFolder_->entries[planNext_++];
        // Only regular files with stored blocks that will be written.
        if (KindOf(file.type) != bftFile || file.inlineData.NotEmpty()) continue;
        struct stat existing {};
        if (!overwrite_ && open.StatEntry(file.fileName, existing)) continue;
        auto blocks = std::make_unique<FileReassemblyList>();
        try {
            run_.db_.GetReassemblyInfoForFileID(file.fileId, *blocks);
        } catch (const KDException&) {
            // Reading ahead is only a help: the entry's own read meets the
            // failure again and fails that entry alone.
            stopped_ = true;
            return;
        }
        // Of a file written as its chunks come, only the first are fetched ahead.
        const size_t runs = std::min(StreamedChunks::ChunkRuns(*blocks), run_.limits_.ahead);
        run_.WantChunksOf(*blocks, runs);
        const int64_t count = blocks->Count();
        // Kept in the plan as well, so that TakePlanned subtracts exactly what is added here.
        run_.plannedBlocks_ += count;
        run_.plannedChunks_ += runs;
        run_.planned_.push_back(PlannedFile{file.fileId, std::move(blocks), count, runs});
    }
}

// Turns a failed commit step into its exception and does not return. The code matters to
// RestoreOneFileNow: xOverwriteFailed keeps the temporary file, which then holds the only restored
// copy, while the last case lets it be removed as incomplete.
void BlockRestoreRun::ThrowCommitFailure(AtomicFile::Step step, int error, const RestoreFolder& folder,
                                         const CStr& temporary, const CStr& target) {
    if (step == AtomicFile::kRename)
        KD_THROW(xOverwriteFailed, "Failed to rename file during restore. Restored file saved as %s%s: %s (%d)",
                 folder.Path().GetString(), temporary.GetString(), strerror(error), error);
    if (step == AtomicFile::kSyncDirectory)
        KD_THROW(xFileWriteFailed, "Failed to sync folder during restoration: %s.  Error = %s (%d)", target.GetString(),
                 strerror(error), error);
    KD_THROW(xFileWriteFailed, "Error writing file during restoration.  Error = %s (%d)", strerror(error), error);
}

// Counts one failed entry whatever the debug level; only the printed text depends on it. Callers
// pass a cancel on before coming here.
void BlockRestoreRun::FailEntry(const KDException& e, const char* target) {
    ++op_.errorCount;
    if (kelvorDebugLevel.load() >= 3)
        ExternDebugPrintExceptionText(etError, e, CStr::FormatStatic("Failed to restore file: %s", target).GetString());
}

// Writes one operation line, for a success when failure is null. Does nothing without a logger or
// when writes are not logged.
void BlockRestoreRun::LogWrite(const char* path, int64_t size, int64_t start, const KDException* failure, int64_t end) {
    KelvorLogger* logger = disk_ ? disk_->GetLogger() : nullptr;
    if (!logger || !KelvorLogger::WantToLog(OperationType::Write)) return;
    // A queued file may be in place long before its finish step runs; end keeps that wait out of
    // the logged duration.
    const auto now = end >= 0 ? end : static_cast<int64_t>(clock_->WallTime());
    logger->LogOperation(logId_, OperationType::Write, BucketNameOf(disk_).GetString(), path, size, size, start,
                         static_cast<int32_t>(now - start), failure ? KDExceptionCodeName(failure->code) : "OK",
                         failure ? failure->message.GetString() : "");
}
