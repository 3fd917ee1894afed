#include "backup/LocalEntryFiles.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "foundation/KDebugLog.h"

UniqueFd OpenEntryForRead(const char* path, struct stat& st) {
    FileSystemCalls& calls = FileSystemCalls::Current();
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
    if (calls.Lstat(path, &st) != 0) return errno == ENOENT;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return true;
    return calls.Unlink(path) == 0 || errno == ENOENT;
}

UniqueFd CreateFileForWrite(const char* path) {
    if (!ClearLinkOrSpecial(path)) return UniqueFd();
    FileSystemCalls& calls = FileSystemCalls::Current();
    UniqueFd fd(calls.Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd) return fd;
    struct stat st;
    const bool statRead = calls.Fstat(fd.Get(), &st) == 0;
    if (statRead && S_ISREG(st.st_mode)) return fd;
    const int error = statRead ? EINVAL : errno;
    fd.Reset();
    errno = error;
    return fd;
}

void LogEntryFailure(const char* what, int error, const char* path) {
    if (kelvorDebugLevel > 2) ExternDebugPrint("%s (%d): %s File=%s", what, error, strerror(error), path);
}
