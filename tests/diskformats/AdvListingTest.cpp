// How the advanced format lists directories, checks paths for changes and
// flushes directories, on the in-memory store: the root pointer, the stale
// parent pass for a missing pointer, duplicate names, unreadable names,
// read-only disks, cancel and failures mid-listing.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "diskformats/AdvObjectName.h"
#include "tests/support/formats/AdvDiskFixture.h"
#include "tests/support/shared/CaughtException.h"

namespace {

// Markers are 32 hex characters, the first eight a little-endian time: 64000000 reads as 100 and
// c8000000 as 200, so B is the later one. The same two times are used as wall times by the
// duplicate test.
constexpr const char* kMarkerA = "64000000aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kMarkerB = "c8000000bbbbbbbbbbbbbbbbbbbbbbbb";

// Tests either create entries through the disk or put raw pointer names straight into the store,
// as another client would. They then list through the disk and check the returned list, the
// version tag, the dirty flag and what the store logged.
class AdvListingTest : public AdvDiskFixture {
protected:
    // Shutdown's flush of dirty listings waits for their notice on the clock.
    void TearDown() override { clock->SetSleepMode(KDFakeClock::SleepMode::Advance); }

    // Lists path through the provider face with no known version.
    std::unique_ptr<DirectoryList> List(const char* path, CStr& etag, bool& dirty) {
        // The disk returns a raw list that the caller owns. A null answer for a vanished directory
        // passes through as an empty pointer.
        return std::unique_ptr<DirectoryList>(Disk().GetNetworkDirectoryListing(path, etag, dirty));
    }

    // Follows the bottom links, which reach every entry, and sorts the result, so expectations
    // don't depend on the order inside the list.
    std::vector<std::string> Paths(DirectoryList& list) {
        std::vector<std::string> out;
        for (DirectoryEntry* e = list.GetFirst(); e != nullptr; e = e->next[0]) out.emplace_back(e->path);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Counts over the log since the last ClearLog, so a test clears the log right before the calls
    // it measures.
    int Count(const std::string& verb) {
        const auto log = store.Log();
        return int(std::count_if(log.begin(), log.end(), [&](const auto& call) { return call.verb == verb; }));
    }

    // The stored pointer of the root's child name.
    std::string PointerOf(const std::string& name) {
        // A plain substring match that returns the first hit. A name such as "d" already matches
        // the "/dir/" part, so use it only while no other root entry can match earlier.
        for (const std::string& object : Objects("ROOT/"))
            if (object.find("/" + name) != std::string::npos) return object;
        return {};
    }
};

TEST_F(AdvListingTest, RootOfEmptyFolderWritesRootPointerAndListsEmpty) {
    CStr etag;
    // Starts out true so that the later check proves the listing clears the flag, not just that it
    // leaves it alone.
    bool dirty = true;
    auto list = List("", etag, dirty);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->Count(), 0);
    EXPECT_FALSE(dirty);
    ASSERT_TRUE(store.HasObject("0.dir"));
    EXPECT_EQ(store.GetObject("0.dir").data.size(), 16u);
    // The tag handed back is that of the stored root pointer, so a later version check can compare
    // against the store directly.
    EXPECT_EQ(std::string(etag.GetString()), store.GetObject("0.dir").etag);

