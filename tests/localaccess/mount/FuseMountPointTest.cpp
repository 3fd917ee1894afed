// The mount point: made, refused, cleared of a dead mount, free again after unmount.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "localaccess/FuseMount.h"
#include "localaccess/KelvorFuse.h"
#include "tests/localaccess/mount/FuseMountFixture.h"
#include "tests/support/shared/CaughtException.h"

namespace {

using Args = std::vector<std::string>;

TEST_F(FuseMountTest, MissingMountPointIsCreatedPrivate) {
    MountDisk();
    EXPECT_TRUE(kd::fuse::IsKelvorMount(mountPoint_));
    // Unmounted first, so that stat sees the local directory and not the root of the mounted disk.
    UnmountDisk();
    struct stat st {};
    ASSERT_EQ(stat(mountPoint_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(FuseMountTest, AfterUnmountTheMountPointIsAnOrdinaryDirectory) {
    disk_.AddFile("/remote", "r");
    MountDisk();
    UnmountDisk();
    EXPECT_FALSE(kd::fuse::IsKelvorMount(mountPoint_));
    EXPECT_EQ(RunTool({"ls", "-A", mountPoint_}).output, "");
    // With the mount gone this write lands in the local folder, so disk_ must not learn of the
    // file.
    std::ofstream(At("/local")) << "local";
    EXPECT_FALSE(disk_.Exists("/local"));
    kd::fuse::Unmount(nullptr);  // nothing to do
}

// Shared between the test and RecordEnd, which is a plain function with no user pointer and so
// needs globals. endedLock guards endedMountPoint.
std::mutex endedLock;
std::condition_variable endedSignal;
std::string endedMountPoint;

void RecordEnd(const char* mountPoint) {
    std::lock_guard lock(endedLock);
    endedMountPoint = mountPoint;
    endedSignal.notify_all();
}

TEST_F(FuseMountTest, ALoopEndedFromOutsideRunsTheCallbackAndUnmountStillCleansUp) {
    kd::fuse::SetUnmountEvent(RecordEnd);
    MountDisk();
    kd::fuse::SetUnmountEvent(nullptr);  // mounts made later go without it; this one keeps it
    ASSERT_EQ(RunTool({"umount", mountPoint_}).exitCode, 0);
    {
        std::unique_lock lock(endedLock);
        // The predicate looks at the string, so a callback that ran before the wait began is not
        // missed.
        ASSERT_TRUE(endedSignal.wait_for(lock, std::chrono::seconds(30), [] { return !endedMountPoint.empty(); }));
        EXPECT_EQ(endedMountPoint, mountPoint_);
    }
    // handle_ is still set although the kernel mount is already gone, so this covers unmounting a
    // loop that has ended by itself.
    UnmountDisk();
    EXPECT_FALSE(kd::fuse::IsKelvorMount(mountPoint_));
}

TEST_F(FuseMountTest, ARefusalOfLibfuseCarriesWhatItWrote) {
    ASSERT_EQ(mkdir(mountPoint_.c_str(), 0700), 0);
    void* handle = nullptr;
    const auto thrown = ThrownBy([&] {
        // Calls the lower function directly, because Mount refuses tokens it does not allow and
        // libfuse would never see this one.
        kd::fuse::MountFuseFilesystem(mountPoint_.c_str(), {"kelvordiskserver", "-o", "no_such_option"}, cache_.c_str(),
                                      &disk_, &handle, false);
    });
    // Code 54 marks a refusal by libfuse; the tests below expect 53 for a bad mount point or
    // option.
    EXPECT_EQ(thrown.code, 54);
    EXPECT_NE(thrown.message.find("failed: "), std::string::npos) << thrown.message;
    EXPECT_NE(thrown.message.find("no_such_option"), std::string::npos) << thrown.message;
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(kd::fuse::IsKelvorMount(mountPoint_));
}

TEST_F(FuseMountTest, MountPointsThatCannotServe) {
    std::ofstream(root_ + "/file") << "x";
    const std::string file = root_ + "/file";
    struct Case {
        std::string spec;
        std::string message;
    };
    // One row per way to fail. A plain file is no directory. Blanks alone leave an empty path,
    // hence the empty parentheses. A path below a file fails on access with ENOTDIR (20). With a
    // missing parent the mount point counts as absent, and creating it then fails with ENOENT (2),
    // so parents are not made.
    const Case cases[] = {
        {file, "Mount point is not a directory (" + file + ")"},
        {"   ", "Unable to access mount point (): No such file or directory (2)"},
        {file + "/below", "Unable to access mount point (" + file + "/below): Not a directory (20)"},
        {root_ + "/missing/deeper",
         "Failed to create mount point (" + root_ + "/missing/deeper): No such file or directory (2)"},
    };
    for (const auto& c : cases) {
        void* handle = nullptr;
        const auto thrown = ThrownBy([&] { kd::fuse::Mount(c.spec.c_str(), cache_.c_str(), &disk_, &handle, false); });
        EXPECT_EQ(thrown.code, 53) << c.spec;
        EXPECT_EQ(thrown.message, c.message);
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(FuseMountTest, ReadOnlyOptionGivesItsArgumentVectorAndMounts) {
    std::string mountPoint;
    // The caller's option lands after the fsname and subtype pairs and before hard_remove; the
    // mount point is handed back separately, without the option text.
    EXPECT_EQ(kd::fuse::BuildFuseArguments((mountPoint_ + " -o ro").c_str(), false, &mountPoint),
              (Args{"kelvordiskserver", "-o", "fsname=kelvordiskserver", "-o", "subtype=kelvordiskserver", "-o", "ro",
                    "-o", "hard_remove"}));
    EXPECT_EQ(mountPoint, mountPoint_);
    disk_.AddFile("/f", "x");
    // Extra blanks around the tokens must make no difference: MountDisk adds one more in front of
    // these.
    MountDisk("  -o   ro ");
    EXPECT_EQ(RunTool({"cat", At("/f")}).output, "x");
    EXPECT_EQ(mkdir(At("/d").c_str(), 0755), -1);
    EXPECT_EQ(errno, EROFS);
}

TEST_F(FuseMountTest, RefusedTokensFailBeforeAnythingIsMounted) {
    // Covers a refused option alone and within a list, a bare flag, -o without a value, a bad
    // value and the "--" marker.
    for (const char* extra : {"-o allow_other", "-o ro,suid", "-o dev", "-d", "-o", "-o attr_timeout=x", "--"}) {
        void* handle = nullptr;
        const std::string spec = mountPoint_ + " " + extra;
        const auto thrown = ThrownBy([&] { kd::fuse::Mount(spec.c_str(), cache_.c_str(), &disk_, &handle, false); });
        EXPECT_EQ(thrown.code, 53) << extra;
        EXPECT_NE(thrown.message.find("Mount option not allowed"), std::string::npos) << thrown.message;
        EXPECT_EQ(handle, nullptr);
    }
    const auto thrown = ThrownBy([&] {
        void* handle = nullptr;
        // In a list each option is judged by itself: ro passes, so the message names only
        // allow_other.
        kd::fuse::Mount((mountPoint_ + " -o ro,allow_other").c_str(), cache_.c_str(), &disk_, &handle, false);
    });
    EXPECT_EQ(thrown.message, "Mount option not allowed (allow_other)");
    EXPECT_FALSE(kd::fuse::IsKelvorMount(mountPoint_));
    // The folder does not even exist, so the refusal came before the mount point was created.
    EXPECT_NE(access(mountPoint_.c_str(), F_OK), 0);
}

TEST_F(FuseMountTest, DeadMountOfAKilledProcessIsClearedAndMountedAgain) {
    mkdir(mountPoint_.c_str(), 0700);
    KDTestProcess holder({KD_FUSE_MOUNT_HOLDER, mountPoint_, cache_});
    // The holder prints this line only once its mount stands, so the steps below cannot run too
    // early.
    ASSERT_EQ(holder.ReadLine(std::chrono::seconds(30)), "mounted");
    EXPECT_EQ(RunTool({"cat", At("/held")}).output, "held");
    // SIGKILL cannot be caught, so the holder has no chance to unmount and its mount stays behind
    // without a server.
    kill(holder.Pid(), SIGKILL);
    holder.Stop();
    struct stat st {};
    EXPECT_EQ(stat(mountPoint_.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOTCONN);

    disk_.AddFile("/mine", "m");
    MountDisk();
    // Seeing only "mine", and not the holder's "held", shows that the new disk answers at this
    // path.
    EXPECT_EQ(RunTool({"ls", mountPoint_}).output, "mine\n");
}

TEST_F(FuseMountTest, DeadMountIsDetachedByTheMountPointCheck) {
    mkdir(mountPoint_.c_str(), 0700);
    KDTestProcess holder({KD_FUSE_MOUNT_HOLDER, mountPoint_, cache_});
    ASSERT_EQ(holder.ReadLine(std::chrono::seconds(30)), "mounted");
    kill(holder.Pid(), SIGKILL);
    holder.Stop();
    // Only the check runs here, without a mount after it, so the stat below reaching a plain
    // directory is the work of the check alone.
    ASSERT_NO_THROW(kd::fuse::PrepareMountPoint(mountPoint_));
    struct stat st {};
    EXPECT_EQ(stat(mountPoint_.c_str(), &st), 0);
    EXPECT_FALSE(kd::fuse::IsKelvorMount(mountPoint_));
}

}  // namespace
