// Attributes of entries: stat records, attribute changes, file-system statistics.
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "diskformats/KelvorDiskNorm.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KelvorHashFunctions.h"
#include "localaccess/FuseCaller.h"
#include "localaccess/FuseHandlers.h"
#include "localaccess/FuseMount.h"
#include "localaccess/FuseOpenFiles.h"
#include "localaccess/FuseRetry.h"
#include "localaccess/KelvorFuse.h"

namespace {

// These names hold signed 64-bit seconds; ApplyAttributeItems stores the other items as unsigned
// int.
bool IsTimeAttribute(const char* name) { return strcmp(name, "atime") == 0 || strcmp(name, "mtime") == 0; }

// Owner or root may change a mode when the kernel checks permissions.
int CheckChmodAllowed(const FuseCaller& caller, const char* path) {
    // Without allowOther no ownership check is made. Otherwise the owner is looked up from the
    // stored attributes, and a failed lookup returns its own error, such as -ENOENT, in place of
    // -EPERM.
    if (!caller.mount->allowOther || caller.uid == 0) return 0;
    struct stat st {};
    const int result = GetRemoteAttributes(path, &st, "CHMOD-GETATTR");
    if (result != 0) return result;
    return st.st_uid == caller.uid ? 0 : -EPERM;
}

}  // namespace

// The disk addresses its root by the empty string, while FUSE calls it "/"; other paths pass
// unchanged.
const char* FuseDiskPath(const char* path) { return path && strcmp(path, "/") == 0 ? "" : path; }

void DirectoryEntryToStat(struct stat* st, const DirectoryEntry* entry) {
    memset(st, 0, sizeof(*st));
    const unsigned mask = unsigned(kd::fuse::GetUmask());
    // Used when no mode is stored: with a umask of 022 directories show 0755 and files 0644. A
    // stored mode is taken as it is, without the mask.
    const unsigned defaultMode = (entry->isDirectory ? 0777u : 0666u) & ~mask;
    st->st_mode = mode_t(entry->GetUIntAttribute("mode", defaultMode));
    // The directory flag decides first, and a stored type is consulted only for other entries.
    // That type is already in the form of st_mode bits and is simply combined; 0 means a regular
    // file.
    if (entry->isDirectory) {
        st->st_mode |= S_IFDIR;
    } else {
        const unsigned type = entry->GetUIntAttribute("type", 0);
        st->st_mode |= type != 0 ? mode_t(type) : S_IFREG;
    }
    st->st_nlink = 1;
    // Entries without a stored owner appear to belong to the user and group this process runs as.
    st->st_uid = uid_t(entry->GetUIntAttribute("uid", unsigned(getuid())));
    st->st_gid = gid_t(entry->GetUIntAttribute("gid", unsigned(getgid())));
    st->st_rdev = dev_t(entry->GetUIntAttribute("dev", 0));
    st->st_size = off_t(entry->size);
    st->st_blksize = 1024;
    // st_blocks counts units of 512 bytes whatever st_blksize says, rounded up: 0 bytes give 0,
    // 512 give 1 and 513 give 2.
    st->st_blocks = blkcnt_t((entry->size + 511) / 512);
    st->st_atime = time_t(entry->GetInt64Attribute("atime", entry->modifiedTime));
    st->st_mtime = time_t(entry->GetInt64Attribute("mtime", entry->modifiedTime));
    // No separate change time is read, so the modification time stands in for it.
    st->st_ctime = st->st_mtime;
}

int GetRemoteAttributes(const char* path, struct stat* st, const char* operationName) {
    FuseTrace("%03d|---|%s|---|%s", operationName, path);
    _FuseMount* context = CurrentFuseCaller().mount;
    const char* diskPath = FuseDiskPath(path);
    std::unique_ptr<DirectoryEntry> entry;
    const FuseAttempt attempt = RunWithRetries(context->retryCount, {xOperationAborted},
                                               [&] { entry.reset(context->disk->GetDirectoryEntry(diskPath)); });
    if (!attempt.ok) {
        // A stopped attempt returns a plain -EIO without passing through FuseReportFailure.
        if (attempt.stopped) return -EIO;
        return FuseReportFailure(attempt, "%s(%s) failed to GetDirectoryEntry", operationName, path);
    }
    // The lookup itself worked but gave no entry: the path does not exist, which is not treated as
    // a failure.
    if (!entry) return -ENOENT;
    DirectoryEntryToStat(st, entry.get());
    return 0;
}

namespace {

void ApplyAttributeItems(CStr& attributes, const FuseAttributeItem* items, int count) {
    for (int i = 0; i < count; ++i) {
        if (IsTimeAttribute(items[i].name))
            attributes.SetInt64KV(items[i].name, items[i].value);
        else
            attributes.SetUIntKV(items[i].name, unsigned(items[i].value));
    }
}

}  // namespace

int SetRemoteAttributes(const char* path, const char* operationName, const FuseAttributeItem* items, int count) {
    if (count == 0) return 0;
    _FuseMount* context = CurrentFuseCaller().mount;
    const char* diskPath = FuseDiskPath(path);
    // The change reads the attributes, edits them and writes them all back, so two at once on one
    // path could undo each other. The hash sends a path to the same one of 64 locks each time;
    // different paths that share a lock merely wait for each other.
    std::lock_guard serialised(context->attributeLocks[StringHash(diskPath, 64)]);
    std::unique_ptr<DirectoryEntry> entry;
    FuseAttempt attempt =
        RunWithRetries(context->retryCount, {}, [&] { entry.reset(context->disk->GetDirectoryEntry(diskPath)); });
    if (!attempt.ok) return FuseReportFailure(attempt, "%s(%s) failed to GetDirectoryEntry", operationName, path);
    if (!entry) return -ENOENT;
    // The items go on top of the attributes just read, so those not named in the call survive the
    // write.
    ApplyAttributeItems(entry->attributes, items, count);
    attempt = RunWithRetries(context->retryCount, {},
                             [&] { context->disk->SetFileAttributes(diskPath, entry->attributes, 0); });
    if (!attempt.ok) return FuseReportFailure(attempt, "%s(%s) failed to SetFileAttributes", operationName, path);
    return 0;
}

