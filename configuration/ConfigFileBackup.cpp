/*
 * Copies a configuration file to the first unused numbered name beside it, and throws when no copy
 * can be made.
 */
#include <climits>

#include "configuration/KDConfiguration.h"
#include "configuration/KelvorConfigFile.h"
#include "foundation/AtomicFile.h"
#include "foundation/FileReadWrite.h"
#include "foundation/KDException.h"
#include "foundation/KelvorPortFiles.h"

namespace {

CStr FirstFreeBackupName(const CStr& path) {
    for (int n = 0; n < INT_MAX; ++n) {
        CStr candidate = path + CStr::FormatStatic("-backup-%d", n);
        // With "-backup-0" and "-backup-1" present the result ends in "-backup-2"; a gap left by a
        // deleted backup is filled first.
        if (!FileExistsUTF8(candidate)) return candidate;
    }
    KD_THROW_MSG(xConfigBackupFailed, "Unable to backup configuration file");
}

}  // namespace

void KelvorConfigFile::BackupConfigFile(const char* name) {
    CStr path = KDConfiguration::ResolveConfigurationFilePath(name);
    CStr candidate = FirstFreeBackupName(path);
    // Having no configuration file yet is not an error; there is just nothing to copy.
    if (!FileExistsUTF8(path)) return;
    CStr content;
    bool openFailed = false;
    if (!ReadWholeFile(path, content, openFailed) ||
        !AtomicFile::Replace(candidate, content, content.GetLength()).Succeeded()) {
        KD_THROW_MSG(xConfigBackupFailed, "Unable to backup configuration file");
    }
}
