// How the caches see an advanced-format tree: one directory read from the
// bucket, the change check of a path, and the flush that publishes a changed
// directory by giving its pointer a new ETag.
#include <cstring>
#include <memory>

#include "diskcore/ActiveOperation.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskformats/AdvAttributes.h"
#include "diskformats/AdvNameCipher.h"
#include "diskformats/AdvObjectName.h"
#include "diskformats/KelvorDiskAdv.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "network/BaseStorageRequest.h"

namespace {

// The last component of a path ("/a/b" -> "b").
const char* LastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

// Resolves the path to a marker, lists the pointers below that marker and settles duplicates. The
// caller owns the returned list; null means that the path is no directory, or that its pointer is
// missing and may not be written. An etag passed in non-empty is kept and saves a request. dirty
// tells the caller that a missing directory pointer was written or entries were renamed, so the
// directory has a change to publish.
DirectoryList* KelvorDiskAdv::GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) {
    dirty = false;
    CStr parentMarker;
    if (*path == '\0') {
        // The root has no entry of its own: its marker and pointer name are constants, so it needs
        // neither the lookup nor the second pass below.
        parentMarker = kRootMarker;
        if (etag.IsEmpty()) etag = storageRequest_->GetObjectEtag(kRootPointerName, nullptr);
        // A disk that may not write lists a folder without "0.dir" as empty.
        if (etag.IsEmpty() && CanWriteBucket()) WritePlaceholderFile(kRootPointerName, etag);
    } else {
        // Runs at most twice. If the pointer is missing on pass 0, the parent's cached listing is
        // dropped and the path looked up again; a directory that was moved away is then no longer
        // found and gives null. On pass 1 a pointer still missing is written, and the loop ends.
        for (int pass = 0;; ++pass) {
            const std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
            if (!entry || !entry->isDirectory) return nullptr;
            CStr objectName;
            try {
                objectName = GetObjectNameFromEntry(*entry);
            } catch (KDException& e) {
                // A parent that has vanished means the directory has too, so the answer is the
                // same as for an unknown path.
                if (e.code == xParentDirectoryNotFound) return nullptr;
                KD_RETHROW(e);
            }
            // Read before the listing: a change published while the list is being read gives the
            // pointer another ETag, and the next change check notices it.
            if (etag.IsEmpty()) etag = storageRequest_->GetObjectEtag(objectName, nullptr);
            if (etag.IsEmpty()) {
                if (pass == 0) {
                    // Most likely the parent's listing is stale: look again from a fresh one.
                    if (kelvorDebugLevel > 4)
                        ExternDebugPrint("Directory pointer does not exist; flushing parent directory : %s",
                                         objectName.GetString());
                    directoryCache_->DeleteCachedDirectory(GetBucketParentDirectory(path, false));
                    continue;
                }
                if (!CanWriteBucket()) return nullptr;
                WritePlaceholderFile(objectName, etag);
                dirty = true;
            }
            parentMarker = entry->marker;
            break;
        }
    }
    ActiveOperation operation(OperationList(false), OperationType::GetDirectoryListing, path, clock_.get());
    const OperationStart start = OperationStartTime();
    std::unique_ptr<DirectoryList> list;
    const std::unique_ptr<AdvNameCipher> cipher = NameCipher();
    try {
        list = ListPointerObjects(path, parentMarker, cipher.get(), operation);
        // Without write access the renames live in this listing only: nothing to publish.
        if (CheckDuplicateDirectoryEntries(list.get(), parentMarker, cipher.get()) && CanWriteBucket()) dirty = true;
        LogOperationSuccess(0, OperationType::GetDirectoryListing, path, 0, 0, start);
    } catch (KDException& e) {
        LogOperationFailure(0, OperationType::GetDirectoryListing, path, 0, 0, start, e);
        KD_RETHROW(e);
    }
    return list.release();
}

// Collects the direct children of one directory, whose pointers all begin with the parent's marker
// and a slash. The context lives on this stack frame, so the callback may run only while
// GetObjectListCB does. If a cancel throws out of the callback, the partly filled list is freed
// here.
std::unique_ptr<DirectoryList> KelvorDiskAdv::ListPointerObjects(const char* path, const CStr& parentMarker,
                                                                 const AdvNameCipher* cipher,
                                                                 ActiveOperation& operation) {
    auto list = std::make_unique<DirectoryList>();
    GetObjectDataAdv context;
    context.list = list.get();
    context.disk = this;
    context.path = path;
    context.operation = &operation;
    context.cipher = cipher;
    storageRequest_->GetObjectListCB(parentMarker + "/", OnFoundObjectAdv, &context, nullptr, 0, nullptr);
    return list;
}

