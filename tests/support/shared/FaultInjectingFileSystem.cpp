/*
 * Puts a fault point in front of the real file calls: each override works out whether its path or
 * descriptor is in scope, asks Fail, and goes on to FileSystemCalls unless the fault fires. Fail
 * counts and optionally records the calls in scope, and these counts decide which call breaks.
 * Writes also pass a simulated disk limit and a trickle mode. Descriptors opened in scope are
 * remembered until Close, since later calls on them carry no path. RunFileFaultSweep uses all this
 * to repeat an operation, failing its first call, then its second, until a run ends without a
 * fault.
 */
#include "tests/support/shared/FaultInjectingFileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

const char* FileCallName(FileCall call) {
    // Indexed by the enumerator's value, so the order must match FileCall. An entry left out would
    // leave a null pointer at the end, which Describe would append to a string.
    static const char* const kNames[kFileCallKinds] = {
        "open",     "create", "read",    "write",     "stat",       "fchmod",    "fchown",
        "fsync",    "close",  "rename",  "unlink",    "mkdir",      "link",      "ftruncate",
        "readlink", "mknod",  "symlink", "utimensat", "llistxattr", "lgetxattr", "lsetxattr"};
    return kNames[static_cast<int>(call)];
}

namespace {

// "/tmp/t//" becomes "/tmp/t", which the prefix test in InScope relies on. A lone "/" is kept, and
// an empty string stays empty, which puts every path and descriptor in scope.
std::string WithoutTrailingSlash(std::string directory) {
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

}  // namespace

FaultInjectingFileSystem::FaultInjectingFileSystem(std::string directory)
    : directory_(WithoutTrailingSlash(std::move(directory))) {}

// There is one fault slot, shared with FailNthCall, so the later of the two calls wins. The
// counters are not reset: nth counts from the construction of this object, and 0 means no fault.
void FaultInjectingFileSystem::FailNth(FileCall call, unsigned nth, int error, Repeat repeat) {
    std::lock_guard<std::mutex> guard(lock_);
    faultCall_ = call;
    faultNth_ = nth;
    faultError_ = error;
    faultRepeat_ = repeat;
}

void FaultInjectingFileSystem::FailNthCall(unsigned nth, int error, Repeat repeat) {
    std::lock_guard<std::mutex> guard(lock_);
    // Without a kind, Fail compares nth with the count over all kinds.
    faultCall_.reset();
    faultNth_ = nth;
    faultError_ = error;
    faultRepeat_ = repeat;
}

void FaultInjectingFileSystem::DiskFullAfter(uint64_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    // The room is used up by writes in scope from here on; bytes written earlier do not count.
    diskRoom_ = bytes;
}

void FaultInjectingFileSystem::TrickleWrites() {
    std::lock_guard<std::mutex> guard(lock_);
    trickle_ = true;
}

// Needs no lock because the flag is atomic; Fail, Opened and Close read it before they take lock_.
// Calls made earlier are not added afterwards.
void FaultInjectingFileSystem::RecordCalls() { recording_.store(true); }

std::vector<FaultInjectingFileSystem::RecordedCall> FaultInjectingFileSystem::Recorded() const {
    std::lock_guard<std::mutex> guard(lock_);
    return recorded_;
}

// Prefers the name the file was opened with and falls back to the kernel's link, for instance for
// a descriptor opened elsewhere. If that cannot be read either, the result is a label such as "fd
// 7". Takes lock_, so it must not be called with the lock held.
std::string FaultInjectingFileSystem::PathOf(int fd) const {
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = descriptors_.find(fd);
        if (found != descriptors_.end()) return found->second;
    }
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof(target) - 1);
    // readlink does not end the text with a zero, so the length sets where the string stops.
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : "fd " + std::to_string(fd);
}

