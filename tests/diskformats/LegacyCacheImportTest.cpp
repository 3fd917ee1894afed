// The file cache's import of the older cache layout, with the legacy names'
// decoder, on cache folders built in a temporary folder and a real cache.db.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "diskcore/CacheDB.h"
#include "diskcore/CacheEntryPtr.h"
#include "diskcore/FileCache.h"
#include "diskformats/LegacyObjectName.h"
#include "tests/diskformats/OldCacheFolderTest.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/FakeDirectoryProvider.h"

namespace {

// The bucket, with a hook run before each check (on the import's thread).
class HookedProvider : public FakeDirectoryProvider {
public:
    // May throw to script a failing check. It is set before RunImport, because the import's thread
    // calls it.
    std::function<void(const std::string& path)> beforeCheck;
    bool CheckPathModified(const char* path, bool isDirectory, CStr& etag, int64_t* lastModified) override {
        // Runs before the base class does its work, so a hook that throws leaves the provider's
        // count of checks unchanged.
        if (beforeCheck) beforeCheck(path);
        return FakeDirectoryProvider::CheckPathModified(path, isDirectory, etag, lastModified);
    }
};

class LegacyCacheImportTest : public OldCacheFolderTest {
protected:
    // Shared default for the bucket's objects. A body is current when its time fits the object's,
    // so tests that give no time get a current body.
    static constexpr int64_t kBodyTime = kFileTime;

    void TearDown() override {
        // Stops the cache while the provider and the database it uses still exist.
        if (cache) cache->Shutdown();
    }

    // The bucket's object of path, modified at time.
    void OnBucket(const std::string& path, const std::string& etag, int64_t time = kBodyTime) {
        provider.SetObject(path, etag);
        provider.SetModified(path, time);
    }

    // Sets a new file cache up and waits for its import to end.
    void RunImport() {
        // The next cache works on the same folder and database, so the previous one has to be
        // finished first.
        if (cache) cache->Shutdown();
        cache = std::make_unique<FileCache>(clock);
        // Must come before Init, which starts the import that needs the decoder.
        cache->SetLegacyNameDecoder(&DecodeLegacyCacheFileName);
        cache->Init(&provider, &db, folder.c_str(), 120, 0);
        // The tests look at files and rows right afterwards, so the import's thread must have
        // ended.
        cache->WaitForAsyncShutdown();
    }

    // The pointer owns the entry and is empty when the path has no row.
    CacheEntryPtr Row(const std::string& path) { return OwnCacheEntry(&db, db.GetCacheEntry(path.c_str())); }
    std::string Local(int64_t cacheid) { return cache->GetPathForCachedFile(cacheid).GetString(); }

    std::set<std::string> Files() {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        // The database lives in the same folder; its file and the two that SQLite keeps beside it
        // in WAL mode are not part of what the tests compare.
        names.erase("cache.db");
        names.erase("cache.db-wal");
        names.erase("cache.db-shm");
        return names;
    }

    HookedProvider provider;
    std::unique_ptr<FileCache> cache;
};

TEST_F(LegacyCacheImportTest, CurrentBodyBecomesACachedCopyUnderItsEntrysName) {
    // The marker: its presence makes a set-up look for old bodies, and it goes when the import is
    // through.
    Put("0.dir", "listing");
    // Decodes to "/a/b.txt": the number counts the path's parts, dots separate them, and "_-"
    // stands for a dot within a name.
    Put("2.a.b_-txt.file", "hello");
    OnBucket("/a/b.txt", "etag-1");

    RunImport();

    CacheEntryPtr row = Row("/a/b.txt");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->type, CacheEntryTypeFile);
    EXPECT_STREQ(row->etag, "etag-1");
    EXPECT_EQ(row->size, 5);
    // The import's check against the bucket counts as a fresh one, which is why the read below
    // needs no other.
    EXPECT_EQ(row->lastcheck, kNow);
    EXPECT_EQ(Read(Local(row->cacheid)), "hello");
    EXPECT_EQ(cache->GetCurrentCacheSize(), 5);
    // The layout is gone, the marker with it.
    EXPECT_EQ(Files(), (std::set<std::string>{"cf-" + std::to_string(row->cacheid) + ".tmp"}));

    // Read through the cache like any copy, without asking the bucket.
    const int checks = provider.checks;
    // The count was taken before this read, so a check made by the read itself would show.
    CacheFileHandle file = cache->GetReadHandle("/a/b.txt", true, nullptr);
    ASSERT_TRUE(file);
    file.Close();
    EXPECT_EQ(provider.checks, checks);

    // A second set-up finds no marker and starts nothing.
    RunImport();
    EXPECT_FALSE(cache->LegacyCacheFound());
    EXPECT_EQ(provider.checks, checks);
}

