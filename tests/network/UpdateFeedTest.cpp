// Reading the update feed and naming downloads, without a network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "foundation/KDException.h"
#include "foundation/MD5Helper.h"
#include "network/UpdateDownloadDirectory.h"
#include "network/UpdateFeed.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Checks the reading of the update feed, the naming of downloads and the folder that keeps them.
// The feed is parsed as it stands and with one attribute spoilt, names are derived from URL paths,
// and the folder tests work on real files below a temporary directory made for each test. Failures
// arrive as exceptions: CodeOf runs a callable and gives the code it threw, or 0 if it threw
// nothing, and copies the message out on request.
int CodeOf(const std::function<void()>& f, std::string* message = nullptr) {
    const auto e = ThrownBy(f);
    if (e && message) *message = e.message;
    return e ? e.code : 0;
}

// The second item has only a title, to show that reading stops at the first. The refusal test
// searches this text for its attributes, so a change here must be made in its rows too.
constexpr const char* kFeed =
    "<?xml version=\"1.0\"?><rss xmlns:sparkle=\"urn:x\"><channel><item><title>New</title>"
    "<sparkle:releaseNotesLink>https://h/n</sparkle:releaseNotesLink>"
    "<enclosure url=\"https://h/p.deb\" length=\"12\" sparkle:version=\"116\" sparkle:shortVersionString=\"1.16\" "
    "md5=\"0123456789ABCDEF0123456789abcdef\"/></item><item><title>Older</title></item></channel></rss>";

TEST(UpdateFeedTest, TheFirstItemIsRead) {
    const UpdateFeedItem item = ParseUpdateFeed(kFeed, strlen(kFeed));
    EXPECT_STREQ(item.title.GetString(), "New");
    EXPECT_STREQ(item.releaseNotesLink.GetString(), "https://h/n");
    EXPECT_STREQ(item.url.GetString(), "https://h/p.deb");
    EXPECT_EQ(item.length, 12);
    EXPECT_EQ(item.version, 116);
    EXPECT_STREQ(item.shortVersion.GetString(), "1.16");
    // The digest keeps the letter case it has in the feed.
    EXPECT_STREQ(item.expectedMD5.GetString(), "0123456789ABCDEF0123456789abcdef");
    EXPECT_STREQ(UpdateCheckPath("k").GetString(),
                 "/updatecheck.aspx?productid=19&versionid=110&platformid=4&beta=0&archid=x64&machineid=k");
}

TEST(UpdateFeedTest, BadNumbersAndDigestsAreRefused) {
    // Each row spoils one attribute: a letter after the digits, a number beyond 32 bits, no
    // number, a digest that is too short, and one of the right length with a g in it.
    const std::pair<std::string, std::string> cases[] = {
        {"sparkle:version=\"116\"", "sparkle:version=\"116b\""},
        {"sparkle:version=\"116\"", "sparkle:version=\"99999999999\""},
        {"sparkle:version=\"116\"", "sparkle:version=\"\""},
        {"md5=\"0123456789ABCDEF0123456789abcdef\"", "md5=\"0123\""},
        {"md5=\"0123456789ABCDEF0123456789abcdef\"", "md5=\"0123456789ABCDEF0123456789abcdeg\""},
    };
    for (const auto& [from, to] : cases) {
        SCOPED_TRACE(to);
        std::string feed = kFeed;
        // If a row's text is not in the feed, find gives npos and replace throws, so a stale row
        // cannot pass by parsing the unchanged feed.
        feed.replace(feed.find(from), from.size(), to);
        std::string message;
        EXPECT_EQ(CodeOf([&] { ParseUpdateFeed(feed.data(), feed.size()); }, &message), xXMLParseFailed);
        // rfind from position 0 matches only a prefix, which leaves the rest of the message free.
        EXPECT_EQ(message.rfind("Invalid enclosure ", 0), 0u) << message;
    }
}

