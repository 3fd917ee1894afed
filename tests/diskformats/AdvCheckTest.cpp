// The consistency check of an advanced-format disk over the in-memory store:
// a whole tree reports nothing; each defect, alone and all together, is
// repaired to the expected store with the expected counts; a cancel, a fatal
// attribute field, a failing listing, a read-only disk and objects written
// during the check are left alone as they must be.

#include <sys/stat.h>

#include <set>
#include <string>

#include "diskcore/ActiveOperation.h"
#include "diskformats/AdvNameCipher.h"
#include "tests/diskformats/AdvCheckCounts.h"
#include "tests/support/formats/AdvDiskFixture.h"
#include "tests/support/shared/ReportRecorder.h"

namespace {

using Counts = CheckCounts;

// Markers of the pointers put straight into the store (32 hex digits).
const std::string kM1 = "10000000000000000000000000000001";
const std::string kM2 = "10000000000000000000000000000002";
const std::string kM3 = "10000000000000000000000000000003";
const std::string kM4 = "10000000000000000000000000000004";
const std::string kM5 = "10000000000000000000000000000005";
const std::string kM6 = "10000000000000000000000000000006";
const std::string kM7 = "10000000000000000000000000000007";
const std::string kM8 = "10000000000000000000000000000008";
const std::string kM9 = "10000000000000000000000000000009";
const std::string kMA = "1000000000000000000000000000000a";
// No directory in the tests carries this marker, so a pointer stored beneath it is one whose
// parent cannot be found.
const std::string kGone = "dead0000000000000000000000000000";

class AdvCheckTest : public AdvDiskFixture {
protected:
    // Sets the store an hour behind the check, so that what a test puts in beforehand counts as
    // old. The check treats recent objects differently, as the test with a pointer written during
    // the listing shows.
    AdvCheckTest() {
        // Objects date from an hour before the check, which runs at the disk's clock.
        storeClock->SetWallTime(1600000000 - 3600);
        store.SetClock(storeClock);
    }

    // A small whole tree: the root, /docs, /docs/sub and three files.
    void WriteTree() {
        // Parents come before children, because a child's pointer is stored under its parent's
        // marker. The tree holds three directories, counting the root, and three files of 5, 10
        // and 0 bytes; the expected counts below start from these numbers.
        Disk().CreateDirectory("/docs", 0);
        Disk().CreateDirectory("/docs/sub", 0);
        Write("/docs/a.txt", "hello");
        Write("/docs/sub/b.bin", "0123456789");
        Write("/top", "");
        ASSERT_TRUE(store.HasObject("0.dir"));
    }

    // The four numbers compared in the tests are errors, fixed, files and directories, in that
    // order. A defect that was repaired counts under fixed and not under errors.
    Counts Check() { return RunCheck(Disk()); }

    // Returned as a set, so that comparing the store before and after a check depends on the names
    // and not on the order of a listing.
    std::set<std::string> Names() {
        const std::vector<std::string> all = Objects();
        return {all.begin(), all.end()};
    }
    // The default data is 16 bytes long, whatever size the name states. That is harmless for
    // pointers, whose facts are in their names, but content under FILES/ needs its data given,
    // because its length is compared with the pointer's size.
    void Put(const std::string& name, const std::string& data = "0123456789abcdef") { store.PutObject(name, data); }
    void Remove(const std::string& name) { store.DeleteFile(name.c_str()); }

    // What a disk with an empty cache reads at path, from the bucket alone.
    std::string ReadFresh(const std::string& path) {
        // The counter gives each disk a new name, fresh1, fresh2 and so on, so that no look-up is
        // answered from a cache that an earlier one filled.
        auto fresh = MakeDisk("fresh" + std::to_string(++freshDisks));
        return ReadWith(*fresh, path.c_str());
    }
    std::unique_ptr<DirectoryEntry> EntryFresh(const std::string& path) {
        auto fresh = MakeDisk("fresh" + std::to_string(++freshDisks));
        return Entry(*fresh, path.c_str());
    }
    // The marker of a directory as the bucket holds it now.
    std::string MarkerOf(const std::string& path) {
        // Gives an empty string both for an absent entry and for one without a marker. Callers
        // assert that the result is not empty before building object names from it, as the name
        // would otherwise begin with a slash.
        std::unique_ptr<DirectoryEntry> entry = EntryFresh(path);
        return entry && entry->marker ? entry->marker : "";
    }

