/*
 * Works out object names for entries by first finding the markers they are built from, through a
 * look-up handed in by the caller. One shared helper turns a path into a marker and answers the
 * root itself without a look-up; pointer names use it for the parent, reads for the path itself.
 * Paths for duplicates are made by text work alone.
 */
#include "diskformats/AdvEntryNames.h"

#include <cstring>

#include "diskcore/ArchiveNames.h"
#include "diskcore/DirectoryEntry.h"
#include "diskformats/AdvMarker.h"
#include "diskformats/AdvObjectName.h"
#include "foundation/KDException.h"

bool GetMarkerForPath(const char* path, CStr& marker, const AdvEntryLookup& lookup) {
    if (path == nullptr || path[0] == 0) {
        marker = kRootMarker;
        return true;
    }
    const std::unique_ptr<DirectoryEntry> entry = lookup(path);
    if (!entry) return false;
    if (entry->marker == nullptr) KD_THROW(xMissingMarker, "Missing marker for: %s", path);
    marker = entry->marker;
    return true;
}

CStr GetObjectNameFromEntry(const DirectoryEntry& entry, const AdvEntryLookup& lookup, const AdvNameCipher* cipher) {
    try {
        const char* path = entry.path != nullptr ? entry.path : "";
        if (path[0] == 0) return CStr(kRootPointerName);
        if (entry.marker == nullptr) KD_THROW(xMissingMarker, "Missing marker for: %s", path);
        const CStr parent = GetBucketParentDirectory(path, true);
        CStr parentMarker;
        if (!GetMarkerForPath(parent, parentMarker, lookup))
            KD_THROW(xParentDirectoryNotFound, "Missing parent directory for: %s", path);
        return GetObjectName(entry.GetFileNameFromPath(), entry.marker, parentMarker, entry.isDirectory, entry.size,
                             entry.blockSize, entry.attributes, cipher);
    } catch (const KDException& e) {
        KD_RETHROW(e);
    }
}

CStr GetObjectNameForReadFile(const char* path, const AdvEntryLookup& lookup, CStr* marker) {
    CStr found;
    if (!GetMarkerForPath(path, found, lookup)) KD_THROW(xFileNotFound, "File not found: %s", path);
    CStr name = GetObjectNameForFile(found, 0);
    // Set only after both steps above have succeeded, so the caller's marker is unchanged when the
    // path is missing.
    if (marker != nullptr) *marker = found;
    return name;
}

CStr DuplicateEntryPath(const char* path, const char* marker) {
    const char* dot = strrchr(path, '.');
    const char* slash = strrchr(path, '/');
    CStr renamed;
    // A '.' before the last '/' belongs to a directory name and must not split the path.
    if (dot == nullptr || (slash != nullptr && slash > dot)) {
        renamed = path;
        renamed += "-";
        renamed += marker;
        return renamed;
    }
    // With marker m, "/a/.profile" becomes "/a/-m.profile", as a leading '.' counts too.
    renamed.CoreAddChars(path, unsigned(dot - path));
    renamed += "-";
    renamed += marker;
    renamed += dot;
    return renamed;
}
