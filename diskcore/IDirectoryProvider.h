#pragma once
// What the directory and file caches ask the disk about the bucket. The disk
// implements it; the caches hold it without owning it.
// Thread safety: called from several threads at once; implementations
// protect their own state. Failures: KDException, passed on by the caches.

#include <cstdint>

#include "foundation/CStr.h"

class DirectoryList;

class IDirectoryProvider {
public:
    virtual ~IDirectoryProvider() = default;

    // One directory read from the bucket: a new list the caller owns, or null
    // when the directory does not exist. etag receives the listing's tag;
    // dirty is set when the listing was corrected and must be written back.
    virtual DirectoryList* GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) = 0;
    // True (and etag replaced by the current tag) when the stored tag in etag
    // is out of date; lastModified (may be null) receives the object's time.
    virtual bool CheckPathModified(const char* path, bool isDirectory, CStr& etag, int64_t* lastModified) = 0;
    // Publishes a directory whose cached listing changed; etag receives the new tag.
    virtual void FlushDirtyDirectory(const char* path, CStr& etag) = 0;
};
