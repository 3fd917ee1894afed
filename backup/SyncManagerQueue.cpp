// SyncManager: from requests and changes to queued operations.
#include <optional>

#include "backup/IBucketManager.h"
#include "backup/SyncManager.h"
#include "backup/SyncPaths.h"
#include "configuration/BackupDirectoryConfig.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KPathUtil.h"
#include "network/PinwickNoticePath.h"

namespace {

// The parent folder of path, or base when path is the base itself.
CStr ParentWithin(const CStr& path, const CStr& base) {
    // Stopping at the base keeps the result inside the sync folder: for base "/docs", "/docs/a"
    // gives "/docs" and "/docs" gives "/docs" again.
    return path == base ? base : GetParentDirectory(path.GetString(), false);
}

// The folder of a move's former path when it is another folder inside the
// sync folder (the root folder's base is "").
std::optional<CStr> OtherFormerFolder(const CStr& formerPath, const CStr& newFolder, const CStr& base) {
    if (formerPath.IsEmpty()) return std::nullopt;
    const CStr directory = GetParentDirectory(formerPath.GetString(), false);
    // A rename within one folder needs no second request, and a former folder outside the base is
    // not this sync folder's to update.
    if (directory == newFolder || !SyncPathInside(base.GetString(), directory.GetString())) return std::nullopt;
    return directory;
}

}  // namespace

// Takes ownership of event: the caller must not delete or use it afterwards.
void SyncManager::OnEvent(int /*context*/, SyncFileSystemEvent* event) {
    SyncElement(std::unique_ptr<SyncFileSystemEvent>(event));
}

// Routes one change to its sync folder and queues it as a folder change. A KDException is printed
// and ends here, so the caller does not learn of it.
void SyncManager::SyncElement(std::unique_ptr<SyncFileSystemEvent> event) {
    if (!event) return;
    try {
        // Paths are compared as text below: only the canonical form is routed.
        CStr canonical;
        if (!NormalizeNoticePath(event->remotePath.GetString(), "/", canonical) || canonical != event->remotePath) {
            if (kelvorDebugLevel.load() > 4)
                ExternDebugPrint("Sync: change of a path outside the online disk dropped: \"%s\"",
                                 event->remotePath.GetString());
            return;
        }
        // Held from the route lookup until the change is queued, so Reconfigure, which takes this
        // lock before it drops a removed folder's operations, finds this one too.
        std::lock_guard<std::mutex> guard(foldersLock_);
        const FolderRoute* route = RouteLocked(event->remotePath);
        // The remote path picks the route, but the local path must lie under the same route's
        // base; otherwise the change is dropped without a message.
        if (route == nullptr || !SyncPathInside(route->localBase.GetString(), event->localPath.GetString())) return;
        const Folder folder = route->folder;
        std::unique_ptr<SyncFileSystemEvent> extra;
        ConvertEventToFolderEvent(*folder, *event, extra);
        // Compared after the conversion, when both are folder changes; an equal second one would
        // only queue the same folder twice.
        if (extra && extra->IsEqualTo(event.get())) extra.reset();
        std::lock_guard<std::mutex> queueGuard(queueLock_);
        QueueEventLocked(folder, std::move(event), std::move(extra));
    } catch (KDException& e) {
        if (kelvorDebugLevel.load() > 1) ExternDebugPrintException(etError, e, "Error");
    }
}

