// Open files: each has a whole local copy; reads and writes touch only the
// copy, a flush of a writable open uploads all of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diskcore/FailedUploads.h"
#include "diskformats/KelvorDiskNorm.h"
#include "foundation/FileReadWrite.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDClock.h"
#include "foundation/UniqueFd.h"
#include "localaccess/FuseCaller.h"
#include "localaccess/FuseHandlers.h"
#include "localaccess/FuseMount.h"
#include "localaccess/FuseOpenFiles.h"
#include "localaccess/FuseRetry.h"

namespace {

// Where a download's bytes go and an upload's come from: the copy, from offset 0 on.
struct CopyCursor {
    // The copy's descriptor, borrowed from the open record; the cursor does not close it.
    int handle;
    // Position of the next byte. The callbacks move it on, so every attempt needs a fresh cursor
    // at 0.
    off_t offset;
};

// Takes one piece of a download and writes it at the cursor's position. The throw ends the
// transfer, so a failed local write fails the attempt instead of leaving a gap in the copy.
void WriteToFileCallback(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* cursor = static_cast<CopyCursor*>(context.userData);
    if (!PwriteAll(cursor->handle, data, size_t(length), cursor->offset))
        KD_THROW(xFileWriteFailed, "File write failed: %d", errno);
    cursor->offset += length;
}

// Fills the buffer with the next piece for an upload. At the end of the copy the count is 0; a
// read error throws, so it cannot be mistaken for the end.
bool ReadFromFileCallback(char* buffer, int* count, int room, void* user) {
    auto* cursor = static_cast<CopyCursor*>(user);
    const ssize_t n = PreadAll(cursor->handle, buffer, size_t(room), cursor->offset);
    if (n < 0) KD_THROW(xFileReadFailed, "File read failed: %d", errno);
    cursor->offset += n;
    *count = int(n);
    return true;
}

// A path of "-" counts as no path, like null. Flush and release then skip the upload.
bool IsNoPath(const char* path) { return !path || strcmp(path, "-") == 0; }

// The items of the changed attributes, from the copy's stat.
int ChangedAttributeItems(const struct stat& st, int bits, FuseAttributeItem (&items)[5]) {
    // Bit 1 stands for both times and gives two items; 2 is the mode, 4 the uid, 8 the gid. Bits 3
    // (1 and 2) give mode, atime and mtime, so 3 items; all four bits (15) give 5, which just
    // fills the array.
    int count = 0;
    if (bits & 2) items[count++] = {"mode", int64_t(st.st_mode)};
    if (bits & 4) items[count++] = {"uid", int64_t(st.st_uid)};
    if (bits & 8) items[count++] = {"gid", int64_t(st.st_gid)};
    if (bits & 1) items[count++] = {"atime", int64_t(st.st_atime)};
    if (bits & 1) items[count++] = {"mtime", int64_t(st.st_mtime)};
    return count;
}

// Uploads the copy of the record when it holds changes (the body of a flush);
// the caller holds the record's upload turn. The record's own lock is taken
// only to read and settle its fields: reads and writes of other handles go on
// while the copy is sent, and a write meanwhile leaves it to upload again.
int UploadOpenFile(_FuseMount* context, const char* path, _FuseFile* record, int handle) {
    bool pending = false, changed = false;
    int bits = 0;
    uint64_t version = 0;
    CStr remotePath;
    {
        // Everything the upload needs is copied out in this block, because the lock is gone while
        // the data is sent. Later code must use these values, not the record's fields.
        const LockedFuseFile file(record);
        if (file->handle != handle || handle == -1) return -EBADF;
        if (file->detached || file->readOnly) return 0;
        pending = file->downloadPending;
        // A failed flush counts as a change, so the next flush or the release sends the copy
        // again.
        changed = file->needsUpload || file->flushFailed;
        bits = file->changedBits;
        version = file->version;
        remotePath = file->pathKey.path;
    }
    // While the download is pending the copy does not hold the file's content yet; sending it
    // would replace the stored data with an empty or partial file.
    if (pending || !changed) {
        // Nothing to send: attributes changed since the last upload still go.
        if (bits != 0) {
            FlushAttributes(context, handle, remotePath.GetString(), bits);
            const LockedFuseFile file(record);
            // Only the bits read above are cleared; a different bit marked meanwhile stays for the
            // next flush.
            file->changedBits &= ~bits;
        }
        return 0;
    }
    // One look at the copy gives the size and the attributes the upload carries.
    struct stat st {};
    if (FileSystemCalls::Current().Fstat(handle, &st) != 0) return -errno;
    const off_t size = st.st_size;
    // The changed attributes ride with the write: behind the queue a separate change
    // costs a second stored (synced) step for every close.
    CStr attributes;
    bool carried = false;
    if (bits != 0) {
        FuseAttributeItem items[5];
        const int count = ChangedAttributeItems(st, bits, items);
        // When the merge yields no attributes, carried stays false: the data goes up without them
        // and FlushAttributes sends them after the write.
        carried = count > 0 && MergedRemoteAttributes(remotePath.GetString(), items, count, attributes);
    }
    const FuseAttempt attempt = RunWithRetries(context->retryCount, {xOperationAborted}, [&] {
        // The cursor is made inside the attempt. If a try fails after 3000 bytes, the next one
        // must start at 0 again, or the upload would lack its beginning.
        CopyCursor cursor{handle, 0};
        context->disk->WriteFile(remotePath.GetString(), int64_t(size), ReadFromFileCallback, &cursor, false, false,
                                 carried ? &attributes : nullptr, nullptr, nullptr, 0, nullptr);
    });
    if (!attempt.ok) {
        const LockedFuseFile file(record);
        file->flushFailed = true;
        if (attempt.stopped) return -EIO;
        return FuseReportFailure(attempt, "flush(%s) failed to WriteFile", path ? path : remotePath.GetString());
    }
    if (bits != 0 && !carried) FlushAttributes(context, handle, remotePath.GetString(), bits);
    const LockedFuseFile file(record);
    file->flushFailed = false;
    // Say version was 7 when the fields were read. If a write during the transfer moved it to 8,
    // the sent data may lack that write, so needsUpload stays set and the next flush sends the
    // copy again.
    if (file->version == version) file->needsUpload = false;
    file->changedBits &= ~bits;
    return 0;
}

// A release's last upload: one more try when the changes are not stored yet,
// then the copy is kept under "FailedUploads". The caller holds the record
// and its upload turn.
void UploadAtClose(_FuseMount* context, const LockedFuseFile& file, const char* path) {
    // Runs before the record is removed, since both the upload and the kept copy read through its
    // descriptor. UploadOpenFile locks the same record again, so this relies on the holding thread
    // being able to take that lock twice.
    if (file->detached || file->readOnly) return;
    const int handle = file->handle;
    if (UploadOpenFile(context, path, file.Get(), handle) == 0 || file->detached) return;
    const CStr remotePath = file->pathKey.path;
    CStr kept;
    try {
        FailedUpload upload;
        upload.baseFolder = context->tempFolder.GetString();
        upload.remotePath = remotePath.GetString();
        upload.time = context->clock->WallTime();
        // The copy's descriptor tells apart same-second failures of one name.
        upload.id = handle;
        upload.data = handle;
        kept = KeepFailedUpload(upload);
    } catch (const KDException& keepFailure) {
        if (kelvorDebugLevel > 2)
            ExternDebugPrintException(etWarning, keepFailure, "Failed upload not kept: %s", remotePath.GetString());
    }
    // Built only to carry the text into the report; it is not thrown.
    KDException e(xFailed, __FILE__, __LINE__, "", "xFailed", static_cast<const KDException*>(nullptr),
                  kept.IsEmpty() ? "The changes could not be uploaded or kept"
                                 : "The changes could not be uploaded and are kept in the failed uploads folder");
    ExternDebugPrintException(etError, e, "Upload of %s failed; its data is kept in %s", remotePath.GetString(),
                              kept.IsEmpty() ? "(nowhere: the copy could not be written)" : kept.GetString());
    // The record is settled whether or not the copy was kept, so this data is not sent again
    // unless a new change marks it.
    file->needsUpload = false;
    file->flushFailed = false;
}

// Takes the result of a system call that returns 0 or sets errno. Call it directly on that result,
// before anything else can change errno.
int LocalResult(int rc) { return rc == 0 ? 0 : -errno; }

// The record of path with its upload turn when it is open under that name and
// writable: the copy a change by path must go to.
struct HeldWriter {
    // Holds the locks that keep file valid, so file must not be used after this struct is gone.
    HeldOpenFiles held;
    _FuseFile* file = nullptr;  // one of held's, or null
};
HeldWriter LockWriterAt(_FuseMount* context, const char* path) {
    HeldWriter writer{LockOpenFilesAt(context, path, nullptr)};
    // Readers and records no longer open under this name are passed over. Without a writer, file
    // stays null, and the locks are still held until the result is destroyed.
    for (const LockedFuseFile& f : writer.held.files)
        if (IsOpenUnder(*f.Get(), path) && !f->readOnly) writer.file = f.Get();
    return writer;
}

}  // namespace

