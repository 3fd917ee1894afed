// The compatible layout's disk over the in-memory store: its plain keys,
// delimited listings and the check's single pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diskcore/DirectoryEntry.h"
#include "tests/diskformats/SimpleDiskFixture.h"
#include "tests/support/shared/CaughtException.h"

// Gives the tests a short, typed way to the fixture's disk. Tests that change settings do so
// before their first Disk() call, so that the disk starts with them.
class CompatDiskTest : public SimpleDiskFixture<MemoryCompatDisk> {
protected:
    MemoryCompatDisk& Disk() { return TheDisk(); }
};

// A directory's key ends in one slash whether or not the path brought one: "/a" and "/a/" both
// give "a/". Spaces and underscores stay as they are. The root would be left with an empty key, so
// it gets "0.dir", for either kind.
TEST_F(CompatDiskTest, KeysArePlainPaths) {
    struct Case {
        const char* path;
        KDFileType kind;
        const char* key;
    } cases[] = {
        {"/a/b.txt", KDFileTypeFile, "a/b.txt"},
        {"/a", KDFileTypeDirectory, "a/"},
        {"/a", KDFileTypeDirectoryAttributes, "a/"},
        {"/a/", KDFileTypeDirectory, "a/"},
        {"/My Docs/x_y.txt", KDFileTypeFile, "My Docs/x_y.txt"},
        {"", KDFileTypeDirectory, "0.dir"},
        {"", KDFileTypeFile, "0.dir"},
    };
    for (const Case& c : cases) EXPECT_EQ(Disk().GetObjectName(c.path, c.kind), c.key) << c.path;
    // The root's prefix is empty rather than "/", because keys carry no leading slash and a
    // listing under "/" would match none of them.
    EXPECT_EQ(Disk().GetPrefixForDirectory(""), "");
    EXPECT_EQ(Disk().GetPrefixForDirectory("/a/b"), "a/b/");
    EXPECT_STREQ(Disk().GetListingSeparator(), "/");
}

TEST_F(CompatDiskTest, ListedKeysReadBackAsPathsAndNoneIsRefused) {
    struct Case {
        FoundObjectType type;
        const char* key;
        const char* path;
        KDFileType kind;
    } cases[] = {
        {fotObject, "a/b.txt", "/a/b.txt", KDFileTypeFile},   {fotCommonPrefix, "a/", "/a", KDFileTypeDirectory},
        {fotObject, "a/", "/a", KDFileTypeDirectory},         {fotObject, "0.dir", "", KDFileTypeDirectory},
        {fotObject, "1.a.file", "/1.a.file", KDFileTypeFile}, {fotObject, "x_ff", "/x_ff", KDFileTypeFile},
    };
    for (const Case& c : cases) {
        // Both outputs start with values that no case expects from the call: a kind left unset
        // would show up as KDFileTypeFileAttributes, and the attributes must come back unchanged,
        // since these keys carry none.
        KDFileType kind = KDFileTypeFileAttributes;
        CStr attributes("untouched");
        EXPECT_EQ(Disk().GetPathFromObjectName(c.type, c.key, kind, &attributes), c.path) << c.key;
        EXPECT_EQ(kind, c.kind) << c.key;
        EXPECT_EQ(attributes, "untouched") << c.key;
    }
}

TEST_F(CompatDiskTest, DelimitedListingShowsFilesAndFoldersOnce) {
    PutAt("top.txt", "t", 1000);
    PutAt("a/", "", 1000);
    PutAt("a/x", "x", 1000);
    PutAt("a/y/z", "z", 1000);
    PutAt("b/c", "c", 1000);  // a folder without its own key
    auto root = List("");
    EXPECT_EQ(Paths(root.get()), (std::vector<std::string>{"/a", "/b", "/top.txt"}));
    // The test put no such key itself; it is there by the time the root has been listed.
    EXPECT_TRUE(store.HasObject("0.dir"));
    auto a = List("/a");
    // A listing goes one level deep: the key "a/y/z" shows as the folder "/a/y", and the folder's
    // own key "a/" is not listed as its own child.
    EXPECT_EQ(Paths(a.get()), (std::vector<std::string>{"/a/x", "/a/y"}));
    auto b = List("/b");
    EXPECT_EQ(Paths(b.get()), (std::vector<std::string>{"/b/c"}));
    // Starts as true, so the false expected below must come from the call.
    bool found = true;
    auto none = ListPtr(Disk().GetDirectoryListing("/none", &found), DeleteDirectoryList);
    EXPECT_FALSE(found);
}

