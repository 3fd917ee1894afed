// The restore list: splitting paths, one destination per entry, and its XML
// form (exact text, round trips, refused texts).
#include <gtest/gtest.h>

#include <string>

#include "backup/RestoreFileList.h"
#include "foundation/KXMLDoc.h"
#include "tests/support/shared/CaughtException.h"

namespace {

std::string Serialized(const RestoreFileList& list) {
    CStr text;
    list.SerializeTo(text);
    return text.GetString();
}

// Reads text (wrapped in a "value" element) into list; code 0 when accepted.
CaughtKDException Load(RestoreFileList& list, const std::string& text) {
    KXMLDoc document;
    // DeserializeFrom is given the parent of the restoreFileList element, so the text needs an
    // element around it. This also lets a test put a wrong element in its place.
    const std::string wrapped = "<value>" + text + "</value>";
    // The code -1 sets text that does not parse apart from the list's own refusals, 10 and 90 in
    // these tests.
    if (document.ParseDocument(wrapped.c_str(), false) != 1) return {-1, "not XML", "", 0};
    return ThrownBy([&] { list.DeserializeFrom(document.GetRootElement()); });
}

// Joins the fields so that entries compare by content and not by pointer. The flags come last as
// three digits: "010" means no resource fork, a local restore, not a directory.
std::string Entry(const _RestoreFileInfo* e) {
    return std::string(e->remoteDir) + "|" + e->remoteName + "|" + e->localDir + "|" + e->localName + "|" +
           std::to_string(e->lastModified) + "|" + std::to_string(e->fileSize) + "|" +
           std::to_string(e->hasResourceFork) + std::to_string(e->isLocalRestore) + std::to_string(e->isDir);
}

// Each directory is written once, under strings, and the files refer to it by index. A file's
// local directory is entered before its remote one: "/home/u/docs/" gets 0 and "/docs/" 1, the
// second file reuses both, and the third adds 2 and 3.
TEST(RestoreFileList, SerializesDirectoriesOnceLocalBeforeRemote) {
    RestoreFileList list;
    list.defaultOwner = "1000:100";
    list.restoreOptions = bfoNoOverwrite;
    list.AddRestoreFile("/docs/a.txt", "/home/u/docs/a.txt", false, false, 100, true, 5, nullptr, false);
    // The apostrophe has to be escaped as well as the '&', because the attribute values are
    // enclosed in apostrophes.
    list.AddRestoreFile("/docs/b&'c.txt", "/home/u/docs/b&'c.txt", false, true, 200, true, 7, nullptr, false);
    list.AddRestoreFile("/pics/", "/Restored/pics/", true, false, 0, false, 0, nullptr, false);
    // Compares the pointers, not the characters.
    EXPECT_EQ(list.GetAt(0)->remoteDir, list.GetAt(1)->remoteDir) << "one copy of a shared directory";
    EXPECT_EQ(list.totalSize, 12);
    EXPECT_EQ(Serialized(list),
              "<restoreFileList defaultOwner='1000:100' restoreOptions='4'><restoreFiles>"
              "<file remotePath='1' remoteFileName='a.txt' localPath='0' localFileName='a.txt' lastModified='100' "
              "hasResourceFork='0' isLocalRestore='1' isDir='0' fileSize='5' />"
              "<file remotePath='1' remoteFileName='b&amp;&apos;c.txt' localPath='0' localFileName='b&amp;&apos;c.txt' "
              "lastModified='200' hasResourceFork='1' isLocalRestore='1' isDir='0' fileSize='7' />"
              "<file remotePath='3' remoteFileName='' localPath='2' localFileName='' lastModified='0' "
              "hasResourceFork='0' isLocalRestore='0' isDir='1' fileSize='0' />"
              "</restoreFiles><strings><s>/home/u/docs/</s><s>/docs/</s><s>/Restored/pics/</s><s>/pics/</s>"
              "</strings></restoreFileList>");
}

// The values are hard to carry: "<", ">" and a quote in the paths, and a time and a size that need
// more than 32 bits.
TEST(RestoreFileList, RoundTripKeepsEntriesOptionsAndOwner) {
    RestoreFileList list;
    list.defaultOwner = "-1:-1";
    list.restoreOptions = bfoNoOwnership | bfoNoOverwrite;
    list.AddRestoreFile("/d<1>/x\"y", "/l/z", false, true, 1700000000123, true, 1LL << 40, nullptr, false);
    list.AddRestoreFile("/d<1>/w", "/other/w", false, false, 3, false, 9, nullptr, false);
    RestoreFileList back;
    ASSERT_FALSE(Load(back, Serialized(list)));
    ASSERT_EQ(back.Count(), 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Entry(back.GetAt(i)), Entry(list.GetAt(i)));
    EXPECT_EQ(std::string(back.defaultOwner.GetString()), "-1:-1");
    EXPECT_EQ(back.restoreOptions, 5);
    EXPECT_TRUE(back.HasRestoreOption(bfoNoOverwrite));
    EXPECT_FALSE(back.HasRestoreOption(bfoNoBulkMetadata));
    // The text holds no total, so it has to be summed again from the entries: 2^40 + 9.
    EXPECT_EQ(back.totalSize, list.totalSize);
    EXPECT_EQ(Serialized(back), Serialized(list));
}

TEST(RestoreFileList, MissingAttributesReadAsZeroExceptLocalRestore) {
    RestoreFileList list;
    ASSERT_FALSE(Load(list,
                      "<restoreFileList><restoreFiles><file /></restoreFiles><strings><s>/a/</s></strings>"
                      "</restoreFileList>"));
    ASSERT_EQ(list.Count(), 1);
    // Both path indexes read as 0 and so point to the one string, "/a/". The middle flag is 1,
    // because a missing isLocalRestore means yes.
    EXPECT_EQ(Entry(list.GetAt(0)), "/a/||/a/||0|0|010");
    EXPECT_EQ(list.restoreOptions, 0);
    EXPECT_STREQ(list.defaultOwner.GetString(), "");
}

// The list holds one entry before each load and must hold just that one afterwards, so nothing may
// be added before the whole text is accepted.
TEST(RestoreFileList, RefusedTextsLeaveTheListAsItWas) {
    // A valid entry, placed ahead of the bad one in the fourth case, where index 1 is out of range
    // for a single string. Adding entries while reading would leave this one behind.
    const std::string file = "<file remotePath='0' localPath='0' remoteFileName='n' localFileName='n' />";
    const struct {
        std::string text;
        int code;
        std::string message;
    } cases[] = {
        {"<other />", 10, "Expected restoreFileList"},
        {"<restoreFileList><strings /></restoreFileList>", 10, "Unable to find files"},
        {"<restoreFileList><restoreFiles /></restoreFileList>", 10, "Unable to find strings"},
        {"<restoreFileList><restoreFiles>" + file +
             "<file remotePath='1' /></restoreFiles><strings><s>/a/</s>"
             "</strings></restoreFileList>",
         90, "idx < stringsArraySize"},
        {"<restoreFileList><restoreFiles><file localPath='-1' /></restoreFiles><strings><s>/a/</s></strings>"
         "</restoreFileList>",
         10, ""},
        {"<restoreFileList><restoreFiles><file fileSize='x' /></restoreFiles><strings><s>/a/</s></strings>"
         "</restoreFileList>",
         10, ""},
    };
    for (const auto& c : cases) {
        RestoreFileList list;
        list.AddRestoreFile("/r/kept", "/l/kept", false, false, 1, true, 1, nullptr, false);
        const CaughtKDException caught = Load(list, c.text);
        EXPECT_EQ(caught.code, c.code) << c.text;
        // An empty expected message means that just the code is checked.
        if (!c.message.empty()) {
            EXPECT_EQ(caught.message, c.message) << c.text;
        }
        EXPECT_EQ(list.Count(), 1) << c.text;
    }
}

// Index 5 would be out of range, but with an empty strings element the files are not looked at, so
// nothing is refused. The owner is still taken over.
TEST(RestoreFileList, WithoutStringsNoFileIsRead) {
    RestoreFileList list;
    ASSERT_FALSE(Load(list,
                      "<restoreFileList defaultOwner='1:2'><restoreFiles><file remotePath='5' />"
                      "</restoreFiles><strings /></restoreFileList>"));
    EXPECT_EQ(list.Count(), 0);
    EXPECT_STREQ(list.defaultOwner.GetString(), "1:2");
}

// Indexes count from 0: with 100000 strings, 99999 is the last valid one and 100000 is refused
// with code 90.
TEST(RestoreFileList, ManyStringsAndTheLastIndex) {
    std::string strings;
    for (int i = 0; i < 100000; ++i) strings += "<s>/d" + std::to_string(i) + "/</s>";
    RestoreFileList list;
    ASSERT_FALSE(Load(list,
                      "<restoreFileList><restoreFiles><file remotePath='99999' localPath='0' "
                      "remoteFileName='n' localFileName='m' /></restoreFiles><strings>" +
                          strings + "</strings></restoreFileList>"));
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(Entry(list.GetAt(0)), "/d99999/|n|/d0/|m|0|0|010");
    EXPECT_EQ(Load(list, "<restoreFileList><restoreFiles><file remotePath='100000' /></restoreFiles><strings>" +
                             strings + "</strings></restoreFileList>")
                  .code,
              90);
    EXPECT_EQ(list.Count(), 1);
}

// Entries are duplicates when local directory and name together are equal. The first and third
// both go to "/l/b", so one is dropped; the two from "/r/a" have different destinations and both
// stay. The result is ordered by destination, not by when entries were added.
TEST(RestoreFileList, RemoveDupesKeepsOneEntryPerDestination) {
    RestoreFileList list;
    list.AddRestoreFile("/r/b", "/l/b", false, false, 1, true, 1, nullptr, false);
    list.AddRestoreFile("/r/a", "/l/a", false, false, 2, true, 1, nullptr, false);
    list.AddRestoreFile("/s/b", "/l/b", false, false, 3, true, 1, nullptr, false);
    list.AddRestoreFile("/r/a", "/k/a", false, false, 4, true, 1, nullptr, false);
    list.RemoveDupes();
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(std::string(list.GetAt(0)->localDir) + list.GetAt(0)->localName, "/k/a");
    EXPECT_EQ(std::string(list.GetAt(1)->localDir) + list.GetAt(1)->localName, "/l/a");
    EXPECT_EQ(std::string(list.GetAt(2)->localDir) + list.GetAt(2)->localName, "/l/b");
}

// Both '/' and '\' count as separators, and the last of either splits the path. Without one the
// directory is "/"; a path that ends in one has an empty name.
TEST(RestoreFileList, ExtractPathPartsSplitsAtTheLastSeparator) {
    const struct {
        const char* path;
        const char* dir;
        const char* name;
    } cases[] = {
        {"/a/b/c.txt", "/a/b/", "c.txt"}, {"/top", "/", "top"},   {"C:\\x\\y.doc", "C:\\x\\", "y.doc"},
        {"plain", "/", "plain"},          {"/dir/", "/dir/", ""}, {"rel/a\\b", "rel/a\\", "b"},
    };
    for (const auto& c : cases) {
        RestoreFileList list;
        char* dir = nullptr;
        char* name = nullptr;
        list.ExtractPathParts(c.path, dir, name, nullptr, nullptr);
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
    }
    // When the directory and name passed in equal the new parts, those same pointers come back and
    // no copies are made.
    RestoreFileList list;
    char lastDir[] = "/a/";
    char lastName[] = "n";
    char* dir = nullptr;
    char* name = nullptr;
    list.ExtractPathParts("/a/n", dir, name, lastDir, lastName);
    EXPECT_EQ(dir, lastDir);
    EXPECT_EQ(name, lastName);
    // A null path is refused with an exception.
    EXPECT_EQ(ThrownBy([&] { list.ExtractPathParts(nullptr, dir, name, nullptr, nullptr); }).code, 90);
}

TEST(RestoreFileList, ClearDropsEverything) {
    RestoreFileList list;
    list.AddRestoreFile("/r/a", "/l/a", false, false, 1, true, 10, nullptr, false);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.totalSize, 0);
    // The list can be filled again after Clear, here with the same directories, which must come
    // out whole although the earlier entries are gone.
    list.AddRestoreFile("/r/a", "/l/a", false, false, 1, true, 3, nullptr, false);
    EXPECT_EQ(Entry(list.GetAt(0)), "/r/|a|/l/|a|1|3|010");
}

}  // namespace