std::string OpenFlagsToString(int flags) {
    std::string text;
    // The access mode is a value, not a set of bits: O_RDONLY is 0 on Linux and could not be found
    // with a bit test.
    switch (flags & O_ACCMODE) {
        case O_RDONLY:
            text += "|O_RDONLY";
            break;
        case O_WRONLY:
            text += "|O_WRONLY";
            break;
        case O_RDWR:
            text += "|O_RDWR";
            break;
        default:
            break;
    }
    static const struct {
        int flag;
        const char* name;
    } kFlags[] = {{O_CREAT, "|O_CREAT"},     {O_EXCL, "|O_EXCL"},           {O_TRUNC, "|O_TRUNC"},
                  {O_APPEND, "|O_APPEND"},   {O_DIRECTORY, "|O_DIRECTORY"}, {O_DIRECT, "|O_DIRECT"},
                  {O_NOATIME, "|O_NOATIME"}, {O_NOFOLLOW, "|O_NOFOLLOW"},   {O_SYNC, "|O_SYNC"}};
    // Compares the whole mask because a flag can have several bits. On Linux O_SYNC contains the
    // bit of O_DSYNC, so a plain nonzero test would show O_SYNC for a file opened with O_DSYNC
    // only.
    for (const auto& f : kFlags)
        if ((flags & f.flag) == f.flag) text += f.name;
    return text;
}

