// The legacy layout: its names (from LegacyObjectName), its attribute
// objects and its keys.
#include "diskformats/KelvorDiskLegacy.h"

#include <memory>

#include "configuration/BucketConfig.h"
#include "diskcore/ActiveOperation.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/FileCache.h"
#include "diskformats/LegacyObjectName.h"
#include "foundation/KDException.h"
#include "network/BaseStorageRequest.h"

KelvorDiskLegacy::KelvorDiskLegacy(std::shared_ptr<KDClock> clock, KelvorOnlineCheck* onlineCheck)
    : KelvorDiskSimple(std::move(clock), onlineCheck) {
    // Before the set-up's FileCache::Init, which starts the import.
    fileCache_->SetLegacyNameDecoder(DecodeLegacyCacheFileName);
}

KelvorDiskLegacy::~KelvorDiskLegacy() = default;

CStr KelvorDiskLegacy::GetObjectName(const char* path, KDFileType kind) { return GetLegacyObjectName(path, kind); }

CStr KelvorDiskLegacy::GetPathFromObjectName(FoundObjectType type, const char* name, KDFileType& kind,
                                             CStr* attributes) {
    return GetPathFromObjectNameStatic(type, name, kind, attributes);
}

CStr KelvorDiskLegacy::GetPrefixForDirectory(const char* path) { return GetLegacyPrefixForDirectory(path); }

// The attribute text is part of the object's name, so the caller must pass the text that is stored
// now, not the new one; another text would name another object.
void KelvorDiskLegacy::DeleteAttributesObject(const char* path, KDFileType kind, const CStr& attributes) {
    storageRequest_->DeleteFile(GetLegacyAttributeObjectName(path, kind, attributes));
}

// Uses the same name builder as the delete, so the same path, kind and text lead back to this
// object later.
void KelvorDiskLegacy::CreateAttributesObject(const char* path, KDFileType kind, const CStr& attributes) {
    storageRequest_->UploadEmptyFile(GetLegacyAttributeObjectName(path, kind, attributes), false);
}

// The leading :: picks the free function; without it the method would call itself without end.
void KelvorDiskLegacy::CheckInvalidHexChars(const char* name) { ::CheckInvalidHexChars(name); }

// One override serves callers of the disk and of IConverterSource alike; naming the base class
// keeps the call from coming back here.
DirectoryList* KelvorDiskLegacy::GetDirectoryListing(const char* path, bool* found) {
    return KelvorDiskBase::GetDirectoryListing(path, found);
}

// The converter's Abort arrives here with the id -1.
void KelvorDiskLegacy::CancelActiveOperation(int id) { KelvorDiskBase::CancelActiveOperation(id); }

void KelvorDiskLegacy::RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) {
    // The last argument selects the passes by depth; the compatible layout passes false for its
    // single pass.
    RunConsistencyCheckInternal(errors, fixed, files, directories, true);
}

void KelvorDiskLegacy::SetupKeyManager() {
    if (runningConfiguration_ == nullptr) KD_THROW_MSG(xAssertFailed, "runningConfiguration != NULL");
    // Unlike in the compatible layout, the encryption key is handed on unchanged, so it stays in
    // use for new files.
    keyManager_.SetKeys(runningConfiguration_->GetSecretKey(), runningConfiguration_->encryptionKey.Get(),
                        &runningConfiguration_->decryptionKeys.strings, false, nullptr);
}

void KelvorDiskLegacy::SetFileAttributes(const char* path, CStr& attributes, int logId) {
    // The root carries no attributes here: the call ends quietly, before the access check and
    // without a log entry.
    if (path == nullptr || path[0] == '\0') return;
    // Stands outside the try, so a refused access reaches the caller without being logged by this
    // method.
    CheckBucketAccess(daWrite);
    ActiveOperation operation(&activeOperations_, OperationType::SetAttr, path, clock_.get());
    const OperationStart startTime = OperationStartTime();
    try {
        // The returned entry is owned here and is freed on every way out, including the early
        // return and the exceptions.
        std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
        if (!entry) KD_THROW(xFileNotFound, "Path: %s", path);
        // This return also passes by the cache update, the observers and the success log.
        if (entry->attributes == attributes) return;
        const KDFileType kind = entry->isDirectory ? KDFileTypeDirectoryAttributes : KDFileTypeFileAttributes;
        // Named before the delete: a text that cannot be stored leaves the old object.
        if (attributes.NotEmpty()) GetLegacyAttributeObjectName(path, kind, attributes);
        // The old text names the object to remove. Going from "x" to "y" deletes one object and
        // creates another, from "x" to nothing only deletes, and from nothing to "y" only creates.
        if (entry->attributes.NotEmpty()) DeleteAttributesObject(path, kind, entry->attributes);
        if (attributes.NotEmpty()) CreateAttributesObject(path, kind, attributes);
        // The cache and the observers come after the storage calls, so a failure there leaves the
        // cached entry as it was and announces no change.
        entry->attributes = attributes;
        directoryCache_->AddUpdateCachedDirectoryEntry(GetBucketParentDirectory(path, true), entry.get());
        NotifyObservers(path, entry->isDirectory ? fseFolder : fseFile, fsoModified);
    } catch (KDException& e) {
        // Logged here with the start time and then thrown on, so the caller still sees the
        // failure.
        LogOperationFailure(logId, OperationType::SetAttr, path, 0, 0, startTime, e);
        KD_RETHROW(e);
    }
    LogOperationSuccess(logId, OperationType::SetAttr, path, 0, 0, startTime);
}