    // Listed again with the version known, nothing is written.
    store.ClearLog();
    // etag still holds the root pointer's tag from the first call, and the pointer now exists, so
    // this pass has nothing to create.
    list = List("", etag, dirty);
    EXPECT_EQ(Changes(), std::vector<std::string>{});
}

TEST_F(AdvListingTest, ListsEntriesWithTheirFields) {
    store.PutObject(std::string("ROOT/") + kMarkerA + "/dir/docs", "0123456789abcdef");
    // The name carries every field: parent, marker, kind, name, then for a file its size (12 here)
    // and another number, and last the attributes as alternating keys and values joined by '-'.
    // The object's own 16 bytes do not set the listed size.
    store.PutObject(std::string("ROOT/") + kMarkerB + "/file/a b.txt/12/0/mode-33188-uid-0", "0123456789abcdef");
    CStr etag;
    bool dirty = false;
    auto list = List("", etag, dirty);
    ASSERT_TRUE(list);
    ASSERT_EQ(Paths(*list), (std::vector<std::string>{"/a b.txt", "/docs"}));
    DirectoryEntry* file = list->FindFilenameInList("a b.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->isDirectory);
    EXPECT_EQ(file->size, 12);
    EXPECT_STREQ(file->marker, kMarkerB);
    EXPECT_EQ(file->GetIntAttribute("mode", 0), 33188);
    // The default differs from the stored 0, so a missing attribute can't pass for one whose value
    // is zero.
    EXPECT_EQ(file->GetIntAttribute("uid", -1), 0);
    DirectoryEntry* docs = list->FindFilenameInList("docs");
    ASSERT_NE(docs, nullptr);
    EXPECT_TRUE(docs->isDirectory);
    EXPECT_TRUE(docs->attributes.IsEmpty());
}

TEST_F(AdvListingTest, DeletedPointerDropsParentListingAndAnswersNull) {
    Disk().CreateDirectory("/gone", 0);
    ASSERT_TRUE(Entry(Disk(), "/gone"));  // the root's listing is cached with it
    const std::string pointer = PointerOf("gone");
    ASSERT_FALSE(pointer.empty());
    // Deleting in the store leaves the disk's cached root listing as it was, still naming the
    // directory. That stale entry is what the next listing has to see through.
    store.DeleteFile(pointer.c_str());  // another machine removed it

    store.ClearLog();
    CStr etag;
    bool dirty = false;
    // The cached entry leads to a pointer that is gone, so the parent is listed again. The fresh
    // root no longer has the name, and the answer is null rather than a new pointer or an
    // exception.
    EXPECT_EQ(List("/gone", etag, dirty), nullptr);
    EXPECT_FALSE(dirty);
    EXPECT_EQ(Count("LIST"), 1) << "the root is listed afresh once";
    EXPECT_EQ(Changes(), std::vector<std::string>{});
    EXPECT_FALSE(Entry(Disk(), "/gone"));
}

TEST_F(AdvListingTest, MissingPointerOfFreshEntryIsWrittenAndSetsDirty) {
    // Another client wrote the attribute 'A' as "_41": listed, but its
    // pointer is not where this disk names it.
    const std::string listed = std::string("ROOT/") + kMarkerA + "/dir/odd/x-_41-";
    // Decoded, "_41" is the character 0x41, 'A', so the entry reads as x=A. Building a name from
    // that entry gives "x-A", which differs from the stored "x-_41-", and the lookup by built name
    // misses.
    store.PutObject(listed, "0123456789abcdef");
    CStr etag;
    bool dirty = false;
    auto list = List("/odd", etag, dirty);
    ASSERT_TRUE(list);
    // Unlike the deleted directory, this one is still in the freshly listed parent, so its pointer
    // is written again under the built name and the caller learns through dirty that the store
    // changed.
    EXPECT_TRUE(dirty);
    const std::string canonical = std::string("ROOT/") + kMarkerA + "/dir/odd/x-A";
    ASSERT_TRUE(store.HasObject(canonical));
    EXPECT_EQ(std::string(etag.GetString()), store.GetObject(canonical).etag);
}

TEST_F(AdvListingTest, ReadOnlyDiskChangesNothingWhileReading) {
    settings.bucketAccess.Set(daRead);
    store.PutObject(std::string("ROOT/") + kMarkerA + "/dir/odd/x-_41-", "0123456789abcdef");
    store.PutObject(std::string("ROOT/") + kMarkerA + "/file/x/1/0", "0123456789abcdef");
    store.PutObject(std::string("ROOT/") + kMarkerB + "/file/x/2/0", "0123456789abcdef");
    store.ClearLog();
    CStr etag;
    // True beforehand, as a listing on a read-only disk must actively report that nothing was
    // changed.
    bool dirty = true;
    auto root = List("", etag, dirty);
    ASSERT_TRUE(root);
    EXPECT_FALSE(dirty);
    EXPECT_TRUE(etag.IsEmpty()) << "no root pointer is made";
    // Duplicates are still told apart on a read-only disk, but only in the list: the entry with
    // marker A gets the longer name while its stored pointer keeps the old one.
    EXPECT_EQ(Paths(*root), (std::vector<std::string>{"/odd", "/x", std::string("/x-") + kMarkerA}));
    CStr oddTag;
    // The same mismatch that a writable disk mends by writing the pointer ends here in null, since
    // no pointer may be written.
    EXPECT_EQ(List("/odd", oddTag, dirty), nullptr);
    EXPECT_EQ(Changes(), std::vector<std::string>{});
}

TEST_F(AdvListingTest, DuplicateNamesKeepTheNewestAndRenameTheOlder) {
    // The store now takes its object times from the test clock, which makes the first pointer 100
    // and the second 200, and so decides which one counts as newest.
    store.SetClock(clock);
    clock->SetWallTime(100);
    const std::string older = std::string("ROOT/") + kMarkerA + "/file/x/1/0";
    store.PutObject(older, "0123456789abcdef");
    clock->SetWallTime(200);
    store.PutObject(std::string("ROOT/") + kMarkerB + "/file/x/2/0", "0123456789abcdef");
    CStr etag;
    bool dirty = false;
    auto list = List("", etag, dirty);
    ASSERT_TRUE(list);
    EXPECT_TRUE(dirty);
    // The older entry's new name is its old name, a '-' and its own marker. The marker makes it
    // distinct from the entry that keeps the plain name.
    const std::string renamed = std::string("/x-") + kMarkerA;
    ASSERT_EQ(Paths(*list), (std::vector<std::string>{"/x", renamed}));
    EXPECT_STREQ(list->FindFilenameInList("x")->marker, kMarkerB);
    // The lookup takes a name without the leading slash, hence the +1. Size 1 shows that the
    // renamed entry is the older object and not the newer one of size 2.
    EXPECT_EQ(list->FindFilenameInList(renamed.c_str() + 1)->size, 1);
    EXPECT_FALSE(store.HasObject(older));
    EXPECT_TRUE(store.HasObject(std::string("ROOT/") + kMarkerA + "/file/x-" + kMarkerA + "/1/0"));

    // Listed again, nothing is left to resolve.
    CStr again;
    list = List("", again, dirty);
    EXPECT_FALSE(dirty);
}

TEST_F(AdvListingTest, DuplicateRenameGoesBeforeTheLastDot) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // Only a dot in the last path part counts: the one in "/a.d" is ignored, so "/a.d/file" gets
    // its suffix at the end. With several dots the last one wins, and "archive.tar.gz" splits
    // before ".gz".
    const Case cases[] = {{"/a.d/b.txt", "/a.d/b-M.txt"},
                          {"/a.d/archive.tar.gz", "/a.d/archive.tar-M.gz"},
                          {"/a.d/file", "/a.d/file-M"},
                          {"/plain", "/plain-M"}};
    // The directory must be created while the disk may still write, so this comes before access is
    // cut to reading.
    Disk().CreateDirectory("/a.d", 0);
    settings.bucketAccess.Set(daRead);  // only the list changes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DirectoryList list;
        // Time 100 against 200 makes M the older entry, so M is renamed and N keeps the path.
        list.AddEntry(c.path, false, 0, 100, 0, false)->SetMarker("M");
        list.AddEntry(c.path, false, 0, 200, 0, false)->SetMarker("N");
        ASSERT_TRUE(Disk().CheckDuplicateDirectoryEntries(&list));
        std::vector<std::string> paths;
        for (DirectoryEntry* e = list.GetFirst(); e != nullptr; e = e->next[0]) paths.emplace_back(e->path);
        // Compared unsorted on purpose: the renamed entry keeps its place ahead of the newer one.
        // "/plain-M" is expected before "/plain" although it would sort after it.
        EXPECT_EQ(paths, (std::vector<std::string>{c.expected, c.path}));
    }
}

