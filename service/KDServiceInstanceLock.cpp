/*
 * Takes an exclusive flock without waiting and keeps the descriptor in fd_, because closing it
 * gives the lock up.
 */
#include "service/KDServiceInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "foundation/KDebugLog.h"
#include "foundation/KelvorPortDirs.h"

bool KDServiceInstanceLock::Acquire(const char* path) {
    Release();
    ForceDirectoryForFile(path);
    UniqueFd fd(FileSystemCalls::Current().Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    if (!fd.Valid()) {
        if (kelvorDebugLevel > 1) ExternDebugPrint("Cannot open the instance lock %s (%d)", path, errno);
        return true;
    }
    int result;
    do {
        result = flock(fd.Get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    // EWOULDBLOCK means another holder. A different flock error answers true, but fd_ stays empty
    // and Held reports false.
    if (result != 0) return errno != EWOULDBLOCK;
    fd_ = std::move(fd);
    return true;
}

void KDServiceInstanceLock::Release() { fd_.Reset(); }
