// The legacy layout's disk over the in-memory store: what it lists, writes,
// deletes and repairs, object by object.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/FileCache.h"
#include "diskformats/LegacyObjectName.h"
#include "tests/diskformats/SimpleDiskFixture.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/ReportRecorder.h"

namespace {

// Puts a newline after each item, so a failed expectation prints one name per line; an empty list
// gives an empty text.
std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += item + "\n";
    return out;
}

// Compares whole names, so looking for "1.a.file" is not satisfied by
// "1.a.file.mode_0033188.attr".
bool Has(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

// An AppleDouble file with one entry (Finder info, 32 bytes at offset 38): the
// 70-byte form older Mac clients wrote.
std::string OneEntryAppleDouble() {
    // The text starts as zeros because the header's numbers are big-endian: for the small values
    // here only the low byte, the last of each field, has to be set. The count fills bytes 24 and
    // 25; the entry's id ends at 29, its offset at 33 and its length at 37. The data then starts
    // at 38 and runs to 38 + 32 = 70.
    std::string bytes(70, '\0');
    const unsigned char header[] = {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00};
    std::copy(std::begin(header), std::end(header), bytes.begin());
    bytes[25] = 1;   // one entry
    bytes[29] = 9;   // Finder info
    bytes[33] = 38;  // at 38
    bytes[37] = 32;  // 32 bytes long
    // The 32 bytes differ from one another, so Finder info moved to a wrong offset would show in
    // the comparison.
    for (int i = 0; i < 32; ++i) bytes[38 + i] = char('A' + i);
    return bytes;
}

}  // namespace

class LegacyDiskTest : public SimpleDiskFixture<MemoryLegacyDisk> {
protected:
    // Gives the fixture's disk with its legacy type, so tests can call methods the fixture's
    // helpers do not wrap.
    MemoryLegacyDisk& Disk() { return TheDisk(); }
    // Lists the root once so the next requests are the change's own.
    void Prime() {
        List("");
        store.ClearLog();
    }
};

TEST_F(LegacyDiskTest, WrittenTreeIsStoredUnderEscapedNamesAndReadsBack) {
    Disk().CreateDirectory("/a", 0);
    CStr mode = Attributes("mode", "33188");
    Write("/a/b.txt", "hello", &mode);
    const auto objects = Objects();
    EXPECT_TRUE(Has(objects, "0.dir")) << Join(objects);
    EXPECT_TRUE(Has(objects, "1.a.dir")) << Join(objects);
    // The leading 2 counts the path's components, a point separates them, and the point inside
    // "b.txt" is written "_-" so that it can't be taken for a separator.
    EXPECT_TRUE(Has(objects, "2.a.b_-txt.file")) << Join(objects);
    // The attribute text is part of the object's name: "mode", a NUL written as "_00", then
    // "33188". The zeros in "_0033188" therefore belong to the escape and not to the number.
    EXPECT_TRUE(Has(objects, "2.a.b_-txt.file.mode_0033188.attr")) << Join(objects);
    EXPECT_EQ(store.GetObject("2.a.b_-txt.file").data, "hello");
    EXPECT_EQ(store.GetObject("1.a.dir").data.size(), 16u);

    // A second disk on the same store has to rebuild the tree from the objects, so nothing the
    // writing disk remembers can answer for it.
    auto fresh = MakeDisk("fresh");
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(fresh->GetDirectoryListing("/a", nullptr),
                                                                     DeleteDirectoryList);
    ASSERT_TRUE(listing);
    EXPECT_EQ(Paths(listing.get()), std::vector<std::string>{"/a/b.txt"});
    EXPECT_STREQ(listing->GetFirst()->GetAttribute("mode"), "33188");
    EXPECT_EQ(listing->GetFirst()->size, 5);
    EXPECT_EQ(ReadWith(*fresh, "/a/b.txt"), "hello");
}

