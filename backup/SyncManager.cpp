#include "backup/SyncManager.h"

#include "backup/SyncFileSystemEvent.h"
#include "foundation/KDException.h"

SyncManager::SyncManager(IBucketManager* bucket, KelvorDiskBase* disk) : bucket_(bucket), disk_(disk) {}

void SyncManager::Startup() {
    if (bucket_ == nullptr || disk_ == nullptr) KD_THROW_MSG(xAssertFailed, "bucketManager != NULL");
    running_ = true;
}

void SyncManager::SyncAllFolders(bool /*fullResync*/) {}

void SyncManager::Reconfigure(const BucketConfig* /*previous*/, const BucketConfig* current) {
    if (current == nullptr) KD_THROW_MSG(xAssertFailed, "newConfig != NULL");
}

void SyncManager::SyncElement(std::unique_ptr<SyncFileSystemEvent> /*event*/) {}

void SyncManager::Shutdown() { running_ = false; }

void SyncManager::Resync() {
    CancelCurrentOperation();
    SyncAllFolders(false);
}

void SyncManager::EnableAndResync() {
    syncEnabled_ = true;
    Resync();
}

void SyncManager::Disable() {
    syncEnabled_ = false;
    CancelCurrentOperation();
}

bool SyncManager::CancelActiveOperation(int /*operationID*/) { return false; }
