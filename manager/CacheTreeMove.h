#pragma once
// CacheTreeMove: moves the cache tree of the online disks to a new folder.
// The tree holds the write-behind queue's rows and bodies, the only copy of
// changes not yet uploaded, so no source file goes before its copy is
// durable at the target:
//  1. the source is listed: files, and sub-folders whose names do not begin
//     with '.' (those stay; files whose names begin with '.' move). Symbolic
//     links and special files stay.
//  2. every folder is made at the target; every file is placed there under a
//     temporary name, as a hard link when both folders are on one file system
//     or else as a copy, then renamed over its name (a same-named file at the
//     target is replaced).
//  3. copies: the target's file system is flushed once (syncfs; a flush per
//     file costs several times as much); then every target folder is fsynced.
//  4. only then are the source files unlinked (the emptied folders stay) and
//     the source folders fsynced.
// A failure in steps 1 to 3 (a source folder that cannot be listed among
// them) removes what was placed and throws: the source is untouched and
// stays the one in use. A failure in step 4 leaves a second
// copy in the source and is only reported.
//
// Every file call goes through the file seam (FileSystemCalls). The caller
// makes sure nothing writes into either tree during the move.
// Thread safety: no shared state.

#include "foundation/CStr.h"

namespace CacheTreeMove {

// True when a and b (folders ending with '/') name the same folder or one
// lies inside the other; the longest existing part of each is resolved
// through its symbolic links first.
bool Overlaps(const CStr& a, const CStr& b);

// True when the folder does not exist or holds no entry; false when it
// cannot be looked at or listed.
bool IsEmptyOrMissing(const CStr& folder);

// True when the existing part of path passes through a symbolic link (its
// resolved form differs from its text).
bool PassesThroughLink(const CStr& path);

// Moves the tree (both end with '/'). Nothing when they are the same text.
// Throws KDException: 87 "xInvalidPath" when the folders overlap or a name
// does not end with '/'; 32 when a target folder cannot be made; 15 when a
// source folder cannot be listed; 15, 16, 20 or 48 when a file cannot be
// placed (its errno in the text).
void Move(const CStr& from, const CStr& to);

}  // namespace CacheTreeMove
