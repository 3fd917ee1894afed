// Planning of a sync run: the sorted local scan walked beside the sorted
// remote listings, directory by directory, one forward cursor; each item
// decided once. Nothing is transferred here but the two conflict moves and
// the local folders of remote ones.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "backup/LocalEntryFiles.h"
#include "backup/QueuedSyncOperation.h"
#include "backup/RestoreFileList.h"
#include "backup/SimpleBackupSyncUtilities.h"
#include "backup/SyncJob.h"
#include "backup/SyncLogic.h"
#include "backup/SyncPaths.h"
#include "backup/SyncSearchData.h"
#include "backup/SyncUtil.h"
#include "configuration/BackupDirectoryConfig.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskAPI.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorUnicode.h"

namespace {

// Builds the plan of a sync run as a merge of two sorted lists. LoadSearchAndDeleteData fills and
// sorts the local scan, settles the folder records at its front, then walks the remote tree while
// SearchRemotePathForSyncFiles and PlanRemoteDirectory call each other for each level. One cursor
// into the scan is passed by reference through all of them and never moves back, so both sides
// must be sorted alike. Decisions end up as record statuses, database rows, restoreFileList_ and
// remoteDeleteList_. A false return stops the whole planning, while true means carry on, even when
// an item was left alone.
bool Tracing(int above) { return kelvorDebugLevel.load() > above; }

// A missing name becomes an empty string, so the comparisons and traces below can use the result
// without a null test.
const char* NameOf(const DirectoryEntry* entry) {
    const char* name = entry->GetFileNameFromPath();
    return name ? name : "";
}

CStr RecordRemotePath(const BackupFile* record) { return CStr(record->remotePath) + "/" + record->name; }
CStr RecordLocalPath(const BackupFile* record) { return SyncBase(record->localDirectory) + "/" + record->name; }

// The record's remote directory is path or lies below it.
bool InOrBelow(const BackupFile* record, const CStr& path) {
    // The containing path goes first: with path "/r/a", records in "/r/a" and "/r/a/b" match, one
    // in "/r/ab" does not.
    return SyncPathInside(path.GetString(), record->remotePath);
}

// The code may sit on an inner exception when a lower layer wrapped it, so both places are looked
// at.
bool IsAbort(const KDException& e) { return e.code == xOperationAborted || e.HasNestedException(xOperationAborted); }
bool IsCaseConflict(const KDException& e) {
    return e.code == xLetterCaseConflict || e.HasNestedException(xLetterCaseConflict);
}

}  // namespace

// A record already set to fsNotCandidate was settled earlier, for instance because its file was
// moved aside, and must not be marked new again. The result speaks only of the abort request, so
// callers can leave their loops at once.
bool SyncJob::MarkNewRecord(BackupFile* record) {
    if (record->status != fsNotCandidate) MarkNewFile(record);
    return !AbortRequested();
}

bool SyncJob::LoadSearchAndDeleteData() {
    searchData_ = std::make_unique<SyncSearchData>(*this, folder_.get(), Event(), clock_);
    if (!searchData_->EnumerateJobFiles(localScope_.GetString())) return false;
    if (AbortRequested()) return false;

    KelvorArray<BackupFile, KNullMutex>& files = searchData_->Files();
    // The cursor walk depends on this order: folder records come first, then files grouped by
    // remote directory and ordered by name.
    SimpleBackupSyncUtilities::SortKeepingLater(files);
    if (AbortRequested()) return false;

    // Must exist before the walk starts, because AddDownload adds to it without a test.
    restoreFileList_ = std::make_unique<RestoreFileList>();
    restoreFileList_->defaultOwner =
        CStr::FormatStatic("%d:%d", static_cast<int>(folderUid_), static_cast<int>(folderGid_));

    // The same cursor serves three stages: past the folder records, through the files beside the
    // remote tree, and over whatever is left.
    int cursor = 0;
    if (!SearchRemotePathForDirectories(cursor)) return false;
    if (!SearchRemotePathForSyncFiles(remoteScope_, cursor)) return false;
    // Records still here sort after the last remote folder visited, so no listing can match them
    // any more and they count as local only.
    for (; cursor < files.Count(); ++cursor) {
        BackupFile* record = files.GetAt(cursor);
        if (Tracing(3)) ExternDebugPrint("Extra local file (2) - %s/%s", record->remotePath, record->name);
        if (!MarkNewRecord(record)) return false;
    }
    return !AbortRequested();
}

