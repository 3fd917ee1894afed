// Mount and unmount: arguments, libfuse objects, the loop thread.
#include "localaccess/FuseMount.h"

#include <fcntl.h>
#include <fuse.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorHashFunctions.h"
#include "localaccess/FuseHandlers.h"
#include "localaccess/FuseOpenFiles.h"
#include "localaccess/FuseRetry.h"
#include "localaccess/KelvorFuse.h"

// Mounts a Kelvor disk through libfuse, serves it on a background thread and takes it down again.
// Mount builds the arguments, clears the mount point and lets MountFuseFilesystem create the
// channel, the context and the loop thread; it then waits until FuseInit, or the end of the loop,
// marks the context started. The context is the libfuse private data and also the caller's opaque
// handle, which Unmount takes back and deletes. Unmount must flush, end the loop, join its thread
// and destroy the libfuse object in that order, because handlers use the context until the loop
// has returned.
extern char** environ;

namespace {

// Set before mounts, read by handlers of running mounts.
std::atomic<int> defaultModeMask{022};
// Copied into each context when it is made, so a later SetUnmountEvent affects only mounts made
// afterwards.
std::atomic<FuseUnmountCallback> unmountCallback{nullptr};
struct fuse_operations operations;

int IntCompareKey(int a, int b) { return IntCompare(a, b); }

// Reached from FuseInit and again when the loop ends; setting the flag twice is harmless.
void MarkStarted(_FuseMount* context) {
    std::lock_guard lock(context->startLock);
    context->started = true;
    context->startSignal.notify_all();
}

// Mount returns once the kernel's INIT is answered: the file system serves,
// and an unmount right away cannot leave libfuse's half-made state behind.
void WaitUntilStarted(_FuseMount* context) {
    std::unique_lock lock(context->startLock);
    // The predicate is checked before sleeping, so a start signalled before this call is not
    // missed. After 30 seconds the wait ends whether or not started is set.
    context->startSignal.wait_for(lock, std::chrono::seconds(30), [context] { return context->started; });
}

// An owned libfuse argument vector, freed on every path.
class FuseArgs {
public:
    explicit FuseArgs(const std::vector<std::string>& args) {
        for (const auto& a : args)
            if (fuse_opt_add_arg(&args_, a.c_str()) != 0) throw std::bad_alloc();
    }
    ~FuseArgs() { fuse_opt_free_args(&args_); }
    FuseArgs(const FuseArgs&) = delete;
    FuseArgs& operator=(const FuseArgs&) = delete;
    struct fuse_args* Get() {
        return &args_;
    }

private:
    struct fuse_args args_ = FUSE_ARGS_INIT(0, nullptr);  // owned strings
};

// Lazy unmount through the fusermount helper, for a process that may not call umount2 itself. No
// shell is involved, and "--" keeps a path beginning with '-' from being read as an option.
void RunLazyFusermount(const char* path) {
    char* argv[] = {const_cast<char*>("fusermount"), const_cast<char*>("-u"), const_cast<char*>("-z"),
                    const_cast<char*>("--"),         const_cast<char*>(path), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "fusermount", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return;
    int status = 0;
    // Reaps the child so that no zombie stays behind; a wait interrupted by a signal is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Takes our mount off its mount point so the kernel ends the connection and
// the loop returns; open files of other processes lose the connection.
// Nothing is done when the mount point no longer shows this mount.
void DetachMount(_FuseMount* context) {
    const char* mp = context->mountPoint.GetString();
    std::string device;
    // The type check alone would also match a newer mount of ours on the same path, so the device
    // must agree too: with "0:52" recorded and "0:57" found, nothing is detached. When no device
    // was recorded, the type check decides.
    if (!kd::fuse::IsKelvorMount(mp, &device) || (!context->device.empty() && device != context->device)) return;
    if (umount2(mp, 0) == 0) return;
    // Open files make the plain unmount fail with EBUSY; this one aborts the connection and
    // detaches the mount point at once.
    if (errno == EBUSY && umount2(mp, MNT_FORCE | MNT_DETACH) == 0) return;
    // errno comes from whichever umount2 call failed last.
    if (errno == EPERM) RunLazyFusermount(mp);
}

}  // namespace

// The global callback needs its "::" below, since the plain name would mean the member being
// initialised.
_FuseMount::_FuseMount(const char* mountPointText, const char* tempFolderText, KelvorDiskAPI* wrapped, bool allowOthers)
    : mountPoint(mountPointText),
      tempFolder(tempFolderText),
      disk(std::make_unique<KelvorDiskNorm>(wrapped, NormalFormComposed, NormalFormComposed)),
      unmountCallback(::unmountCallback.load()),
      allowOther(allowOthers),
      filesByHandle(IntHash, IntCompareKey),
      filesByPath(StringHash, StringCompare),
      filePool(50, 25) {}

// Runs after the loop thread was joined, or when mounting failed before it started, so no handler
// uses the tables. A handle of -1 means the copy is already closed.
_FuseMount::~_FuseMount() {
    // Records still registered are dropped with the pool; their copies are closed.
    for (FuseFilesByHandle::KelvorHashWalker walk(filesByHandle); _FuseFile* file = walk.Current(); walk.Advance())
        if (file->handle >= 0) FileSystemCalls::Current().Close(file->handle);
}

namespace kd::fuse {

// The default 022 (octal) clears the write bits of group and others: 0666 becomes 0644.
void SetUmask(int mask) { defaultModeMask = mask; }
int GetUmask() { return defaultModeMask; }
void SetUnmountEvent(void (*callback)(const char* mountPoint)) { unmountCallback = callback; }

const struct fuse_operations* InitFuseOperations() {
    // Operations not assigned below stay null, which tells libfuse that they are not implemented.
    memset(&operations, 0, sizeof(operations));
    operations.getattr = FuseGetattr;
    operations.readlink = FuseReadlink;
    operations.mknod = FuseMknod;
    operations.mkdir = FuseMkdir;
    operations.unlink = FuseUnlink;
    operations.rmdir = FuseRmdir;
    operations.symlink = FuseSymlink;
    operations.rename = FuseRename;
    operations.chmod = FuseChmod;
    operations.chown = FuseChown;
    operations.truncate = FuseTruncate;
    operations.open = FuseOpen;
    operations.read = FuseRead;
    operations.write = FuseWrite;
    operations.statfs = FuseStatfs;
    operations.flush = FuseFlush;
    operations.release = FuseRelease;
    operations.fsync = FuseFsync;
    operations.opendir = FuseOpendir;
    operations.readdir = FuseReaddir;
    operations.releasedir = FuseReleasedir;
    operations.init = FuseInit;
    operations.destroy = FuseDestroy;
    operations.create = FuseCreate;
    operations.ftruncate = FuseFtruncate;
    operations.fgetattr = FuseFgetattr;
    operations.utimens = FuseUtimens;
    // An open file that was removed reaches the handlers without a path.
    operations.flag_nullpath_ok = 1;
    return &operations;
}

void MountFuseFilesystem(const char* mountPoint, std::vector<std::string> args, const char* tempFolder,
                         KelvorDiskAPI* disk, void** handle, bool allowOther) {
    const struct fuse_operations* ops = InitFuseOperations();
    FuseArgs fuseArgs(args);

    struct fuse_chan* channel = nullptr;
    CStr captured;
    {
        CapturedStderr capture;
        // libfuse reports the cause of a failure only on standard error, hence the capture; its
        // scope ends before the throw. fuse_mount takes its own options out of the vector and
        // leaves the rest for fuse_new.
        channel = fuse_mount(mountPoint, fuseArgs.Get());
        captured = capture.Finish();
    }
    if (!channel) KD_THROW(xDriveMapFailedKext, "fuse_mount(%s) failed: %s", mountPoint, captured.GetString());

    auto context = std::make_unique<_FuseMount>(mountPoint, tempFolder, disk, allowOther);
    context->channel = channel;
    // Recorded while the mount is fresh, for DetachMount to recognise it later; stays empty when
    // the mount is not found.
    IsKelvorMount(mountPoint, &context->device);
    struct fuse* fs = nullptr;
    {
        CapturedStderr capture;
        fs = fuse_new(channel, fuseArgs.Get(), ops, sizeof(*ops), context.get());
        captured = capture.Finish();
    }
    if (!fs) {
        // The kernel mount already exists here and would otherwise outlive the failed call.
        fuse_unmount(mountPoint, channel);
        KD_THROW(xDriveMapFailedKext, "fuse_new(%s) failed: %s", mountPoint, captured.GetString());
    }
    context->fuse = fs;
    _FuseMount* const running = context.get();
    // The thread gets a bare pointer; ownership passes to *handle below, and Unmount joins the
    // thread before deleting the context.
    context->loopThread = KThread("FuseLoop", [running] { FuseThreadMain(running); });
    WaitUntilStarted(context.get());
    *handle = context.release();
}

void FuseThreadMain(_FuseMount* context) {
    if (!context) return;
    fuse_loop_mt(context->fuse);
    // Releases a mount still waiting when the loop ended before INIT arrived.
    MarkStarted(context);
    if (context->unmountCallback) context->unmountCallback(context->mountPoint.GetString());
}

void Mount(const char* mountSpec, const char* tempFolder, KelvorDiskAPI* disk, void** handle, bool allowOther) {
    if (kelvorDebugLevel > 3) ExternDebugPrint("kelvorfuse_mount(%s)", mountSpec ? mountSpec : "");
    try {
        std::string mountPoint;
        std::vector<std::string> args = BuildFuseArguments(mountSpec, allowOther, &mountPoint);
        // Has to precede PrepareMountPoint, as a dead mount left on the path would get in the way
        // of examining the directory.
        if (!mountPoint.empty()) fusermount_unmount(mountPoint.c_str());
        PrepareMountPoint(mountPoint);
        MountFuseFilesystem(mountPoint.c_str(), std::move(args), tempFolder, disk, handle, allowOther);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void Unmount(void* handle) {
    std::unique_ptr<_FuseMount> context(static_cast<_FuseMount*>(handle));
    if (!context) return;
    if (kelvorDebugLevel > 3) ExternDebugPrint("kelvorfuse_unmount(%s)", context->mountPoint.GetString());
    // Done while the mount still serves, before the loop is told to stop.
    FlushOpenFilesForUnmount(context.get());
    // Only sets the exit flag; threads blocked reading the channel wake when DetachMount ends the
    // connection, which lets Join return.
    fuse_exit(context->fuse);
    DetachMount(context.get());
    context->loopThread.Join();
    // The session closes the channel; the mount point is already free.
    fuse_destroy(context->fuse);
    context->fuse = nullptr;
    context->channel = nullptr;
}

}  // namespace kd::fuse

void* FuseInit(struct fuse_conn_info* connection) {
    FuseTrace("%03d|---|INIT|---");
    // Without big writes the kernel hands over writes in 4 KiB pieces, one
    // round trip each; with them up to the channel's buffer (128 KiB).
    if (connection && (connection->capable & FUSE_CAP_BIG_WRITES)) connection->want |= FUSE_CAP_BIG_WRITES;
    struct fuse_context* c = fuse_get_context();
    auto* context = static_cast<_FuseMount*>(c->private_data);
    if (context) {
        context->fuse = c->fuse;
        MarkStarted(context);
    }
    // libfuse replaces its private data with this result, so later handlers find their mount
    // through it.
    return context;
}

// Frees nothing, because the context belongs to the holder of the mount handle.
void FuseDestroy(void*) { FuseTrace("%03d|---|DESTROY|---"); }
