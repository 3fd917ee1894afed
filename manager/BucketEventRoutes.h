#pragma once
// BucketEventRoutes: the running bucket managers by bucket id, for the work
// that arrives on other threads without the manager lock: sync events, and
// the remote-change proxy's notices, cancels and resyncs. A bucket manager is
// added once it started and removed before it stops; removal waits for work
// on it that is under way, so once Remove returns no thread reaches that
// bucket manager through here.
//
// Thread safety: every operation may be called from any thread. lock_ is
// held only for look-ups and the use counts, never while the work runs, so
// the work may come back here (a remote change posts a sync event). It is
// taken after the manager lock, never before it; Remove waits under the
// manager lock, so the work never waits for the manager lock.
// Failures: none of its own; the work's KDException passes on (its use
// ended). An event without a running bucket manager is deleted.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/CStr.h"

class BucketManager;
class SyncFileSystemEvent;

class BucketEventRoutes {
public:
    // One running bucket manager.
    struct Route {
        BucketManager* manager;  // not owned
        CStr channel;            // its file-change channel when it started
    };

    // Routes the bucket id's work to manager from now on.
    void Add(int bucketID, BucketManager* manager);
    // Stops routing to manager (other ids are left alone) and waits until no
    // work on it runs.
    void Remove(BucketManager* manager);
    // Hands the event to the bucket manager of its bucket id, or deletes it.
    // True when it was handed over.
    bool Deliver(std::unique_ptr<SyncFileSystemEvent> event);
    // Runs work on the first running bucket manager of the id; false without one.
    bool With(int bucketID, const std::function<void(BucketManager&)>& work);
    // Every route as (bucket id, route), in start order per id.
    std::vector<std::pair<int, Route>> Routes();

private:
    std::mutex lock_;                      // guards routes_ and inUse_
    std::condition_variable released_;     // signalled when a use ends
    std::multimap<int, Route> routes_;     // bucket id to running bucket managers, in start order
    std::map<BucketManager*, int> inUse_;  // work running on each bucket manager
};