bool SyncJob::SearchRemotePathForDirectories(int& cursor) {
    KelvorArray<BackupFile, KNullMutex>& files = searchData_->Files();
    Listing listing(nullptr, DeleteDirectoryList);
    CStr listed;
    // Stops at the first record that is not a folder and leaves the cursor there, which is where
    // the file walk begins.
    for (; cursor < files.Count(); ++cursor) {
        BackupFile* record = files.GetAt(cursor);
        if (!record->isDirectory) break;
        if (AbortRequested()) return false;
        const CStr remotePath = RecordRemotePath(record);
        // Owns the entry only in the case-sensitive branch. In the other one the entry belongs to
        // listing, which is why listing is declared outside the loop.
        std::unique_ptr<DirectoryEntry> owned;
        DirectoryEntry* entry = nullptr;
        if (caseSensitive_) {
            owned.reset(disk_->GetDirectoryEntry(remotePath.GetString()));
            entry = owned.get();
        } else {
            // Neighbouring records usually share a parent, so its listing is kept until the parent
            // changes. Ten folders in a row under "/r" cost one request.
            if (!listing || !(listed == record->remotePath)) {
                listing = GetRemoteDirectory(record->remotePath);
                listed = record->remotePath;
            }
            // A folder whose remote twin is spelled differently ends planning with an exception,
            // unlike a file, which is merely skipped: everything below it would be in doubt.
            if (!GetDirectoryEntryWithCaseCheck(*listing, record, entry)) {
                KD_THROW(xLetterCaseConflict,
                         "Could not sync local folder \"%s\" since \"%s\" and \"%s\" differ only by letter case.",
                         record->localDirectory, record->name, NameOf(entry));
            }
        }
        if (entry == nullptr) {
            MarkNewFile(record);
        } else if (entry->isDirectory) {
            db_.AddFileOrDirectoryIfMissing(RecordLocalPath(record).GetString(), 1, 1);
        } else {
            // A remote file holds the name of a local folder. It has to move away first, so that
            // the folder marked new next finds its path free.
            RenameDestinationRemote(remotePath);
            MarkNewFile(record);
        }
    }
    return !AbortRequested();
}

void SyncJob::FilterRemoteBasedOnLocalExclusions(DirectoryList& listing, const CStr& path) {
    SyncDirectorySearch& rules = searchData_->Search();
    const CStr localDirectory = LocalPathOfRemote(path);
    // RemovalWalk is used because entries are deleted while the loop runs.
    for (DirectoryEntry* entry : listing.RemovalWalk()) {
        const char* name = NameOf(entry);
        // Remote names pass the local include rules under the local path they would get. Otherwise
        // an excluded item missing on this side would look like a remote-only one and be planned
        // for download or deletion.
        const bool excluded =
            entry->isDirectory
                ? rules.GetIncludeStateForDirectory(localDirectory.GetString(), name, '/') != bfiIncluded ||
                      SyncUtil::ShouldIgnoreDirectory(name)
                : rules.GetIncludeStateForFile(localDirectory.GetString(), name, '/') != bfiIncluded ||
                      SyncUtil::ShouldIgnoreFile(name);
        if (excluded) listing.RemoveAndDelete(entry);
    }
}

