// The changing half of the disk: writes, deletes, copies and moves, each
// turned into the format's network operations plus the cache updates.
#include <cstdio>
#include <cstring>
#include <memory>

#include "diskcore/ActiveOperation.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/CryptTransfer.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/FileCache.h"
#include "diskcore/KelvorDiskBase.h"
#include "foundation/KCharset.h"
#include "foundation/KDException.h"

// Carries out writes, deletes, copies and moves by calling the format's network operations and
// then bringing the caches into line. Access is checked at the public entry points, and observers
// hear of a change only after it has succeeded. Deletes split in two: the path versions look up
// the entry and send one notice, while the entry versions do the work, recurse and log without
// notifying. Deleting a whole tree therefore produces a single notice for its top folder.
void KelvorDiskBase::WriteFile(const char* path, int64_t size, GetFileDataFunc getData, void* user, bool noCache,
                               bool noTrack, CStr* attributes, int64_t* sent, CStr* etag, int logId,
                               BackupJobConfig* job) {
    CheckBucketAccess(2);
    if (!IsValidUTF8(path)) KD_THROW(xInvalidFilename, "Path contains invalid UTF8 characters: %s", path);
    // Dropped without Keep, the incoming copy is discarded.
    CacheFileHandle cacheFile = noCache ? CacheFileHandle() : fileCache_->GetWriteHandle();
    // Must be asked before the upload, since afterwards the path exists either way; it decides
    // between a created and a modified notice.
    const bool existed = PathExists(path);
    ActiveOperation operation(OperationList(noTrack), Write, path, clock_.get());
    NetworkWriteContext context;
    context.getData = getData;
    context.userData = user;
    context.cacheFile = cacheFile.Descriptor();
    context.operation = &operation;
    int64_t sentCount = 0;
    CStr tag;
    const OperationStart startTime = OperationStartTime();
    try {
        NetworkWriteFile(path, size, attributes, OnNetworkWriteFileGetData, &context, &operation, sentCount, tag, logId,
                         job);
        // ReadFile consults the cache even when called with noCache, so an older copy left here
        // would be served in place of the new contents.
        if (noCache)
            fileCache_->RemoveCachedFile(path);
        else
            cacheFile.Keep(path, tag);
    } catch (KDException& e) {
        // sentCount is filled through the network call, so the log shows how much was sent before
        // the failure.
        LogOperationFailure(logId, Write, path, size, sentCount, startTime, e);
        KD_RETHROW(e);
    }
    // The caller's outputs are set only on success; after an exception they keep their old values.
    if (sent != nullptr) *sent = sentCount;
    if (etag != nullptr) *etag = tag;
    LogOperationSuccess(logId, Write, path, size, sentCount, startTime);
    NotifyObservers(path, fseFile, existed ? fsoModified : fsoCreated);
}

void KelvorDiskBase::Delete(const char* path, int logId, BackupJobConfig* job) {
    CheckBucketAccess(2);
    // The entry is owned here. An empty path yields a root entry, which DeleteDirectory then
    // refuses; a path without a slash yields null and ends as not found.
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (!entry) KD_THROW(xFileNotFound, "Path: %s", path);
    const bool isDirectory = entry->isDirectory;
    if (isDirectory) {
        bool cancel = false;
        DeleteDirectory(entry.get(), &cancel, logId, job);
    } else {
        DeleteFile(entry.get(), logId, job);
    }
    NotifyObservers(path, isDirectory ? fseFolder : fseFile, fsoDeleted);
}

void KelvorDiskBase::DeleteDirectory(const char* path, bool* cancel, int logId, BackupJobConfig* job) {
    CheckBucketAccess(2);
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    // An entry that exists but is a file is refused as well, unlike in Delete, which accepts both
    // kinds.
    if (!entry || !entry->isDirectory) KD_THROW(xInvalidDirectory, "Path: %s", path);
    DeleteDirectory(entry.get(), cancel, logId, job);
    NotifyObservers(path, fseFolder, fsoDeleted);
}

