#include "foundation/FileSystemCalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int FileSystemCalls::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }
ssize_t FileSystemCalls::Read(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t FileSystemCalls::Write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
ssize_t FileSystemCalls::Pread(int fd, void* buffer, size_t size, off_t offset) {
    return ::pread(fd, buffer, size, offset);
}
ssize_t FileSystemCalls::Pwrite(int fd, const void* data, size_t size, off_t offset) {
    return ::pwrite(fd, data, size, offset);
}
int FileSystemCalls::Stat(const char* path, struct stat* result) { return ::stat(path, result); }
int FileSystemCalls::Fstat(int fd, struct stat* result) { return ::fstat(fd, result); }
int FileSystemCalls::Ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int FileSystemCalls::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileSystemCalls::Fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
int FileSystemCalls::Fsync(int fd) { return ::fsync(fd); }
int FileSystemCalls::Close(int fd) { return ::close(fd); }
int FileSystemCalls::Rename(const char* from, const char* to) { return std::rename(from, to); }
int FileSystemCalls::Unlink(const char* path) { return ::unlink(path); }
int FileSystemCalls::Mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FileSystemCalls::Link(const char* from, const char* to) { return ::link(from, to); }

std::atomic<FileSystemCalls*> FileSystemCalls::override_{nullptr};

FileSystemCalls& FileSystemCalls::Current() {
    // Never destroyed: descriptors owned by static objects still close at exit.
    static FileSystemCalls* const real = new FileSystemCalls;
    FileSystemCalls* installed = override_.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : *real;
}

ScopedFileSystemCalls::ScopedFileSystemCalls(FileSystemCalls& replacement)
    : previous_(FileSystemCalls::override_.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedFileSystemCalls::~ScopedFileSystemCalls() {
    FileSystemCalls::override_.store(previous_, std::memory_order_release);
}
