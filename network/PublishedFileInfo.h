#pragma once
// PublishedFileInfo: the result of sharing a file: its name, its full path and
// its download links in answer order. Owns its links. One thread at a time.

#include <memory>
#include <vector>

#include "foundation/CStr.h"
#include "network/PublishedFileLinkInfo.h"

class PublishedFileInfo {
public:
    explicit PublishedFileInfo(const char* fullPath) : fullPath(fullPath) {}

    CStr fileName;                                              // the shared file's name
    CStr fullPath;                                              // its path as the service knows it
    CStr unused;                                                // kept empty
    std::vector<std::unique_ptr<PublishedFileLinkInfo>> links;  // in answer order
};