// Builds the set SetRemoteAttributes would write, but stores nothing and takes no attribute lock.
// When the lookup fails, it returns false and leaves the caller's attributes untouched.
bool MergedRemoteAttributes(const char* path, const FuseAttributeItem* items, int count, CStr& attributes) {
    _FuseMount* context = CurrentFuseCaller().mount;
    const char* diskPath = FuseDiskPath(path);
    std::unique_ptr<DirectoryEntry> entry;
    const FuseAttempt attempt =
        RunWithRetries(context->retryCount, {}, [&] { entry.reset(context->disk->GetDirectoryEntry(diskPath)); });
    if (!attempt.ok) return false;
    // A file not stored yet has no attributes of its own: only the items.
    attributes.Empty();
    if (entry) attributes = entry->attributes;
    ApplyAttributeItems(attributes, items, count);
    return true;
}

int FuseChmod(const char* path, mode_t mode) {
    return FuseGuarded("chmod", path, [&] {
        FuseTrace("%03d|---|CHMOD|---|%s|%o", path, unsigned(mode));
        const FuseCaller caller = CurrentFuseCaller();
        if (const int refused = CheckChmodAllowed(caller, path)) return refused;
        // If the path has an open local file, the mode is set on its handle and the disk entry is
        // not written here. The number marks what changed: 2 is the mode, while 1 stands for
        // times, 4 for the uid and 8 for the gid in the handlers below.
        if (const LockedFuseFile file = MarkChangedAttributes(caller.mount, path, 2)) {
            FuseTrace("%03d|---|CHMOD|---|%s|%o (setting on open local file)", path, unsigned(mode));
            return FileSystemCalls::Current().Fchmod(file->handle, mode) == 0 ? 0 : -errno;
        }
        const FuseAttributeItem item{"mode", int64_t(mode)};
        return SetRemoteAttributes(path, "chmod", &item, 1);
    });
}

int FuseChown(const char* path, uid_t uid, gid_t gid) {
    return FuseGuarded("chown", path, [&] {
        FuseTrace("%03d|---|CHOWN|---|%s|%d|%d", path, int(uid), int(gid));
        // As in chown(2), -1 means leave this id alone. A call that changes neither succeeds
        // before any permission check.
        const bool hasUid = uid != uid_t(-1);
        const bool hasGid = gid != gid_t(-1);
        if (!hasUid && !hasGid) return 0;
        const FuseCaller caller = CurrentFuseCaller();
        // On a mount open to other users only root may change ownership; being the owner is not
        // enough, unlike for chmod.
        if (caller.mount->allowOther && caller.uid != 0) return -EPERM;
        if (const LockedFuseFile file =
                MarkChangedAttributes(caller.mount, path, (hasUid ? 4 : 0) | (hasGid ? 8 : 0))) {
            FuseTrace("%03d|---|CHOWN|---|%s|%d|%d (setting on open local file)", path, int(uid), int(gid));
            // An id of -1 can be passed straight on because fchown gives it the same meaning.
            return FileSystemCalls::Current().Fchown(file->handle, uid, gid) == 0 ? 0 : -errno;
        }
        // On the remote path only the ids that were given become items, since a stored -1 would be
        // read back as a real id.
        FuseAttributeItem items[2];
        int count = 0;
        if (hasUid) items[count++] = {"uid", int64_t(uid)};
        if (hasGid) items[count++] = {"gid", int64_t(gid)};
        return SetRemoteAttributes(path, "chown", items, count);
    });
}

int FuseUtimens(const char* path, const struct timespec times[2]) {
    return FuseGuarded("utimens", path, [&] {
        FuseTrace("%03d|---|UTIMENS|---|%s", path);
        _FuseMount* context = CurrentFuseCaller().mount;
        if (const LockedFuseFile file = MarkChangedAttributes(context, path, 1)) {
            FuseTrace("%03d|---|UTIMENS|---|%s (setting on open local file %d)", path, file->handle);
            struct timeval tv[2];
            for (int i = 0; i < 2; ++i) {
                tv[i].tv_sec = times[i].tv_sec;
                // futimes works in microseconds, so the remainder is cut off: 1500999 ns become
                // 1500.
                tv[i].tv_usec = times[i].tv_nsec / 1000;
            }
            return futimes(file->handle, tv) == 0 ? 0 : -errno;
        }
        // Stored times are whole seconds, so the fraction kept on an open local file is dropped
        // here.
        const FuseAttributeItem items[2] = {{"atime", int64_t(times[0].tv_sec)}, {"mtime", int64_t(times[1].tv_sec)}};
        return SetRemoteAttributes(path, "utimens", items, 2);
    });
}

int FuseStatfs(const char* path, struct statvfs* result) {
    return FuseGuarded("statfs", path, [&] {
        FuseTrace("%03d|---|STATFS|---|%s", path);
        // The root file system supplies block size, name length and flags; the path is only
        // traced.
        if (statvfs("/", result) != 0) return -errno;
        // The counts are fixed, so free space equals total space and does not shrink with use. At
        // a fragment size of 4096 bytes they amount to 409.6 GB.
        result->f_blocks = result->f_bfree = result->f_bavail = 100000000;
        result->f_files = result->f_ffree = result->f_favail = 100000000;
        return 0;
    });
}
