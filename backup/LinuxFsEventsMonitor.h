#pragma once
// LinuxFsEventsMonitor: the registry of a sync manager's local folders and
// their subfolders. No kernel change notification is opened in this edition:
// local changes reach the sync through whole-folder runs, this monitor never
// produces an event, and every watch gets descriptor 0, so the registry holds
// at most one record (the folder added last) beside the list of every path
// added.
//
// Thread safety: every operation may be called from any thread (lock_,
// never held during a folder walk or while the thread is joined).
// Failures: 90 "bucket != NULL" / "bucketConfig != NULL" for a missing bucket
// or settings; a folder walk passes its KDException on.

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "backup/SyncFsEventsMonitor.h"
#include "foundation/CStr.h"

class BackupDirectoryConfig;

class LinuxFsEventsMonitor : public SyncFsEventsMonitor {
public:
    LinuxFsEventsMonitor() = default;
    // Stop, then every record and path is dropped.
    ~LinuxFsEventsMonitor() override;

    // Marks the monitor ready (the notification handle is 0 here).
    void Init();
    // Registers every sync folder of the bucket with its subfolders, less
    // excluded ones; then Watch.
    void StartWatching(IBucketManager* bucket) override;
    // Drops the bucket's folders; then Watch.
    void StopWatching(IBucketManager* bucket) override;
    // Ends the thread.
    void Stop() override;
    // Restarts the thread when anything is registered.
    virtual void Watch();

    void AddWatchedPathAndSubPaths(int bucketID, const char* localPath, const char* remotePath);
    // Adds one existing local directory (once); a trailing '/' is dropped.
    void AddWatchedPath(int bucketID, const char* localPath, const char* remotePath);
    // Drops every record and path beginning with prefix (all for "").
    void RemoveWatchedPaths(const char* prefix);
    // Drops the records below the folder whose last name its
    // "excludeDirectoriesWildcard" excludes; their paths stay listed.
    void RemoveExcludedWatches(IBucketManager* bucket, const BackupDirectoryConfig& folder);

    // A record's local path equals path.
    bool Watching(const char* path);
    // By lstat: a directory fseFolder, a regular file fseFile, anything else 0.
    static FileSystemEntity EntityForEventPath(const char* path);

    // Inspection.
    int CountWatchRecords();
    std::vector<CStr> WatchedPaths();

private:
    // One kernel watch as it would be kept.
    struct ActiveWatch {
        CStr localPath;   // the watched directory
        int bucketID;     // its online disk
        CStr remotePath;  // the same folder on the online disk
    };

    void InitIfNeeded();

    std::mutex lock_;                     // guards every field below
    bool initialized_ = false;            // Init ran
    int notificationHandle_ = 0;          // no kernel notification in this edition
    std::set<CStr> watchedPaths_;         // every local path added
    std::map<int, ActiveWatch> watches_;  // by watch descriptor
};
