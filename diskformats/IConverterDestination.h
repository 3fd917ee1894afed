#pragma once
// IConverterDestination: what the converter from the legacy layout needs of
// the disk it fills. The advanced-format disk implements it with its own
// writing operations.
//
// Thread safety and failures: those of the implementing disk.

#include "foundation/CStr.h"

class BaseStorageRequest;
class DirectoryEntry;

class IConverterDestination {
public:
    virtual ~IConverterDestination() = default;

    // Creates one directory whose parent exists.
    virtual void CreateDirectory(const char* path, int logId) = 0;
    // Replaces the attribute text of a file or directory.
    virtual void SetFileAttributes(const char* path, CStr& attributes, int logId) = 0;
    // Takes over the file entry describes, whose content is sourceObjectName
    // of sourceRequest (the legacy disk's request); an existing path is left alone.
    virtual void ImportFile(DirectoryEntry* entry, const char* sourceObjectName, BaseStorageRequest* sourceRequest) = 0;
};