    std::shared_ptr<KDFakeClock> storeClock = KDFakeClock::AdvancingFrom(1600000000 - 3600);
    int freshDisks = 0;
};

TEST_F(AdvCheckTest, WholeTreeReportsNothingAndChangesNothing) {
    WriteTree();
    const std::set<std::string> before = Names();
    // Clears out the calls made by WriteTree, so that Changes() below speaks for the check alone.
    store.ClearLog();
    EXPECT_EQ(Check(), (Counts{0, 0, 3, 3}));
    EXPECT_TRUE(Changes().empty());
    EXPECT_EQ(Names(), before);
    struct stat info {};
    // The check's database stays in the disk's cache folder after the run. That is a local file
    // and does not count as a change to the store.
    EXPECT_EQ(stat((dir.Path() + "/cache0/consistency.db").c_str(), &info), 0);
}

// Three defects are planted: content without a pointer, a pointer without content, and a chunk
// whose name is not a number. The first two are repaired and the third is an error, which gives
// the 3 issues found and 2 fixed of the closing report.
TEST_F(AdvCheckTest, ReportsEachRepairAndTheClosingTotals) {
    WriteTree();
    Put("FILES/" + kM3 + "/0", "lost bytes");
    Put("ROOT/" + kM4 + "/file/gone.txt/10/0");
    // The size has seven digits so that the closing message must group them with commas. Vault
    // bytes are totalled apart from the files, whose 5 + 10 + 0 bytes and the 10 restored ones
    // make 25.
    Put("BACKUPS/vault/CHUNKS/17", std::string(1234567, 'c'));
    Put("BACKUPS/vault/CHUNKS/x");
    ReportRecorder recorder(3);
    EXPECT_EQ(Check(), (Counts{1, 2, 4, 3}));
    bool restored = false, removed = false, closing = false;
    // Reports are matched by their text, wherever they come in the sequence, so further reports do
    // not break the test. The flags make sure that the three expected ones did appear.
    for (const ReportRecorder::Report& r : recorder.Reports()) {
        if (r.text == "File " + kM3 + " not linked (restored under lost and found)") {
            restored = true;
            EXPECT_EQ(r.type, etInformational);
            EXPECT_EQ(r.code, xInvalidFilename);
        }
        if (r.text == "Object " + kM4 + " [gone.txt] missing linked file (removed)") removed = true;
        if (r.text == "Consistency Check Complete (3 issues found, 2 fixed)") {
            closing = true;
            EXPECT_EQ(r.code, xConsistencyCheck);
            EXPECT_EQ(r.message, "3 dirs, 4 files, 25 bytes [Network Drive], 1,234,567 bytes [Backup Vaults]");
        }
    }
    EXPECT_TRUE(restored);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(closing);
}

TEST_F(AdvCheckTest, EncryptedWholeTreeReportsNothing) {
    // Both keys are set before WriteTree, so the tree is written with them. A clean result then
    // means that the check reads encrypted names and does not mistake the stored size of encrypted
    // content for a mismatch.
    nameKey = "0123456789abcdef0123456789abcdef";
    settings.encryptionKey.Set("secret password");
    WriteTree();
    store.ClearLog();
    EXPECT_EQ(Check(), (Counts{0, 0, 3, 3}));
    EXPECT_TRUE(Changes().empty());
}

TEST_F(AdvCheckTest, PointerWithoutParentMovesUnderLostAndFound) {
    WriteTree();
    Put("FILES/" + kM1 + "/0", "orphan");
    Put(kGone + "/" + kM1 + "/file/orphan.txt/6/0");
    // The directories still number 3 although the repair makes two, the lost and found folder and
    // one named after the missing parent. They are counted by the second check, which therefore
    // expects 5.
    EXPECT_EQ(Check(), (Counts{0, 1, 4, 3}));
    const std::string folder = MarkerOf("/lost and found/" + kGone);
    ASSERT_FALSE(folder.empty());
    EXPECT_FALSE(store.HasObject(kGone + "/" + kM1 + "/file/orphan.txt/6/0"));
    // The pointer keeps its own marker and changes its parent's, so the content under FILES/ is
    // still found without being moved.
    EXPECT_TRUE(store.HasObject(folder + "/" + kM1 + "/file/orphan.txt/6/0"));
    EXPECT_EQ(ReadFresh("/lost and found/" + kGone + "/orphan.txt"), "orphan");
    // Repaired once, found whole the next time.
    EXPECT_EQ(Check(), (Counts{0, 0, 4, 5}));
}

struct DoublyLinkedCase {
    const char* label;
    std::string olderName;
    std::string newerName;
    // Must equal one of the two names above: the test derives from it which pointer should be
    // gone.
    std::string kept;
};

class AdvCheckDoublyLinkedTest : public AdvCheckTest, public ::testing::WithParamInterface<DoublyLinkedCase> {};

// Two pointers share one marker and so one content object. The newer one wins, except that an
// older name with non-ASCII characters is preferred to a newer plain one. One pointer is removed,
// which is one fix, and the file counts once: 3 + 1 = 4.
TEST_P(AdvCheckDoublyLinkedTest, OnePointerOfTheMarkerStays) {
    const DoublyLinkedCase& c = GetParam();
    WriteTree();
    Put("FILES/" + kM2 + "/0", "abc");
    const std::string older = "ROOT/" + kM2 + "/file/" + c.olderName + "/3/0";
    const std::string newer = "ROOT/" + kM2 + "/file/" + c.newerName + "/3/0";
    Put(older);
    // Moves the store 600 seconds on, still well before the check, so that the two pointers differ
    // clearly in age and both count as old.
    storeClock->SetWallTime(1600000000 - 3000);
    Put(newer);
    const std::set<std::string> before = Names();
    EXPECT_EQ(Check(), (Counts{0, 1, 4, 3}));
    std::set<std::string> expected = before;
    // Erases the loser from the earlier listing and then compares whole sets, which also shows
    // that the shared content object was not deleted with it.
    expected.erase(c.kept == c.olderName ? newer : older);
    EXPECT_EQ(Names(), expected);
    EXPECT_EQ(ReadFresh("/" + c.kept), "abc");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdvCheckDoublyLinkedTest,
    ::testing::Values(DoublyLinkedCase{"NewestOfPlainNames", "old.txt", "new.txt", "new.txt"},
                      DoublyLinkedCase{"OlderNonAsciiName", "caf\xc3\xa9.txt", "cafe.txt", "caf\xc3\xa9.txt"}),
    [](const ::testing::TestParamInfo<DoublyLinkedCase>& info) { return std::string(info.param.label); });

TEST_F(AdvCheckTest, ContentWithoutPointerReappearsUnderLostAndFound) {
    WriteTree();
    Put("FILES/" + kM3 + "/0", "lost bytes");
    EXPECT_EQ(Check(), (Counts{0, 1, 4, 3}));
    const std::string folder = MarkerOf("/lost and found");
    ASSERT_FALSE(folder.empty());
    // With no pointer left to tell the name, the marker serves as the file's name too, and the
    // size of 10 comes from the length of the content.
    EXPECT_TRUE(store.HasObject(folder + "/" + kM3 + "/file/" + kM3 + "/10/0"));
    EXPECT_EQ(ReadFresh("/lost and found/" + kM3), "lost bytes");
}

// A pointer that states 10 bytes but has no content is removed, while one that states 0 bytes is
// whole without any. The files come to 4: the tree's three and empty.txt.
TEST_F(AdvCheckTest, PointerWithoutContentIsRemovedUnlessEmpty) {
    WriteTree();
    Put("ROOT/" + kM4 + "/file/gone.txt/10/0");
    Put("ROOT/" + kM5 + "/file/empty.txt/0/0");
    EXPECT_EQ(Check(), (Counts{0, 1, 4, 3}));
    EXPECT_FALSE(store.HasObject("ROOT/" + kM4 + "/file/gone.txt/10/0"));
    EXPECT_TRUE(store.HasObject("ROOT/" + kM5 + "/file/empty.txt/0/0"));
}

// The pointer says 12 bytes and the content has 5. As the file is itself called 12, a repair that
// replaced the first matching text would rename the file; the new name must be 12/5, with the
// attributes carried over.
TEST_F(AdvCheckTest, SizeMismatchIsCorrectedInTheSizeFieldOnly) {
    WriteTree();
    Put("FILES/" + kM6 + "/0", "12345");
    // The name is the decimal text of the recorded size.
    Put("ROOT/" + kM6 + "/file/12/12/0/mode-33188-uid-0");
    EXPECT_EQ(Check(), (Counts{0, 1, 4, 3}));
    EXPECT_FALSE(store.HasObject("ROOT/" + kM6 + "/file/12/12/0/mode-33188-uid-0"));
    EXPECT_TRUE(store.HasObject("ROOT/" + kM6 + "/file/12/5/0/mode-33188-uid-0"));
    EXPECT_EQ(ReadFresh("/12"), "12345");
}

// Here two files with markers and content of their own share a name in one directory, so neither
// may be deleted. The older gets its marker put before the extension, and both are counted: 3 + 2
// = 5.
TEST_F(AdvCheckTest, DuplicateNamesKeepTheNewestAndRenameTheOther) {
    WriteTree();
    Put("FILES/" + kM7 + "/0", "o");
    Put("FILES/" + kM8 + "/0", "n");
    Put("ROOT/" + kM7 + "/file/same.txt/1/0");
    storeClock->SetWallTime(1600000000 - 3000);
    Put("ROOT/" + kM8 + "/file/same.txt/1/0");
    EXPECT_EQ(Check(), (Counts{0, 1, 5, 3}));
    EXPECT_FALSE(store.HasObject("ROOT/" + kM7 + "/file/same.txt/1/0"));
    EXPECT_TRUE(store.HasObject("ROOT/" + kM7 + "/file/same-" + kM7 + ".txt/1/0"));
    EXPECT_TRUE(store.HasObject("ROOT/" + kM8 + "/file/same.txt/1/0"));
    EXPECT_EQ(ReadFresh("/same.txt"), "n");
}

// A directory pointer that ends after its type has no name to be reached by. It is rewritten with
// its marker as the name, and counts as the fourth directory.
TEST_F(AdvCheckTest, EmptyNameTakesTheMarker) {
    WriteTree();
    Put("ROOT/" + kM9 + "/dir");
    EXPECT_EQ(Check(), (Counts{0, 1, 3, 4}));
    EXPECT_FALSE(store.HasObject("ROOT/" + kM9 + "/dir"));
    EXPECT_TRUE(store.HasObject("ROOT/" + kM9 + "/dir/" + kM9));
    std::unique_ptr<DirectoryEntry> entry = EntryFresh("/" + kM9);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->isDirectory);
}

