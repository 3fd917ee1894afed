// The cache tree's move: what moves and what stays, and a fault sweep over
// its file calls on one file system and across two (a tmpfs the test mounts
// when it runs as root).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "manager/CacheTreeMove.h"
#include "tests/support/KDTestFork.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

// An ofstream does not create folders, so the parents come first. An existing file is overwritten.
void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// A missing file reads as an empty string. The texts in kTree are not empty, so a lost file cannot
// pass a comparison with them.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A queue-like tree: bodies in sub-folders, a database, a dot file.
const std::map<std::string, std::string> kTree = {
    {"disk-0/cache.db", "rows"},       {"disk-0/queue/1.body", std::string(70000, 'a')},
    {"disk-0/queue/2.body", "second"}, {"disk-1/.keys", "moves too"},
    {"logs/2026-12-17.log", "line"},
};

// The names are appended directly, so the root must end in a slash.
void Populate(const std::string& root) {
    for (const auto& [name, text] : kTree) WriteFile(root + name, text);
}

class CacheTreeMoveTest : public ::testing::Test {
protected:
    // Both folder names end in the slash that Move insists on. Neither folder is created here; a
    // test that wants one makes it by writing files.
    std::string From() const { return dir_.Path() + "/from/"; }
    std::string To() const { return dir_.Path() + "/to/"; }
    KDTestTempDir dir_;
};

}  // namespace

TEST_F(CacheTreeMoveTest, MovesFilesReplacesSameNamesAndSkipsDotFolders) {
    Populate(From());
    // Only folders with a leading dot are left behind. The file disk-1/.keys in the tree also
    // starts with a dot and has to move.
    WriteFile(From() + ".snapshot/stays", "stays");
    WriteFile(To() + "disk-0/cache.db", "old target");
    CacheTreeMove::Move(From().c_str(), To().c_str());
    for (const auto& [name, text] : kTree) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadFile(To() + name), text);
        EXPECT_FALSE(std::filesystem::exists(From() + name));
    }
    EXPECT_EQ(ReadFile(From() + ".snapshot/stays"), "stays");
    EXPECT_FALSE(std::filesystem::exists(To() + ".snapshot"));
    EXPECT_TRUE(std::filesystem::is_directory(From() + "disk-0/queue"));  // emptied folders stay
}

TEST_F(CacheTreeMoveTest, RefusesFoldersInsideEachOtherAndNamesWithoutTheirSlash) {
    Populate(From());
    // In order: the target inside the source, the source inside the target, a target without its
    // slash and a source without its slash.
    const std::string cases[][2] = {{From(), From() + "inner/"},
                                    {From() + "disk-0/", From()},
                                    {From(), dir_.Path() + "/to"},
                                    {dir_.Path() + "/from", To()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[1]);
        EXPECT_EQ(ThrownBy([&] { CacheTreeMove::Move(c[0].c_str(), c[1].c_str()); }).code, xInvalidPath);
    }
    // The refusals must come before the first file is touched, so the source is still whole after
    // all four.
    for (const auto& [name, text] : kTree) EXPECT_EQ(ReadFile(From() + name), text);
    EXPECT_TRUE(CacheTreeMove::Overlaps(From().c_str(), (From() + "a/b/").c_str()));
    // The closing slash makes this work: ".../from/" is no prefix of ".../from-other/", while
    // ".../from" would be.
    EXPECT_FALSE(CacheTreeMove::Overlaps(From().c_str(), (dir_.Path() + "/from-other/").c_str()));
}

// Stat fails with EIO on one path.
class UnreadablePath : public FileSystemCalls {
public:
    explicit UnreadablePath(std::string path) : path_(std::move(path)) {}
    // The comparison is by exact text, so the path must be given with the same trailing slash that
    // the caller uses.
    int Stat(const char* path, struct stat* result) override {
        if (path_ == path) {
            // A caller can tell a missing path from an unreadable one only by errno, so the fake
            // sets it as the real call would.
            errno = EIO;
            return -1;
        }
        return FileSystemCalls::Stat(path, result);
    }

private:
    std::string path_;
};

TEST_F(CacheTreeMoveTest, OnlyAFolderKnownToBeMissingOrEmptyTakesTheCache) {
    std::filesystem::create_directories(dir_.Path() + "/empty");
    WriteFile(dir_.Path() + "/full/file", "x");
    EXPECT_TRUE(CacheTreeMove::IsEmptyOrMissing((dir_.Path() + "/missing/").c_str()));
    EXPECT_TRUE(CacheTreeMove::IsEmptyOrMissing((dir_.Path() + "/empty/").c_str()));
    EXPECT_FALSE(CacheTreeMove::IsEmptyOrMissing((dir_.Path() + "/full/").c_str()));
    EXPECT_FALSE(CacheTreeMove::IsEmptyOrMissing((dir_.Path() + "/full/file").c_str()));
    // The same path counted as missing a few lines above. Now that the lookup fails for another
    // reason, the answer must turn to false, or a folder in use could be taken for a free one.
    UnreadablePath failing(dir_.Path() + "/missing/");
    // Declared after the object it refers to, so it is destroyed first and the calls are put back
    // while that object still exists.
    ScopedFileSystemCalls scoped(failing);
    EXPECT_FALSE(CacheTreeMove::IsEmptyOrMissing((dir_.Path() + "/missing/").c_str())) << "could not tell";
}

