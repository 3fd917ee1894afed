#include "tests/localaccess/mount/FuseMountFixture.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "foundation/KDException.h"
#include "localaccess/FuseMount.h"
#include "localaccess/KelvorFuse.h"

namespace {

// Runs once per binary, before any test.
class DeadMountSweep : public ::testing::Environment {
public:
    void SetUp() override { DetachDeadTestMounts(); }
};
const auto* const sweep = ::testing::AddGlobalTestEnvironment(new DeadMountSweep);

}  // namespace

bool FuseMountsPossible(std::string* why) {
    if (geteuid() != 0) {
        *why = "needs root";
        return false;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = "needs /dev/fuse";
        return false;
    }
    return true;
}

void DetachDeadTestMounts() {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
        if (line.find(" - fuse.kelvordiskserver ") == std::string::npos) continue;
        if (mountPoint.rfind("/tmp/kdfuse-", 0) != 0) continue;
        // Only folders no running test can still own (a test lives at most a few minutes);
        // stale mounts made on purpose by a test running now stay.
        const std::string folder = mountPoint.substr(0, mountPoint.rfind('/'));
        struct stat st {};
        if (stat(folder.c_str(), &st) != 0 || time(nullptr) - st.st_mtime < 600) continue;
        if (stat(mountPoint.c_str(), &st) != 0 && errno == ENOTCONN) umount2(mountPoint.c_str(), MNT_DETACH);
    }
}

KDTestProcess::Result RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return KDTestProcess::Run(argv, {{"LC_ALL", "C"}}, timeout);
}

void FuseMountTest::SetUp() {
    std::string why;
    if (!FuseMountsPossible(&why)) GTEST_SKIP() << why;
    char pattern[] = "/tmp/kdfuse-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    mountPoint_ = root_ + "/mnt";
    cache_ = root_ + "/cache";
    ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
}

void FuseMountTest::MountDisk(const std::string& extra, bool allowOther) {
    const std::string spec = mountPoint_ + (extra.empty() ? "" : " " + extra);
    try {
        kd::fuse::Mount(spec.c_str(), cache_.c_str(), &disk_, &handle_, allowOther);
    } catch (const KDException& e) {
        FAIL() << "mount failed: " << e.code << " " << e.message.GetString();
    }
}

void FuseMountTest::UnmountDisk() {
    kd::fuse::Unmount(handle_);
    handle_ = nullptr;
}

void FuseMountTest::TearDown() {
    if (root_.empty()) return;
    UnmountDisk();
    // Whatever a failed test left mounted goes, so the folder can go too.
    for (int i = 0; i < 5 && kd::fuse::IsKelvorMount(mountPoint_); ++i)
        RunTool({"umount", "-l", mountPoint_}, std::chrono::seconds(10));
    RunTool({"rm", "-rf", "--one-file-system", root_}, std::chrono::seconds(30));
}
