// New paths, copies and imports in the advanced format. A move rewrites one
// pointer whatever the entry holds (children hang on the marker); a copy
// makes new content on the server under a new marker.
#include <cstring>
#include <memory>

#include "diskcore/ActiveOperation.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/FileCache.h"
#include "diskformats/AdvChangeSupport.h"
#include "diskformats/AdvObjectName.h"
#include "diskformats/KelvorDiskAdv.h"
#include "foundation/KCharset.h"
#include "foundation/KDException.h"
#include "network/BaseStorageRequest.h"

namespace {

// Gives files and directories new paths by working on pointer objects, whose names are built from
// an entry's path, marker, size and attributes. A move writes the pointer for the new path and
// then deletes the old one, without touching the content. Copies of directories, and moves onto an
// existing directory, go to KelvorDiskBulk. FastFileCopy and ImportFile copy the content object
// under a fresh marker first and write the pointer last, so that no path leads to content that
// isn't there yet. The directory cache follows once the server has accepted the new pointer.
const char* LastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// destination lies below source.
bool InsideOf(const char* destination, const char* source) {
    // With source "/a/b" the length is 4: "/a/b/c" has '/' at index 4 and lies inside, "/a/bc" has
    // 'c' there and does not, and "/a/b" itself ends there and does not count either. The index is
    // valid because strncmp has already matched that many characters.
    const size_t length = strlen(source);
    return strncmp(destination, source, length) == 0 && destination[length] == '/';
}

}  // namespace

