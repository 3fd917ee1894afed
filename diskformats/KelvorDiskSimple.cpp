// How the caches see a tree of the simple layouts: one directory read from
// the bucket (entries with the attribute objects listed after them), the
// change check of a path and the flush that gives a directory a new ETag.
#include "diskformats/KelvorDiskSimple.h"

#include <cstring>
#include <memory>

#include "diskcore/ActiveOperation.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskformats/BackupVaultRecords.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "network/BaseStorageRequest.h"

// Turns the flat object names of a bucket into directory lists and uses object ETags to tell
// whether a path has changed. A listing first settles the directory object's ETag, then feeds each
// found object through OnFoundObjectSimple to AddObjectToDirectoryList, with one
// GetObjectDataSimple as their shared state. That record remembers the last entry, because an
// attribute object is matched only against the entry added just before it. The ETag handed out by
// a listing or by FlushDirtyDirectory is what CheckPathModified later compares with the bucket's
// current one.
KelvorDiskSimple::KelvorDiskSimple(std::shared_ptr<KDClock> clock, KelvorOnlineCheck* onlineCheck)
    : KelvorDiskBulk(std::move(clock), onlineCheck) {}

KelvorDiskSimple::~KelvorDiskSimple() = default;

BackupVaultList* KelvorDiskSimple::GetBackupVaultList() { return new BackupVaultList(); }

CStr KelvorDiskSimple::GetObjectNameForReadFile(const char* path, CStr&) { return GetObjectName(path, KDFileTypeFile); }

// The ETag is fetched before the children, so a rewrite of the directory object during the listing
// leaves the caller with the older ETag, and the next CheckPathModified reports a change. A
// non-empty etag on entry skips the existence check.
DirectoryList* KelvorDiskSimple::GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) {
    dirty = false;
    const bool mayWrite = CanWriteBucket();
    bool objectMissing = false;
    if (etag.IsEmpty()) {
        etag = storageRequest_->GetObjectEtag(GetObjectName(path, KDFileTypeDirectory), nullptr);
        if (etag.IsEmpty()) {
            if (*path == '\0') {
                // A disk that may not write lists a bucket without its root object as empty.
                if (mayWrite) WritePlaceholderFile(GetObjectName(path, KDFileTypeDirectory), etag);
            } else if (DirectoriesNeedNoObject()) {
                objectMissing = true;
            } else {
                return nullptr;
            }
        }
    }

    ActiveOperation operation(OperationList(false), OperationType::GetDirectoryListing, path, clock_.get());
    const OperationStart start = OperationStartTime();
    auto list = std::make_unique<DirectoryList>();
    // The record holds plain pointers to this call's list and operation, so it must not be used
    // after the listing call returns.
    GetObjectDataSimple record;
    record.prefix = GetPrefixForDirectory(path);
    record.list = list.get();
    record.disk = this;
    record.operation = &operation;
    record.mayWrite = mayWrite;
    try {
        storageRequest_->GetObjectListCB(record.prefix, OnFoundObjectSimple, &record, nullptr, 0,
                                         GetListingSeparator());
        LogOperationSuccess(0, OperationType::GetDirectoryListing, path, 0, 0, start);
    } catch (KDException& e) {
        LogOperationFailure(0, OperationType::GetDirectoryListing, path, 0, 0, start, e);
        KD_RETHROW(e);
    }
    // Without its own object a directory exists only through what lies below it.
    if (objectMissing && list->Count() == 0) return nullptr;
    return list.release();
}

bool KelvorDiskSimple::OnFoundObjectSimple(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                           const char* etag, void* record) {
    auto* listing = static_cast<GetObjectDataSimple*>(record);
    // Throwing makes the whole listing fail, so a cancelled one is not mistaken for a complete but
    // shorter directory.
    if (listing->operation != nullptr && listing->operation->cancelled.load(std::memory_order_relaxed))
        KD_THROW_MSG(xOperationAborted, "");
    return listing->disk->AddObjectToDirectoryList(type, name, size, modifiedTime, etag, *listing);
}

bool KelvorDiskSimple::AddObjectToDirectoryList(FoundObjectType type, const char* name, int64_t size,
                                                int64_t modifiedTime, const char*, GetObjectDataSimple& record) {
    if (record.prefix == name) return true;
    KDFileType kind = KDFileTypeFile;
    CStr attributes;
    CStr path;
    try {
        path = GetPathFromObjectName(type, name, kind, &attributes);
    } catch (KDException& e) {
        if (kelvorDebugLevel > 2) ExternDebugPrintException(etWarning, e, "Invalid S3 Object Name: %s", name);
        return true;
    }
    // An empty path is the root itself, which is not an entry of its own listing.
    if (path.IsEmpty()) return true;

    if (kind == KDFileTypeDirectory || kind == KDFileTypeFile) {
        record.lastEntry = record.list->AddEntry(path, kind == KDFileTypeDirectory, size, modifiedTime, 0, false);
        // Zero lets the new entry accept its first attribute object, as any positive time is
        // later.
        record.lastAttributeTime = 0;
        return true;
    }
    DirectoryEntry* last = record.lastEntry;
    const bool forDirectory = kind == KDFileTypeDirectoryAttributes;
    // Deleting a superfluous attribute object is tidying up: its failure changes nothing.
    auto remove = [&](const CStr& text) {
        if (!record.mayWrite) return;
        try {
            DeleteAttributesObject(path, kind, text);
        } catch (KDException&) {
            if (kelvorDebugLevel > 3) ExternDebugPrint("Failed to delete attribute object of %s", path.GetString());
        }
    };
    // The newest attribute object wins. With times 100 then 200, the second replaces the first,
    // whose object is removed; with 200 then 100, or two equal times, the second is the extra one.
    // An attribute object that does not belong to the last entry is treated as extra too.
    if (last != nullptr && path == last->path && last->isDirectory == forDirectory &&
        record.lastAttributeTime < modifiedTime) {
        if (last->attributes.NotEmpty()) {
            if (kelvorDebugLevel > 2) ExternDebugPrint("Duplicate file attributes found for %s", path.GetString());
            // This must come before the assignment below, because the old text is needed to name
            // the object to delete.
            remove(last->attributes);
        }
        last->attributes = attributes;
        record.lastAttributeTime = modifiedTime;
    } else {
        if (kelvorDebugLevel > 2) ExternDebugPrint("Extra file attributes found for %s", path.GetString());
        remove(attributes);
    }
    return true;
}

bool KelvorDiskSimple::CheckPathModified(const char* path, bool isDirectory, CStr& etag, int64_t* modifiedTime) {
    try {
        int64_t time = 0;
        const CStr current = storageRequest_->GetObjectEtag(
            GetObjectName(path, isDirectory ? KDFileTypeDirectory : KDFileTypeFile), &time);
        if (modifiedTime != nullptr) *modifiedTime = time;
        // A missing object yields an empty ETag, so a deletion counts as a change once, and later
        // checks with the now empty etag report none.
        const bool changed = current != etag;
        etag = current;
        return changed;
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// The rewrite stores new random content, so a holder of the previous ETag sees a change at its
// next CheckPathModified.
void KelvorDiskSimple::FlushDirtyDirectory(const char* path, CStr& etag) {
    try {
        WritePlaceholderFile(GetObjectName(path, KDFileTypeDirectory), etag);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}
