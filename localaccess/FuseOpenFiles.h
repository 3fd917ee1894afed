#pragma once
// The open-file records of a mount: made at open or create, found by local
// handle or by remote path, returned to the mount's pool at release.
//
// Every handle open on one path shares one record and its copy, so what one
// handle writes the others read at once; the copy goes with the last handle.
//
// Thread safety: the tables lock per bucket, each record has its own
// recursive lock. Look-ups hand a record out as a LockedFuseFile, which holds
// its lock and releases it when it goes, whatever ends the handler; no lock of
// a record is ever released by hand. A record's memory lives as long as the
// mount, so a stale pointer is never dangling: look-ups lock it and check that
// it is still the one asked for. Lock order: FuseMount.h.

#include <memory>
#include <mutex>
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

// A record's upload turn: its upload lock, held until the turn goes; empty
// when no record has handle. While held no other upload of the record runs
// and no change of its name or size overtakes one. Move-only.
class FuseUploadTurn {
public:
    FuseUploadTurn() = default;
    FuseUploadTurn(_FuseMount* context, int handle);

    explicit operator bool() const { return file_ != nullptr; }
    _FuseFile* Get() const { return file_; }

private:
    std::unique_lock<std::mutex> lock_;
    _FuseFile* file_ = nullptr;
};

// Records held together with their upload turns (LockOpenFilesAt).
struct HeldOpenFiles {
    std::vector<std::unique_lock<std::mutex>> uploads;  // declared first: let go last
    std::vector<LockedFuseFile> files;
};

// Opens remotePath: on the record open under it when there is one (*joined
// set; a writable open makes it writable), else on a new record with an
// unlinked local copy in the mount's temporary folder. The local handle
// (shared by every open of the record), or the negated errno of the copy's
// creation.
int CreateFuseFile(_FuseMount* context, const char* remotePath, bool readOnly, bool downloadPending,
                   bool* joined = nullptr);
// An open of the record open under path, handed out locked; empty when there is none.
LockedFuseFile JoinOpenFile(_FuseMount* context, const char* path, bool readOnly);
// Ends one open of the record of handle; the last closes the copy and unregisters the record.
void RemoveFuseFile(_FuseMount* context, int handle);
// The same for a record the caller holds; its lock goes with it. 0, or the
// negated errno of closing the copy when this was its last open.
int RemoveLockedFuseFile(_FuseMount* context, LockedFuseFile file);
// Whether the held record has no open beside the caller's.
bool IsLastOpen(_FuseMount* context, const LockedFuseFile& file);
// For a write or truncate of the held record's copy: its next flush uploads it.
void MarkDataChanged(const LockedFuseFile& file);
// Whether the record, under its lock, is still open under exactly path: not
// closed, unlinked, renamed or reused while its lock was awaited.
bool IsOpenUnder(const _FuseFile& file, const char* path);

// The record, locked, or empty when absent or closed.
LockedFuseFile LockOpenFileByHandle(_FuseMount* context, int handle);
// The record open under path when it was opened for writing, locked, or
// empty: the copy that may be newer than the entry (a read-only copy is the
// entry as it was at open).
LockedFuseFile LockWritableOpenFileByPath(_FuseMount* context, const char* path);
// For the writable record of path (LockWritableOpenFileByPath): ORs bits into its changed bits and hands
// the record out, still locked; empty when there is none.
LockedFuseFile MarkChangedAttributes(_FuseMount* context, const char* path, int bits);
// Moves every record of from, and of every path below it, under to; true
// when one was found. A record open under to is detached first.
bool RenameOpenFile(_FuseMount* context, const char* from, const char* to);
// Every record open at path or below it (and at also, when given), with its
// upload turn, for a disk change of those names that an upload must not
// overtake. Held until the answer goes.
HeldOpenFiles LockOpenFilesAt(_FuseMount* context, const char* path, const char* also);
// Takes the name from the record open under path (the entry was removed or
// replaced): it is never uploaded again, and its handles keep the copy.
void DetachOpenFiles(_FuseMount* context, const char* path);
// Whether a record is open under a path below dir.
bool HasOpenFilesBelow(_FuseMount* context, const char* dir);

// Downloads the object into the copy when still pending; 0 or a negated errno.
int ExecuteRead(_FuseMount* context, int handle);
// The same for a held record.
int ExecuteRead(_FuseMount* context, const LockedFuseFile& file);
// Pushes the attributes named by bits from the copy to the entry: 1 access and
// modification time, 2 mode, 4 user, 8 group.
void FlushAttributes(_FuseMount* context, int handle, const char* remotePath, int bits);
// Uploads every writable record that still holds changes; what fails for
// good is kept under "FailedUploads". Before a mount is destroyed.
void FlushOpenFilesForUnmount(_FuseMount* context);
// fgetattr's answer for a held record: the copy's stat, with the remote
// size while the download is pending.
int StatOpenFile(const LockedFuseFile& file, const char* path, struct stat* st);
// The names of the set open flags, each after a '|'.
std::string OpenFlagsToString(int flags);
