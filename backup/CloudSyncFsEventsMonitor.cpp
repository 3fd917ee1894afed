#include "backup/CloudSyncFsEventsMonitor.h"

#include <memory>

#include "backup/IBucketManager.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BucketConfig.h"
#include "foundation/KDException.h"

namespace {

CStr WithoutTrailingSlash(const CStr& path) {
    unsigned length = path.GetLength();
    while (length > 1 && path.GetString()[length - 1] == '/') --length;
    CStr out;
    path.GetLeft(length, out);
    return out;
}

}  // namespace

CloudSyncFsEventsMonitor::~CloudSyncFsEventsMonitor() {
    try {
        Stop();
    } catch (KDException&) {
        // A disk that cannot be unregistered from is going away with its bucket.
    }
}

void CloudSyncFsEventsMonitor::StartWatching(IBucketManager* bucket) {
    if (bucket == nullptr) KD_THROW_MSG(xAssertFailed, "bucket != NULL");
    BucketConfig* config = bucket->GetBucketConfig();
    bool observe = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (config != nullptr) {
            for (BackupDirectoryConfig* folder : config->syncConfig.Walk())
                folders_.push_back({config->bucketID.value, WithoutTrailingSlash(folder->directoryName.Get()),
                                    WithoutTrailingSlash(folder->basePath.Get())});
        }
        observe = !folders_.empty() && observed_.insert(bucket).second;
    }
    if (observe) bucket->AddObserver(this, config ? config->bucketID.value : 0);
}

void CloudSyncFsEventsMonitor::StopWatching(IBucketManager* bucket) {
    if (bucket == nullptr) KD_THROW_MSG(xAssertFailed, "bucket != NULL");
    const BucketConfig* config = bucket->GetBucketConfig();
    const int id = config ? config->bucketID.value : 0;
    bool observed = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::erase_if(folders_, [id](const WatchFolder& folder) { return folder.bucketID == id; });
        observed = observed_.erase(bucket) != 0;
    }
    if (observed) bucket->RemoveObserver(this);
}

void CloudSyncFsEventsMonitor::Stop() {
    std::set<IBucketManager*> observed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        observed.swap(observed_);
        folders_.clear();
    }
    for (IBucketManager* bucket : observed) bucket->RemoveObserver(this);
}

void CloudSyncFsEventsMonitor::OnEvent(int /*bucketID*/, FileChangeEvent* notice) {
    const std::unique_ptr<FileChangeEvent> owned(notice);
}

int CloudSyncFsEventsMonitor::CountWatchFolders() {
    std::lock_guard<std::mutex> guard(lock_);
    return int(folders_.size());
}
