// KelvorDiskManager: the front end's listing, restore, search, cleanup and
// vault requests, each forwarded to the running bucket manager of its disk.
#include "backup/DeletedFileList.h"
#include "backup/RestoreFileList.h"
#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupStats.h"
#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/DirectoryList.h"
#include "foundation/KDException.h"
#include "manager/KelvorDiskManager.h"
#include "manager/SnapshotListing.h"

namespace {

// A ".." component in a destination is refused before anything is restored:
// a restore writes only where its list says, never beside it.
void RequireDestinationsInPlace(const RestoreFileList* list) {
    // A null list has nothing to check and passes; the two restores then hand the null on to the
    // disk.
    if (list == nullptr) return;
    for (int i = 0; i < list->Count(); ++i) {
        const _RestoreFileInfo* entry = list->GetAt(i);
        // A missing folder or name counts as empty, so an entry with only one of them is still
        // checked.
        CStr destination(entry->localDir ? entry->localDir : "");
        destination += entry->localName ? entry->localName : "";
        // With backslashes turned into slashes, one search covers both ways of writing a path.
        destination.Replace('\\', '/', 0);
        // The added slashes let one pattern match a ".." at the start, in the middle or at the
        // end. "docs\..\x" becomes "/docs/../x/" and is refused, as is a bare "..", while "a..b"
        // becomes "/a..b/" and passes, because its dots are only part of a name.
        const CStr framed = "/" + destination + "/";
        if (framed.Find("/../") >= 0)
            KD_THROW(xInvalidPath, "Restore destination climbs out of its folder: %s", destination.GetString());
    }
}

}  // namespace

// A missing configuration throws, but a disk that is not running gives an empty list, so the
// caller cannot tell it from an empty folder.
std::unique_ptr<DirectoryList> KelvorDiskManager::GetDirectoryListing(int bucketID, const char* path) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    BucketManager* bucket = GetBucketByID(bucketID);
    return bucket ? bucket->GetDirectoryListing(path) : std::make_unique<DirectoryList>();
}

// Answers from two listings of the same disk, the live folder and its counterpart under the
// archive path. The archived entries are merged into the live list for the given time, and that
// list is returned.
std::unique_ptr<DirectoryList> KelvorDiskManager::GetSnapshotDirectoryListing(int bucketID, const char* path,
                                                                              int64_t snapshotTime) {
    // Both assertions come before any work; config_ is read under the lock
    // that guards it.
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    if (path == nullptr) KD_THROW_MSG(xAssertFailed, "path");
    BucketManager* bucket = GetBucketByID(bucketID);
    if (bucket == nullptr) return std::make_unique<DirectoryList>();
    // The archive path comes from the disk's own settings, so the disk has to be found before the
    // folders can be worked out.
    const snapshotlisting::Folders folders =
        snapshotlisting::FoldersOf(bucket->GetBucketConfig()->archivePath.Get(), path);
    std::unique_ptr<DirectoryList> list = bucket->GetDirectoryListing(folders.live);
    std::unique_ptr<DirectoryList> archived = bucket->GetDirectoryListing(folders.archived);
    snapshotlisting::Merge(*list, *archived, snapshotTime);
    return list;
}

// Takes ownership of the list. One bad destination throws before the disk is even looked up, so no
// entry of that list is restored and the caller gets the exception even if the disk is not
// running.
void KelvorDiskManager::StartBlockBackupRestore(int bucketID, const char* backupGUID,
                                                std::unique_ptr<RestoreFileList> list) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    RequireDestinationsInPlace(list.get());
    // A list that reaches no vault is freed on the way out.
    if (BucketManager* bucket = GetBucketByID(bucketID)) bucket->StartBlockBackupRestore(backupGUID, std::move(list));
}

void KelvorDiskManager::StartLegacyRestore(int bucketID, std::unique_ptr<RestoreFileList> list) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    // The check needs the list while this method still owns it; after the move below the pointer
    // is empty.
    RequireDestinationsInPlace(list.get());
    if (BucketManager* bucket = GetBucketByID(bucketID)) bucket->StartLegacyRestore(std::move(list));
}

// False covers both a disk that is not running and a search the disk did not start. The disk gets
// the manager's event sink together with notifyParam.
bool KelvorDiskManager::StartBackupSearch(int bucketID, int backupJobID, int notifyParam) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    BucketManager* bucket = GetBucketByID(bucketID);
    return bucket != nullptr && bucket->StartBackupSearch(backupJobID, events_, notifyParam);
}