TEST_F(CompatDiskTest, WritesCarryNoAttributesAndDirectoriesAreKeys) {
    CStr mode = Attributes("mode", "33188");
    Disk().CreateDirectory("/d", 0);
    Write("/d/f.txt", "data", &mode);
    Disk().SetFileAttributes("/d/f.txt", mode, 0);
    // The exact list of keys is the proof: attributes given with the write and again afterwards
    // added no object beside "d/f.txt".
    EXPECT_EQ(Objects(), (std::vector<std::string>{"0.dir", "d/", "d/f.txt"}));
    EXPECT_EQ(store.GetObject("d/f.txt").data, "data");
}

TEST_F(CompatDiskTest, CheckIsOnePassThatMakesMissingFolderKeys) {
    PutAt("0.dir", "root", 1000);
    PutAt("a/b/c.txt", "c", 1000);
    store.ClearLog();
    // The counters start at -1, so one that the check forgot to fill cannot pass for a zero.
    int errors = -1, fixed = -1, files = -1, directories = -1;
    Disk().RunConsistencyCheck(errors, fixed, files, directories);
    std::vector<std::string> lists;
    for (const auto& call : store.Log())
        if (call.verb == "LIST") lists.push_back(call.name);
    // One listing with an empty prefix covers the whole store; a walk folder by folder would have
    // logged more.
    EXPECT_EQ(lists, std::vector<std::string>{""});
    EXPECT_EQ(Changes(), (std::vector<std::string>{"PUT a/", "PUT a/b/"}));
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(fixed, 2);
    EXPECT_EQ(files, 1);
    // The three directories are the root, "/a" and "/a/b". The last two had no key and are the two
    // fixed ones.
    EXPECT_EQ(directories, 3);
}

TEST_F(CompatDiskTest, EncryptionKeyMovesIntoTheDecryptionKeysOnce) {
    settings.encryptionKey.Set("secret words");
    settings.decryptionKeys.strings.Append("older");
    // The bare call brings the disk up after the settings are filled, which is when the key moves.
    // "older" is kept, so two keys result.
    Disk();
    EXPECT_TRUE(settings.encryptionKey.Get().IsEmpty());
    EXPECT_EQ(settings.decryptionKeys.strings.Count(), 2);
    EXPECT_TRUE(settings.decryptionKeys.strings.Contains("secret words"));
    Write("/f", "clear");
    EXPECT_EQ(store.GetObject("f").data, "clear");
    // A second disk on the same settings finds nothing left to move.
    MakeDisk("again");
    EXPECT_EQ(settings.decryptionKeys.strings.Count(), 2);
}

TEST_F(CompatDiskTest, AUsersFileNamed0DirIsTheRootAndSurvivesFlushes) {
    PutAt("0.dir", "a user's file", 1000);
    PutAt("other", "x", 1000);
    auto root = List("");
    // The key is taken for the root itself, so it is not shown as a child.
    EXPECT_EQ(Paths(root.get()), std::vector<std::string>{"/other"});
    Write("/new", "n");
    Disk().ExpireDirectoryCache();
    CStr etag;
    Disk().FlushDirtyDirectory("", etag);
    // The flush still hands back an etag of 32 characters, the length of an MD5 in hex, although
    // the user's bytes stay in place.
    EXPECT_EQ(etag.GetLength(), 32u);
    EXPECT_EQ(store.GetObject("0.dir").data, "a user's file");
}
