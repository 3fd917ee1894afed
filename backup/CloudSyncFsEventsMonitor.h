#pragma once
// CloudSyncFsEventsMonitor: the one watcher of the online disks' sync
// folders for the disk manager. A bucket manager asks it to watch its disk
// when it starts (the disk's "syncConfig" folders) and to stop when it shuts
// down or is reconfigured; while it watches any folder of a disk it observes
// that disk's file-change notices. The disk manager observes the sync events
// it publishes.
//
// It keeps the watch folders and the registrations; a notice is taken and
// deleted, and no sync event is published for it.
//
// Thread safety: StartWatching, StopWatching and Stop run under the manager
// lock; OnEvent comes from any thread that changed a disk. lock_ guards the
// watch folders only and is never held while registering with a disk, so a
// disk's observer lock (held while it posts to OnEvent) and lock_ are never
// taken in opposite orders.
// Failures: 90 "bucket != NULL" for a null bucket; the disk's failures pass on.

#include <mutex>
#include <set>
#include <vector>

#include "backup/SyncFileSystemEvent.h"
#include "diskcore/FileChangeEvent.h"
#include "foundation/CStr.h"
#include "foundation/IObserver.h"
#include "foundation/KObservable.h"

class IBucketManager;

class CloudSyncFsEventsMonitor : public KObservable<SyncFileSystemEvent, int, 0>,
                                 public IObserver<FileChangeEvent, int> {
public:
    CloudSyncFsEventsMonitor() = default;
    // Stop.
    ~CloudSyncFsEventsMonitor() override;
    CloudSyncFsEventsMonitor(const CloudSyncFsEventsMonitor&) = delete;
    CloudSyncFsEventsMonitor& operator=(const CloudSyncFsEventsMonitor&) = delete;

    // Adds the bucket's sync folders; observes its disk while any folder is watched.
    void StartWatching(IBucketManager* bucket);
    // Drops the bucket's folders and stops observing its disk.
    void StopWatching(IBucketManager* bucket);
    // Stops observing every disk and drops every folder.
    void Stop();
    // A file-change notice of a disk (taken).
    void OnEvent(int bucketID, FileChangeEvent* notice) override;
    int CountWatchFolders();

private:
    // One watched sync folder.
    struct WatchFolder {
        int bucketID;     // the disk's "bucketID"
        CStr localBase;   // the folder's "directoryName", no trailing '/'
        CStr remoteBase;  // its "basePath", no trailing '/'
    };

    std::mutex lock_;                     // guards folders_ and observed_
    std::vector<WatchFolder> folders_;    // in the order they were added
    std::set<IBucketManager*> observed_;  // buckets whose disk this monitor observes
};
