#pragma once
// KFoundFile: one entry of a listing: a local directory entry (filled from the
// file system by KFileFinder or GetFileInformation), an object key or a bucket
// name. Listings are KelvorLists of KFoundFile (slot 0) that the caller owns and
// clears with deletion.
//
// The fields keep the names of their attributes in the "foundFile" XML form.
// Thread safety: a plain record; one thread at a time.

#include <cstdint>

#include "foundation/CStr.h"
#include "foundation/KelvorListLinks.h"

class KXMLElement;

class KFoundFile : public KelvorListLinks<KFoundFile> {
public:
    static constexpr unsigned kMaxName = 1024;    // longest name kept
    static constexpr int64_t kTypeMask = 0xF000;  // file type bits of the mode
    static constexpr int64_t kTypeDirectory = 0x4000;
    static constexpr int64_t kTypeRegular = 0x8000;
    static constexpr int64_t kTypeSymLink = 0xA000;
    static constexpr unsigned kNoOwner = 0xFFFFFFFFu;  // uid/gid not filled in

    // Empty name, every number 0, uid and gid kNoOwner.
    KFoundFile();
    // A listing record: name (cut to kMaxName bytes), size and time, and the
    // directory bit when isDirectory.
    KFoundFile(const char* name, bool isDirectory, int64_t size, int64_t modified);
    virtual ~KFoundFile() = default;
    KFoundFile(const KFoundFile& other);
    KFoundFile& operator=(const KFoundFile& other);

    // The file type of the mode is a directory / a symbolic link.
    bool IsDirectory() const { return (fileAttributes & kTypeMask) == kTypeDirectory; }
    bool IsSymLink() const { return (fileAttributes & kTypeMask) == kTypeSymLink; }
    // None of directory, regular file and symbolic link (a listing record of a
    // file has mode 0 and so counts as special).
    bool IsSpecialFile() const;
    // Sets or clears the bit 0x4000, leaving every other bit.
    void SetIsDirectory(bool flag);
    // Copies the name, cut to kMaxName bytes; null gives the empty name.
    void SetFileName(const char* name);

    int64_t GetUnixMode() const { return fileAttributes; }
    unsigned GetWindowsFileAttributes() const { return 0; }
    unsigned GetWindowsFileAttributesSanitized(bool /*forDirectory*/) const { return 0; }

    // Appends <foundFile fileName='..' fileAttributes='..' ... nLinks='..' />.
    void SaveToXML(CStr& out) const;
    // Reads the attributes by name (ASCII case ignored); missing numbers are 0,
    // a missing uid or gid is kNoOwner, at most 1023 bytes of name are kept.
    void LoadFromXML(const KXMLElement* element);

    char fileName[kMaxName + 1];  // the entry's own name, NUL-terminated
    int64_t fileAttributes;       // Unix mode: file type and permission bits
    int64_t fileSize;             // bytes
    int64_t deviceID;             // device of the entry
    int64_t deviceFileID;         // inode number
    int64_t modifiedTime;         // seconds since 1970
    int64_t createTime;           // inode change time
    int64_t lastAccessTime;       // seconds since 1970
    unsigned uid;                 // owner, kNoOwner when not filled in
    unsigned gid;                 // group, kNoOwner when not filled in
    int nLinks;                   // link count
};
