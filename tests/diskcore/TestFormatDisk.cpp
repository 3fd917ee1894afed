/*
 * Implements a disk on an in-memory object store, where the path "/a/b" is the object "a/b" and a
 * directory is a key prefix, with or without a marker object ending in '/'.
 * SetInitialConfiguration must run first, and once, since it opens the cache database that both
 * caches work on. Listings, directory tags and change checks all go through ListFromStore, so they
 * agree on what a directory contains. File attributes travel as one metadata header of the object.
 * Creating a directory or setting attributes changes the store first, then drops the parent's
 * cached listing and then tells the observers.
 */
#include "tests/diskcore/TestFormatDisk.h"

#include <cstring>

#include "configuration/BucketConfig.h"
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

bool CollectItem(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag, void* data) {
    auto* listing = static_cast<ListingItems*>(data);
    // Set before the marker is skipped, so a directory that holds nothing but its marker still
    // counts as existing.
    listing->any = true;
    if (type == fotObject && listing->prefix == name) return true;  // the directory's own marker
    // A null etag becomes "", since a std::string must not be built from a null pointer.
    listing->items.emplace_back(type, name, size, time, etag ? etag : "");
    return true;
}

// The caller's callbacks and what the response said.
struct ReadRelay {
    OnFileDataFunc onData = nullptr;
    OnFileHeaderFunc onHeader = nullptr;
    void* user = nullptr;
    CStr etag;  // of the response
};

// Stores the etag in the relay whether or not the caller wants headers. Only onHeader may be null:
// RelayData calls onData without a test.
void RelayHeader(int status, int64_t length, CStr headers, void* data) {
    auto* relay = static_cast<ReadRelay*>(data);
    KelvorHTTP::ExtractEtagHeader(headers, relay->etag);
    if (relay->onHeader) relay->onHeader(status, length, headers, relay->user);
}

void RelayData(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* relay = static_cast<ReadRelay*>(context.userData);
    // The context is const and carries the relay as its user data, so a copy is changed to hand
    // the caller its own pointer.
    HTTPDataReceivedContext forward = context;
    forward.userData = relay->user;
    relay->onData(data, length, forward);
}

// "/a/b" gives "/a"; "/a" and a path without a slash give "", which ObjectName treats as the root.
std::string ParentPath(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? std::string(path, size_t(slash - path)) : std::string();
}

}  // namespace

TestFormatDisk::TestFormatDisk(MemoryStorageRequest& store, std::string cacheFolder, std::shared_ptr<KDClock> clock,
                               KelvorOnlineCheck* onlineCheck)
    : KelvorDiskBase(std::move(clock), onlineCheck),
      store_(store),
      cacheFolder_(cacheFolder.empty() || cacheFolder.back() == '/' ? cacheFolder : cacheFolder + "/") {}

// Shutdown runs here while this class's overrides are still in force. From the base destructor,
// virtual calls would no longer reach them.
TestFormatDisk::~TestFormatDisk() { Shutdown(); }

// Drops one leading slash: "/a/b" and "a/b" both name "a/b", while null, "" and "/" give the empty
// name of the root.
std::string TestFormatDisk::ObjectName(const char* path) {
    if (!path || !*path) return {};
    return *path == '/' ? std::string(path + 1) : std::string(path);
}

void TestFormatDisk::SetInitialConfiguration(BucketConfig* settings, S3RequestSigner*, BandwidthReporter*) {
    if (configured_) KD_THROW_MSG(xAlreadyConfigured, "The online disk is already configured");
    runningConfiguration_ = settings;
    FileCache::PrepareCacheFolder(cacheFolder_.c_str());
    cacheDB_.Open((cacheFolder_ + "cache.db").c_str());
    const int check = settings->cacheCheckInterval.Get();
    // An interval of -1 is passed on as -1 in the last argument too; with any other setting that
    // argument is 10.
    directoryCache_->Init(this, &cacheDB_, check, check == -1 ? -1 : 10);
    fileCache_->Init(this, &cacheDB_, cacheFolder_.c_str(), check,
                     FileCache::MaxCacheBytesFromSetting(settings->maxCacheSize.Get()));
    keyManager_.SetKeys(CStr(), settings->encryptionKey.Get(), &settings->decryptionKeys.strings, false, nullptr);
    // Set last, so that a step above that throws does not leave the disk marked as configured.
    configured_ = true;
}

