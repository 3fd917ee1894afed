/*
 * Checks both directions between a KFoundFile and its XML element: the exact text written, a save
 * and reload that keeps the values, and what a load makes of missing, oddly written or overlong
 * attributes. Saved and Loaded wrap the two directions, so the tests compare plain strings and
 * record fields. Loading runs through KXMLDoc, which means the element text has to parse before
 * the record sees it.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/KFoundFile.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KXMLElement.h"

namespace {

// The string starts with text of its own, so the comparison fails if SaveToXML overwrites its
// argument instead of appending to it.
std::string Saved(const KFoundFile& file) {
    CStr out("prefix:");
    file.SaveToXML(out);
    return out.GetString();
}

// Parses one element text and loads a record from it.
KFoundFile Loaded(const std::string& element) {
    KXMLDoc doc;
    EXPECT_EQ(doc.ParseDocument(element.c_str(), false), 1) << element;
    KFoundFile file;
    file.uid = 77;  // must be replaced even when the attribute is missing
    file.LoadFromXML(doc.GetRootElement());
    return file;
}

}  // namespace

TEST(KFoundFileXML, SavesTheExactText) {
    KFoundFile file("a'b<&", false, 1234567890123LL, 1700000000);
    // Written in decimal, so 0x81A4 appears as 33188 in the expected text.
    file.fileAttributes = 0x81A4;
    file.deviceID = 2049;
    file.deviceFileID = 9876543210LL;
    // 0x100000001 is 2^32 + 1; its low 32 bits are 1, hence createTime='1' below.
    file.createTime = 0x100000001LL;  // carried as a signed 32-bit number
    file.lastAccessTime = -5;
    file.uid = 1000;
    file.gid = 100;
    file.nLinks = 2;
    EXPECT_EQ(Saved(file),
              "prefix:<foundFile fileName='a&apos;b&lt;&amp;' fileAttributes='33188' fileSize='1234567890123' "
              "deviceID='2049' deviceFileID='9876543210' modifiedTime='1700000000' createTime='1' "
              "lastAccessTime='-5' uid='1000' gid='100' nLinks='2' />");
    // A default record has uid and gid at the unsigned 32-bit maximum, while its other numbers are
    // zero.
    EXPECT_EQ(Saved(KFoundFile()),
              "prefix:<foundFile fileName='' fileAttributes='0' fileSize='0' deviceID='0' deviceFileID='0' "
              "modifiedTime='0' createTime='0' lastAccessTime='0' uid='4294967295' gid='4294967295' nLinks='0' />");
}

TEST(KFoundFileXML, RoundTripsThroughTheDocumentModel) {
    KFoundFile file("log 2020-01-02.csv", false, 4096, 1600000000);
    file.fileAttributes = 0x81A4;
    file.uid = 12;
    file.gid = 34;
    file.nLinks = 1;
    CStr out;
    file.SaveToXML(out);
    const KFoundFile back = Loaded(out.GetString());
    EXPECT_STREQ(back.fileName, "log 2020-01-02.csv");
    EXPECT_EQ(back.fileAttributes, 0x81A4);
    EXPECT_EQ(back.fileSize, 4096);
    EXPECT_EQ(back.modifiedTime, 1600000000);
    EXPECT_EQ(back.uid, 12u);
    EXPECT_EQ(back.gid, 34u);
    EXPECT_EQ(back.nLinks, 1);
}

TEST(KFoundFileXML, LoadsDefaultsNotationsAndCaseInsensitiveNames) {
    // Numbers follow C notation: '0x10' gives 16 and '010' is octal, so 8. 4294967295 does not fit
    // a signed 32-bit time and wraps to -1, and text that is no number gives 0.
    const struct {
        std::string element;
        unsigned uid;
        unsigned gid;
        int64_t modified;
        int64_t size;
    } cases[] = {
        {"<foundFile/>", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0},
        {"<foundFile UID='0x10' gid='010' FILESIZE='99'/>", 16, 8, 0, 99},
        {"<foundFile uid='7' modifiedTime='4294967295'/>", 7, 0xFFFFFFFFu, -1, 0},
        {"<foundFile modifiedTime='-2' fileSize='junk'/>", 0xFFFFFFFFu, 0xFFFFFFFFu, -2, 0},
    };
    for (const auto& c : cases) {
        const KFoundFile file = Loaded(c.element);
        EXPECT_EQ(file.uid, c.uid) << c.element;
        EXPECT_EQ(file.gid, c.gid) << c.element;
        EXPECT_EQ(file.modifiedTime, c.modified) << c.element;
        EXPECT_EQ(file.fileSize, c.size) << c.element;
        EXPECT_STREQ(file.fileName, "") << c.element;
    }
    // 1500 characters are cut to 1023, and strlen relies on a terminator following the cut.
    const KFoundFile longName = Loaded("<foundFile fileName='" + std::string(1500, 'n') + "'/>");
    EXPECT_EQ(strlen(longName.fileName), 1023u);
    KFoundFile untouched("keep", false, 1, 2);
    // A null element leaves the record alone, whereas an element without attributes resets it, as
    // uid 77 in Loaded shows.
    untouched.LoadFromXML(nullptr);
    EXPECT_STREQ(untouched.fileName, "keep");
}
