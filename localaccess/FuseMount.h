#pragma once
// The context of one FUSE mount and its open-file records, shared by the
// mount layer and the handlers. Internal to localaccess/ and its tests.
//
// Thread safety: libfuse runs handlers on many threads at once. The two
// tables and the pool lock themselves; openLock says which records they hold
// and how many handles each has. Each record has an upload lock and its own
// recursive lock, taken only through a LockedFuseFile or a FuseUploadTurn
// (FuseOpenFiles.h), which let them go however the holder ends. A record's
// fields are read and changed under its lock, which is held across the
// record's download and its last upload; a flush holds only the upload lock
// while it sends, so reads and writes of other handles go on (a write then
// leaves the record to upload again). attributeLocks serialise attribute
// changes of one entry; startLock guards started. Everything else is written
// only while the mount is made and unmade.
// Lock order: a record's upload lock, then its lock, then openLock, the
// tables, the pool and attributeLocks; startLock alone. No upload lock is
// taken while a record's lock is held, except in LockOpenFilesAt's set, which
// takes all its upload locks, then all its records, each in address order.
// RenameOpenFile and DetachOpenFiles, run under such a set, also take records
// opened after it was taken.

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diskformats/KelvorDiskNorm.h"
#include "foundation/CStr.h"
#include "foundation/KDClock.h"
#include "foundation/KFastMutex.h"
#include "foundation/KThread.h"
#include "foundation/KelvorHash.h"
#include "foundation/KelvorLAS.h"
#include "foundation/KelvorListLinks.h"

struct fuse;
struct fuse_chan;
struct fuse_operations;

using FuseUnmountCallback = void (*)(const char* mountPoint);

// The local copy of one open file, shared by every handle open on its path
// (the handles' fh is the copy's descriptor); taken from the mount's pool and
// never deleted while the mount lives. Slot 0 links: the by-handle table (or
// the pool's free list while unused).
struct _FuseFile : KelvorListLinks<_FuseFile> {
    // The record's entry in the by-path table.
    struct _PathKey : KelvorListLinks<_PathKey> {
        const char* Key() const { return path.GetString(); }
        CStr path;                  // remote path the file is open under
        _FuseFile* file = nullptr;  // the owning record
    };

    int Key() const { return handle; }

    // Held across an upload, and by a change of the file's name or size that
    // must not overtake one; taken before lock.
    std::mutex uploadLock;
    KFastMutex lock;               // recursive; guards the fields below; held through LockedFuseFile
    int handle = -1;               // descriptor of the local copy; -1 once closed
    int opens = 0;                 // handles open on the record; guarded by the mount's openLock
    CStr localPath;                // "<temp>/file.XXXXXX", unlinked once made
    _PathKey pathKey;              // entry in the by-path table while the file has its name
    int changedBits = 0;           // 1 times, 2 mode, 4 user, 8 group
    uint64_t version = 0;          // counts changes of the copy's data
    bool readOnly = false;         // no handle was opened for writing
    bool downloadPending = false;  // the copy does not hold the object yet
    bool needsUpload = false;      // data not uploaded since its last change
    bool detached = false;         // its name was removed or replaced: never uploaded
    bool flushFailed = false;      // the last upload failed for good
};

using FuseFilesByHandle = KelvorHash<_FuseFile, int, int, 50, KFastMutex>;
using FuseFilesByPath = KelvorHash<_FuseFile::_PathKey, const char*, const char*, 50, KFastMutex>;

// One mount. Handlers reach it as the private data of the libfuse context
// (or the caller installed on the thread, FuseCaller.h). Fields other than the tables and
// the records are written only while the mount is made and unmade.
struct _FuseMount {
    // The wrapper over disk (local and new-name form NFC); disk is not owned.
    _FuseMount(const char* mountPoint, const char* tempFolder, KelvorDiskAPI* disk, bool allowOther);
    ~_FuseMount();
    _FuseMount(const _FuseMount&) = delete;
    _FuseMount& operator=(const _FuseMount&) = delete;

