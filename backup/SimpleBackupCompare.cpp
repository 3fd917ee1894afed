// The comparison of a file-by-file backup's local scan with its online disk:
// a merge of the local records, sorted by remote directory and name, with a
// depth-first walk of the remote folders, whose listings are sorted the same
// way. One forward cursor over the records, one listing per level.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "backup/BackupDirectorySearch.h"
#include "backup/BackupFolderMounts.h"
#include "backup/SimpleBackupJob.h"
#include "backup/SimpleBackupSyncUtilities.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/DirectoryProbes.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorUnicode.h"

namespace {

// With a retryCount of 3 a folder gets five attempts and so four of these pauses, 20 s in all,
// before it is given up.
constexpr int64_t kListingRetryMs = 5000;

struct ListingDeleter {
    void operator()(DirectoryList* list) const { DeleteDirectoryList(list); }
};
using ListingPtr = std::unique_ptr<DirectoryList, ListingDeleter>;

bool Trace() { return kelvorDebugLevel > 3; }

// basePath without its one trailing '/'.
CStr WithoutTrailingSlash(const CStr& path) {
    CStr out = path;
    // Only one '/' goes: "/b/" becomes "/b", and "/" becomes the empty path.
    if (out.GetLength() > 0 && out[out.GetLength() - 1] == '/') out.TruncateAt(out.GetLength() - 1);
    return out;
}

// The record's directory ends, or goes on with '/', after the first len bytes
// (which dircmpn found equal to the folder's path).
bool InOrBelow(const char* remoteDirectory, int len) {
    // The length test keeps the next read inside the string. For the folder "/b/doc" (len 6),
    // "/b/doc" and "/b/doc/x" pass, while "/b/docs" fails on its 's'.
    if (std::strlen(remoteDirectory) < static_cast<size_t>(len)) return true;
    const char next = remoteDirectory[len];
    return next == '\0' || next == '/';
}

// The remote folders of the disk's sync folders.
std::vector<CStr> SyncRemoteFolders(BucketConfig* bucket) {
    std::vector<CStr> out;
    for (BackupDirectoryConfig* folder : bucket->syncConfig.Walk()) out.push_back(folder->basePath.Get());
    return out;
}

bool Contains(const std::vector<CStr>& list, const CStr& text) {
    return std::any_of(list.begin(), list.end(), [&](const CStr& item) { return item == text; });
}

}  // namespace

// An unmounted volume's empty mount folder exists but yields no records. Treated as online, it
// would make every remote file under its base path look deleted.
bool SimpleBackupJob::IsBackupFolderOnline(const char* directoryName) {
    return IsDirectoryOnline(directoryName, false) && !IsEmptyFolderOfUnmountedVolume(directoryName);
}

// Scans every reachable folder into searchData_ and names the others in offlineDirs. False means
// either that search data already existed, which is then left alone, or that an enumeration
// stopped, in which case the data made here are freed.
bool SimpleBackupJob::LoadSearchData(BackupJobConfig* config, std::vector<CStr>& offlineDirs) {
    {
        // The lock covers only the test and the creation, so two searches cannot both start; the
        // long scan runs without it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (searchData_) return false;
        searchData_ = std::make_unique<BackupThreadSearchData>(&abortReason_, ClockPtr());
    }
    for (BackupDirectoryConfig* folder : config->backupDirectories.Walk()) {
        const CStr directoryName = folder->directoryName.Get();
        bool connected = false;
        ConnectIfNetworkShare(directoryName, connected);
        if (!IsBackupFolderOnline(directoryName.GetString())) {
            offlineDirs.push_back(directoryName);
            continue;
        }
        BackupDirectorySearch search(folder, false, Service());
        if (!searchData_->EnumerateJobFiles(&search)) {
            FreeSearchData();
            return false;
        }
    }
    return true;
}

void SimpleBackupJob::FreeSearchData() {
    // Declared before the lock, so it is destroyed after the lock is released, and freeing a large
    // list does not hold up other users of the mutex.
    std::unique_ptr<BackupThreadSearchData> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(searchData_);
}