void SyncJob::SkipFailedDirectory(const CStr& path, int& cursor) {
    KelvorArray<BackupFile, KNullMutex>& files = searchData_->Files();
    // The cursor has to leave these records behind. If they stayed, the next folder's leading loop
    // would find them before its path and mark them new, although nobody knows what the remote
    // folder holds.
    for (; cursor < files.Count() && InOrBelow(files.GetAt(cursor), path); ++cursor) {
        BackupFile* record = files.GetAt(cursor);
        if (Tracing(3))
            ExternDebugPrint("Sync: Skipping file for failed directory: %s/%s", record->remotePath, record->name);
        record->status = fsUnchanged;
        db_.DeleteFileInProgress(RecordLocalPath(record).GetString());
    }
    // Nothing below a folder the run could not see is deleted, and its rows stay.
    const CStr local = LocalPathOfRemote(path);
    // Deletes may already have been planned before the listing failed, so both lists are purged,
    // each by the path of its own side.
    std::erase_if(localDeleteList_, [&](const SyncLocalDelete& item) {
        return SyncPathInside(local.GetString(), item.path.GetString());
    });
    std::erase_if(remoteDeleteList_, [&](const SyncRemoteDelete& item) {
        return SyncPathInside(path.GetString(), item.path.GetString());
    });
    UpdateJobIdsForSkippedDirectory(local.GetString());
}

bool SyncJob::SearchRemotePathForSyncFiles(const CStr& path, int& cursor) {
    KelvorArray<BackupFile, KNullMutex>& files = searchData_->Files();
    const int length = static_cast<int>(path.GetLength());
    while (cursor < files.Count()) {
        BackupFile* record = files.GetAt(cursor);
        // A positive result means the record's directory sorts before path. With path "/r/b", a
        // leftover record in "/r/a" is local only, since the walk has passed the place where
        // "/r/a" would have been listed.
        const int cmp = SimpleBackupSyncUtilities::dircmpn(path.GetString(), record->remotePath, length);
        if (cmp <= 0) break;
        if (Tracing(3))
            ExternDebugPrint("Sync: Extra local file (0) - %s/%s (%d)", record->remotePath, record->name, cmp);
        if (!MarkNewRecord(record)) return false;
        ++cursor;
    }

    Listing listing(nullptr, DeleteDirectoryList);
    // Holds bare pointers into listing, which therefore has to live until the loop over entries
    // ends.
    std::vector<DirectoryEntry*> entries;
    try {
        // Listing, filter, case check and sort all finish before the first entry is planned, so a
        // failure here leaves no entry of this folder half decided. The filter runs before the
        // case check, so an excluded name cannot cause a conflict.
        listing = GetRemoteDirectory(path);
        FilterRemoteBasedOnLocalExclusions(*listing, path);
        AbortIfCaseSensitiveDuplicates(*listing, path);
        for (DirectoryEntry* entry : listing->Walk()) entries.push_back(entry);
        std::stable_sort(entries.begin(), entries.end(), [](const DirectoryEntry* a, const DirectoryEntry* b) {
            return SimpleBackupSyncUtilities::DirectoryEntryCompare(a, b) < 0;
        });
    } catch (KDException& e) {
        // An abort or a case conflict must end the run's planning. Other failures cost only this
        // folder and what lies below it, and the walk goes on with its siblings.
        if (IsAbort(e) || IsCaseConflict(e)) KD_RETHROW(e);
        SkipFailedDirectory(path, cursor);
        if (Tracing(2))
            ExternDebugPrintException(etError, e,
                                      "Sync: Remote directory search failed. Files for this directory will be "
                                      "skipped: %s",
                                      path.GetString());
        return !AbortRequested();
    }

    for (DirectoryEntry* entry : entries) {
        if (AbortRequested()) return false;
        if (entry->isDirectory) {
            // The call moves the shared cursor through the records of that subtree before the next
            // entry is looked at.
            if (!PlanRemoteDirectory(entry, path, cursor)) return false;
            continue;
        }
        const char* name = NameOf(entry);
        BackupFile* record = nullptr;
        // Moves the cursor up to the entry's name. For remote "c" and local "a", "b", "c", the
        // first two are local only and "c" is the match. For local "d" the comparison is negative:
        // record becomes null, the entry is remote only, and the cursor stays on "d" for the next
        // entry.
        for (; cursor < files.Count(); ++cursor) {
            record = files.GetAt(cursor);
            if (KelvorUnicode::CanonicalCompareS(record->remotePath, path.GetString()) != 0) {
                record = nullptr;
                break;
            }
            // Uses the case-sensitive comparison even for a folder that ignores case; spellings
            // that differ only by case are caught by the twin check below.
            const int cmp = KelvorUnicode::CanonicalCompareS(name, record->name);
            if (cmp <= 0) {
                if (cmp < 0) record = nullptr;
                break;
            }
            DirectoryEntry* twin = nullptr;
            if (!caseSensitive_ && !GetDirectoryEntryWithCaseCheck(*listing, record, twin)) {
                // The other spelling is the remote one: the local file waits until one name is changed.
                if (Tracing(2))
                    ExternDebugPrint(
                        "Sync: Skipping local file \"%s/%s\": a local filename differs from a remote "
                        "file only by letter case.",
                        record->localDirectory, record->name);
                // This status keeps later steps from taking the file as new or as a match.
                record->status = fsNotCandidate;
                db_.UpdateJobIdFiles(RecordLocalPath(record).GetString());
                continue;
            }
            if (Tracing(4))
                ExternDebugPrint("Sync: Extra local file (1) - %s/%s (%d)", record->remotePath, record->name, cmp);
            if (!MarkNewRecord(record)) return false;
            record = nullptr;
        }
        if (record != nullptr) {
            // A match that was already settled is passed over, but the cursor still has to step
            // past it.
            if (record->status != fsNotCandidate) SetSyncFileAction(record, entry);
            ++cursor;
            continue;
        }
        if (Tracing(4)) ExternDebugPrint("Sync: Extra remote file - %s", entry->path);
        PlanRemoteOnlyFile(entry);
    }
    // Records of this folder that sort after its last entry are still at the cursor. The leading
    // loop of the next folder, or the last loop of LoadSearchAndDeleteData, picks them up.
    return !AbortRequested();
}