// Rewrites the change in place as a modification of the folder that holds it, and fills extra when
// a move also left another folder. Moving "/docs/a/f" to "/docs/b/f" under base "/docs" leaves
// event for "/docs/b" and extra for "/docs/a".
void SyncManager::ConvertEventToFolderEvent(const BackupDirectoryConfig& folder, SyncFileSystemEvent& event,
                                            std::unique_ptr<SyncFileSystemEvent>& extra) {
    extra.reset();
    // Already in the target form: its paths name the changed folder itself and must not be raised
    // to the parent.
    if (event.entity == fseFolder && event.operation == fsoModified) return;
    const CStr local = SyncBase(folder.directoryName.Get().GetString());
    const CStr remote = SyncBase(folder.basePath.Get().GetString());
    const CStr newLocal = ParentWithin(event.localPath, local);
    const CStr newRemote = ParentWithin(event.remotePath, remote);
    if (newLocal.IsEmpty()) KD_THROW_MSG(xAssertFailed, "!localParentFolder.IsEmpty()");
    if (event.operation == fsoMoved) {
        const bool fromLocal = event.source == fcsThisDisk;
        const std::optional<CStr> other = fromLocal ? OtherFormerFolder(event.formerLocalPath, newLocal, local)
                                                    : OtherFormerFolder(event.formerRemotePath, newRemote, remote);
        if (other)
            extra = std::make_unique<SyncFileSystemEvent>(event.bucketID, event.recursive, fseFolder, fsoModified,
                                                          other->GetString(), fromLocal ? fcsThisDisk : fcsRemote,
                                                          local.GetString(), remote.GetString());
    }
    event.localPath = newLocal;
    event.remotePath = newRemote;
    event.formerLocalPath.Empty();
    event.formerRemotePath.Empty();
    event.entity = fseFolder;
    event.operation = fsoModified;
}

void SyncManager::QueueEventLocked(const Folder& folder, std::unique_ptr<SyncFileSystemEvent> event,
                                   std::unique_ptr<SyncFileSystemEvent> extra) {
    // The second folder of a move is its own request: dropping it with a
    // repeated first one would leave the old folder unsynced.
    for (std::unique_ptr<SyncFileSystemEvent>* change : {&event, &extra}) {
        if (!*change) continue;
        // Only the newest operation is compared, so a like one further back does not stop the
        // change.
        if (!queue_.empty() && queue_.back()->IsLike(change->get())) continue;
        const size_t count = queue_.size();
        if (count > 2) {
            const SyncFileSystemEvent* last = queue_[count - 1]->Event();
            const SyncFileSystemEvent* second = queue_[count - 2]->Event();
            const SyncFileSystemEvent* third = queue_[count - 3]->Event();
            // Two folders changing in turn would fill the queue: with X, Y, X waiting and Y
            // arriving, the last X goes and Y is not added, which leaves X, Y.
            if (last && second && third && (*change)->IsEqualTo(second) && last->IsEqualTo(third)) {
                queue_.pop_back();
                continue;
            }
        }
        queue_.push_back(std::make_unique<QueuedSyncOperation>(folder, disk_, std::move(*change), false, clock_));
    }
}

// Takes queueLock_ itself, so the caller must not hold it. The null event stands for the whole
// folder, and no repeat check is made.
void SyncManager::QueueFolderSync(const Folder& folder, bool fullResync) {
    std::lock_guard<std::mutex> guard(queueLock_);
    queue_.push_back(std::make_unique<QueuedSyncOperation>(folder, disk_, nullptr, fullResync, clock_));
}

void SyncManager::SyncAllFolders(bool fullResync) {
    std::lock_guard<std::mutex> guard(foldersLock_);
    for (const FolderRoute& route : folders_) QueueFolderSync(route.folder, fullResync);
    if (kelvorDebugLevel.load() > 2) ExternDebugPrint("Syncing bucket %s", bucketName_.GetString());
}

void SyncManager::Resync() {
    CancelCurrentOperation();
    std::vector<CStr> remotes;
    {
        // The bases are copied so that the bucket is called without foldersLock_, and the lock
        // must be free again before SyncAllFolders takes it.
        std::lock_guard<std::mutex> guard(foldersLock_);
        for (const FolderRoute& route : folders_) remotes.push_back(route.remoteBase);
    }
    for (const CStr& remote : remotes) bucket_->ExpireClearCacheForDir(remote.IsEmpty() ? "/" : remote.GetString());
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
