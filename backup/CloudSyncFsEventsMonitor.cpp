#include "backup/CloudSyncFsEventsMonitor.h"

#include <memory>
#include <vector>

#include "backup/IBucketManager.h"
#include "backup/SyncPaths.h"
#include "backup/SyncUtil.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BucketConfig.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "network/PinwickNoticePath.h"

namespace {

// path in canonical form inside base ("" is the whole disk), or false.
bool InsideFolder(const CStr& path, const CStr& base, CStr& canonical) {
    if (!NormalizeNoticePath(path.GetString(), base.IsEmpty() ? "/" : base.GetString(), canonical)) return false;
    return SyncPathInside(base.GetString(), canonical.GetString());
}

}  // namespace

CloudSyncFsEventsMonitor::~CloudSyncFsEventsMonitor() {
    try {
        Stop();
    } catch (KDException&) {
        // A disk that cannot be unregistered from is going away with its bucket.
    }
    ShutdownAndWait();
}

void CloudSyncFsEventsMonitor::StartWatching(IBucketManager* bucket) {
    if (bucket == nullptr) KD_THROW_MSG(xAssertFailed, "bucket != NULL");
    BucketConfig* config = bucket->GetBucketConfig();
    bool observe = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (config != nullptr) {
            for (BackupDirectoryConfig* folder : config->syncConfig.Walk())
                folders_.push_back({config->bucketID.value, SyncBase(folder->directoryName.Get().GetString()),
                                    SyncBase(folder->basePath.Get().GetString())});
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
    ShutdownAndWait();
    std::set<IBucketManager*> observed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        observed.swap(observed_);
        folders_.clear();
    }
    for (IBucketManager* bucket : observed) bucket->RemoveObserver(this);
}

std::unique_ptr<SyncFileSystemEvent> CloudSyncFsEventsMonitor::EventFor(const WatchFolder& folder,
                                                                        const FileChangeEvent& notice) {
    const char* local = folder.localBase.GetString();
    const char* remote = folder.remoteBase.GetString();
    CStr path;
    if (InsideFolder(notice.path, folder.remoteBase, path)) {
        auto event =
            std::make_unique<SyncFileSystemEvent>(folder.bucketID, notice.operation == fsoModified, notice.entity,
                                                  notice.operation, path.GetString(), fcsRemote, local, remote);
        if (notice.operation != fsoMoved) return event;
        // The former path of a notice is an online-disk path, whoever moved it.
        CStr former;
        if (InsideFolder(notice.sourcePath, folder.remoteBase, former))
            event->SetOriginalEntityPaths(former.GetString(), fcsRemote, local, remote);
        else
            event->operation = fsoCreated;
        return event;
    }
    CStr former;
    if (notice.operation == fsoMoved && InsideFolder(notice.sourcePath, folder.remoteBase, former))
        return std::make_unique<SyncFileSystemEvent>(folder.bucketID, false, notice.entity, fsoDeleted,
                                                     former.GetString(), fcsRemote, local, remote);
    return nullptr;
}

void CloudSyncFsEventsMonitor::OnEvent(int bucketID, FileChangeEvent* notice) {
    const std::unique_ptr<FileChangeEvent> owned(notice);
    if (!owned || SyncUtil::IsTempSyncFile(owned->path.GetString())) return;
    std::vector<std::unique_ptr<SyncFileSystemEvent>> events;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const WatchFolder& folder : folders_) {
            if (folder.bucketID != bucketID) continue;
            if (auto event = EventFor(folder, *owned)) events.push_back(std::move(event));
        }
    }
    if (events.empty() && kelvorDebugLevel.load() > 4)
        ExternDebugPrint("Sync: change notice outside every sync folder: \"%s\"", owned->path.GetString());
    for (const auto& event : events) {
        try {
            NotifyObservers(*event);
        } catch (KDException& e) {
            if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
        }
    }
}

int CloudSyncFsEventsMonitor::CountWatchFolders() {
    std::lock_guard<std::mutex> guard(lock_);
    return int(folders_.size());
}