// Scans the local folders, merges the sorted records with the remote tree, and leaves record
// states in searchData_ and the remote paths to remove in deletedFileList_. On false from the
// abort check neither is kept.
bool SimpleBackupJob::LoadSearchAndDeleteData(int& errors) {
    BackupJobConfig* config = GetBackupJobConfig();
    std::vector<CStr> offlineDirs;
    if (!LoadSearchData(config, offlineDirs)) return false;

    std::vector<CStr> basePaths;
    for (BackupDirectoryConfig* folder : config->backupDirectories.Walk()) {
        const CStr directoryName = folder->directoryName.Get();
        // Asked again after the scan: a folder that went away meanwhile adds no root of its own,
        // so its missing records are not read as deletions.
        if (!Contains(offlineDirs, directoryName) && IsBackupFolderOnline(directoryName.GetString())) {
            basePaths.push_back(folder->basePath.Get());
            continue;
        }
        if (directoryName.GetLength() >= 2 && directoryName[0] == '\\' && directoryName[1] == '\\' &&
            kelvorDebugLevel > 0) {
            KDException missing(
                xMissingDirectory, __FILE__, __LINE__, "", "xMissingDirectory", nullptr,
                CStr::FormatStatic("Directory is missing or empty: %s", directoryName.GetString()).GetString());
            ExternDebugPrintExceptionText(etWarning, missing,
                                          "Backup Search: Skipping empty or missing backup directory");
        }
    }
    // The roots must come in the same order as the records, because the one cursor shared by all
    // walks only moves forward.
    std::stable_sort(basePaths.begin(), basePaths.end(), [](const CStr& a, const CStr& b) {
        return SimpleBackupSyncUtilities::dircmpn(a.GetString(), b.GetString(), -1) < 0;
    });
    std::vector<CStr> roots;
    for (const CStr& path : basePaths) {
        // After "/b/", both "/b/docs/" and a second "/b/" are dropped, but "/b2/" stays. Walking a
        // nested root again would find the cursor already past its records and list its remote
        // files as deleted.
        if (!roots.empty() && std::strncmp(path.GetString(), roots.back().GetString(), roots.back().GetLength()) == 0)
            continue;  // nested in the previous base path (both end with '/')
        roots.push_back(path);
    }

    // Sort the records and keep the later of neighbours with equal directory and name.
    KelvorArray<BackupFile, KNullMutex>& files = searchData_->Files();
    SimpleBackupSyncUtilities::SortKeepingLater(files, [](const BackupFile* record, bool duplicate) {
        if (Trace())
            ExternDebugPrint(duplicate ? "Local DUPE: %s/%s" : "Local: %s/%s", record->remotePath, record->name);
    });

    deletedFileList_ = std::make_unique<DeletedFileList>(Bucket()->bucketID.value, config->backupJobID.value);
    int cursor = 0;
    for (const CStr& root : roots) {
        const CStr path = WithoutTrailingSlash(root);
        SearchRemotePathForBackupFiles(path.GetString(), cursor, &errors);
    }
    // What lies behind the last root's records was met by no remote folder, so it is new; with no
    // roots at all this covers every record.
    for (; cursor < files.Count(); ++cursor) {
        BackupFile* record = files.GetAt(cursor);
        if (Trace()) ExternDebugPrint("Extra local file (2) - %s/%s", record->remotePath, record->name);
        MarkNewFile(record);
    }
    // Each entry or folder the scan could not read is an error of the run.
    errors += searchData_->UnreadableCount();
    RemoveOverlappingPathsFromDeleteList(config, deletedFileList_.get());
    // An aborted walk returns early, and the loop above then marks records as new that were never
    // compared. Neither result may be acted on, so both are discarded.
    if (CheckAbortOperation()) {
        deletedFileList_.reset();
        FreeSearchData();
        return false;
    }
    return true;
}

