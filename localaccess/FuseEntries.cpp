// Entries and names: getattr, readlink, mknod, mkdir, unlink, rmdir, symlink, rename.
#include <cstring>
#include <memory>
#include <string>

#include "diskcore/DirectoryList.h"
#include "diskformats/KelvorDiskNorm.h"
#include "localaccess/FuseCaller.h"
#include "localaccess/FuseHandlers.h"
#include "localaccess/FuseMount.h"
#include "localaccess/FuseOpenFiles.h"
#include "localaccess/FuseRetry.h"

namespace {

constexpr unsigned kSymlinkType = 40960;  // S_IFLNK

// The symlink's data source: the target in pieces of at most the room offered.
struct LinkSource {
    const char* target;
    size_t length;
    size_t offset = 0;
};

// Entries made through the mount record their creator when the kernel checks permissions.
void AddOwner(const FuseCaller& caller, CStr& attributes) {
    if (!caller.mount->allowOther) return;
    attributes.SetUIntKV("uid", unsigned(caller.uid));
    attributes.SetUIntKV("gid", unsigned(caller.gid));
}

// A new entry keeps the time of its making, as an uploaded file keeps its copy's: without it
// the entry would show whatever time the disk gives it, which behind the queue moves when the
// queue carries the change (and later ones inside a folder) out, after a program saw it.
void AddMakingTimes(const _FuseMount* context, CStr& attributes) {
    const int64_t now = int64_t(context->clock->WallTime());
    attributes.SetInt64KV("atime", now);
    attributes.SetInt64KV("mtime", now);
}

// Stores the attribute text of a just-made entry; removes the entry when that fails for good.
int StoreNewEntryAttributes(_FuseMount* context, const char* path, CStr& attributes, const char* messageFormat,
                            const char* first, const char* second) {
    const FuseAttempt attempt =
        RunWithRetries(context->retryCount, {}, [&] { context->disk->SetFileAttributes(path, attributes, 0); });
    if (attempt.ok) return 0;
    try {
        context->disk->Delete(path, 0, nullptr);
    } catch (...) {
        // The report below covers it; a left-over entry shows without its attributes.
    }
    return second ? FuseReportFailure(attempt, messageFormat, first, second)
                  : FuseReportFailure(attempt, messageFormat, first);
}

// Whether the directory path holds any entry; 0 with *empty set, or a negated errno.
int CheckDirectoryEmpty(_FuseMount* context, const char* path, const char* operation, bool* empty) {
    FuseListing list(nullptr, DeleteDirectoryList);
    bool found = false;
    const FuseAttempt attempt = FetchDirectoryListing(context, path, &list, &found);
    if (!attempt.ok) {
        if (attempt.stopped) return -EIO;
        return FuseReportFailure(attempt, "%s(%s) failed to get a directory listing", operation, path);
    }
    if (!found || !list) return -ENOENT;
    *empty = list->Count() == 0;
    return 0;
}

// Whether one of held is open under exactly path.
bool IsOpenAt(const HeldOpenFiles& held, const char* path) {
    for (const LockedFuseFile& f : held.files)
        if (IsOpenUnder(*f.Get(), path)) return true;
    return false;
}

// Deletes path (file or directory) under the retry rule. An open file loses
// its name at once, also when so far it exists only as its open copy; its
// handles keep the copy and nothing of it is uploaded again.
int DeleteEntry(_FuseMount* context, const char* path) {
    FuseAttempt attempt;
    {
        const HeldOpenFiles held = LockOpenFilesAt(context, path, nullptr);
        attempt = RunWithRetries(context->retryCount, {xOperationAborted, xFileNotFound},
                                 [&] { context->disk->Delete(path, 0, nullptr); });
        const bool onlyOpen = !attempt.ok && attempt.code == xFileNotFound && attempt.stopped && IsOpenAt(held, path);
        if (attempt.ok || onlyOpen) {
            DetachOpenFiles(context, path);
            return 0;
        }
    }
    if (!attempt.ok) {
        if (attempt.stopped) return attempt.code == xFileNotFound ? -ENOENT : -EIO;
        return FuseReportFailure(attempt, "unlink(%s) failed to Delete", path);
    }
    return 0;
}

}  // namespace

