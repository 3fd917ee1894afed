#pragma once
// SimpleBackupSyncUtilities: what the file-by-file backup and the folder sync
// share: the path order both sides sort by, the comparisons for directory
// listings and scan records, the exclusions no setting can lift, the lenient
// time comparison, the remote folder chain that mirrors a local one, and the
// data callback that uploads a local file.
//
// Hard exclusions: a file larger than kMaxFileSize, anything in or below the
// service's own cache directory, and restore temporaries (names ending in
// kRestoringSuffix) are never transferred.
//
// Stateless; every function may run on any thread. Failures as each says.

#include <cstdint>
#include <functional>

#include "foundation/KFastMutex.h"
#include "foundation/KelvorArray.h"

class BackupJobConfig;
class BackupThreadSearchData;
class CStr;
class KDException;
class FileSnapshotManager;
class SnapshotFile;
class DirectoryEntry;
class GlobalConfig;
class KelvorDiskAPI;
struct BackupFile;

class SimpleBackupSyncUtilities {
public:
    static constexpr int64_t kMaxFileSize = 5368709120;  // 5 GiB
    static constexpr const char* kRestoringSuffix = ".$$$restoring$$$";
    static constexpr int64_t kMaxIgnoredShift = 12 * 3600;  // a time-zone shift of at most 12 hours

    // Order of two paths by their '/'-separated names, over the first n bytes
    // of each (n < 0: all); empty names (repeated, leading and trailing '/')
    // do not count. Names compare canonically and case-sensitively; a path
    // that has names left after the other ran out is the greater. So "/a/b"
    // < "/a/b/c" < "/a/bb": every folder is followed by its own subtree.
    static int dircmpn(const char* a, const char* b, int n);
    // Files before folders, then the canonical order of the paths.
    static int DirectoryEntryCompare(const DirectoryEntry* x, const DirectoryEntry* y);
    static int DirectoryEntryCompareLarge(DirectoryEntry* const* x, DirectoryEntry* const* y);
    // Directories first, then the remote directories by dircmpn (records that
    // share one directory text are equal at once), then the names.
    static int BackupFileCompare5(BackupFile* const* x, BackupFile* const* y);

    // False when the record must not be transferred: status 0; larger than
    // kMaxFileSize (reported as a warning "xFileTooLarge", status set to 4);
    // its local directory is the service's "cacheDirectory" or lies below it
    // (status set to 4); its name ends with kRestoringSuffix.
    static bool CheckHardExclusions(BackupFile* record, const GlobalConfig* config);
    // True for a file larger than kMaxFileSize, reported as CheckHardExclusions
    // reports it (name: the file's name or path).
    static bool ExceedsMaxFileSize(int64_t size, const char* name);
    // Sorts the records by BackupFileCompare5 and keeps the later of
    // neighbours of one remote directory and name; seen (may be empty) is
    // told each record in the new order and whether it replaced the one before.
    static void SortKeepingLater(KelvorArray<BackupFile, KNullMutex>& files,
                                 const std::function<void(const BackupFile*, bool)>& seen = {});
    // Up to retries + 1 attempts of step without a pause; false, with the
    // last failure in last, when every one threw a KDException.
    static bool AttemptAtOnce(int retries, const std::function<void()>& step, KDException& last);
    // Whether the local time counts as later than the remote one; with
    // ignoreTZChanges a difference of whole hours up to 12 either way does not.
    static bool IsLocalTimeLater(int64_t local, int64_t remote, bool ignoreTZChanges);
    // Creates remoteDir on the disk with its missing parents: level by level
    // while the remote chain mirrors the local one (same last names), the rest
    // at once with the disk's own recursive creation. The disk's failures
    // (and 14 "xInvalidDirectory" for a remoteDir without '/') pass on.
    static void CreateDirectoryRecursive(KelvorDiskAPI* disk, const char* localDir, const char* remoteDir, int logId);
    // Upload data callback (context: the run's BackupThreadSearchData): reads
    // the next bytes of its open local file, adds them to progress and
    // currentFileBytes; false at the end of the file. Raises 37
    // "xOperationAborted" once the run's abort reason is set, 90 without an
    // open file, and the read failures of the file snapshot.
    static bool GetBackupFileData(char* buffer, int* length, int capacity, void* context);
    // The attribute text of an upload from the open file: "wattr", "mode",
    // "mtime" and "ctime", each when not 0; known false (and an empty text)
    // when the file's status cannot be read. modified gets the file's time.
    static CStr UploadAttributes(FileSnapshotManager& snapshots, SnapshotFile* file, bool& known, int64_t& modified);
    // Resource forks do not exist on this platform: nothing to do.
    static void BackupResourceFork(KelvorDiskAPI* disk, BackupThreadSearchData* data, const char* localPath,
                                   BackupFile* record, int logId, BackupJobConfig* job);
};