// Swaps the settings pointer only. The caches and keys keep the values they got in
// SetInitialConfiguration.
void TestFormatDisk::Reconfigure(BucketConfig* settings) { runningConfiguration_ = settings; }

void TestFormatDisk::RunConsistencyCheck(int& checked, int& repaired, int& removed, int& failed) {
    checked = repaired = removed = failed = 0;
}

// Builds a one-level listing and a tag that stands for its content. When nothing lies below a path
// other than the root, it returns null and leaves the tag empty; the root gets a list even when
// the store is empty.
std::unique_ptr<DirectoryList> TestFormatDisk::ListFromStore(const char* path, CStr& tag) {
    ListingItems listing;
    listing.prefix = ObjectName(path);
    // The slash keeps a listing of "/a" from also matching keys such as "ab/c".
    if (!listing.prefix.empty()) listing.prefix += '/';
    tag.Empty();
    // The "/" delimiter folds deeper keys into common prefixes: "a/b/c" listed below "a/" shows up
    // as the directory "a/b/".
    store_.GetObjectListCB(listing.prefix.c_str(), CollectItem, &listing, nullptr, 0, "/");
    if (!listing.any && !listing.prefix.empty()) return nullptr;
    auto list = std::make_unique<DirectoryList>();
    MD5Helper md5;
    for (const auto& [type, name, size, time, etag] : listing.items) {
        const bool isDirectory = type == fotCommonPrefix;
        std::string entryPath = "/" + name;
        // A common prefix ends in '/', which the entry path must not have: "a/b/" becomes "/a/b".
        if (isDirectory) entryPath.pop_back();
        DirectoryEntry* entry =
            list->AddEntry(entryPath.c_str(), isDirectory, isDirectory ? 0 : size, isDirectory ? 0 : time, 0, false);
        if (!isDirectory) {
            entry->SetMarker(etag.c_str());
            CStr attributes;
            if (KelvorHTTP::ExtractHeader(AttributesHeader, store_.GetFileHeaders(name.c_str()), attributes))
                entry->attributes.SetKVPairs(attributes.GetString());
        }
        // Name, kind and etag go into the tag, so adding, removing or renaming an item or changing
        // its etag alters it. Size, time and attributes are not hashed. Lines are hashed in
        // listing order, so equal tags need an equal order.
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

DirectoryList* TestFormatDisk::GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) {
    dirty = false;
    // Ownership of the list passes to the caller, who gets null for a missing directory.
    return ListFromStore(path, etag).release();
}

// Compares the store's present tag with the caller's and replaces the caller's only when they
// differ. lastModified is written for files alone; for a directory it keeps its old value.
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

// Nothing has to be written, since a listing always comes from the objects themselves; only the
// tag is computed afresh.
void TestFormatDisk::FlushDirtyDirectory(const char* path, CStr& etag) { etag = DirectoryTag(path); }

void TestFormatDisk::NetworkReadFile(const char* path, OnFileDataFunc onData, OnFileHeaderFunc onHeader, void* user,
                                     CStr& etag) {
    // The relay lives on this stack frame, so it serves only callbacks made before ReadFile
    // returns, and its etag is complete only after that.
    ReadRelay relay{onData, onHeader, user, {}};
    store_.ReadFile(ObjectName(path).c_str(), RelayData, RelayHeader, &relay, 0);
    // With omitReadTag_ set, the caller gets an empty etag even when the response carried one.
    etag = omitReadTag_ ? CStr() : relay.etag;
}

void TestFormatDisk::NetworkWriteFile(const char* path, int64_t size, CStr* attributes, GetFileDataFunc getData,
                                      void* user, ActiveOperation*, int64_t& sent, CStr& etag, int, BackupJobConfig*) {
    std::string headers;
    // Null or empty attributes send no header at all, rather than one with an empty value.
    if (attributes && !attributes->IsEmpty()) {
        CStr encoded;
        headers = std::string(AttributesHeader) + attributes->GetEncodedKVPairs(encoded) + "\r\n";
    }
    store_.WriteFile(ObjectName(path).c_str(), size, getData, user, false, headers.c_str(), &etag);
    sent = size;
}

void TestFormatDisk::NetworkDeleteFile(DirectoryEntry* entry, int, BackupJobConfig*) {
    store_.DeleteFile(ObjectName(entry->path).c_str());
}

void TestFormatDisk::NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int) {
    // Removes the marker object only; keys below the prefix would stay, so the directory must
    // already be empty.
    store_.DeleteFile((ObjectName(entry->path) + "/").c_str());
}