TEST_F(AdvCheckTest, EmptyNameIsWrittenEncryptedWhenNamesAreEncrypted) {
    nameKey = "0123456789abcdef0123456789abcdef";
    WriteTree();
    Put("ROOT/" + kM9 + "/dir");
    EXPECT_EQ(Check(), (Counts{0, 1, 3, 4}));
    // Asks the disk itself for the encrypted name, with the marker given both as the name and as
    // the entry's marker. The comparison after it makes sure that encryption was on, or the test
    // would pass with a plain name.
    const std::string stored(Disk().GetObjectName(kM9.c_str(), kM9.c_str(), "ROOT", true, 0, 0, CStr()).GetString());
    EXPECT_NE(stored, "ROOT/" + kM9 + "/dir/" + kM9);
    EXPECT_TRUE(store.HasObject(stored));
    std::unique_ptr<DirectoryEntry> entry = EntryFresh("/" + kM9);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->isDirectory);
}

TEST_F(AdvCheckTest, AttributeFieldWithEscapedDashIsRewritten) {
    WriteTree();
    Put("FILES/" + kM1 + "/0", "a");
    Put("ROOT/" + kM1 + "/file/attr.txt/1/0/mode_-33188-uid-0");
    EXPECT_EQ(Check(), (Counts{0, 1, 4, 3}));
    EXPECT_FALSE(store.HasObject("ROOT/" + kM1 + "/file/attr.txt/1/0/mode_-33188-uid-0"));
    EXPECT_TRUE(store.HasObject("ROOT/" + kM1 + "/file/attr.txt/1/0/mode-33188-uid-0"));
}

