/*
 * Maps a disk's paths one to one onto object names in an in-memory bucket, so that listing, change
 * detection, writing, deleting and archiving can run without a real format. Reads of directories
 * go through one listing routine, which builds the entries and, in the same pass, hashes them into
 * the tag that later change checks compare. Writes, copies and attribute changes alter the store
 * first and then drop the parent's cached listing, so the next look sees the result. The initial
 * configuration must run first, because it opens the cache database and starts both caches.
 */
#include "tests/support/disk/TestFormatDisk.h"

#include <cstring>

#include "configuration/BucketConfig.h"
#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/FileCache.h"
#include "foundation/KDException.h"
#include "foundation/MD5Helper.h"
#include "network/KelvorHTTP.h"

namespace {

// What one listing of the store gathers.
struct ListingItems {
    std::string prefix;  // the directory's key prefix ("" or ending '/')
    std::vector<std::tuple<FoundObjectType, std::string, int64_t, int64_t, std::string>> items;
    bool any = false;  // something (the marker included) lies below the prefix
};

// The marker object "a/" sets any but adds no item, so an empty directory lists as empty instead
// of missing. A null ETag is stored as "", since a std::string can't be built from null.
bool CollectItem(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag, void* data) {
    auto* listing = static_cast<ListingItems*>(data);
    listing->any = true;
    if (type == fotObject && listing->prefix == name) return true;  // the directory's own marker
    listing->items.emplace_back(type, name, size, time, etag ? etag : "");
    return true;
}

// "/a/b" gives "/a"; "/a" and a path without a slash both give "", which stands for the root.
std::string ParentPath(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? std::string(path, size_t(slash - path)) : std::string();
}

}  // namespace

// File names are appended to the cache folder directly, so "/tmp/c" becomes "/tmp/c/". An empty
// folder stays empty, as adding a slash would turn it into the file system root.
TestFormatDisk::TestFormatDisk(MemoryStorageRequest& store, std::string cacheFolder, std::shared_ptr<KDClock> clock,
                               KelvorOnlineCheck* onlineCheck)
    : KelvorDiskBulk(std::move(clock), onlineCheck),
      store_(store),
      cacheFolder_(cacheFolder.empty() || cacheFolder.back() == '/' ? cacheFolder : cacheFolder + "/") {
    SetRequestObjects(&store_, &server_);
}

// Shuts down here, while this class's overrides and server_ still exist; in the base destructor
// both would already be gone.
TestFormatDisk::~TestFormatDisk() { Shutdown(); }

// Strips one leading slash at most: "//a" gives "/a". Null, "" and "/" all give the empty name of
// the root.
std::string TestFormatDisk::ObjectName(const char* path) {
    if (!path || !*path) return {};
    return *path == '/' ? std::string(path + 1) : std::string(path);
}

// The settings pointer is kept, not copied, and must be set before SetupKeyManager reads it.
// configured_ is set last, so a step that throws leaves the disk unconfigured.
void TestFormatDisk::SetInitialConfiguration(BucketConfig* settings, S3RequestSigner*, BandwidthReporter*) {
    if (configured_) KD_THROW_MSG(xAlreadyConfigured, "The online disk is already configured");
    runningConfiguration_ = settings;
    FileCache::PrepareCacheFolder(cacheFolder_.c_str());
    cacheDB_.Open((cacheFolder_ + "cache.db").c_str());
    const int check = settings->cacheCheckInterval.Get();
    // An interval of -1 is passed on as -1 for the second interval as well; any other value pairs
    // with 10.
    directoryCache_->Init(this, &cacheDB_, check, check == -1 ? -1 : 10);
    fileCache_->Init(this, &cacheDB_, cacheFolder_.c_str(), check,
                     FileCache::MaxCacheBytesFromSetting(settings->maxCacheSize.Get()));
    SetupKeyManager();
    configured_ = true;
}

// Passes no name key, in line with ObjectName, which uses paths as plain object names.
void TestFormatDisk::SetupKeyManager() {
    keyManager_.SetKeys(CStr(), runningConfiguration_->encryptionKey.Get(),
                        &runningConfiguration_->decryptionKeys.strings, false, nullptr);
}

CStr TestFormatDisk::GetObjectNameForReadFile(const char* path, CStr& etag) {
    etag.Empty();
    return ObjectName(path).c_str();
}

