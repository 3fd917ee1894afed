// Files of KXMLDoc: reading in pieces and atomic replacement on save.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/KXMLDoc.h"

namespace {

// Closes the descriptor when the scope ends.
class ScopedFd {
public:
    explicit ScopedFd(int descriptor) : fd(descriptor) {}
    ~ScopedFd() {
        if (fd >= 0) close(fd);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int Get() const { return fd; }
    int Release() {
        int f = fd;
        fd = -1;
        return f;
    }

private:
    int fd;  // owned descriptor, or -1
};

ssize_t ReadSome(int fd, char* buffer, size_t size) {
    ssize_t n;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

CStr DirectoryOf(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return CStr(".");
    if (slash == path) return CStr("/");
    CStr directory;
    directory.CoreAddChars(path, static_cast<unsigned>(slash - path));
    return directory;
}

// A temporary name beside the target that no other writer of this process uses.
CStr TemporaryNameFor(const char* path) {
    static std::atomic<unsigned> counter{0};
    return CStr::FormatStatic("%s.tmp.%d.%u", path, static_cast<int>(getpid()), counter++);
}

void SyncDirectory(const char* path) {
    ScopedFd dir(open(DirectoryOf(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0) fsync(dir.Get());
}

// Writes the file anew beside the target, flushes it and renames it over the
// target, so a crash leaves the old or the new text, never a mix.
bool ReplaceFile(const char* path, const CStr& text) {
    CStr temporary = TemporaryNameFor(path);
    ScopedFd fd(open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.Get() < 0) return false;
    struct stat existing;
    if (stat(path, &existing) == 0 && S_ISREG(existing.st_mode)) {
        fchmod(fd.Get(), existing.st_mode & 07777);
        if (fchown(fd.Get(), existing.st_uid, existing.st_gid) != 0) {
            // Not permitted for an ordinary user: the file keeps our ownership.
        }
    }
    bool ok = WriteAll(fd.Get(), text.GetString(), text.GetLength()) && fsync(fd.Get()) == 0;
    ok = close(fd.Release()) == 0 && ok;
    if (!ok || rename(temporary, path) != 0) {
        unlink(temporary);
        return false;
    }
    SyncDirectory(path);
    return true;
}

}  // namespace

bool KXMLDoc::LoadFromFile(const char* path) {
    if (!path) return false;
    ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) return false;
    StartParse(true);
    char buffer[FilePieceSize];
    while (true) {
        ssize_t n = ReadSome(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            Fail("read error");
            break;
        }
        if (n == 0 || !ContinueParse(buffer, static_cast<size_t>(n))) break;
    }
    return EndParse() == 1;
}

bool KXMLDoc::SaveToFile(const char* path) const {
    if (!path || !*path) return false;
    return ReplaceFile(path, Encode());
}
