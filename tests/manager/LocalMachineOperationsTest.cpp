// The server's own folders as the management front end browses and prepares
// them, and the desktop-only operations this platform refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "diskcore/DirectoryList.h"
#include "foundation/DirectoryProbes.h"
#include "foundation/KelvorPortDirs.h"
#include "manager/LocalMachineOperations.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Runs the LocalMachine functions and the folder probes against a real tree in a temporary folder.
// SetUp creates one entry of each kind that the listing treats differently, and each test compares
// what is reported with what is on disk. Names turns a listing into a set, so the order in which
// the folder is read does not matter; on request it marks entries flagged as folders with a
// trailing slash. The last probe test forks a child under another user, because root is not held
// back by permission bits.
std::set<std::string> Names(const DirectoryList& list, bool withFlag = false) {
    std::set<std::string> names;
    for (DirectoryEntry* e = list.BeginIteration(); e; e = list.NextItem(e))
        names.insert(std::string(e->path) + (withFlag && e->isDirectory ? "/" : ""));
    return names;
}

class LocalMachineOperations : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir_.File("sub"));
        // Five bytes, the size that the listing and the creation test check later.
        std::ofstream(dir_.File("file.txt")) << "12345";
        std::filesystem::create_symlink(dir_.File("file.txt"), dir_.File("fileLink"));
        std::filesystem::create_directory_symlink(dir_.File("sub"), dir_.File("subLink"));
        mkfifo(dir_.File("pipe").c_str(), 0600);
    }

    KDTestTempDir dir_;
};

TEST_F(LocalMachineOperations, ListingWithFilesNamesEveryEntryButSpecialFiles) {
    const auto list = LocalMachine::GetLocalDirectoryListing(dir_.Path().c_str(), true);
    // Links are listed but never flagged as folders: "subLink" has no slash although it leads to
    // one. The pipe is the special file left out.
    EXPECT_EQ(Names(*list, true), (std::set<std::string>{"sub/", "file.txt", "fileLink", "subLink"}));
    for (DirectoryEntry* e = list->BeginIteration(); e; e = list->NextItem(e))
        if (std::string(e->path) == "file.txt") {
            EXPECT_EQ(e->size, 5);
            EXPECT_GT(e->modifiedTime, 0);
        }
}

TEST_F(LocalMachineOperations, ListingWithoutFilesNamesRealFoldersOnly) {
    const auto list = LocalMachine::GetLocalDirectoryListing(dir_.Path().c_str(), false);
    // Without files the link to a folder is dropped too, so only "sub" remains.
    EXPECT_EQ(Names(*list, true), (std::set<std::string>{"sub/"}));
}

TEST_F(LocalMachineOperations, UnreadablePathsGiveAnEmptyList) {
    // At 5001 characters the path is longer than the 4096 bytes Linux accepts, so the system
    // refuses it before any lookup.
    const std::string longPath = "/" + std::string(5000, 'x');
    for (const std::string& path : {dir_.File("missing"), dir_.File("file.txt"), std::string(), longPath}) {
        const auto list = LocalMachine::GetLocalDirectoryListing(path.c_str(), true);
        // Callers get an empty list, not null, for a path that cannot be read; the assertion also
        // guards the dereference below.
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->Count(), 0) << path;
    }
    EXPECT_EQ(LocalMachine::GetLocalDirectoryListing(nullptr, true)->Count(), 0);
}

TEST_F(LocalMachineOperations, CreateLocalDirectoryOnlyWhereNothingExists) {
    EXPECT_TRUE(LocalMachine::CreateLocalDirectory(dir_.File("new").c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File("new")));
    // The second call returns false although the folder is there: the result says whether this
    // call created it.
    EXPECT_FALSE(LocalMachine::CreateLocalDirectory(dir_.File("new").c_str()));
    EXPECT_FALSE(LocalMachine::CreateLocalDirectory(dir_.File("file.txt").c_str()));
    EXPECT_EQ(std::filesystem::file_size(dir_.File("file.txt")), 5u) << "the file is left alone";
    EXPECT_FALSE(LocalMachine::CreateLocalDirectory(dir_.File("a/b").c_str())) << "parents are not created";
    EXPECT_FALSE(LocalMachine::CreateLocalDirectory(("/" + std::string(5000, 'y')).c_str()));
    EXPECT_FALSE(LocalMachine::CreateLocalDirectory(""));
}

TEST_F(LocalMachineOperations, DirectoryProbes) {
    // The empty path counts as an existing folder here, while CreateLocalDirectory refuses it.
    EXPECT_TRUE(DirectoryExistsUTF8(""));
    EXPECT_TRUE(DirectoryExistsUTF8(dir_.Path().c_str()));
    EXPECT_FALSE(DirectoryExistsUTF8(dir_.File("file.txt").c_str()));
    // The names are taken before the probe and compared afterwards, so a leftover test file would
    // show up as a difference.
    const auto before = Names(*LocalMachine::GetLocalDirectoryListing(dir_.File("sub").c_str(), true));
    EXPECT_TRUE(IsDirectoryWriteableUTF8(dir_.File("sub").c_str()));
    EXPECT_EQ(Names(*LocalMachine::GetLocalDirectoryListing(dir_.File("sub").c_str(), true)), before)
        << "the probe leaves no file";
}

TEST_F(LocalMachineOperations, WriteProbeLeavesALinkUnderTheOldFixedNameAlone) {
    std::ofstream(dir_.File("target")) << "keep";
    // The link sits in the probed folder and points to "target". A probe that opened this name for
    // writing would follow the link and change that file, so both the link and the text are
    // checked.
    std::filesystem::create_symlink(dir_.File("target"), dir_.File("sub/.$$$is-writeable-test$$$.tmp"));
    EXPECT_TRUE(IsDirectoryWriteableUTF8(dir_.File("sub").c_str()));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.File("sub/.$$$is-writeable-test$$$.tmp")));
    std::ifstream in(dir_.File("target"));
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
}

TEST_F(LocalMachineOperations, WriteProbeOnAFolderTheCallerCannotWrite) {
    // Only root can switch to another user, so without it the test is skipped instead of failing.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the probe as an unprivileged child";
    const std::string locked = dir_.File("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    // The child may pass through the private folder, so only "locked" itself refuses it.
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0711), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // do it. Exit code 2 keeps a failed switch apart from 1, the probe answering true.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        // _exit ends the child at once, without running destructors or exit handlers copied from
        // the parent, so the fixture's folder is left to the parent.
        _exit(IsDirectoryWriteableUTF8(locked.c_str()) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended normally and was not killed by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged probe must answer false";
    EXPECT_TRUE(std::filesystem::is_empty(locked));
}

// Needs no folders, so it is a plain TEST; it has its own suite name because GoogleTest does not
// allow TEST and TEST_F to share one.
TEST(LocalMachineOperationsPlatform, DesktopOnlyOperations) {
    EXPECT_EQ(LocalMachine::GetAvailableDrives(), 0);
    const CaughtKDException caught = ThrownBy([] { LocalMachine::ThrowNotSupported(); });
    EXPECT_EQ(caught.code, 88);
    EXPECT_EQ(caught.message, "");
}

}  // namespace
