// The changing half of the advanced format: new directories, new file
// contents (copy-on-write under a new marker), attribute changes, deletes and
// archived versions. Every change writes the new pointer before it removes
// the old one, so a failure at any request leaves the old or the new version
// readable under the name.
#include <strings.h>

#include <cstring>
#include <memory>

#include "configuration/BucketConfig.h"
#include "configuration/GlobalConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskformats/AdvChangeSupport.h"
#include "diskformats/AdvMarker.h"
#include "diskformats/AdvNameCipher.h"
#include "diskformats/AdvObjectName.h"
#include "diskformats/KelvorDiskAdv.h"
#include "diskformats/UploadSupport.h"
#include "foundation/KCrashPoint.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KPathUtil.h"
#include "network/BaseStorageRequest.h"
#include "network/KelvorServerRequest.h"

namespace {

// A marker of the right length for names that are built before the real one
// exists (the name's length does not depend on the marker's digits).
constexpr char kProbeMarker[] = "ffffffffffffffffffffffffffffffff";
// An MD5 of the right length, for the same purpose.
constexpr char kProbeMD5[] = "00000000000000000000000000000000";

}  // namespace

// A directory is a single placeholder object whose name holds the entry's data; there is no
// content object. The entry gets a new marker first, because the pointer name is built from it. An
// empty path throws before anything is logged.
void KelvorDiskAdv::CreateDirectory(const char* path, int logId) {
    if (path == nullptr || path[0] == '\0') KD_THROW_MSG(xAssertFailed, "path && path[0] != '\\0'");
    ActiveOperation operation(&activeOperations_, OperationType::CreateDir, path, clock_.get());
    // A false answer ends the call quietly, with no request and no entry in the operation log.
    if (!CheckCreateDirectoryRequest(path)) return;
    CheckBucketAccess(2);
    const OperationStart startTime = OperationStartTime();
    try {
        CStr directory;
        CStr name;
        if (!SplitPath(path, directory, name)) KD_THROW(xInvalidPath, "Create Directory - invalid path: %s", path);
        DirectoryEntry entry(path, true, 16, static_cast<int64_t>(clock_->WallTime()), 0);
        entry.SetMarker(NewMarker(*this));
        const CStr pointer = GetObjectNameFromEntry(entry);
        CStr etag;
        WritePlaceholderFile(pointer, etag);
        try {
            AddNewDirectoryToCache(&entry, etag);
        } catch (KDException& e) {
            // The object is stored but the cache does not know it, so it is taken back before the
            // error is passed on. Otherwise a call reported as failed would leave a directory
            // behind.
            DeleteQuietly(storageRequest_, pointer);
            KD_RETHROW(e);
        }
        NotifyObservers(path, fseFolder, fsoCreated);
    } catch (KDException& e) {
        LogOperationFailure(logId, OperationType::CreateDir, path, 0, 0, startTime, e);
        KD_RETHROW(e);
    }
    // Logged outside the try block, so an error thrown while logging success is not logged as a
    // failed operation as well.
    LogOperationSuccess(logId, OperationType::CreateDir, path, 0, 0, startTime);
}

