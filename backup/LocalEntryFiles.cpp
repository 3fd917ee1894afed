/*
 * Opens local entries for backup and restore without following a final link, and reports failures
 * as an empty descriptor with errno set. Reading and writing check the opened descriptor with
 * Fstat, not the path. For a restore target, the parent folder is reached one component at a time
 * from the root, each opened relative to the one before.
 */
#include "backup/LocalEntryFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/FileSystemCalls.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorPortDirs.h"

UniqueFd OpenEntryForRead(const char* path, struct stat& st) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting. The caller learns the
    // entry's type from st, which is filled whenever a descriptor is returned.
    UniqueFd fd(calls.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0));
    if (fd && calls.Fstat(fd.Get(), &st) != 0) {
        const int saved = errno;
        fd.Reset();
        errno = saved;
    }
    return fd;
}

bool ClearLinkOrSpecial(const char* path) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    struct stat st;
    // A missing entry is already clear, and so is one that disappears before the Unlink below.
    // Regular files and folders are left in place.
    if (calls.Lstat(path, &st) != 0) return errno == ENOENT;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return true;
    return calls.Unlink(path) == 0 || errno == ENOENT;
}

UniqueFd CreateFileForWrite(const char* path) {
    if (!ClearLinkOrSpecial(path)) return UniqueFd();
    FileSystemCalls& calls = FileSystemCalls::Current();
    // An existing regular file is emptied, not replaced, so it keeps its inode and mode. A link
    // put here since the clearing makes the open fail, and a FIFO without a reader fails at once
    // instead of blocking.
    UniqueFd fd(calls.Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd) return fd;
    struct stat st;
    const bool statRead = calls.Fstat(fd.Get(), &st) == 0;
    if (statRead && S_ISREG(st.st_mode)) return fd;
    // Something other than a regular file was opened, which has no errno of its own, so EINVAL
    // stands for it.
    const int error = statRead ? EINVAL : errno;
    fd.Reset();
    errno = error;
    return fd;
}

void LogEntryFailure(const char* what, int error, const char* path) {
    if (kelvorDebugLevel > 2) ExternDebugPrint("%s (%d): %s File=%s", what, error, strerror(error), path);
}

namespace {

// The path's components, or false for a form that could name another file.
bool SplitFolderPath(const std::string& path, std::vector<std::string>& parts) {
    // For example /a/b gives a and b, while a/b, /a/, /a//b and /a/../b are refused.
    if (path.size() < 2 || path[0] != '/' || path.back() == '/' || path.find('\0') != std::string::npos) return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        parts.push_back(std::move(part));
        start = end + 1;
    }
    return true;
}

// One folder below an open one; a link is followed only when root or this
// process's user owns it.
UniqueFd OpenChildFolder(int parent, const char* name) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    UniqueFd child(calls.Openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0));
    // Only these two errors can mean a link in the way; others, such as ENOENT, go straight back
    // to the caller.
    if (child || (errno != ELOOP && errno != ENOTDIR)) return child;
    // Without O_DIRECTORY the link itself is opened, so its type and owner can be read.
    UniqueFd link(calls.Openat(parent, name, O_PATH | O_NOFOLLOW, 0));
    struct stat st {};
    if (!link || calls.Fstat(link.Get(), &st) != 0) return UniqueFd();
    if (!S_ISLNK(st.st_mode)) {
        errno = ENOTDIR;
        return UniqueFd();
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        errno = ELOOP;
        return UniqueFd();
    }
    return UniqueFd(calls.Openat(parent, name, O_PATH | O_DIRECTORY, 0));
}

}  // namespace

UniqueFd OpenFolderOfFile(const std::string& path, unsigned uid, unsigned gid, std::string& name) {
    std::vector<std::string> parts;
    if (!SplitFolderPath(path, parts)) {
        errno = EINVAL;
        return UniqueFd();
    }
    // This comes before the walk, which opens folders but creates none.
    if (!ForceDirectoryForFile(path.c_str(), nullptr, nullptr, uid, gid)) {
        if (errno == 0) errno = ENOENT;
        return UniqueFd();
    }
    UniqueFd folder(FileSystemCalls::Current().Openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY, 0));
    // The last component is left out: for /a/b/f the walk opens a and b, and name becomes f. For
    // /f the root itself is returned. Each parent stays open until its child has been opened.
    for (size_t i = 0; folder && i + 1 < parts.size(); ++i) folder = OpenChildFolder(folder.Get(), parts[i].c_str());
    if (folder) name = parts.back();
    return folder;
}
