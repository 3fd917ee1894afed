// The parts of a mount that need no kernel: arguments, mount table, standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "localaccess/FuseMount.h"
#include "tests/support/shared/CaughtException.h"

namespace {

using Args = std::vector<std::string>;
// Checks the parts of mounting that work on text and descriptors: splitting a mount specification
// into libfuse arguments, finding a mount in mountinfo text, and capturing standard error. The
// argument tests compare against this fixed beginning, which is expected in front of the options
// taken from the specification. The table tests feed prepared text to the parser, so no real mount
// is needed.
const Args kBase = {"kelvordiskserver", "-o", "fsname=kelvordiskserver", "-o", "subtype=kelvordiskserver"};

// Takes the tail by value and appends it to a copy of kBase, which leaves the shared beginning
// unchanged between comparisons.
Args With(Args tail) {
    Args all = kBase;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
}

TEST(FuseArguments, AllowedTokensPassInOrder) {
    std::string mountPoint;
    EXPECT_EQ(kd::fuse::BuildFuseArguments("/m", false, &mountPoint), With({"-o", "hard_remove"}));
    EXPECT_EQ(mountPoint, "/m");
    // Extra blanks are skipped and a comma list stays one argument. The true flag adds allow_other
    // and default_permissions at the end, the very options a specification may not name itself.
    EXPECT_EQ(
        kd::fuse::BuildFuseArguments("  /m   -o ro   -o noatime,attr_timeout=1.5,entry_timeout=0 ", true, &mountPoint),
        With({"-o", "ro", "-o", "noatime,attr_timeout=1.5,entry_timeout=0", "-o", "hard_remove", "-o", "allow_other",
              "-o", "default_permissions"}));
    EXPECT_EQ(mountPoint, "/m");
    // Blanks alone are no error, but the output must be emptied, or the "/m" of the previous call
    // would remain.
    kd::fuse::BuildFuseArguments("   ", false, &mountPoint);
    EXPECT_EQ(mountPoint, "");
}

TEST(FuseArguments, EverythingElseIsRefusedByName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/m -o allow_other", "allow_other"},
        {"/m -o ro,allow_root", "allow_root"},
        {"/m -o suid", "suid"},
        {"/m -o dev", "dev"},
        {"/m -o default_permissions", "default_permissions"},
        {"/m -o attr_timeout=", "attr_timeout="},
        {"/m -o entry_timeout=1;x", "entry_timeout=1;x"},
        {"/m -d", "-d"},
        {"/m -oro", "-oro"},
        {"/m /other", "/other"},
        {"/m -o", "-o"},
    };
    // The message must name the offending piece alone: for "ro,allow_root" that is "allow_root",
    // not the whole list.
    for (const auto& [spec, token] : cases) {
        std::string mountPoint;
        const auto thrown = ThrownBy([&] { kd::fuse::BuildFuseArguments(spec, false, &mountPoint); });
        EXPECT_EQ(thrown.code, 53) << spec;
        EXPECT_EQ(thrown.message, std::string("Mount option not allowed (") + token + ")") << spec;
    }
}

TEST(FuseMountTable, OnlyOurTypeAtExactlyThatPath) {
    // The type stands after the lone "-", whose position shifts with optional fields such as
    // "shared:5". A blank in a path is written as \040 and must be decoded before comparing.
    const std::string mountinfo =
        "22 1 0:21 / /proc rw - proc proc rw\n"
        "90 22 0:50 / /mnt/a rw,nosuid - fuse.kelvordiskserver kelvordiskserver rw,user_id=0\n"
        "91 22 0:51 / /mnt/other rw - fuse.sshfs host: rw\n"
        "92 22 0:52 / /mnt/with\\040blank rw - fuse.kelvordiskserver kelvordiskserver rw\n"
        "93 90 0:53 / /mnt/a rw shared:5 - fuse.kelvordiskserver kelvordiskserver rw\n";
    std::string device;
    EXPECT_TRUE(kd::fuse::IsKelvorMountIn(mountinfo, "/mnt/a", &device));
    EXPECT_EQ(device, "0:53");  // the one on top
    EXPECT_TRUE(kd::fuse::IsKelvorMountIn(mountinfo, "/mnt/with blank"));
    EXPECT_FALSE(kd::fuse::IsKelvorMountIn(mountinfo, "/mnt/other"));
    EXPECT_FALSE(kd::fuse::IsKelvorMountIn(mountinfo, "/mnt"));
    EXPECT_FALSE(kd::fuse::IsKelvorMountIn(mountinfo, "/mnt/a/b"));
    EXPECT_FALSE(kd::fuse::IsKelvorMountIn(mountinfo, "/proc"));

    EXPECT_EQ(kd::fuse::AbsoluteMountPath("/a//b/./c/"), "/a/b/c");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(kd::fuse::AbsoluteMountPath("x/y"), std::string(cwd) + "/x/y");
}

TEST(FuseMountTable, NoFusermountRunForAPathThatIsNotOurMount) {
    EXPECT_FALSE(kd::fuse::fusermount_unmount("/proc"));
    EXPECT_FALSE(kd::fuse::fusermount_unmount(""));
}

TEST(FuseCapturedStderr, CapturesAndGivesTheDescriptorBack) {
    struct stat before {
    }, after{};
    ASSERT_EQ(fstat(STDERR_FILENO, &before), 0);
    CStr text;
    {
        kd::fuse::CapturedStderr capture;
        // One line goes through stdio and one straight to the descriptor, so the capture must work
        // below stdio and keep their order.
        fprintf(stderr, "fuse: first line\n");
        ASSERT_GT(write(STDERR_FILENO, "second\n", 7), 0);
        text = capture.Finish();
    }
    EXPECT_STREQ(text.GetString(), "fuse: first line\nsecond\n");
    ASSERT_EQ(fstat(STDERR_FILENO, &after), 0);
    // Device and inode together identify the file behind the descriptor, which shows that the
    // original was put back.
    EXPECT_EQ(before.st_dev, after.st_dev);
    EXPECT_EQ(before.st_ino, after.st_ino);
    {
        kd::fuse::CapturedStderr abandoned;  // restored by the destructor too
    }
    ASSERT_EQ(fstat(STDERR_FILENO, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

}  // namespace
