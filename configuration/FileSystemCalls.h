#pragma once

#include <sys/types.h>

// The POSIX file calls of the settings file code, behind one seam so tests can
// make any call fail (full disk, read errors) without a special file system.
// Each operation behaves like the system call of the same name (result and
// errno). Thread safety: the calls are; installing an override is for test
// set-up only.
class FileSystemCalls {
public:
    virtual ~FileSystemCalls() = default;

    virtual int Open(const char* path, int flags, mode_t mode);
    virtual ssize_t Read(int fd, void* buffer, size_t size);
    virtual ssize_t Write(int fd, const void* data, size_t size);
    virtual int Fchmod(int fd, mode_t mode);
    virtual int Fsync(int fd);
    virtual int Close(int fd);
    virtual int Rename(const char* from, const char* to);
    virtual int Unlink(const char* path);

    // The installed override, or the real calls.
    static FileSystemCalls& Current();

private:
    friend class ScopedFileSystemCalls;
    static FileSystemCalls* override_;  // test override or null
};

// Installs a replacement for the lifetime of the object (tests).
class ScopedFileSystemCalls {
public:
    explicit ScopedFileSystemCalls(FileSystemCalls& replacement);
    ~ScopedFileSystemCalls();
    ScopedFileSystemCalls(const ScopedFileSystemCalls&) = delete;
    ScopedFileSystemCalls& operator=(const ScopedFileSystemCalls&) = delete;

private:
    FileSystemCalls* previous_;  // restored on destruction
};
