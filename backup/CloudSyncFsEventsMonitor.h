#pragma once
// CloudSyncFsEventsMonitor: the one watcher of the online disks' sync
// folders for the disk manager. A bucket manager asks it to watch its disk
// when it starts (the disk's "syncConfig" folders) and to stop when it shuts
// down or is reconfigured; while it watches any folder of a disk it observes
// that disk's file-change notices. The disk manager observes the sync events
// it publishes.
//
// A notice inside a watch folder becomes a sync event for each folder that
// holds it: a change keeps its kind (a modification is recursive), a move
// inside the folder keeps both former paths, a move in becomes a creation,
// a move out a deletion of the old path. Temporaries of the sync and of
// restores give nothing. Paths are first brought into canonical form inside
// the folder's online-disk folder (NormalizeNoticePath): notices from other
// machines are hints, and a path that leaves the folder, or holds bytes that
// are not UTF-8, reaches no folder.
//
// Thread safety: StartWatching, StopWatching and Stop run under the manager
// lock; OnEvent comes from any thread that changed a disk. lock_ guards the
// watch folders only: it is never held while registering with a disk or
// while the events are published, so a disk's observer lock (held while it
// posts to OnEvent) and lock_ are never taken in opposite orders.
// Failures: 90 "bucket != NULL" for a null bucket; the disk's failures pass
// on. OnEvent never throws (a failing observer is printed).

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup/SyncFileSystemEvent.h"
#include "backup/SyncFsEventsMonitor.h"
#include "backup/SyncPaths.h"
#include "diskcore/FileChangeEvent.h"
#include "foundation/CStr.h"
#include "foundation/IObserver.h"

class IBucketManager;

class CloudSyncFsEventsMonitor : public SyncFsEventsMonitor, public IObserver<FileChangeEvent, int> {
public:
    CloudSyncFsEventsMonitor() = default;
    // Stop.
    ~CloudSyncFsEventsMonitor() override;
    CloudSyncFsEventsMonitor(const CloudSyncFsEventsMonitor&) = delete;
    CloudSyncFsEventsMonitor& operator=(const CloudSyncFsEventsMonitor&) = delete;

    // Adds the bucket's sync folders; observes its disk while any folder is watched.
    void StartWatching(IBucketManager* bucket) override;
    // Drops the bucket's folders and stops observing its disk.
    void StopWatching(IBucketManager* bucket) override;
    // Stops observing every disk and drops every folder.
    void Stop() override;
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

    // The event of notice for one watch folder, or null when it is not the
    // folder's. path and former: the notice's paths in canonical form, or null
    // when they have none.
    static std::unique_ptr<SyncFileSystemEvent> EventFor(const WatchFolder& folder, const FileChangeEvent& notice,
                                                         const CStr* path, const CStr* former);
    // Positions of the folders holding path (canonical), added to positions. REQUIRES lock_.
    void FoldersHoldingLocked(const CStr& path, std::vector<size_t>& positions) const;
    // Rebuilds byRemote_ after folders_ changed. REQUIRES lock_.
    void IndexLocked();

    std::mutex lock_;                   // guards folders_ and observed_
    std::vector<WatchFolder> folders_;  // in the order they were added
    std::unordered_multimap<std::string, size_t, SyncBaseHash, std::equal_to<>>
        byRemote_;                        // remote base to positions in folders_
    std::set<IBucketManager*> observed_;  // buckets whose disk this monitor observes
};
