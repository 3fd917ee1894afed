#pragma once
// Fault injection for everything that writes through the file seam
// (FileSystemCalls): settings, documents, caches, the write-behind queue and
// logs. Install it with ScopedFileSystemCalls.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FileSystemCalls.h"

// The kinds of call the fault injection counts. An open with O_CREAT is a
// kCreate, any other a kOpen; a pread is a kRead, a pwrite a kWrite, an fstat
// and an lstat a kStat, a syncfs a kSync, an lchown a kChown and an fchmodat a kChmod; the
// calls relative to a directory count as their plain kinds (futimens a kTimes).
enum class FileCall {
    kOpen,
    kCreate,
    kRead,
    kWrite,
    kStat,
    kChmod,
    kChown,
    kSync,
    kClose,
    kRename,
    kUnlink,
    kMkdir,
    kLink,
    kTruncate,
    kReadlink,
    kMknod,
    kSymlink,
    kTimes,
    kListXattr,
    kGetXattr,
    kSetXattr
};
inline constexpr int kFileCallKinds = 21;

// "open", "create", "write", "fsync", ... for test messages.
const char* FileCallName(FileCall call);

// Passes every call to the real file system and fails the Nth counted call of
// a chosen kind (or of any kind), once or from then on, with a chosen errno.
// A failed Close still releases the descriptor, as on Linux. Counting starts
// at construction. Thread safety: the calls may come from any thread; set the
// faults up before installing it.
class FaultInjectingFileSystem : public FileSystemCalls {
public:
    enum Repeat {
        kOnce,   // only the Nth call fails
        kAlways  // the Nth call and every later one of its kind
    };

    // Counts (and fails) only calls on paths inside directory, the directory
    // itself included, and on descriptors opened there, so other threads'
    // files (logs, sockets) do not disturb the count. Empty: every call.
    explicit FaultInjectingFileSystem(std::string directory = {});

    // Fails the nth (1-based) counted call of the kind with errno = error;
    // FailNthCall counts calls of every kind. One fault at a time: the last
    // set-up holds.
    void FailNth(FileCall call, unsigned nth, int error = EIO, Repeat repeat = kOnce);
    void FailNthCall(unsigned nth, int error = EIO, Repeat repeat = kOnce);

    // A disk that fills up (write and pwrite): the write that crosses `bytes` written in all is
    // cut short, every later one fails with ENOSPC.
    void DiskFullAfter(uint64_t bytes);

    // Each write takes at most one byte and every third is interrupted
    // (EINTR), so only callers that resume short writes finish.
    void TrickleWrites();

    // Keeps, from now on, every counted call in order with what it was made
    // on (a path; for a descriptor the path it was opened with; "from -> to"
    // for a rename or link), so a test can check the order of a sequence.
    void RecordCalls();
    struct RecordedCall {
        FileCall call;
        std::string subject;
    };
    std::vector<RecordedCall> Recorded() const;

    bool Fired() const;                           // some call was made to fail
    std::optional<FileCall> FirstFailed() const;  // the kind of the first failed call
    unsigned Count(FileCall call) const;          // counted calls of the kind so far
    unsigned CountAll() const;                    // counted calls of every kind so far

    int Open(const char* path, int flags, mode_t mode) override;
    ssize_t Read(int fd, void* buffer, size_t size) override;
    ssize_t Write(int fd, const void* data, size_t size) override;
    ssize_t Pread(int fd, void* buffer, size_t size, off_t offset) override;
    ssize_t Pwrite(int fd, const void* data, size_t size, off_t offset) override;
    int Stat(const char* path, struct stat* result) override;
    int Fstat(int fd, struct stat* result) override;
    int Ftruncate(int fd, off_t size) override;
    int Fchmod(int fd, mode_t mode) override;
    int Fchown(int fd, uid_t owner, gid_t group) override;
    int Fsync(int fd) override;
    int Syncfs(int fd) override;
    int Close(int fd) override;
    int Rename(const char* from, const char* to) override;
    int Unlink(const char* path) override;
    int Mkdir(const char* path, mode_t mode) override;
    int Link(const char* from, const char* to) override;
    int Lstat(const char* path, struct stat* result) override;
    ssize_t Readlink(const char* path, char* buffer, size_t size) override;
    int Lchown(const char* path, uid_t owner, gid_t group) override;
    int Fchmodat(int directory, const char* path, mode_t mode, int flags) override;
    int Mknod(const char* path, mode_t mode, dev_t device) override;
    int Symlink(const char* target, const char* linkPath) override;
    int Utimensat(int directory, const char* path, const struct timespec times[2], int flags) override;
    ssize_t Llistxattr(const char* path, char* list, size_t size) override;
    ssize_t Lgetxattr(const char* path, const char* name, void* value, size_t size) override;
    int Lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) override;
    int Openat(int directory, const char* path, int flags, mode_t mode) override;
    int Renameat(int fromDirectory, const char* from, int toDirectory, const char* to) override;
    int Unlinkat(int directory, const char* path, int flags) override;
    int Futimens(int fd, const struct timespec times[2]) override;
    int Mkdirat(int directory, const char* path, mode_t mode) override;
    int Fstatat(int directory, const char* path, struct stat* result, int flags) override;
    int Linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) override;

