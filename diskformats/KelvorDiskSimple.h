#pragma once
// KelvorDiskSimple: the common base of the two older S3 layouts, the legacy
// layout (KelvorDiskLegacy.h) and the compatible layout (KelvorDiskCompat.h).
// Every file is one object holding its content (optionally encrypted), every
// directory one object of 16 random bytes (its ETag changes with each
// rewrite), and the attributes of an entry an empty object whose name
// carries the attribute text, listed right after the entry's own object.
// The layouts supply the naming operations; this class does the rest.
//
// Like KelvorDiskAdv the class is provider-free: KelvorDiskS3 (KelvorDiskS3.h)
// adds the S3 requests and the set-up (KelvorDiskSimpleProviders.h).
//
// A disk without write access ("bucketAccess" without its write bit) changes
// nothing on the bucket while it reads or checks: a missing root object is
// not made, extra attribute objects stay (they are left out of the listing),
// and the consistency check reports missing directories instead of making them.
//
// Ownership: entries and lists returned are the caller's; everything else is
// the disk core's. Thread safety: as KelvorDiskBase; listings and checks run
// on the caller's thread and are cancelled through their operation.
// Failures: KDException. A listed name the layout cannot read is passed over
// with the warning "Invalid S3 Object Name: %s"; the check counts it as an error.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "diskcore/KelvorDiskBulk.h"
#include "diskformats/KDFileType.h"
#include "foundation/CStr.h"
#include "network/StorageListing.h"

class ActiveOperation;
class BackupJobConfig;
class DirectoryEntry;
class DirectoryList;
class KelvorDiskSimple;

// The context of one listing's callback.
struct GetObjectDataSimple {
    CStr prefix;                           // the listed prefix; an object of this name is the directory itself
    DirectoryList* list = nullptr;         // being filled; the listing's
    KelvorDiskSimple* disk = nullptr;      // the listed disk
    DirectoryEntry* lastEntry = nullptr;   // the entry added last, or null
    int64_t lastAttributeTime = 0;         // time of the attribute object applied to lastEntry, 0: none
    ActiveOperation* operation = nullptr;  // the listing's; its cancel flag ends the listing
    bool mayWrite = false;                 // superfluous attribute objects may be deleted
};

// The tallies of one consistency check.
struct SimpleCheckCounts {
    int errors = 0;
    int fixed = 0;
    int files = 0;
    int directories = 0;
    int attributes = 0;      // attribute objects seen
    int64_t totalBytes = 0;  // sum of the file sizes
};

class KelvorDiskSimple : public KelvorDiskBulk {
public:
    // AppleDouble files of this size with one entry are rewritten with two.
    static constexpr int kBadResourceForkSize = 70;
    static constexpr int kFixedResourceForkSize = 82;
    // Names per page of the consistency check's listings.
    static constexpr int kCheckPageSize = 1000;
    // The check by depth stops after this many passes in a row that found nothing.
    static constexpr int kEmptyDepthPasses = 5;

    // clock and onlineCheck as KelvorDiskBase's.
    explicit KelvorDiskSimple(std::shared_ptr<KDClock> clock = KDClock::System(),
                              KelvorOnlineCheck* onlineCheck = nullptr);
    ~KelvorDiskSimple() override;

    // --- the layout's naming operations
    // The entry's own object ("" is the root); kinds 2 and 3 name the entry's object too.
    virtual CStr GetObjectName(const char* path, KDFileType kind) = 0;
    // Path, kind and, for attribute objects when attributes is not null, the
    // attribute text of a listed name; 13 "xInvalidFilename" for a name that
    // is not of the layout.
    virtual CStr GetPathFromObjectName(FoundObjectType type, const char* name, KDFileType& kind, CStr* attributes) = 0;
    // The listing prefix of the directory's children.
    virtual CStr GetPrefixForDirectory(const char* path) = 0;
    // The listings' delimiter, or null for none.
    virtual const char* GetListingSeparator() = 0;
    virtual void DeleteAttributesObject(const char* path, KDFileType kind, const CStr& attributes) = 0;
    virtual void CreateAttributesObject(const char* path, KDFileType kind, const CStr& attributes) = 0;
    // 13 when a name breaks the layout's escape rules.
    virtual void CheckInvalidHexChars(const char* name) = 0;
    // True when a directory may exist without its own object (it exists as
    // long as its listing holds something); false: no object, no directory.
    virtual bool DirectoriesNeedNoObject() { return false; }

    // --- the disk core's operations
    void CreateDirectory(const char* path, int logId) override;
    // Always a new empty list: these layouts hold no backup vaults.
    BackupVaultList* GetBackupVaultList() override;
    // Null when a non-root directory has no object; the root's is made by
    // the first listing. etag in: empty; out: the directory object's ETag.
    DirectoryList* GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) override;
    // The entry's object's ETag against etag, which takes the current value.
    bool CheckPathModified(const char* path, bool isDirectory, CStr& etag, int64_t* modifiedTime) override;
    // 18 "xFileExists" over a directory; the old version is archived first
    // when wanted; attributes (may be null: the old ones stay) follow the content.
    void NetworkWriteFile(const char* path, int64_t size, CStr* attributes, GetFileDataFunc getData, void* user,
                          ActiveOperation* operation, int64_t& sent, CStr& etag, int logId,
                          BackupJobConfig* job) override;
    void NetworkDeleteFile(DirectoryEntry* entry, int logId, BackupJobConfig* job) override;
    void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int logId) override;
    // The file's object (kind 1); etag is left as it is.
    CStr GetObjectNameForReadFile(const char* path, CStr& etag) override;
    void FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                      bool move, int logId) override;
    // Rewrites the directory's object; etag receives its new ETag.
    void FlushDirtyDirectory(const char* path, CStr& etag) override;

    // --- listing, archiving and the check
    // The storage request's listing callback; record is a GetObjectDataSimple.
    static bool OnFoundObjectSimple(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                    const char* etag, void* record);
    // One listed object into record's list; always continues.
    bool AddObjectToDirectoryList(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                  const char* etag, GetObjectDataSimple& record);
    // Keeps the current content of path as an archived version when
    // GetFileArchivePath says so (a server-side copy).
    void ArchiveFile(const char* path, const CStr& attributes, int64_t size, int64_t modifiedTime, int logId,
                     BackupJobConfig* job);
    // A 70-byte AppleDouble file with one entry becomes 82 bytes with an
    // empty resource-fork entry; true when rewritten.
    bool FixBadResourceForkFile(const char* path);
    // byDepth: pass n lists the names beginning "n." until 5 passes in a row
    // find nothing; else one pass over the whole bucket.
    void RunConsistencyCheckInternal(int& errors, int& fixed, int& files, int& directories, bool byDepth);

protected:
    // Reading and checking may change the bucket only with write access.
    bool CanWriteBucket() { return QuickAccessCheck(daWrite); }

private:
    // The check's handling of one listed object.
    void CheckObject(const char* name, int64_t size, std::unordered_set<std::string>& knownDirectories,
                     SimpleCheckCounts& counts);
    // Makes the missing ancestors of path's parent, topmost first.
    void CreateMissingDirectories(const CStr& path, std::unordered_set<std::string>& knownDirectories,
                                  SimpleCheckCounts& counts);
};
