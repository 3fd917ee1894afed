/*
 * Turns a settings-file name into a full path by trying an absolute name, then the start
 * directory, then the system data directory. Each result passes through CopyResolved, so no path
 * is cut to fit the buffer.
 */
#include "configuration/KDConfiguration.h"

#include <cstring>

#include "configuration/ConfigurationDirectories.h"
#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "foundation/KPathUtil.h"
#include "foundation/KelvorPortFiles.h"

namespace {

void CopyResolved(char* out, const CStr& path) {
    // The length leaves out the terminating zero: 1023 bytes fit in the 1024-byte buffer, 1024 do
    // not.
    if (path.GetLength() >= KDConfiguration::kPathBufferSize) {
        KD_THROW(xInvalidPath, "Settings file path is longer than %d bytes", 1023);
    }
    std::memcpy(out, path.GetString(), path.GetLength() + 1);
}

bool ClimbsOut(const char* name) {
    // The added slashes let one search find ".." at either end: "a/.." becomes "/a/../" and
    // matches, while "..a" becomes "/..a/" and does not.
    CStr path = CStr("/") + name + "/";
    return path.Contains("/../");
}

}  // namespace

void KDConfiguration::GetConfigurationFilePath(char* out, const char* name, bool& foundInApplicationDirectory) {
    foundInApplicationDirectory = false;
    if (name == nullptr) KD_THROW_MSG(xAssertFailed, "name != NULL");
    if (IsAbsolutePath(name)) {
        CopyResolved(out, CStr(name));
        return;
    }
    ConfigurationDirectories& directories = ConfigurationDirectories::Current();
    if (directories.RunningAsRoot()) {
        // Root never takes its settings from the start directory: a file planted
        // there must not replace the configuration that root's scripts run with.
        if (ClimbsOut(name)) KD_THROW(xInvalidPath, "Settings file name leaves the data directory: %s", name);
    } else {
        CStr local = directories.ApplicationDirectory() + name;
        // A start directory path that is too long counts as not found, so the search goes on
        // instead of throwing.
        if (local.GetLength() < kPathBufferSize && FileExistsUTF8(local)) {
            CopyResolved(out, local);
            foundInApplicationDirectory = true;
            return;
        }
    }
    CopyResolved(out, directories.SystemDataDirectory() + name);
}

CStr KDConfiguration::ResolveConfigurationFilePath(const char* name) {
    char path[kPathBufferSize];
    bool found = false;
    GetConfigurationFilePath(path, name, found);
    return CStr(path);
}
