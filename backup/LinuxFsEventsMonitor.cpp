/*
 * Keeps the registry of watched sync folders and controls the worker thread that goes with it.
 * Starting a bucket registers each sync folder and then the subfolders a walk finds, applies the
 * folder's exclusions, and restarts the thread once at the end. Stopping removes records by path
 * prefix and restarts the thread only if some record remains. The records and the path set share
 * lock_, which is released during folder walks and thread joins.
 */
#include "backup/LinuxFsEventsMonitor.h"

#include <sys/stat.h>

#include "backup/IBucketManager.h"
#include "backup/ShouldExclude.h"
#include "backup/SyncPaths.h"
#include "configuration/BackupDirectoryConfig.h"
#include "configuration/BucketConfig.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFileFinder.h"
#include "foundation/KFileFinderCallbacks.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorPortDirs.h"

namespace {

// The watch descriptor a kernel watch would give; none is opened here.
constexpr int kWatchDescriptor = 0;

// The format must hold exactly one %s, so fixed messages are passed as the text of a plain "%s".
void Trace(const char* format, const char* text) {
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint(format, text);
}

// Adds every subfolder a walk of one sync folder finds.
class SyncFolderFinder : public KFileFinderCallbacks {
public:
    SyncFolderFinder(LinuxFsEventsMonitor& monitor, int bucketID, const CStr& localBase, const CStr& remoteBase)
        : monitor_(monitor), bucketID_(bucketID), localBase_(localBase), remoteBase_(remoteBase) {}

    void OnFile(const char* /*path*/, KFoundFile* /*file*/, bool& /*stop*/) override {}
    // The remote path is the remote base plus whatever follows the local base. With bases
    // /home/u/Docs and /Docs, a folder a found in /home/u/Docs becomes /home/u/Docs/a; the tail
    // after the first 12 characters is /a, which gives /Docs/a.
    void OnDirectory(const char* path, KFoundFile* file, bool& /*stop*/) override {
        CStr local(path);
        if (local.GetLastChar() != '/') local += '/';
        local += file->fileName;
        CStr remote(remoteBase_);
        if (local.GetLength() > localBase_.GetLength()) remote += local.GetString() + localBase_.GetLength();
        monitor_.AddWatchedPath(bucketID_, local.GetString(), remote.GetString());
    }
    bool CheckRecursion(const char* /*path*/, KFoundFile* /*file*/, bool& /*stop*/) override { return true; }

private:
    LinuxFsEventsMonitor& monitor_;  // where the folders go
    const int bucketID_;             // the folder's online disk
    const CStr localBase_;           // the sync folder, no trailing '/'
    const CStr remoteBase_;          // its online-disk folder, no trailing '/'
};

}  // namespace

LinuxFsEventsMonitor::~LinuxFsEventsMonitor() {
    // The thread is ended before the registry is emptied and the members are destroyed; the empty
    // prefix below matches every record.
    Stop();
    RemoveWatchedPaths("");
}

void LinuxFsEventsMonitor::Init() {
    std::lock_guard<std::mutex> guard(lock_);
    notificationHandle_ = 0;
    initialized_ = true;
}

void LinuxFsEventsMonitor::InitIfNeeded() {
    {
        // The inner block releases lock_ before Init takes it again, since std::mutex is not
        // recursive. Two threads may both get past the test, which does no harm because Init sets
        // the same values each time.
        std::lock_guard<std::mutex> guard(lock_);
        if (initialized_) return;
    }
    Init();
}

void LinuxFsEventsMonitor::StartWatching(IBucketManager* bucket) {
    if (bucket == nullptr) KD_THROW_MSG(xAssertFailed, "bucket != NULL");
    InitIfNeeded();
    const BucketConfig* config = bucket->GetBucketConfig();
    if (config == nullptr) KD_THROW_MSG(xAssertFailed, "bucketConfig != NULL");
    Trace("Start Watching - Bucket Name = %s", config->bucketName.Get().GetString());
    bool any = false;
    for (BackupDirectoryConfig* folder : config->syncConfig.Walk()) {
        AddWatchedPathAndSubPaths(config->bucketID.value, folder->directoryName.Get().GetString(),
                                  folder->basePath.Get().GetString());
        // Exclusions are applied after the walk, because the walk registers subfolders without
        // looking at the patterns.
        RemoveExcludedWatches(bucket, *folder);
        any = true;
    }
    // A bucket without sync folders leaves the thread as it was.
    if (any) Watch();
}

void LinuxFsEventsMonitor::StopWatching(IBucketManager* bucket) {
    if (bucket == nullptr) KD_THROW_MSG(xAssertFailed, "bucket != NULL");
    InitIfNeeded();
    const BucketConfig* config = bucket->GetBucketConfig();
    if (config == nullptr) KD_THROW_MSG(xAssertFailed, "bucketConfig != NULL");
    Trace("Stop Watching - Bucket Name = %s", config->bucketName.Get().GetString());
    bool any = false;
    for (BackupDirectoryConfig* folder : config->syncConfig.Walk()) {
        RemoveWatchedPaths(folder->directoryName.Get().GetString());
        any = true;
    }
    if (any) Watch();
}

void LinuxFsEventsMonitor::Watch() {
    InitIfNeeded();
    // The old thread is stopped even when nothing is registered any more, so removing the last
    // record also ends the thread.
    Stop();
    int count = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        count = int(watches_.size());
    }
    if (count == 0) return;
    if (kelvorDebugLevel.load() > 4) ExternDebugPrint("File system monitor watching %d paths", count);
    StartAsyncThread();
}