TEST_F(AdvListingTest, CompareOrdersByPathTimeThenMarker) {
    DirectoryEntry a("/x", false, 0, 100, 0);
    DirectoryEntry b("/x", false, 0, 200, 0);
    DirectoryEntry c("/x", false, 0, 200, 0);
    DirectoryEntry d("/y", false, 0, 0, 0);
    // The markers run against the times: a has the greater marker but the earlier time and must
    // still come first. Between b and c the times tie at 200, so the marker decides. d has the
    // earliest time, yet its path puts it last.
    a.SetMarker("b");
    b.SetMarker("a");
    c.SetMarker("c");
    EXPECT_LT(KelvorDiskAdv::CompareDirectoryEntries(&a, &b), 0);
    EXPECT_LT(KelvorDiskAdv::CompareDirectoryEntries(&b, &c), 0);
    EXPECT_GT(KelvorDiskAdv::CompareDirectoryEntries(&d, &a), 0);
    EXPECT_EQ(KelvorDiskAdv::CompareDirectoryEntries(&c, &c), 0);
}

TEST_F(AdvListingTest, UnreadableObjectsAreLeftOut) {
    const std::string longName = std::string("ROOT/") + kMarkerA + "/file/" + std::string(1100, 'n') + "/1/0";
    const char* bad[] = {
        "FILES/64000000aaaaaaaaaaaaaaaaaaaaaaaa/0",                    // content object
        "ROOT/64000000aaaaaaaaaaaaaaaaaaaaaaaa/file/f",                // no size
        "ROOT//file/f/1/0",                                            // no marker
        "ROOT/64000000aaaaaaaaaaaaaaaaaaaaaaaa/dir/d/mode-33188-uid",  // odd NULs
        longName.c_str(),                                              // over 1023 bytes
    };
    DirectoryList list;
    // The context tells the call which list to fill and which disk's rules to decode with. One
    // list serves all the bad names, so a single wrongly accepted entry would also fail the later
    // rounds.
    GetObjectDataAdv context;
    context.list = &list;
    context.disk = &Disk();
    for (const char* name : bad) {
        SCOPED_TRACE(std::string(name).substr(0, 80));
        Disk().AddObjectToDirectoryList(name, 16, 100, "", context);
        EXPECT_EQ(list.Count(), 0);
    }
    // Trailing '_' and a bad hex escape decode by the format's rules.
    Disk().AddObjectToDirectoryList("ROOT/64000000aaaaaaaaaaaaaaaaaaaaaaaa/dir/d/k-_4z-", 16, 100, "", context);
    Disk().AddObjectToDirectoryList("ROOT/64000000aaaaaaaaaaaaaaaaaaaaaaaa/dir/e/k-v_", 16, 100, "", context);
    ASSERT_EQ(list.Count(), 2);
    // "_4z" gives a high digit 4 and a low digit 0, so 0x40, which is '@'.
    EXPECT_STREQ(list.FindFilenameInList("d")->GetAttribute("k"), "@");  // 'z' counts as 0
    // The '_' at the very end has no digits after it and is dropped, leaving "v".
    EXPECT_STREQ(list.FindFilenameInList("e")->GetAttribute("k"), "v");
}

