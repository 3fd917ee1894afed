#include "localaccess/FuseOpenFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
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
    file->lock.Lock();
    const int fd = copy.Release();
    file->handle = fd;
    file->lock.Unlock();
    context->filesByHandle.Insert(file);
    context->filesByPath.Insert(&file->pathKey);
    return fd;
}

void RemoveFuseFile(_FuseMount* context, int handle) {
    // Under the record's lock, so a holder of the record never sees it half removed.
    _FuseFile* file = LockOpenFileByHandle(context, handle);
    if (!file) {
        FuseTrace("%03d|---|RemoveFuseFile|---|Handle (%d) NOT FOUND", handle);
        return;
    }
    RemoveLockedFuseFile(context, file);
}

int RemoveLockedFuseFile(_FuseMount* context, _FuseFile* file) {
    context->filesByHandle.Remove(file);
    context->filesByPath.Remove(&file->pathKey);
    const int closed = FileSystemCalls::Current().Close(file->handle) == 0 ? 0 : -errno;
    file->handle = -1;
    file->lock.Unlock();
    context->filePool.Release(file);
    return closed;
}

_FuseFile* LockOpenFileByHandle(_FuseMount* context, int handle) {
    _FuseFile* file = context->filesByHandle.Lookup(handle);
    if (!file) return nullptr;
    file->lock.Lock();
    if (file->handle == handle && handle != -1) return file;
    file->lock.Unlock();
    return nullptr;
}

_FuseFile* LockOpenFileByPath(_FuseMount* context, const char* path) {
    if (!path || context->filesByPath.Count() == 0) return nullptr;
    _FuseFile::_PathKey* key = context->filesByPath.Lookup(path);
    if (!key) return nullptr;
    _FuseFile* file = key->file;
    file->lock.Lock();
    if (file->handle != -1 && strcmp(file->pathKey.path.GetString(), path) == 0) return file;
    file->lock.Unlock();
    return nullptr;
}

void UnlockOpenFile(_FuseFile* file) {
    if (file) file->lock.Unlock();
}

bool GetOpenFileInfo(_FuseMount* context, int handle, bool* readOnly, CStr* remotePath, bool* downloadPending,
                     int* bits) {
    _FuseFile* file = LockOpenFileByHandle(context, handle);
    if (!file) return false;
    if (readOnly) *readOnly = file->readOnly;
    if (remotePath) *remotePath = file->pathKey.path;
    if (downloadPending) *downloadPending = file->downloadPending;
    if (bits) *bits = file->changedBits;
    UnlockOpenFile(file);
    return true;
}

_FuseFile* LockWritableOpenFileByPath(_FuseMount* context, const char* path) {
    if (!path || context->filesByPath.Count() == 0) return nullptr;
    for (_FuseFile* file : FindByPath(context, path, false)) {
        file->lock.Lock();
        if (file->handle != -1 && !file->readOnly && !file->detached &&
            strcmp(file->pathKey.path.GetString(), path) == 0)
            return file;
        file->lock.Unlock();
    }
    return nullptr;
}

bool MarkChangedAttributes(_FuseMount* context, const char* path, int bits, _FuseFile** out) {
    _FuseFile* file = LockWritableOpenFileByPath(context, path);
    if (!file) return false;
    file->changedBits |= bits;
    if (out)
        *out = file;
    else
        UnlockOpenFile(file);
    return true;
}

void ClearChangedAttributes(_FuseMount* context, int handle) {
    if (_FuseFile* file = LockOpenFileByHandle(context, handle)) {
        file->changedBits = 0;
        UnlockOpenFile(file);
    }
}

void ClearNeedsUpload(_FuseMount* context, int handle) {
    if (_FuseFile* file = LockOpenFileByHandle(context, handle)) {
        file->needsUpload = false;
        UnlockOpenFile(file);
    }
}

std::vector<_FuseFile*> LockOpenFilesAt(_FuseMount* context, const char* path, const char* also) {
    if (!path || context->filesByPath.Count() == 0) return {};
    std::vector<_FuseFile*> files = FindByPath(context, path, true);
    if (also)
        for (_FuseFile* f : FindByPath(context, also, false)) files.push_back(f);
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    for (_FuseFile* f : files) f->lock.Lock();
    return files;
}

void UnlockOpenFiles(const std::vector<_FuseFile*>& files) {
    for (auto it = files.rbegin(); it != files.rend(); ++it) (*it)->lock.Unlock();
}

void DetachOpenFiles(_FuseMount* context, const char* path) {
    if (!path || context->filesByPath.Count() == 0) return;
    for (_FuseFile* file : FindByPath(context, path, false)) {
        file->lock.Lock();
        if (file->handle != -1 && strcmp(file->pathKey.path.GetString(), path) == 0) {
            file->detached = true;
            file->needsUpload = false;
        }
        file->lock.Unlock();
    }
}

bool RenameOpenFile(_FuseMount* context, const char* from, const char* to) {
    if (!from || !to || context->filesByPath.Count() == 0) return false;
    DetachOpenFiles(context, to);
    bool found = false;
    const size_t fromLength = strlen(from);
    for (_FuseFile* file : FindByPath(context, from, true)) {
        file->lock.Lock();
        const char* old = file->pathKey.path.GetString();
        if (file->handle != -1 && !file->detached && IsAtOrBelow(old, from)) {
            const std::string renamed = std::string(to) + (old + fromLength);
            context->filesByPath.Remove(&file->pathKey);
            file->pathKey.path = renamed.c_str();
            context->filesByPath.Insert(&file->pathKey);
            found = true;
        }
        file->lock.Unlock();
    }
    return found;
}
