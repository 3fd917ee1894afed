/*
 * Moves whole buffers through descriptors although a single system call may transfer less or be
 * interrupted. WriteLoop and ReadLoop hold the retry rules; the four public functions supply the
 * actual call as a lambda, sequential or positional, on FileSystemCalls::Current(). CopyFd and
 * ReadWholeFile build on them and rely on a short count from the read loop meaning end of file.
 */
#include "foundation/FileReadWrite.h"

#include <fcntl.h>

#include <cerrno>

#include "foundation/FileSystemCalls.h"
#include "foundation/UniqueFd.h"

namespace {

// The write loop: call(data, size, done) writes from data, done bytes in.
template <typename Call>
bool WriteLoop(const void* data, size_t size, size_t* written, Call call) {
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    bool ok = true;
    while (done < size) {
        const ssize_t n = call(bytes + done, size - done, done);
        // An interrupted call moved no bytes, so the same range is tried again with done
        // unchanged.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 leaves errno unset, so a value is supplied for callers that
            // report it.
            if (n == 0) errno = ENOSPC;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (written != nullptr) *written = done;
    return ok;
}

// The read loop: call(buffer, size, done) reads into buffer, done bytes in.
template <typename Call>
ssize_t ReadLoop(void* buffer, size_t size, Call call) {
    char* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = call(bytes + done, size - done, done);
        if (n < 0 && errno == EINTR) continue;
        // Bytes read before the error are in the buffer, but their count is not reported.
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t size, size_t* written) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    return WriteLoop(data, size, written,
                     [&](const char* next, size_t left, size_t) { return calls.Write(fd, next, left); });
}

bool PwriteAll(int fd, const void* data, size_t size, off_t offset) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    return WriteLoop(data, size, nullptr, [&](const char* next, size_t left, size_t done) {
        // The offset must advance with the progress: starting at 4096, if the first call takes
        // 1000 bytes, the next one writes at 5096.
        return calls.Pwrite(fd, next, left, offset + static_cast<off_t>(done));
    });
}

ssize_t ReadAll(int fd, void* buffer, size_t size) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    return ReadLoop(buffer, size, [&](char* next, size_t left, size_t) { return calls.Read(fd, next, left); });
}

ssize_t PreadAll(int fd, void* buffer, size_t size, off_t offset) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    return ReadLoop(buffer, size, [&](char* next, size_t left, size_t done) {
        return calls.Pread(fd, next, left, offset + static_cast<off_t>(done));
    });
}

bool CopyFd(int from, int to) {
    char buffer[64 * 1024];
    // A file of 150000 bytes is copied as 65536, 65536 and 18928, the short block ending the loop;
    // one of exactly 131072 needs a third read that returns 0. Nothing here truncates `to`, so
    // bytes it already holds beyond the end of `from` remain.
    for (off_t offset = 0;;) {
        const ssize_t got = PreadAll(from, buffer, sizeof(buffer), offset);
        if (got < 0) return false;
        if (got == 0) return true;
        if (!PwriteAll(to, buffer, static_cast<size_t>(got), offset)) return false;
        if (static_cast<size_t>(got) < sizeof(buffer)) return true;  // a short read is the end
        offset += got;
    }
}

bool ReadWholeFile(const char* path, CStr& text, bool& openFailed) {
    UniqueFd file(FileSystemCalls::Current().Open(path, O_RDONLY, 0));
    openFailed = !file.Valid();
    if (openFailed) return false;
    // Cleared after the open succeeded, so a failed open leaves the caller's text as it was.
    text.Empty();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ReadAll(file.Get(), buffer, sizeof(buffer));
        if (got < 0) return false;
        text.CoreAddChars(buffer, static_cast<unsigned>(got));
        // A file of exactly 65536 bytes takes a second pass, which reads 0 and ends the loop.
        if (static_cast<size_t>(got) < sizeof(buffer)) return true;
    }
}