int FuseGetattr(const char* path, struct stat* st) {
    return FuseGuarded("getattr", path, [&] {
        _FuseMount* context = CurrentFuseCaller().mount;
        // A copy being written may be newer than the entry; read-only copies never are.
        if (const LockedFuseFile file = LockWritableOpenFileByPath(context, path)) {
            FuseTrace("%03d|---|GETATTR|---|%s (using local open file %d)", path, file->handle);
            return StatOpenFile(file, path, st);
        }
        return GetRemoteAttributes(path, st, "GETATTR");
    });
}

void ReadLinkData(const char* data, int length, const HTTPDataReceivedContext& context) {
    auto* cursor = static_cast<FuseLinkCursor*>(context.userData);
    if (length < 0 || size_t(length) >= cursor->room)
        KD_THROW(xBufferOverflow, "ReadLinkData - buffer too small for %d bytes", length);
    memcpy(cursor->position, data, size_t(length));
    cursor->position += length;
    cursor->room -= size_t(length);
}

bool GetLinkString(char* buffer, int* count, int room, void* user) {
    auto* source = static_cast<LinkSource*>(user);
    const size_t n = std::min(source->length - source->offset, size_t(room > 0 ? room : 0));
    memcpy(buffer, source->target + source->offset, n);
    source->offset += n;
    *count = int(n);
    return true;
}

int FuseReadlink(const char* path, char* buffer, size_t size) {
    return FuseGuarded("readlink", path, [&] {
        FuseTrace("%03d|---|READLINK|---|%s", path);
        if (size == 0) return -ENAMETOOLONG;
        _FuseMount* context = CurrentFuseCaller().mount;
        FuseLinkCursor cursor{buffer, size};
        const FuseAttempt attempt = RunWithRetries(context->retryCount, {xOperationAborted, xBufferOverflow}, [&] {
            cursor = FuseLinkCursor{buffer, size};
            context->disk->ReadFile(path, ReadLinkData, &cursor, false, false, 0);
        });
        if (!attempt.ok) {
            if (attempt.code == xBufferOverflow) return -ENAMETOOLONG;
            if (attempt.stopped) return -EIO;
            return FuseReportFailure(attempt, "readlink(%s) failed to ReadFile", path);
        }
        buffer[size - cursor.room] = '\0';
        return 0;
    });
}

int FuseMknod(const char* path, mode_t mode, dev_t device) {
    return FuseGuarded("mknod", path, [&] {
        FuseTrace("%03d|---|MKNOD|---|%s|%o|%o", path, unsigned(mode), unsigned(device));
        const FuseCaller caller = CurrentFuseCaller();
        _FuseMount* context = caller.mount;
        const FuseAttempt attempt = RunWithRetries(context->retryCount, {xOperationAborted}, [&] {
            context->disk->WriteFile(path, 0, nullptr, nullptr, false, false, nullptr, nullptr, nullptr, 0, nullptr);
        });
        if (!attempt.ok) {
            if (attempt.stopped) return -EIO;
            return FuseReportFailure(attempt, "mknod(%s) failed to WriteFile", path);
        }
        CStr attributes;
        attributes.SetUIntKV("type", unsigned(mode & S_IFMT));
        attributes.SetUIntKV("mode", unsigned(mode & ~S_IFMT));
        attributes.SetUIntKV("dev", unsigned(device));
        AddMakingTimes(context, attributes);
        AddOwner(caller, attributes);
        return StoreNewEntryAttributes(context, path, attributes, "mknod(%s) failed to SetFileAttributes", path,
                                       nullptr);
    });
}

int FuseMkdir(const char* path, mode_t) {
    return FuseGuarded("mkdir", path, [&] {
        FuseTrace("%03d|---|MKDIR|---|%s", path);
        const FuseCaller caller = CurrentFuseCaller();
        _FuseMount* context = caller.mount;
        const FuseAttempt attempt =
            RunWithRetries(context->retryCount, {xOperationAborted}, [&] { context->disk->CreateDirectory(path, 0); });
        if (!attempt.ok) {
            if (attempt.stopped) return -EIO;
            return FuseReportFailure(attempt, "mkdir(%s) failed to CreateDirectory", path);
        }
        CStr attributes;
        AddMakingTimes(context, attributes);
        AddOwner(caller, attributes);
        return StoreNewEntryAttributes(context, path, attributes, "mkdir(%s) failed to SetFileAttributes", path,
                                       nullptr);
    });
}

