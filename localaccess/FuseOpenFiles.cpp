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

bool IsAtOrBelow(const char* path, const char* dir) {
    const size_t n = strlen(dir);
    return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// Records whose path is path (or lies below it when below is set).
std::vector<_FuseFile*> FindByPath(_FuseMount* context, const char* path, bool below) {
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
        fd.Reset(FileSystemCalls::Current().Open(local.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        if (!fd && errno != EEXIST) break;
    }
    return fd;
}

}  // namespace

void LockedFuseFile::Unlocker::operator()(_FuseFile* file) const { file->lock.Unlock(); }

LockedFuseFile::LockedFuseFile(_FuseFile* file) {
    file->lock.Lock();
    file_.reset(file);
}

int CreateFuseFile(_FuseMount* context, const char* remotePath, bool readOnly, bool downloadPending) {
    std::string local;
    UniqueFd copy = CreateLocalCopy(context->tempFolder, local);
    if (!copy) {
        const int error = errno;
        if (kelvorDebugLevel > 2)
            ExternDebugPrint("CreateFuseFile(%s) - mkstemp(%s) returned %d", remotePath, local.c_str(), error);
        return -error;
    }
    FileSystemCalls::Current().Unlink(local.c_str());

    _FuseFile* file = context->filePool.Get();
    file->readOnly = readOnly;
    file->needsUpload = !readOnly;
    file->detached = false;
    file->flushFailed = false;
    file->pathKey.path = remotePath;
    file->pathKey.file = file;
    file->downloadPending = downloadPending;
    file->changedBits = 1;
    file->localPath = local.c_str();
    const int fd = copy.Release();
    {
        const LockedFuseFile held(file);
        file->handle = fd;
    }
    context->filesByHandle.Insert(file);
    context->filesByPath.Insert(&file->pathKey);
    return fd;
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
        context->filesByHandle.Remove(record);
        context->filesByPath.Remove(&record->pathKey);
        closed = FileSystemCalls::Current().Close(record->handle) == 0 ? 0 : -errno;
        record->handle = -1;
    }
    context->filePool.Release(record);
    return closed;
}

LockedFuseFile LockOpenFileByHandle(_FuseMount* context, int handle) {
    _FuseFile* file = context->filesByHandle.Lookup(handle);
    if (!file) return {};
    LockedFuseFile held(file);
    if (file->handle == handle && handle != -1) return held;
    return {};
}

LockedFuseFile LockOpenFileByPath(_FuseMount* context, const char* path) {
    if (!path || context->filesByPath.Count() == 0) return {};
    _FuseFile::_PathKey* key = context->filesByPath.Lookup(path);
    if (!key) return {};
    _FuseFile* file = key->file;
    LockedFuseFile held(file);
    if (file->handle != -1 && strcmp(file->pathKey.path.GetString(), path) == 0) return held;
    return {};
}

bool GetOpenFileInfo(_FuseMount* context, int handle, bool* readOnly, CStr* remotePath, bool* downloadPending,
                     int* bits) {
    const LockedFuseFile file = LockOpenFileByHandle(context, handle);
    if (!file) return false;
    if (readOnly) *readOnly = file->readOnly;
    if (remotePath) *remotePath = file->pathKey.path;
    if (downloadPending) *downloadPending = file->downloadPending;
    if (bits) *bits = file->changedBits;
    return true;
}

LockedFuseFile LockWritableOpenFileByPath(_FuseMount* context, const char* path) {
    if (!path || context->filesByPath.Count() == 0) return {};
    for (_FuseFile* file : FindByPath(context, path, false)) {
        LockedFuseFile held(file);
        if (file->handle != -1 && !file->readOnly && !file->detached &&
            strcmp(file->pathKey.path.GetString(), path) == 0)
            return held;
    }
    return {};
}

LockedFuseFile MarkChangedAttributes(_FuseMount* context, const char* path, int bits) {
    LockedFuseFile file = LockWritableOpenFileByPath(context, path);
    if (file) file->changedBits |= bits;
    return file;
}

void ClearChangedAttributes(_FuseMount* context, int handle) {
    if (const LockedFuseFile file = LockOpenFileByHandle(context, handle)) file->changedBits = 0;
}

void ClearNeedsUpload(_FuseMount* context, int handle) {
    if (const LockedFuseFile file = LockOpenFileByHandle(context, handle)) file->needsUpload = false;
}

std::vector<LockedFuseFile> LockOpenFilesAt(_FuseMount* context, const char* path, const char* also) {
    if (!path || context->filesByPath.Count() == 0) return {};
    std::vector<_FuseFile*> files = FindByPath(context, path, true);
    if (also)
        for (_FuseFile* f : FindByPath(context, also, false)) files.push_back(f);
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    std::vector<LockedFuseFile> held;
    held.reserve(files.size());
    for (_FuseFile* f : files) held.emplace_back(f);
    return held;
}

void DetachOpenFiles(_FuseMount* context, const char* path) {
    if (!path || context->filesByPath.Count() == 0) return;
    for (_FuseFile* file : FindByPath(context, path, false)) {
        const LockedFuseFile held(file);
        if (file->handle != -1 && strcmp(file->pathKey.path.GetString(), path) == 0) {
            file->detached = true;
            file->needsUpload = false;
        }
    }
}

bool RenameOpenFile(_FuseMount* context, const char* from, const char* to) {
    if (!from || !to || context->filesByPath.Count() == 0) return false;
    DetachOpenFiles(context, to);
    bool found = false;
    const size_t fromLength = strlen(from);
    for (_FuseFile* file : FindByPath(context, from, true)) {
        const LockedFuseFile held(file);
        const char* old = file->pathKey.path.GetString();
        if (file->handle != -1 && !file->detached && IsAtOrBelow(old, from)) {
            const std::string renamed = std::string(to) + (old + fromLength);
            context->filesByPath.Remove(&file->pathKey);
            file->pathKey.path = renamed.c_str();
            context->filesByPath.Insert(&file->pathKey);
            found = true;
        }
    }
    return found;
}
