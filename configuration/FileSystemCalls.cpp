/*
 * Forwards each file operation to the system call behind it, or to an installed replacement, since
 * callers reach them through Current and the methods are virtual.
 */
#include "configuration/FileSystemCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

// O_CLOEXEC is added to every open so that a program started later through exec does not inherit
// the descriptor. The mode matters only when the flags ask for the file to be created.
int FileSystemCalls::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }
ssize_t FileSystemCalls::Read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t FileSystemCalls::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
int FileSystemCalls::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileSystemCalls::Fsync(int fd) { return ::fsync(fd); }
int FileSystemCalls::Close(int fd) { return ::close(fd); }
int FileSystemCalls::Rename(const char* from, const char* to) { return std::rename(from, to); }
int FileSystemCalls::Unlink(const char* path) { return ::unlink(path); }

FileSystemCalls* FileSystemCalls::override_ = nullptr;

FileSystemCalls& FileSystemCalls::Current() {
    static FileSystemCalls real;
    return override_ != nullptr ? *override_ : real;
}

ScopedFileSystemCalls::ScopedFileSystemCalls(FileSystemCalls& replacement) : previous_(FileSystemCalls::override_) {
    FileSystemCalls::override_ = &replacement;
}

// Restoring the saved pointer lets nested replacements unwind, provided they are destroyed in
// reverse order.
ScopedFileSystemCalls::~ScopedFileSystemCalls() { FileSystemCalls::override_ = previous_; }
