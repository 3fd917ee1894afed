/*
 * Computes which live folder and which archive folder together describe a path, and merges their
 * listings as of a given time. The caller reads both folders from FoldersOf into lists and passes
 * these to Merge.
 */
#include "manager/SnapshotListing.h"

#include "diskcore/DirectoryList.h"
#include "foundation/KDException.h"
#include "foundation/KPathUtil.h"

namespace snapshotlisting {

Folders FoldersOf(const CStr& archivePath, const char* path) {
    CStr archive(archivePath);
    while (archive.GetLength() > 1 && archive[archive.GetLength() - 1] == '/')
        archive.TruncateAt(archive.GetLength() - 1);
    if (archive.IsEmpty()) KD_THROW_MSG(xAssertFailed, "archivePathLen > 0");
    Folders folders;
    if (PathContains(archive.GetString(), path, '/')) {
        folders.archived = path;
        // Cutting the archive's length off leaves the live path: archive "/arc/" is trimmed to
        // "/arc", so "/arc/docs" gives "/docs".
        folders.live = path + archive.GetLength();
        return folders;
    }
    folders.live = path;
    folders.archived = archive;
    if (*path != '\0' && *path != '/') folders.archived += "/";
    folders.archived += path;
    return folders;
}

void Merge(DirectoryList& live, DirectoryList& archived, int64_t time) {
    // Both lists are filtered before merging; otherwise a live entry newer than the requested time
    // could displace the archived version that existed then.
    live.Filter(time);
    archived.Filter(time);
    live.CopyFrom(archived);
    live.RemoveDuplicates();
}

}  // namespace snapshotlisting