TEST(UpdateDownloadDirectoryTest, DownloadNamesAreSafe) {
    // Query and fragment do not count, so the slashes in ?token=a/b/../c must not shift the name.
    // A leading dot becomes an underscore, as does each byte that is not accepted: the two bytes
    // \xc3\xa9 give two underscores.
    const std::pair<const char*, const char*> cases[] = {
        {"/downloads/pkg-1.2_3+x.deb", "pkg-1.2_3+x.deb"},
        {"/d/pkg.deb?token=a/b/../c", "pkg.deb"},
        {"/d/pkg.deb#frag/x", "pkg.deb"},
        {"/d/.hidden", "_hidden"},
        {"/d/..evil", "_.evil"},
        {"/d/a b%2f..%2fc", "a_b_2f.._2fc"},
        {"/d/\xc3\xa9", "__"},
        {"plain.deb", "plain.deb"},
    };
    for (const auto& [path, name] : cases)
        EXPECT_STREQ(UpdateDownloadDirectory::SafeFileName(path).GetString(), name) << path;
    EXPECT_EQ(UpdateDownloadDirectory::SafeFileName(("/d/" + std::string(300, 'x')).c_str()).GetLength(), 128u);
    // The paths with ?x show that a name is judged empty or dots only after the query is gone.
    for (const char* path : {"/downloads/", "/d/..", "/d/.", "/", "", "/d/?x=1", "/d/..?x"}) {
        std::string message;
        EXPECT_EQ(CodeOf([&] { UpdateDownloadDirectory::SafeFileName(path); }, &message), xUpdateFailed) << path;
        EXPECT_EQ(message, "Update download URL names no file.");
    }
}

class UpdateDirectoryFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char dir[] = "/tmp/kd-update-dir-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        base_ = dir;
    }
    void TearDown() override { std::system(("rm -rf '" + base_ + "'").c_str()); }
    std::string base_;  // temporary folder
};

TEST_F(UpdateDirectoryFiles, OnlyRegularFilesWithTheRightDigestCount) {
    // Neither a nor b exists yet, so Open has to create the parents as well.
    UpdateDownloadDirectory directory(CStr((base_ + "/a/b/updates").c_str()));
    directory.Open();
    struct stat st {};
    ASSERT_EQ(stat((base_ + "/a/b/updates").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_STREQ(directory.Path().GetString(), (base_ + "/a/b/updates/").c_str());

    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // they are hashed.
    std::ofstream(base_ + "/a/b/updates/pkg") << "abc";
    MD5Helper md5;
    // This is the MD5 of abc in mixed case; letter case must not matter.
    EXPECT_TRUE(directory.HoldsFileWithMD5("pkg", "900150983CD24FB0D6963F7D28E17F72", md5));
    EXPECT_FALSE(directory.HoldsFileWithMD5("pkg", "00000000000000000000000000000000", md5));
    ASSERT_EQ(symlink((base_ + "/a/b/updates/pkg").c_str(), (base_ + "/a/b/updates/link").c_str()), 0);
    // The digest fits the link's target, so the link itself is the reason for the refusal.
    EXPECT_FALSE(directory.HoldsFileWithMD5("link", "900150983cd24fb0d6963f7d28e17f72", md5));
    EXPECT_TRUE(directory.Exists("link"));
    EXPECT_EQ(CodeOf([&] { directory.CreateExclusive("link"); }), xUpdateFailed);
    EXPECT_EQ(CodeOf([&] { directory.CreateExclusive("pkg"); }), xUpdateFailed);
    directory.Remove("link");
    EXPECT_FALSE(directory.Exists("link"));
    // Removing the link leaves its target in place, and removing a name that does not exist throws
    // nothing.
    EXPECT_TRUE(directory.Exists("pkg"));
    directory.Remove("never-there");
}

TEST_F(UpdateDirectoryFiles, AnOpenDirectoryIsTightenedAndALinkRefused) {
    ASSERT_EQ(mkdir((base_ + "/open").c_str(), 0777), 0);
    // The umask may take bits from the mode given to mkdir, so chmod sets them for certain.
    ASSERT_EQ(chmod((base_ + "/open").c_str(), 0777), 0);
    UpdateDownloadDirectory open(CStr((base_ + "/open/").c_str()));
    open.Open();
    struct stat st {};
    ASSERT_EQ(stat((base_ + "/open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The link leads to a folder that Open has just accepted, so only its being a link can make it
    // fail.
    ASSERT_EQ(symlink((base_ + "/open").c_str(), (base_ + "/link").c_str()), 0);
    UpdateDownloadDirectory link(CStr((base_ + "/link").c_str()));
    EXPECT_EQ(CodeOf([&] { link.Open(); }), xUpdateFailed);
    std::ofstream(base_ + "/file") << "x";
    UpdateDownloadDirectory file(CStr((base_ + "/file").c_str()));
    EXPECT_EQ(CodeOf([&] { file.Open(); }), xUpdateFailed);
}

}  // namespace
