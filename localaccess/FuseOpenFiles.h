#pragma once
// The open-file records of a mount: made at open or create, found by local
// handle or by remote path, returned to the mount's pool at release.
//
// Thread safety: the tables lock per bucket, each record has its own
// recursive lock; a record handed out locked is unlocked with UnlockOpenFile.
// A record's memory lives as long as the mount, so a stale pointer is never
// dangling: lookups lock it and check that it is still the one asked for.

#include <string>
#include <vector>

#include "foundation/CStr.h"

struct _FuseMount;
struct stat;
struct _FuseFile;

// Makes and registers a record with an unlinked local copy in the mount's
// temporary folder; the local handle, or the negated errno of its creation.
int CreateFuseFile(_FuseMount* context, const char* remotePath, bool readOnly, bool downloadPending);
// Closes the copy and unregisters the record of handle.
void RemoveFuseFile(_FuseMount* context, int handle);
// The same for a record the caller holds locked (LockOpenFileBy...); unlocks it.
// 0, or the negated errno of closing the copy (the record is gone either way).
int RemoveLockedFuseFile(_FuseMount* context, _FuseFile* file);

// The record, locked, or null when absent or closed.
_FuseFile* LockOpenFileByHandle(_FuseMount* context, int handle);
// The first record registered under path, locked, or null.
_FuseFile* LockOpenFileByPath(_FuseMount* context, const char* path);
// The first record under path that is open for writing and still names its
// entry, locked, or null: the one copy that may be newer than the entry (a
// read-only copy is the entry as it was at open).
_FuseFile* LockWritableOpenFileByPath(_FuseMount* context, const char* path);
void UnlockOpenFile(_FuseFile* file);

// Copies the named fields (each optional); false when no record has handle.
bool GetOpenFileInfo(_FuseMount* context, int handle, bool* readOnly, CStr* remotePath, bool* downloadPending,
                     int* bits);
// For the writable record of path (LockWritableOpenFileByPath): ORs bits into its changed bits and answers
// true, handing the record out locked when file is given. False otherwise.
bool MarkChangedAttributes(_FuseMount* context, const char* path, int bits, _FuseFile** file);
// Clear the record of handle (by path it could reach another open of that path).
void ClearChangedAttributes(_FuseMount* context, int handle);
void ClearNeedsUpload(_FuseMount* context, int handle);
// Moves every record of from, and of every path below it, under to; true
// when one was found. Records already open under to are detached first.
bool RenameOpenFile(_FuseMount* context, const char* from, const char* to);
// Locks every record open at path or below it (and at also, when given), in
// one order so two callers never wait for each other; for a disk change of
// those names that a release must not overtake. Unlock with UnlockOpenFiles.
std::vector<_FuseFile*> LockOpenFilesAt(_FuseMount* context, const char* path, const char* also);
void UnlockOpenFiles(const std::vector<_FuseFile*>& files);
// Marks every record of path as detached from its name (the entry was
// removed or replaced): it is never uploaded again.
void DetachOpenFiles(_FuseMount* context, const char* path);

// Downloads the object into the copy when still pending; 0 or a negated errno.
int ExecuteRead(_FuseMount* context, int handle);
// Pushes the attributes named by bits from the copy to the entry: 1 access and
// modification time, 2 mode, 4 user, 8 group, kAccessTimeOnly the access time.
constexpr int kAccessTimeOnly = 16;
void FlushAttributes(_FuseMount* context, int handle, const char* remotePath, int bits);
// Uploads every writable record that still holds changes; what fails for
// good is kept under "FailedUploads". Before a mount is destroyed.
void FlushOpenFilesForUnmount(_FuseMount* context);
// fgetattr's answer for a locked record: the copy's stat, with the remote
// size while the download is pending.
int StatOpenFile(_FuseFile* file, const char* path, struct stat* st);
// The names of the set open flags, each after a '|'.
std::string OpenFlagsToString(int flags);