// The record's lock is released on return, so the caller gets a filled copy but no hold on the
// record. FuseRead uses this form; handlers that change the copy lock the record themselves and
// use the other one.
int ExecuteRead(_FuseMount* context, int handle) {
    const LockedFuseFile file = LockOpenFileByHandle(context, handle);
    if (!file) return -EBADF;
    return ExecuteRead(context, file);
}

// Fills the copy on first need. The caller's lock is held for the whole download, so a second
// handler on the same record waits, then finds downloadPending false and returns at once.
int ExecuteRead(_FuseMount* context, const LockedFuseFile& file) {
    if (!file->downloadPending) return 0;
    const int handle = file->handle;
    const CStr remotePath = file->pathKey.path;
    const char* path = remotePath.GetString();
    const FuseAttempt attempt =
        RunWithRetries(context->retryCount, {xOperationAborted, xUnknownEncryptionKey, xFileNotFound}, [&] {
            // Each attempt starts with an empty copy. If a broken try left 5000 bytes and the next
            // delivers 3000, the last 2000 would otherwise remain as a false tail.
            if (FileSystemCalls::Current().Ftruncate(handle, 0) != 0)
                KD_THROW(xFileWriteFailed, "File write failed: %d", errno);
            CopyCursor cursor{handle, 0};
            try {
                context->disk->ReadFile(path, WriteToFileCallback, &cursor, false, false, 0);
            } catch (KDException& e) {
                // A missing object ends the attempts at once.
                if (e.code == xHTTPBadResult && e.httpStatus == 404) e.code = xFileNotFound;
                // Rethrows the same exception object, so RunWithRetries sees the changed code and
                // does not try again.
                throw;
            }
        });
    if (!attempt.ok) {
        if (attempt.code == xFileNotFound) {
            if (kelvorDebugLevel > 3) ExternDebugPrint("ExecuteRead(%s) file not found in ReadFile", path);
            return -ENOENT;
        }
        // An unknown encryption key also stops the attempts, but it goes on to the report; only an
        // aborted operation returns -EIO silently.
        if (attempt.code == xOperationAborted && attempt.stopped) return -EIO;
        return FuseReportFailure(attempt, "ExecuteRead(%s) failed to ReadFile", path);
    }
    try {
        // Writing the download gave the copy the present time, so the entry's times are put back,
        // with modifiedTime standing in for a missing attribute. A failure here is logged and does
        // not fail the read.
        std::unique_ptr<DirectoryEntry> entry(context->disk->GetDirectoryEntry(FuseDiskPath(path)));
        if (entry) {
            struct timeval tv[2] = {};
            tv[0].tv_sec = time_t(entry->GetInt64Attribute("atime", entry->modifiedTime));
            tv[1].tv_sec = time_t(entry->GetInt64Attribute("mtime", entry->modifiedTime));
            futimes(handle, tv);
        }
    } catch (const KDException& e) {
        if (kelvorDebugLevel > 3) ExternDebugPrint("ExecuteRead(%s) failed resetting timestamps: %d", path, e.code);
    }
    // Cleared only once the data is complete. After any failure above it stays set, and the next
    // access downloads again.
    file->downloadPending = false;
    return 0;
}