void LinuxFsEventsMonitor::Stop() {
    ShutdownAsyncThread();
    Trace("%s", "Waiting for file system monitor shutdown");
    WaitForAsyncShutdown();
    Trace("%s", "File system monitor shutdown complete");
}

void LinuxFsEventsMonitor::AddWatchedPathAndSubPaths(int bucketID, const char* localPath, const char* remotePath) {
    const CStr local = SyncBase(localPath);
    const CStr remote = SyncBase(remotePath);
    // The folder itself is registered before its subfolders. As each new path replaces the record,
    // the last subfolder found is the one that stays.
    AddWatchedPath(bucketID, local.GetString(), remote.GetString());
    if (!DirectoryExistsUTF8(local.GetString())) return;
    SyncFolderFinder finder(*this, bucketID, local, remote);
    KFileFinder walker;
    walker.Traverse(&finder, local.GetString(), true, false, false, false);
}

// Every record has the same descriptor, so a new path takes the place of the old one in both
// containers. Adding /a and then /a/b leaves one record for /a/b, and /a is no longer in
// watchedPaths_. A path already in the set, or one that is not an existing directory, changes
// nothing.
void LinuxFsEventsMonitor::AddWatchedPath(int bucketID, const char* localPath, const char* remotePath) {
    const CStr local = SyncBase(localPath);
    const CStr remote = SyncBase(remotePath);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (watchedPaths_.count(local) != 0) return;
    }
    // The file system is asked without lock_, so a slow disk does not hold up other callers.
    if (!DirectoryExistsUTF8(local.GetString())) return;
    std::lock_guard<std::mutex> guard(lock_);
    const auto existing = watches_.find(kWatchDescriptor);
    if (existing != watches_.end()) {
        // A record's path must also be in watchedPaths_; a failed erase means the two have come
        // apart.
        if (watchedPaths_.erase(existing->second.localPath) == 0)
            KD_THROW_MSG(xAssertFailed, "existing_watch_index != -1");
        watchedPaths_.insert(local);
        existing->second = ActiveWatch{local, bucketID, remote};
        return;
    }
    watchedPaths_.insert(local);
    watches_.emplace(kWatchDescriptor, ActiveWatch{local, bucketID, remote});
}

void LinuxFsEventsMonitor::RemoveWatchedPaths(const char* prefix) {
    const char* const text = prefix ? prefix : "";
    Trace("Removing watched paths starting with %s", text);
    std::lock_guard<std::mutex> guard(lock_);
    // The loop goes through the records, and a path leaves watchedPaths_ only together with its
    // record. A path whose record RemoveExcludedWatches dropped therefore stays in the set, and
    // AddWatchedPath keeps ignoring it.
    for (auto it = watches_.begin(); it != watches_.end();) {
        Trace("Checking %s", it->second.localPath.GetString());
        if (!it->second.localPath.StartsWith(text)) {
            ++it;
            continue;
        }
        watchedPaths_.erase(it->second.localPath);
        it = watches_.erase(it);
    }
}

void LinuxFsEventsMonitor::RemoveExcludedWatches(IBucketManager* bucket, const BackupDirectoryConfig& folder) {
    if (bucket == nullptr || bucket->GetBucketConfig() == nullptr) KD_THROW_MSG(xAssertFailed, "bucketConfig != NULL");
    const KelvorStringArray& patterns = folder.excludeDirectoriesWildcard.strings;
    if (patterns.Count() == 0) return;
    const CStr base = folder.directoryName.Get();
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = watches_.begin(); it != watches_.end();) {
        const CStr& local = it->second.localPath;
        const CStr directory = GetParentDirectory(local.GetString(), false);
        if (local.StartsWith(base.GetString()) &&
            ShouldExclude(directory.GetString(), ExtractFileName(local.GetString()), patterns, true, '/')) {
            // The path is logged before the erase because local refers into the record that the
            // erase destroys.
            Trace("Excluded directory not watched: %s", local.GetString());
            it = watches_.erase(it);
        } else {
            ++it;
        }
    }
}

bool LinuxFsEventsMonitor::Watching(const char* path) {
    Trace("Seeking entity path in Watch List: %s", path ? path : "");
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [descriptor, watch] : watches_) {
        // The whole text must match a record; watchedPaths_ is not consulted, so a path that is
        // listed without a record is not found.
        if (watch.localPath != (path ? path : "")) continue;
        Trace("%s", "Found entity path");
        return true;
    }
    Trace("%s", "Failed to find entity path");
    return false;
}

FileSystemEntity LinuxFsEventsMonitor::EntityForEventPath(const char* path) {
    struct stat status {};
    // Lstat does not follow a final link, so a link to a folder gives 0 and not fseFolder. A null
    // path is caught before the call.
    if (path == nullptr || FileSystemCalls::Current().Lstat(path, &status) != 0) {
        Trace("Error detected while querying of type of notified file: %s", path ? path : "");
        return FileSystemEntity(0);
    }
    if (S_ISREG(status.st_mode)) return fseFile;
    if (S_ISDIR(status.st_mode)) return fseFolder;
    return FileSystemEntity(0);
}

int LinuxFsEventsMonitor::CountWatchRecords() {
    std::lock_guard<std::mutex> guard(lock_);
    return int(watches_.size());
}

std::vector<CStr> LinuxFsEventsMonitor::WatchedPaths() {
    std::lock_guard<std::mutex> guard(lock_);
    // The copy is made under lock_, so the caller can use it while other threads change the set.
    return std::vector<CStr>(watchedPaths_.begin(), watchedPaths_.end());
}