// Runs the writable round first. It leaves "0.dir" in the store, which is why the object is
// deleted at the start of a round: otherwise the read-only round would find it and fail.
TEST_F(LegacyDiskTest, FirstListingOfTheRootMakesItsObjectOnlyWithWriteAccess) {
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable);
        // The old disk has already listed the root. Dropping it and moving the generation on makes
        // the next List start with a new disk.
        disk.reset();
        ++generation;
        store.DeleteFile("0.dir");
        settings.bucketAccess.Set(writable ? 3 : 1);
        auto root = List("");
        ASSERT_TRUE(root);
        // The root lists as empty in both rounds, so a missing root object is not an error even
        // where it can't be made.
        EXPECT_EQ(root->Count(), 0);
        EXPECT_EQ(store.HasObject("0.dir"), writable);
    }
}

TEST_F(LegacyDiskTest, OfTwoAttributeObjectsTheNewerWinsAndTheOlderIsDeleted) {
    // The names sort one way; the times say which is newer, either way round.
    for (const bool firstIsNewer : {false, true}) {
        SCOPED_TRACE(firstIsNewer);
        disk.reset();
        ++generation;
        // Removes what the round before left, above all its surviving attribute object, which
        // would otherwise compete with the two put below.
        for (const auto& name : Objects()) store.DeleteFile(name.c_str());
        PutAt("0.dir", "root", 1000);
        PutAt("1.f.file", "data", 1000);
        const std::string first = "1.f.file.mode_0033188.attr";
        const std::string second = "1.f.file.mode_0033261.attr";
        // With firstIsNewer false the first object is dated 2000 and the second 3000, so "33261"
        // is shown and the first is deleted. With true the times swap, and so does the result,
        // which rules out a choice by name or by listing order.
        PutAt(first, "", firstIsNewer ? 3000 : 2000);
        PutAt(second, "", firstIsNewer ? 2000 : 3000);
        auto root = List("");
        ASSERT_TRUE(root);
        ASSERT_EQ(Paths(root.get()), std::vector<std::string>{"/f"});
        EXPECT_STREQ(root->GetFirst()->GetAttribute("mode"), firstIsNewer ? "33188" : "33261");
        EXPECT_EQ(store.HasObject(first), firstIsNewer);
        EXPECT_EQ(store.HasObject(second), !firstIsNewer);
    }
}

TEST_F(LegacyDiskTest, AttributeObjectWithoutItsEntryIsDeleted) {
    PutAt("0.dir", "root", 1000);
    // There is no "1.g.file", so this object has nothing to belong to.
    PutAt("1.g.file.mode_0033188.attr", "", 1000);
    // A directory's attributes do not belong to a file of the same name.
    PutAt("1.h.file", "x", 1000);
    PutAt("1.h.dir.mode_0016877.attr", "", 1000);
    auto root = List("");
    ASSERT_TRUE(root);
    // "/g" must not appear on the strength of its attribute object alone, and "/h" is listed from
    // "1.h.file" without the directory's mode.
    EXPECT_EQ(Paths(root.get()), std::vector<std::string>{"/h"});
    EXPECT_TRUE(root->GetFirst()->attributes.IsEmpty());
    EXPECT_FALSE(store.HasObject("1.g.file.mode_0033188.attr"));
    EXPECT_FALSE(store.HasObject("1.h.dir.mode_0016877.attr"));
}

TEST_F(LegacyDiskTest, WithoutWriteAccessListingsDeleteNothing) {
    ReadOnly();
    PutAt("0.dir", "root", 1000);
    PutAt("1.f.file", "data", 1000);
    PutAt("1.f.file.mode_0033188.attr", "", 2000);
    PutAt("1.f.file.mode_0033261.attr", "", 3000);
    PutAt("1.g.file.mode_0033188.attr", "", 1000);
    // Clears the log so that Changes() below speaks of the listing and not of the objects put
    // here.
    store.ClearLog();
    auto root = List("");
    ASSERT_TRUE(root);
    EXPECT_EQ(Paths(root.get()), std::vector<std::string>{"/f"});
    // The choice of the newer text does not depend on deleting the older one: both objects stay,
    // and 33261, dated 3000, still wins over 33188, dated 2000.
    EXPECT_STREQ(root->GetFirst()->GetAttribute("mode"), "33261");
    EXPECT_TRUE(Changes().empty()) << Join(Changes());
}