void FlushAttributes(_FuseMount*, int handle, const char* remotePath, int bits) {
    FuseAttributeItem items[5];
    struct stat st {};
    // If the copy's stat fails, the count is 0 and the call below gets no items rather than
    // made-up values.
    const int count = FileSystemCalls::Current().Fstat(handle, &st) == 0 ? ChangedAttributeItems(st, bits, items) : 0;
    SetRemoteAttributes(remotePath, "flushattr", items, count);
}

// Gives every open record the upload that its release would do. The handles are collected first,
// so no walk over the table is under way while turns and locks are taken. The records themselves
// stay in the table.
void FlushOpenFilesForUnmount(_FuseMount* context) {
    std::vector<int> handles;
    for (FuseFilesByHandle::KelvorHashWalker walk(context->filesByHandle); _FuseFile* f = walk.Current();
         walk.Advance())
        handles.push_back(f->handle);
    ScopedFuseCaller caller(context);
    for (int handle : handles) {
        // The turn comes before the record's lock, the same order as in FuseRelease; UploadAtClose
        // needs both. A handle that is no longer known is skipped.
        const FuseUploadTurn turn(context, handle);
        if (!turn) continue;
        if (const LockedFuseFile file = LockOpenFileByHandle(context, handle))
            UploadAtClose(context, file, file->pathKey.path.GetString());
    }
}

int FuseOpen(const char* path, struct fuse_file_info* info) {
    return FuseGuarded("open", path, [&] {
        FuseTrace("%03d|---|OPEN|---|%s%s", path, OpenFlagsToString(info->flags).c_str());
        _FuseMount* context = CurrentFuseCaller().mount;
        const bool readOnly = (info->flags & O_ACCMODE) == O_RDONLY;
        // A file already open shares its copy: nothing is looked up or downloaded.
        if (LockedFuseFile open = JoinOpenFile(context, path, readOnly)) {
            // The opener that made the record may not have finished its download, so a joined copy
            // is checked too. On failure the open just added is given back, or the record would
            // stay with one open too many.
            if (const int result = ExecuteRead(context, open)) {
                RemoveLockedFuseFile(context, std::move(open));
                return result;
            }
            info->fh = uint64_t(open->handle);
            return 0;
        }
        struct stat st {};
        // Looked up before a copy is made, so a missing file fails without leaving a record. The
        // same attributes are put on the copy at the end.
        if (const int result = GetRemoteAttributes(path, &st, "OPEN-GETATTR")) return result;
        bool joined = false;
        const int handle = CreateFuseFile(context, path, readOnly, true, &joined);
        if (handle < 0) return handle;
        LockedFuseFile file = LockOpenFileByHandle(context, handle);
        if (!file) return -EBADF;
        if (const int result = ExecuteRead(context, file)) {
            RemoveLockedFuseFile(context, std::move(file));
            return result;
        }
        info->fh = uint64_t(handle);
        // Another open made the record in the meantime. Its copy may already carry changed
        // attributes, which the older ones in st must not overwrite.
        if (joined) return 0;
        struct timeval tv[2] = {};
        tv[0].tv_sec = st.st_atime;
        tv[1].tv_sec = st.st_mtime;
        futimes(handle, tv);
        FileSystemCalls& fs = FileSystemCalls::Current();
        // Owner first: a change of owner clears the set-user-ID and set-group-ID bits.
        if (fs.Fchown(handle, st.st_uid, st.st_gid) != 0) {
            // The copy keeps the service's owner; the entry's stays as stored.
        }
        // The mask drops the file type and the owner's read and write bits, then 0600 sets those
        // two, so the owner can always read and write the copy. Mode 0444 becomes 0044, then 0644;
        // 0755 stays 0755.
        fs.Fchmod(handle, (st.st_mode & 07177) | 0600);
        return 0;
    });
}

