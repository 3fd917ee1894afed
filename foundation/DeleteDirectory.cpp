#include "foundation/DeleteDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "foundation/CStr.h"
#include "foundation/KFileFinder.h"
#include "foundation/KPathUtil.h"

namespace {

// Where a directory lives: its device and inode, and the mount it belongs to.
struct Place {
    KFileFinder::Ancestor ancestor;  // device and inode, linked to the levels above
    uint64_t mount;                  // mount id, or 0 where the kernel does not tell
    bool known;                      // the directory could be examined
};

Place Examine(int fd, const KFileFinder::Ancestor* above) {
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) != 0) return Place{{0, 0, above}, 0, false};
    const int64_t device = static_cast<int64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    const uint64_t mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    return Place{{device, static_cast<int64_t>(sx.stx_ino), above}, mount, true};
}

// A directory on another mount or device (a mount point, a bind mount) or one of
// its own ancestors is left alone.
bool MayEnter(const Place& child, const Place* parent) {
    if (!child.known) return false;
    if (!parent) return true;
    if (parent->ancestor.Contains(child.ancestor.device, child.ancestor.inode)) return false;
    return child.ancestor.device == parent->ancestor.device && child.mount == parent->mount;
}

// Empties the directory `name` below parentFd (AT_FDCWD for the top).
void DeleteContents(int parentFd, const char* name, const CStr& path, int depth, const Place* parent) {
    KFileFinder finder;
    KFoundFile* entry = finder.FindFirstAt(parentFd, name, path, "*", true, false, false);
    if (!entry) return;
    const Place self = Examine(finder.DirectoryFd(), parent ? &parent->ancestor : nullptr);
    if (!MayEnter(self, parent)) return;
    for (; entry; entry = finder.FindNext()) {
        const int fd = finder.DirectoryFd();
        if (!entry->IsDirectory()) {
            (void)::unlinkat(fd, entry->fileName, 0);
            continue;
        }
        if (depth + 1 > KFileFinder::kMaxDepth) continue;
        const CStr childName(entry->fileName);
        DeleteContents(fd, childName, CombinePath(path, childName), depth + 1, &self);
        (void)::unlinkat(fd, childName, AT_REMOVEDIR);
    }
}

}  // namespace

int DeleteDirectory(const char* path) {
    if (!path || !*path) return 0;
    CStr top(path);
    while (top.GetLength() > 1 && top.EndsWith('/')) top.RemoveRight(1);
    DeleteContents(AT_FDCWD, top, top, 0, nullptr);
    return ::rmdir(top);
}
