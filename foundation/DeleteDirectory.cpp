#include "foundation/DeleteDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "foundation/CStr.h"
#include "foundation/KFileFinder.h"
#include "foundation/KPathUtil.h"

namespace {

// Empties the directory `name` below parentFd (AT_FDCWD for the top).
void DeleteContents(int parentFd, const char* name, const CStr& path, int depth,
                    const KFileFinder::Ancestor* above) {
    KFileFinder finder;
    KFoundFile* entry = finder.FindFirstAt(parentFd, name, path, "*", true, false, false);
    if (!entry) return;
    struct stat st;
    if (::fstat(finder.DirectoryFd(), &st) != 0) return;
    const KFileFinder::Ancestor self{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), above};
    if (above && above->Contains(self.device, self.inode)) return;
    for (; entry; entry = finder.FindNext()) {
        const int fd = finder.DirectoryFd();
        if (!entry->IsDirectory()) {
            (void)::unlinkat(fd, entry->fileName, 0);
            continue;
        }
        if (entry->deviceID != self.device || depth + 1 > KFileFinder::kMaxDepth) continue;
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
