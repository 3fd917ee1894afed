// Where a restored or synced entry lands locally. Names come from bucket
// listings and the result is written as root, so every name below the
// folder's base is checked before it becomes part of a local path.
#include <cstring>

#include "configuration/BackupDirectoryConfig.h"
#include "diskcore/DirectoryEntry.h"
#include "foundation/KDException.h"
#include "foundation/KPathUtil.h"

namespace {

bool EndsWithSlash(const CStr& text) { return text.GetLength() > 0 && text.GetLastChar() == '/'; }

// Every name of `rest` ('/'-separated, one leading '/' allowed) is a real name.
bool NamesAreSafe(const char* rest) {
    if (*rest == '/') ++rest;
    if (*rest == '\0') return true;
    for (;;) {
        const char* slash = strchr(rest, '/');
        const size_t length = slash ? static_cast<size_t>(slash - rest) : strlen(rest);
        if (length == 0 || (length == 1 && rest[0] == '.') || (length == 2 && rest[0] == '.' && rest[1] == '.'))
            return false;
        if (!slash) return true;
        rest = slash + 1;
    }
}

}  // namespace

CStr DirectoryEntry::GetLocalPath(const BackupDirectoryConfig* directoryConfig) const {
    if (!directoryConfig) KD_THROW_MSG(xAssertFailed, "dirConfig != NULL");
    const CStr& basePath = directoryConfig->basePath.value;
    const CStr& directoryName = directoryConfig->directoryName.value;
    const char* localPath = path ? path : "";
    if (*localPath == '\0' || basePath.IsEmpty()) return directoryName;
    if (strncmp(localPath, basePath.GetString(), basePath.GetLength()) != 0)
        KD_THROW_MSG(xAssertFailed, "localPath.StartsWith(dirConfig->basePath.value)");

    unsigned remoteBasePathLength = basePath.GetLength();
    unsigned localBasePathLength = directoryName.GetLength();
    if (EndsWithSlash(basePath) && !EndsWithSlash(directoryName)) {
        --remoteBasePathLength;  // the path keeps its own '/'
        if (remoteBasePathLength == 0) KD_THROW_MSG(xAssertFailed, "remoteBasePathLength != 0");
    }
    if (EndsWithSlash(directoryName) && !EndsWithSlash(basePath)) {
        --localBasePathLength;
        if (localBasePathLength == 0) KD_THROW_MSG(xAssertFailed, "localBasePathLength != 0");
    }

    const char* rest = localPath + remoteBasePathLength;
    // "/docs" must not match "/docsX/...": the base has to end at a '/'.
    const bool atBoundary = *rest == '\0' || *rest == '/' || localPath[remoteBasePathLength - 1] == '/';
    if (!atBoundary || !NamesAreSafe(rest))
        KD_THROW(xInvalidPath, "Unsafe path below the backup folder: \"%s\"", localPath);

    CStr result;
    result.CoreAddChars(directoryName.GetString(), localBasePathLength);
    result += rest;

    CStr root(directoryName);
    while (root.GetLength() > 1 && EndsWithSlash(root)) root.RemoveRight(1);
    if (!PathContains(root, result) && !(root == "/" && result.StartsWith('/')))
        KD_THROW(xInvalidPath, "Path leaves the backup folder: \"%s\"", localPath);
    return result;
}