// The field ends with an attribute that has no value, so it cannot be rewritten. The check ends
// with an exception, and the lost content, which would otherwise be repaired, stays as it was: no
// repair may run on a listing that could not be read in full.
TEST_F(AdvCheckTest, AttributeFieldThatCannotBeRepairedFailsWith72AndRepairsNothing) {
    WriteTree();
    Put("FILES/" + kM3 + "/0", "lost");
    Put("ROOT/" + kM1 + "/file/bad.txt/1/0/mode-33188-uid");
    const std::set<std::string> before = Names();
    try {
        Check();
        FAIL() << "no failure";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xConsistencyCheck);
        // The outer code says that the check failed; the cause is kept as the nested exception.
        EXPECT_TRUE(e.HasNestedException(xInvalidFilename));
    }
    EXPECT_EQ(Names(), before);
}

// Shows that the repairs do not disturb one another. Each defect has a marker of its own, as a
// shared one would add a second pointer for that marker and change the counts.
TEST_F(AdvCheckTest, AllDefectsAtOnce) {
    WriteTree();
    Put(kGone + "/" + kM1 + "/file/orphan.txt/6/0");
    Put("FILES/" + kM1 + "/0", "orphan");
    Put("FILES/" + kM2 + "/0", "abc");
    Put("ROOT/" + kM2 + "/file/old.txt/3/0");
    Put("FILES/" + kM3 + "/0", "lost bytes");
    Put("ROOT/" + kM4 + "/file/gone.txt/10/0");
    Put("ROOT/" + kM5 + "/file/empty.txt/0/0");
    Put("FILES/" + kM6 + "/0", "12345");
    Put("ROOT/" + kM6 + "/file/12/12/0");
    Put("FILES/" + kM7 + "/0", "o");
    Put("ROOT/" + kM7 + "/file/same.txt/1/0");
    Put("ROOT/" + kM9 + "/dir");
    Put("FILES/" + kM8 + "/0", "a");
    Put("ROOT/" + kM8 + "/file/attr.txt/1/0/mode_-33188-uid-0");
    // Objects put from here on are the newer halves of the doubly linked and duplicate pairs, so
    // new.txt stays and the same.txt of kMA keeps its name.
    storeClock->SetWallTime(1600000000 - 3000);
    Put("ROOT/" + kM2 + "/file/new.txt/3/0");
    Put("FILES/" + kMA + "/0", "n");
    Put("ROOT/" + kMA + "/file/same.txt/1/0");
    const Counts counts = Check();
    // attribute, parent, doubly linked, unlinked, hanging, size, duplicate, empty name
    EXPECT_EQ(counts.errors, 0);
    EXPECT_EQ(counts.fixed, 8);
    // The tree's three directories and the one that had no name.
    EXPECT_EQ(counts.directories, 4);
    const std::string lost = MarkerOf("/lost and found");
    const std::string gone = MarkerOf("/lost and found/" + kGone);
    ASSERT_FALSE(lost.empty());
    ASSERT_FALSE(gone.empty());
    EXPECT_TRUE(store.HasObject(gone + "/" + kM1 + "/file/orphan.txt/6/0"));
    EXPECT_TRUE(store.HasObject("ROOT/" + kM2 + "/file/new.txt/3/0"));
    EXPECT_FALSE(store.HasObject("ROOT/" + kM2 + "/file/old.txt/3/0"));
    EXPECT_TRUE(store.HasObject(lost + "/" + kM3 + "/file/" + kM3 + "/10/0"));
    EXPECT_FALSE(store.HasObject("ROOT/" + kM4 + "/file/gone.txt/10/0"));
    EXPECT_TRUE(store.HasObject("ROOT/" + kM5 + "/file/empty.txt/0/0"));
    EXPECT_TRUE(store.HasObject("ROOT/" + kM6 + "/file/12/5/0"));
    EXPECT_TRUE(store.HasObject("ROOT/" + kM9 + "/dir/" + kM9));
    EXPECT_TRUE(store.HasObject("ROOT/" + kM8 + "/file/attr.txt/1/0/mode-33188-uid-0"));
    EXPECT_TRUE(store.HasObject("ROOT/" + kM7 + "/file/same-" + kM7 + ".txt/1/0"));
    EXPECT_TRUE(store.HasObject("ROOT/" + kMA + "/file/same.txt/1/0"));
    // The second check finds nothing to repair. The two extra directories are the lost and found
    // folder and the one for the missing parent, made by the repairs after the first count.
    EXPECT_EQ(Check(), (Counts{0, 0, counts.files, counts.directories + 2}));
}