// Clones the entry, gives the clone the new path and swaps the pointers; etag receives the ETag of
// the new one. The new pointer is written first, so a failure between the two requests leaves two
// pointers with one marker, not a lost file. newPath must differ from the entry's path, or the
// delete would remove the pointer just written; both callers here return early in that case.
void KelvorDiskAdv::RenameFile(DirectoryEntry* entry, const char* newPath, CStr& etag) {
    try {
        std::unique_ptr<DirectoryEntry> moved(entry->Clone());
        moved->SetFilename(newPath);
        // Both names are built before the first request, so an entry whose name is refused changes
        // nothing on the server.
        const CStr oldPointer = GetObjectNameFromEntry(*entry);
        WritePlaceholderFile(GetObjectNameFromEntry(*moved), etag);
        storageRequest_->DeleteFile(oldPointer);
        // The cache is changed only after both requests have succeeded; an exception above leaves
        // it as it was.
        directoryCache_->DeleteCachedDirectoryEntry(GetBucketParentDirectory(entry->path, true),
                                                    entry->GetFileNameFromPath());
        directoryCache_->AddUpdateCachedDirectoryEntry(GetBucketParentDirectory(newPath, true), moved.get());
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Renames the directory's pointer if it is a move and the destination is free; the cost is one
// write and one delete however many files lie below.
void KelvorDiskAdv::NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                             ActiveOperation* operation, int logId) {
    try {
        if (strcmp(entry->path, destination) == 0) return;
        // A move into itself would leave the tree on a pointer cycle no path reaches.
        if (InsideOf(destination, entry->path))
            KD_THROW(xInvalidDesintation, "Destination lies inside the source: %s", destination);
        std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntry(destination));
        if (existing && !existing->isDirectory)
            KD_THROW(xFileExists, "Can't overwrite file %s with directory %s", destination, entry->path);
        // Renaming onto an existing directory would leave two pointers with the same path and
        // different markers, which the next listing would treat as duplicates.
        if (!move || existing) {
            KelvorDiskBulk::NetworkCopyMoveDirectory(entry, destination, move, noCache, operation, logId);
            return;
        }
        // Whatever is still cached below the destination belongs to an earlier tree and must not
        // mix with the one that arrives.
        fileCache_->RemoveCachedFilesUnderPath(destination);
        directoryCache_->DeleteCachedDirectoryAndSubdirectories(destination);
        // Comes before the rename, because FlushDirtyDirectory writes the pointer of the path it
        // is given, and after the rename that would be the old one.
        directoryCache_->ClearDirtyFlag(entry->path, false, nullptr);
        CStr etag;
        RenameFile(entry, destination, etag);
        // The cached tree takes the new pointer's ETag along, the value a later change check
        // compares with.
        directoryCache_->RenamePath(entry->path, destination, etag);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void KelvorDiskAdv::NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                        int logId) {
    // Deleting "the existing destination" would delete the source.
    if (strcmp(entry->path, destination) == 0) return;
    try {
        std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntry(destination));
        if (existing) {
            if (existing->isDirectory)
                KD_THROW(xFileExists, "Can't overwrite directory %s with file %s", destination, entry->path);
            // The same marker: the pointer of a cut-off move of this very
            // file. Its content is the source's and must stay.
            if (existing->marker && entry->marker && strcmp(existing->marker, entry->marker) == 0)
                DeleteUnlessGone(storageRequest_, GetObjectNameFromEntry(*existing));
            else
                NetworkDeleteFile(existing.get(), logId, nullptr);
            fileCache_->RemoveCachedFile(destination);
            directoryCache_->DeleteCachedDirectoryEntry(GetBucketParentDirectory(destination, true),
                                                        existing->GetFileNameFromPath());
        }
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
    // A file that stood at the destination is gone by now, so the bulk copy finds the path free.
    if (!move) {
        KelvorDiskBulk::NetworkCopyMoveFile(entry, destination, false, noCache, logId);
        return;
    }
    // Begins after the destination is cleared, so neither a refused move nor the delete above is
    // timed or logged as MoveFile.
    ActiveOperation operation(&activeOperations_, OperationType::MoveFile, destination, clock_.get());
    const OperationStart startTime = OperationStartTime();
    try {
        CStr etag;
        RenameFile(entry, destination, etag);
        // The marker and the content stay the same, so the cached data remains valid and only its
        // path changes.
        fileCache_->RenameCachedFile(entry->path, destination);
    } catch (KDException& e) {
        LogOperationFailure(logId, OperationType::MoveFile, destination, entry->size, entry->size, startTime, e);
        KD_RETHROW(e);
    }
    LogOperationSuccess(logId, OperationType::MoveFile, destination, entry->size, entry->size, startTime);
}

// Copies the content on the server under a new marker, so the two files share nothing afterwards.
// The copy takes over the attributes but gets the current time.
void KelvorDiskAdv::FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation,
                                 bool noCache, bool, int) {
    try {
        const CStr source = GetObjectNameForFile(entry->marker, 0);
        const CStr newMarker = NewMarker(*this);
        const CStr target = GetObjectNameForFile(newMarker, 0);
        DirectoryEntry copy(destination, false, entry->size, static_cast<int64_t>(clock_->WallTime()), 0);
        copy.SetMarker(newMarker);
        copy.attributes = entry->attributes;
        GetObjectNameFromEntry(copy);  // refused before anything is copied
        // An encrypted name must not travel in clear in a header.
        const char* fileName = keyManager_.GetEncryptFileNames() ? nullptr : LastComponent(destination);
        int64_t size = 0;
        FastObjectCopy(entry->path, source, target, fileName, operation, size, nullptr);
        // The pointer's name carries the size, so the size reported by the copy must be set before
        // the name is built for the second time.
        copy.size = size;
        try {
            CStr etag;
            WritePlaceholderFile(GetObjectNameFromEntry(copy), etag);
        } catch (KDException& e) {
            // Without a pointer the copied content could be reached by no path. The quiet delete
            // keeps the first exception as the one the caller sees.
            DeleteQuietly(storageRequest_, target);
            KD_RETHROW(e);
        }
        directoryCache_->AddUpdateCachedDirectoryEntry(GetBucketParentDirectory(destination, true), &copy);
        if (!noCache) fileCache_->CopyCachedFile(entry->path, destination, newMarker);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Brings an object with a name of its own into this disk as a new file. A path that exists is left
// alone without an error, so a repeated run passes over files already imported.
void KelvorDiskAdv::ImportFile(DirectoryEntry* entry, const char* sourceObjectName, BaseStorageRequest* sourceRequest) {
    try {
        if (PathExists(entry->path)) return;
        if (!IsValidUTF8(entry->path))
            KD_THROW(xInvalidFilename, "Path contains invalid UTF8 characters: %s", entry->path);
        ActiveOperation operation(&activeOperations_, OperationType::CopyFile, entry->path, clock_.get());
        const CStr newMarker = NewMarker(*this);
        const CStr target = GetObjectNameForFile(newMarker, 0);
        DirectoryEntry imported(entry->path, false, entry->size, static_cast<int64_t>(clock_->WallTime()), 0);
        imported.SetMarker(newMarker);
        imported.attributes = entry->attributes;
        GetObjectNameFromEntry(imported);  // refused before anything is copied
        const char* fileName = keyManager_.GetEncryptFileNames() ? nullptr : LastComponent(entry->path);
        int64_t size = 0;
        FastObjectCopy(entry->path, sourceObjectName, target, fileName, &operation, size, sourceRequest);
        imported.size = size;
        // Kept in a variable because the rollback must delete exactly the name that was written.
        const CStr pointer = GetObjectNameFromEntry(imported);
        bool pointerWritten = false;
        try {
            CStr etag;
            WritePlaceholderFile(pointer, etag);
            // Set only after the write has returned: if the write itself fails, just the content
            // is removed, and if the cache update fails, both are.
            pointerWritten = true;
            directoryCache_->AddUpdateCachedDirectoryEntry(GetBucketParentDirectory(entry->path, true), &imported);
        } catch (KDException& e) {
            // Undone whole, so a converter that runs again imports the file anew.
            if (pointerWritten) DeleteQuietly(storageRequest_, pointer);
            // The pointer goes before the content, so that no listing meets a pointer whose
            // content is already deleted.
            DeleteQuietly(storageRequest_, target);
            KD_RETHROW(e);
        }
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}