// Builds the text used for recording and for the descriptor table. With a directory handle opened
// as "/tmp/t", "a" gives "/tmp/t/a" and "." gives "/tmp/t" itself.
std::string FaultInjectingFileSystem::PathAt(int directory, const char* path) const {
    if (path == nullptr) return std::string();
    if (path[0] == '/' || directory == AT_FDCWD) return path;
    std::string full = PathOf(directory);
    if (std::strcmp(path, ".") == 0) return full;
    if (full != "/") full += '/';
    return full + path;
}

void FaultInjectingFileSystem::Opened(int fd, bool inScope, const char* path) {
    // With no directory set, scope does not depend on the table, so it is filled only when
    // recording needs the names.
    if (fd < 0 || !inScope || (directory_.empty() && !recording_.load())) return;
    std::lock_guard<std::mutex> guard(lock_);
    // Assignment rather than insert, so a descriptor number that is used again gets its new path.
    descriptors_[fd] = path;
}

// Stays true once a call was failed by the armed fault or by the full disk; arming another fault
// does not clear it. The EINTR of trickled writes does not count.
bool FaultInjectingFileSystem::Fired() const {
    std::lock_guard<std::mutex> guard(lock_);
    return firstFailed_.has_value();
}

std::optional<FileCall> FaultInjectingFileSystem::FirstFailed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return firstFailed_;
}

// Counts calls in scope, including those that were made to fail.
unsigned FaultInjectingFileSystem::Count(FileCall call) const {
    std::lock_guard<std::mutex> guard(lock_);
    return counts_[static_cast<int>(call)];
}

unsigned FaultInjectingFileSystem::CountAll() const {
    std::lock_guard<std::mutex> guard(lock_);
    return countAll_;
}

// Compares text and does not resolve links or relative paths, so a path must be spelled with the
// same prefix as the directory.
bool FaultInjectingFileSystem::InScope(const char* path) const {
    if (directory_.empty()) return true;
    if (path == nullptr) return false;
    const std::string text(path);
    // A name beneath an open directory's handle, as the block restore writes.
    static const std::string handles = "/proc/self/fd/";
    if (text.compare(0, handles.size(), handles) == 0) {
        char* end = nullptr;
        const long fd = std::strtol(text.c_str() + handles.size(), &end, 10);
        // Takes this branch when a number, a slash and a further name follow: "/proc/self/fd/7/a"
        // is judged as "a" beneath descriptor 7. A bare "/proc/self/fd/7" falls through to the
        // plain comparison.
        if (end != text.c_str() + handles.size() && *end == '/' && end[1] != '\0')
            return InScopeAt(static_cast<int>(fd), end + 1);
    }
    if (text.compare(0, directory_.size(), directory_) != 0) return false;
    // The character after the prefix must be a slash, or "/tmp/ab" would pass as lying in
    // "/tmp/a". The root needs its own case because its prefix already ends in the slash.
    return text.size() == directory_.size() || text[directory_.size()] == '/' || directory_ == "/";
}

bool FaultInjectingFileSystem::InScope(int fd) const {
    if (directory_.empty()) return true;
    std::lock_guard<std::mutex> guard(lock_);
    // Once a directory is set, a descriptor is in scope only if it was opened through this object
    // on a path in scope.
    return descriptors_.count(fd) != 0;
}

// Asks the kernel for the handle's path instead of the descriptor table, so a directory handle
// that was not opened through this object is still placed correctly. If the link cannot be read,
// the call is out of scope.
bool FaultInjectingFileSystem::InScopeAt(int directory, const char* path) const {
    if (directory_.empty()) return true;
    if (path == nullptr) return false;
    if (path[0] == '/' || directory == AT_FDCWD) return InScope(path);
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", directory);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof(target) - 1);
    if (length <= 0) return false;
    std::string full(target, static_cast<size_t>(length));
    if (full != "/") full += '/';
    full += path;
    return InScope(full.c_str());
}

