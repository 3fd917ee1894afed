/*
 * Answers questions about directories by listing them and, where a listing is not enough, by
 * trying to create a probe file. The online check tries the listing first, since a first entry
 * settles it without writing; the write probe follows, and then the same steps run on the parent.
 * The mount check works on the path text and looks for directories that exist.
 */
#include "foundation/DirectoryProbes.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/KDException.h"
#include "foundation/KFileFinder.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorPortDirs.h"
#include "foundation/KelvorPortFiles.h"
#include "foundation/KelvorPortWellKnownDirs.h"
#include "foundation/ProbeFile.h"

namespace {

constexpr auto kOnlineRetryDelay = std::chrono::milliseconds(250);
constexpr char kWriteProbePrefix[] = ".$$$is-writeable-test$$$.";
constexpr char kWriteProbeSuffix[] = ".tmp";
constexpr char kMountRoot[] = "/mnt/";
constexpr unsigned kMountRootLength = sizeof kMountRoot - 1;

// Reads nothing: opening a regular file is enough to wake a network volume. A
// link is not followed and a FIFO or device would not block (O_NONBLOCK).
void TouchEntry(int directoryFd, const char* name) {
    // The result of the open is not checked: the attempt is what counts, and the caller reports
    // the directory online either way.
    UniqueFd fd(::openat(directoryFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
}

// The parent to probe next, or empty when it is too short ("/mnt" is never probed).
CStr ParentToProbe(const char* path) {
    CStr parent = GetParentDirectory2(path, '/');
    // The search starts behind the leading slash, so "/mnt" has no match and ends the climb, while
    // "/x/y" has its slash at offset 2 and is probed.
    if (parent.GetLength() <= 2 || parent.Find('/', 2) < 0) return CStr();
    return parent;
}

}  // namespace

bool HasSubFolders(const char* path) {
    KFileFinder finder;
    for (KFoundFile* entry = finder.FindFirst(path, "*", true, false, false); entry; entry = finder.FindNext())
        if (entry->IsDirectory()) return true;
    return false;
}

bool IsDirectoryEmpty(const char* path) {
    KFileFinder finder;
    return finder.FindFirst(path, "*", true, true, false) == nullptr;
}

bool IsDirectoryWriteableUTF8(const char* path) {
    return ScopedProbeFile(path, kWriteProbePrefix, kWriteProbeSuffix).Made();
}

bool FileExistsInApplicationDirectoryUTF8(const char* name) {
    if (!name) return false;
    return FileExistsUTF8(GetApplicationDirectoryUTF8() + name);
}

bool ProbeDirectoryOnline(const char* path, bool checkParents) {
    if (!path) KD_THROW_MSG(xAssertFailed, "0 != backupDir");
    {
        // The inner block ends the finder's lifetime before the write probe and the recursion, so
        // finders do not pile up while climbing.
        KFileFinder finder;
        if (KFoundFile* entry = finder.FindFirst(path, "*", true, true, false)) {
            if (!entry->IsDirectory()) TouchEntry(finder.DirectoryFd(), entry->fileName);
            return true;
        }
    }
    if (IsDirectoryWriteableUTF8(path)) return true;
    if (!checkParents) return false;
    const CStr parent = ParentToProbe(path);
    // The recursion ends when ParentToProbe returns an empty string.
    return parent.NotEmpty() && ProbeDirectoryOnline(parent, true);
}

bool IsDirectoryOnline(const char* path, bool checkParents) {
    if (ProbeDirectoryOnline(path, checkParents)) return true;
    // The wait blocks the calling thread, and only after a failed first probe.
    std::this_thread::sleep_for(kOnlineRetryDelay);
    return ProbeDirectoryOnline(path, checkParents);
}

bool EnumerateMountedVolumes(KelvorArray<CStr, KNullMutex>& volumes) {
    volumes.Clear(true);
    return true;
}

bool IsParentVolumeMounted(CStr path) {
    if (path.StartsWith(kMountRoot)) {
        // For "/mnt/vol/a" the search from offset 5 finds the slash at 8, and cutting there leaves
        // "/mnt/vol". Without a further slash the path is tested as it is.
        const int end = path.Find('/', kMountRootLength);
        if (end >= 0) path.TruncateAt(static_cast<unsigned>(end));
        return DirectoryExistsUTF8(path) && !IsDirectoryEmpty(path);
    }
    // A lone "/" becomes empty here, so the loop is skipped and the answer is false.
    if (path.EndsWith('/')) path.RemoveRight(1);
    while (path.NotEmpty()) {
        if (DirectoryExistsUTF8(path)) return true;
        path = GetParentDirectory2(path, '/');
    }
    return false;
}
