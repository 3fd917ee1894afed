/*
 * Replaces a file's content through a temporary sibling that is renamed over it. Replace runs the
 * helpers in order, each only while the earlier ones succeeded, and removes the temporary if
 * anything up to the rename fails. CommitTemporaryAt joins in later, for a file already written,
 * and leaves the temporary to its caller. The helpers signal failure through errno, which Failure
 * packs into a Result, so no other call may come between a failed call and Failure.
 */
#include "foundation/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "foundation/CStr.h"
#include "foundation/FileReadWrite.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KRandom.h"
#include "foundation/UniqueFd.h"

namespace {

// "/etc/app.conf" gives "/etc", "/app.conf" gives "/" and "app.conf" gives ".", so the result can
// always be opened as a directory and is never empty.
CStr DirectoryOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return CStr(".");
    if (slash == path) return CStr("/");
    CStr directory;
    directory.CoreAddChars(path, static_cast<unsigned>(slash - path));
    return directory;
}

// Reads errno at once, so it has to be called before any cleanup that could overwrite it.
AtomicFile::Result Failure(AtomicFile::Step step) {
    AtomicFile::Result result;
    result.failedStep = step;
    result.error = errno;
    return result;
}

// Creates the temporary file exclusively; tries a few random names.
UniqueFd CreateTemporary(const char* path, AtomicFile::Permissions permissions, CStr& tempPath) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    // The narrow mode applies from the creation on, so an owner-only file is at no moment readable
    // by others, even before SetPermissions.
    const mode_t mode = permissions == AtomicFile::kOwnerOnly ? 0600 : 0666;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[9];
        GetRandomHexString(suffix, 8);
        tempPath = CStr(path) + ".tmp-" + suffix;
        UniqueFd fd(calls.Open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
        // Only a name already taken is worth another try. Any other error, such as a missing
        // directory, goes back at once with errno intact.
        if (fd.Valid() || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

// Gives the open temporary file its permissions; false with errno set.
bool SetPermissions(int fd, const char* path, AtomicFile::Permissions permissions) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    // fchmod ignores the umask, so the mode is exactly 0600 even where the umask took bits away at
    // the creation.
    if (permissions == AtomicFile::kOwnerOnly) return calls.Fchmod(fd, 0600) == 0;
    struct stat existing {};
    if (calls.Stat(path, &existing) != 0) return errno == ENOENT;  // a new file: the umask rules
    if (!S_ISREG(existing.st_mode)) return true;                   // the rename will refuse it
    // The owner is changed before the mode because a change of owner can clear the set-user-ID and
    // set-group-ID bits.
    if (calls.Fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        // Not permitted for an ordinary user: the file keeps our ownership.
    }
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
    return calls.Fchmod(fd, existing.st_mode & 07777) == 0;
}

// Steps 2 and 3 on an open temporary file.
AtomicFile::Result FillAndClose(UniqueFd& file, const char* data, size_t size, AtomicFile::Durability durability) {
    if (!WriteAll(file.Get(), data, size)) return Failure(AtomicFile::kWrite);
    if (durability == AtomicFile::kDurable && FileSystemCalls::Current().Fsync(file.Get()) != 0)
        return Failure(AtomicFile::kSync);
    // Some file systems report a delayed write error only at close, so this result decides whether
    // the rename may happen.
    if (file.Close() != 0) return Failure(AtomicFile::kClose);
    return AtomicFile::Result();
}

// Syncs an open directory; file systems that cannot sync one do not fail.
AtomicFile::Result SyncOpenDirectory(const UniqueFd& directory) {
    if (!directory.Valid()) return Failure(AtomicFile::kSyncDirectory);
    // EINVAL and ENOTSUP mean that this file system cannot sync a directory, which counts as
    // success.
    if (FileSystemCalls::Current().Fsync(directory.Get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        return Failure(AtomicFile::kSyncDirectory);
    }
    return AtomicFile::Result();
}

AtomicFile::Result SyncDirectory(const char* path) {
    return SyncOpenDirectory(UniqueFd(FileSystemCalls::Current().Open(DirectoryOf(path), O_RDONLY | O_DIRECTORY, 0)));
}

}  // namespace

AtomicFile::Result AtomicFile::Replace(const char* path, const char* data, size_t size, Permissions permissions,
                                       Durability durability) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    CStr tempPath;
    UniqueFd file = CreateTemporary(path, permissions, tempPath);
    if (!file.Valid()) return Failure(kCreate);
    Result result;
    if (!SetPermissions(file.Get(), path, permissions)) result = Failure(kCreate);
    if (result.Succeeded()) result = FillAndClose(file, data, size, durability);
    // Reached only with a filled and closed temporary. Both names lie in the same directory, so
    // the rename does not cross file systems.
    if (result.Succeeded() && calls.Rename(tempPath, path) != 0) result = Failure(kRename);
    if (!result.Succeeded()) {
        // result already holds the errno of the failure, so these two calls may change it freely.
        file.Reset();
        calls.Unlink(tempPath);
        return result;
    }
    return durability == kDurable ? SyncDirectory(path) : Result();
}

AtomicFile::Result AtomicFile::CommitTemporaryAt(int folder, int temporaryFd, const char* temporary,
                                                 const char* target) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    UniqueFd opened;
    if (temporaryFd < 0) {
        opened.Reset(calls.Openat(folder, temporary, O_RDONLY | O_NOFOLLOW, 0));
        if (!opened.Valid()) return Failure(kSync);
        temporaryFd = opened.Get();
    }
    // fsync works on the file and not just on this descriptor's writes, so a read-only descriptor
    // opened here also covers what the caller wrote through another one.
    if (calls.Fsync(temporaryFd) != 0) return Failure(kSync);
    // Closes only a descriptor opened above; one passed in stays open and remains the caller's.
    opened.Reset();
    if (calls.Renameat(folder, temporary, folder, target) != 0) return Failure(kRename);
    return SyncFolderAt(folder);
}

AtomicFile::Result AtomicFile::SyncFolderAt(int folder) {
    // An O_PATH descriptor cannot be synced itself: the folder is opened anew through it.
    return SyncOpenDirectory(UniqueFd(FileSystemCalls::Current().Openat(folder, ".", O_RDONLY | O_DIRECTORY, 0)));
}

const char* AtomicFile::StepName(Step step) {
    switch (step) {
        case kCreate:
            return "create";
        case kWrite:
            return "write";
        case kSync:
            return "sync";
        case kClose:
            return "close";
        case kRename:
            return "rename";
        case kSyncDirectory:
            return "directory sync";
        default:
            return "none";
    }
}
