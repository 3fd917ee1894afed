#pragma once
// RestoreFileList: the files one restore brings back. Each entry names where it
// lies on the online disk and where it goes (a local file, or another place on
// the same online disk), with its time, size and flags; the list carries a
// default owner ("uid:gid") and the restore options for all of them.
//
// Texts live in an arena of 16 KiB blocks; consecutive entries of one
// directory share one copy of its text. The XML form names each directory by
// its index in one "strings" table (local before remote, in order of first use).
//
// Ownership: the list owns its entries and texts; Clear rewinds the arena, so
// every pointer into an entry becomes invalid. Thread safety: none; a list is
// used by one thread at a time.
// Failures: DeserializeFrom throws 10 "xXMLParseFailed" ("Expected
// restoreFileList", "Unable to find files", "Unable to find strings", a
// negative string index or a malformed number) and 90 "xAssertFailed"
// "idx < stringsArraySize"; a refused text leaves the list as it was.
// Exhausted arena memory throws 1 "xFailed".

#include <cstdint>
#include <vector>

#include "backup/BackupFileKinds.h"
#include "foundation/BlockAllocator.h"
#include "foundation/CStr.h"
#include "xmlrpc/KXRSerializable.h"

class KXMLElement;
class RestoreSyncCallbacks;

struct _RestoreFileInfo {
    char* remoteDir;                // on the online disk, ending with its separator
    char* remoteName;               // empty for a directory entry
    char* localDir;                 // destination directory, ending with its separator
    char* localName;                // destination name
    int64_t lastModified;           // seconds; a block restore reads it as the backup id
    bool hasResourceFork;           // "._" + name comes along
    int64_t fileSize;               // bytes
    bool isLocalRestore;            // false: a copy inside the online disk
    RestoreSyncCallbacks* syncJob;  // the sync run, not owned; null outside one
    bool renameDestination;         // sync only: move the existing local file aside first
    bool isDir;                     // a directory entry
};

class RestoreFileList : public KXRDirectlySerializable {
public:
    RestoreFileList();
    ~RestoreFileList() override;
    RestoreFileList(const RestoreFileList&) = delete;
    RestoreFileList& operator=(const RestoreFileList&) = delete;

    void SerializeTo(CStr& out) const override;
    // Reads the "restoreFileList" child of parent and appends its entries.
    void DeserializeFrom(const KXMLElement* parent) override;
    // Drops every entry, zeroes totalSize and rewinds the arena.
    virtual void Clear();

    // Splits both paths (a directory entry keeps them whole, names empty).
    void AddRestoreFile(const char* remotePath, const char* localPath, bool isDir, bool hasResourceFork,
                        int64_t lastModified, bool isLocalRestore, int64_t fileSize, RestoreSyncCallbacks* job,
                        bool renameDestination);
    // Adds an entry over texts already in this list's arena; totalSize grows by fileSize.
    void AddRestoreFile(char* remoteDir, char* remoteName, char* localDir, char* localName, bool isDir,
                        bool hasResourceFork, int64_t lastModified, bool isLocalRestore, int64_t fileSize,
                        RestoreSyncCallbacks* job, bool renameDestination);
    // Splits fullPath at its last separator ('/' when it begins with '/', else
    // '\') into dir (with the separator) and name, reusing lastDir / lastName
    // when equal; without a separator dir is "/" and name the whole path.
    void ExtractPathParts(const char* fullPath, char*& dir, char*& name, char* lastDir, char* lastName);

    int Count() const { return static_cast<int>(entries_.size()); }
    _RestoreFileInfo* GetAt(int index) { return &entries_[static_cast<size_t>(index)]; }
    const _RestoreFileInfo* GetAt(int index) const { return &entries_[static_cast<size_t>(index)]; }
    // Every bit of options is set.
    bool HasRestoreOption(unsigned options) const {
        return (static_cast<unsigned>(restoreOptions) & options) == options;
    }
    // Sorts by local directory and name (byte order) and keeps one entry per destination.
    void RemoveDupes();

    CStr defaultOwner;       // "uid:gid" in decimal; -1 leaves one unchanged
    int64_t totalSize = 0;   // sum of the sizes added
    int restoreOptions = 0;  // BackupFileOptions bits

private:
    char* Copy(const char* text);

    std::vector<_RestoreFileInfo> entries_;
    BlockAllocator arena_;
    char* lastRemoteDir_ = nullptr;  // shared by consecutive entries of one directory
    char* lastLocalDir_ = nullptr;
};