// Returns true when the caller must report failure, with errno already set. A call out of scope
// leaves no trace: it is neither counted nor recorded. The subject is a callable so that the path
// text is built only while recording.
template <typename Subject>
bool FaultInjectingFileSystem::Fail(FileCall call, bool inScope, Subject subject) {
    if (!inScope) return false;
    // Made before the lock is taken: the subject may look a descriptor up under it.
    std::string what = recording_.load() ? subject() : std::string();
    std::lock_guard<std::mutex> guard(lock_);
    if (recording_.load()) recorded_.push_back(RecordedCall{call, std::move(what)});
    // Both counters move before the fault is checked, so a call that fails has its number too and
    // the next one gets the following number.
    const unsigned kindCount = ++counts_[static_cast<int>(call)];
    ++countAll_;
    if (faultNth_ == 0 || (faultCall_ && *faultCall_ != call)) return false;
    const unsigned n = faultCall_ ? kindCount : countAll_;
    // With nth 3, the third matching call fails; under kAlways the fourth and later ones fail as
    // well.
    const bool fail = n == faultNth_ || (faultRepeat_ == kAlways && n > faultNth_);
    if (!fail) return false;
    // Keeps the first kind, since under kAlways or during the operation's cleanup later calls may
    // fail too.
    if (!firstFailed_) firstFailed_ = call;
    errno = faultError_;
    return true;
}

// Returns how many of size bytes the next write may pass on; 0 means it must fail, and
// CountedWrite picks the error. The room is only read here and lowered after the real write.
size_t FaultInjectingFileSystem::DiskRoomFor(size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    size_t room = size;
    if (trickle_) {
        // In trickle mode two writes pass one byte each and the third passes none, over and over,
        // so a caller has to cope with both short and interrupted writes.
        if (++trickleWrites_ % 3 == 0) return 0;
        room = std::min<size_t>(room, 1);
    }
    if (diskRoom_) room = static_cast<size_t>(std::min<uint64_t>(room, *diskRoom_));
    return room;
}

// The kind follows the flag, not the result: an open with O_CREAT counts as create even if the
// file already exists.
int FaultInjectingFileSystem::Open(const char* path, int flags, mode_t mode) {
    const bool inScope = InScope(path);
    if (Fail((flags & O_CREAT) != 0 ? FileCall::kCreate : FileCall::kOpen, inScope, [&] { return std::string(path); }))
        return -1;
    const int fd = FileSystemCalls::Open(path, flags, mode);
    Opened(fd, inScope, path);
    return fd;
}

ssize_t FaultInjectingFileSystem::Read(int fd, void* buffer, size_t size) {
    return Fail(FileCall::kRead, InScope(fd), [&] { return PathOf(fd); }) ? -1
                                                                          : FileSystemCalls::Read(fd, buffer, size);
}

// Shared by Write and Pwrite; the callable does the real write with the size it is given. With
// room for 10 bytes, a write of 8 goes through, the next write of 8 is cut to 2, and the one after
// fails with ENOSPC.
template <typename WriteCall>
ssize_t FaultInjectingFileSystem::CountedWrite(int fd, size_t size, WriteCall write) {
    const bool inScope = InScope(fd);
    if (Fail(FileCall::kWrite, inScope, [&] { return PathOf(fd); })) return -1;
    // An empty write is still counted above, but takes no trickle turn and succeeds or fails as
    // the real call does, even on a full disk.
    if (!inScope || size == 0) return write(size);
    const size_t room = DiskRoomFor(size);
    if (room == 0) {
        std::lock_guard<std::mutex> guard(lock_);
        // A trickle turn with disk room left is a passing interruption, so it gives EINTR and is
        // not noted as a failure. With the room used up, ENOSPC wins even in trickle mode.
        if (trickle_ && (!diskRoom_ || *diskRoom_ > 0)) {
            errno = EINTR;
        } else {
            if (!firstFailed_) firstFailed_ = FileCall::kWrite;
            errno = ENOSPC;
        }
        return -1;
    }
    const ssize_t written = write(room);
    if (written > 0) {
        std::lock_guard<std::mutex> guard(lock_);
        // Only bytes that really went out use up room, so a failed or short write is not charged
        // in full.
        if (diskRoom_) *diskRoom_ -= static_cast<uint64_t>(written);
    }
    return written;
}

