#include "foundation/FileReadWrite.h"

#include <fcntl.h>

#include <cerrno>

#include "foundation/FileSystemCalls.h"
#include "foundation/UniqueFd.h"

bool WriteAll(int fd, const void* data, size_t size) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = calls.Write(fd, next, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = ENOSPC;
            return false;
        }
        next += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

ssize_t ReadAll(int fd, void* buffer, size_t size) {
    FileSystemCalls& calls = FileSystemCalls::Current();
    char* next = static_cast<char*>(buffer);
    size_t total = 0;
    while (total < size) {
        const ssize_t got = calls.Read(fd, next + total, size - total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(total);
}

bool ReadWholeFile(const char* path, CStr& text, bool& openFailed) {
    UniqueFd file(FileSystemCalls::Current().Open(path, O_RDONLY, 0));
    openFailed = !file.Valid();
    if (openFailed) return false;
    text.Empty();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ReadAll(file.Get(), buffer, sizeof(buffer));
        if (got < 0) return false;
        text.CoreAddChars(buffer, static_cast<unsigned>(got));
        if (static_cast<size_t>(got) < sizeof(buffer)) return true;
    }
}