// As a user that may write into and enter a folder but not list it, as on a
// share that squashes root.
constexpr uid_t kOtherUser = 65534;

TEST_F(CacheTreeMoveTest, AFolderThatCannotBeListedIsNeitherEmptyNorLeftBehind) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Populate(From());
    WriteFile(To() + "disk-0/cache.db", "the user's");
    std::filesystem::create_directories(dir_.Path() + "/fresh");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path()))
        ASSERT_EQ(lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chown(dir_.Path().c_str(), kOtherUser, kOtherUser), 0);
    // Mode 0300 lets the owner write and enter but not list. Root is not held back by these bits,
    // which is why the checks run as another user.
    ASSERT_EQ(chmod((From() + "disk-0/queue").c_str(), 0300), 0);
    ASSERT_EQ(chmod(To().c_str(), 0300), 0);
    // The change of user cannot be taken back, so it happens in a child process. The exit code
    // tells which step went wrong: 1 and 2 for the emptiness checks, 3 for the change of user, 4
    // for a move that succeeded and 5 for a wrong exception.
    KDTestFork child([&] {
        // The group goes first, because after setuid the process may no longer change it.
        if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) return 3;
        if (CacheTreeMove::IsEmptyOrMissing(To().c_str())) return 1;
        if (!CacheTreeMove::IsEmptyOrMissing((dir_.Path() + "/fresh/").c_str())) return 2;
        try {
            CacheTreeMove::Move(From().c_str(), (dir_.Path() + "/fresh/").c_str());
            return 4;
        } catch (const KDException& e) {
            return e.code == xFileOpenFailed ? 0 : 5;
        }
    });
    EXPECT_EQ(child.Wait(), 0) << "as user " << kOtherUser;
    chmod((From() + "disk-0/queue").c_str(), 0755);
    chmod(To().c_str(), 0755);
    for (const auto& [name, text] : kTree) EXPECT_EQ(ReadFile(From() + name), text) << name;
    EXPECT_EQ(ReadFile(To() + "disk-0/cache.db"), "the user's");
}

// Whichever call fails, every file is whole in the source or at the target,
// and a failed move leaves the whole source in place.
void SweepMove(const std::string& from, const std::string& to, const std::string& scope) {
    // Shared by reference between the action, which sets it anew in each run, and the check that
    // reads it.
    bool failed = false;
    FileFaultSweep sweep;
    sweep.directory = scope;
    // A run may stop halfway through the move, so both trees are removed and the source is built
    // again each time.
    sweep.prepare = [&] {
        std::filesystem::remove_all(from);
        std::filesystem::remove_all(to);
        Populate(from);
    };
    sweep.action = [&] {
        failed = false;
        try {
            CacheTreeMove::Move(from.c_str(), to.c_str());
        } catch (KDException&) {
            failed = true;
        }
    };
    sweep.check = [&](const FileFaultRun& run) {
        SCOPED_TRACE(run.Describe());
        for (const auto& [name, text] : kTree) {
            SCOPED_TRACE(name);
            // The exception decides where to look: after a throw the source must be whole,
            // otherwise the target. A move may also succeed in spite of a fault, and then the
            // target has to be complete.
            if (failed) {
                EXPECT_EQ(ReadFile(from + name), text);
            } else {
                EXPECT_EQ(ReadFile(to + name), text);
            }
        }
        // Without an injected fault the move has no excuse to throw.
        if (!run.failed) {
            EXPECT_FALSE(failed);
        }
    };
    // The lower limit keeps the test from passing when the sweep hardly reached a file call.
    EXPECT_GE(RunFileFaultSweep(sweep), 10u);
}

TEST_F(CacheTreeMoveTest, AFaultAnywhereLosesNoFileOnOneFileSystem) { SweepMove(From(), To(), dir_.Path()); }

TEST_F(CacheTreeMoveTest, AFaultAnywhereLosesNoFileAcrossFileSystems) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    const std::string other = dir_.Path() + "/other";
    std::filesystem::create_directories(other);
    if (mount("tmpfs", other.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
    // A rename cannot cross file systems, so here the files have to be copied and then removed.
    // The target is a folder below the mount point, because the sweep deletes it before each run
    // and a mount point cannot be deleted.
    SweepMove(From(), other + "/to/", dir_.Path());
    // Unmounted before the temporary folder around it goes away. MNT_DETACH takes the mount out of
    // the tree even if something still uses it.
    EXPECT_EQ(umount2(other.c_str(), MNT_DETACH), 0);
}