bool SyncJob::PlanRemoteDirectory(DirectoryEntry* entry, const CStr& path, int& cursor) {
    (void)path;
    // The base folder itself is no item to plan; going into it from here would walk it again.
    if (remoteBase_ == entry->path) return true;
    const CStr local = LocalPathOfRemote(CStr(entry->path));
    struct stat status {};
    const bool exists = FileSystemCalls::Current().Lstat(local.GetString(), &status) == 0;
    if (!exists && errno != ENOENT) return true;  // cannot tell: nothing is done with it
    if (exists && S_ISDIR(status.st_mode)) {
        const SyncFileSystemEvent* event = Event();
        // An event that is not recursive covers one level, so an existing subfolder is not
        // entered.
        if (event != nullptr && !event->recursive) return true;
    } else if (exists && !S_ISREG(status.st_mode)) {
        // A link or special file is left alone, and nothing is done through it.
        if (Tracing(3)) ExternDebugPrint("Sync: Leaving local item that is no folder alone: %s", local.GetString());
        return true;
    } else if (exists) {
        // A local file in the way of a remote folder: the file moves aside.
        if (!RenameDestination(local.GetString())) return true;
        KelvorArray<BackupFile, KNullMutex>& files = searchData_->Files();
        const char* name = NameOf(entry);
        // The scan still lists the file under its old name. Its record is taken out of the
        // running, so it is neither marked new nor matched. The search can begin at cursor because
        // earlier records are already decided.
        for (int i = cursor; i < files.Count(); ++i) {
            BackupFile* record = files.GetAt(i);
            if (!(SyncBase(record->localDirectory) == GetLocalParentDirectory(local.GetString(), false))) continue;
            if (std::strcmp(record->name, name) == 0 && !record->isDirectory) record->status = fsNotCandidate;
        }
        CreateLocalDirectory(local);
    } else {
        // The folder is missing locally, and the row tells why: a known folder was here before and
        // may have been deleted, an unknown one is new on the remote side. The direction has its
        // say in SyncLogic.
        const bool known = db_.GetSyncDirectoryFile(local.GetString()).has_value();
        const int action = SyncLogic::Instance().GetSyncFolderLogicAction(direction_, false, known, true);
        if (action == sfolaDeleteRemote) {
            // Only noted here. The walk still goes below, so that the files inside get their own
            // decisions, and RunRemoteDelete removes the folder only if it is empty by then.
            remoteDeleteList_.push_back({CStr(entry->path), true, entry->modifiedTime, entry->size});
        } else {
            if (action != sfolaCreateLocal) KD_THROW_MSG(xAssertFailed, "syncFolderLogicAction == sfolaCreateLocal");
            CreateLocalDirectory(local);
        }
    }
    return SearchRemotePathForSyncFiles(CStr(entry->path), cursor);
}

