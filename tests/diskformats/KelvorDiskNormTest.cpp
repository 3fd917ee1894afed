/*
 * Checks a disk wrapper that lets names in composed (NFC) and decomposed (NFD) Unicode form reach
 * the same stored entry. Tests put a name on an in-memory disk in one form, use the other form
 * through the wrapper, then look at the raw disk to see which bytes were hit. A table of cases
 * settles the form in which new names are stored. The disk's call log and counters bound the extra
 * lookups, and the remaining tests cover paths, failures and calls that go through unmapped.
 */
#include <gtest/gtest.h>

#include <memory>

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskformats/KelvorDiskNorm.h"
#include "tests/support/disk/DiskTestData.h"
#include "tests/support/disk/MemoryDisk.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// "café" and "résumé" in both forms.
const std::string kCafeNfc = "/caf\xc3\xa9";
// The same text in other bytes: a plain "e" followed by the combining acute accent cc 81, instead
// of the single character c3 a9. A byte comparison sees two different names.
const std::string kCafeNfd = "/cafe\xcc\x81";
const std::string kDirNfc = "/r\xc3\xa9sum\xc3\xa9";
const std::string kDirNfd = "/re\xcc\x81sume\xcc\x81";

// Collects the paths in list order by following next[0], the link to the following entry; an empty
// list gives an empty vector. The list is freed on return, so the paths are copied out.
std::vector<std::string> ListPaths(KelvorDiskAPI& disk, const std::string& path, bool* found) {
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> list(disk.GetDirectoryListing(path.c_str(), found),
                                                                  DeleteDirectoryList);
    std::vector<std::string> out;
    for (DirectoryEntry* e = list->GetFirst(); e; e = e->next[0]) out.push_back(e->path);
    return out;
}

struct KelvorDiskNormTest : ::testing::Test {
    // Declared before norm, which is given its address.
    MemoryDisk disk;
    // The first form is the local one, in which listings come back; the second is used for new
    // names.
    KelvorDiskNorm norm{&disk, NormalFormComposed, NormalFormComposed};
};

TEST_F(KelvorDiskNormTest, NfdFileIsReachedUnderItsNfcName) {
    disk.AddFile(kCafeNfd, "stored");

    std::unique_ptr<DirectoryEntry> entry(norm.GetDirectoryEntry(kCafeNfc.c_str()));
    ASSERT_TRUE(entry);
    EXPECT_EQ(std::string(entry->path), kCafeNfc);  // the caller's spelling
    // The length of "stored", so the entry found is the NFD one.
    EXPECT_EQ(entry->size, 6);

    EXPECT_EQ(ReadAll(norm, kCafeNfc.c_str()), "stored");
    WriteString(norm, kCafeNfc.c_str(), "rewritten");
    // The write went to the existing NFD file and did not create a second file that looks the
    // same.
    EXPECT_EQ(disk.FileData(kCafeNfd), "rewritten");
    EXPECT_FALSE(disk.Exists(kCafeNfc));

    CStr attributes;
    attributes.SetUIntKV("mode", 0640);
    norm.SetFileAttributes(kCafeNfc.c_str(), attributes, 0);
    EXPECT_EQ(disk.Attributes(kCafeNfd)->GetUIntKV("mode", 0), 0640u);

    disk.AddDirectory(kDirNfd);
    norm.CopyMovePath(kCafeNfc.c_str(), (kDirNfc + "/x").c_str(), true, true, false, 0);
    // The moved file lies below the NFD directory although the target was spelled in NFC: a
    // second, composed "résumé" would split the directory in two.
    EXPECT_EQ(disk.Paths(), (std::vector<std::string>{kDirNfd, kDirNfd + "/x"}));
    norm.CopyMovePath((kDirNfc + "/x").c_str(), kCafeNfc.c_str(), true, true, false, 0);
    EXPECT_EQ(disk.Paths(), (std::vector<std::string>{kCafeNfc, kDirNfd}));  // new name, ASCII parent: local form

    norm.Delete(kDirNfc.c_str(), 0, nullptr);
    EXPECT_EQ(disk.Paths(), (std::vector<std::string>{kCafeNfc}));
}