int FuseCreate(const char* path, mode_t mode, struct fuse_file_info* info) {
    return FuseGuarded("create", path, [&] {
        const FuseCaller caller = CurrentFuseCaller();
        _FuseMount* context = caller.mount;
        bool joined = false;
        const int handle = CreateFuseFile(context, path, false, false, &joined);
        if (handle < 0) return handle;
        info->fh = uint64_t(handle);
        FuseTrace("%03d|---|CREATE|---|%s|%o --> %d", path, unsigned(mode), handle);
        // Created meanwhile by another open: as open(2) with O_CREAT, the file stays as it is.
        if (joined) return 0;
        FileSystemCalls& fs = FileSystemCalls::Current();
        // FuseTruncate passes 0 to leave the mode alone: nothing is marked, so this call adds no
        // mode to the upload.
        if (mode != 0) {
            MarkChangedAttributes(context, path, 2);
            fs.Fchmod(handle, mode);
        }
        if (context->allowOther) {
            // 4 and 8 are the uid and gid bits of ChangedAttributeItems. The upload takes the
            // values from the copy's stat, so the marks and the Fchown belong together.
            MarkChangedAttributes(context, path, 4 | 8);
            if (fs.Fchown(handle, caller.uid, caller.gid) != 0) {
                // Pushed from the copy at flush; a refused change keeps the service's ids.
            }
        }
        return 0;
    });
}

int FuseRead(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* info) {
    return FuseGuarded("read", path, [&] {
        FuseTrace("%03d|---|READ|---|%s|%d|%lld", path ? path : "", int(size), (long long)offset);
        const int handle = int(info->fh);
        if (const int result = ExecuteRead(CurrentFuseCaller().mount, handle)) return result;
        // Runs without the record's lock, so a long read does not hold up other handles. A read
        // across the end of the file returns the shorter count.
        const ssize_t done = PreadAll(handle, buffer, size, offset);
        return done < 0 ? -errno : int(done);
    });
}

int FuseWrite(const char* path, const char* data, size_t size, off_t offset, struct fuse_file_info* info) {
    return FuseGuarded("write", path, [&] {
        FuseTrace("%03d|---|WRITE|---|%s|%d|%lld", path ? path : "", int(size), (long long)offset);
        _FuseMount* context = CurrentFuseCaller().mount;
        const LockedFuseFile file = LockOpenFileByHandle(context, int(info->fh));
        if (!file) return -EBADF;
        // The download has to come before the write: it empties the copy first and would wipe out
        // the new bytes.
        if (const int result = ExecuteRead(context, file)) return result;
        if (!PwriteAll(file->handle, data, size, offset)) return -errno;
        // Marked under the same lock as the write. An upload reads the version under that lock
        // too, so it cannot see the new version before the bytes are in the copy.
        MarkDataChanged(file);
        return int(size);
    });
}

int FuseFlush(const char* path, struct fuse_file_info* info) {
    return FuseGuarded("flush", path, [&] {
        FuseTrace("%03d|---|FLUSH|---|%s", IsNoPath(path) ? "[path is null]" : path);
        if (IsNoPath(path)) return 0;
        _FuseMount* context = CurrentFuseCaller().mount;
        const int handle = int(info->fh);
        // Flushes of one record take turns, so two uploads of the same copy do not overlap. Only
        // the turn is held here; UploadOpenFile takes the record's lock briefly by itself.
        const FuseUploadTurn turn(context, handle);
        if (!turn) return -EBADF;
        return UploadOpenFile(context, path, turn.Get(), handle);
    });
}

int FuseRelease(const char* path, struct fuse_file_info* info) {
    return FuseGuarded("release", path, [&] {
        const int handle = int(info->fh);
        FuseTrace("%03d|---|RELEASE|---|%s%s (%d)", IsNoPath(path) ? "" : path, OpenFlagsToString(info->flags).c_str(),
                  handle);
        _FuseMount* context = CurrentFuseCaller().mount;
        const FuseUploadTurn turn(context, handle);
        if (!turn) return 0;
        // Locked after the turn, and kept until RemoveLockedFuseFile takes it over. In between,
        // the last-open check and the final upload see the same state. A handle already gone
        // counts as released.
        LockedFuseFile file = LockOpenFileByHandle(context, handle);
        if (!file) return 0;
        // The last handle's close uploads what the flushes left; the others only let go.
        if (!IsNoPath(path) && IsLastOpen(context, file)) UploadAtClose(context, file, path);
        return RemoveLockedFuseFile(context, std::move(file));
    });
}

int FuseFsync(const char* path, int, struct fuse_file_info* info) {
    return FuseGuarded("fsync", path, [&] {
        FuseTrace("%03d|---|FSYNC|---|%s", path ? path : "");
        // Syncs the local copy only; the upload still waits for a flush or the release.
        return LocalResult(FileSystemCalls::Current().Fsync(int(info->fh)));
    });
}

