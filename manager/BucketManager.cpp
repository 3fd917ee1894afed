// BucketManager: construction, accessors, observers, changes from elsewhere.
#include "manager/BucketManager.h"

#include "backup/DirectoriesChangedEvent.h"
#include "backup/SyncFileSystemEvent.h"
#include "configuration/BucketConfig.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KDException.h"
#include "manager/KelvorDiskManager.h"

// The later initialisers read parts_, as the parameter has been moved from by then. Members are
// initialised in declaration order, so parts_ must be declared before clock_ and stack_.
BucketManager::BucketManager(BucketConfig* config, KelvorDiskManager* manager, BucketManagerParts parts)
    : manager_(manager),
      config_(config),
      parts_(std::move(parts)),
      clock_(parts_.clock ? parts_.clock : KDClock::System()),
      stack_(OnlineDiskStack::Parts{clock_, parts_.onlineCheck, parts_.formatDisk}) {}

BucketManager::~BucketManager() {
    // A failed start or Shutdown released everything; this only catches a
    // bucket manager deleted while running, so that no thread outlives it.
    CloseRemoteChanges();
    TakeSyncManager().reset();
    stack_.Release();
}

// The name depends on the bucket name and access key alone, so configurations that agree in both
// share a channel. A null configuration throws xAssertFailed.
CStr BucketManager::GetFileChangesChannelName(const BucketConfig* config) {
    if (config == nullptr) KD_THROW_MSG(xAssertFailed, "bucketConfig != NULL");
    return FileChangesChannelName(config->bucketName.Get(), config->accessKey.Get());
}

int BucketManager::GetBucketID() const { return config_ ? config_->bucketID.value : 0; }

CStr BucketManager::GetDisplayName() const { return config_ ? config_->GetDisplayName() : CStr(); }

// A missing disk gives an empty string here and not an exception, unlike the calls that go through
// RequireDisk.
CStr BucketManager::GetEncryptionKey() {
    KelvorDiskBase* disk = stack_.FormatDisk();
    return disk ? disk->GetEncryptionKey() : CStr();
}

// Turns a call made while the stack has no format disk into xAssertFailed instead of a null
// dereference.
KelvorDiskBase& BucketManager::RequireDisk() const {
    KelvorDiskBase* disk = stack_.FormatDisk();
    if (disk == nullptr) KD_THROW_MSG(xAssertFailed, "NULL != kelvorDisk");
    return *disk;
}

long BucketManager::Now() const { return long(clock_->WallTime()); }

void BucketManager::UpdateLoginTicket() { RequireDisk().UpdateLoginTicket(); }

void BucketManager::UpdateKelvorServer() { RequireDisk().UpdateKelvorServer(); }

// Picks the write-behind queue when asynchronous operations are on and a queue exists, otherwise
// the format disk, which may be null. The choice is stored, so it must be made again after the
// stack or the setting changes.
void BucketManager::ConfigureActiveKelvorDisk() {
    if (config_ != nullptr && config_->asyncOperations.Get() && stack_.Queue() != nullptr)
        activeDisk_ = stack_.Queue();
    else
        activeDisk_ = stack_.FormatDisk();
}

// Without an explicit tag the observer is registered under the bucket id, which is 0 when there is
// no configuration.
void BucketManager::AddObserver(IObserver<FileChangeEvent, int>* observer) { AddObserver(observer, GetBucketID()); }

void BucketManager::AddObserver(IObserver<FileChangeEvent, int>* observer, int tag) {
    RequireDisk().AddObserver(observer, tag);
}

// Needs the disk to be there still, so observers have to be removed before the stack is released;
// afterwards this throws.
void BucketManager::RemoveObserver(IObserver<FileChangeEvent, int>* observer) {
    RequireDisk().RemoveObserver(observer);
}

void BucketManager::AddDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>* observer) {
    AddDirectoriesFlushedObserver(observer, GetBucketID());
}

void BucketManager::AddDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>* observer, int tag) {
    RequireDisk().AddDirectoriesFlushedObserver(observer, tag);
}

void BucketManager::RemoveDirectoriesFlushedObserver(IObserver<KelvorStringArray, int>* observer) {
    RequireDisk().RemoveDirectoriesFlushedObserver(observer);
}

// Remote changes stay shut out if the stack is not built, which keeps RequireDisk from throwing in
// OnRemoteFileChange.
void BucketManager::OpenRemoteChanges() {
    std::lock_guard<std::mutex> guard(remoteLock_);
    remoteOpen_ = stack_.Built();
}

// Taking the lock also waits for a remote change in progress, so after this returns none is
// touching the disk and the stack may be released.
void BucketManager::CloseRemoteChanges() {
    std::lock_guard<std::mutex> guard(remoteLock_);
    remoteOpen_ = false;
}

void BucketManager::OnRemoteFileChange(const FileChangeEvent& event) {
    std::lock_guard<std::mutex> guard(remoteLock_);
    if (!remoteOpen_) return;
    KelvorDiskBase& disk = RequireDisk();
    // The cache is expired before the event goes out; an observer that reads the disk in response
    // could otherwise be given the old entry. Both calls run under remoteLock_, which is not
    // recursive, so nothing they call on this thread may open or close remote changes.
    disk.ExpireClearCacheForFileChange(event);
    disk.PostEvent(event);
}

// Takes no lock and does not look at remoteOpen_, so the caller must make sure the disk exists and
// stays.
void BucketManager::ExpireClearCacheForFileChange(const FileChangeEvent& event) {
    RequireDisk().ExpireClearCacheForFileChange(event);
}

// Treats the directory as a folder modified remotely; a null path becomes "".
void BucketManager::ExpireClearCacheForDir(const char* path) {
    ExpireClearCacheForFileChange(FileChangeEvent(path ? path : "", fseFolder, fsoModified, fcsRemote));
}

void BucketManager::SyncElement(std::unique_ptr<SyncFileSystemEvent> event) {
    // Without a sync manager the event is simply destroyed when the call returns.
    if (syncManager_) syncManager_->SyncElement(std::move(event));
}

void BucketManager::PostRefreshSyncFolderIcon(const char* path) {
    if (manager_ != nullptr) manager_->PostRefreshSyncFolderIcon(path);
}

void BucketManager::NotifyExternalFileChange(const char* /*path*/, const char* /*formerPath*/,
                                             FileSystemOperation /*operation*/) {}