// An old body survives only if its name decodes to a path and the bucket confirms it as current.
// In each other case it is deleted, since a deleted copy can be fetched again while a stale one
// would be served.
TEST_F(LegacyCacheImportTest, BodiesThatAreNotCurrentOrDoNotDecodeAreDeleted) {
    Put("0.dir", "");
    Put("1.changed.file", "old", kBodyTime);
    // One step newer than the body, so the body is out of date.
    OnBucket("/changed", "e", kBodyTime + 1);
    // Nothing is registered on the bucket for this path.
    Put("1.gone.file", "x");
    Put("1.failing.file", "x");
    OnBucket("/failing", "e");
    Put("garbage.file", "x");
    Put("1.a_00b.file", "x");
    Put("1.d.dir.m_00v.file", "x");  // decodes: /d/dir/m\0v is no path

    provider.beforeCheck = [](const std::string& path) {
        // The body is deleted here as well: a check that fails proves nothing about it, and the
        // import goes on with the next one.
        if (path == "/failing")
            throw KDException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult",
                              static_cast<const KDException*>(nullptr), "scripted failure");
    };
    RunImport();

    EXPECT_TRUE(Files().empty());
    // Names that do not decode are never asked about (the failing check throws before it counts).
    EXPECT_EQ(provider.checks, 2);
    EXPECT_EQ(OwnCacheEntryList(&db, db.GetCacheEntriesByType(CacheEntryTypeFile)), nullptr);
}

TEST_F(LegacyCacheImportTest, LongNamesComeFromTheirNameFile) {
    // With the slash 1023 characters, the longest path still accepted; the next one has 1024 and
    // is refused.
    const std::string exact = "/" + std::string(1022, 'n');
    const std::string over = "/" + std::string(1023, 'o');
    Put("0.dir", "");
    Put("a.longfile", "long body");
    // The path is the first line; what follows the line break is ignored.
    Put("a.namefile", "/deep/long name.txt\nignored second line");
    OnBucket("/deep/long name.txt", "e-long");
    Put("b.longfile", "1023 characters");
    Put("b.namefile", exact);
    OnBucket(exact, "e-exact");
    Put("c.longfile", "1024 characters");
    Put("c.namefile", over + "\n");
    OnBucket(over, "e-over");
    Put("d.longfile", "no name file");
    Put("e.longfile", "relative name");
    // A path has to begin with a slash. The bucket knows this very name, so the refusal comes from
    // the import and not from a missing object.
    Put("e.namefile", "relative/name\n");
    OnBucket("relative/name", "e");

    RunImport();

    CacheEntryPtr a = Row("/deep/long name.txt");
    ASSERT_TRUE(a);
    EXPECT_EQ(Read(Local(a->cacheid)), "long body");
    CacheEntryPtr b = Row(exact);
    ASSERT_TRUE(b);
    EXPECT_EQ(Read(Local(b->cacheid)), "1023 characters");
    EXPECT_FALSE(Row(over));
    EXPECT_FALSE(Row("relative/name"));
    // The refused bodies, the name files and the marker are gone; what is left are the two adopted
    // copies.
    EXPECT_EQ(Files(), (std::set<std::string>{"cf-" + std::to_string(a->cacheid) + ".tmp",
                                              "cf-" + std::to_string(b->cacheid) + ".tmp"}));
}

// Bodies below "/.tmp" are data still waiting in the queue and may exist nowhere else, so they
// stay untouched, as do files that do not belong to the layout.
TEST_F(LegacyCacheImportTest, QueueDataIsLeftAndOnlyTheOldLayoutIsDeleted) {
    Put("0.dir", "");
    Put("1.d.dir", "listing");
    Put("x.longdir", "listing");
    // Names its body as queue data. The name file is deleted, while the body "q.longfile" stays.
    Put("q.namefile", "/.tmp/q\n");
    Put("q.longfile", "long queue data");
    Put("2._-tmp.5_-temp.file", "queued data");
    Put("2._-tmp.queuedoperations_-log.file", "5 1\n");
    // Lies below "/.tmp" too, but is not queue data and is deleted.
    Put("2._-tmp.archivecleanup_-log.file", "log");
    Put("notes.txt", "not the layout's");
    Put("1.f.file.m_00v.attr", "not the layout's either");
    // A copy of the current layout, with its row and its file, which the import must leave alone.
    const int64_t kept = db.AddFile("/kept", CacheEntryTypeFile, kNow, "e", 3);
    std::ofstream(folder + "cf-" + std::to_string(kept) + ".tmp") << "abc";

    RunImport();

    EXPECT_EQ(Files(),
              (std::set<std::string>{"q.longfile", "2._-tmp.5_-temp.file", "2._-tmp.queuedoperations_-log.file",
                                     "notes.txt", "1.f.file.m_00v.attr", "cf-" + std::to_string(kept) + ".tmp"}));
    // Queue data is recognised by its path, without a question to the bucket.
    EXPECT_EQ(provider.checks, 0);
    EXPECT_EQ(Read(folder + "2._-tmp.5_-temp.file"), "queued data");
}