// Handles one remote folder and, by recursion, those below it. Records sorting before the folder
// are new; if none lies in or below it, the folder goes to the delete list as a whole; otherwise
// its listing is merged with the records. The cursor is shared by all levels and must never move
// back.
void SimpleBackupJob::SearchRemotePathForBackupFiles(const char* path, int& cursor, int* errors) {
    if (CheckAbortOperation()) return;
    KelvorArray<BackupFile, KNullMutex>& files = searchData_->Files();
    const int len = static_cast<int>(std::strlen(path));
    int cmp = 0;
    BackupFile* record = files.GetAt(cursor);
    while (record != nullptr && (cmp = SimpleBackupSyncUtilities::dircmpn(path, record->remotePath, len)) > 0) {
        if (Trace()) ExternDebugPrint("Extra local file (0) - %s/%s (%d)", record->remotePath, record->name, cmp);
        MarkNewFile(record);
        record = files.GetAt(++cursor);
    }
    if (record != nullptr && cmp == 0) {
        // dircmpn compared only len bytes, so for "/b/doc" a record in "/b/docs" also gives 0. The
        // negative value sends it to the branch for a folder without local records.
        if (!InOrBelow(record->remotePath, len)) cmp = -2;  // only a prefix of the folder's name
    }
    if (record == nullptr || cmp < 0) {
        if (Trace()) ExternDebugPrint("Extra remote directory - %s (%d)", path, cmp);
        // A folder that could not be read has no records either, which is not the same as having
        // been deleted, so it is kept whole.
        if (KeptUnread(path)) return;
        if (!searchData_->HoldsUnreadable(path)) {
            // One row stands for the folder and everything in it, so it need not be listed. The
            // archive folder has no local counterpart by nature of this test and is exempt.
            if (!(Bucket()->archivePath.Get() == path)) deletedFileList_->AddDeletedFile(path, true);
            return;
        }
        // Something in it could not be read locally: only the rest goes, entry by entry.
    }

    ListingPtr listing;
    const int retryCount = Bucket()->retryCount.value;
    // failures: those before the current one; given up once they exceed
    // retryCount, so retryCount + 2 attempts in all.
    for (int failures = 0;; ++failures) {
        try {
            bool found = false;
            listing.reset(Files()->GetDirectoryListing(path, &found));
            break;
        } catch (const KDException& e) {
            if (failures > retryCount || e.HasNestedException(xOperationAborted)) {
                // Without a listing nothing can be said about these files, so they are marked
                // unchanged and the cursor is moved past them. Left in place, they would be taken
                // as new by a later loop and uploaded. No remote path is listed for deletion
                // either.
                for (; (record = files.GetAt(cursor)) != nullptr; ++cursor) {
                    if (SimpleBackupSyncUtilities::dircmpn(path, record->remotePath, len) != 0 ||
                        !InOrBelow(record->remotePath, len))
                        break;
                    if (Trace())
                        ExternDebugPrint("Skipping file for failed directory: %s/%s", record->remotePath, record->name);
                    record->status = fsUnchanged;
                }
                if (kelvorDebugLevel > 2)
                    ExternDebugPrint("Remote directory search failed. Files for this directory will be skipped: %s",
                                     path);
                if (errors) *errors += 1;
                LogOperationLine(GetDirectoryListing, path, 0, e.name.GetString(), e.message.GetString());
                return;
            }
            Clock().SleepMs(kListingRetryMs, [this] { return abortReason_.load() != aorNone; });
        }
    }

    // The pointers belong to listing, which therefore has to live until the loop below, with its
    // recursion, has ended.
    std::vector<DirectoryEntry*> entries;
    entries.reserve(static_cast<size_t>(listing->Count()));
    for (DirectoryEntry* entry : listing->Walk()) entries.push_back(entry);
    // The disk's own order need not be that of the records, and the merge works only if both sides
    // are sorted alike.
    std::stable_sort(entries.begin(), entries.end(), [](const DirectoryEntry* a, const DirectoryEntry* b) {
        return SimpleBackupSyncUtilities::DirectoryEntryCompare(a, b) < 0;
    });
    // Records left when the entries run out stay at the cursor; a later folder's opening loop or
    // the caller's final loop marks them as new.
    for (DirectoryEntry* entry : entries) {
        if (CheckAbortOperation()) break;
        if (entry->isDirectory) {
            SearchRemotePathForBackupFiles(entry->path, cursor, errors);
            continue;
        }
        const size_t pathLength = std::strlen(entry->path);
        // Skips the folder and its '/': for len 6, "/b/doc/a.txt" gives "a.txt". The length test
        // prevents a pointer beyond the terminator.
        const char* name = pathLength > static_cast<size_t>(len) ? entry->path + len + 1 : "";
        // Reset for each file: if no record of this folder is left, the loop does not run, and a 0
        // from the previous match would pass for another match.
        cmp = -2;
        // With records a and c against remote b and c: b sorts after a, so a is new; b sorts
        // before c, so b is extra and the cursor stays; then c meets c and is checked for changes.
        // Records of other folders end the loop.
        while ((record = files.GetAt(cursor)) != nullptr &&
               KelvorUnicode::CanonicalCompareS(record->remotePath, path) == 0) {
            cmp = KelvorUnicode::CanonicalCompareS(name, record->name);
            if (cmp < 1) break;
            if (Trace()) ExternDebugPrint("Extra local file (1) - %s/%s (%d)", record->remotePath, record->name, cmp);
            MarkNewFile(record);
            ++cursor;
        }
        // Zero comes only from an equal name. A positive value left when the records ran out also
        // means that this remote file has no local one.
        if (cmp != 0) {
            if (Trace()) ExternDebugPrint("Extra remote file - %s", entry->path);
            if (!KeptUnread(entry->path)) deletedFileList_->AddDeletedFile(entry->path, false);
        } else {
            if (Trace()) ExternDebugPrint("Matched file - %s", entry->path);
            CheckModifiedFile(record, entry);
            // Moves on even when the check left the record's status alone, so the next remote name
            // meets the next record.
            ++cursor;
        }
    }
}

// An entry the scan could not read has no record and would look deleted; true tells the caller to
// leave its remote copy out of the delete list.
bool SimpleBackupJob::KeptUnread(const char* remotePath) const {
    if (!searchData_->Unreadable(remotePath)) return false;
    if (Trace()) ExternDebugPrint("Backup: Keeping %s: its local copy could not be read", remotePath);
    return true;
}