// Stores a new version beside the old one and then switches the name over: content under a new
// marker, new pointer, removal of the old pointer, and last the old content. Checks that can
// refuse the file run before the upload. The sent count and marker are results for the caller; if
// no new content was needed, the marker is the old one.
void KelvorDiskAdv::NetworkWriteFile(const char* path, int64_t size, CStr* attributes, GetFileDataFunc getData,
                                     void* user, ActiveOperation* operation, int64_t& sent, CStr& marker, int logId,
                                     BackupJobConfig* job) {
    try {
        // One PUT per content object: both stores refuse more, after the bytes went.
        if (size > kMaxContentObjectSize)
            KD_THROW(xFileTooLarge, "File too large for one object (%lld bytes): %s", static_cast<long long>(size),
                     path);
        ServerUploadPlan plan;
        bool archive = ShouldArchive(path, logId, false, size, job);
        plan.resume = ShouldResume(path, size);
        plan.update = ShouldUpdate(path, size);
        plan.encrypt = keyManager_.HasEncryptionKey();
        const bool plainNames = !keyManager_.GetEncryptFileNames();

        // Looked up before any bytes are sent, so a directory of the same name stops the write
        // early.
        ReplacedVersion old = FindReplacedVersion(path);
        // With no earlier version, or an empty one, there is nothing worth archiving and no base
        // for an update.
        if (old.pointer.IsEmpty() || old.size == 0) {
            archive = false;
            plan.update = false;
        }
        // The real pointer name needs the MD5, which is complete only after the upload. A trial
        // name with the same lengths finds a name that cannot be built before the bytes are sent.
        CheckNewPointerName(path, size, attributes ? *attributes : old.attributes);
        PrepareServerUpload(*plusServerRequest_, runningConfiguration_, keyManager_, GetMetadataPrefix(), old.content,
                            path, size, operation, plan);
        // The path goes into the headers only when file names are not encrypted; otherwise the
        // upload would carry the name in plain text.
        if (plainNames) AppendNameHeaders(plan.headers, path);

        // A new marker gives the upload an object name of its own, so the content that the old
        // pointer refers to is not overwritten while the data is sent.
        const CStr newMarker = NewMarker(*this);
        marker = newMarker;
        const CStr newContent = GetObjectNameForFile(newMarker, 0);
        CStr contentTag;
        // False means there is no new content to publish. The pointer steps are then skipped, and
        // only attributes passed by the caller are applied to the stored version.
        if (!SendServerUpload(*plusServerRequest_, *storageRequest_, plan, path, newContent, size, getData, user,
                              operation, contentTag, sent)) {
            // The stored version stays; so does the cache's key for it.
            marker = old.marker;
            if (attributes) SetFileAttributes(path, *attributes, logId);
            return;
        }
        CrashPoint("contentput");

        // The upload may take long, and the entry can change meanwhile. The second lookup makes
        // the steps below act on the pointer and attributes that are current now.
        const std::unique_ptr<DirectoryEntry> current = RecheckReplacedVersion(path, old);
        DirectoryEntry entry(path, false, size, static_cast<int64_t>(clock_->WallTime()), 0);
        entry.SetMarker(newMarker);
        // Without attributes from the caller, the new version inherits those of the version it
        // replaces, as refreshed by the recheck.
        entry.attributes = attributes ? *attributes : old.attributes;
        // Finalized only here, after the upload has fed all its data to the running hash.
        entry.SetHexMD5(operation->md5.FinalizeHex());
        WriteNewPointer(entry, newContent);
        CrashPoint("newpointer");

        if (old.pointer.NotEmpty()) {
            RemoveOldPointer(path, old.pointer);
            CrashPoint("oldpointer");
        }
        // Comes last because the old content may go only when the new pointer exists and the old
        // one no longer names it.
        RetireOldContent(path, old.content, archive ? current.get() : nullptr, logId, job);
        CacheWrittenEntry(path, entry);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Collects the names, attributes, marker and size of the stored version in one place. If the path
// does not exist, the result has an empty pointer, which the caller takes as nothing to replace.
KelvorDiskAdv::ReplacedVersion KelvorDiskAdv::FindReplacedVersion(const char* path) {
    ReplacedVersion old;
    const std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (!entry) return old;
    if (entry->isDirectory)
        KD_THROW(xFileExists, "Can't overwrite existing directory with a file of the same name: %s", path);
    old.content = GetObjectNameForFile(entry->marker, 0);
    old.pointer = GetObjectNameFromEntry(*entry);
    old.attributes = entry->attributes;
    old.marker = entry->marker;
    old.size = entry->size;
    return old;
}

// Builds a pointer name and throws it away; the only result that matters is whether the building
// throws. No request writes anything here.
void KelvorDiskAdv::CheckNewPointerName(const char* path, int64_t size, const CStr& attributes) {
    DirectoryEntry probe(path, false, size, 0, 0);
    probe.SetMarker(kProbeMarker);
    probe.attributes = attributes;
    probe.SetHexMD5(kProbeMD5);
    GetObjectNameFromEntry(probe);
}

// Looks the path up again and refreshes the content name, pointer name and attributes of the
// replaced version. Its size and marker keep the values of the first lookup. The returned entry is
// what an archived version is made from.
std::unique_ptr<DirectoryEntry> KelvorDiskAdv::RecheckReplacedVersion(const char* path, ReplacedVersion& old) {
    std::unique_ptr<DirectoryEntry> current;
    try {
        current.reset(GetDirectoryEntry(path));
        if (current && current->isDirectory) current.reset();
        if (current) {
            old.content = GetObjectNameForFile(current->marker, 0);
            old.pointer = GetObjectNameFromEntry(*current);
            old.attributes = current->attributes;
        } else {
            old.content.Empty();
            old.pointer.Empty();
            old.attributes.Empty();
        }
    } catch (KDException&) {
        current.reset();
        if (kelvorDebugLevel > 3) ExternDebugPrint("Failed to recheck directory entry in write file: %s", path);
    }
    return current;
}

// Publishes the uploaded content under the file's name. If that fails, the new content is deleted,
// since no pointer would refer to it; the old pointer has not been touched yet, so the old version
// stays readable.
void KelvorDiskAdv::WriteNewPointer(const DirectoryEntry& entry, const CStr& newContent) {
    try {
        CStr pointerTag;
        WritePlaceholderFile(GetObjectNameFromEntry(entry), pointerTag);
    } catch (KDException& e) {
        DeleteQuietly(storageRequest_, newContent);
        KD_RETHROW(e);
    }
}

// A second failure leaves through the caller before the old content is retired, so both versions
// are still complete. RemoveInterruptedWriteLeftovers can later find the new one by its size and
// MD5.
void KelvorDiskAdv::RemoveOldPointer(const char* path, const CStr& oldPointer) {
    // Two pointers of one name leave the choice to the listing's duplicate
    // check, which may pick the old one: try once more, then report the write
    // as failed rather than done. Already gone (a retry after a cut-off
    // attempt removed it) is done.
    try {
        DeleteUnlessGone(storageRequest_, oldPointer);
    } catch (KDException&) {
        if (kelvorDebugLevel > 3) ExternDebugPrint("Failed to remove old pointer file: %s", path);
        DeleteUnlessGone(storageRequest_, oldPointer);
    }
}

// The new version is already in place, so errors here are only logged and do not fail the write.
// At worst the old content remains in the store.
void KelvorDiskAdv::RetireOldContent(const char* path, const CStr& oldContent, DirectoryEntry* toArchive, int logId,
                                     BackupJobConfig* job) {
    try {
        if (oldContent.IsEmpty()) return;
        // An archived version still uses this content, so it is deleted only if no archiving was
        // asked for or ArchiveFile declined. If ArchiveFile throws, the delete is skipped and the
        // content is kept.
        if (toArchive == nullptr || !ArchiveFile(toArchive, logId, job)) storageRequest_->DeleteFile(oldContent);
    } catch (KDException&) {
        if (kelvorDebugLevel > 3) ExternDebugPrint("Failed to remove old version of: %s", path);
    }
}

// By now the store holds the finished version. A cache error is therefore logged and not passed
// on, as it would report a completed write as failed.
void KelvorDiskAdv::CacheWrittenEntry(const char* path, DirectoryEntry& entry) {
    try {
        directoryCache_->AddUpdateCachedDirectoryEntry(GetBucketParentDirectory(path, true), &entry);
    } catch (KDException& e) {
        if (kelvorDebugLevel > 1) ExternDebugPrintException(etError, e, "Error");
    }
}

// Clears what an earlier attempt at the same write left behind, before it is tried again. It
// compares the entry known from the cached listing with a new listing of the pointer objects, and
// removes entries of this path that have another marker but the same size and MD5.
void KelvorDiskAdv::RemoveInterruptedWriteLeftovers(const char* path, int64_t size, const char* md5) {
    // Without an MD5 a leftover cannot be told from a real version, so nothing is removed.
    if (path == nullptr || path[0] == '\0' || md5 == nullptr || md5[0] == '\0' || !CanWriteBucket()) return;
    try {
        const CStr parent = GetBucketParentDirectory(path, true);
        CStr parentMarker;
        if (!GetMarkerForPath(parent, parentMarker)) return;
        // The version the retry replaces, as the cached listing knows it.
        CStr knownMarker;
        {
            std::unique_ptr<DirectoryEntry> known(GetDirectoryEntry(path));
            if (known && known->isDirectory) return;
            if (known && known->marker) knownMarker = known->marker;
        }
        ActiveOperation operation(OperationList(false), OperationType::GetDirectoryListing, parent, clock_.get());
        const std::unique_ptr<AdvNameCipher> cipher = NameCipher();
        // Reads the pointer objects themselves, because the cached listing may not show an entry
        // that an interrupted write added.
        const std::unique_ptr<DirectoryList> list = ListPointerObjects(parent, parentMarker, cipher.get(), operation);
        const char* slash = strrchr(path, '/');
        const char* name = slash ? slash + 1 : path;
        for (DirectoryEntry* entry : list->Walk()) {
            if (entry->isDirectory || entry->marker == nullptr || strcmp(entry->path, path) != 0) continue;
            // The version the retry will replace must survive, even if its size and MD5 equal
            // those of the new data.
            if (knownMarker == entry->marker || entry->size != size) continue;
            const char* stored = entry->GetHexMD5();
            if (stored == nullptr || strcasecmp(stored, md5) != 0) continue;
            // An archived version keeps the marker of its original, so two pointers can name one
            // content object. If another entry in this listing has the same marker, only the
            // pointer is removed.
            bool shared = false;
            for (DirectoryEntry* other : list->Walk()) {
                shared = other != entry && other->marker != nullptr && strcmp(other->marker, entry->marker) == 0;
                if (shared) break;
            }
            // The pointer first: a stop between the two leaves unreferenced
            // content for the consistency check, never a pointer without it.
            DeleteUnlessGone(storageRequest_, GetObjectName(name, entry->marker, parentMarker, false, entry->size,
                                                            entry->blockSize, entry->attributes));
            if (!shared) DeleteUnlessGone(storageRequest_, GetObjectNameForFile(entry->marker, 0));
            if (kelvorDebugLevel > 2)
                ExternDebugPrint("Removed the pointer of an interrupted write of %s (%s)", path, entry->marker);
        }
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Attributes are part of the pointer's object name, so a change means a pointer with a new name.
// The marker stays the same and the content is not sent again.
void KelvorDiskAdv::SetFileAttributes(const char* path, CStr& attributes, int logId) {
    if (path == nullptr || path[0] == '\0') return;
    CheckBucketAccess(2);
    ActiveOperation operation(&activeOperations_, OperationType::SetAttr, path, clock_.get());
    const OperationStart startTime = OperationStartTime();
    try {
        // A folder's flush between the delete and the write below would put
        // the old pointer back: two entries of one name on the next listing.
        const auto held = directoryCache_->LockDirectory(path);
        // Read while the lock is held, so the old name is built from the entry as it stands under
        // the lock.
        std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
        if (!entry) KD_THROW(xFileNotFound, "Path: %s", path);
        // Equal attributes give the same pointer name, so there is nothing to store; the call ends
        // without a log entry or a notice to observers.
        if (entry->attributes == attributes) return;
        // Has to be built before the attributes are replaced, or the name of the stored object
        // would be lost.
        const CStr oldPointer = GetObjectNameFromEntry(*entry);
        entry->attributes = attributes;
        // Named before the delete: text that cannot be stored leaves the entry as it was.
        const CStr newPointer = GetObjectNameFromEntry(*entry);
        storageRequest_->DeleteFile(oldPointer);
        CStr etag;
        try {
            WritePlaceholderFile(newPointer, etag);
        } catch (KDException& e) {
            // Without this the entry would vanish from every listing.
            try {
                CStr restored;
                WritePlaceholderFile(oldPointer, restored);
            } catch (KDException&) {
                if (kelvorDebugLevel > 1) ExternDebugPrint("Failed to restore the pointer of %s", path);
            }
            KD_RETHROW(e);
        }
        directoryCache_->AddUpdateCachedDirectoryEntry(GetBucketParentDirectory(path, true), entry.get());
        // For a directory the pointer is also the object its cached etag belongs to, so the etag
        // of the new one is recorded.
        if (entry->isDirectory) directoryCache_->UpdateCachedDirectoryEtag(path, etag);
        NotifyObservers(path, entry->isDirectory ? fseFolder : fseFile, fsoModified);
    } catch (KDException& e) {
        LogOperationFailure(logId, OperationType::SetAttr, path, 0, 0, startTime, e);
        KD_RETHROW(e);
    }
    LogOperationSuccess(logId, OperationType::SetAttr, path, 0, 0, startTime);
}

void KelvorDiskAdv::NetworkDeleteFile(DirectoryEntry* entry, int logId, BackupJobConfig* job) {
    try {
        // Both names first: an entry that cannot be named loses nothing.
        const CStr pointer = GetObjectNameFromEntry(*entry);
        const CStr content = GetObjectNameForFile(entry->marker, 0);
        bool archived = false;
        // If archiving throws, neither object has been deleted yet. If it succeeds, the archived
        // version's pointer names the same content, so only the file's own pointer may be removed.
        if (ShouldArchive(entry->path, logId, true, entry->size, job)) archived = ArchiveFile(entry, logId, job);
        if (!archived) storageRequest_->DeleteFile(content);
        storageRequest_->DeleteFile(pointer);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Removes the one placeholder object a directory consists of. It does not look for children, so
// the caller must know that the directory is empty.
void KelvorDiskAdv::NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int) {
    try {
        storageRequest_->DeleteFile(GetObjectNameFromEntry(*entry));
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Archives a version without copying data: a clone of the entry gets the archive path and a
// pointer of its own, while the marker, and with it the content, is shared. True obliges the
// caller to keep the content; false means no archive path was given and nothing was written.
bool KelvorDiskAdv::ArchiveFile(DirectoryEntry* entry, int logId, BackupJobConfig* job) {
    try {
        const int64_t modified = entry->GetLocalModifiedTime(entry->modifiedTime);
        bool paired = false;
        CStr archivePath;
        int64_t archiveTime = 0;
        if (!GetFileArchivePath(entry->path, modified, paired, archivePath, archiveTime)) return false;
        const CStr archiveParent = GetBucketParentDirectory(archivePath, true);
        // The archive directory must exist before the version is named and stored in it, since
        // pointer names are built with the marker of the parent directory.
        CreateDirectoryRecursive(archiveParent, logId);
        // The caller still needs the original entry for the old pointer, so only the clone is
        // renamed.
        std::unique_ptr<DirectoryEntry> version(entry->Clone());
        version->SetFilename(archivePath);
        version->SetBackupTime(modified);
        // The version keeps the marker: its pointer names the same content.
        CStr etag;
        WritePlaceholderFile(GetObjectNameFromEntry(*version), etag);
        directoryCache_->AddUpdateCachedDirectoryEntry(archiveParent, version.get());
        AddRecentArchive(entry->path, modified, archiveTime, paired);
        try {
            // Trimming is follow-up work on a version that is already stored. An error is only
            // logged, because passing it on would make the caller treat the archiving as failed.
            TrimArchiveOfFile(archivePath, logId, job);
        } catch (KDException& e) {
            if (kelvorDebugLevel > 1) ExternDebugPrintException(etError, e, "Error");
        }
        return true;
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}
