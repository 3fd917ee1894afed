#pragma once
// A folder of an online disk as it was at a past time: the live folder and
// its folder in the version archive ("archivePath"), each reduced to what
// existed then, merged with one entry per name (an archived version counts
// under the name of the file it replaced; the newest entry wins).
//
// A path is inside the archive when it lies below the archive folder by
// whole path components: "/~VersionArchiveOld/x" is a live folder.
// Failures: 90 "archivePathLen > 0" for an empty archive folder.
// Thread safety: none; plain functions over the caller's lists.

#include <cstdint>

#include "foundation/CStr.h"

class DirectoryList;

namespace snapshotlisting {

struct Folders {
    CStr live;      // the folder itself
    CStr archived;  // its folder in the archive
};

// The two folders a listing of path reads (path not null). archivePath: the
// disk's setting; trailing '/' do not count.
Folders FoldersOf(const CStr& archivePath, const char* path);

// Keeps what existed at time in both lists, appends copies of the archived
// entries to live and removes the duplicates. archived is left filtered.
void Merge(DirectoryList& live, DirectoryList& archived, int64_t time);

}  // namespace snapshotlisting