void KelvorDiskBase::DeleteFile(DirectoryEntry* entry, int logId, BackupJobConfig* job) {
    ActiveOperation operation(&activeOperations_, OperationType::DeleteFile, entry->path, clock_.get());
    const OperationStart startTime = OperationStartTime();
    try {
        // The network delete comes first: if it throws, both caches still show the file, which
        // matches what is on the disk.
        NetworkDeleteFile(entry, logId, job);
        fileCache_->RemoveCachedFile(entry->path);
        const CStr parent = entry->GetDirectoryFromPath();
        directoryCache_->DeleteCachedDirectoryEntry(parent, entry->GetFileNameFromPath());
    } catch (KDException& e) {
        LogOperationFailure(logId, OperationType::DeleteFile, entry->path, 0, 0, startTime, e);
        KD_RETHROW(e);
    }
    LogOperationSuccess(logId, OperationType::DeleteFile, entry->path, 0, 0, startTime);
}

void KelvorDiskBase::DeleteDirectory(DirectoryEntry* entry, bool* cancel, int logId, BackupJobConfig* job) {
    // Stops an empty path, which stands for the root, from deleting everything beneath it.
    if (entry->path == nullptr || entry->path[0] == '\0') KD_THROW_MSG(xInvalidDirectory, "");
    const OperationStart startTime = OperationStartTime();
    try {
        {
            // The inner scope frees the listing before the folder itself is removed. The children
            // belong to the listing, so they must not be used after it.
            std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(GetDirectoryListing(entry->path, nullptr),
                                                                             DeleteDirectoryList);
            for (DirectoryEntry* child : listing->Walk()) {
                // Tested before each child and, through the recursion, at every level. Children
                // already deleted stay deleted.
                if (cancel != nullptr && *cancel) KD_THROW_MSG(xOperationAborted, "");
                if (child->isDirectory)
                    DeleteDirectory(child, cancel, logId, job);
                else
                    DeleteFile(child, logId, job);
            }
        }
        // By now the children are gone, as the network call needs an empty directory. The folder's
        // own listing is dropped before that call, and its entry in the parent's listing only
        // after it, so a refused removal leaves the folder visible.
        directoryCache_->DeleteCachedDirectory(entry->path);
        NetworkDeleteEmptyDirectory(entry, logId);
        directoryCache_->DeleteCachedDirectoryEntry(entry->GetDirectoryFromPath(), entry->GetFileNameFromPath());
    } catch (KDException& e) {
        // A failure deep in the tree is logged again by each enclosing folder as the exception
        // passes upward.
        LogOperationFailure(logId, DeleteDir, entry->path, 0, 0, startTime, e);
        KD_RETHROW(e);
    }
    LogOperationSuccess(logId, DeleteDir, entry->path, 0, 0, startTime);
}

void KelvorDiskBase::CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                                  int logId) {
    // Equal paths count as done, before any access check or lookup.
    if (strcmp(source, destination) == 0) return;
    CheckBucketAccess(2);
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(source));
    if (!entry) KD_THROW(xFileNotFound, "CopyMovePath: %s", source);
    // A tree copied into itself would list its own new child again and again.
    const size_t sourceLength = strlen(source);
    // The slash test separates children from mere name matches: with source a/b, the destination
    // a/b/c is refused but a/bc is allowed. Indexing is in range because the prefix match proves
    // the destination is at least that long.
    if (strncmp(destination, source, sourceLength) == 0 && destination[sourceLength] == '/')
        KD_THROW(xInvalidDesintation, "CopyMovePath destination lies inside the source: %s", destination);
    // With overwrite set, the lookup of the destination is skipped altogether.
    if (!overwrite && PathExists(destination))
        KD_THROW(xFileExists, "CopyMovePath file destination exists: %s", destination);
    if (entry->isDirectory) {
        // Listed under the destination path, and only for the length of this block, so the
        // operation has left the list before observers are notified.
        ActiveOperation operation(&activeOperations_, move ? MoveDir : CopyDir, destination, clock_.get());
        NetworkCopyMoveDirectory(entry.get(), destination, move, noCache, &operation, logId);
    } else {
        NetworkCopyMoveFile(entry.get(), destination, move, noCache, logId);
    }
    // Observers get both paths. A copy is announced as fsoModified even when the destination is
    // new.
    NotifyObservers(destination, source, entry->isDirectory ? fseFolder : fseFile, move ? fsoMoved : fsoModified);
}
