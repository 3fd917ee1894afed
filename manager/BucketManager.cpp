#include "manager/BucketManager.h"

#include "backup/SyncFileSystemEvent.h"
#include "configuration/BucketConfig.h"

BucketManager::BucketManager(BucketConfig* config) : config_(config) {}

int BucketManager::GetBucketID() const { return config_ ? config_->bucketID.value : 0; }

void BucketManager::Think(long /*now*/) {}

bool BucketManager::IsActive() { return false; }

void BucketManager::UpdateLoginTicket() {}

void BucketManager::UpdateKelvorServer() {}

void BucketManager::SyncElement(std::unique_ptr<SyncFileSystemEvent> /*event*/) {}

void BucketManager::RemoveObserver(IObserver<FileChangeEvent, int>* /*observer*/) {}

void BucketManager::Shutdown() {}
