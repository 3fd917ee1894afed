/*
 * Replaces a file by filling a temporary beside it, syncing and closing that, renaming it over the
 * target and syncing the directory. The first step to fail ends the run and is returned with its
 * errno; up to the rename the old file is untouched. ReadWholeFile is the reading side. System
 * calls go through FileSystemCalls::Current().
 */
#include "configuration/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "configuration/FileSystemCalls.h"
#include "foundation/KRandom.h"

namespace {

// Owns one descriptor; Close() reports the result, the destructor only cleans up.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) FileSystemCalls::Current().Close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Close() {
        int fd = fd_;
        // Cleared before the call, so the destructor does not close the same number again, even
        // when this close reports an error.
        fd_ = -1;
        return FileSystemCalls::Current().Close(fd);
    }

private:
    int fd_;  // -1 once closed or when the open failed
};

// The part before the last slash: "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
CStr DirectoryOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return CStr(".");
    if (slash == path) return CStr("/");
    CStr directory;
    CStr(path).GetLeft(static_cast<unsigned>(slash - path), directory);
    return directory;
}

bool WriteAll(int fd, const char* data, size_t size) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    while (size > 0) {
        ssize_t written = calls.Write(fd, data, size);
        // An interrupted write has stored nothing, so the same bytes are offered again.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write of zero bytes sets no errno, and Failure would otherwise report a leftover
            // value.
            if (written == 0) errno = ENOSPC;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Creates the temporary file exclusively; tries a few random names.
int CreateTemporary(const char* path, CStr& tempPath) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[9];
        GetRandomHexString(suffix, 8);
        // The name extends the target's own path, so both lie in one directory and the rename need
        // not cross file systems.
        tempPath = CStr(path) + ".tmp-" + suffix;
        int fd = calls.Open(tempPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
        // Only a name already taken is worth another try; any other error would meet the next name
        // too.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Reads errno, so it must be called straight after the failed call, before another one can change
// it.
AtomicFile::Result Failure(AtomicFile::Step step) {
    AtomicFile::Result result;
    result.failedStep = step;
    result.error = errno;
    return result;
}

AtomicFile::Result SyncDirectory(const char* path) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    Descriptor directory(calls.Open(DirectoryOf(path), O_RDONLY | O_DIRECTORY, 0));
    if (!directory.Valid()) return Failure(AtomicFile::kSyncDirectory);
    // EINVAL and ENOTSUP come from file systems that cannot sync a directory; they count as
    // success, since the rename has already been done.
    if (calls.Fsync(directory.Get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        return Failure(AtomicFile::kSyncDirectory);
    }
    return AtomicFile::Result();
}

// Steps 2 and 3 on an open temporary file.
AtomicFile::Result FillAndClose(Descriptor& file, const char* data, size_t size) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    // The mode given to open is reduced by the process's umask; this sets exactly 0600.
    if (calls.Fchmod(file.Get(), 0600) != 0) return Failure(AtomicFile::kCreate);
    if (!WriteAll(file.Get(), data, size)) return Failure(AtomicFile::kWrite);
    // Must come before the rename: otherwise a crash could leave the target's name on a file whose
    // content never reached the disk.
    if (calls.Fsync(file.Get()) != 0) return Failure(AtomicFile::kSync);
    if (file.Close() != 0) return Failure(AtomicFile::kClose);
    return AtomicFile::Result();
}

}  // namespace

AtomicFile::Result AtomicFile::Replace(const char* path, const char* data, size_t size) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    CStr tempPath;
    Descriptor file(CreateTemporary(path, tempPath));
    if (!file.Valid()) return Failure(kCreate);
    Result result = FillAndClose(file, data, size);
    if (result.Succeeded() && calls.Rename(tempPath, path) != 0) result = Failure(kRename);
    if (!result.Succeeded()) {
        int error = result.error;
        // Covers a failed fill and a failed rename alike, so no temporary is left behind by
        // either.
        calls.Unlink(tempPath);
        result.error = error;
        return result;
    }
    // A failure from here on does not undo the replacement: path already holds the new content,
    // though it may not yet survive a crash.
    return SyncDirectory(path);
}

const char* AtomicFile::StepName(Step step) {
    switch (step) {
        case kCreate:
            return "create";
        case kWrite:
            return "write";
        case kSync:
            return "sync";
        case kClose:
            return "close";
        case kRename:
            return "rename";
        case kSyncDirectory:
            return "directory sync";
        default:
            return "none";
    }
}

bool ReadWholeFile(const char* path, CStr& text, bool& openFailed) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    Descriptor file(calls.Open(path, O_RDONLY, 0));
    // Tells the caller a file that could not be opened from one that failed while being read;
    // false is returned for both.
    openFailed = !file.Valid();
    if (openFailed) return false;
    // Emptied only after the open succeeds, so a failed open leaves text as it was, while a later
    // read error leaves the part read so far.
    text.Empty();
    char buffer[65536];
    for (;;) {
        ssize_t got = calls.Read(file.Get(), buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        text.CoreAddChars(buffer, static_cast<unsigned>(got));
    }
}
