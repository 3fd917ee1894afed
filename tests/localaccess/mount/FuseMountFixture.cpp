/*
 * Gives each mount test a private folder, something to mount there (disk_ or a full stack) and
 * ways to check what was really stored. UseStack has to come before PutRelayBeforeStore,
 * RestartStack and SecondStack, which reuse its bucket, and the first two its settings file.
 * MountDisk and UnmountDisk follow stack_ when it is set and otherwise work on disk_ through
 * handle_. Stored, StoredExists and ExpectSecondMountSeesTheSame drain the queue and then look
 * through a second stack with folders of its own, so the first one's cache cannot answer for the
 * store.
 */
#include "tests/localaccess/mount/FuseMountFixture.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "diskcore/DirectoryEntry.h"
#include "foundation/KDException.h"
#include "localaccess/FuseMount.h"
#include "localaccess/KelvorFuse.h"
#include "tests/support/shared/KDScaledClock.h"

namespace {

// Runs once per binary, before any test.
class DeadMountSweep : public ::testing::Environment {
public:
    void SetUp() override { DetachDeadTestMounts(); }
};
// Registration happens while statics are initialised, before main runs the tests. Googletest owns
// the object and deletes it.
const auto* const sweep = ::testing::AddGlobalTestEnvironment(new DeadMountSweep);

}  // namespace

std::string BackingName(const ::testing::TestParamInfo<Backing>& info) {
    return info.param == Backing::Memory ? "Memory" : "Stack";
}

void DetachDeadTestMounts() {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint)) continue;
        // The type follows the " - " separator, behind a varying number of optional fields, so it
        // is searched for in the whole line instead of read by position.
        if (line.find(" - fuse.kelvordiskserver ") == std::string::npos) continue;
        if (mountPoint.rfind("/tmp/kdfuse-", 0) != 0) continue;
        // Only folders no running test can still own (a test lives at most a few minutes);
        // stale mounts made on purpose by a test running now stay.
        const std::string folder = mountPoint.substr(0, mountPoint.rfind('/'));
        // The age comes from the parent folder, since stat on a dead mount itself fails:
        // /tmp/kdfuse-AbC123/mnt is judged by /tmp/kdfuse-AbC123.
        struct stat st {};
        if (stat(folder.c_str(), &st) != 0 || time(nullptr) - st.st_mtime < 600) continue;
        // ENOTCONN is the kernel's answer for a FUSE mount whose process is gone; a mount that
        // still answers stays. MNT_DETACH works even while something holds the mount open.
        if (stat(mountPoint.c_str(), &st) != 0 && errno == ENOTCONN) umount2(mountPoint.c_str(), MNT_DETACH);
    }
}

