#pragma once
// The open-file records of a mount: made at open or create, found by local
// handle or by remote path, returned to the mount's pool at release.
//
// Thread safety: the tables lock per bucket, each record has its own
// recursive lock. Look-ups hand a record out as a LockedFuseFile, which holds
// its lock and releases it when it goes, whatever ends the handler; no lock of
// a record is ever released by hand. A record's memory lives as long as the
// mount, so a stale pointer is never dangling: look-ups lock it and check that
// it is still the one asked for. Lock order: FuseMount.h.

#include <memory>
#include <string>
#include <vector>

#include "foundation/CStr.h"

struct _FuseMount;
struct stat;
struct _FuseFile;

// One record held under its lock, released when the owner goes; empty when a
// look-up found none. Move-only.
class LockedFuseFile {
public:
    LockedFuseFile() = default;
    // Waits for file's lock.
    explicit LockedFuseFile(_FuseFile* file);

    explicit operator bool() const { return file_ != nullptr; }
    _FuseFile* operator->() const { return file_.get(); }
    _FuseFile* Get() const { return file_.get(); }

private:
    struct Unlocker {
        void operator()(_FuseFile* file) const;
    };
    std::unique_ptr<_FuseFile, Unlocker> file_;  // the record, locked while held
};

// Makes and registers a record with an unlinked local copy in the mount's
// temporary folder; the local handle, or the negated errno of its creation.
int CreateFuseFile(_FuseMount* context, const char* remotePath, bool readOnly, bool downloadPending);
// Closes the copy and unregisters the record of handle.
void RemoveFuseFile(_FuseMount* context, int handle);
// The same for a record the caller holds (LockOpenFileBy...); its lock goes with it.
// 0, or the negated errno of closing the copy (the record is gone either way).
int RemoveLockedFuseFile(_FuseMount* context, LockedFuseFile file);

// The record, locked, or empty when absent or closed.
LockedFuseFile LockOpenFileByHandle(_FuseMount* context, int handle);
// The first record registered under path, locked, or empty.
LockedFuseFile LockOpenFileByPath(_FuseMount* context, const char* path);
// The first record under path that is open for writing and still names its
// entry, locked, or empty: the one copy that may be newer than the entry (a
// read-only copy is the entry as it was at open).
LockedFuseFile LockWritableOpenFileByPath(_FuseMount* context, const char* path);

// Copies the named fields (each optional); false when no record has handle.
bool GetOpenFileInfo(_FuseMount* context, int handle, bool* readOnly, CStr* remotePath, bool* downloadPending,
                     int* bits);
// For the writable record of path (LockWritableOpenFileByPath): ORs bits into its changed bits and hands
// the record out, still locked; empty when there is none.
LockedFuseFile MarkChangedAttributes(_FuseMount* context, const char* path, int bits);
// Clear the record of handle (by path it could reach another open of that path).
void ClearChangedAttributes(_FuseMount* context, int handle);
void ClearNeedsUpload(_FuseMount* context, int handle);
// Moves every record of from, and of every path below it, under to; true
// when one was found. Records already open under to are detached first.
bool RenameOpenFile(_FuseMount* context, const char* from, const char* to);
// Locks every record open at path or below it (and at also, when given), in
// one order so two callers never wait for each other; for a disk change of
// those names that a release must not overtake. Held until the answer goes.
std::vector<LockedFuseFile> LockOpenFilesAt(_FuseMount* context, const char* path, const char* also);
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
// fgetattr's answer for a held record: the copy's stat, with the remote
// size while the download is pending.
int StatOpenFile(const LockedFuseFile& file, const char* path, struct stat* st);
// The names of the set open flags, each after a '|'.
std::string OpenFlagsToString(int flags);