void SimpleBackupJob::MarkNewFile(BackupFile* record) {
    // A record that fails this check keeps the status the scan gave it.
    if (!SimpleBackupSyncUtilities::CheckHardExclusions(record, Service())) return;
    record->status = fsNew;
    record->previousSize = 0;
    record->direction = sdUpload;
}

// Compares a record with its remote file of the same name. It is unchanged only if the sizes are
// equal and the local time is not later: with equal sizes, local time 100 against remote 200 is
// unchanged, while any difference in size makes it changed.
void SimpleBackupJob::CheckModifiedFile(BackupFile* record, DirectoryEntry* entry) {
    if (!SimpleBackupSyncUtilities::CheckHardExclusions(record, Service())) return;
    // This lookup may also write the local time to the disk's attributes.
    const int64_t remoteTime = GetDirEntryModifiedTime(Files(), logId_, record, entry);
    record->previousSize = entry->size;
    const bool later = SimpleBackupSyncUtilities::IsLocalTimeLater(record->modifiedTime, remoteTime,
                                                                   GetBackupJobConfig()->ignoreTZChanges.Get());
    if (entry->size == record->size && !later) {
        if (Trace())
            ExternDebugPrint("Existing file: %s (%lld/%lld)", entry->path, static_cast<long long>(remoteTime),
                             static_cast<long long>(record->modifiedTime));
        record->status = fsUnchanged;
        return;
    }
    if (Trace())
        ExternDebugPrint("Modified file: %s (%lld/%lld)", entry->path, static_cast<long long>(remoteTime),
                         static_cast<long long>(record->modifiedTime));
    record->status = fsChanged;
    record->direction = sdUpload;
    record->renameDestination = false;
}

// Finds the time to compare with. A stored local time wins. Otherwise a remote time before the
// local one is returned as it is, so the file can count as later: remote 900 against local 1000
// gives 900. A remote time of 1500 means the upload followed the last edit, so 1000 is returned
// and, where supported, stored for later runs.
int64_t SimpleBackupJob::GetDirEntryModifiedTime(KelvorDiskAPI* disk, int logId, BackupFile* record,
                                                 DirectoryEntry* entry) {
    const int64_t stored = entry->GetLocalModifiedTime(0);
    if (stored != 0) return stored;
    if (entry->modifiedTime < record->modifiedTime) return entry->modifiedTime;
    if (GetDisk() != nullptr && GetDisk()->SupportsAttributes()) {
        const CStr path = CStr::FormatStatic("%s/%s", record->remotePath, record->name);
        if (Trace()) ExternDebugPrint("Backup: Update attributes for: %s", path.GetString());
        try {
            DirectoryEntry attributes;
            // Copied before the time is set, since the assignment replaces the whole set; the time
            // is then added to the existing attributes.
            attributes.attributes = entry->attributes;
            attributes.SetLocalModifiedTime(record->modifiedTime);
            disk->SetFileAttributes(path.GetString(), attributes.attributes, logId);
        } catch (const KDException&) {
            // The next run writes it again.
        }
    }
    return record->modifiedTime;
}

// Takes out of the delete list whatever touches the remote folders of this disk's other jobs of
// the same type or of its sync folders. A missing config throws, since without it the current
// job's own folders could not be told from the others.
void SimpleBackupJob::RemoveOverlappingPathsFromDeleteList(BackupJobConfig* currentConfig, DeletedFileList* list) {
    if (currentConfig == nullptr) KD_THROW_MSG(xAssertFailed, "NULL != currentConfig");
    if (list == nullptr || list->Count() == 0) return;
    std::vector<CStr> protectedPaths;
    BucketConfig* bucket = Bucket();
    for (BackupJobConfig* job : bucket->backupJobs.Walk()) {
        if (job->backupJobID.value == currentConfig->backupJobID.value) continue;
        if (job->backupJobType.value != currentConfig->backupJobType.value) continue;
        for (BackupDirectoryConfig* folder : job->backupDirectories.Walk())
            protectedPaths.push_back(WithoutTrailingSlash(folder->basePath.Get()));
    }
    // A job's cleanup must not delete the remote folders of the disk's sync folders.
    for (const CStr& syncPath : SyncRemoteFolders(bucket)) protectedPaths.push_back(WithoutTrailingSlash(syncPath));
    if (protectedPaths.empty()) return;
    // Overlap counts in both directions. With "/b/photos" protected, the row "/b/photos/x.jpg"
    // goes because it lies inside, and the row "/b" goes because deleting it would take the
    // protected folder along.
    list->RemoveIf([&](const DeletedFileInfo& row) {
        return std::any_of(protectedPaths.begin(), protectedPaths.end(), [&](const CStr& p) {
            return p == row.path || PathContains(p.GetString(), row.path, '/') ||
                   PathContains(row.path, p.GetString(), '/');
        });
    });
}
