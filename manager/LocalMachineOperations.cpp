/*
 * Lists a folder through KFileFinder and creates single folders through the current
 * FileSystemCalls object, answering a null or empty path before the disk is touched.
 */
#include "manager/LocalMachineOperations.h"

#include <sys/stat.h>

#include "diskcore/DirectoryList.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KFileFinder.h"

namespace LocalMachine {

std::unique_ptr<DirectoryList> GetLocalDirectoryListing(const char* path, bool includeFiles) {
    auto list = std::make_unique<DirectoryList>();
    // An empty text would list the working directory, which the front end never means.
    if (!path || !*path) return list;
    KFileFinder finder;
    for (KFoundFile* entry = finder.FindFirst(path, "*", true, true, false); entry; entry = finder.FindNext()) {
        const bool isDirectory = entry->IsDirectory();
        if (!isDirectory && !includeFiles) continue;
        list->AddEntry(entry->fileName, isDirectory, entry->fileSize, entry->modifiedTime, 0, false);
    }
    return list;
}

bool CreateLocalDirectory(const char* path) {
    if (!path || !*path) return false;
    FileSystemCalls& fs = FileSystemCalls::Current();
    struct stat existing {};
    // Lstat does not follow links, so a symbolic link with a missing target still counts as
    // existing. If Lstat fails for any reason, Mkdir decides the result.
    if (fs.Lstat(path, &existing) == 0) return false;
    return fs.Mkdir(path, 0777) == 0;
}

void ThrowNotSupported() { KD_THROW_MSG(xNotSupported, ""); }

}  // namespace LocalMachine