    int retryCount = 3;                                  // retries after a failed disk call
    std::shared_ptr<KDClock> clock = KDClock::System();  // the times of entries made here
    CStr mountPoint;                                     // first token of the mount text
    CStr tempFolder;                                     // where local copies are made
    std::unique_ptr<KelvorDiskNorm> disk;                // the wrapper; owned, the wrapped disk is not
    struct fuse* fuse = nullptr;                         // libfuse's file system, null until fuse_new
    struct fuse_chan* channel = nullptr;                 // from fuse_mount
    FuseUnmountCallback unmountCallback;                 // process-wide callback when made
    KThread loopThread;                                  // runs the libfuse loop
    bool allowOther = false;                             // other users admitted: record callers' owners
    std::string device;                                  // "major:minor" of the mount, empty when unknown
    std::mutex startLock;                                // guards started
    std::condition_variable startSignal;                 // notified when started is set
    bool started = false;                                // the kernel's INIT was answered, or the loop ended
    FuseFilesByHandle filesByHandle;                     // open files by local handle
    FuseFilesByPath filesByPath;                         // open files that have their name, by remote path
    // Guards which records the tables hold and each record's opens, so an open
    // joins a record only while it is registered. Held for table changes only.
    std::mutex openLock;
    KelvorLAS<_FuseFile, _FuseFile, KFastMutex> filePool;  // records, reused
    // Serialise the read-change-write of one entry's attribute text (by path hash), so two
    // changes of one entry at once cannot lose one of them.
    std::mutex attributeLocks[64];
};

namespace kd::fuse {

// The libfuse arguments of a mount text: "kelvordiskserver", "-o",
// "fsname=kelvordiskserver", "-o", "subtype=kelvordiskserver", the allowed
// further tokens, "-o", "hard_remove", and with allowOther "-o",
// "allow_other", "-o", "default_permissions". *mountPoint receives the first
// token (empty for a blank mount text). Throws 53 naming a refused token.
std::vector<std::string> BuildFuseArguments(const char* mountSpec, bool allowOther, std::string* mountPoint);

// Clears a stale mount of ours, then makes sure mountPoint is a directory
// (created 0700 when missing). Throws 53 with the messages of Mount.
void PrepareMountPoint(const std::string& mountPoint);

// Runs "fusermount -u -- path" (no shell, its standard error discarded) when
// /proc/self/mountinfo shows a "fuse.kelvordiskserver" mount at exactly that
// path; true when it ran. The result of the program is ignored.
bool fusermount_unmount(const char* path);

// Whether mountinfo text shows a mount of type "fuse.kelvordiskserver" at
// exactly path (an absolute path, no trailing '/'); *device (when given)
// receives the "major:minor" of the topmost such mount.
bool IsKelvorMountIn(const std::string& mountinfo, const std::string& path, std::string* device = nullptr);
// The same asked of /proc/self/mountinfo, for any path.
bool IsKelvorMount(const std::string& path, std::string* device = nullptr);
// path made absolute against the working directory, without "//", "/./" and a trailing '/'.
std::string AbsoluteMountPath(const std::string& path);

// Standard error captured into a file while libfuse may write to it; the
// descriptor is restored afterwards. One capture at a time in the process.
class CapturedStderr {
public:
    CapturedStderr();   // starts; nothing is captured when the file cannot be made
    ~CapturedStderr();  // restores standard error if Finish was not called
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;
    // Restores standard error and returns what was written meanwhile.
    CStr Finish();

private:
    std::string path_;  // the capture file, empty when none
    int savedFd_ = -1;  // duplicate of the original descriptor 2
};

// Fills the process-wide operations table and returns it.
const struct fuse_operations* InitFuseOperations();

// Mounts, builds the context and starts its loop thread; *handle receives it.
void MountFuseFilesystem(const char* mountPoint, std::vector<std::string> args, const char* tempFolder,
                         KelvorDiskAPI* disk, void** handle, bool allowOther);

// The loop thread: runs the libfuse loop, then the unmount callback.
void FuseThreadMain(_FuseMount* context);

}  // namespace kd::fuse