private:
    bool InScope(const char* path) const;
    bool InScope(int fd) const;
    // A name looked up in an open directory: in scope when the directory's
    // current path joined with the name is.
    bool InScopeAt(int directory, const char* path) const;
    // Counts a call in scope (recorded with subject() while recording); true
    // with errno set when it is to fail.
    template <typename Subject>
    bool Fail(FileCall call, bool inScope, Subject subject);
    // What a descriptor or a name in an open directory stands for, for the record.
    std::string PathOf(int fd) const;
    std::string PathAt(int directory, const char* path) const;
    // Registers a descriptor opened in scope.
    void Opened(int fd, bool inScope, const char* path);
    // How much of a write of size bytes goes through now: trickling and a full
    // disk cut it short (0: interrupted, or the disk is full).
    size_t DiskRoomFor(size_t size);
    // A write or pwrite in scope: the faults, a full disk and trickling, then
    // write(data, room) for the part that goes through.
    template <typename WriteCall>
    ssize_t CountedWrite(int fd, size_t size, WriteCall write);

    const std::string directory_;             // scope of the counting; empty: everything
    mutable std::mutex lock_;                 // guards everything below
    std::map<int, std::string> descriptors_;  // open descriptors of files inside the scope, with their paths
    unsigned counts_[kFileCallKinds] = {};    // counted calls per kind
    unsigned countAll_ = 0;                   // counted calls of every kind
    std::optional<FileCall> faultCall_;       // the kind to fail; empty: any kind
    unsigned faultNth_ = 0;                   // the call to fail; 0: none
    int faultError_ = EIO;                    // errno of a failed call
    Repeat faultRepeat_ = kOnce;              // only the Nth, or from the Nth on
    std::optional<FileCall> firstFailed_;     // the kind of the first failed call
    std::optional<uint64_t> diskRoom_;        // bytes the disk still takes; empty: no limit
    bool trickle_ = false;                    // writes take one byte, every third is interrupted
    std::atomic<bool> recording_{false};      // counted calls are kept in recorded_
    std::vector<RecordedCall> recorded_;      // the counted calls since RecordCalls, in order
    unsigned trickleWrites_ = 0;              // writes seen while trickling
};

// One run of a fault sweep.
struct FileFaultRun {
    unsigned nth = 0;                // the counted call made to fail
    std::optional<FileCall> failed;  // its kind; empty in the last run, where no fault fired
    std::string Describe() const;    // "call 3 (write)" or "no fault"
};

// Runs an operation once for each file call it makes, failing call 1, 2, ...
// in turn, until a run in which no fault fires; `check` looks at each run's
// outcome. Every call inside `directory` counts. prepare (optional) runs
// before each run and check after it, both without the faulty seam; setUp
// (optional) runs between prepare and the operation with the seam installed
// but no fault armed, so the files it opens inside `directory` count for the
// operation while its own calls never fail.
struct FileFaultSweep {
    std::string directory;  // only calls inside it count and fail
    int error = EIO;        // errno of the failed call
    FaultInjectingFileSystem::Repeat repeat = FaultInjectingFileSystem::kOnce;
    std::function<void()> prepare;                   // restores the starting state
    std::function<void()> setUp;                     // opens what the operation works on
    std::function<void()> action;                    // the operation under test
    std::function<void(const FileFaultRun&)> check;  // judges one run
    unsigned maxRuns = 1000;                         // more fails the test: the operation never settles
};

// The number of runs in which a fault fired (the calls the operation makes).
unsigned RunFileFaultSweep(const FileFaultSweep& sweep);