// Called for each object found. A cancel is thrown, not returned, so that half a listing can't be
// taken for a whole one.
bool KelvorDiskAdv::OnFoundObjectAdv(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                     const char* etag, void* context) {
    auto* listing = static_cast<GetObjectDataAdv*>(context);
    if (listing->operation != nullptr && listing->operation->cancelled.load(std::memory_order_relaxed))
        KD_THROW_MSG(xOperationAborted, "");
    if (type == fotObject) listing->disk->AddObjectToDirectoryList(name, size, modifiedTime, etag, *listing);
    return true;
}

// Builds an entry from the object's name alone, apart from the time. The size and ETag of the
// object are ignored, since they describe the placeholder and not the file. A name that can't be
// parsed, decoded or decrypted is logged and left out, so one bad object doesn't hide the rest of
// the directory.
void KelvorDiskAdv::AddObjectToDirectoryList(const char* name, int64_t, int64_t modifiedTime, const char*,
                                             GetObjectDataAdv& context) {
    try {
        AdvNameWorkBuffer work;
        AdvObjectName fields;
        if (ParseAdvObjectName(name, work, fields) == 1)
            KD_THROW(xInvalidFilename, "Got file object instead of pointer: %s", name);
        // Decoded attributes are never longer than their encoding, which fits the work buffer.
        char attributes[DecodedAttributesCapacity(kMaxAdvObjectName)];
        const size_t attributesLength =
            fields.attributesLength > 0 ? DecodeAttributes(std::string_view(fields.attributes, fields.attributesLength),
                                                           attributes, sizeof(attributes))
                                        : 0;
        if (context.cipher != nullptr) context.cipher->DecryptFilename(fields.name, fields.marker);
        // A decrypted name is only as good as its key: it must still be one path component.
        if (strchr(fields.name, '/') != nullptr) KD_THROW(xInvalidFilename, "Invalid object name: %s", name);
        // The root's path is empty, so "b" becomes "/b" there and "/a/b" in directory "/a".
        CStr entryPath = context.path;
        entryPath += "/";
        entryPath += fields.name;
        DirectoryEntry* entry =
            context.list->AddEntry(entryPath, fields.isDirectory, fields.isDirectory ? 0 : fields.size, modifiedTime,
                                   fields.isDirectory ? 0 : fields.number, false);
        entry->SetMarker(fields.marker);
        if (attributesLength > 0) {
            // Added by length, because the decoded bytes are not a terminated string.
            entry->attributes.Empty();
            entry->attributes.CoreAddChars(attributes, unsigned(attributesLength));
        }
    } catch (KDException& e) {
        // A cancel has to end the listing; other failures cost this one entry.
        if (e.code == xOperationAborted) throw;
        if (kelvorDebugLevel > 2) ExternDebugPrintException(etWarning, e, "Invalid filename found: %s", name);
    }
}

// Orders by path, then time, then marker, with null counting as empty. Entries with one path end
// up side by side, older ones first: times 100 and 103 differ by -3, which gives -1.
int KelvorDiskAdv::CompareDirectoryEntries(const DirectoryEntry* a, const DirectoryEntry* b) {
    const int byPath = strcmp(a->path ? a->path : "", b->path ? b->path : "");
    if (byPath != 0) return byPath;
    const auto byTime = static_cast<int32_t>(static_cast<uint32_t>(a->modifiedTime - b->modifiedTime));
    if (byTime != 0) return byTime < 0 ? -1 : 1;
    // With equal paths and times the marker decides, so the order doesn't depend on how the list
    // was filled and clients that see the same entries rename the same one.
    return strcmp(a->marker ? a->marker : "", b->marker ? b->marker : "");
}

// For callers that have only the list. The parent is taken from the first entry, so all entries
// must belong to one directory; an empty list returns before any lookup.
bool KelvorDiskAdv::CheckDuplicateDirectoryEntries(DirectoryList* list) {
    DirectoryEntry* first = list->GetFirst();
    if (first == nullptr) return false;
    CStr parentMarker;
    if (!GetMarkerForPath(GetBucketParentDirectory(first->path, false), parentMarker))
        KD_THROW(xParentDirectoryNotFound, "Missing parent directory for: %s", first->path);
    const std::unique_ptr<AdvNameCipher> cipher = NameCipher();
    return CheckDuplicateDirectoryEntries(list, parentMarker, cipher.get());
}

