/*
 * Runs directory deletion and the directory and file probes against real files, links, pipes and
 * mounts below a temporary tree that each test gets anew. Deletion tests place a file outside the
 * deleted folder and read it back, which shows whether a link or mount was followed. Permission
 * cases run through RunAsUnprivileged, because root is not held back by mode bits. Broken
 * preconditions are checked with ExpectAssert.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <string>

#include "RuntimeTestSupport.h"
#include "foundation/DeleteDirectory.h"
#include "foundation/DirectoryProbes.h"
#include "foundation/FileHeader.h"
#include "foundation/KDException.h"

namespace {

class Probes : public ::testing::Test {
protected:
    TempTree tree;
};

// The message is compared exactly and is the text of the failed condition, so rewording a checked
// expression breaks the callers of this helper.
void ExpectAssert(const std::function<void()>& call, const char* message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xAssertFailed);
        EXPECT_STREQ(e.message, message);
    }
}

}  // namespace

TEST_F(Probes, DeleteDirectoryRemovesAWholeTree) {
    tree.File("t/a");
    tree.File("t/b/c/d");
    tree.File("t/b/.hidden");
    tree.Dir("t/empty");
    EXPECT_EQ(DeleteDirectory(tree.Path("t/").c_str()), 0);
    EXPECT_FALSE(PathPresent(tree.Path("t")));
    // An empty or null path counts as success with nothing to do, while a path that does not exist
    // is an error.
    EXPECT_EQ(DeleteDirectory(""), 0);
    EXPECT_EQ(DeleteDirectory(nullptr), 0);
    EXPECT_NE(DeleteDirectory(tree.Path("missing").c_str()), 0);
}

// Regular files are removed, but links and pipes stay, so their folders cannot be emptied and the
// result is nonzero. Deletion still carries on past them: t/x is gone.
TEST_F(Probes, DeleteDirectoryLeavesLinksAndSpecialFilesAndFails) {
    const std::string keep = tree.File("keep/file", "precious");
    tree.File("t/x");
    tree.Dir("t/sub");
    tree.Link("t/sub/link-to-keep", tree.Path("keep"));
    tree.Link("t/file-link", keep);
    tree.Fifo("t/pipe");
    EXPECT_NE(DeleteDirectory(tree.Path("t").c_str()), 0);
    EXPECT_FALSE(PathPresent(tree.Path("t/x")));
    EXPECT_TRUE(PathPresent(tree.Path("t/sub/link-to-keep")));
    EXPECT_TRUE(PathPresent(tree.Path("t/file-link")));
    EXPECT_TRUE(PathPresent(tree.Path("t/pipe")));
    EXPECT_EQ(ReadWhole(keep), "precious");
}

TEST_F(Probes, DeleteDirectoryNeverEntersALinkedTop) {
    const std::string keep = tree.File("keep/file", "precious");
    const std::string link = tree.Link("top", tree.Path("keep"));
    EXPECT_NE(DeleteDirectory(link.c_str()), 0);
    // With a trailing slash the system resolves the link to its directory, so this spelling needs
    // a check of its own.
    EXPECT_NE(DeleteDirectory((link + "/").c_str()), 0);
    EXPECT_EQ(ReadWhole(keep), "precious");
    EXPECT_TRUE(PathPresent(link));
}

TEST_F(Probes, DeleteDirectoryStopsAtMountPoints) {
    const std::string keep = tree.File("keep/file", "precious");
    const std::string mountPoint = tree.Dir("t/mnt");
    tree.File("t/other");
    // A bind mount needs privileges that the test may lack, and then there is nothing to test.
    if (mount(tree.Path("keep").c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts not allowed";
    const int rc = DeleteDirectory(tree.Path("t").c_str());
    // MNT_DETACH takes the mount out of the tree at once even if it is busy, so it is gone before
    // the tree is cleaned up.
    umount2(mountPoint.c_str(), MNT_DETACH);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(ReadWhole(keep), "precious");
    EXPECT_FALSE(PathPresent(tree.Path("t/other")));
}

TEST_F(Probes, DeleteDirectoryOfAPathBeyondOneKilobyte) {
    std::string relative = "long";
    // Six parts of 200 characters plus their slashes add 1206 characters. Each name stays below
    // the usual limit of 255, while the whole path exceeds 1024.
    for (int i = 0; i < 6; ++i) relative += "/" + std::string(200, static_cast<char>('a' + i));
    tree.File(relative + "/f");
    ASSERT_GT(tree.Path(relative).size(), 1100u);
    EXPECT_EQ(DeleteDirectory(tree.Path("long").c_str()), 0);
    EXPECT_FALSE(PathPresent(tree.Path("long")));
}

TEST_F(Probes, SubFoldersAndEmptiness) {
    const std::string dir = tree.Dir("d");
    EXPECT_FALSE(HasSubFolders(dir.c_str()));
    EXPECT_TRUE(IsDirectoryEmpty(dir.c_str()));
    tree.Fifo("d/pipe");
    EXPECT_TRUE(IsDirectoryEmpty(dir.c_str()));  // special files do not count
    tree.Link("d/link", tree.Root());
    // A link does count as content, unlike the pipe, although it is no subfolder.
    EXPECT_FALSE(IsDirectoryEmpty(dir.c_str()));
    EXPECT_FALSE(HasSubFolders(dir.c_str()));  // a link to a directory is no subfolder
    tree.Dir("d/sub");
    EXPECT_TRUE(HasSubFolders(dir.c_str()));
    // A missing folder is reported as empty, so this result alone does not prove that the folder
    // exists.
    EXPECT_TRUE(IsDirectoryEmpty(tree.Path("missing").c_str()));
}

TEST_F(Probes, WriteabilityLeavesNoFileAndRespectsPermissions) {
    const std::string dir = tree.Dir("w");
    EXPECT_TRUE(IsDirectoryWriteableUTF8(dir.c_str()));
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    EXPECT_FALSE(IsDirectoryWriteableUTF8(tree.Path("missing").c_str()));
    // The unprivileged user must be able to pass through the root of the tree, or the probe of its
    // own folder would fail too.
    chmod(tree.Root().c_str(), 0755);
    const std::string mine = tree.Dir("mine");
    chown(mine.c_str(), kNobody, kNogroup);
    // The returned number tells which check failed: 1 for the foreign folder, 2 for the user's
    // own.
    EXPECT_EQ(RunAsUnprivileged([&] {
                  if (IsDirectoryWriteableUTF8(dir.c_str())) return 1;  // root's 0755 folder
                  if (!IsDirectoryWriteableUTF8(mine.c_str())) return 2;
                  return 0;
              }),
              0);
    EXPECT_TRUE(std::filesystem::is_empty(mine));
}

// Opening a pipe for reading waits until a writer appears. The folder holds only a pipe and a link
// to it, and must still be found online without such a wait.
TEST_F(Probes, OnlineProbeNeverOpensWhatCouldBlock) {
    const std::string dir = tree.Dir("fifos");
    const std::string fifo = tree.Fifo("fifos/0-pipe");
    tree.Link("fifos/1-link-to-pipe", fifo);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(IsDirectoryOnline(dir.c_str(), false));
    EXPECT_LT(ElapsedMs(start), 2000);
    tree.File("files/a", "data");
    EXPECT_TRUE(ProbeDirectoryOnline(tree.Path("files").c_str(), false));
    ExpectAssert([] { ProbeDirectoryOnline(nullptr, false); }, "0 != backupDir");
}

TEST_F(Probes, EmptyReadOnlyFolderIsOfflineAfterTwoProbes) {
    chmod(tree.Root().c_str(), 0755);
    const std::string dir = tree.Dir("ro/inner");
    chmod(tree.Path("ro").c_str(), 0555);
    // The folder has no entry to read and its mode forbids creating one, so neither way can show
    // that it is online.
    chmod(dir.c_str(), 0555);
    EXPECT_EQ(RunAsUnprivileged([&] {
                  const auto start = std::chrono::steady_clock::now();
                  if (IsDirectoryOnline(dir.c_str(), false)) return 1;
                  // The lower bound shows that there is a pause between the probes; an answer
                  // after the first one would come sooner.
                  if (ElapsedMs(start) < 240) return 2;
                  return 0;
              }),
              0);
    // With checkParents the parents are probed: the temporary root has entries.
    EXPECT_EQ(RunAsUnprivileged([&] { return IsDirectoryOnline(dir.c_str(), true) ? 0 : 1; }), 0);
}

TEST_F(Probes, ParentVolumeMountedOutsideMnt) {
    // The end of the path may be missing as long as it lies below something that exists. A path
    // whose first folder is missing fails below.
    EXPECT_TRUE(IsParentVolumeMounted(CStr(tree.Path("missing/deeper/").c_str())));
    EXPECT_TRUE(IsParentVolumeMounted(CStr(tree.Root().c_str())));
    EXPECT_FALSE(IsParentVolumeMounted(CStr("/kd-no-such-volume/a/b")));
    EXPECT_FALSE(IsParentVolumeMounted(CStr("")));
    EXPECT_FALSE(IsParentVolumeMounted(CStr("/mnt/kd-no-such-volume/backup")));
    KelvorArray<CStr, KNullMutex> volumes(true, 4, 25);
    // The array starts with one entry, so the count of 0 shows that the enumeration drops old
    // content.
    volumes.Append(new CStr("x"));
    EXPECT_TRUE(EnumerateMountedVolumes(volumes));
    EXPECT_EQ(volumes.Count(), 0);
}

TEST_F(Probes, ApplicationDirectoryLookup) {
    EXPECT_TRUE(FileExistsInApplicationDirectoryUTF8("."));
    EXPECT_FALSE(FileExistsInApplicationDirectoryUTF8("kd-no-such-file-anywhere"));
    EXPECT_FALSE(FileExistsInApplicationDirectoryUTF8(nullptr));
}

TEST_F(Probes, ReadHeaderReadsTheStartAndZeroesTheRest) {
    const std::string file = tree.File("h", "HEADER");
    char buffer[10];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(ReadHeader(file.c_str(), buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "HEAD");
    EXPECT_EQ(buffer[4], 'x');  // only size bytes are touched
    // The file has six bytes, so 6 is returned and the last four bytes of the buffer become zero.
    EXPECT_EQ(ReadHeader(file.c_str(), buffer, 10), 6);
    EXPECT_EQ(std::string(buffer, 10), std::string("HEADER\0\0\0\0", 10));
    EXPECT_EQ(ReadHeader(tree.Path("missing").c_str(), buffer, 10), 0);
    // A pipe gives 0 like a missing file, instead of waiting for a writer.
    EXPECT_EQ(ReadHeader(tree.Fifo("pipe").c_str(), buffer, 10), 0);
    EXPECT_EQ(ReadHeader(file.c_str(), buffer, 0), 0);
    ExpectAssert([&] { ReadHeader(file.c_str(), buffer, -1); }, "headerSize >= 0");
    ExpectAssert([&] { ReadHeader(nullptr, buffer, 1); }, "0 != filename");
    ExpectAssert([&] { ReadHeader(file.c_str(), nullptr, 1); }, "0 != header");
}

TEST_F(Probes, SizeFromHandleRewinds) {
    const std::string file = tree.File("s", std::string(12345, 's'));
    FILE* f = fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Moving away from the start first makes the later position of 0 prove a rewind, and shows
    // that the size does not depend on the position.
    fseek(f, 100, SEEK_SET);
    EXPECT_EQ(GetFileSizeFromHandle(f), 12345);
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
    ExpectAssert([] { GetFileSizeFromHandle(nullptr); }, "0 != file");
}
