#pragma once
// Object names of entries of the advanced format, found through the disk's
// own entries: a pointer object is named by its parent directory's marker, so
// naming an entry means looking its parent up first.
//
// The look-up is the disk core's GetDirectoryEntry (from the parent's cached
// or fetched listing), handed in by the disk; these functions keep no state.
//
// Thread safety: any thread, as far as the look-up allows.
// Failures: those of the look-up and of GetObjectName, passed on with this
// place added; 85 xParentDirectoryNotFound, 86 xMissingMarker, 19
// xFileNotFound, 14 xInvalidDirectory (a path that is neither empty nor
// begins with '/').

#include <functional>
#include <memory>

#include "foundation/CStr.h"

class AdvNameCipher;
class DirectoryEntry;

// The entry of a path, or null when nothing of that name exists; "" is the root.
using AdvEntryLookup = std::function<std::unique_ptr<DirectoryEntry>(const char* path)>;

// "" gives "ROOT" and true; otherwise the looked-up entry's marker and true,
// false when there is no entry; 86 "Missing marker for: %s" for an entry
// without one.
bool GetMarkerForPath(const char* path, CStr& marker, const AdvEntryLookup& lookup);

// The pointer object name of entry: "0.dir" for the root (empty path),
// otherwise GetObjectName of its last path component under its parent's
// marker. 86 "Missing marker for: %s" when entry has no marker, 85 "Missing
// parent directory for: %s" when the parent is not found.
CStr GetObjectNameFromEntry(const DirectoryEntry& entry, const AdvEntryLookup& lookup, const AdvNameCipher* cipher);

// The content object a read of path downloads (block 0 of its marker);
// marker (may be null) receives the marker. 19 "File not found: %s" when
// the path does not exist.
CStr GetObjectNameForReadFile(const char* path, const AdvEntryLookup& lookup, CStr* marker);

// The name a duplicate entry takes: "-" and marker before the last '.' of the
// last component, or appended when it has no '.': /a/b.txt -> /a/b-m.txt,
// /a.d/file -> /a.d/file-m, b.txt -> b-m.txt.
CStr DuplicateEntryPath(const char* path, const char* marker);
