#pragma once
// IBucketManager: what the sync manager, the backup jobs and the restores of
// one online disk ask of the bucket manager that owns them (manager/
// implements it). They are told their bucket manager when they are made and
// never outlive it.
//
// Thread safety: the calls come from the jobs' own threads; each operation
// says what it locks. Failures: KDException as each operation states.

#include "diskcore/FileChangeEvent.h"
#include "foundation/IObserver.h"

class BucketConfig;
class KelvorDiskAPI;
class KelvorStringArray;

class IBucketManager {
public:
    virtual ~IBucketManager() = default;

    // The online disk's settings (replaced by a reconfiguration).
    virtual BucketConfig* GetBucketConfig() const = 0;
    // The disk file access goes through (the write-behind queue, or the
    // format disk when "asyncOperations" is off); null when not started.
    virtual KelvorDiskAPI* GetKelvorDisk() const = 0;
    // Drops the cached listing and contents below path, as a change notice
    // from elsewhere would.
    virtual void ExpireClearCacheForDir(const char* path) = 0;
    // The online disk's file-change notices (each observer gets its own
    // copy, tagged with tag); 90 "NULL != kelvorDisk" before a start.
    virtual void AddObserver(IObserver<FileChangeEvent, int>* observer, int tag) = 0;
    virtual void RemoveObserver(IObserver<FileChangeEvent, int>* observer) = 0;
    // The directories the disk's cache flushed to the bucket (tagged with
    // tag); nothing for a bucket manager without a disk cache.
    virtual void AddDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>* observer, int tag) {
        (void)observer;
        (void)tag;
    }
    virtual void RemoveDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>* observer) { (void)observer; }
    // Tells the management front end that a sync folder's icon may change.
    virtual void PostRefreshSyncFolderIcon(const char* path) { (void)path; }
};
