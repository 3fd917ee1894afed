#include "manager/BucketEventRoutes.h"

#include "backup/SyncFileSystemEvent.h"
#include "manager/BucketManager.h"

void BucketEventRoutes::Add(int bucketID, BucketManager* manager) {
    std::lock_guard<std::mutex> guard(lock_);
    routes_.emplace(bucketID, manager);
}

void BucketEventRoutes::Remove(BucketManager* manager) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = routes_.begin(); it != routes_.end();)
        it = it->second == manager ? routes_.erase(it) : std::next(it);
}

bool BucketEventRoutes::Deliver(std::unique_ptr<SyncFileSystemEvent> event) {
    if (!event) return false;
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = routes_.find(event->bucketID);
    if (found == routes_.end()) return false;
    found->second->SyncElement(std::move(event));
    return true;
}
