/*
 * Turns the file-change notices of online disks into sync events for the sync folders that hold
 * the changed paths. Starting a bucket fills one folder list shared by all disks, and an index
 * from remote base to list position is rebuilt whenever that list changes. A notice is brought to
 * canonical paths, matched through the index, narrowed to the disk it came from and turned into at
 * most one event per folder. Events are collected under the lock and published after it is
 * released.
 */
#include "backup/CloudSyncFsEventsMonitor.h"

#include <algorithm>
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

// path in canonical form on the disk, or false.
bool Canonical(const CStr& path, CStr& canonical) { return NormalizeNoticePath(path.GetString(), "/", canonical); }

}  // namespace

CloudSyncFsEventsMonitor::~CloudSyncFsEventsMonitor() {
    try {
        Stop();
    } catch (KDException&) {
        // A disk that cannot be unregistered from is going away with its bucket.
    }
    ShutdownAndWait();
}

// Folders are appended, not replaced, so a bucket already watched must go through StopWatching
// before it is started again. A bucket without a configuration adds no folders.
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
        IndexLocked();
        // The insert reports whether the bucket is new to the set, so a repeated start does not
        // register this observer a second time.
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
        // Erasing shifts the positions of the folders behind the erased ones, so the index must be
        // rebuilt before lock_ is released; otherwise OnEvent would look up wrong or missing
        // folders.
        std::erase_if(folders_, [id](const WatchFolder& folder) { return folder.bucketID == id; });
        IndexLocked();
        observed = observed_.erase(bucket) != 0;
    }
    if (observed) bucket->RemoveObserver(this);
}

void CloudSyncFsEventsMonitor::Stop() {
    ShutdownAndWait();
    std::set<IBucketManager*> observed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Swapping the set out lets RemoveObserver run below without lock_, and a second Stop
        // finds an empty set and unregisters nothing.
        observed.swap(observed_);
        folders_.clear();
        byRemote_.clear();
    }
    for (IBucketManager* bucket : observed) bucket->RemoveObserver(this);
}

// Several folders, even of different disks, may share one remote base, hence a multimap; the disk
// is told apart later, in OnEvent.
void CloudSyncFsEventsMonitor::IndexLocked() {
    byRemote_.clear();
    for (size_t i = 0; i < folders_.size(); ++i) byRemote_.emplace(folders_[i].remoteBase.GetString(), i);
}

void CloudSyncFsEventsMonitor::FoldersHoldingLocked(const CStr& path, std::vector<size_t>& positions) const {
    ForEachHoldingBase(path, [&](std::string_view base) {
        const auto [first, last] = byRemote_.equal_range(base);
        for (auto it = first; it != last; ++it) positions.push_back(it->second);
    });
}

// Compares the new and the former path with the folder's remote base. With the base "/docs", a
// move from "/docs/a" to "/docs/b" stays a move with both paths, "/x/a" to "/docs/a" becomes a
// creation, and "/docs/a" to "/x/a" becomes a deletion of "/docs/a".
std::unique_ptr<SyncFileSystemEvent> CloudSyncFsEventsMonitor::EventFor(const WatchFolder& folder,
                                                                        const FileChangeEvent& notice, const CStr* path,
                                                                        const CStr* former) {
    const char* local = folder.localBase.GetString();
    const char* remote = folder.remoteBase.GetString();
    const bool formerInside = former != nullptr && SyncPathInside(remote, former->GetString());
    if (path != nullptr && SyncPathInside(remote, path->GetString())) {
        auto event =
            std::make_unique<SyncFileSystemEvent>(folder.bucketID, notice.operation == fsoModified, notice.entity,
                                                  notice.operation, path->GetString(), fcsRemote, local, remote);
        if (notice.operation != fsoMoved) return event;
        // The former path of a notice is an online-disk path, whoever moved it.
        if (formerInside)
            event->SetOriginalEntityPaths(former->GetString(), fcsRemote, local, remote);
        else
            event->operation = fsoCreated;
        return event;
    }
    // Also reached when the new path has no canonical form: path is then null, and the entry
    // counts as having left the folder.
    if (notice.operation == fsoMoved && formerInside)
        return std::make_unique<SyncFileSystemEvent>(folder.bucketID, false, notice.entity, fsoDeleted,
                                                     former->GetString(), fcsRemote, local, remote);
    return nullptr;
}

// The notice is owned from the first line on, so every return frees it. The temporary-file test
// looks at the new path only, so a temporary renamed to an ordinary name is not stopped here.
void CloudSyncFsEventsMonitor::OnEvent(int bucketID, FileChangeEvent* notice) {
    const std::unique_ptr<FileChangeEvent> owned(notice);
    if (!owned || SyncUtil::IsTempSyncFile(owned->path.GetString())) return;
    CStr path, former;
    const bool hasPath = Canonical(owned->path, path);
    const bool hasFormer = owned->operation == fsoMoved && Canonical(owned->sourcePath, former);
    std::vector<std::unique_ptr<SyncFileSystemEvent>> events;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<size_t> positions;
        if (hasPath) FoldersHoldingLocked(path, positions);
        if (hasFormer) FoldersHoldingLocked(former, positions);
        // A move within one folder finds that folder through both paths, for example positions 3
        // and 3; without removing the duplicate its event would be published twice. Sorting also
        // makes events follow the order in which folders were added.
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        for (size_t position : positions) {
            const WatchFolder& folder = folders_[position];
            if (folder.bucketID != bucketID) continue;
            auto event = EventFor(folder, *owned, hasPath ? &path : nullptr, hasFormer ? &former : nullptr);
            if (event) events.push_back(std::move(event));
        }
    }
    if (events.empty() && kelvorDebugLevel.load() > 4)
        ExternDebugPrint("Sync: change notice outside every sync folder: \"%s\"", owned->path.GetString());
    for (const auto& event : events) {
        // Caught per event, so a KDException from one event does not keep the remaining folders
        // from getting theirs.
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