TEST_F(LegacyDiskTest, ListingPassesOverNamesOfAnotherLayout) {
    PutAt("0.dir", "root", 1000);
    PutAt("1.ok.file", "x", 1000);
    PutAt("1.noSuffix", "x", 1000);
    // Ends in ".attr" but has no ".file" or ".dir" before it. Reading such a name throws, so the
    // listing has to absorb that failure and go on to the names that follow.
    PutAt("1.bad.attr", "x", 1000);
    auto root = List("");
    ASSERT_TRUE(root);
    EXPECT_EQ(Paths(root.get()), std::vector<std::string>{"/ok"});
}

TEST_F(LegacyDiskTest, WritingAFileOverADirectoryFailsWithFileExists) {
    Disk().CreateDirectory("/d", 0);
    const auto thrown = ThrownBy([&] { Write("/d", "x"); });
    EXPECT_EQ(thrown.code, xFileExists);
    EXPECT_NE(thrown.message.find("Can't overwrite existing directory"), std::string::npos) << thrown.message;
    // The store itself would take "1.d.file" beside "1.d.dir", since the names differ. The refusal
    // must therefore come from the disk, before it uploads anything.
    EXPECT_FALSE(store.HasObject("1.d.file"));
}

// An empty file has no content worth keeping as a version or building on, so even with archiving
// switched on its overwrite is one plain PUT.
TEST_F(LegacyDiskTest, OverwriteOfAnEmptyFileNeitherArchivesNorUpdates) {
    settings.archiveFlag.Set(3);
    Write("/e.bin", "");
    store.ClearLog();
    // 2 << 20 is 2,097,152 bytes, so the new content is large while the old one is empty; the old
    // size must decide.
    Write("/e.bin", std::string(2 << 20, 'x'));
    EXPECT_EQ(Disk().Server().startUpdates, 0);
    EXPECT_EQ(Changes(), std::vector<std::string>{"PUT 1.e_-bin.file"});
    // Looks for anything stored below the archive folder, whose direct children have names
    // starting "2.~VersionArchive.".
    EXPECT_TRUE(Objects("2.~VersionArchive").empty()) << Join(Objects());
}

TEST_F(LegacyDiskTest, OverwriteWithArchivingKeepsTheOldContentAsAVersion) {
    settings.archiveFlag.Set(3);
    Write("/a.txt", "first");
    clock->AdvanceMs(60000);
    Write("/a.txt", "second");
    EXPECT_EQ(store.GetObject("1.a_-txt.file").data, "second");
    // Lists the archive through a second disk, so the version has to be in the bucket and not just
    // known to the disk that wrote it.
    auto fresh = MakeDisk("fresh");
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> archive(
        fresh->GetDirectoryListing("/~VersionArchive", nullptr), DeleteDirectoryList);
    ASSERT_TRUE(archive);
    ASSERT_EQ(archive->Count(), 1);
    // The version's path is taken from the listing, so the test does not depend on how the archive
    // names its versions.
    EXPECT_EQ(ReadWith(*fresh, archive->GetFirst()->path), "first");
}

