#pragma once
// BucketFileChangesProxy: carries the directories an online disk flushed to
// the other machines that use the disk, and their notices back, on the
// disk's file-change channel. The disk manager makes one when its disks
// start; each bucket manager is observed from its start to its shut-down.
//
// It keeps which bucket managers are observed; it sends and receives no
// channel traffic itself.
//
// Thread safety: every operation may be called from any thread (one lock).
// Failures: 90 "bucket" for a null bucket manager.

#include <mutex>
#include <set>

class IBucketManager;

class BucketFileChangesProxy {
public:
    BucketFileChangesProxy() = default;
    BucketFileChangesProxy(const BucketFileChangesProxy&) = delete;
    BucketFileChangesProxy& operator=(const BucketFileChangesProxy&) = delete;

    void StartObserving(IBucketManager* bucket);
    void StopObserving(IBucketManager* bucket);
    bool IsObserving(IBucketManager* bucket);

private:
    std::mutex lock_;                     // guards observed_
    std::set<IBucketManager*> observed_;  // the bucket managers observed
};
