#pragma once
// IConverterSource: what the converter to the advanced format needs of the
// disk it reads. The legacy-layout disk implements it with its own
// operations (KelvorDiskLegacy.h).
//
// Thread safety and failures: those of the implementing disk.

#include "diskformats/KDFileType.h"
#include "foundation/CStr.h"

class BaseStorageRequest;
class DirectoryList;

class IConverterSource {
public:
    virtual ~IConverterSource() = default;

    // The directory's entries (the caller owns the list), or null with found
    // false when the directory does not exist.
    virtual DirectoryList* GetDirectoryListing(const char* path, bool* found) = 0;
    // The object that holds a file's content (kind 1) or stands for a directory (kind 0).
    virtual CStr GetObjectName(const char* path, KDFileType kind) = 0;
    // The source bucket's request, for server-side copies out of it; the disk's.
    virtual BaseStorageRequest* GetS3Request() = 0;
    // Repairs the tree before it is read (missing directories, bad resource forks).
    virtual void RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) = 0;
    // Cancels one listed operation; -1 every one.
    virtual void CancelActiveOperation(int id) = 0;
};
