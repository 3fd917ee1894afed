#pragma once
// Platform layer: directory tests, directory creation, free space and the
// mapping of remote paths below a local base.
//
// ForceDirectoryForFile works down the path with directory descriptors, one
// component at a time (so no path length limit applies). In the part that
// exists, a symbolic link is followed only when root or the process's own user
// owns it; every directory it creates is reopened without following links
// before anything else happens to it, and the owner change goes to that
// descriptor. So a link another user planted in the path, or under the name of
// a directory being created, never makes it create anything elsewhere, and no
// owner change ever lands on another file.
// Thread safety: no shared state; two threads creating overlapping trees both
// succeed (a directory the other thread just made counts as existing).

#include <cstdint>

#include "foundation/CStr.h"

// Leaves the owner (or group) unchanged.
constexpr unsigned kKeepOwner = 0xFFFFFFFFu;

// Called once for every directory created, outermost first.
using DirectoryCreatedCallback = void (*)(const char* directory, void* context);

// True for the empty path; otherwise stat succeeds and the path is a directory.
bool DirectoryExistsUTF8(const char* path);
// Creates one directory with mode 0777 (the file-mode mask applies); true on
// success. A null path raises xAssertFailed "path != NULL".
bool CreateDirUTF8(const char* path);
// Creates every missing directory above the last "/" or backslash of path,
// outermost first; only the innermost one (just above the file name) gets uid
// and gid, and only when both are given and it was created here. True when
// that directory exists afterwards; false when a directory could not be made or
// reached. Nothing that exists is removed or replaced. A null path raises
// xAssertFailed "path != NULL".
bool ForceDirectoryForFile(const char* path, DirectoryCreatedCallback onCreated = nullptr, void* context = nullptr,
                           unsigned uid = kKeepOwner, unsigned gid = kKeepOwner);
// ForceDirectoryForFile of path with a "/" appended when missing, so path itself
// and its missing parents are made and path gets the owner.
bool ForceCreateDirectory(const char* path, unsigned uid = kKeepOwner, unsigned gid = kKeepOwner);
// statvfs of the path: bytes = blocks available to unprivileged users x fragment
// size; false when statvfs fails.
bool GetDiskFreeSpaceUTF8(const char* path, int64_t& bytes);
// An empty base gives remotePath; otherwise the base without one trailing "/"
// followed by remotePath.
CStr RemotePathToLocalPath(const char* remotePath, const char* localBase);
