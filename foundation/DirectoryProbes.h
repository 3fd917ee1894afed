#pragma once
// Directory probes built on the directory listing: content, writeability,
// whether a folder (or the volume under it) is online and mounted.
//
// No probe opens anything that can block: FIFOs and devices are never opened,
// links are never followed when a file is touched, and the writeability probe
// creates its file exclusively under an unpredictable name without following
// links (see ProbeFile.h).
// Thread safety: no shared state.

#include "foundation/CStr.h"
#include "foundation/KFastMutex.h"
#include "foundation/KelvorArray.h"

// The directory lists at least one subdirectory (a link to one does not count).
bool HasSubFolders(const char* path);
// The directory lists no entry when directories and links are listed and special
// files are not; a directory that cannot be read counts as empty.
bool IsDirectoryEmpty(const char* path);
// A new file can be created in the directory (a probe file, removed at once).
bool IsDirectoryWriteableUTF8(const char* path);
// The application directory followed by name exists.
bool FileExistsInApplicationDirectoryUTF8(const char* name);
// One probe: the directory has a first entry (a regular file there is opened
// for reading and closed, to wake a sleeping network volume), or it is
// writeable; otherwise, with checkParents, the parent is probed when it is at
// least "/x/y" long. A null path raises xAssertFailed "0 != backupDir".
bool ProbeDirectoryOnline(const char* path, bool checkParents);
// The probe, and when it fails once more after 250 ms; the second answer is final.
bool IsDirectoryOnline(const char* path, bool checkParents);
// This platform keeps no volume list: empties the array and returns true.
bool EnumerateMountedVolumes(KelvorArray<CStr, KNullMutex>& volumes);
// Below "/mnt/": the volume directory "/mnt/<name>" exists and is not empty.
// Elsewhere: the path (without one trailing "/") or one of its ancestors below
// the root exists as a directory.
bool IsParentVolumeMounted(CStr path);