// The imported body gets a row and a file of its own, and the earlier ones go, so a path does not
// end up with two copies.
TEST_F(LegacyCacheImportTest, AnEarlierCopyOfThePathIsReplaced) {
    const int64_t earlier = db.AddFile("/a", CacheEntryTypeFile, kNow - 10, "old", 7);
    std::ofstream(folder + "cf-" + std::to_string(earlier) + ".tmp") << "earlier";
    Put("0.dir", "");
    Put("1.a.file", "new");
    OnBucket("/a", "e-new");

    RunImport();

    CacheEntryPtr row = Row("/a");
    ASSERT_TRUE(row);
    EXPECT_NE(row->cacheid, earlier);
    EXPECT_EQ(Read(Local(row->cacheid)), "new");
    EXPECT_FALSE(Exists(Local(earlier)));
    // The 3 bytes of "new"; the 7 of the earlier copy have been taken off.
    EXPECT_EQ(cache->GetCurrentCacheSize(), 3);
}

TEST_F(LegacyCacheImportTest, LinksAndOtherSpecialFilesAreNeverFollowedOrTouched) {
    KDTestTempDir outside;
    std::ofstream(outside.File("secret")) << "outside";
    std::ofstream(outside.File("name")) << "/linked\n";
    Put("0.dir", "");
    ASSERT_EQ(::symlink(outside.File("secret").c_str(), (folder + "1.s.file").c_str()), 0);
    // The object exists, so the missing row for "/s" below is not due to an unknown path.
    OnBucket("/s", "e", 0);
    ASSERT_EQ(::symlink(outside.File("name").c_str(), (folder + "l.namefile").c_str()), 0);
    Put("l.longfile", "body");
    OnBucket("/linked", "e");
    // Opening a FIFO for reading blocks until a writer comes. An import that tried it would hang,
    // and RunImport would not return.
    ASSERT_EQ(::mkfifo((folder + "f.namefile").c_str(), 0600), 0);
    Put("f.longfile", "body");

    RunImport();

    EXPECT_EQ(Read(outside.File("secret")), "outside");
    EXPECT_EQ(Read(outside.File("name")), "/linked\n");
    // A body named through a link or a FIFO is not read and goes.
    EXPECT_FALSE(Row("/linked"));
    EXPECT_FALSE(Row("/s"));
    // The links and the FIFO stay where they are. The regular files "l.longfile" and "f.longfile"
    // are gone, as bodies without a usable name.
    EXPECT_EQ(Files(), (std::set<std::string>{"1.s.file", "l.namefile", "f.namefile"}));
}

TEST_F(LegacyCacheImportTest, AStoppedImportKeepsTheMarkerAndResumesAtTheNextSetUp) {
    Put("0.dir", "");
    Put("1.d.dir", "");
    for (const char* name : {"a", "b", "c"}) {
        Put(std::string("1.") + name + ".file", name);
        OnBucket(std::string("/") + name, std::string("e-") + name);
    }
    // The disk shuts down while the first body is being checked.
    bool stopped = false;
    provider.beforeCheck = [&](const std::string&) {
        // Called on the import's own thread, so it can only ask for the stop. The body being
        // checked is still adopted, then the loop ends.
        if (!stopped) cache->ShutdownAsyncThread();
        // The same hook is in place for the second RunImport, which must run through undisturbed.
        stopped = true;
    };

    RunImport();

    // The stop came before a second body was checked.
    EXPECT_EQ(provider.checks, 1);
    EXPECT_TRUE(Exists(folder + "0.dir"));
    EXPECT_TRUE(Exists(folder + "1.d.dir"));
    // Any of the three may come first, so the files are counted instead of named.
    const size_t left = Files().size();
    EXPECT_EQ(left, 2u + 2u + 1u);  // marker, listing, two bodies, one adopted copy

    // The marker is still there, so this set-up resumes with the two bodies left; the copy adopted
    // before stays valid.
    RunImport();

    for (const char* name : {"a", "b", "c"}) {
        CacheEntryPtr row = Row(std::string("/") + name);
        ASSERT_TRUE(row) << name;
        EXPECT_EQ(Read(Local(row->cacheid)), name);
    }
    // Three adopted copies; listing and marker went once no body was left.
    EXPECT_EQ(Files().size(), 3u);
    EXPECT_FALSE(Exists(folder + "0.dir"));
}

}  // namespace