TEST_F(KelvorDiskNormTest, ListingsComeBackInTheLocalForm) {
    disk.AddFile(kDirNfd + kCafeNfd, "1");
    disk.AddFile(kDirNfd + "/plain", "2");
    // The listing is the same whichever spelling is asked for, the directory part of each path
    // included.
    for (const std::string& dir : {kDirNfc, kDirNfd}) {
        bool found = false;
        EXPECT_EQ(ListPaths(norm, dir, &found), (std::vector<std::string>{kDirNfc + kCafeNfc, kDirNfc + "/plain"}))
            << dir;
        EXPECT_TRUE(found);
    }
    // Starts as true, so the check below proves that a miss really clears it.
    bool found = true;
    EXPECT_TRUE(ListPaths(norm, "/missing\xc3\xa9", &found).empty());
    EXPECT_FALSE(found);
    // The NFC spelling misses and is looked up again (2), the NFD spelling hits at once (1), the
    // missing directory is tried in both forms (2).
    EXPECT_EQ(disk.CallCount(DiskCall::GetDirectoryListing), 5);  // one extra lookup per miss only
}

struct NewNameCase {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    NormalForm newNameForm;
    // Empty when no parent is to be created.
    std::string existingParent;  // created on the disk first
    std::string callerPath;
    std::string storedPath;
};

class KelvorDiskNormNewName : public ::testing::TestWithParam<NewNameCase> {};

