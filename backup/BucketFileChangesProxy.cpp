#include "backup/BucketFileChangesProxy.h"

#include "foundation/KDException.h"

void BucketFileChangesProxy::StartObserving(IBucketManager* bucket) {
    if (bucket == nullptr) KD_THROW_MSG(xAssertFailed, "bucket");
    std::lock_guard<std::mutex> guard(lock_);
    observed_.insert(bucket);
}

void BucketFileChangesProxy::StopObserving(IBucketManager* bucket) {
    if (bucket == nullptr) KD_THROW_MSG(xAssertFailed, "bucket");
    std::lock_guard<std::mutex> guard(lock_);
    observed_.erase(bucket);
}

bool BucketFileChangesProxy::IsObserving(IBucketManager* bucket) {
    std::lock_guard<std::mutex> guard(lock_);
    return observed_.count(bucket) != 0;
}