// Sorts the list and renames each entry that is followed by another with the same path, so the
// newest keeps it: of three "/a/b" with times 10, 20 and 30, the first two get names made from
// their markers. Returns whether an entry was renamed.
bool KelvorDiskAdv::CheckDuplicateDirectoryEntries(DirectoryList* list, const CStr& parentMarker,
                                                   const AdvNameCipher* cipher) {
    if (list->Count() < 2) return false;
    list->LargeSort([](DirectoryEntry* const* a, DirectoryEntry* const* b) { return CompareDirectoryEntries(*a, *b); });
    const bool rewrite = CanWriteBucket();
    bool changed = false;
    for (DirectoryEntry* entry = list->GetFirst(); entry != nullptr; entry = entry->next[0]) {
        DirectoryEntry* following = entry->next[0];
        if (following == nullptr || strcmp(entry->path, following->path) != 0) continue;
        // A copy, because SetFilename below replaces the entry's path while the old one is still
        // needed for the log.
        const CStr oldPath = entry->path;
        const CStr newPath = DuplicateEntryPath(oldPath, entry->marker ? entry->marker : "");
        // Rebuilt from the entry's fields, with the same parent marker and cipher the listing
        // used, so that it gives the name the entry was read from.
        const CStr oldObject = ::GetObjectName(LastComponent(oldPath), entry->marker, parentMarker, entry->isDirectory,
                                               entry->size, entry->blockSize, entry->attributes, cipher);
        if (rewrite) {
            // The new pointer first: a failure between the two leaves an extra
            // copy for the next listing, never a lost entry.
            const CStr newObject =
                ::GetObjectName(LastComponent(newPath), entry->marker, parentMarker, entry->isDirectory, entry->size,
                                entry->blockSize, entry->attributes, cipher);
            CStr etag;
            WritePlaceholderFile(newObject, etag);
            storageRequest_->DeleteFile(oldObject);
        }
        // Only the entry already compared changes. The next step compares the following two with
        // their paths untouched, so a run of duplicates is followed to its end.
        entry->SetFilename(newPath);
        changed = true;
        if (kelvorDebugLevel > 2) {
            const KDException notice(xDuplicateDirectoryEntry, __FILE__, __LINE__, "", "xDuplicateDirectoryEntry",
                                     static_cast<const KDException*>(nullptr), oldObject.GetString());
            ExternDebugPrintException(etInformational, notice,
                                      "%s duplicate directory entry (extra copy renamed to %s)", oldPath.GetString(),
                                      newPath.GetString());
        }
    }
    return changed;
}

// Compares version with the current one, stores the current one if they differ and returns true.
// With checkObject the version is the pointer's ETag, without it the entry's marker, so a caller
// must keep to one kind for each stored version. A missing path counts as modified and leaves
// version alone. modifiedTime is filled only when the ETag is read.
bool KelvorDiskAdv::CheckPathModified(const char* path, bool checkObject, CStr& version, int64_t* modifiedTime) {
    try {
        CStr current;
        CStr object;
        if (*path == '\0') {
            object = kRootPointerName;
            // The root has no marker that could change, so its ETag is compared whatever the
            // caller asked for.
            checkObject = true;
        } else {
            const std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
            if (!entry) return true;
            if (checkObject)
                object = GetObjectNameFromEntry(*entry);
            else
                current = entry->marker;
        }
        if (checkObject) {
            int64_t time = 0;
            current = storageRequest_->GetObjectEtag(object, &time);
            if (modifiedTime != nullptr) *modifiedTime = time;
        }
        // An empty version differs from any real one, so a first check reports a change and hands
        // out the value to keep.
        if (current == version) return false;
        version = current;
        return true;
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// Writes the directory's own pointer again and returns its ETag, which CheckPathModified then
// finds different from the stored one.
void KelvorDiskAdv::FlushDirtyDirectory(const char* path, CStr& etag) {
    try {
        if (*path == '\0') {
            WritePlaceholderFile(kRootPointerName, etag);
            return;
        }
        const std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
        // The directory was deleted or moved since it became dirty. Its cached listing is dropped
        // and etag stays as it was; writing a pointer here would bring the directory back.
        if (!entry) {
            directoryCache_->DeleteCachedDirectory(path);
            return;
        }
        WritePlaceholderFile(GetObjectNameFromEntry(*entry), etag);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}
