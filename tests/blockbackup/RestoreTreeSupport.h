#pragma once
// Trees compared before a backup and after a restore: fixed recent times on
// every entry, so the backup's reads leave access times alone (relatime),
// and the manifest of what lies below a folder.

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "tests/backup/support/SnapshotManifest.h"

// Access time now - 100 and modification time now - 200 on every entry
// (links themselves included).
inline void SettleTimes(const std::string& root) {
    static time_t now;
    now = time(nullptr);
    nftw(
        root.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) {
            const struct timespec times[2] = {{now - 100, 0}, {now - 200, 0}};
            utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
            return 0;
        },
        16, FTW_PHYS | FTW_DEPTH);
}

// The manifest of the tree below root. The root itself is the backed-up
// folder, which is no entry of the backup; access times move as the
// manifest and the backup read the files.
inline std::string TreeManifest(const std::string& root) {
    ManifestOptions options;
    options.ctime = false;
    options.atime = false;
    options.subSecond = false;
    options.holes = false;
    const std::string text = BuildManifest(root, options);
    return text.compare(0, 2, ". ") == 0 ? text.substr(text.find('\n') + 1) : text;
}
