/*
 * Answers questions about paths through stat and copies regular files. A copy opens the source
 * first, because opening the destination empties it and needs the source's permission bits. Both
 * descriptors then go to the chunk loop or to the kernel loop, which can itself fall back to
 * chunks. A failed open or read gives false, while a failed write raises xFileWriteFailed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/FileReadWrite.h"
#include "foundation/KDException.h"
#include "foundation/KelvorPortFiles.h"
#include "foundation/UniqueFd.h"

namespace {

constexpr size_t kSmallChunk = 2048;
constexpr size_t kLargeChunk = 128 * 1024;

// A null path counts as a path that does not exist. The structure is filled only when the answer
// is true, so callers must test the result before they read it.
bool StatPath(const char* path, struct stat& st) { return path && ::stat(path, &st) == 0; }

// Opens the source for reading without blocking on a FIFO; only a regular file will do.
UniqueFd OpenSource(const char* source, mode_t& mode) {
    UniqueFd in(::open(source, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    // The check looks at the open descriptor and not at the path again, so the file tested is the
    // one that is read even if the path is renamed meanwhile.
    if (!in || ::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    ::fcntl(in.Get(), F_SETFL, 0);
    // Only the read, write and execute bits are handed on; set-id and sticky bits are dropped, so
    // 04755 becomes 0755.
    mode = st.st_mode & 0777;
    return in;
}

// Creates or opens the destination without following a link in its last
// component and without blocking on a FIFO; only a regular file is truncated.
UniqueFd OpenDestination(const char* destination, mode_t mode) {
    // The mode, reduced by the umask, counts only when the file is created; an existing file keeps
    // its permissions. O_TRUNC is left out so that nothing is emptied before the type check below
    // has passed.
    UniqueFd out(::open(destination, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    struct stat st;
    if (!out || ::fstat(out.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    if (::ftruncate(out.Get(), 0) != 0) return UniqueFd();
    ::fcntl(out.Get(), F_SETFL, 0);
    return out;
}

[[noreturn]] void ThrowWriteFailed(const char* source, const char* destination) {
    KD_THROW(xFileWriteFailed, "Error copying file: '%s' to '%s'", source, destination);
}

// Copies in chunks; false on a read error, throws on a write error.
bool CopyChunks(int in, int out, size_t chunk, const char* source, const char* destination) {
    std::vector<char> buffer(chunk);
    for (;;) {
        const ssize_t got = ReadAll(in, buffer.data(), chunk);
        if (got < 0) return false;
        if (got > 0 && !WriteAll(out, buffer.data(), static_cast<size_t>(got))) ThrowWriteFailed(source, destination);
        // A read shorter than the chunk is taken as the end of the file. With 2048-byte chunks,
        // 5000 bytes arrive as 2048, 2048 and 904, while exactly 4096 bytes need a third read that
        // gives 0.
        if (static_cast<size_t>(got) < chunk) return true;
    }
}

// Errors that CopyKernel reports as a failed write at once, without trying chunks.
bool IsWriteSideError(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO; }

// Lets the kernel copy; falls back to chunks where the file systems do not support it.
bool CopyKernel(int in, int out, const char* source, const char* destination) {
    bool copiedAny = false;
    for (;;) {
        // Null offsets make the kernel use and advance both descriptors' own positions, so each
        // round goes on where the last one stopped. One call asks for at most 1 GiB.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) {
            copiedAny = true;
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (IsWriteSideError(errno)) ThrowWriteFailed(source, destination);
        // Chunks are tried only while nothing has been copied; an error after that ends the copy
        // with false.
        if (copiedAny) return false;
        return CopyChunks(in, out, kLargeChunk, source, destination);
    }
}

}  // namespace

bool FileExistsUTF8(const char* path) {
    struct stat st;
    return StatPath(path, st);
}

bool IsRegularFileUTF8(const char* path) {
    struct stat st;
    return StatPath(path, st) && S_ISREG(st.st_mode);
}

bool AreFileAttributesSupported(const char* path) { return IsRegularFileUTF8(path); }

int64_t GetFileSizeUTF8(const char* path) {
    struct stat st;
    // The -1 keeps a failed stat apart from an empty file, whose size is 0.
    return StatPath(path, st) ? static_cast<int64_t>(st.st_size) : -1;
}

time_t GetModifiedTimeUTF8(const char* path) {
    struct stat st;
    return StatPath(path, st) ? st.st_mtime : 0;
}

bool FileInUse(const char* path) {
    if (!FileExistsUTF8(path)) return false;
    UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // An existing file that cannot be opened for writing counts as in use, whatever the reason for
    // the refusal. The open neither writes nor truncates.
    return !fd;
}

bool SetFileTimeUTF8(const char* path, long t) {
    if (!path) return false;
    // The access time and the modification time both become t, in whole seconds. With
    // AT_SYMLINK_NOFOLLOW a symbolic link gets the times itself, not its target.
    const timespec times[2] = {{t, 0}, {t, 0}};
    return ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SetFileTimeUTF8(const char* path, long t, long /*ignored*/) { return SetFileTimeUTF8(path, t); }

bool MoveToTrashUTF8(const char* /*path*/) { return true; }

bool CopyFileUTF8(const char* source, const char* destination) {
    return CopyFileUTF8(source, destination, FileCopyMethod::Kernel);
}

bool CopyFileUTF8(const char* source, const char* destination, FileCopyMethod method) {
    if (!source || !destination) return false;
    mode_t mode = 0;
    UniqueFd in = OpenSource(source, mode);
    if (!in) return false;
    UniqueFd out = OpenDestination(destination, mode);
    if (!out) return false;
    switch (method) {
        case FileCopyMethod::Chunks2K:
            return CopyChunks(in.Get(), out.Get(), kSmallChunk, source, destination);
        case FileCopyMethod::Chunks128K:
            return CopyChunks(in.Get(), out.Get(), kLargeChunk, source, destination);
        case FileCopyMethod::Kernel:
            break;
    }
    return CopyKernel(in.Get(), out.Get(), source, destination);
}