TEST_F(AdvCheckTest, FailedRepairIsCountedAndTheNextRowIsTried) {
    WriteTree();
    const std::string first = "ROOT/" + kM4 + "/file/gone1.txt/10/0";
    const std::string second = "ROOT/" + kM5 + "/file/gone2.txt/10/0";
    Put(first);
    Put(second);
    // Refuses the deletion of one pointer. The other must still be removed, which gives one error
    // and one fix; the file count of 4 includes the pointer that stayed.
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb == "DELETE" && call.name == first) KD_THROW_MSG(xConnectFailed, "refused");
    });
    EXPECT_EQ(Check(), (Counts{1, 1, 4, 3}));
    store.SetHook(nullptr);
    EXPECT_TRUE(store.HasObject(first));
    EXPECT_FALSE(store.HasObject(second));
}

// A size is part of the object's name, so correcting it means writing a new pointer and deleting
// the old one. The write has to come first: if the deletion then fails, there are two pointers and
// not none.
TEST_F(AdvCheckTest, RewriteWhoseDeleteFailsLosesNothingAndTheNextCheckTidiesUp) {
    WriteTree();
    Put("FILES/" + kM6 + "/0", "12345");
    const std::string wrong = "ROOT/" + kM6 + "/file/sized.txt/12/0";
    const std::string right = "ROOT/" + kM6 + "/file/sized.txt/5/0";
    Put(wrong);
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb == "DELETE" && call.name == wrong) KD_THROW_MSG(xConnectFailed, "refused");
    });
    EXPECT_EQ(Check(), (Counts{1, 0, 4, 3}));
    // The hook has to go before the next check, which must be able to delete the wrong pointer. It
    // also refers to this test's local variables and must not outlive them.
    store.SetHook(nullptr);
    // Both pointers of the marker exist: the entry is never without one.
    EXPECT_TRUE(store.HasObject(wrong));
    EXPECT_TRUE(store.HasObject(right));
    // The next check keeps one pointer of the marker, with the right size.
    const Counts next = Check();
    EXPECT_EQ(next.errors, 0);
    // More than one fix is allowed, because removing the second pointer and correcting a size are
    // separate repairs.
    EXPECT_GE(next.fixed, 1);
    EXPECT_FALSE(store.HasObject(wrong));
    EXPECT_TRUE(store.HasObject(right));
    EXPECT_EQ(ReadFresh("/sized.txt"), "12345");
}

