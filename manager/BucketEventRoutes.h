#pragma once
// BucketEventRoutes: the running bucket managers by bucket id, for the sync
// events that arrive on other threads without the manager lock. A bucket
// manager is added once it started and removed before it stops; removal
// waits for a hand-over to it that is under way, so once Remove returns no
// thread reaches that bucket manager through here.
//
// Thread safety: every operation may be called from any thread; one plain
// mutex, held only for a look-up and one hand-over (SyncElement queues the
// event and returns). It is taken after the manager lock, never before it,
// and nothing that holds it waits for the manager lock.
// Failures: none; an event without a running bucket manager is deleted.

#include <map>
#include <memory>
#include <mutex>

class BucketManager;
class SyncFileSystemEvent;

class BucketEventRoutes {
public:
    // Routes the bucket id's events to manager from now on.
    void Add(int bucketID, BucketManager* manager);
    // Stops routing to manager (other ids are left alone).
    void Remove(BucketManager* manager);
    // Hands the event to the bucket manager of its bucket id, or deletes it.
    // True when it was handed over.
    bool Deliver(std::unique_ptr<SyncFileSystemEvent> event);

private:
    std::mutex lock_;                            // guards routes_ and every hand-over
    std::multimap<int, BucketManager*> routes_;  // bucket id to running bucket managers, in start order
};