TEST_F(LegacyDiskTest, NewAttributesOnAWriteReplaceTheAttributeObject) {
    CStr first = Attributes("mode", "33188");
    Write("/a", "1", &first);
    store.ClearLog();
    CStr second = Attributes("mode", "33261");
    Write("/a", "2", &second);
    // Because the text sits in the object's name, new attributes can't overwrite the old object:
    // it takes a delete of the old name and a put of the new one, after the body has been stored.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"PUT 1.a.file", "DELETE 1.a.file.mode_0033188.attr",
                                                   "PUT 1.a.file.mode_0033261.attr"}));
    // Without attributes the stored ones stay.
    store.ClearLog();
    Write("/a", "3");
    EXPECT_EQ(Changes(), std::vector<std::string>{"PUT 1.a.file"});
    EXPECT_STREQ(Entry(*MakeDisk("fresh"), "/a")->GetAttribute("mode"), "33261");
}

TEST_F(LegacyDiskTest, SetFileAttributesReplacesTheObjectAndTheSameTextWritesNothing) {
    CStr mode = Attributes("mode", "33188");
    Write("/a", "x", &mode);
    Disk().CreateDirectory("/d", 0);
    // Logging starts after the set-up writes, so the line count at the end covers just the
    // SetFileAttributes calls.
    const std::string logs = dir.Path() + "/logs";
    std::filesystem::create_directories(logs);
    logger.SetLogDirectory(logs.c_str());
    store.ClearLog();

    // The text equals the stored one, so the call must return without a request; a delete and put
    // of the same name would be wasted.
    CStr same = Attributes("mode", "33188");
    Disk().SetFileAttributes("/a", same, 0);
    EXPECT_TRUE(Changes().empty()) << Join(Changes());

    CStr other = Attributes("mode", "33261");
    Disk().SetFileAttributes("/a", other, 0);
    CStr folder = Attributes("mode", "16877");
    Disk().SetFileAttributes("/d", folder, 0);
    // "/a" had attributes, so its old object goes before the new one is put. "/d" had none, and
    // its change is a single PUT.
    EXPECT_EQ(Changes(), (std::vector<std::string>{"DELETE 1.a.file.mode_0033188.attr",
                                                   "PUT 1.a.file.mode_0033261.attr", "PUT 1.d.dir.mode_0016877.attr"}));
    EXPECT_STREQ(Entry(*MakeDisk("fresh"), "/a")->GetAttribute("mode"), "33261");
    EXPECT_STREQ(Entry(*MakeDisk("fresh2"), "/d")->GetAttribute("mode"), "16877");

    CStr any = Attributes("mode", "1");
    EXPECT_EQ(ThrownBy([&] { Disk().SetFileAttributes("/missing", any, 0); }).code, xFileNotFound);
    // Lines may still be waiting in the logger, so they are flushed before the files are read.
    logger.FlushLogs();
    std::string text;
    for (const auto& file : std::filesystem::directory_iterator(logs)) {
        std::ifstream in(file.path());
        text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Two changes and the failure; the unchanged text logs nothing.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_NE(text.find("xFileNotFound"), std::string::npos) << text;
}

TEST_F(LegacyDiskTest, DeletesRemoveTheEntryAndItsAttributeObject) {
    CStr mode = Attributes("mode", "33188");
    Write("/f", "x", &mode);
    Disk().CreateDirectory("/d", 0);
    CStr folder = Attributes("mode", "16877");
    Disk().SetFileAttributes("/d", folder, 0);
    Disk().Delete("/f", 0, nullptr);
    Disk().Delete("/d", 0, nullptr);
    // The root's object stays, while both entries are gone together with the attribute objects
    // named after them.
    EXPECT_EQ(Objects(), std::vector<std::string>{"0.dir"});
}

TEST_F(LegacyDiskTest, CopyIsAServerCopyThatCarriesTheAttributes) {
    CStr mode = Attributes("mode", "33188");
    Write("/s.txt", "content", &mode);
    store.ClearLog();
    Disk().CopyMovePath("/s.txt", "/t.txt", false, false, false, 0);
    const auto changes = Changes();
    // The COPY verb shows that the store duplicates the content itself. The attribute object is
    // put anew, because its name contains the path and so has to carry the destination's.
    EXPECT_TRUE(Has(changes, "COPY 1.t_-txt.file")) << Join(changes);
    EXPECT_TRUE(Has(changes, "PUT 1.t_-txt.file.mode_0033188.attr")) << Join(changes);
    auto fresh = MakeDisk("fresh");
    EXPECT_EQ(ReadWith(*fresh, "/t.txt"), "content");
    EXPECT_EQ(ReadWith(*fresh, "/s.txt"), "content");
    EXPECT_STREQ(Entry(*fresh, "/t.txt")->GetAttribute("mode"), "33188");
}

TEST_F(LegacyDiskTest, CheckMakesEachMissingDirectoryOnceTopmostFirst) {
    // The root is there, but "/a" and "/a/b" have no objects. Two files need them, so a check that
    // worked file by file without remembering what it made would put them twice.
    PutAt("0.dir", "root", 1000);
    PutAt("3.a.b.c.file", "c", 1000);
    PutAt("3.a.b.d.file", "d", 1000);
    PutAt("3.a.b.d.file.mode_0033188.attr", "", 1000);
    store.ClearLog();
    int errors = -1, fixed = -1, files = -1, directories = -1;
    Disk().RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(Changes(), (std::vector<std::string>{"PUT 1.a.dir", "PUT 2.a.b.dir"}));
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(fixed, 2);
    EXPECT_EQ(files, 2);
    // The three are the root, "/a" and "/a/b", so the directories just made are counted. The
    // attribute object adds nothing to the two files.
    EXPECT_EQ(directories, 3);
    // By depth, "0." to "3." and then five empty passes.
    std::vector<std::string> prefixes;
    for (const auto& call : store.Log())
        if (call.verb == "LIST") prefixes.push_back(call.name);
    // Names start with their depth, so a pass over one prefix sees one level, and parents are
    // known before the next level needs them. The deepest objects are at 3; the passes 4 to 8 find
    // nothing and end the search, which lets the check cross a gap in the levels.
    EXPECT_EQ(prefixes, (std::vector<std::string>{"0.", "1.", "2.", "3.", "4.", "5.", "6.", "7.", "8."}));
    auto listing = List("/a/b");
    EXPECT_EQ(Paths(listing.get()), (std::vector<std::string>{"/a/b/c", "/a/b/d"}));
}

TEST_F(LegacyDiskTest, CheckWithoutWriteAccessReportsMissingDirectoriesAndMakesNone) {
    ReadOnly();
    PutAt("0.dir", "root", 1000);
    PutAt("3.a.b.c.file", "c", 1000);
    PutAt("3.a.b.d.file", "d", 1000);
    store.ClearLog();
    int errors = -1, fixed = -1, files = -1, directories = -1;
    Disk().RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_TRUE(Changes().empty()) << Join(Changes());
    // "/a" and "/a/b" count once each although two files lie below them. What a writable check
    // counts as fixed is counted as an error here.
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(fixed, 0);
    EXPECT_EQ(files, 2);
}

// The four errors are the upper-case "_2F", the "_" followed by ".f" instead of two hex digits,
// the byte ff, which no UTF-8 text contains, and the name without a suffix. That leaves one file,
// "1.ok.file", and one directory, the root. None of the four is repaired, so fixed stays 0.
TEST_F(LegacyDiskTest, CheckCountsNamesThatBreakTheEscapesOrUTF8AsErrors) {
    PutAt("0.dir", "root", 1000);
    PutAt("1.A_2Fb.file", "upper-case escape", 1000);
    PutAt("1.x_.file", "escape before the suffix", 1000);
    PutAt("1.y_ff.file", "not UTF-8", 1000);
    PutAt("1.ok.file", "fine", 1000);
    PutAt("1.unknown", "no suffix", 1000);
    int errors = -1, fixed = -1, files = -1, directories = -1;
    Disk().RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(errors, 4);
    EXPECT_EQ(files, 1);
    EXPECT_EQ(directories, 1);
    EXPECT_EQ(fixed, 0);
}

TEST_F(LegacyDiskTest, CheckRewritesA70ByteResourceForkAndLeavesOtherSizesAlone) {
    PutAt("0.dir", "root", 1000);
    // The same bytes go under several names so that each condition is tried alone: "._long" has
    // one byte too many, "._other" the right size but no AppleDouble header, and "plain" the right
    // content but no "._" name. Only "._bad" meets all three.
    const std::string bad = OneEntryAppleDouble();
    PutAt(GetLegacyObjectName("/._bad", KDFileTypeFile).GetString(), bad, 1000);
    PutAt(GetLegacyObjectName("/._long", KDFileTypeFile).GetString(), bad + "!", 1000);
    PutAt(GetLegacyObjectName("/._other", KDFileTypeFile).GetString(), std::string(70, 'z'), 1000);
    PutAt(GetLegacyObjectName("/plain", KDFileTypeFile).GetString(), bad, 1000);
    int errors = -1, fixed = -1, files = -1, directories = -1;
    Disk().RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(fixed, 1);

    const std::string fixedFork = store.GetObject(GetLegacyObjectName("/._bad", KDFileTypeFile).GetString()).data;
    ASSERT_EQ(fixedFork.size(), 82u);
    // A second entry needs a 12-byte descriptor, which goes in at 38, right behind the first. That
    // pushes the Finder info from 38 to 50 and the end of the file from 70 to 82, where the empty
    // resource fork starts.
    std::string expected = bad.substr(0, 38) + std::string(12, '\0') + bad.substr(38);
    expected[25] = 2;                // two entries
    expected[33] = 50;               // the Finder info moved to 50
    expected[41] = 2;                // entry 2, the resource fork,
    expected[45] = 82;               // at 82,
    EXPECT_EQ(fixedFork, expected);  // 0 bytes long
    EXPECT_EQ(store.GetObject(GetLegacyObjectName("/._long", KDFileTypeFile).GetString()).data, bad + "!");
    EXPECT_EQ(store.GetObject(GetLegacyObjectName("/._other", KDFileTypeFile).GetString()).data, std::string(70, 'z'));
    EXPECT_EQ(store.GetObject(GetLegacyObjectName("/plain", KDFileTypeFile).GetString()).data, bad);
}

TEST_F(LegacyDiskTest, SetUpTakesOverTheOlderClientsCacheFiles) {
    // The older layout's cache: "0.dir" as its marker and a body named like
    // its object, dated like the object on the bucket.
    PutAt("0.dir", "root", 1000);
    PutAt("1.kept_-txt.file", "cached body", 1600001000);
    const std::string folder = dir.Path() + "/cache0/";
    FileCache::PrepareCacheFolder(folder.c_str());
    std::ofstream(folder + "0.dir") << "old listing";
    std::ofstream(folder + "1.kept_-txt.file") << "cached body";
    // The file gets the same time as its object, 1600001000, so the cached body can be recognised
    // as the current one.
    const timespec times[2] = {{1600001000, 0}, {1600001000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "1.kept_-txt.file").c_str(), times, 0), 0);

    // This is the first use of the disk, after the old files are in place. The wait lets
    // background work finish before the folder is looked at.
    Disk().GetFileCache()->WaitForAsyncShutdown();
    EXPECT_FALSE(std::filesystem::exists(folder + "0.dir"));
    EXPECT_FALSE(std::filesystem::exists(folder + "1.kept_-txt.file"));
    store.ClearLog();
    // The old body file is gone from the folder, yet the read needs no GET, so the content was
    // taken into the new cache and not just deleted.
    EXPECT_EQ(ReadWith(Disk(), "/kept.txt"), "cached body");
    for (const auto& call : store.Log()) EXPECT_NE(call.verb, "GET") << call.name;
}