int FuseUnlink(const char* path) {
    return FuseGuarded("unlink", path, [&] {
        FuseTrace("%03d|---|UNLINK|---|%s", path);
        return DeleteEntry(CurrentFuseCaller().mount, path);
    });
}

int FuseRmdir(const char* path) {
    return FuseGuarded("rmdir", path, [&] {
        FuseTrace("%03d|---|RMDIR|---|%s", path);
        _FuseMount* context = CurrentFuseCaller().mount;
        bool empty = false;
        if (const int result = CheckDirectoryEmpty(context, path, "rmdir", &empty)) return result;
        // Files made inside and not yet uploaded are there for the programs that made them.
        if (!empty || HasOpenFilesBelow(context, path)) return -ENOTEMPTY;
        return DeleteEntry(context, path);
    });
}

int FuseSymlink(const char* target, const char* linkPath) {
    return FuseGuarded("symlink", linkPath, [&] {
        FuseTrace("%03d|---|SYMLINK|---|%s|%s", target, linkPath);
        const FuseCaller caller = CurrentFuseCaller();
        _FuseMount* context = caller.mount;
        const size_t length = strlen(target);
        const FuseAttempt attempt = RunWithRetries(context->retryCount, {xOperationAborted}, [&] {
            LinkSource source{target, length};
            context->disk->WriteFile(linkPath, int64_t(length), GetLinkString, &source, false, false, nullptr, nullptr,
                                     nullptr, 0, nullptr);
        });
        if (!attempt.ok) {
            if (attempt.stopped) return -EIO;
            return FuseReportFailure(attempt, "symlink(%s,%s) failed to WriteFile", target, linkPath);
        }
        CStr attributes;
        attributes.SetIntKV("type", int(kSymlinkType));
        AddMakingTimes(context, attributes);
        AddOwner(caller, attributes);
        return StoreNewEntryAttributes(context, linkPath, attributes, "symlink(%s,%s) failed to SetFileAttributes",
                                       target, linkPath);
    });
}

int FuseRename(const char* from, const char* to) {
    return FuseGuarded("rename", from, [&] {
        FuseTrace("%03d|---|RENAME|---|%s|%s", from, to);
        _FuseMount* context = CurrentFuseCaller().mount;

        // A non-empty directory is never replaced (the disk would merge the trees).
        std::unique_ptr<DirectoryEntry> existing;
        FuseAttempt attempt = RunWithRetries(context->retryCount, {xOperationAborted},
                                             [&] { existing.reset(context->disk->GetDirectoryEntry(to)); });
        if (!attempt.ok) {
            if (attempt.stopped) return -EIO;
            return FuseReportFailure(attempt, "rename(%s,%s) failed to GetDirectoryEntry", from, to);
        }
        if (existing && existing->isDirectory) {
            bool empty = false;
            if (const int result = CheckDirectoryEmpty(context, to, "rename", &empty)) return result;
            if (!empty || HasOpenFilesBelow(context, to)) return -ENOTEMPTY;
        }

        {
            // Open records of both names wait, so an upload cannot push to a name the move just retired.
            const HeldOpenFiles held = LockOpenFilesAt(context, from, to);
            attempt = RunWithRetries(context->retryCount, {xOperationAborted, xFileNotFound},
                                     [&] { context->disk->CopyMovePath(from, to, true, true, false, 0); });
            if (attempt.ok || (attempt.code == xFileNotFound && attempt.stopped)) {
                // A name that so far is only an open copy moves with its records.
                const bool movedOpenFile = RenameOpenFile(context, from, to);
                return attempt.ok || movedOpenFile ? 0 : -ENOENT;
            }
        }
        if (attempt.stopped) return -EIO;
        return FuseReportFailure(attempt, "rename(%s,%s) failed to CopyMovePath", from, to);
    });
}