// The move flag is ignored: the source object is not deleted here. The size reported by the copy
// is dropped too.
void TestFormatDisk::FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool,
                                  bool, int) {
    int64_t size = 0;
    FastObjectCopy(entry->path, ObjectName(entry->path).c_str(), ObjectName(destination).c_str(), nullptr, operation,
                   size, nullptr);
    ForgetParentListing(destination);
}

// Runs while the live object still holds the old version, because the copy is made from it. A
// failing copy propagates and so stops the write or delete that called this; a KDException from
// trimming does not, since the version is already kept by then.
void TestFormatDisk::ArchiveVersion(DirectoryEntry* entry, int logId, BackupJobConfig* job) {
    const int64_t modified = entry->GetLocalModifiedTime(entry->modifiedTime);
    bool paired = false;
    CStr archivePath;
    int64_t archiveTime = 0;
    if (!GetFileArchivePath(entry->path, modified, paired, archivePath, archiveTime)) return;
    CreateDirectoryRecursive(GetBucketParentDirectory(archivePath, true), logId);
    // The new name and backup time go on a clone, because the caller still uses entry, for
    // instance to delete the object at its path.
    std::unique_ptr<DirectoryEntry> version(entry->Clone());
    version->SetFilename(archivePath);
    version->SetBackupTime(modified);
    CStr encoded;
    const std::string headers = std::string(AttributesHeader) + version->attributes.GetEncodedKVPairs(encoded) + "\r\n";
    store_.CopyFile(ObjectName(entry->path).c_str(), ObjectName(archivePath).c_str(), headers.c_str(), nullptr, nullptr,
                    nullptr);
    ForgetParentListing(archivePath);
    AddRecentArchive(entry->path, modified, archiveTime, paired);
    try {
        TrimArchiveOfFile(archivePath, logId, job);
    } catch (KDException&) {
        // trimming never fails the change that archived
    }
}

void TestFormatDisk::RunConsistencyCheck(int& checked, int& repaired, int& removed, int& failed) {
    checked = repaired = removed = failed = 0;
}

// For "/a" the prefix is "a/" and the delimiter "/" limits the result to direct children: object
// "a/b.txt" becomes file "/a/b.txt", common prefix "a/c/" becomes directory "/a/c". A missing
// directory returns null with an empty tag.
std::unique_ptr<DirectoryList> TestFormatDisk::ListFromStore(const char* path, CStr& tag) {
    ListingItems listing;
    listing.prefix = ObjectName(path);
    if (!listing.prefix.empty()) listing.prefix += '/';
    tag.Empty();
    store_.GetObjectListCB(listing.prefix.c_str(), CollectItem, &listing, nullptr, 0, "/");
    // The root is exempt, so an empty bucket still yields an empty list.
    if (!listing.any && !listing.prefix.empty()) return nullptr;
    auto list = std::make_unique<DirectoryList>();
    MD5Helper md5;
    for (const auto& [type, name, size, time, etag] : listing.items) {
        const bool isDirectory = type == fotCommonPrefix;
        std::string entryPath = "/" + name;
        if (isDirectory) entryPath.pop_back();
        DirectoryEntry* entry =
            list->AddEntry(entryPath.c_str(), isDirectory, isDirectory ? 0 : size, isDirectory ? 0 : time, 0, false);
        if (!isDirectory) {
            entry->SetMarker(etag.c_str());
            CStr attributes;
            // Listings carry no metadata, so attributes cost one header lookup for each file.
            if (KelvorHTTP::ExtractHeader(AttributesHeader, store_.GetFileHeaders(name.c_str()), attributes))
                entry->attributes.SetKVPairs(attributes.GetString());
        }
        // Size and time are not hashed, so a change shows through name, kind, ETag or listing
        // order. An empty directory still gets a non-empty MD5, distinct from the "" of a missing
        // one.
        const std::string line = name + (isDirectory ? " d " : " f ") + etag + "\n";
        md5.UpdateHash(line.data(), int64_t(line.size()));
    }
    tag = md5.FinalizeHashHex();
    return list;
}

CStr TestFormatDisk::DirectoryTag(const char* path) {
    CStr tag;
    ListFromStore(path, tag);
    return tag;
}

