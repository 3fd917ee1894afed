#pragma once
// KelvorDiskLegacy: the disk of the oldest bucket layout (bucket type 1).
// Object names carry the whole path in the flat, sortable form of
// LegacyObjectName.h; attributes are empty objects whose names append the
// escaped attribute text. It is also the source side of the conversion to
// the advanced format (IConverterSource).
//
// Its cache folder may still hold the older client's cache files: the disk
// gives the file cache the layout's name decoder, so the file cache's
// "FileCache" thread adopts or deletes them once (FileCache::Init starts it
// when "0.dir" is there).
//
// Provider-free like KelvorDiskSimple: KelvorDiskLegacyS3
// (KelvorDiskSimpleProviders.h) is the disk on Amazon S3.
//
// Ownership, thread safety and failures: as KelvorDiskSimple.

#include <memory>

#include "diskformats/IConverterSource.h"
#include "diskformats/KelvorDiskSimple.h"

class KelvorDiskLegacy : public KelvorDiskSimple, public IConverterSource {
public:
    explicit KelvorDiskLegacy(std::shared_ptr<KDClock> clock = KDClock::System(),
                              KelvorOnlineCheck* onlineCheck = nullptr);
    ~KelvorDiskLegacy() override;

    // --- the layout's names (LegacyObjectName.h)
    CStr GetObjectName(const char* path, KDFileType kind) override;
    CStr GetPathFromObjectName(FoundObjectType type, const char* name, KDFileType& kind, CStr* attributes) override;
    CStr GetPrefixForDirectory(const char* path) override;
    // None: the count in front of each name fixes the depth.
    const char* GetListingSeparator() override { return nullptr; }
    void DeleteAttributesObject(const char* path, KDFileType kind, const CStr& attributes) override;
    // An empty object; 13 for a text the name would not give back.
    void CreateAttributesObject(const char* path, KDFileType kind, const CStr& attributes) override;
    void CheckInvalidHexChars(const char* name) override;

    // --- the disk core's and the converter's
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override;
    void CancelActiveOperation(int id) override;
    BaseStorageRequest* GetS3Request() override { return storageRequest_; }
    // Replaces the attribute object (the old one deleted first); the same
    // text writes nothing. 19 "Path: %s" for a path that does not exist.
    void SetFileAttributes(const char* path, CStr& attributes, int logId) override;
    using KelvorDiskBase::RunConsistencyCheck;
    // By depth: "0.", "1.", ... until 5 passes in a row find nothing.
    void RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) override;
    // The account's secret key, "encryptionKey" and "decryptionKeys"; no file-name key.
    void SetupKeyManager() override;
};
