/*
 * Supplies the path checks and the top-down directory creation that disks share, built on each
 * disk's own GetDirectoryEntry and CreateDirectory.
 */
#include "diskcore/KelvorDiskAPI.h"

#include <memory>

#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryEntry.h"
#include "foundation/KCharset.h"
#include "foundation/KDException.h"

bool KelvorDiskAPI::PathExists(const char* path) {
    if (!path || !*path) return true;
    if (*path != '/') KD_THROW(xInvalidFilename, "Path does not begin with '/': %s", path);
    return std::unique_ptr<DirectoryEntry>(GetDirectoryEntry(path)) != nullptr;
}

// For "/a/b/c" where only "/a" exists, the call recurses for "/a/b" first and then creates
// "/a/b/c".
void KelvorDiskAPI::CreateDirectoryRecursive(const char* path, int logId) {
    CStr target(path);
    // CheckCreateDirectoryRequest rejects a trailing '/', so it is cut before the path is split or
    // passed on.
    if (target.GetLength() > 0 && target.GetString()[target.GetLength() - 1] == '/')
        target.TruncateAt(target.GetLength() - 1);
    const CStr parent = GetBucketParentDirectory(target.GetString(), true);
    // An empty parent, or one equal to the target, ends the recursion.
    if (!parent.IsEmpty() && !(parent == target) && !PathExists(parent.GetString()))
        CreateDirectoryRecursive(parent.GetString(), logId);
    CreateDirectory(target.GetString(), logId);
}

bool KelvorDiskAPI::CheckCreateDirectoryRequest(const char* path) {
    if (!path || !*path) return false;
    if (!IsValidUTF8(path)) KD_THROW(xInvalidFilename, "Path contains invalid UTF8 characters: %s", path);
    const CStr p(path);
    // A lone "/" fails here too, since the root is written as the empty path.
    if (p.GetString()[p.GetLength() - 1] == '/')
        KD_THROW(xInvalidFilename, "Unable to create empty directory name: %s", path);
    const std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (!entry) return true;
    if (entry->isDirectory) return false;
    KD_THROW(xFileExists, "File already exists with same name: %s", path);
}