TEST_P(KelvorDiskNormNewName, StoresTheChosenForm) {
    const NewNameCase& c = GetParam();
    MemoryDisk disk;
    KelvorDiskNorm norm(&disk, NormalFormComposed, c.newNameForm);
    if (!c.existingParent.empty()) disk.AddDirectory(c.existingParent);
    WriteString(norm, c.callerPath.c_str(), "n");
    // Looks at the raw disk, past the wrapper, for the exact stored bytes.
    EXPECT_EQ(disk.FileData(c.storedPath), "n");
    // The name just stored must be reachable again under the spelling the caller used, even where
    // the stored form differs.
    EXPECT_EQ(ReadAll(norm, c.callerPath.c_str()), "n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KelvorDiskNormNewName,
    ::testing::Values(
        // The parent exists only in NFD: the new name follows it.
        NewNameCase{"ParentOnlyNfd", NormalFormComposed, kDirNfd, kDirNfc + kCafeNfc, kDirNfd + kCafeNfd},
        NewNameCase{"ParentOnlyNfdNfdNewNames", NormalFormDecomposed, kDirNfd, kDirNfc + kCafeNfc, kDirNfd + kCafeNfd},
        // The parent exists as given: local form, the caller's text unchanged.
        NewNameCase{"ParentAsGiven", NormalFormDecomposed, kDirNfc, kDirNfc + kCafeNfc, kDirNfc + kCafeNfc},
        // ASCII parent: the new-name form decides.
        NewNameCase{"AsciiParentNfdNewNames", NormalFormDecomposed, "/plain", "/plain" + kCafeNfc, "/plain" + kCafeNfd},
        // ... and equal to the local form it stores the caller's bytes, even NFD ones.
        NewNameCase{"AsciiParentLocalFormKeepsBytes", NormalFormComposed, "/plain", "/plain" + kCafeNfd,
                    "/plain" + kCafeNfd},
        NewNameCase{"TopLevel", NormalFormDecomposed, "", kCafeNfc, kCafeNfd}),
    [](const auto& info) { return std::string(info.param.name); });

// ASCII text is the same in both forms, so there is nothing to map. The exact log proves it: six
// calls in, six calls out, with no existence check between them.
TEST_F(KelvorDiskNormTest, AsciiPathsPassUnchangedWithoutLookups) {
    disk.AddFile("/a/f", "x");
    norm.CreateDirectory("/a/d", 3);
    WriteString(norm, "/a/g", "y");
    ReadAll(norm, "/a/g");
    CStr attributes;
    norm.SetFileAttributes("/a/g", attributes, 0);
    norm.CopyMovePath("/a/g", "/a/h", false, true, false, 0);
    norm.Delete("/a/f", 0, nullptr);
    EXPECT_EQ(disk.CallLog(),
              (std::vector<std::string>{"CreateDirectory /a/d", "WriteFile /a/g", "ReadFile /a/g",
                                        "SetFileAttributes /a/g", "CopyMovePath /a/g /a/h", "Delete /a/f"}));
}

// Neither the path nor its parent exists in any form, so no check can end the search early and the
// count is the upper bound.
TEST_F(KelvorDiskNormTest, MappedCallCostsAtMostFourChecks) {
    // A missing parent: every check is made, then the write (which fails).
    EXPECT_EQ(ThrownBy([&] { WriteString(norm, (kDirNfc + kCafeNfc).c_str(), ""); }).code, 19);
    EXPECT_EQ(disk.CallCount(DiskCall::GetDirectoryEntry), 4);
    EXPECT_EQ(disk.CallCount(DiskCall::WriteFile), 1);
}

TEST_F(KelvorDiskNormTest, InvalidUtf8PassesUnchanged) {
    // The bytes ff and fe cannot occur in UTF-8, so the name has no normal form and must keep its
    // bytes in both directions, in listings too.
    const std::string bad = "/bad\xff\xfe";
    WriteString(norm, bad.c_str(), "b");
    EXPECT_EQ(disk.FileData(bad), "b");
    EXPECT_TRUE(std::unique_ptr<DirectoryEntry>(norm.GetDirectoryEntry(bad.c_str())));
    bool found = false;
    EXPECT_EQ(ListPaths(norm, "", &found), (std::vector<std::string>{bad}));
}

TEST_F(KelvorDiskNormTest, FailuresOfTheWrappedDiskPassUnchanged) {
    disk.FailCalls(DiskCall::GetDirectoryEntry, xHTTPBadResult, 1);
    // A failed check must not be taken for a missing file; that would send the read or a write to
    // the wrong spelling.
    EXPECT_EQ(ThrownBy([&] { ReadAll(norm, kCafeNfc.c_str()); }).code, 9);  // from the existence check
    disk.FailCalls(DiskCall::Delete, xOperationAborted, 1);
    // An ASCII path makes no check first, so this failure comes from Delete itself.
    EXPECT_EQ(ThrownBy([&] { norm.Delete("/a", 0, nullptr); }).code, 37);
}

TEST_F(KelvorDiskNormTest, ForwardsTheRest) {
    norm.RunArchiveCleanup(30);
    // The wrapped disk receives -1, not the 30 passed above.
    EXPECT_EQ(disk.LastArchiveCleanupDays(), -1);
    // Set to false so that the disk's own answer can be told from a plain true.
    disk.SetQuickAccess(false);
    EXPECT_FALSE(norm.QuickAccessCheck(daWrite));
    norm.RunConsistencyCheck();
    EXPECT_EQ(disk.CallLog(),
              (std::vector<std::string>{"RunArchiveCleanup -1", "QuickAccessCheck 2", "RunConsistencyCheck "}));
}

TEST(KelvorDiskNormNull, NullDiskFailsTheAssertion) {
    const auto thrown = ThrownBy([] { KelvorDiskNorm norm(nullptr, NormalFormComposed, NormalFormComposed); });
    // The assertion's message quotes the checked expression, so it depends on the name onlineDisk.
    EXPECT_EQ(thrown.code, 90);
    EXPECT_EQ(thrown.message, "NULL != onlineDisk");
}

// The reverse setting: stored names are composed, the local form is decomposed, and listings are
// turned into NFD.
TEST(KelvorDiskNormForms, NfdLocalFormMapsTheOtherWay) {
    MemoryDisk disk;
    KelvorDiskNorm norm(&disk, NormalFormDecomposed, NormalFormDecomposed);
    disk.AddFile(kDirNfc + kCafeNfc, "c");
    EXPECT_EQ(ReadAll(norm, (kDirNfd + kCafeNfd).c_str()), "c");
    bool found = false;
    EXPECT_EQ(ListPaths(norm, kDirNfd, &found), (std::vector<std::string>{kDirNfd + kCafeNfd}));
}

}  // namespace