// Attribute fields are repaired while the listing is read, the other defects after it. A cancel
// during the listing therefore leaves one fix done, while the hanging pointer and the unlinked
// content stay as they were.
TEST_F(AdvCheckTest, CancelDuringTheListingRunsNoRepairAndKeepsAttributeRepairs) {
    WriteTree();
    Put("FILES/" + kM3 + "/0", "lost");
    Put("ROOT/" + kM1 + "/file/attr.txt/1/0/mode_-33188-uid-0");
    Put("FILES/" + kM1 + "/0", "a");
    Put("ROOT/" + kM4 + "/file/gone.txt/10/0");
    store.SetPageSize(1);
    int lists = 0;
    std::string seen;
    // With one object to a page, the listing takes as many LIST calls as there are objects.
    // Cancelling at the last one leaves time for the attribute repair. The number is taken after
    // the last Put, or the cancel would come too early.
    const int last = int(store.ObjectCount());
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb != "LIST" || ++lists != last) return;
        auto* operations = Disk().ActiveOperations(false);
        // The running check has to be visible among the active operations under the disk's display
        // name. It is looked up before the cancel, while it is still running.
        for (ActiveOperation* op : operations->Walk())
            if (op->type == OperationType::ChkDsk) seen = op->path;
        Disk().CancelActiveOperation(-1);
    });
    const Counts counts = Check();
    store.SetHook(nullptr);
    EXPECT_EQ(seen, "Online Disk: " + std::string(settings.GetDisplayName().GetString()));
    EXPECT_EQ(counts.fixed, 1);
    EXPECT_TRUE(store.HasObject("ROOT/" + kM1 + "/file/attr.txt/1/0/mode-33188-uid-0"));
    EXPECT_TRUE(store.HasObject("ROOT/" + kM4 + "/file/gone.txt/10/0"));
    EXPECT_FALSE(Entry(Disk(), "/lost and found"));
}

// The new pointer looks just like a hanging one, with 9 bytes stated and no content, but its date
// falls within the check. It counts as an error and stays, while the old hanging pointer is
// removed in the same run.
TEST_F(AdvCheckTest, PointerWrittenDuringTheCheckIsLeftAlone) {
    WriteTree();
    Put("ROOT/" + kM4 + "/file/old-gone.txt/10/0");
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        // Adds the pointer at a LIST call and skips the later ones, so that it is written once and
        // keeps its date.
        if (call.verb != "LIST" || store.HasObject("ROOT/" + kM5 + "/file/fresh.txt/9/0")) return;
        // Another machine between its content upload and its pointer, seen half way.
        storeClock->SetWallTime(clock->WallTime());
        store.PutObject("ROOT/" + kM5 + "/file/fresh.txt/9/0", "0123456789abcdef");
    });
    EXPECT_EQ(Check(), (Counts{1, 1, 4, 3}));
    store.SetHook(nullptr);
    EXPECT_TRUE(store.HasObject("ROOT/" + kM5 + "/file/fresh.txt/9/0"));
    EXPECT_FALSE(store.HasObject("ROOT/" + kM4 + "/file/old-gone.txt/10/0"));
}