ssize_t FaultInjectingFileSystem::Write(int fd, const void* data, size_t size) {
    return CountedWrite(fd, size, [&](size_t room) { return FileSystemCalls::Write(fd, data, room); });
}

ssize_t FaultInjectingFileSystem::Pread(int fd, void* buffer, size_t size, off_t offset) {
    return Fail(FileCall::kRead, InScope(fd), [&] { return PathOf(fd); })
               ? -1
               : FileSystemCalls::Pread(fd, buffer, size, offset);
}

ssize_t FaultInjectingFileSystem::Pwrite(int fd, const void* data, size_t size, off_t offset) {
    return CountedWrite(fd, size, [&](size_t room) { return FileSystemCalls::Pwrite(fd, data, room, offset); });
}

int FaultInjectingFileSystem::Stat(const char* path, struct stat* result) {
    return Fail(FileCall::kStat, InScope(path), [&] { return std::string(path); })
               ? -1
               : FileSystemCalls::Stat(path, result);
}

int FaultInjectingFileSystem::Fstat(int fd, struct stat* result) {
    return Fail(FileCall::kStat, InScope(fd), [&] { return PathOf(fd); }) ? -1 : FileSystemCalls::Fstat(fd, result);
}

int FaultInjectingFileSystem::Ftruncate(int fd, off_t size) {
    return Fail(FileCall::kTruncate, InScope(fd), [&] { return PathOf(fd); }) ? -1
                                                                              : FileSystemCalls::Ftruncate(fd, size);
}

int FaultInjectingFileSystem::Fchmod(int fd, mode_t mode) {
    return Fail(FileCall::kChmod, InScope(fd), [&] { return PathOf(fd); }) ? -1 : FileSystemCalls::Fchmod(fd, mode);
}

int FaultInjectingFileSystem::Fchown(int fd, uid_t owner, gid_t group) {
    return Fail(FileCall::kChown, InScope(fd), [&] { return PathOf(fd); }) ? -1
                                                                           : FileSystemCalls::Fchown(fd, owner, group);
}

// Counted as the same kind as Fsync, so a fault on the nth sync falls on whichever of the two
// comes nth.
int FaultInjectingFileSystem::Syncfs(int fd) {
    return Fail(FileCall::kSync, InScope(fd), [&] { return PathOf(fd); }) ? -1 : FileSystemCalls::Syncfs(fd);
}

int FaultInjectingFileSystem::Fsync(int fd) {
    return Fail(FileCall::kSync, InScope(fd), [&] { return PathOf(fd); }) ? -1 : FileSystemCalls::Fsync(fd);
}

int FaultInjectingFileSystem::Close(int fd) {
    // Scope and path are taken first because erasing the entry loses both.
    const bool inScope = InScope(fd);
    const std::string path = recording_.load() ? PathOf(fd) : std::string();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Erased before the real close: once the number is free, another thread could open a file
        // under it, and a later erase would drop that file's entry.
        descriptors_.erase(fd);
    }
    const bool fail = Fail(FileCall::kClose, inScope, [&] { return path; });
    // The descriptor is closed even when a failure is reported, so an injected fault does not leak
    // it.
    const int result = FileSystemCalls::Close(fd);
    if (!fail) return result;
    // Set again because the real close may have changed errno since Fail set it.
    errno = faultError_;
    return -1;
}

int FaultInjectingFileSystem::Rename(const char* from, const char* to) {
    // One end in scope is enough, so moves into and out of the directory are counted; each rename
    // counts once.
    return Fail(FileCall::kRename, InScope(from) || InScope(to), [&] { return std::string(from) + " -> " + to; })
               ? -1
               : FileSystemCalls::Rename(from, to);
}

int FaultInjectingFileSystem::Unlink(const char* path) {
    return Fail(FileCall::kUnlink, InScope(path), [&] { return std::string(path); }) ? -1
                                                                                     : FileSystemCalls::Unlink(path);
}