TEST_F(LegacyDiskTest, ConverterSourceNamesAndListsTheTree) {
    Disk().CreateDirectory("/d", 0);
    Write("/d/f", "x");
    // The calls go through the interface, so they show what a converter gets without knowing the
    // disk's type.
    IConverterSource& source = Disk();
    EXPECT_EQ(source.GetObjectName("/d/f", KDFileTypeFile), "2.d.f.file");
    EXPECT_EQ(source.GetObjectName("/d", KDFileTypeDirectory), "1.d.dir");
    EXPECT_EQ(source.GetS3Request(), static_cast<BaseStorageRequest*>(&store));
    bool found = false;
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(source.GetDirectoryListing("/d", &found),
                                                                     DeleteDirectoryList);
    EXPECT_TRUE(found);
    EXPECT_EQ(Paths(listing.get()), std::vector<std::string>{"/d/f"});
    int errors = -1, fixed = -1, files = -1, directories = -1;
    source.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(files, 1);
    EXPECT_EQ(directories, 2);
}

TEST_F(LegacyDiskTest, CheckReportsEachFindingAndASummary) {
    PutAt("0.dir", "root", 1000);
    PutAt("2.a.x.file", "x", 1000);
    PutAt("1.A_2Fb.file", "upper-case escape", 1000);
    PutAt("1.y_ff.file", "not UTF-8", 1000);
    // The disk is made before the recorder, so that reports from its set-up do not mix with those
    // of the check.
    Disk();
    ReportRecorder recorder(3);
    int errors = -1, fixed = -1, files = -1, directories = -1;
    Disk().RunConsistencyCheck(errors, fixed, files, directories);
    std::vector<std::string> seen;
    for (const auto& report : recorder.Reports())
        seen.push_back(std::to_string(int(report.type)) + " " + std::to_string(int(report.code)) + " " + report.text +
                       " | " + report.message);
    // The names at depth 1 are read first, so both bad names are reported before depth 2 shows
    // that "/a" is missing. The summary's 3 issues are two errors and one repair. Its 2 dirs are
    // the root and the new "/a", and its 1 byte is the body of "/a/x"; the bodies under the bad
    // names are not added.
    const std::vector<std::string> expected = {
        std::to_string(int(etError)) + " 13 Invalid file name: 1.A_2Fb.file | Invalid hex digits",
        std::to_string(int(etError)) + " 13 Invalid file name: 1.y_ff.file | Invalid UTF8 sequence",
        std::to_string(int(etInformational)) + " 70 Created missing directory: /a | Orphaned file: /a/x",
        std::to_string(int(etInformational)) +
            " 72 Consistency Check Complete (3 issues found, 1 fixed) | 2 dirs, 1 files, 0 attrs, 1 bytes total size",
    };
    EXPECT_EQ(seen, expected) << Join(seen);
}

