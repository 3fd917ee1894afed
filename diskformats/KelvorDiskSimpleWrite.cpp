// The changing half of the simple layouts: new directories, file contents
// (one object per file, its attribute object after it), deletes, server-side
// copies and archived versions.
#include <cstring>
#include <memory>

#include "diskcore/ActiveOperation.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/FileCache.h"
#include "diskformats/KelvorDiskSimple.h"
#include "diskformats/UploadSupport.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "network/KelvorServerRequest.h"

namespace {

// The result points into path and is no copy: "/a/b.txt" gives "b.txt", and a text without '/'
// comes back whole.
const char* LastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

// Writes the placeholder object first and the cache entry second. If the cache refuses the entry,
// the object is deleted again and the caller gets the cache's error.
void KelvorDiskSimple::CreateDirectory(const char* path, int logId) {
    if (path == nullptr || path[0] == '\0') KD_THROW_MSG(xAssertFailed, "path && path[0] != '\\0'");
    ActiveOperation operation(&activeOperations_, OperationType::CreateDir, path, clock_.get());
    // A false answer ends the call without an exception and without either log call below.
    if (!CheckCreateDirectoryRequest(path)) return;
    CheckBucketAccess(daWrite);
    const OperationStart startTime = OperationStartTime();
    try {
        const CStr object = GetObjectName(path, KDFileTypeDirectory);
        CStr etag;
        WritePlaceholderFile(object, etag);
        DirectoryEntry entry(path, true, 16, static_cast<int64_t>(clock_->WallTime()), 0);
        try {
            AddNewDirectoryToCache(&entry, etag);
        } catch (KDException& e) {
            DeleteQuietly(storageRequest_, object);
            KD_RETHROW(e);
        }
        NotifyObservers(path, fseFolder, fsoCreated);
    } catch (KDException& e) {
        LogOperationFailure(logId, OperationType::CreateDir, path, 0, 0, startTime, e);
        KD_RETHROW(e);
    }
    LogOperationSuccess(logId, OperationType::CreateDir, path, 0, 0, startTime);
}

// The order matters: the old content is archived before the upload replaces it, the attributes
// follow, and the cache entry comes last because it describes what is then stored. A failed
// archive copy ends the call, so the old object is not overwritten.
void KelvorDiskSimple::NetworkWriteFile(const char* path, int64_t size, CStr* attributes, GetFileDataFunc getData,
                                        void* user, ActiveOperation* operation, int64_t& sent, CStr& etag, int logId,
                                        BackupJobConfig* job) {
    try {
        if (size > kMaxContentObjectSize)
            KD_THROW(xFileTooLarge, "File too large for one object (%lld bytes): %s", static_cast<long long>(size),
                     path);
        const CStr name = GetObjectName(path, KDFileTypeFile);
        ServerUploadPlan plan;
        bool archive = ShouldArchive(path, logId, false, size, job);
        plan.resume = ShouldResume(path, size);
        plan.update = ShouldUpdate(path, size);
        plan.encrypt = keyManager_.HasEncryptionKey();

        std::unique_ptr<DirectoryEntry> old(GetDirectoryEntry(path));
        if (old && old->isDirectory)
            KD_THROW(xFileExists, "Can't overwrite existing directory with a file of the same name: %s", path);
        // A missing or empty old file has no content to keep or to build on, so archiving and
        // updating are switched off whatever ShouldArchive and ShouldUpdate answered.
        if (!old || old->size < 1) {
            archive = false;
            plan.update = false;
        } else if (archive) {
            old->SetBackupTime(old->modifiedTime);
            ArchiveFile(path, old->attributes, old->size, old->modifiedTime, logId, job);
        }

        PrepareServerUpload(*plusServerRequest_, runningConfiguration_, keyManager_, GetMetadataPrefix(), name, path,
                            size, operation, plan);
        AppendNameHeaders(plan.headers, path);
        // An update that changed nothing leaves the object as it was; the rest goes on alike.
        SendServerUpload(*plusServerRequest_, *storageRequest_, plan, path, name, size, getData, user, operation, etag,
                         sent);

        // Null attributes leave the stored ones alone and carry them into the new cache entry; an
        // empty text removes them.
        const CStr oldAttributes = old ? old->attributes : CStr();
        // The same text is already stored under the same name.
        if (attributes != nullptr && *attributes != oldAttributes) {
            // An attribute object is addressed by its text, so a change means deleting one object
            // and creating another, not overwriting.
            if (oldAttributes.NotEmpty()) DeleteAttributesObject(path, KDFileTypeFileAttributes, oldAttributes);
            if (attributes->NotEmpty()) CreateAttributesObject(path, KDFileTypeFileAttributes, *attributes);
        }

        DirectoryEntry entry(path, false, size, static_cast<int64_t>(clock_->WallTime()), 0);
        entry.attributes = attributes ? *attributes : oldAttributes;
        const CStr parent = GetBucketParentDirectory(path, true);
        // The upload has succeeded by now, so a cache error does not fail the write. The parent's
        // cached listing is dropped instead, as it would still show the old entry.
        try {
            directoryCache_->AddUpdateCachedDirectoryEntry(parent, &entry);
        } catch (KDException& e) {
            if (kelvorDebugLevel > 2) ExternDebugPrintException(etWarning, e, "Failed to update local directory cache");
            try {
                directoryCache_->DeleteCachedDirectory(parent);
            } catch (KDException&) {
                // the listing is fetched anew at its next check
            }
        }
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Archives first, because the copy needs the object that the next step deletes. The file object
// goes before its attribute object: if that deletion fails, the file still has its attributes.
void KelvorDiskSimple::NetworkDeleteFile(DirectoryEntry* entry, int logId, BackupJobConfig* job) {
    try {
        if (ShouldArchive(entry->path, logId, true, entry->size, job))
            ArchiveFile(entry->path, entry->attributes, entry->size, 0, logId, job);
        storageRequest_->DeleteFile(GetObjectName(entry->path, KDFileTypeFile));
        if (entry->attributes.NotEmpty())
            DeleteAttributesObject(entry->path, KDFileTypeFileAttributes, entry->attributes);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// The directory must already be empty: only its own objects are deleted, and children are not
// looked for.
void KelvorDiskSimple::NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int) {
    try {
        storageRequest_->DeleteFile(GetObjectName(entry->path, KDFileTypeDirectory));
        if (entry->attributes.NotEmpty())
            DeleteAttributesObject(entry->path, KDFileTypeDirectoryAttributes, entry->attributes);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void KelvorDiskSimple::FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation,
                                    bool noCache, bool move, int) {
    try {
        const CStr sourceName = GetObjectName(entry->path, KDFileTypeFile);
        const CStr destinationName = GetObjectName(destination, KDFileTypeFile);
        CStr oldAttributes;
        {
            // Read before the new entry replaces this one below, since its text is needed to
            // delete the destination's old attribute object.
            const std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntry(destination));
            if (existing) oldAttributes = existing->attributes;
        }
        int64_t size = 0;
        FastObjectCopy(entry->path, sourceName, destinationName, LastComponent(destination), operation, size, nullptr);
        // Attributes live in objects of their own, so they are brought into line separately. Equal
        // texts need nothing; if only the destination had some, just the delete runs.
        if (oldAttributes != entry->attributes) {
            if (oldAttributes.NotEmpty()) DeleteAttributesObject(destination, KDFileTypeFileAttributes, oldAttributes);
            if (entry->attributes.NotEmpty())
                CreateAttributesObject(destination, KDFileTypeFileAttributes, entry->attributes);
        }
        DirectoryEntry copied(destination, false, size, static_cast<int64_t>(clock_->WallTime()), 0);
        copied.attributes = entry->attributes;
        directoryCache_->AddUpdateCachedDirectoryEntry(GetBucketParentDirectory(destination, true), &copied);
        // move only chooses between renaming and copying the locally cached data; the source
        // object is not deleted here.
        if (!noCache) {
            if (move)
                fileCache_->RenameCachedFile(entry->path, destination);
            else
                fileCache_->CopyCachedFile(entry->path, destination, nullptr);
        }
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Copies what is at path now, so callers run this before they overwrite or delete the file. An
// error up to and including the copy reaches them and stops that step.
void KelvorDiskSimple::ArchiveFile(const char* path, const CStr&, int64_t, int64_t modifiedTime, int logId,
                                   BackupJobConfig* job) {
    try {
        bool paired = false;
        CStr archivePath;
        int64_t archiveTime = 0;
        // False is no error: nothing is archived and the caller carries on with its write or
        // delete.
        if (!GetFileArchivePath(path, modifiedTime, paired, archivePath, archiveTime)) return;
        CreateDirectoryRecursive(GetBucketParentDirectory(archivePath, true), logId);
        CopyMovePath(path, archivePath, true, false, false, logId);
        AddRecentArchive(path, modifiedTime, archiveTime, paired);
        // The new copy already exists, so an error while trimming is at most printed for debugging
        // and does not stop the write or delete that wanted the archive.
        try {
            TrimArchiveOfFile(archivePath, logId, job);
        } catch (KDException& e) {
            if (kelvorDebugLevel > 1) ExternDebugPrintException(etError, e, "Error");
        }
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}