// The three errors are the hanging pointer, the unlinked content and the attribute field. The
// files come to 5, since the two planted pointers count and the content without a pointer does
// not.
TEST_F(AdvCheckTest, ReadOnlyDiskReportsAndRepairsNothing) {
    WriteTree();
    Put("ROOT/" + kM4 + "/file/gone.txt/10/0");
    Put("FILES/" + kM3 + "/0", "lost");
    Put("ROOT/" + kM1 + "/file/attr.txt/1/0/mode_-33188-uid-0");
    Put("FILES/" + kM1 + "/0", "a");
    // Set after the tree and the defects are in place, because WriteTree has to write through this
    // disk.
    settings.bucketAccess.Set(1);
    const std::set<std::string> before = Names();
    store.ClearLog();
    EXPECT_EQ(Check(), (Counts{3, 0, 5, 3}));
    EXPECT_TRUE(Changes().empty());
    EXPECT_EQ(Names(), before);
}

// The four errors are the over-long name, the chunk that is not a number, the name that does not
// decrypt and the pointer without a size. The numbered chunk, the database object and 0.key are
// accepted. None of them adds to the 3 files.
TEST_F(AdvCheckTest, UnreadableNamesAreCountedAndSkipped) {
    nameKey = "0123456789abcdef0123456789abcdef";
    WriteTree();
    Put("ROOT/" + kM1 + "/file/" + std::string(1100, 'x') + "/1/0");  // too long
    Put("BACKUPS/vault/CHUNKS/notanumber");
    Put("BACKUPS/vault/CHUNKS/17", std::string(100, 'c'));
    Put("BACKUPS/vault/DB/1/0");
    Put("ROOT/" + kM2 + "/file/not!base64/1/0");  // does not decrypt
    Put("ROOT/" + kM3 + "/file");                 // no size
    Put("0.key", "keys");
    store.ClearLog();
    EXPECT_EQ(Check(), (Counts{4, 0, 3, 3}));
    EXPECT_TRUE(Changes().empty());
}

TEST_F(AdvCheckTest, ListingThatFailsHalfWayIsPassedOnWithoutRepairs) {
    WriteTree();
    Put("FILES/" + kM3 + "/0", "lost");
    // Small pages spread the listing over several requests, so that one can fail after others have
    // succeeded. Repairing from part of a listing would take files for lost whose pointers had not
    // been read yet.
    store.SetPageSize(2);
    store.ClearLog();
    store.FailRequest(3, false, 500);
    EXPECT_THROW(Check(), KDException);
    EXPECT_TRUE(Changes().empty());
}

TEST_F(AdvCheckTest, DatabaseThatCannotBeCreatedIsPassedOn) {
    WriteTree();
    // A directory in the database's place cannot be opened as a file, and the one inside it keeps
    // it from being removed as an empty folder. WriteTree comes first, as cache0 must exist by
    // then.
    ASSERT_EQ(mkdir((dir.Path() + "/cache0/consistency.db").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir.Path() + "/cache0/consistency.db/inside").c_str(), 0700), 0);
    try {
        Check();
        FAIL() << "no failure";
    } catch (const KDException& e) {
        EXPECT_EQ(e.code, xDatabaseFailure);
    }
}

// Entries at the top are stored under the fixed marker ROOT, not under one read from 0.dir, so
// they keep their parent when that object is gone. It is back after the check, and this is not
// counted as a fix.
TEST_F(AdvCheckTest, MissingRootPointerDoesNotOrphanTheTree) {
    WriteTree();
    Remove("0.dir");
    const Counts counts = Check();
    EXPECT_EQ(counts, (Counts{0, 0, 3, 3}));
    EXPECT_TRUE(store.HasObject("0.dir"));
    EXPECT_FALSE(Entry(Disk(), "/lost and found"));
}

}  // namespace