TEST_F(LegacyDiskTest, ListingFailuresAndCancelsArePassedOn) {
    PutAt("0.dir", "root", 1000);
    PutAt("1.f.file", "x", 1000);
    // Made ahead of the scripted failure, so that the failure hits the listing's request and not
    // one made while the disk is set up.
    Disk();
    CStr etag("known");
    bool dirty = false;
    store.FailRequest(1, false, 0, xConnectFailed);
    // The delete frees the list should the call return one instead of throwing.
    EXPECT_EQ(ThrownBy([&] { delete Disk().GetNetworkDirectoryListing("", etag, dirty); }).code, xConnectFailed);
    // Cancels from inside the LIST request, so the operation is certain to be active at that
    // moment.
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb == "LIST") Disk().CancelActiveOperation(-1);
    });
    EXPECT_EQ(ThrownBy([&] { delete Disk().GetNetworkDirectoryListing("", etag, dirty); }).code, xOperationAborted);
    store.ClearFaults();
    // The same call succeeds once the faults are cleared, so neither the failure nor the cancel
    // sticks to the disk.
    std::unique_ptr<DirectoryList> list(Disk().GetNetworkDirectoryListing("", etag, dirty));
    EXPECT_EQ(Paths(list.get()), std::vector<std::string>{"/f"});
}