std::string TestFormatDisk::MetadataLines(const std::string& name) {
    const CStr headers = store_.GetFileHeaders(name.c_str());
    std::string lines;
    const std::string all = headers.GetString();
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        // Cutting at '\n' leaves a '\r' at the end of the line, so adding "\n" below restores the
        // full header ending. The last line may lack its '\n'.
        const std::string line = all.substr(at, end - at);
        if (strncasecmp(line.c_str(), MetaPrefix, strlen(MetaPrefix)) == 0) lines += line + "\n";
        at = end + 1;
    }
    return lines;
}

void TestFormatDisk::NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool, int) {
    const std::string source = ObjectName(entry->path);
    store_.CopyFile(source.c_str(), ObjectName(destination).c_str(), MetadataLines(source).c_str(), nullptr, nullptr,
                    nullptr);
    // Deleting after the copy means that a copy that throws leaves the source in place.
    if (move) store_.DeleteFile(source.c_str());
}

void TestFormatDisk::NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool,
                                              ActiveOperation*, int) {
    const std::string from = ObjectName(entry->path) + "/";
    const std::string to = ObjectName(destination) + "/";
    ListingItems all;
    // The null delimiter lists all depths at once, so nested objects need no recursion.
    store_.GetObjectListCB(from.c_str(), CollectItem, &all, nullptr, 0, nullptr);
    if (!store_.HasObject(from))
        store_.UploadEmptyFile(to.c_str(), false);
    else
        all.items.emplace_back(fotObject, from, 0, 0, "");
    for (const auto& item : all.items) {
        const std::string& name = std::get<1>(item);
        // Only the leading prefix is exchanged: moving "/a" to "/x" turns "a/b/c" into "x/b/c".
        const std::string target = to + name.substr(from.size());
        store_.CopyFile(name.c_str(), target.c_str(), MetadataLines(name).c_str(), nullptr, nullptr, nullptr);
        if (move) store_.DeleteFile(name.c_str());
    }
}

void TestFormatDisk::ForgetParentListing(const char* path) {
    directoryCache_->DeleteCachedDirectory(ParentPath(path).c_str());
}

void TestFormatDisk::CreateDirectory(const char* path, int) {
    CheckBucketAccess(daWrite);
    if (!CheckCreateDirectoryRequest(path)) return;
    store_.UploadEmptyFile((ObjectName(path) + "/").c_str(), false);
    // Dropped before the notice goes out, so an observer that lists the parent at once does not
    // get the old cached listing.
    ForgetParentListing(path);
    NotifyObservers(path, fseFolder, fsoCreated);
}

void TestFormatDisk::SetFileAttributes(const char* path, CStr& attributes, int) {
    CheckBucketAccess(daWrite);
    const std::string name = ObjectName(path);
    CStr encoded;
    const std::string headers = std::string(AttributesHeader) + attributes.GetEncodedKVPairs(encoded) + "\r\n";
    // Copying the object onto itself replaces its headers without sending the body again.
    store_.CopyFile(name.c_str(), name.c_str(), headers.c_str(), nullptr, nullptr, nullptr);
    ForgetParentListing(path);
    NotifyObservers(path, fseFile, fsoModified);
}
