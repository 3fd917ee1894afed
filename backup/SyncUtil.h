#pragma once
// SyncUtil: the names the sync writes (conflicted copies, resource-fork
// companions) and the names it never touches (its own database, temporaries
// of downloads and probes, system folders of other platforms). The local
// scan, the filtering of remote listings and the change monitors all ask
// here, so the same names are skipped on both sides.
//
// Thread safety: stateless. Failures: PathToConflictedPath refuses n < 1
// (code 90).

#include "foundation/CStr.h"

class KFoundFile;

namespace SyncNames {
constexpr const char* Database = ".sync.db";
constexpr const char* RestoringSuffix = ".$$$restoring$$$";
constexpr const char* SyncingSuffix = ".$$$syncing$$$";
constexpr const char* CaseTestSuffix = ".$$$cs-test$$$";
constexpr const char* ConflictMarker = " - Conflict %d";
constexpr const char* ResourceForkPrefix = "._";
}  // namespace SyncNames

class SyncUtil {
public:
    // Conflicted name number n (n >= 1): the marker goes before the last '.'
    // of the last component ("report - Conflict 1.txt"), or at the end when
    // that component has none (or only the dot that starts the whole path).
    static CStr PathToConflictedPath(const char* path, int n);
    // The path ends with one of the temporary suffixes.
    static bool IsTempSyncFile(const char* path);

    // The database and its companions, temporaries, and "~$" office locks.
    static bool ShouldIgnoreFile(const char* name);
    static bool ShouldIgnoreFile(const KFoundFile& file);
    // Windows attribute bits: this platform reports none, so always false.
    static bool ShouldIgnoreFile(unsigned attributes);

    // Exactly ".fseventsd", ".Spotlight-V100", ".dbfseventsd", ".Trash",
    // ".Trashes" or ".vol" (letter case counts).
    static bool ShouldIgnoreDirectory(const char* name);
    static bool ShouldIgnoreDirectory(const KFoundFile& directory);
    static bool ShouldIgnoreDirectory(unsigned attributes);

    // "/a/b/file" with '/' gives "/a/b/._file"; a bare name gets the prefix alone.
    static CStr PathToResourceForkPath(const char* path, char separator);
};
