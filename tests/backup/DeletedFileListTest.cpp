// The list of entries a backup search found missing locally: its exact XML
// text and what reading it back gives.
#include <gtest/gtest.h>

#include <string>

#include "backup/DeletedFileList.h"
#include "foundation/KXMLDoc.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Copies the XML into a std::string, so tests can compare it and feed it back to Load.
std::string Saved(const DeletedFileList& list) {
    CStr text;
    list.SaveToXML(text);
    return text.GetString();
}

// Returns what LoadFromXML threw; a result that tests false means that nothing was thrown. Text
// that does not parse gives code -1, so a bad test input is not mistaken for a refusal by the
// list. The document ends with this function, so the paths the tests read later must be the list's
// own.
CaughtKDException Load(DeletedFileList& list, const std::string& text) {
    KXMLDoc document;
    if (document.ParseDocument(text.c_str(), false) != 1) return {-1, "not XML", "", 0};
    return ThrownBy([&] { list.LoadFromXML(document.GetRootElement()); });
}

TEST(DeletedFileList, EmptyListSavesOpeningAndClosingTagsOnly) {
    DeletedFileList list(3, 7);
    EXPECT_EQ(Saved(list), "<deletedFileList bucketID=\"3\" backupJobID=\"7\"></deletedFileList>");
}

TEST(DeletedFileList, AwkwardPathsAreEncodedAndReadBackUnchanged) {
    // The two paths hold all five characters that XML has entities for, and the job id of -1
    // checks that a negative number survives the round trip.
    DeletedFileList list(12, -1);
    list.AddDeletedFile("/a&b/<c>", true);
    list.AddDeletedFile("/q\"u'ote", false);
    EXPECT_EQ(Saved(list),
              "<deletedFileList bucketID=\"12\" backupJobID=\"-1\"><file isDir=\"1\" path=\"/a&amp;b/&lt;c&gt;\" />"
              "<file isDir=\"0\" path=\"/q&quot;u&apos;ote\" /></deletedFileList>");
    DeletedFileList back(0, 0);
    ASSERT_FALSE(Load(back, Saved(list)));
    EXPECT_EQ(back.bucketID, 12);
    EXPECT_EQ(back.backupJobID, -1);
    ASSERT_EQ(back.Count(), 2);
    EXPECT_STREQ(back.GetAt(0).path, "/a&b/<c>");
    EXPECT_TRUE(back.GetAt(0).isDir);
    EXPECT_STREQ(back.GetAt(1).path, "/q\"u'ote");
    EXPECT_FALSE(back.GetAt(1).isDir);
    // Saving the loaded list again gives the same text, which also covers the order of the
    // entries.
    EXPECT_EQ(Saved(back), Saved(list));
}

TEST(DeletedFileList, MissingAttributesGiveZeroFilesAndEmptyPaths) {
    DeletedFileList list(5, 6);
    list.AddDeletedFile("/kept", false);
    // Element names are not looked at, only attributes. Missing ids overwrite 5 and 6 with 0, a
    // missing isDir means a file, and any number other than 0, here 2, means a directory.
    ASSERT_FALSE(Load(list, "<anyName><row path=\"/p\" /><other isDir=\"2\" /></anyName>"));
    EXPECT_EQ(list.bucketID, 0);
    EXPECT_EQ(list.backupJobID, 0);
    ASSERT_EQ(list.Count(), 3) << "rows are appended";
    EXPECT_STREQ(list.GetAt(0).path, "/kept");
    EXPECT_STREQ(list.GetAt(1).path, "/p");
    EXPECT_FALSE(list.GetAt(1).isDir);
    EXPECT_STREQ(list.GetAt(2).path, "");
    EXPECT_TRUE(list.GetAt(2).isDir);
}

TEST(DeletedFileList, MalformedIdIsRefusedBeforeAnythingChanges) {
    DeletedFileList list(5, 6);
    // The bucket id of 1 is well formed, yet the list keeps its 5. Both ids have to be read before
    // either is stored, or a refused document would leave the list half changed.
    EXPECT_EQ(
        Load(list, "<deletedFileList bucketID=\"1\" backupJobID=\"x\"><file path=\"/p\" /></deletedFileList>").code,
        10);
    EXPECT_EQ(list.bucketID, 5);
    EXPECT_EQ(list.Count(), 0);
}

}  // namespace
