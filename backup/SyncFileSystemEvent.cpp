/*
 * Builds the record of one change and fills in its paths for both sides. The constructor and both
 * setters go through FillPaths, which keeps the given path for the side it came from and lets
 * SwapBase derive the other.
 */
#include "backup/SyncFileSystemEvent.h"

#include <cstring>

namespace {

// otherBase followed by what follows base's length in path.
CStr SwapBase(const char* path, const char* base, const char* otherBase) {
    // With base "/home/Docs" and other base "/Disk/Docs", "/home/Docs/a.txt" becomes
    // "/Disk/Docs/a.txt". Both bases must agree on a trailing slash, or the result gains or loses
    // one.
    const size_t pathLength = strlen(path);
    const size_t baseLength = strlen(base);
    CStr result(otherBase);
    // A path shorter than base has no remainder to append, and path + baseLength would point past
    // its end.
    if (baseLength <= pathLength) result += path + baseLength;
    return result;
}

void FillPaths(const char* path, FileChangeSource source, const char* localBase, const char* remoteBase, CStr& local,
               CStr& remote) {
    // strlen and the string assignments below need real strings, so null becomes empty.
    path = path ? path : "";
    localBase = localBase ? localBase : "";
    remoteBase = remoteBase ? remoteBase : "";
    if (source == fcsThisDisk) {
        local = path;
        remote = SwapBase(path, localBase, remoteBase);
    } else {
        remote = path;
        local = SwapBase(path, remoteBase, localBase);
    }
}

}  // namespace

SyncFileSystemEvent::SyncFileSystemEvent(int bucketID, bool recursive, FileSystemEntity entity,
                                         FileSystemOperation operation, const char* path, FileChangeSource source,
                                         const char* localBase, const char* remoteBase)
    : bucketID(bucketID), recursive(recursive), entity(entity), operation(operation) {
    SetEntityPaths(path, source, localBase, remoteBase);
}

void SyncFileSystemEvent::SetEntityPaths(const char* path, FileChangeSource from, const char* localBase,
                                         const char* remoteBase) {
    source = from;
    FillPaths(path, from, localBase, remoteBase, localPath, remotePath);
}

// For a move, call this besides SetEntityPaths. It leaves source alone, so from only decides which
// former path is the given one.
void SyncFileSystemEvent::SetOriginalEntityPaths(const char* path, FileChangeSource from, const char* localBase,
                                                 const char* remoteBase) {
    FillPaths(path, from, localBase, remoteBase, formerLocalPath, formerRemotePath);
}

// Comparing the former paths keeps two moves to one target from different origins distinct.
bool SyncFileSystemEvent::IsEqualTo(const SyncFileSystemEvent* other) const {
    return other != nullptr && source == other->source && entity == other->entity && operation == other->operation &&
           localPath == other->localPath && remotePath == other->remotePath &&
           formerLocalPath == other->formerLocalPath && formerRemotePath == other->formerRemotePath;
}
