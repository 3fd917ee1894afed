/*
 * Forwards file operations to the operating system through virtual methods, so that a replacement
 * object can stand in for them. Callers fetch the object from Current(), which returns the
 * installed override or else one real instance shared by the process. ScopedFileSystemCalls swaps
 * the override pointer in its constructor and puts the earlier one back in its destructor. The
 * methods keep no state; results and errno are those of the underlying call.
 */
#include "foundation/FileSystemCalls.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

// O_CLOEXEC keeps the descriptor from passing to programs started by exec. mode matters just when
// the flags create a file, and the umask is applied to it.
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
int FileSystemCalls::Syncfs(int fd) { return ::syncfs(fd); }
int FileSystemCalls::Close(int fd) { return ::close(fd); }
// Replaces an existing target in one step; across file systems it fails with EXDEV.
int FileSystemCalls::Rename(const char* from, const char* to) { return std::rename(from, to); }
int FileSystemCalls::Unlink(const char* path) { return ::unlink(path); }
// The umask reduces mode: 0777 under umask 022 creates 0755. Fchmod above is not reduced this way.
int FileSystemCalls::Mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int FileSystemCalls::Link(const char* from, const char* to) { return ::link(from, to); }
int FileSystemCalls::Statvfs(const char* path, struct statvfs* result) { return ::statvfs(path, result); }
int FileSystemCalls::Lstat(const char* path, struct stat* result) { return ::lstat(path, result); }
// The result carries no terminating zero, and a target longer than size is cut without an error.
// Use the returned count, and treat a count equal to size as possibly cut.
ssize_t FileSystemCalls::Readlink(const char* path, char* buffer, size_t size) {
    return ::readlink(path, buffer, size);
}
int FileSystemCalls::Lchown(const char* path, uid_t owner, gid_t group) { return ::lchown(path, owner, group); }
int FileSystemCalls::Fchmodat(int directory, const char* path, mode_t mode, int flags) {
    return ::fchmodat(directory, path, mode, flags);
}
int FileSystemCalls::Mknod(const char* path, mode_t mode, dev_t device) { return ::mknod(path, mode, device); }
// target is stored as text and need not exist; a relative one is resolved from the link's own
// folder.
int FileSystemCalls::Symlink(const char* target, const char* linkPath) { return ::symlink(target, linkPath); }
// times[0] is the access time and times[1] the modification time; a null array sets both to now.
int FileSystemCalls::Utimensat(int directory, const char* path, const struct timespec times[2], int flags) {
    return ::utimensat(directory, path, times, flags);
}
// Size 0 returns the space needed without writing to list. The names come back to back, each ended
// by a zero byte. The attributes may change between the two calls, in which case the second can
// fail with ERANGE.
ssize_t FileSystemCalls::Llistxattr(const char* path, char* list, size_t size) {
    return ::llistxattr(path, list, size);
}
ssize_t FileSystemCalls::Lgetxattr(const char* path, const char* name, void* value, size_t size) {
    return ::lgetxattr(path, name, value, size);
}
// flags 0 creates or replaces; XATTR_CREATE fails if the attribute exists, XATTR_REPLACE if it
// does not.
int FileSystemCalls::Lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    return ::lsetxattr(path, name, value, size, flags);
}

// Initialized at compile time, so Current() already works while other static objects are being
// constructed.
std::atomic<FileSystemCalls*> FileSystemCalls::override_{nullptr};

FileSystemCalls& FileSystemCalls::Current() {
    // Never destroyed: descriptors owned by static objects still close at exit.
    static FileSystemCalls* const real = new FileSystemCalls;
    // The acquire load pairs with the releasing exchange and store below, so a thread that sees a
    // replacement also sees it fully constructed.
    FileSystemCalls* installed = override_.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : *real;
}

// Just the address is kept, so the replacement must outlive this scope.
ScopedFileSystemCalls::ScopedFileSystemCalls(FileSystemCalls& replacement)
    : previous_(FileSystemCalls::override_.exchange(&replacement, std::memory_order_acq_rel)) {}

// Scopes must end in reverse order: with A installed and then B, ending B brings A back, and
// ending A brings back the real calls.
ScopedFileSystemCalls::~ScopedFileSystemCalls() {
    FileSystemCalls::override_.store(previous_, std::memory_order_release);
}
// directory is used for relative paths; an absolute path ignores it. The close-on-exec flag is
// added as in Open.
int FileSystemCalls::Openat(int directory, const char* path, int flags, mode_t mode) {
    return ::openat(directory, path, flags | O_CLOEXEC, mode);
}
int FileSystemCalls::Renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    return ::renameat(fromDirectory, from, toDirectory, to);
}
// Removing a folder needs AT_REMOVEDIR in flags; with 0 the call behaves like Unlink.
int FileSystemCalls::Unlinkat(int directory, const char* path, int flags) { return ::unlinkat(directory, path, flags); }
int FileSystemCalls::Futimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }
int FileSystemCalls::Mkdirat(int directory, const char* path, mode_t mode) { return ::mkdirat(directory, path, mode); }
// Follows a final symbolic link like Stat, unless flags holds AT_SYMLINK_NOFOLLOW, which makes it
// act like Lstat.
int FileSystemCalls::Fstatat(int directory, const char* path, struct stat* result, int flags) {
    return ::fstatat(directory, path, result, flags);
}
// With flags 0 a symbolic link named by from is itself linked; AT_SYMLINK_FOLLOW links its target
// instead.
int FileSystemCalls::Linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
    return ::linkat(fromDirectory, from, toDirectory, to, flags);
}
