#pragma once
// The FUSE handlers of a mount (libfuse 2.8 high-level signatures) and the
// helpers they share. Each finds its mount through CurrentFuseCaller(),
// answers 0, a byte count or a negated errno, and never throws.
//
// Entries keep what POSIX needs beyond name, kind, size and time in their
// attribute text: "mode", "type" (40960 marks a symbolic link), "uid",
// "gid", "dev", "atime", "mtime" (decimal; times 64-bit). Entries made here
// (mkdir, mknod, symlink) record "atime" and "mtime" of their making, so their
// times never move with the disk's own stamps; a folder's time then changes
// only when it is set (changes inside it leave it alone).

#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <memory>

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "network/HTTPCallbacks.h"

struct _FuseMount;
struct _FuseFile;

// Entries, names and attributes.
int FuseGetattr(const char* path, struct stat* st);
int FuseReadlink(const char* path, char* buffer, size_t size);
int FuseMknod(const char* path, mode_t mode, dev_t device);
int FuseMkdir(const char* path, mode_t mode);
int FuseUnlink(const char* path);
int FuseRmdir(const char* path);
int FuseSymlink(const char* target, const char* linkPath);
int FuseRename(const char* from, const char* to);
int FuseChmod(const char* path, mode_t mode);
int FuseChown(const char* path, uid_t uid, gid_t gid);
int FuseUtimens(const char* path, const struct timespec times[2]);
int FuseStatfs(const char* path, struct statvfs* result);
int FuseOpendir(const char* path, struct fuse_file_info* info);
int FuseReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info* info);
int FuseReleasedir(const char* path, struct fuse_file_info* info);

// Open files and their local copies.
int FuseOpen(const char* path, struct fuse_file_info* info);
int FuseCreate(const char* path, mode_t mode, struct fuse_file_info* info);
int FuseRead(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* info);
int FuseWrite(const char* path, const char* data, size_t size, off_t offset, struct fuse_file_info* info);
int FuseFlush(const char* path, struct fuse_file_info* info);
int FuseRelease(const char* path, struct fuse_file_info* info);
int FuseFsync(const char* path, int datasync, struct fuse_file_info* info);
int FuseFtruncate(const char* path, off_t size, struct fuse_file_info* info);
int FuseFgetattr(const char* path, struct stat* st, struct fuse_file_info* info);
int FuseTruncate(const char* path, off_t size);

// Mount life.
void* FuseInit(struct fuse_conn_info* connection);
void FuseDestroy(void* privateData);

// A stat record from an entry: modes from "mode"/"type" with defaults 0777
// (directories) and 0666 less the mask, owner from "uid"/"gid" (default the
// service's ids), times from "atime"/"mtime" (default the entry's time).
void DirectoryEntryToStat(struct stat* st, const DirectoryEntry* entry);

// One attribute change: name and value ("atime"/"mtime" are stored 64-bit,
// the rest unsigned 32-bit).
struct FuseAttributeItem {
    const char* name;
    int64_t value;
};

// Reads the entry of path (root: "") into st; 0, -ENOENT or -EIO.
int GetRemoteAttributes(const char* path, struct stat* st, const char* operationName);
// Merges count items into the stored entry; 0, -ENOENT or -EIO.
int SetRemoteAttributes(const char* path, const char* operationName, const FuseAttributeItem* items, int count);
// The attribute text path's entry would have after count items (only the items
// when it has no entry yet), for a write to carry them in place of a separate
// change; false when the look-up failed (nothing reported: the caller falls
// back to the separate change).
bool MergedRemoteAttributes(const char* path, const FuseAttributeItem* items, int count, CStr& attributes);

// readlink's data callback: copies into the cursor, 5 "xBufferOverflow" when
// a chunk does not fit with its terminator.
struct FuseLinkCursor {
    char* position;  // next byte to write
    size_t room;     // bytes left, terminator included
};
void ReadLinkData(const char* data, int length, const HTTPDataReceivedContext& context);
// symlink's data source: the whole target (user points at it) or false when it does not fit.
bool GetLinkString(char* buffer, int* count, int room, void* target);

// The disk path of a kernel path: "/" is the root "".
const char* FuseDiskPath(const char* path);

// The listing of a directory under the retry rule (code 37 ends it at once).
// On success *list holds it (null or *found false: no such directory).
using FuseListing = std::unique_ptr<DirectoryList, void (*)(DirectoryList*)>;
struct FuseAttempt;
FuseAttempt FetchDirectoryListing(_FuseMount* context, const char* path, FuseListing* list, bool* found);
