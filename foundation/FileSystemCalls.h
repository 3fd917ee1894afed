#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <atomic>

// The POSIX file calls behind one seam, so tests can make any call fail (full
// disk, a failed flush or rename) without a special file system. Each
// operation behaves like the system call of the same name (result and errno);
// Open adds O_CLOEXEC. Code that writes or reads files it owns (settings,
// documents, caches, queues, logs, the mounts' local copies) goes through
// Current(), directly or through the loops of FileReadWrite.h, AtomicFile and
// UniqueFd.
// Thread safety: the calls are thread-safe; installing an override is for
// test set-up, while no other thread depends on which one is current.
class FileSystemCalls {
public:
    virtual ~FileSystemCalls() = default;

    virtual int Open(const char* path, int flags, mode_t mode);
    virtual ssize_t Read(int fd, void* buffer, size_t size);
    virtual ssize_t Write(int fd, const void* data, size_t size);
    virtual ssize_t Pread(int fd, void* buffer, size_t size, off_t offset);
    virtual ssize_t Pwrite(int fd, const void* data, size_t size, off_t offset);
    virtual int Stat(const char* path, struct stat* result);
    virtual int Fstat(int fd, struct stat* result);
    virtual int Ftruncate(int fd, off_t size);
    virtual int Fchmod(int fd, mode_t mode);
    virtual int Fchown(int fd, uid_t owner, gid_t group);
    virtual int Fsync(int fd);
    // Flushes the whole file system fd lives on (syncfs).
    virtual int Syncfs(int fd);
    // Releases the descriptor even when it reports a failure, as on Linux.
    virtual int Close(int fd);
    virtual int Rename(const char* from, const char* to);
    virtual int Unlink(const char* path);
    virtual int Mkdir(const char* path, mode_t mode);
    // A hard link; never replaces an existing name (EEXIST).
    virtual int Link(const char* from, const char* to);
    // The file system holding path (free space).
    virtual int Statvfs(const char* path, struct statvfs* result);

    // Calls on an entry itself: a final symbolic link is never followed (the
    // local files that backup, sync and restore read and recreate).
    virtual int Lstat(const char* path, struct stat* result);
    virtual ssize_t Readlink(const char* path, char* buffer, size_t size);
    virtual int Lchown(const char* path, uid_t owner, gid_t group);
    // fchmodat; with AT_SYMLINK_NOFOLLOW a symbolic link fails (EOPNOTSUPP).
    virtual int Fchmodat(int directory, const char* path, mode_t mode, int flags);
    virtual int Mknod(const char* path, mode_t mode, dev_t device);
    virtual int Symlink(const char* target, const char* linkPath);
    virtual int Utimensat(int directory, const char* path, const struct timespec times[2], int flags);
    virtual ssize_t Llistxattr(const char* path, char* list, size_t size);
    virtual ssize_t Lgetxattr(const char* path, const char* name, void* value, size_t size);
    virtual int Lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags);

    // Calls relative to an open directory, for work inside folders other
    // users can write (the name is looked up in that directory only).
    virtual int Openat(int directory, const char* path, int flags, mode_t mode);
    virtual int Renameat(int fromDirectory, const char* from, int toDirectory, const char* to);
    virtual int Unlinkat(int directory, const char* path, int flags);
    virtual int Futimens(int fd, const struct timespec times[2]);
    virtual int Mkdirat(int directory, const char* path, mode_t mode);
    virtual int Fstatat(int directory, const char* path, struct stat* result, int flags);
    // A hard link; never replaces an existing name (EEXIST).
    virtual int Linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags);

    // The installed override, or the real calls.
    static FileSystemCalls& Current();

private:
    friend class ScopedFileSystemCalls;
    static std::atomic<FileSystemCalls*> override_;  // test override or null
};

// Installs a replacement for the lifetime of the object (tests); scopes nest.
class ScopedFileSystemCalls {
public:
    explicit ScopedFileSystemCalls(FileSystemCalls& replacement);
    ~ScopedFileSystemCalls();
    ScopedFileSystemCalls(const ScopedFileSystemCalls&) = delete;
    ScopedFileSystemCalls& operator=(const ScopedFileSystemCalls&) = delete;

private:
    FileSystemCalls* previous_;  // restored on destruction
};
