#pragma once
// TestFormatDisk: the smallest bucket format, for tests of the disk base
// apart from any real format. One object per file, named by its path
// without the leading '/'; a directory is an empty object "<path>/" or any
// object below it; the root always exists. Attributes travel in the metadata
// header "X-Object-Meta-attributes" (encoded name/value text); an entry's
// marker and a file copy's tag are the object's ETag; a directory's tag is
// the MD5 of its listing (names, kinds and ETags), so it changes whenever a
// child does. Never a bucket type: it lives only in the test tree.
//
// Replaced versions are archived as every format archives them (the disk's
// ShouldArchive decides; the version is copied under its archive name with
// "btime", then trimmed). Fast copies go through the disk's own
// FakeServerRequest over the same store (Server()).
//
// Set-up follows the contract every format keeps: SetInitialConfiguration
// opens "cache.db" in the cache folder, starts both caches with the
// settings' intervals and limit, loads the keys and marks the disk
// configured; a second call is 33.
//
// Ownership: the store and the settings are the test's and must outlive the
// disk. Thread safety: as the disk base. Failures: the store's, passed on.

#include <atomic>
#include <memory>
#include <string>

#include "diskcore/KelvorDiskBulk.h"
#include "tests/support/shared/FakeServerRequest.h"
#include "tests/support/shared/MemoryStorageRequest.h"

class TestFormatDisk : public KelvorDiskBulk {
public:
    static constexpr const char* MetaPrefix = "X-Object-Meta-";
    static constexpr const char* AttributesHeader = "X-Object-Meta-attributes: ";

    TestFormatDisk(MemoryStorageRequest& store, std::string cacheFolder,
                   std::shared_ptr<KDClock> clock = KDClock::System(), KelvorOnlineCheck* onlineCheck = nullptr);
    ~TestFormatDisk() override;

    // "/a/b" -> "a/b"; "" -> "".
    static std::string ObjectName(const char* path);
    // The tag of a listing as this format computes it ("" when missing).
    CStr DirectoryTag(const char* path);
    // The read answers an empty tag, so the disk must use the response's (the
    // bulk disk's download never has a tag of its own here; kept for tests
    // that say so).
    void SetOmitReadTag(bool omit) { omitReadTag_ = omit; }
    const std::string& CacheFolder() const { return cacheFolder_; }
    KeyManager& Keys() { return keyManager_; }
    FakeServerRequest& Server() { return server_; }
    // The listed running operations, for tests that plant one.
    KelvorList<ActiveOperation, KFastMutex, 0>& Operations() { return activeOperations_; }
    bool FastCopyOn() const { return fastCopy_; }

    // --- the format's part of the disk
    void CreateDirectory(const char* path, int logId) override;
    void SetFileAttributes(const char* path, CStr& attributes, int logId) override;
    void RunConsistencyCheck(int& checked, int& repaired, int& removed, int& failed) override;
    void SetInitialConfiguration(BucketConfig* settings, S3RequestSigner* signer, BandwidthReporter* reporter) override;
    DirectoryList* GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) override;
    bool CheckPathModified(const char* path, bool isDirectory, CStr& etag, int64_t* lastModified) override;
    void FlushDirtyDirectory(const char* path, CStr& etag) override;
    void NetworkWriteFile(const char* path, int64_t size, CStr* attributes, GetFileDataFunc getData, void* user,
                          ActiveOperation* operation, int64_t& sent, CStr& etag, int logId,
                          BackupJobConfig* job) override;
    void NetworkDeleteFile(DirectoryEntry* entry, int logId, BackupJobConfig* job) override;
    void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int logId) override;
    const char* GetMetadataPrefix() override { return MetaPrefix; }
    void SetupKeyManager() override;
    // The object named by the path; no tag of its own (the response's counts).
    CStr GetObjectNameForReadFile(const char* path, CStr& etag) override;
    void FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                      bool move, int logId) override;

private:
    // The directory's listing from the store, or null when it does not exist.
    std::unique_ptr<DirectoryList> ListFromStore(const char* path, CStr& tag);
    // Drops the cached listing of path's parent, so the next look re-lists it.
    void ForgetParentListing(const char* path);
    // Keeps the stored version of entry in the archive, when ShouldArchive said so.
    void ArchiveVersion(DirectoryEntry* entry, int logId, BackupJobConfig* job);

    MemoryStorageRequest& store_;           // the bucket; the test's
    FakeServerRequest server_{store_};      // server-side copies inside store_
    const std::string cacheFolder_;         // ends with '/'
    std::atomic<bool> omitReadTag_{false};  // NetworkReadFile answers no tag
};
