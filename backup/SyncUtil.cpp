/*
 * Decides by name alone which files and directories the sync passes over, and builds the names of
 * conflicted copies and resource-fork companions. It is string work on the constants of SyncNames
 * and touches no disk. The KFoundFile overloads ask the attribute overload first and then the name
 * overload, so either one can exclude an entry. A null name is never ignored.
 */
#include "backup/SyncUtil.h"

#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KFoundFile.h"

namespace {

// The length test comes first because text + n - m would point before the text when the suffix is
// longer.
bool EndsWith(const char* text, const char* suffix) {
    const size_t n = std::strlen(text), m = std::strlen(suffix);
    return n >= m && std::memcmp(text + n - m, suffix, m) == 0;
}

}  // namespace

CStr SyncUtil::PathToConflictedPath(const char* path, int n) {
    if (n < 1) KD_THROW_MSG(xAssertFailed, "copyCount > 0");
    const CStr whole(path ? path : "");
    const CStr marker = CStr::FormatStatic(SyncNames::ConflictMarker, n);
    const char* text = whole.GetString();
    const char* lastSlash = std::strrchr(text, '/');
    const char* lastDot = std::strrchr(text, '.');
    // A dot of a parent directory, or the dot that starts the whole path,
    // would put the marker outside the file's own name.
    if (!lastDot || (lastSlash && lastDot < lastSlash) || lastDot == text) {
        CStr out(whole);
        out += marker;
        return out;
    }
    CStr out;
    // Only the last dot counts: "/a/x.tar.gz" with n = 2 becomes "/a/x.tar - Conflict 2.gz".
    whole.GetLeft(unsigned(lastDot - text), out);
    out += marker;
    out += lastDot;
    return out;
}

bool SyncUtil::IsTempSyncFile(const char* path) {
    if (!path) return false;
    return EndsWith(path, SyncNames::SyncingSuffix) || EndsWith(path, SyncNames::RestoringSuffix) ||
           EndsWith(path, SyncNames::CaseTestSuffix);
}

bool SyncUtil::ShouldIgnoreFile(const char* name) {
    if (!name) return false;
    if (std::strstr(name, SyncNames::Database)) return true;
    // Each suffix below has its only dot in front, so comparing from the last dot tests the whole
    // ending; "a.tmp.txt" is kept.
    const char* dot = std::strrchr(name, '.');
    if (dot) {
        for (const char* ext :
             {".tmp", SyncNames::RestoringSuffix, SyncNames::SyncingSuffix, SyncNames::CaseTestSuffix})
            if (std::strcmp(dot, ext) == 0) return true;
    }
    // Looks at the first two characters, so name must come without its directory.
    return name[0] == '~' && name[1] == '$';
}

bool SyncUtil::ShouldIgnoreFile(const KFoundFile& file) {
    if (ShouldIgnoreFile(file.GetWindowsFileAttributes())) {
        if (kelvorDebugLevel.load() > 2)
            ExternDebugPrint("Sync: Ignoring temporary or system file \"%s\" by attributes: %#010x", file.fileName,
                             unsigned(file.GetUnixMode()));
        return true;
    }
    return ShouldIgnoreFile(file.fileName);
}

bool SyncUtil::ShouldIgnoreFile(unsigned /*attributes*/) { return false; }

bool SyncUtil::ShouldIgnoreDirectory(const char* name) {
    if (!name || name[0] != '.') return false;
    // Whole names are compared after the dot, so ".Trash-1000" is not ignored.
    for (const char* system : {"fseventsd", "Spotlight-V100", "dbfseventsd", "Trash", "Trashes", "vol"})
        if (std::strcmp(name + 1, system) == 0) return true;
    return false;
}

bool SyncUtil::ShouldIgnoreDirectory(const KFoundFile& directory) {
    return ShouldIgnoreDirectory(directory.GetWindowsFileAttributes()) || ShouldIgnoreDirectory(directory.fileName);
}

bool SyncUtil::ShouldIgnoreDirectory(unsigned /*attributes*/) { return false; }

CStr SyncUtil::PathToResourceForkPath(const char* path, char separator) {
    const CStr whole(path ? path : "");
    const int cut = whole.ReverseFind(separator);
    CStr out;
    if (cut >= 0) {
        whole.GetLeft(unsigned(cut), out);
        out += separator;
    }
    out += SyncNames::ResourceForkPrefix;
    // For "/a/b/file" cut is 4, so the name starts at offset 5; without a separator cut is -1 and
    // the whole text follows the prefix.
    out += whole.GetString() + (cut + 1);
    return out;
}
