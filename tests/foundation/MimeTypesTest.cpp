/*
 * Checks the table that maps file extensions to a MIME type, icon number, group and description,
 * and the look-ups built on it. The first tests pin the table itself: its order, size and counts.
 * The rest look up by path and by group, including the fallbacks for names with no matching row.
 * Adding, removing or regrouping a row means updating the numbers here.
 */
#include <gtest/gtest.h>
#include <strings.h>

#include <map>
#include <set>
#include <string>

#include "foundation/KMimeTypes.h"
#include "foundation/KelvorStringArray.h"

namespace {

TEST(MimeTable, SortedForHalvingAndEveryExtensionOnce) {
    ASSERT_EQ(MimeTableSize, 449u);
    // Strictly less, so a repeated extension fails as well as a misplaced one. The look-up halves
    // the table and ignores case, so it needs this same case-blind order.
    for (size_t i = 1; i < MimeTableSize; ++i)
        EXPECT_LT(strcasecmp(mimeTable[i - 1].extension, mimeTable[i].extension), 0)
            << mimeTable[i - 1].extension << " / " << mimeTable[i].extension;
    for (const MimeEntry& row : mimeTable) {
        // Rows are kept in lower case, while file names may use either: "IMG.JPG" must still find
        // its row.
        for (const char* p = row.extension; *p; ++p) EXPECT_FALSE(*p >= 'A' && *p <= 'Z') << row.extension;
        EXPECT_GE(row.icon, 0);
        EXPECT_LE(row.icon, 18);
        EXPECT_NE(row.description, nullptr);
        // Every row is found by the look-up.
        EXPECT_EQ(GetMimeEntryForFile((std::string("f.") + row.extension).c_str()), &row) << row.extension;
    }
}

TEST(MimeTable, RowsPerGroup) {
    const std::map<int, int> expected = {{0, 8},  {1, 43}, {2, 32}, {3, 56}, {4, 11}, {5, 78}, {6, 53},
                                         {7, 18}, {8, 17}, {9, 26}, {10, 3}, {11, 9}, {12, 3}, {13, 92}};
    std::map<int, int> counted;
    for (const MimeEntry& row : mimeTable) ++counted[row.group];
    // The expected counts add up to all 449 rows. A row with a group outside 0 to 13 would add a
    // key to the map and fail too.
    EXPECT_EQ(counted, expected);
}

TEST(MimeTable, TypesOtherThanOctetStream) {
    int typed = 0;
    for (const MimeEntry& row : mimeTable) typed += strcmp(row.mimeType, "application/octet-stream") != 0;
    // That leaves 449 - 133 = 316 rows with the general type.
    EXPECT_EQ(typed, 133);
}

TEST(MimeLookup, ByPath) {
    const struct {
        const char* path;
        const char* mimeType;
        int group;
    } cases[] = {
        {"/photos/IMG.JPG", "image/jpeg", 5},
        {"archive.tar.gz", "application/x-gzip", 3},
        {"/home/a.b/readme", "application/octet-stream", 0},  // extension "b/readme": no row
        {"README", "application/octet-stream", 0},            // the row with the empty extension
        {"x.7z", "application/octet-stream", 3},
        {"x.7zip", "application/octet-stream", 3},
        {"x.7-zip", "application/octet-stream", 3},
        {"Report.DocX", "application/msword", 13},
        {"song.mp3", "audio/mpeg", 2},
        {"page.HTML", "text/html", 11},
        {"main.cpp", "text/plain", 6},
        {"a.vCF", "text/x-vCard", 13},
        {"image.svg", "image/svg+xml", 5},
        {"clip.dvr-ms", "application/octet-stream", 1},
        {"file.", "application/octet-stream", 0},  // empty extension after a dot
        {"x.unknownext", "application/octet-stream", 0},
        {"x.zzzz", "application/octet-stream", 0},  // past the last row
        {"x.0", "application/octet-stream", 0},     // before the first real row
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(GetMimeTypeForFile(c.path), c.mimeType) << c.path;
        EXPECT_EQ(GetFileGroupForFile(c.path), c.group) << c.path;
    }
    // Both names give the general type and group 0, but in different ways: here no row matches and
    // the fallback answers, while "README" matches the row whose extension is empty.
    EXPECT_EQ(GetMimeEntryForFile("/home/a.b/readme"), nullptr);
    ASSERT_NE(GetMimeEntryForFile("README"), nullptr);
    EXPECT_STREQ(GetMimeEntryForFile("README")->extension, "");
    EXPECT_EQ(GetFileTypeForFile("x.unknownext"), 0);
    EXPECT_EQ(GetFileTypeForFile("x.jpg"), GetMimeEntryForFile("x.jpg")->icon);
}

std::vector<std::string> Extensions(int group) {
    const auto list = GetExtensionsForGroup(group);
    std::vector<std::string> out;
    for (int i = 0; i < list->Count(); ++i) out.push_back(list->GetAt(i)->GetString());
    return out;
}

TEST(MimeGroups, ExtensionsInTableOrder) {
    EXPECT_EQ(Extensions(10), (std::vector<std::string>{".cfg", ".ctt", ".ini"}));
    EXPECT_EQ(Extensions(12), (std::vector<std::string>{".eml", ".ost", ".pst"}));
    const auto other = Extensions(0);
    // The "." comes from the row with the empty extension, as the list puts a dot before each one.
    EXPECT_EQ(other, (std::vector<std::string>{".", ".chm", ".ds_store", ".hlp", ".hsx", ".hxk", ".inf", ".tmp"}));
    // An unknown group must give an empty list, not a null one: the helper dereferences the result
    // without a check.
    EXPECT_TRUE(Extensions(14).empty());
    EXPECT_TRUE(Extensions(-1).empty());
    EXPECT_EQ(Extensions(13).size(), 92u);
}

TEST(MimeGroups, DisplayTexts) {
    const char* const names[] = {
        "All Other Files",  "All Videos",      "All Music",        "All Archives",         "All Fonts",
        "All Pictures",     "All Source code", "All Executables",  "All Virtual Machines", "All Databases",
        "All Config files", "All Web files",   "All E-Mail files", "All Documents"};
    for (int g = 0; g < 14; ++g) EXPECT_STREQ(FileGroupToString(g), names[g]);
    EXPECT_STREQ(FileGroupToString(14), "Group: Unknown");
    EXPECT_STREQ(FileGroupToString(-1), "Group: Unknown");
}

}  // namespace