// Ownership of the list passes to the caller, null meaning missing. It is never dirty, being built
// fresh from the store.
DirectoryList* TestFormatDisk::GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) {
    dirty = false;
    return ListFromStore(path, etag).release();
}

// With "x" in etag and "y" in the store this returns true and leaves "y" in etag, so a repeated
// call returns false. A directory that vanished counts as modified, its tag becoming "".
// lastModified is left untouched for directories.
bool TestFormatDisk::CheckPathModified(const char* path, bool isDirectory, CStr& etag, int64_t* lastModified) {
    CStr current;
    if (isDirectory) {
        current = DirectoryTag(path);
    } else {
        const int64_t time = store_.GetLastModifiedTime(ObjectName(path).c_str(), nullptr, &current);
        if (lastModified) *lastModified = time;
    }
    if (current == etag) return false;
    etag = current;
    return true;
}

// No listing is stored in the bucket, so there is nothing to write and recomputing the tag is
// enough.
void TestFormatDisk::FlushDirtyDirectory(const char* path, CStr& etag) { etag = DirectoryTag(path); }

void TestFormatDisk::NetworkWriteFile(const char* path, int64_t size, CStr* attributes, GetFileDataFunc getData,
                                      void* user, ActiveOperation*, int64_t& sent, CStr& etag, int logId,
                                      BackupJobConfig* job) {
    // As every format: a file never replaces a directory of the same name.
    if (std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntry(path)); existing && existing->isDirectory)
        KD_THROW(xFileExists, "Can't overwrite existing directory with a file of the same name: %s", path);
    // Archiving has to come before WriteFile, which replaces the object under the same name.
    if (store_.HasObject(ObjectName(path))) {
        std::unique_ptr<DirectoryEntry> old(GetDirectoryEntry(path));
        if (old && !old->isDirectory && ShouldArchive(path, logId, false, old->size, job))
            ArchiveVersion(old.get(), logId, job);
    }
    std::string headers;
    if (attributes && !attributes->IsEmpty()) {
        CStr encoded;
        headers = std::string(AttributesHeader) + attributes->GetEncodedKVPairs(encoded) + "\r\n";
    }
    store_.WriteFile(ObjectName(path).c_str(), size, getData, user, false, headers.c_str(), &etag);
    // Set once the store has taken the whole file; a write that throws leaves sent as it was.
    sent = size;
    ForgetParentListing(path);
}

// The archive copy reads the live object, so it must precede the delete.
void TestFormatDisk::NetworkDeleteFile(DirectoryEntry* entry, int logId, BackupJobConfig* job) {
    if (ShouldArchive(entry->path, logId, true, entry->size, job)) ArchiveVersion(entry, logId, job);
    store_.DeleteFile(ObjectName(entry->path).c_str());
}

// Removes just the marker "a/b/". Objects below that prefix would keep the directory in existence,
// so the caller must have emptied it.
void TestFormatDisk::NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int) {
    store_.DeleteFile((ObjectName(entry->path) + "/").c_str());
}

void TestFormatDisk::ForgetParentListing(const char* path) {
    directoryCache_->DeleteCachedDirectory(ParentPath(path).c_str());
}

// Observers are told last, so one that lists the parent again finds the new directory. A request
// that the check turns down ends quietly, with no object and no notice.
void TestFormatDisk::CreateDirectory(const char* path, int) {
    CheckBucketAccess(daWrite);
    if (!CheckCreateDirectoryRequest(path)) return;
    store_.UploadEmptyFile((ObjectName(path) + "/").c_str(), false);
    ForgetParentListing(path);
    NotifyObservers(path, fseFolder, fsoCreated);
}

// Copies the object onto itself to give it new headers without sending the content again. The
// header carries the full attribute set, so callers must pass every attribute they want kept.
void TestFormatDisk::SetFileAttributes(const char* path, CStr& attributes, int) {
    CheckBucketAccess(daWrite);
    const std::string name = ObjectName(path);
    CStr encoded;
    const std::string headers = std::string(AttributesHeader) + attributes.GetEncodedKVPairs(encoded) + "\r\n";
    store_.CopyFile(name.c_str(), name.c_str(), headers.c_str(), nullptr, nullptr, nullptr);
    ForgetParentListing(path);
    NotifyObservers(path, fseFile, fsoModified);
}