int FuseFtruncate(const char* path, off_t size, struct fuse_file_info* info) {
    return FuseGuarded("ftruncate", path, [&] {
        FuseTrace("%03d|---|FTRUNCATE|---|%s|%lld", path ? path : "", (long long)size);
        _FuseMount* context = CurrentFuseCaller().mount;
        const int handle = int(info->fh);
        // A size change waits for an upload in progress: the upload reads the copy whole.
        const FuseUploadTurn turn(context, handle);
        const LockedFuseFile file = LockOpenFileByHandle(context, handle);
        if (!turn || !file) return -EBADF;
        // A pending download must finish first, since it would later refill the copy and undo the
        // new size.
        if (const int result = ExecuteRead(context, file)) return result;
        if (FileSystemCalls::Current().Ftruncate(handle, size) != 0) return -errno;
        MarkDataChanged(file);
        return 0;
    });
}

int StatOpenFile(const LockedFuseFile& file, const char* path, struct stat* st) {
    if (FileSystemCalls::Current().Fstat(file->handle, st) != 0) return -errno;
    struct stat remote {};
    // Before the download the copy's own size says nothing about the file: an empty copy of a
    // 4096-byte file would show 0. The stored size replaces it; if that lookup fails, the copy's
    // size stands and the call still succeeds.
    if (file->downloadPending && !IsNoPath(path) && GetRemoteAttributes(path, &remote, "FGETATTR") == 0)
        st->st_size = remote.st_size;
    return 0;
}

int FuseFgetattr(const char* path, struct stat* st, struct fuse_file_info* info) {
    return FuseGuarded("fgetattr", path, [&] {
        FuseTrace("%03d|---|FGETATTR|---|%s", path ? path : "");
        const LockedFuseFile file = LockOpenFileByHandle(CurrentFuseCaller().mount, int(info->fh));
        if (!file) return -EBADF;
        return StatOpenFile(file, path, st);
    });
}

// Goes one of two ways. With a writer open, only its copy is changed and its own flush uploads it.
// Otherwise this call acts as a short-lived program: it opens, resizes, flushes and releases a
// handle of its own.
int FuseTruncate(const char* path, off_t size) {
    return FuseGuarded("truncate", path, [&] {
        FuseTrace("%03d|---|TRUNCATE|---|%s|%lld", path, (long long)size);
        _FuseMount* context = CurrentFuseCaller().mount;
        {
            // A writer's copy is the one its next flush uploads: change that one.
            const HeldWriter writer = LockWriterAt(context, path);
            if (writer.file) {
                // Locks a record that writer already holds on this thread, which again relies on
                // the lock being repeatable.
                const LockedFuseFile file(writer.file);
                if (FileSystemCalls::Current().Ftruncate(file->handle, size) != 0) return -errno;
                MarkDataChanged(file);
                return 0;
            }
        }
        struct fuse_file_info info {};
        // Only a size above 0 needs the old data. Cutting 100 bytes to 10 opens the file,
        // downloads 100 and uploads 10; cutting to 0 goes through FuseCreate, which does not call
        // ExecuteRead.
        if (size > 0) {
            info.flags = O_RDWR;
            if (const int result = FuseOpen(path, &info)) {
                if (kelvorDebugLevel > 2)
                    ExternDebugPrint("truncate(%s,%lld) open failed - %d", path, (long long)size, -result);
                return result;
            }
        } else {
            info.flags = O_WRONLY | O_CREAT;
            if (const int result = FuseCreate(path, 0, &info)) {
                if (kelvorDebugLevel > 2)
                    ExternDebugPrint("truncate(%s,%lld) create failed - %d", path, (long long)size, -result);
                return result;
            }
        }
        // The open may have joined a reader's copy, which holds the old data.
        if (const int result = FuseFtruncate(path, size, &info)) {
            if (kelvorDebugLevel > 2)
                ExternDebugPrint("truncate(%s,%lld) ftruncate failed - %d", path, (long long)size, -result);
            // Gives back the handle opened above. The result of the resize is what the caller
            // gets, not that of the release.
            FuseRelease(path, &info);
            return result;
        }
        const int result = FuseFlush(path, &info);
        if (result != 0 && kelvorDebugLevel > 2)
            ExternDebugPrint("truncate(%s,%lld) flush failed - %d", path, (long long)size, -result);
        // Needed after a failed flush too: if this was the last open, the release tries the upload
        // once more and otherwise has the copy kept. The flush's error is still returned.
        FuseRelease(path, &info);
        return result;
    });
}
