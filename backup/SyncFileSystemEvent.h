#pragma once
// SyncFileSystemEvent: one change in a sync folder, with the entry's path on
// both sides. The path that built the event lies on the side its source
// names (fcsThisDisk: the local path, fcsRemote: the online-disk path); the
// other path is derived by swapping the sync folder's base prefix of that
// side for the base of the other.
//
// A plain copyable record; observers receive their own heap copy and delete it.
// Failures: none; a path that does not begin with its side's base keeps only
// the other base (nothing is read outside the path).

#include "diskcore/FileChangeEvent.h"
#include "foundation/CStr.h"

class SyncFileSystemEvent {
public:
    SyncFileSystemEvent() = default;
    SyncFileSystemEvent(int bucketID, bool recursive, FileSystemEntity entity, FileSystemOperation operation,
                        const char* path, FileChangeSource source, const char* localBase, const char* remoteBase);

    // Sets source and the two current paths from path.
    void SetEntityPaths(const char* path, FileChangeSource source, const char* localBase, const char* remoteBase);
    // The same for the two former paths of a move.
    void SetOriginalEntityPaths(const char* path, FileChangeSource source, const char* localBase,
                                const char* remoteBase);

    // Same source, entity, operation and four paths (bucketID and recursive
    // are not compared); false for null.
    bool IsEqualTo(const SyncFileSystemEvent* other) const;

    CStr localPath;             // the entry on the local side
    CStr remotePath;            // the entry on the online disk
    CStr formerLocalPath;       // before a move, else empty
    CStr formerRemotePath;      // before a move, else empty
    int bucketID = 0;           // the online disk of the sync folder
    bool recursive = false;     // the whole subtree is to be synced
    FileSystemEntity entity{};  // 0 when the kind cannot be told
    FileSystemOperation operation = fsoModified;
    FileChangeSource source = fcsThisDisk;  // the side the building path lies on
};