bool KelvorDiskManager::StartBackupCleanup(std::unique_ptr<DeletedFileList> list) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    // The disk's number is read from the list itself, so a null list has to be turned away before
    // the lookup.
    if (!list) return false;
    // The job checks every row against its own base paths before it deletes.
    BucketManager* bucket = GetBucketByID(list->bucketID);
    // The lookup above has already read bucketID, so the list can be moved here. If no disk was
    // found the move is skipped and the list is freed on return.
    return bucket != nullptr && bucket->StartBackupCleanup(std::move(list));
}

bool KelvorDiskManager::StartBackupGarbageCollection(int bucketID) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    BucketManager* bucket = GetBucketByID(bucketID);
    return bucket != nullptr && bucket->StartBackupGarbageCollection();
}

bool KelvorDiskManager::StartBackupOptimization(int bucketID) {
    KAutoMutex guard(&lock_);
    if (!config_) KD_THROW_MSG(xAssertFailed, "globalConfig");
    BucketManager* bucket = GetBucketByID(bucketID);
    return bucket != nullptr && bucket->StartBackupOptimization();
}

// The vault questions need no configuration: without one no disk runs.

BackupVaultListPtr KelvorDiskManager::GetBackupVaultList(int bucketID) {
    KAutoMutex guard(&lock_);
    BucketManager* bucket = GetBucketByID(bucketID);
    // A disk that is not running yields a new empty list instead of null.
    return bucket ? bucket->GetBackupVaultList() : BackupVaultListPtr(new BackupVaultList);
}

std::unique_ptr<BackupInfoList> KelvorDiskManager::GetBackupList(int bucketID, const char* backupGUID) {
    KAutoMutex guard(&lock_);
    BucketManager* bucket = GetBucketByID(bucketID);
    return bucket ? bucket->GetBackupList(backupGUID) : std::make_unique<BackupInfoList>();
}

std::unique_ptr<DirectoryList> KelvorDiskManager::GetBackupDirectoryListing(int bucketID, const char* backupGUID,
                                                                            int backupID, const char* path,
                                                                            bool includeDirectories,
                                                                            bool includeFiles) {
    KAutoMutex guard(&lock_);
    BucketManager* bucket = GetBucketByID(bucketID);
    if (bucket == nullptr) return std::make_unique<DirectoryList>();
    // A null path is passed on as the empty string, unlike in the snapshot listing, where it
    // throws.
    return bucket->GetBackupDirectoryListing(backupGUID, backupID, path ? path : "", includeDirectories, includeFiles);
}

void KelvorDiskManager::GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path,
                                               bool includeSubdirs, int& fileCount, int64_t& totalSize) {
    KAutoMutex guard(&lock_);
    // If the disk is not running, fileCount and totalSize keep the values the caller put in, so
    // set them before the call.
    if (BucketManager* bucket = GetBucketByID(bucketID))
        bucket->GetBackupDirectorySize(backupGUID, backupID, path ? path : "", includeSubdirs, fileCount, totalSize);
}

int KelvorDiskManager::OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent) {
    KAutoMutex guard(&lock_);
    BucketManager* bucket = GetBucketByID(bucketID);
    // A disk that is not running reports the same kOpenFailed code the vault manager defines, so
    // callers need no separate case for it.
    return bucket ? bucket->OpenBackupVaultForRestore(backupGUID, openIfNotPresent) : BlockBackupManager::kOpenFailed;
}

bool KelvorDiskManager::AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery,
                                              BackupStats& stats) {
    KAutoMutex guard(&lock_);
    BucketManager* bucket = GetBucketByID(bucketID);
    // A disk that is not running answers true here, the reverse of the Start methods above, and
    // leaves stats untouched.
    return bucket == nullptr || bucket->AsyncQueryBackupStats(backupGUID, startNewQuery, stats);
}

// The result is inverted: true means there is no next job, and then neither output is written. On
// false, name is set, and time too unless its pointer is null.
bool KelvorDiskManager::GetNextBackupJobInfo(int64_t* time, CStr& name) {
    KAutoMutex guard(&lock_);
    if (!config_) return true;
    bool none = true;
    int64_t earliest = 0;
    CStr earliestName;
    // Keeps the earliest job seen so far. The disk's call has to come first in the condition
    // because it fills next, which the comparison reads. With times 500, 300 and 300 the second
    // disk wins: 300 beats 500, and the third is not strictly earlier.
    for (BucketManager* bucket : bucketManagers_.Walk()) {
        int64_t next = 0;
        CStr jobName;
        // Strictly earlier only: of equal times the disk started first keeps its job.
        if (bucket->GetNextBackupJobInfo(&next, jobName) || (!none && next >= earliest)) continue;
        none = false;
        earliest = next;
        earliestName = jobName;
    }
    if (none) return true;
    if (time) *time = earliest;
    name = earliestName;
    return false;
}
