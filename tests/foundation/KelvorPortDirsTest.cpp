/*
 * Exercises directory creation, directory queries and the lookup of standard folders against a
 * real file system, inside a temporary tree that each test owns. Expected owners of 0 next to
 * folders given to another user mean the suite has to run as root; the case about missing rights
 * drops them through RunAsUnprivileged. Folder lookups are steered by building a
 * KelvorPortEnvironment and holding it in a ScopedPortEnvironment for the length of a block or
 * test. The working directory is shared by the whole process, so the test that changes it puts it
 * back before checking anything.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RuntimeTestSupport.h"
#include "foundation/KDException.h"
#include "foundation/KelvorPortCaseProbe.h"
#include "foundation/KelvorPortDirs.h"
#include "foundation/KelvorPortEnvironment.h"
#include "foundation/KelvorPortWellKnownDirs.h"

namespace {

class PortDirs : public ::testing::Test {
protected:
    // gtest builds a new fixture object for every test, so the tree is constructed anew each time
    // and no test sees another's folders.
    TempTree tree;
};

// The context must point to a std::vector<std::string>, as the cast is unchecked. Each path is
// copied into a string, so the list does not depend on how long the callback's pointer stays
// valid.
void RecordCreated(const char* directory, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(directory);
}

// lstat gives the owner of a link itself, not of its target. A missing path yields uid_t(-1), so a
// folder that was never made fails an owner check instead of passing as root's.
uid_t OwnerOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// An environment whose HOME, effective user and system directories the test chooses.
KelvorPortEnvironment TestEnvironment(const std::string& home, unsigned euid, const std::string& root) {
    KelvorPortEnvironment environment;
    // The data directory ends in a slash and the cache directory does not; the tests expect both
    // lookups to return exactly one trailing slash.
    environment.systemDataDirectory = (root + "/etc-kelvordisk/").c_str();
    environment.systemCacheDirectory = (root + "/var-cache-kelvordisk").c_str();
    // home is captured by value because the lambda leaves this function inside the returned
    // environment. An empty home answers false, which stands for an unset HOME.
    environment.getEnvironment = [home](const char* name, CStr& value) {
        if (std::string(name) != "HOME" || home.empty()) return false;
        value = home.c_str();
        return true;
    };
    environment.effectiveUserId = [euid] { return euid; };
    return environment;
}

}  // namespace

TEST_F(PortDirs, DirectoryTests) {
    tree.File("f");
    tree.Dir("d");
    tree.Link("ld", tree.Path("d"));
    // The empty path counts as an existing directory, while null below does not.
    EXPECT_TRUE(DirectoryExistsUTF8(""));
    EXPECT_TRUE(DirectoryExistsUTF8(tree.Path("d").c_str()));
    EXPECT_TRUE(DirectoryExistsUTF8(tree.Path("ld").c_str()));
    EXPECT_FALSE(DirectoryExistsUTF8(tree.Path("f").c_str()));
    EXPECT_FALSE(DirectoryExistsUTF8(tree.Path("none").c_str()));
    EXPECT_FALSE(DirectoryExistsUTF8(nullptr));
}

TEST_F(PortDirs, CreateDirMakesOneLevelAndRefusesNull) {
    EXPECT_TRUE(CreateDirUTF8(tree.Path("one").c_str()));
    // An existing directory makes the call fail, so false does not mean that the directory is
    // absent.
    EXPECT_FALSE(CreateDirUTF8(tree.Path("one").c_str()));
    EXPECT_FALSE(CreateDirUTF8(tree.Path("a/b").c_str()));
    // Null raises instead of returning false. The try block, unlike EXPECT_THROW, lets the code
    // and message be checked, and FAIL() covers a call that throws nothing.
    try {
        CreateDirUTF8(nullptr);
        FAIL() << "no exception";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xAssertFailed);
        EXPECT_STREQ(e.message, "path != NULL");
    }
}

TEST_F(PortDirs, ForceCreatesOutermostFirstAndGivesOnlyTheInnermostTheOwner) {
    std::vector<std::string> created;
    const std::string file = tree.Path("x/y/z/file.txt");
    // The last component is taken as a file name and is not created: x/y/z/file.txt makes x, x/y
    // and x/y/z, reported in that order.
    ASSERT_TRUE(ForceDirectoryForFile(file.c_str(), RecordCreated, &created, kNobody, kNogroup));
    EXPECT_EQ(created, (std::vector<std::string>{tree.Path("x"), tree.Path("x/y"), tree.Path("x/y/z")}));
    EXPECT_EQ(OwnerOf(tree.Path("x")), 0u);
    EXPECT_EQ(OwnerOf(tree.Path("x/y")), 0u);
    EXPECT_EQ(OwnerOf(tree.Path("x/y/z")), kNobody);
    EXPECT_FALSE(PathPresent(file));

    created.clear();  // everything exists: nothing made, nothing reported
    // This call asks for owner 0:0, yet z stays with kNobody below: ownership is applied to a
    // folder the call creates, not to one it finds.
    ASSERT_TRUE(ForceDirectoryForFile(file.c_str(), RecordCreated, &created, 0, 0));
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(OwnerOf(tree.Path("x/y/z")), kNobody);
}

TEST_F(PortDirs, ForceCreateDirectoryMakesThePathItself) {
    ASSERT_TRUE(ForceCreateDirectory(tree.Path("p/q/r").c_str(), kNobody, kNogroup));
    EXPECT_TRUE(DirectoryExistsUTF8(tree.Path("p/q/r").c_str()));
    EXPECT_EQ(OwnerOf(tree.Path("p/q/r")), kNobody);
    EXPECT_EQ(OwnerOf(tree.Path("p/q")), 0u);
    // A trailing slash adds no further level; "s/" simply makes s.
    ASSERT_TRUE(ForceCreateDirectory(tree.Path("s/").c_str()));
    EXPECT_TRUE(DirectoryExistsUTF8(tree.Path("s").c_str()));
}

TEST_F(PortDirs, ForceWithoutSeparatorOrOnlyOwnerHalfGiven) {
    // Without a slash there is no directory part, so the call succeeds and has nothing to make.
    EXPECT_TRUE(ForceDirectoryForFile("no-separator-here"));
    EXPECT_FALSE(PathPresent("no-separator-here"));
    // A user without a group changes neither, so h stays with root.
    ASSERT_TRUE(ForceDirectoryForFile(tree.Path("h/file").c_str(), nullptr, nullptr, kNobody, kKeepOwner));
    EXPECT_EQ(OwnerOf(tree.Path("h")), 0u);
    EXPECT_THROW(ForceDirectoryForFile(nullptr), KDException);
}

TEST_F(PortDirs, ForceFailsWhereAFileBlocksThePath) {
    tree.File("blocker");
    EXPECT_FALSE(ForceDirectoryForFile(tree.Path("blocker/sub/file").c_str()));
}

TEST_F(PortDirs, ForceHandlesPathsFarBeyondOneKilobyte) {
    std::string relative;
    // Twelve names of 200 letters and a slash give 2412 characters, while each single name stays
    // below the usual Linux limit of 255 bytes.
    for (int i = 0; i < 12; ++i) relative += std::string(200, static_cast<char>('a' + i)) + "/";
    const std::string file = tree.Path(relative + "f");
    ASSERT_GT(file.size(), 2400u);
    ASSERT_TRUE(ForceDirectoryForFile(file.c_str()));
    EXPECT_TRUE(DirectoryExistsUTF8(tree.Path(relative).c_str()));
}

TEST_F(PortDirs, ForceNeverFollowsAnotherUsersLink) {
    const std::string outside = tree.Dir("outside");
    tree.Dir("home");
    tree.Link("home/docs", outside);
    // lchown changes the link itself; chown would follow it and hand over the outside folder. The
    // link's owner is what sets this case apart from rootlink further down.
    lchown(tree.Path("home/docs").c_str(), kNobody, kNogroup);
    tree.Link("home/dangling", tree.Path("outside/made-by-link"));
    // Refused even though the requested owner is also the owner of the link.
    EXPECT_FALSE(ForceDirectoryForFile(tree.Path("home/docs/new/file").c_str(), nullptr, nullptr, kNobody, kNogroup));
    EXPECT_FALSE(PathPresent(tree.Path("outside/new")));
    // This link belongs to root, but its target does not exist, and the target must not be created
    // through it.
    EXPECT_FALSE(ForceDirectoryForFile(tree.Path("home/dangling/x/file").c_str()));
    EXPECT_FALSE(PathPresent(tree.Path("outside/made-by-link")));

    // A link that root made (the administrator's own layout) is followed.
    tree.Link("rootlink", outside);
    ASSERT_TRUE(ForceDirectoryForFile(tree.Path("rootlink/ok/file").c_str()));
    EXPECT_TRUE(DirectoryExistsUTF8(tree.Path("outside/ok").c_str()));
}

TEST_F(PortDirs, ForceAsAnUnprivilegedUserStopsAtAFolderItCannotWrite) {
    // The unprivileged user must be able to pass through the tree's root, or the open case would
    // fail for an unrelated reason.
    chmod(tree.Root().c_str(), 0755);
    const std::string open = tree.Dir("open");
    chown(open.c_str(), kNobody, kNogroup);
    const std::string closed = tree.Dir("closed");
    // The results tell the cases apart: 1 means the writable folder was refused, 2 that the closed
    // one was accepted, 0 that both behaved.
    EXPECT_EQ(RunAsUnprivileged([&] {
                  if (!ForceDirectoryForFile((open + "/a/b/f").c_str())) return 1;
                  if (ForceDirectoryForFile((closed + "/a/f").c_str())) return 2;
                  return 0;
              }),
              0);
    EXPECT_EQ(OwnerOf(open + "/a/b"), kNobody);
    EXPECT_FALSE(PathPresent(closed + "/a"));
}

TEST_F(PortDirs, DiskFreeSpaceAndRemotePaths) {
    // Starting at -1 makes the check for a positive size fail if the value is never filled in.
    int64_t bytes = -1;
    EXPECT_TRUE(GetDiskFreeSpaceUTF8(tree.Root().c_str(), bytes));
    EXPECT_GT(bytes, 0);
    EXPECT_FALSE(GetDiskFreeSpaceUTF8(tree.Path("missing").c_str(), bytes));
    // The base is put in front of the remote path with a single slash between them, whether or not
    // it ends in one. An empty or null base leaves the path as it is.
    const struct {
        const char* remote;
        const char* base;
        const char* expected;
    } cases[] = {
        {"/a/b", "/mnt/x/", "/mnt/x/a/b"},
        {"/a/b", "/mnt/x", "/mnt/x/a/b"},
        {"/a/b", "", "/a/b"},
        {"/a/b", nullptr, "/a/b"},
        {"/a", "/", "/a"},
    };
    for (const auto& c : cases) EXPECT_STREQ(RemotePathToLocalPath(c.remote, c.base), c.expected) << c.base;
}

TEST_F(PortDirs, CaseProbeAnswersLeavesNothingAndCaches) {
    const std::string dir = tree.Dir("probe");
    EXPECT_TRUE(IsDirectoryCaseSensitive(dir.c_str()));
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove(dir);
    EXPECT_TRUE(IsDirectoryCaseSensitive(dir.c_str()));  // from the cache: the folder is gone
    EXPECT_FALSE(IsDirectoryCaseSensitive(tree.Path("never-there").c_str()));
}

TEST_F(PortDirs, WellKnownDirectoriesComeThroughTheSeams) {
    const std::string home = tree.Dir("home/u");
    {
        // With an ordinary user id all three lookups lead to the same folder under HOME, which is
        // created on the way.
        ScopedPortEnvironment seam(TestEnvironment(home, 1000, tree.Root()));
        bool ok = false;
        EXPECT_STREQ(GetDefaultUserDataDirectoryUTF8(&ok), (home + "/.kelvordisk/").c_str());
        EXPECT_TRUE(ok);
        EXPECT_TRUE(DirectoryExistsUTF8((home + "/.kelvordisk").c_str()));
        EXPECT_STREQ(GetDefaultSystemDataDirectoryUTF8(), (home + "/.kelvordisk/").c_str());
        EXPECT_STREQ(GetCompanyCommonCacheDirectoryUTF8(), (home + "/.kelvordisk/").c_str());
    }
    {
        // With user id 0 the system folders come from the environment instead of HOME, and the
        // cache folder is created.
        ScopedPortEnvironment seam(TestEnvironment(home, 0, tree.Root()));
        bool ok = false;
        EXPECT_STREQ(GetDefaultSystemDataDirectoryUTF8(&ok), (tree.Root() + "/etc-kelvordisk/").c_str());
        EXPECT_TRUE(ok);
        EXPECT_STREQ(GetCompanyCommonCacheDirectoryUTF8(&ok), (tree.Root() + "/var-cache-kelvordisk/").c_str());
        EXPECT_TRUE(ok);
        EXPECT_TRUE(DirectoryExistsUTF8((tree.Root() + "/var-cache-kelvordisk").c_str()));
    }
    EXPECT_STREQ(GetTemporaryDirectoryUTF8(), "/tmp/");
    const CStr application = GetApplicationDirectoryUTF8();
    EXPECT_TRUE(application.EndsWith('/'));
    EXPECT_STREQ(application, (std::filesystem::current_path().string() + "/").c_str());
}

TEST_F(PortDirs, LongHomeIsReturnedWhole) {
    // The path grows by 121 characters a step until it reaches 2000. None of the added folders
    // exist, so the lookup has to create the whole chain.
    std::string home = tree.Root();
    while (home.size() < 2000) home += "/" + std::string(120, 'h');
    ScopedPortEnvironment seam(TestEnvironment(home, 1000, tree.Root()));
    bool ok = false;
    const CStr dir = GetDefaultUserDataDirectoryUTF8(&ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(dir.GetString()), home + "/.kelvordisk/");
    EXPECT_TRUE(DirectoryExistsUTF8(dir));
}

TEST_F(PortDirs, MissingHomeFallsBackToTheApplicationDirectory) {
    ScopedPortEnvironment seam(TestEnvironment("", 1000, tree.Root()));
    const std::string cwd = std::filesystem::current_path().string();
    // With HOME unset the result follows the current directory, so moving into the tree keeps the
    // new folder out of the place where the tests were started.
    std::filesystem::current_path(tree.Root());
    const CStr dir = GetDefaultUserDataDirectoryUTF8();
    std::filesystem::current_path(cwd);
    EXPECT_EQ(std::string(dir.GetString()), tree.Root() + "/.kelvordisk/");
}
