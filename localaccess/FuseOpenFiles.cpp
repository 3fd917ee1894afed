/*
 * Keeps one pooled record for each open remote file, with an unlinked local copy whose descriptor
 * number is the handle. An open joins the record registered under its path or makes a new one;
 * each release drops one count, and the last closes the copy and returns the record to the pool.
 * Path look-ups let openLock go before they wait for a record's lock, so the record may by then be
 * closed, renamed or reused. Where locks nest, upload locks come first, then record locks, then
 * openLock.
 */
#include "localaccess/FuseOpenFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/FileSystemCalls.h"
#include "foundation/KDebugLog.h"
#include "foundation/KRandom.h"
#include "foundation/UniqueFd.h"
#include "localaccess/FuseMount.h"
#include "localaccess/FuseRetry.h"

namespace {

// The character after the prefix must end the path or be a slash: "/a/b" covers "/a/b" and
// "/a/b/c", but not "/a/bc".
bool IsAtOrBelow(const char* path, const char* dir) {
    const size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// Records whose path is path (or lies below it when below is set).
std::vector<_FuseFile*> FindByPath(_FuseMount* context, const char* path, bool below) {
    // The caller holds openLock, which keeps the table still during the walk. The whole table is
    // scanned, since a hash can't find paths by prefix.
    std::vector<_FuseFile*> found;
    for (FuseFilesByPath::KelvorHashWalker walk(context->filesByPath); auto* key = walk.Current(); walk.Advance()) {
        if (below ? IsAtOrBelow(key->path.GetString(), path) : strcmp(key->path.GetString(), path) == 0)
            found.push_back(key->file);
    }
    return found;
}

// A new file "<folder>/file.XXXXXX" (as mkstemp makes it, through the file
// seam), its name in local; invalid with errno set when none could be made.
UniqueFd CreateLocalCopy(const CStr& folder, std::string& local) {
    std::string prefix = folder.GetString();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    prefix += "file.";
    UniqueFd fd;
    for (int attempt = 0; !fd && attempt < 100; ++attempt) {
        char suffix[7];
        GetRandomHexString(suffix, 6);
        local = prefix + suffix;
        // O_EXCL refuses a name that already exists, so a copy never shares another file. Only
        // that case draws a new suffix; another error ends the loop with errno kept for the
        // caller.
        fd.Reset(FileSystemCalls::Current().Open(local.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        if (!fd && errno != EEXIST) break;
    }
    return fd;
}

}  // namespace

// Called by unique_ptr when the owner goes or is assigned over, but not for an empty one.
void LockedFuseFile::Unlocker::operator()(_FuseFile* file) const { file->lock.Unlock(); }

LockedFuseFile::LockedFuseFile(_FuseFile* file) {
    file->lock.Lock();
    file_.reset(file);
}

FuseUploadTurn::FuseUploadTurn(_FuseMount* context, int handle) {
    _FuseFile* file = context->filesByHandle.Lookup(handle);
    if (!file) return;
    // Waited for before the record's lock, the same order as in LockOpenFilesAt; the reverse could
    // deadlock. The record's lock is dropped after the check, so only the upload lock stays held.
    std::unique_lock<std::mutex> turn(file->uploadLock);
    {
        // The record may have been closed (and reused) while the turn was awaited.
        const LockedFuseFile held(file);
        if (file->handle != handle || handle == -1) return;
    }
    lock_ = std::move(turn);
    file_ = file;
}

namespace {

// Makes the held record writable for a writable open joining it.
void JoinForWriting(const LockedFuseFile& file, bool readOnly) {
    // Access only widens: a read-only open joining a writable record leaves it writable. The
    // upgrade sets the same upload flag and changed bit that CreateFuseFile gives a new writable
    // record.
    if (readOnly || !file->readOnly) return;
    file->readOnly = false;
    file->needsUpload = true;
    file->changedBits |= 1;
}

}  // namespace

int CreateFuseFile(_FuseMount* context, const char* remotePath, bool readOnly, bool downloadPending, bool* joined) {
    if (joined) *joined = false;
    if (const LockedFuseFile open = JoinOpenFile(context, remotePath, readOnly)) {
        if (joined) *joined = true;
        return open->handle;
    }
    std::string local;
    UniqueFd copy = CreateLocalCopy(context->tempFolder, local);
    if (!copy) {
        const int error = errno;
        if (kelvorDebugLevel > 2)
            ExternDebugPrint("CreateFuseFile(%s) - mkstemp(%s) returned %d", remotePath, local.c_str(), error);
        return -error;
    }
    // The data lives on through the descriptor, so the copy vanishes by itself when that is
    // closed, even if the process dies.
    FileSystemCalls::Current().Unlink(local.c_str());

    _FuseFile* file = context->filePool.Get();
    {
        // A look-up with an old pointer may be waiting on this pooled record, so it is filled
        // under its lock.
        const LockedFuseFile held(file);
        file->readOnly = readOnly;
        file->needsUpload = !readOnly;
        file->detached = false;
        file->flushFailed = false;
        file->pathKey.path = remotePath;
        file->pathKey.file = file;
        file->downloadPending = downloadPending;
        // A read-only open pushes nothing: only a writer's close gives the file new times.
        file->changedBits = readOnly ? 0 : 1;
        file->version = 0;
        file->localPath = local.c_str();
        file->handle = copy.Get();
        // Checking the name and inserting the record under one hold of openLock keeps two
        // simultaneous opens from both registering the path.
        const std::lock_guard<std::mutex> tables(context->openLock);
        // Another open of the name may have registered first: that one is joined below.
        if (!context->filesByPath.Lookup(remotePath)) {
            file->opens = 1;
            context->filesByHandle.Insert(file);
            context->filesByPath.Insert(&file->pathKey);
            // The descriptor now belongs to the record; RemoveLockedFuseFile closes it.
            return copy.Release();
        }
        // Marks the record as closed, so that a look-up still holding its pointer rejects it.
        file->handle = -1;
    }
    context->filePool.Release(file);
    copy.Reset();
    if (const LockedFuseFile open = JoinOpenFile(context, remotePath, readOnly)) {
        if (joined) *joined = true;
        return open->handle;
    }
    // Closed again in between: start over.
    return CreateFuseFile(context, remotePath, readOnly, downloadPending, joined);
}

// Each successful join adds an open that must be ended by RemoveFuseFile or RemoveLockedFuseFile.
LockedFuseFile JoinOpenFile(_FuseMount* context, const char* path, bool readOnly) {
    if (!path) return {};
    _FuseFile* file = nullptr;
    {
        const std::lock_guard<std::mutex> tables(context->openLock);
        _FuseFile::_PathKey* key = context->filesByPath.Lookup(path);
        if (!key) return {};
        file = key->file;
        // Counted before its lock is awaited: the record stays registered for this open.
        ++file->opens;
    }
    LockedFuseFile held(file);
    JoinForWriting(held, readOnly);
    return held;
}

void RemoveFuseFile(_FuseMount* context, int handle) {
    // Under the record's lock, so a holder of the record never sees it half removed.
    LockedFuseFile file = LockOpenFileByHandle(context, handle);
    if (!file) {
        FuseTrace("%03d|---|RemoveFuseFile|---|Handle (%d) NOT FOUND", handle);
        return;
    }
    RemoveLockedFuseFile(context, std::move(file));
}

int RemoveLockedFuseFile(_FuseMount* context, LockedFuseFile file) {
    _FuseFile* record = file.Get();
    int closed = 0;
    {
        // Unlocked before the record goes back to the pool.
        const LockedFuseFile held = std::move(file);
        {
            const std::lock_guard<std::mutex> tables(context->openLock);
            // Counted under the lock JoinOpenFile also counts under: a join either comes first and
            // keeps the record, or no longer finds it. With two opens the first release goes from
            // 2 to 1 and returns 0, leaving the copy open.
            if (--record->opens > 0) return 0;
            // Unregistered before the close, because the system may give the same descriptor
            // number to the next copy right after it.
            context->filesByHandle.Remove(record);
            // A detached record has already left this table, and its path may now belong to
            // another record.
            if (!record->detached) context->filesByPath.Remove(&record->pathKey);
        }
        closed = FileSystemCalls::Current().Close(record->handle) == 0 ? 0 : -errno;
        record->handle = -1;
    }
    context->filePool.Release(record);
    return closed;
}

// The answer holds for the moment only: JoinOpenFile raises the count under openLock without
// waiting for the record's lock.
bool IsLastOpen(_FuseMount* context, const LockedFuseFile& file) {
    const std::lock_guard<std::mutex> tables(context->openLock);
    return file->opens <= 1;
}

void MarkDataChanged(const LockedFuseFile& file) {
    ++file->version;
    file->needsUpload = true;
}

// A detached record keeps its old path text, so comparing names alone would not be enough.
bool IsOpenUnder(const _FuseFile& file, const char* path) {
    return file.handle != -1 && !file.detached && strcmp(file.pathKey.path.GetString(), path) == 0;
}

LockedFuseFile LockOpenFileByHandle(_FuseMount* context, int handle) {
    _FuseFile* file = context->filesByHandle.Lookup(handle);
    if (!file) return {};
    LockedFuseFile held(file);
    // The handle is compared again under the lock, and -1 is refused because closed records carry
    // it.
    if (file->handle == handle && handle != -1) return held;
    return {};
}

LockedFuseFile LockWritableOpenFileByPath(_FuseMount* context, const char* path) {
    if (!path || context->filesByPath.Count() == 0) return {};
    _FuseFile* file = nullptr;
    {
        const std::lock_guard<std::mutex> tables(context->openLock);
        _FuseFile::_PathKey* key = context->filesByPath.Lookup(path);
        if (!key) return {};
        file = key->file;
    }
    LockedFuseFile held(file);
    if (IsOpenUnder(*file, path) && !file->readOnly) return held;
    return {};
}

LockedFuseFile MarkChangedAttributes(_FuseMount* context, const char* path, int bits) {
    LockedFuseFile file = LockWritableOpenFileByPath(context, path);
    if (file) file->changedBits |= bits;
    return file;
}

HeldOpenFiles LockOpenFilesAt(_FuseMount* context, const char* path, const char* also) {
    if (!path || context->filesByPath.Count() == 0) return {};
    std::vector<_FuseFile*> files;
    {
        const std::lock_guard<std::mutex> tables(context->openLock);
        files = FindByPath(context, path, true);
        if (also)
            for (_FuseFile* f : FindByPath(context, also, false)) files.push_back(f);
    }
    // Sorting by address gives every call the same locking order, so two calls with overlapping
    // sets can't block each other for good.
    std::sort(files.begin(), files.end());
    // With path "/a" and also "/a/b" one record is found twice; locking its upload mutex twice on
    // one thread must not happen.
    files.erase(std::unique(files.begin(), files.end()), files.end());
    HeldOpenFiles held;
    held.uploads.reserve(files.size());
    held.files.reserve(files.size());
    for (_FuseFile* f : files) held.uploads.emplace_back(f->uploadLock);
    for (_FuseFile* f : files) held.files.emplace_back(f);
    return held;
}

void DetachOpenFiles(_FuseMount* context, const char* path) {
    if (!path || context->filesByPath.Count() == 0) return;
    std::vector<_FuseFile*> files;
    {
        const std::lock_guard<std::mutex> tables(context->openLock);
        files = FindByPath(context, path, false);
    }
    for (_FuseFile* file : files) {
        const LockedFuseFile held(file);
        if (!IsOpenUnder(*file, path)) continue;
        const std::lock_guard<std::mutex> tables(context->openLock);
        // The record stays in filesByHandle, so reads and writes through open handles go on.
        // Clearing the upload state keeps old data and attributes away from whatever now has the
        // name.
        file->detached = true;
        file->needsUpload = false;
        file->flushFailed = false;
        file->changedBits = 0;
        context->filesByPath.Remove(&file->pathKey);
    }
}

bool HasOpenFilesBelow(_FuseMount* context, const char* dir) {
    if (!dir || context->filesByPath.Count() == 0) return false;
    const std::lock_guard<std::mutex> tables(context->openLock);
    // FindByPath also returns a record at dir itself, which doesn't count as below it.
    for (_FuseFile* file : FindByPath(context, dir, true))
        if (strcmp(file->pathKey.path.GetString(), dir) != 0) return true;
    return false;
}

bool RenameOpenFile(_FuseMount* context, const char* from, const char* to) {
    if (!from || !to || context->filesByPath.Count() == 0) return false;
    // Frees the target name first, so the moved record doesn't meet another one registered under
    // it.
    DetachOpenFiles(context, to);
    bool found = false;
    const size_t fromLength = strlen(from);
    std::vector<_FuseFile*> files;
    {
        const std::lock_guard<std::mutex> tables(context->openLock);
        files = FindByPath(context, from, true);
    }
    for (_FuseFile* file : files) {
        const LockedFuseFile held(file);
        const char* old = file->pathKey.path.GetString();
        if (file->handle == -1 || file->detached || !IsAtOrBelow(old, from)) continue;
        // Keeps what follows the old prefix: renaming "/a" to "/x" turns "/a/b/c" into "/x/b/c",
        // and "/a" itself adds nothing. Built before the assignment below, since old points into
        // the record's path.
        const std::string renamed = std::string(to) + (old + fromLength);
        const std::lock_guard<std::mutex> tables(context->openLock);
        // The path is the hash key, so the record must leave the table before it changes and be
        // inserted again afterwards.
        context->filesByPath.Remove(&file->pathKey);
        file->pathKey.path = renamed.c_str();
        context->filesByPath.Insert(&file->pathKey);
        found = true;
    }
    return found;
}
