/*
 * Checks the naming rules of a sync as plain functions of a path or name: how a conflict name is
 * formed, which files and folders are left out, and where a resource fork companion lies. Most
 * tests walk a table of inputs and expected answers, and the failing input is printed with the
 * message. The near misses in the tables matter as much as the hits, because a rule that grows too
 * wide would silently leave a user's files out of the sync.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/SyncUtil.h"
#include "foundation/KFoundFile.h"
#include "tests/support/shared/CaughtException.h"

namespace {

TEST(SyncUtilTest, ConflictedNameStaysInTheFilesOwnFolder) {
    struct Case {
        const char* path;
        int n;
        const char* expected;
    };
    // The number goes before the last dot of the last path component, so "archive.tar.gz" is split
    // before ".gz" and the dot in the folder "u.v" is ignored. Without a usable dot it goes at the
    // end, as for "README" and for "." alone.
    const std::vector<Case> cases = {
        {"report.txt", 1, "report - Conflict 1.txt"},
        {"README", 1, "README - Conflict 1"},
        {"/home/u/.bashrc", 1, "/home/u/ - Conflict 1.bashrc"},
        {"/home/u.v/README", 2, "/home/u.v/README - Conflict 2"},
        {"/a/archive.tar.gz", 3, "/a/archive.tar - Conflict 3.gz"},
        {"/", 1, "/ - Conflict 1"},
        {"", 1, " - Conflict 1"},
        {"a.", 1, "a - Conflict 1."},
        {".", 1, ". - Conflict 1"},
        {"/d/", 1, "/d/ - Conflict 1"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(SyncUtil::PathToConflictedPath(c.path, c.n).GetString(), c.expected) << c.path;
}

TEST(SyncUtilTest, ConflictNumberBelowOneIsRefused) {
    for (int n : {0, -1}) {
        const auto thrown = ThrownBy([&] { SyncUtil::PathToConflictedPath("a.txt", n); });
        // The refusal is a failed assertion whose message is the text of the condition.
        EXPECT_EQ(thrown.code, 90);
        EXPECT_EQ(thrown.message, "copyCount > 0");
    }
}

TEST(SyncUtilTest, IgnoredFileNames) {
    // Each rule looks at its own place in the name: ".sync.db" counts anywhere, "~$" only at the
    // front, ".tmp" only at the end and only in lower case.
    const std::vector<std::pair<const char*, bool>> cases = {
        {".sync.db", true},
        {".sync.db-journal", true},
        {".sync.db-wal", true},
        {"notes.sync.db.txt", true},
        {"~$report.docx", true},
        {"x~$", false},
        {"~report", false},
        {"a.tmp", true},
        {"a.tmp.txt", false},
        {"a.TMP", false},
        {"f.$$$restoring$$$", true},
        {"f.$$$syncing$$$", true},
        {".1.aBa.$$$cs-test$$$", true},
        {"report.txt", false},
        {"", false},
    };
    for (const auto& [name, ignored] : cases) EXPECT_EQ(SyncUtil::ShouldIgnoreFile(name), ignored) << name;
}

TEST(SyncUtilTest, TempSyncFilesEndWithTheirSuffix) {
    EXPECT_TRUE(SyncUtil::IsTempSyncFile("/a/f.$$$syncing$$$"));
    EXPECT_TRUE(SyncUtil::IsTempSyncFile("/a/f.$$$restoring$$$"));
    EXPECT_TRUE(SyncUtil::IsTempSyncFile("/a/.3.AbA.$$$cs-test$$$"));
    EXPECT_FALSE(SyncUtil::IsTempSyncFile("/a/f.$$$syncing$$$.txt"));
    // Such a file is ignored by name, yet it is not one of the sync's own temporary files.
    EXPECT_FALSE(SyncUtil::IsTempSyncFile("/a/f.tmp"));
}

TEST(SyncUtilTest, SystemFoldersAreSkippedOnlyAsFolders) {
    // Names must match whole and in their exact case: ".Trash" is skipped, ".trash" and ".Trash2"
    // are not.
    const std::vector<std::pair<const char*, bool>> cases = {
        {".fseventsd", true}, {".Spotlight-V100", true}, {".dbfseventsd", true}, {".Trash", true}, {".Trashes", true},
        {".vol", true},       {".trash", false},         {".Trash2", false},     {"Trash", false}, {".git", false},
        {"", false},
    };
    for (const auto& [name, ignored] : cases) EXPECT_EQ(SyncUtil::ShouldIgnoreDirectory(name), ignored) << name;
    // A file that merely bears the name of a system folder is still synced.
    EXPECT_FALSE(SyncUtil::ShouldIgnoreFile(".Trash"));
}

TEST(SyncUtilTest, FoundEntriesFollowTheNameRules) {
    const KFoundFile trash(".Trash", true, 0, 1);
    const KFoundFile lock("~$a.docx", false, 10, 1);
    const KFoundFile plain("a.docx", false, 10, 1);
    EXPECT_TRUE(SyncUtil::ShouldIgnoreDirectory(trash));
    EXPECT_TRUE(SyncUtil::ShouldIgnoreFile(lock));
    EXPECT_FALSE(SyncUtil::ShouldIgnoreFile(plain));
    EXPECT_FALSE(SyncUtil::ShouldIgnoreFile(0xFFFFFFFFu));
    EXPECT_FALSE(SyncUtil::ShouldIgnoreDirectory(0xFFFFFFFFu));
}

TEST(SyncUtilTest, ResourceForkCompanionSitsBesideItsFile) {
    EXPECT_STREQ(SyncUtil::PathToResourceForkPath("/a/b/file", '/').GetString(), "/a/b/._file");
    EXPECT_STREQ(SyncUtil::PathToResourceForkPath("/file", '/').GetString(), "/._file");
    EXPECT_STREQ(SyncUtil::PathToResourceForkPath("file", '/').GetString(), "._file");
    // The separator is a parameter, so "._" goes after the last backslash here.
    EXPECT_STREQ(SyncUtil::PathToResourceForkPath("a\\b", '\\').GetString(), "a\\._b");
}

}  // namespace