void SyncJob::CreateLocalDirectory(const CStr& localPath) {
    // Made by descriptors from the root down: a link on the way that someone else owns is never followed.
    std::string name;
    // The call takes a file path and opens the folder that holds it, so a dummy last part makes
    // localPath itself that folder. On failure no row is written, so the database does not claim a
    // folder that was not made.
    if (!OpenFolderOfFile(std::string(localPath.GetString()) + "/x", folderUid_, folderGid_, name)) {
        if (Tracing(2)) ExternDebugPrint("Failed to create missing directory on local: %s", localPath.GetString());
        return;
    }
    if (Tracing(4)) ExternDebugPrint("Creating missing directory on local: %s", localPath.GetString());
    // Parents may have been created along the way, so each level below the base gets a row. With
    // base "/s" and path "/s/a/b", rows are written for "/s/a/b" and "/s/a"; "/s" ends the loop.
    for (CStr path = localPath;
         path.GetLength() > localBase_.GetLength() && SyncPathInside(localBase_.GetString(), path.GetString());
         path = GetLocalParentDirectory(path.GetString(), false)) {
        db_.AddOrUpdateFileOrDirectory(path.GetString(), 1, 1);
    }
}

void SyncJob::PlanRemoteOnlyFile(DirectoryEntry* entry) {
    const CStr local = LocalPathOfRemote(CStr(entry->path));
    struct stat status {};
    // An item the scan did not report (excluded, ignored, a link): nothing is done with it.
    if (FileSystemCalls::Current().Lstat(local.GetString(), &status) == 0 || errno != ENOENT) return;
    const auto row = db_.GetSyncDirectoryFile(local.GetString());
    SyncFileSides sides;
    // Zero stands for no row. The remote time is read through a call that avoids zero, so an
    // existing file is not mistaken for a missing side.
    sides.database = row ? row->lastModified : 0;
    sides.remote = entry->GetLocalModifiedTimeNotZero(entry->modifiedTime);
    sides.remoteSizeChanged = row && entry->size != row->fileSize;
    const int action = SyncLogic::Instance().GetSyncFileLogicAction(direction_, sides);
    if (Tracing(4))
        ExternDebugPrint("Sync: l: %d, d: %d, r: %d/%d, a: %d, %s, SearchRemotePathForSyncFiles", 0, sides.database,
                         sides.remote, entry->modifiedTime, action, local.GetString());
    // With the local file gone, only a remote delete or a download makes sense; another answer
    // from SyncLogic is treated as a broken assumption and throws.
    if (action == sfilaDeleteRemote) {
        // Keeps the entry's raw time and size, because RemoteStateOf compares them with the raw
        // values of a fresh entry before deleting.
        remoteDeleteList_.push_back({CStr(entry->path), false, entry->modifiedTime, entry->size});
        return;
    }
    if (action != sfilaDownload) KD_THROW_MSG(xAssertFailed, "syncFileLogicAction == sfilaDownload");
    if (SimpleBackupSyncUtilities::ExceedsMaxFileSize(entry->size, entry->path)) {
        // Never transferred; a row it has waits as it is.
        if (row) db_.UpdateJobIdFiles(local.GetString());
        return;
    }
    AddDownload(entry->path, local, sides.remote, entry->size, false);
    // Progress is counted in bytes, and only for files that really got a download.
    maxProgress_ += entry->size;
    FlagFileInProgress(local.GetString());
}

void SyncJob::AddDownload(const char* remotePath, const CStr& localPath, int64_t modifiedTime, int64_t size,
                          bool renameDestination) {
    restoreFileList_->AddRestoreFile(remotePath, localPath.GetString(), false, false, modifiedTime, true, size, this,
                                     renameDestination);
    // A path that is already planned keeps its existing entry, as try_emplace does not overwrite.
    plannedLocal_.try_emplace(localPath.GetString());
}
