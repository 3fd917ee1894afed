/*
 * Fills and copies directory-entry records. Construction first gives each field a default and then
 * overlays the listing values, while assignment carries over the record's data and leaves list
 * membership alone.
 */
#include "foundation/KFoundFile.h"

#include <cstring>

KFoundFile::KFoundFile()
    : fileName{},
      fileAttributes(0),
      fileSize(0),
      deviceID(0),
      deviceFileID(0),
      modifiedTime(0),
      createTime(0),
      lastAccessTime(0),
      uid(kNoOwner),
      gid(kNoOwner),
      nLinks(0) {}

KFoundFile::KFoundFile(const char* name, bool isDirectory, int64_t size, int64_t modified) : KFoundFile() {
    SetFileName(name);
    fileSize = size;
    modifiedTime = modified;
    SetIsDirectory(isDirectory);
}

// A copy is a record of its own: it is on no list.
KFoundFile::KFoundFile(const KFoundFile& other) : KelvorListLinks<KFoundFile>() { *this = other; }

// The link base is not assigned, so a target already on a list keeps its place there. The copy
// constructor relies on this too: it starts with fresh links and takes only the data.
KFoundFile& KFoundFile::operator=(const KFoundFile& other) {
    if (this == &other) return *this;
    std::memcpy(fileName, other.fileName, sizeof fileName);
    fileAttributes = other.fileAttributes;
    fileSize = other.fileSize;
    deviceID = other.deviceID;
    deviceFileID = other.deviceFileID;
    modifiedTime = other.modifiedTime;
    createTime = other.createTime;
    lastAccessTime = other.lastAccessTime;
    uid = other.uid;
    gid = other.gid;
    nLinks = other.nLinks;
    return *this;
}

bool KFoundFile::IsSpecialFile() const {
    const int64_t type = fileAttributes & kTypeMask;
    return type != kTypeDirectory && type != kTypeRegular && type != kTypeSymLink;
}

void KFoundFile::SetIsDirectory(bool flag) {
    if (flag)
        fileAttributes |= kTypeDirectory;
    else
        fileAttributes &= ~kTypeDirectory;
}

void KFoundFile::SetFileName(const char* name) {
    // The array holds kMaxName + 1 bytes, so a 2000-byte name is cut to 1024 and its terminator
    // still fits at index 1024.
    const size_t length = name ? strnlen(name, kMaxName) : 0;
    if (length) std::memcpy(fileName, name, length);
    fileName[length] = 0;
}
