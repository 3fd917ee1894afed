#pragma once
// SyncFsEventsMonitor: a source of sync events for the folders of online
// disks. A bucket manager's folders are added with StartWatching and
// dropped with StopWatching; Stop ends everything. Observers (the disk
// manager, a sync manager) each receive their own heap copy of every event.
//
// The thread named "SyncFsEventsMonitor" is the place a kernel change
// notification would be read; no monitor of this edition has one, so its
// body returns at once.
//
// Thread safety and failures: those of the derived monitor.

#include "backup/SyncFileSystemEvent.h"
#include "foundation/AsyncThread.h"
#include "foundation/KObservable.h"

class IBucketManager;

class SyncFsEventsMonitor : public AsyncThread, public KObservable<SyncFileSystemEvent, int, 0> {
public:
    SyncFsEventsMonitor() : AsyncThread("SyncFsEventsMonitor") {}
    ~SyncFsEventsMonitor() override = default;

    virtual void StartWatching(IBucketManager* bucket) = 0;
    virtual void StopWatching(IBucketManager* bucket) = 0;
    virtual void Stop() = 0;

protected:
    void ExecuteAsyncThread() override {}
};
