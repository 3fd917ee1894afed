/*
 * Opens an archive file and hands out its descriptor only after checking that it is a regular file
 * and restoring blocking mode.
 */
#include "blockbackup/ArchiveFileOpener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/UniqueFd.h"

int ArchiveFileOpener::Open(const char* path, ArchiveMode::Type mode) {
    if (path == nullptr || mode == ArchiveMode::Closed) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK only for the open itself: a FIFO must not hang it.
    const int flags =
        (mode == ArchiveMode::Write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    UniqueFd fd(::open(path, flags, 0600));
    if (!fd) return -1;
    // Closing may touch errno: keep the cause.
    auto fail = [&fd](int error) {
        fd.Reset();
        errno = error;
        return -1;
    };
    struct stat info {};
    // The check asks the open descriptor, not the path, so the file examined is the one that will
    // be used.
    if (::fstat(fd.Get(), &info) != 0) return fail(errno);
    if (!S_ISREG(info.st_mode)) return fail(EINVAL);
    const int status = ::fcntl(fd.Get(), F_GETFL);
    // Removes only O_NONBLOCK and keeps the other status flags.
    if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) return fail(errno);
    // From here the caller owns the descriptor and must close it.
    return fd.Release();
}

ArchiveFileOpener& ArchiveFileOpener::System() {
    static ArchiveFileOpener opener;
    return opener;
}