int FaultInjectingFileSystem::Mkdir(const char* path, mode_t mode) {
    return Fail(FileCall::kMkdir, InScope(path), [&] { return std::string(path); })
               ? -1
               : FileSystemCalls::Mkdir(path, mode);
}

int FaultInjectingFileSystem::Link(const char* from, const char* to) {
    return Fail(FileCall::kLink, InScope(from) || InScope(to), [&] { return std::string(from) + " -> " + to; })
               ? -1
               : FileSystemCalls::Link(from, to);
}

int FaultInjectingFileSystem::Lstat(const char* path, struct stat* result) {
    return Fail(FileCall::kStat, InScope(path), [&] { return std::string(path); })
               ? -1
               : FileSystemCalls::Lstat(path, result);
}

ssize_t FaultInjectingFileSystem::Readlink(const char* path, char* buffer, size_t size) {
    return Fail(FileCall::kReadlink, InScope(path), [&] { return std::string(path); })
               ? -1
               : FileSystemCalls::Readlink(path, buffer, size);
}

int FaultInjectingFileSystem::Lchown(const char* path, uid_t owner, gid_t group) {
    return Fail(FileCall::kChown, InScope(path), [&] { return std::string(path); })
               ? -1
               : FileSystemCalls::Lchown(path, owner, group);
}

int FaultInjectingFileSystem::Fchmodat(int directory, const char* path, mode_t mode, int flags) {
    return Fail(FileCall::kChmod, InScope(path), [&] { return std::string(path); })
               ? -1
               : FileSystemCalls::Fchmodat(directory, path, mode, flags);
}

int FaultInjectingFileSystem::Mknod(const char* path, mode_t mode, dev_t device) {
    return Fail(FileCall::kMknod, InScope(path), [&] { return std::string(path); })
               ? -1
               : FileSystemCalls::Mknod(path, mode, device);
}

int FaultInjectingFileSystem::Symlink(const char* target, const char* linkPath) {
    // Only the place of the new link decides the scope; the target is just text stored in it.
    return Fail(FileCall::kSymlink, InScope(linkPath), [&] { return std::string(linkPath); })
               ? -1
               : FileSystemCalls::Symlink(target, linkPath);
}

int FaultInjectingFileSystem::Utimensat(int directory, const char* path, const struct timespec times[2], int flags) {
    return Fail(FileCall::kTimes, InScope(path), [&] { return std::string(path); })
               ? -1
               : FileSystemCalls::Utimensat(directory, path, times, flags);
}

ssize_t FaultInjectingFileSystem::Llistxattr(const char* path, char* list, size_t size) {
    return Fail(FileCall::kListXattr, InScope(path), [&] { return std::string(path); })
               ? -1
               : FileSystemCalls::Llistxattr(path, list, size);
}

ssize_t FaultInjectingFileSystem::Lgetxattr(const char* path, const char* name, void* value, size_t size) {
    return Fail(FileCall::kGetXattr, InScope(path), [&] { return std::string(path); })
               ? -1
               : FileSystemCalls::Lgetxattr(path, name, value, size);
}

int FaultInjectingFileSystem::Lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
    return Fail(FileCall::kSetXattr, InScope(path), [&] { return std::string(path); })
               ? -1
               : FileSystemCalls::Lsetxattr(path, name, value, size, flags);
}

// Gives a label for test messages, such as "call 3 (rename)". In a sweep the number counts from
// the start of the action, not from setUp.
std::string FileFaultRun::Describe() const {
    if (!failed) return "no fault";
    return "call " + std::to_string(nth) + " (" + FileCallName(*failed) + ")";
}

