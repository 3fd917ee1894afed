#pragma once
// The shapes shared by the object listings of every object store: the kind
// of a listed item, the listing callback, and the list type the listing
// operations return.

#include <cstdint>
#include <memory>

#include "foundation/KFoundFile.h"
#include "foundation/KelvorList.h"

enum FoundObjectType : int {
    fotObject = 0,        // an object
    fotCommonPrefix = 1,  // a common prefix (a folder when a delimiter is given)
};

// One listed item: name relative to the request's key prefix, size in bytes,
// time in seconds since 1970, ETag (may be empty). Returning false stops the
// listing. May throw KDException, which ends the listing and reaches its caller.
using ObjectListCallback = bool (*)(FoundObjectType type, const char* name, int64_t size, int64_t time,
                                    const char* etag, void* userData);

using KFoundFileList = KelvorList<KFoundFile, KNullMutex, 0>;

// Deletes a listing together with its elements.
struct KFoundFileListDeleter {
    void operator()(KFoundFileList* list) const {
        list->Clear(true);
        delete list;
    }
};
// A listing owned by its caller; release() hands the raw list on.
using KFoundFileListPtr = std::unique_ptr<KFoundFileList, KFoundFileListDeleter>;

// Listing callback that appends each object (not common prefixes) to the
// KFoundFileList passed as userData as KFoundFile(name, false, size, time).
bool AddFoundObject(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag, void* list);