void WriteLocal(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string ReadLocal(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty string, just like an empty file.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

KDTestProcess::Result RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    // The C locale keeps the tools' messages and sort order the same on every machine, so tests
    // can compare output.
    return KDTestProcess::Run(argv, {{"LC_ALL", "C"}}, timeout);
}

void FuseMountTest::SetUp() {
    std::string why;
    // The skip returns with root_ still empty, which TearDown takes as nothing to clean up.
    if (!FuseMountsPossible(&why)) GTEST_SKIP() << why;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/kdfuse-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Just the name: the folder is not made here, so mounting has to create it.
    mountPoint_ = root_ + "/mnt";
    cache_ = root_ + "/cache";
    ASSERT_EQ(mkdir(cache_.c_str(), 0700), 0);
}

void FuseMountTest::MountDisk(const std::string& extra, bool allowOther) {
    const std::string mountText = mountPoint_ + (extra.empty() ? "" : " " + extra);
    try {
        if (stack_) {
            ASSERT_TRUE(extra.empty() && !allowOther) << "the stack mounts as its settings say";
            stack_->Mount();
        } else {
            kd::fuse::Mount(mountText.c_str(), cache_.c_str(), &disk_, &handle_, allowOther);
        }
    } catch (const KDException& e) {
        // FAIL only leaves this method. A caller that goes on to use the mount must check
        // HasFatalFailure first.
        FAIL() << "mount failed: " << e.code << " " << e.message.GetString();
    }
}

void FuseMountTest::UnmountDisk() {
    if (stack_) stack_->Unmount();
    // On the stack handle_ stays null and this call does nothing. Clearing it afterwards lets
    // TearDown unmount again after a test that already did.
    kd::fuse::Unmount(handle_);
    handle_ = nullptr;
}

void FuseMountTest::UseStack(int retryCount) {
    try {
        // The bucket comes first because the settings file names it, and the file must be written
        // before the stack is built from it.
        bucket_ = std::make_unique<KDTestStackBucket>("kd-fuse");
        KDTestStack::Settings settings;
        settings.bucket = bucket_->Name();
        settings.retryCount = retryCount;
        settings.cacheFolder = root_ + "/service";
        settings.mountPath = mountPoint_;
        KDTestStack::WriteSettingsFile(root_ + "/settings.xml", settings);
        stack_ = std::make_unique<KDTestStack>(root_ + "/settings.xml", cache_);
    } catch (const KDException& e) {
        FAIL() << "stack: " << e.code << " " << e.message.GetString();
    } catch (const std::exception& e) {
        FAIL() << "stack: " << e.what();
    }
}

void FuseMountTest::PutRelayBeforeStore(bool realTime) {
    ASSERT_TRUE(stack_) << "only the stack has a store";
    // Read before the reset, which takes the mounted state away with the old stack.
    const bool mounted = stack_->Mounted();
    stack_.reset();
    try {
        relay_ = std::make_unique<KDTestPeer>("store_relay");
    } catch (const std::exception& e) {
        FAIL() << "relay: " << e.what();
    }
    // At factor 20 a pause of 60 seconds takes 3.
    RestartStack(realTime ? nullptr : std::make_shared<KDScaledClock>(20));
    if (mounted && !HasFatalFailure()) MountDisk();
}

void FuseMountTest::RestartStack(std::shared_ptr<KDClock> clock) {
    // The old stack must be gone before the new one opens the same folders; assigning alone would
    // build the new one first.
    stack_.reset();
    try {
        KDTestStackOptions options;
        if (relay_) options.storeHost = relay_->Host();
        options.clock = std::move(clock);
        stack_ = std::make_unique<KDTestStack>(root_ + "/settings.xml", cache_, options);
    } catch (const KDException& e) {
        FAIL() << "stack: " << e.code << " " << e.message.GetString();
    } catch (const std::exception& e) {
        FAIL() << "stack: " << e.what();
    }
}

// Reports failure by throwing, because googletest's fatal assertions need a void function. The
// name must be unused in this test, as mkdir refuses an existing folder. relay_ is not applied
// here: a caller who wants it sets options.storeHost.
std::unique_ptr<KDTestStack> FuseMountTest::SecondStack(const std::string& name, bool mount,
                                                        const KDTestStackOptions& options) {
    const std::string folder = root_ + "/" + name;
    KDTestStack::Settings settings;
    settings.bucket = bucket_->Name();
    settings.cacheFolder = folder + "/service";
    settings.mountPath = folder + "/mnt";
    if (mkdir(folder.c_str(), 0700) != 0) throw std::runtime_error("cannot make " + folder);
    KDTestStack::WriteSettingsFile(folder + "/settings.xml", settings);
    auto stack = std::make_unique<KDTestStack>(folder + "/settings.xml", folder + "/cache", options);
    if (mount) stack->Mount();
    return stack;
}

void CollectData(const char* data, int length, const HTTPDataReceivedContext& context) {
    // Data may come in several pieces, so it is appended; the string must outlive the read.
    static_cast<std::string*>(context.userData)->append(data, size_t(length));
}

std::optional<std::string> FuseMountTest::Stored(const std::string& path) {
    if (!stack_) {
        if (!disk_.Exists(path)) return std::nullopt;
        return disk_.FileData(path);
    }
    EXPECT_TRUE(stack_->Drain()) << "the queue did not drain";
    // The counter gives reader1, reader2 and so on, so a test can call this repeatedly without
    // meeting an existing folder.
    auto reader = SecondStack("reader" + std::to_string(++secondStacks_), false);
    std::unique_ptr<DirectoryEntry> entry(reader->Disk().GetDirectoryEntry(path.c_str()));
    if (!entry || entry->isDirectory) return std::nullopt;
    std::string data;
    reader->Disk().ReadFile(path.c_str(), CollectData, &data, true, true, 0);
    return data;
}

// Unlike Stored on the stack, this also counts a directory as present.
bool FuseMountTest::StoredExists(const std::string& path) {
    if (!stack_) return disk_.Exists(path);
    EXPECT_TRUE(stack_->Drain()) << "the queue did not drain";
    auto reader = SecondStack("reader" + std::to_string(++secondStacks_), false);
    return std::unique_ptr<DirectoryEntry>(reader->Disk().GetDirectoryEntry(path.c_str())) != nullptr;
}

void FuseMountTest::ExpectSecondMountSeesTheSame() {
    if (!stack_) return;
    if (!stack_->Mounted()) MountDisk();
    ASSERT_TRUE(stack_->Drain()) << "the queue did not drain";
    std::unique_ptr<KDTestStack> second;
    try {
        second = SecondStack("second" + std::to_string(++secondStacks_), true);
    } catch (const KDException& e) {
        FAIL() << "second stack: " << e.code << " " << e.message.GetString();
    }
    // Symbolic links are compared as links, not followed. diff exits with 0 only when it finds no
    // difference.
    const auto diff =
        RunTool({"diff", "-r", "--no-dereference", mountPoint_, second->MountPoint()}, std::chrono::minutes(5));
    EXPECT_EQ(diff.exitCode, 0) << diff.output;
    second.reset();
}

void FuseMountTest::TearDown() {
    if (root_.empty()) return;
    // The mount goes first, then the stack, then the relay it talks through, and last the bucket
    // it stores in.
    UnmountDisk();
    stack_.reset();
    relay_.reset();
    bucket_.reset();
    // Whatever a failed test left mounted goes, so the folder can go too.
    for (int i = 0; i < 5 && kd::fuse::IsKelvorMount(mountPoint_); ++i)
        RunTool({"umount", "-l", mountPoint_}, std::chrono::seconds(10));
    // Should a mount survive even the detaching above, --one-file-system keeps rm from descending
    // into it and deleting the disk's files.
    RunTool({"rm", "-rf", "--one-file-system", root_}, std::chrono::seconds(30));
}

void FuseBackedMountTest::SetUp() {
    FuseMountTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from there, so it has to be checked
    // again here.
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam() == Backing::Stack) UseStack();
}

void FuseBackedMountTest::TearDown() {
    // Must run before the base TearDown, which destroys the stack and the folder it compares.
    if (!IsSkipped() && !HasFailure()) ExpectSecondMountSeesTheSame();
    FuseMountTest::TearDown();
}
