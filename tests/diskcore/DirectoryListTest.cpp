/*
 * Checks the list of directory entries: insertion, lookup, copying, its XML-RPC form, and the
 * passes that fold resource forks, drop duplicates and filter by time. The passes change the list
 * in place, and the tests compare the paths that remain, in order, as read from the chain by
 * Paths. Wire and ReadInto form the round trip: one wraps the serialised text in a value element,
 * the other parses such text and returns an exception instead of letting it through, so a partly
 * filled list can still be examined.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diskcore/DirectoryList.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/xmlrpc/XmlRpcTestSupport.h"

namespace {

std::vector<std::string> Paths(const DirectoryList& list) {
    std::vector<std::string> out;
    for (const DirectoryEntry* e = list.GetFirst(); e; e = e->next[0]) out.emplace_back(e->path);
    return out;
}

std::string Wire(const DirectoryList& list) {
    CStr out;
    list.SerializeTo(out);
    return std::string("<value>") + out.GetString() + "</value>";
}

std::optional<KDException> ReadInto(DirectoryList& into, const std::string& text) {
    ParsedXml xml(text.c_str());
    // Non-fatal, because ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(xml.ok) << text;
    return CaughtException([&] { into.DeserializeFrom(xml.Root()); });
}

TEST(DirectoryList, AddFindCopySort) {
    DirectoryList list;
    list.AddEntry("/b", false, 1, 1, 0, false);
    // The last argument puts the entry at the head, so /A is listed before /b although it was
    // added second.
    list.AddEntry("/A", true, 0, 1, 0, true);
    list.AddEntry("noslash", false, 1, 1, 0, false);
    list.AddEntry("/d/c", false, 1, 1, 0, false);
    EXPECT_EQ(Paths(list), (std::vector<std::string>{"/A", "/b", "noslash", "/d/c"}));
    // Lookup compares the part after the last slash, case included: a path without a slash is not
    // found, and "a" does not find /A.
    EXPECT_EQ(list.FindFilenameInList("noslash"), nullptr);
    ASSERT_NE(list.FindFilenameInList("c"), nullptr);
    EXPECT_STREQ(list.FindFilenameInList("c")->path, "/d/c");
    EXPECT_EQ(list.FindFilenameInList("a"), nullptr);

    DirectoryList copy;
    copy.CopyFrom(list);
    // Sorting relinks only the copy; the source must keep its order, so the two cannot share
    // links.
    copy.Sort();
    EXPECT_EQ(Paths(copy), (std::vector<std::string>{"/A", "/b", "/d/c", "noslash"}));
    EXPECT_EQ(Paths(list), (std::vector<std::string>{"/A", "/b", "noslash", "/d/c"}));
}

TEST(DirectoryList, RoundTripWithAttributesAndWideValues) {
    DirectoryList list;
    DirectoryEntry* file = list.AddEntry("/big & <odd> 'name'", false, 5000000000LL, 4294967296LL + 7, 65536, false);
    file->SetAttribute("a", "1");
    file->SetAttribute("b", "2");
    file->SetMarker("marker-not-sent");
    list.AddEntry("/dir", true, 0, 12, 0, false);

    const std::string wire = Wire(list);
    // Each name and each value is followed by the separator -+-, so two pairs make one string.
    EXPECT_NE(wire.find("a-+-1-+-b-+-2-+-"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("marker-not-sent"), std::string::npos);

    DirectoryList back;
    ASSERT_FALSE(ReadInto(back, wire));
    ASSERT_EQ(back.Count(), 2);
    const DirectoryEntry* f = back.GetFirst();
    EXPECT_STREQ(f->path, "/big & <odd> 'name'");
    EXPECT_FALSE(f->isDirectory);
    EXPECT_EQ(f->size, 5000000000LL);
    EXPECT_EQ(f->modifiedTime, 4294967296LL + 7);
    EXPECT_EQ(f->blockSize, 65536);
    EXPECT_STREQ(f->GetAttribute("a"), "1");
    EXPECT_STREQ(f->GetAttribute("b"), "2");
    EXPECT_EQ(f->marker, nullptr);
    const DirectoryEntry* d = f->next[0];
    EXPECT_TRUE(d->isDirectory);
    EXPECT_EQ(d->attributes.GetLength(), 0u);
    EXPECT_NE(wire.find("<name>attributes</name><value><string></string></value>"), std::string::npos) << wire;
}

TEST(DirectoryList, MembersInAnyOrderAndMissing) {
    // Here attributes comes before fileName, so the reader cannot count on knowing the path first.
    // The unknown member is skipped, and absent ones leave size 0 and isDirectory false.
    const std::string text =
        "<value><array><data><value><struct>"
        "<member><name>attributes</name><value><string>x-+-9-+-</string></value></member>"
        "<member><name>other</name><value><int>1</int></value></member>"
        "<member><name>fileName</name><value><string>/p</string></value></member>"
        "</struct></value></data></array></value>";
    DirectoryList list;
    ASSERT_FALSE(ReadInto(list, text));
    ASSERT_EQ(list.Count(), 1);
    EXPECT_STREQ(list.GetFirst()->path, "/p");
    EXPECT_STREQ(list.GetFirst()->GetAttribute("x"), "9");
    EXPECT_EQ(list.GetFirst()->size, 0);
    EXPECT_FALSE(list.GetFirst()->isDirectory);
}

TEST(DirectoryList, BadDocumentsKeepWhatWasRead) {
    const std::string good =
        "<value><struct><member><name>fileName</name><value><string>/ok</string></value></member></struct></value>";
    struct Case {
        const char* what;
        std::string text;
        int kept;
    };
    // Each text is well-formed XML of the wrong shape, so the failure comes from reading the list.
    // An entry completed before the bad item stays, hence 1.
    const Case cases[] = {
        {"no array", "<value><struct></struct></value>", 0},
        {"item without struct", "<value><array><data>" + good + "<value><int>1</int></value></data></array></value>",
         1},
        {"member without value",
         "<value><array><data>" + good +
             "<value><struct><member><name>fileName</name></member></struct></value></data></array></value>",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DirectoryList list;
        const auto e = ReadInto(list, c.text);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, xXMLParseFailed);
        EXPECT_EQ(list.Count(), c.kept);
    }
}

TEST(DirectoryList, CondenseResourceForks) {
    DirectoryList list;
    list.AddEntry("/d/._x", false, 1, 1, 0, false);
    DirectoryEntry* x = list.AddEntry("/d/x", false, 1, 1, 0, false);
    // The stamp does not count in the match, so this fork folds into /d/x. Further down, ._d stays
    // because d is a directory, and ._lonely because it has no partner.
    list.AddEntry("/d/._ARCHIVE0000000100-x", false, 1, 1, 0, false);
    list.AddEntry("/d/._ARCHIVE0000000200-y", false, 1, 1, 0, false);
    DirectoryEntry* y = list.AddEntry("/d/ARCHIVE0000000200-y", false, 1, 1, 0, false);
    list.AddEntry("/d/._d", false, 1, 1, 0, false);
    list.AddEntry("/d/d", true, 0, 1, 0, false);
    list.AddEntry("/d/._lonely", false, 1, 1, 0, false);
    list.CondenseResourceForks();
    EXPECT_EQ(Paths(list),
              (std::vector<std::string>{"/d/x", "/d/ARCHIVE0000000200-y", "/d/._d", "/d/d", "/d/._lonely"}));
    EXPECT_TRUE(x->hasResourceFork);
    EXPECT_TRUE(y->hasResourceFork);
}

TEST(DirectoryList, RemoveDuplicatesKeepsNewest) {
    DirectoryList list;
    // mtime outranks modifiedTime: 100 against 200 keeps /d/x, though 999 against 0 would have
    // kept this copy.
    list.AddEntry("/d/ARCHIVE0000000150-x", false, 1, 999, 0, false)->SetLocalModifiedTime(100);
    list.AddEntry("/d/x", false, 1, 0, 0, false)->SetLocalModifiedTime(200);
    list.AddEntry("/d/dir", true, 0, 5, 0, false);
    list.AddEntry("/d/ARCHIVE0000000160-dir", true, 0, 9, 0, false);
    list.AddEntry("/d/z", false, 1, 50, 0, false);  // no "mtime": modifiedTime counts
    list.AddEntry("/d/ARCHIVE0000000170-z", false, 1, 40, 0, false);
    list.RemoveDuplicates();
    // /d/z was added after the directories yet comes before the one that is kept, so insertion
    // order does not survive this pass.
    EXPECT_EQ(Paths(list), (std::vector<std::string>{"/d/x", "/d/z", "/d/ARCHIVE0000000160-dir"}));
}

TEST(DirectoryList, FilterByTime) {
    DirectoryList list;
    list.AddEntry("/d/new", false, 1, 200, 0, false);
    list.AddEntry("/d/old", false, 1, 100, 0, false);
    list.AddEntry("/d/ARCHIVE0000000120-a", false, 1, 1, 0, false)->SetBackupTime(100);
    list.AddEntry("/d/ARCHIVE0000000180-b", false, 1, 1, 0, false)->SetBackupTime(100);
    list.AddEntry("/d/ARCHIVE0000000180-c", false, 1, 1, 0, false)->SetLocalModifiedTime(160);
    list.AddEntry("/d/ARCHIVE0000000180-e", false, 1, 1, 0, false)->SetLocalCreateTime(140);
    list.AddEntry("/d/futuredir", true, 0, 999, 0, false);
    // A plain file stays if its time is not past 150. An archived copy also needs a stamp past
    // 150: a falls out by its stamp of 120 and c by its mtime of 160, while b at 100 and e at 140
    // remain. The directory stays despite its time of 999.
    list.Filter(150);
    EXPECT_EQ(Paths(list),
              (std::vector<std::string>{"/d/old", "/d/ARCHIVE0000000180-b", "/d/ARCHIVE0000000180-e", "/d/futuredir"}));
}

TEST(DirectoryList, DeleteNullAndFull) {
    DeleteDirectoryList(nullptr);
    // Allocated with new because DeleteDirectoryList frees the list itself; the pointer must not
    // be used afterwards.
    auto* list = new DirectoryList;
    for (int i = 0; i < 1000; ++i)
        list->AddEntry(("/f" + std::to_string(i)).c_str(), false, i, i, 0, false)->SetIntAttribute("i", i);
    DeleteDirectoryList(list);  // AddressSanitizer checks that attributes and arena go
}

}  // namespace
