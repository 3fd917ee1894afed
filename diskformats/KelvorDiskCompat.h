#pragma once
// KelvorDiskCompat: the disk of the compatible bucket layout (bucket type 0),
// whose keys are the plain paths so that other S3 tools see an ordinary
// folder tree: /a/b.txt is "a/b.txt", the directory /a is "a/", the root
// "0.dir". Listings are delimited by "/"; a directory that other tools made
// without its own "a/" object exists through what lies below it.
//
// The layout keeps no attributes (they are accepted and stored nowhere),
// writes no encrypted files (a configured encryption key is moved into the
// decryption keys at set-up, with a warning, so older encrypted objects stay
// readable) and reports every directory as changed whenever asked.
//
// Provider-free like KelvorDiskSimple: KelvorDiskCompatS3
// (KelvorDiskSimpleProviders.h) is the disk on Amazon S3.
//
// Ownership, thread safety and failures: as KelvorDiskSimple; no name is rejected.

#include <memory>

#include "diskformats/KelvorDiskSimple.h"

// The root directory's object of the compatible layout.
constexpr char kCompatRootName[] = "0.dir";

class KelvorDiskCompat : public KelvorDiskSimple {
public:
    explicit KelvorDiskCompat(std::shared_ptr<KDClock> clock = KDClock::System(),
                              KelvorOnlineCheck* onlineCheck = nullptr);
    ~KelvorDiskCompat() override;

    // --- the layout's names
    // "a/b.txt" for a file, "a/" for a directory, "0.dir" for the root.
    CStr GetObjectName(const char* path, KDFileType kind) override;
    // "0.dir" is the root; a trailing '/' makes a directory; never fails.
    CStr GetPathFromObjectName(FoundObjectType type, const char* name, KDFileType& kind, CStr* attributes) override;
    // "" for the root, else the directory's key.
    CStr GetPrefixForDirectory(const char* path) override;
    const char* GetListingSeparator() override { return "/"; }
    void DeleteAttributesObject(const char*, KDFileType, const CStr&) override {}
    void CreateAttributesObject(const char*, KDFileType, const CStr&) override {}
    void CheckInvalidHexChars(const char*) override {}
    bool DirectoriesNeedNoObject() override { return true; }

    // --- overrides
    // Accepted, stored nowhere.
    void SetFileAttributes(const char*, CStr&, int) override {}
    using KelvorDiskBase::RunConsistencyCheck;
    // One pass over the whole bucket.
    void RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) override;
    bool SupportsAttributes() override { return false; }
    // A directory: always changed, etag 32 new random hex characters,
    // modifiedTime the current time. A file: its key's ETag.
    bool CheckPathModified(const char* path, bool isDirectory, CStr& etag, int64_t* modifiedTime) override;
    // Writes nothing (no change check reads it back) and gives etag 32 new
    // random hex characters: the root's "0.dir" may be a user's file.
    void FlushDirtyDirectory(const char* path, CStr& etag) override;
    // Moves "encryptionKey" into "decryptionKeys" of the running settings
    // (warning that new files are stored unencrypted), then loads the keys.
    void SetupKeyManager() override;
};