// Returns the number of the last run in which a call failed. If the action makes 3 calls and gives
// up at the first error, runs 1 to 3 fail one call each, run 4 passes untouched, and the result is
// 3.
unsigned RunFileFaultSweep(const FileFaultSweep& sweep) {
    for (unsigned nth = 1; nth <= sweep.maxRuns; ++nth) {
        // Runs before the fault object is installed, so its file calls are not counted; the object
        // is new in each run and starts from zero.
        if (sweep.prepare) sweep.prepare();
        FaultInjectingFileSystem faults(sweep.directory);
        {
            ScopedFileSystemCalls installed(faults);
            if (sweep.setUp) sweep.setUp();
            // The calls of setUp are already in the count: after 4 of them, run 1 arms call 5, the
            // first of the action.
            faults.FailNthCall(faults.CountAll() + nth, sweep.error, sweep.repeat);
            sweep.action();
        }
        FileFaultRun run;
        run.nth = nth;
        run.failed = faults.FirstFailed();
        // Runs after the block has ended, and also for the final run without a fault, so the check
        // has to accept success as well.
        if (sweep.check) sweep.check(run);
        if (!run.failed) return nth - 1;
    }
    // Reached when each permitted run still hit a fault, for instance because the action keeps
    // retrying; the test fails instead of looping on.
    ADD_FAILURE() << "the operation still made file calls after " << sweep.maxRuns << " runs";
    return sweep.maxRuns;
}

int FaultInjectingFileSystem::Openat(int directory, const char* path, int flags, mode_t mode) {
    const bool inScope = InScopeAt(directory, path);
    const auto subject = [&] { return PathAt(directory, path); };
    if (Fail((flags & O_CREAT) != 0 ? FileCall::kCreate : FileCall::kOpen, inScope, subject)) return -1;
    const int fd = FileSystemCalls::Openat(directory, path, flags, mode);
    // The path is worked out only when the table will take it, since PathAt may need a readlink.
    if (fd >= 0 && inScope && (!directory_.empty() || recording_.load())) Opened(fd, inScope, subject().c_str());
    return fd;
}

int FaultInjectingFileSystem::Renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
    const bool inScope = InScopeAt(fromDirectory, from) || InScopeAt(toDirectory, to);
    return Fail(FileCall::kRename, inScope,
                [&] { return PathAt(fromDirectory, from) + " -> " + PathAt(toDirectory, to); })
               ? -1
               : FileSystemCalls::Renameat(fromDirectory, from, toDirectory, to);
}

// Removing a directory through the flags counts as unlink too.
int FaultInjectingFileSystem::Unlinkat(int directory, const char* path, int flags) {
    return Fail(FileCall::kUnlink, InScopeAt(directory, path), [&] { return PathAt(directory, path); })
               ? -1
               : FileSystemCalls::Unlinkat(directory, path, flags);
}

int FaultInjectingFileSystem::Futimens(int fd, const struct timespec times[2]) {
    return Fail(FileCall::kTimes, InScope(fd), [&] { return PathOf(fd); }) ? -1 : FileSystemCalls::Futimens(fd, times);
}

int FaultInjectingFileSystem::Mkdirat(int directory, const char* path, mode_t mode) {
    return Fail(FileCall::kMkdir, InScopeAt(directory, path), [&] { return PathAt(directory, path); })
               ? -1
               : FileSystemCalls::Mkdirat(directory, path, mode);
}

int FaultInjectingFileSystem::Fstatat(int directory, const char* path, struct stat* result, int flags) {
    return Fail(FileCall::kStat, InScopeAt(directory, path), [&] { return PathAt(directory, path); })
               ? -1
               : FileSystemCalls::Fstatat(directory, path, result, flags);
}

// Like Link, matches if either end is in scope, but here each name is first resolved against its
// own directory handle.
int FaultInjectingFileSystem::Linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
    const bool inScope = InScopeAt(fromDirectory, from) || InScopeAt(toDirectory, to);
    return Fail(FileCall::kLink, inScope,
                [&] { return PathAt(fromDirectory, from) + " -> " + PathAt(toDirectory, to); })
               ? -1
               : FileSystemCalls::Linkat(fromDirectory, from, toDirectory, to, flags);
}