TEST_F(AdvListingTest, EncryptedNamesThatDoNotDecryptAreDropped) {
    nameKey = "0123456789abcdef0123456789abcdef";
    Disk().CreateDirectory("/secret", 0);
    // The directory just created is the only object under ROOT/ at this point, so the first name
    // is its pointer. Taken any later, it could be one of the bad names below.
    const std::string good = Objects("ROOT/").front();
    store.PutObject(std::string("ROOT/") + kMarkerA + "/dir/not*base64", "0123456789abcdef");
    store.PutObject(std::string("ROOT/") + kMarkerB + "/dir/QUJD", "0123456789abcdef");  // 3 bytes, no whole block
    CStr etag;
    bool dirty = false;
    auto list = List("", etag, dirty);
    ASSERT_TRUE(list);
    // A name that can't be decrypted costs only its own entry; the listing goes on and does not
    // throw.
    EXPECT_EQ(Paths(*list), std::vector<std::string>{"/secret"});
    EXPECT_EQ(good.find("secret"), std::string::npos) << "the stored name is encrypted";
}

TEST_F(AdvListingTest, CheckPathModified) {
    Disk().CreateDirectory("/d", 0);
    CStr version = "unchanged";
    // A path that doesn't exist counts as modified, and the version passed in is left untouched.
    EXPECT_TRUE(Disk().CheckPathModified("/missing", true, version, nullptr));
    EXPECT_EQ(std::string(version.GetString()), "unchanged");

    CStr etag;
    bool dirty = false;
    ASSERT_TRUE(List("/d", etag, dirty));
    EXPECT_FALSE(Disk().CheckPathModified("/d", true, etag, nullptr));
    CStr flushed;
    Disk().FlushDirtyDirectory("/d", flushed);
    int64_t modified = 0;
    // The check writes the current version into its argument, so it gets a copy.
    CStr seen = etag;
    // The flush gave the pointer a new tag, so the one from the listing is out of date, and the
    // check replaces it with the tag the flush returned.
    EXPECT_TRUE(Disk().CheckPathModified("/d", true, seen, &modified));
    EXPECT_EQ(seen, flushed);

    // Without the object check a path is current while its marker is.
    std::unique_ptr<DirectoryEntry> entry(Entry(Disk(), "/d"));
    CStr marker = entry->marker;
    store.ClearLog();
    // In this mode the version argument is a marker, not a tag. The answer comes without a HEAD
    // request, and a differing marker is replaced by the current one.
    EXPECT_FALSE(Disk().CheckPathModified("/d", false, marker, nullptr));
    EXPECT_EQ(Count("HEAD"), 0);
    CStr other = "00000000000000000000000000000000";
    EXPECT_TRUE(Disk().CheckPathModified("/d", false, other, nullptr));
    EXPECT_EQ(other, marker);

    CStr root;
    EXPECT_TRUE(Disk().CheckPathModified("", true, root, nullptr));
    EXPECT_EQ(std::string(root.GetString()), store.GetObject("0.dir").etag);
}

