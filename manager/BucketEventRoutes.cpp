/*
 * Looks up a bucket manager by id and runs work on it outside the lock, with a use count keeping
 * Remove from returning too early.
 */
#include "manager/BucketEventRoutes.h"

#include "backup/SyncFileSystemEvent.h"
#include "manager/BucketManager.h"

void BucketEventRoutes::Add(int bucketID, BucketManager* manager) {
    // The channel name is fetched before locking, so no bucket manager code runs under lock_.
    const CStr channel = manager->GetBucketConfig() ? manager->GetFileChangesChannelName() : CStr();
    std::lock_guard<std::mutex> guard(lock_);
    routes_.emplace(bucketID, Route{manager, channel});
}

void BucketEventRoutes::Remove(BucketManager* manager) {
    std::unique_lock<std::mutex> guard(lock_);
    for (auto it = routes_.begin(); it != routes_.end();)
        it = it->second.manager == manager ? routes_.erase(it) : std::next(it);
    // New uses cannot begin once the routes are erased, so the count can only fall. Work must not
    // remove the bucket manager it runs on: it would wait for itself.
    released_.wait(guard, [&] { return inUse_.count(manager) == 0; });
}

bool BucketEventRoutes::With(int bucketID, const std::function<void(BucketManager&)>& work) {
    BucketManager* target = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = routes_.find(bucketID);
        if (found == routes_.end()) return false;
        target = found->second.manager;
        // Counted under the same lock as the look-up, so Remove cannot slip in between.
        ++inUse_[target];
    }
    // Ends the use also when the work throws.
    struct Use {
        BucketEventRoutes& routes;
        BucketManager* manager;
        ~Use() {
            std::lock_guard<std::mutex> guard(routes.lock_);
            // Remove tests for a missing key, so a count of zero has to be erased.
            if (--routes.inUse_[manager] == 0) routes.inUse_.erase(manager);
            routes.released_.notify_all();
        }
    } use{*this, target};
    work(*target);
    return true;
}

bool BucketEventRoutes::Deliver(std::unique_ptr<SyncFileSystemEvent> event) {
    if (!event) return false;
    const int bucketID = event->bucketID;
    // The event is moved out only if the work runs; without a route it is deleted on return.
    return With(bucketID, [&](BucketManager& manager) { manager.SyncElement(std::move(event)); });
}

std::vector<std::pair<int, BucketEventRoutes::Route>> BucketEventRoutes::Routes() {
    std::lock_guard<std::mutex> guard(lock_);
    return {routes_.begin(), routes_.end()};
}