TEST_F(AdvListingTest, FlushOfVanishedDirectoryWritesNothing) {
    Disk().CreateDirectory("/d", 0);
    ASSERT_TRUE(Entry(Disk(), "/d"));
    store.DeleteFile(PointerOf("d").c_str());
    // Without this the cached root listing would still name the directory, and the flush would not
    // have to find out from the store that it is gone.
    Disk().ClearDirectoryCache();
    store.ClearLog();
    CStr etag = "old";
    Disk().FlushDirtyDirectory("/d", etag);
    EXPECT_EQ(Changes(), std::vector<std::string>{});
    EXPECT_EQ(std::string(etag.GetString()), "old");
}

TEST_F(AdvListingTest, CancelDuringListingIsAborted) {
    for (int i = 0; i < 3; ++i)
        store.PutObject(std::string("ROOT/") + kMarkerA + "/file/f" + std::to_string(i) + "/0/0", "0123456789abcdef");
    CStr etag;
    bool dirty = false;
    ASSERT_TRUE(List("", etag, dirty));  // the root pointer exists now
    // The hook runs inside the LIST request, so the cancel arrives while the listing is under way
    // and not before it starts.
    store.SetHook([&](const MemoryStorageRequest::Call& call) {
        if (call.verb == "LIST") Disk().CancelActiveOperation(-1);
    });
    const CaughtKDException failure = ThrownBy([&] { List("", etag, dirty); });
    store.ClearFaults();
    EXPECT_EQ(failure.code, xOperationAborted);
    // The operation must be signed off even when it ends by an exception.
    EXPECT_FALSE(Disk().IsActive());
}

TEST_F(AdvListingTest, FailureMidListingIsPassedOn) {
    // Five pointers at two to a page need at least three pages, so the failure falls after some
    // entries were read and before the listing is complete.
    store.SetPageSize(2);
    for (int i = 0; i < 5; ++i)
        store.PutObject(std::string("ROOT/") + kMarkerA + "/file/f" + std::to_string(i) + "/0/0", "0123456789abcdef");
    CStr etag;
    bool dirty = false;
    ASSERT_TRUE(List("", etag, dirty));
    store.FailRequest(2, true, 0, xConnectFailed);  // the second page
    // The entries of the first page are not returned as a short list, which a caller could take
    // for deleted files; the store's error comes out with its own code.
    const CaughtKDException failure = ThrownBy([&] { List("", etag, dirty); });
    store.ClearFaults();
    EXPECT_EQ(failure.code, xConnectFailed);
    EXPECT_FALSE(Disk().IsActive());
}

}  // namespace
