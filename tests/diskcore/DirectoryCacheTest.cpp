/*
 * Drives a directory cache through its public calls against a fake bucket, then reads the outcome
 * from the stored rows, the provider's counters, the recorded notices and the event hooks. The
 * fixture lays out a chain of the root, /a and /a/b, so that an edit at one level can be followed
 * into its parent. A flush pass writes first and then sleeps on the fake clock before it posts its
 * notice, so a test either runs the pass on another thread and moves the clock, or lets sleeps
 * advance the clock by themselves. The locking tests stop a provider call half-way and measure
 * what other threads can do meanwhile. Real-time limits appear only where a thread is expected to
 * block or to get through.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diskcore/DirectoryCache.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "foundation/KServiceHooks.h"
#include "foundation/KelvorHashFunctions.h"
#include "tests/diskcore/DiskCachesParts.h"
#include "tests/support/shared/CaughtException.h"

namespace {

using Item = FakeDirectoryProvider::Item;

// Works on its own copy. Used where the order in which directories were flushed is not part of
// what a test checks.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Consumes the list: the paths are copied out before the list is deleted, so the caller must not
// touch the pointer afterwards, and it must not be null. Tests that drop the result call this just
// to load a listing into the cache and free what came back.
std::vector<std::string> Names(DirectoryList* list) {
    std::vector<std::string> out;
    for (DirectoryEntry* e : list->Walk()) out.emplace_back(e->path);
    DeleteDirectoryList(list);
    return out;
}

// Records the directories-flushed notices.
class FlushObserver : public IObserver<KelvorStringArray, int> {
public:
    void OnEvent(int, KelvorStringArray* event) override {
        // The receiver owns the event, so it is freed on every way out. Its strings are copied
        // first because they go with it.
        std::unique_ptr<KelvorStringArray> owned(event);
        std::vector<std::string> paths;
        for (int i = 0; i < owned->Count(); ++i) paths.emplace_back(owned->GetAt(i)->GetString());
        // The notice arrives on the thread that runs the flush pass while the test thread may be
        // reading, so both sides take the lock.
        std::lock_guard<std::mutex> lock(m_);
        notices_.push_back(paths);
    }
    // Returns a copy made under the lock, so a test can inspect it while further notices come in.
    std::vector<std::vector<std::string>> Notices() {
        std::lock_guard<std::mutex> lock(m_);
        return notices_;
    }

private:
    std::mutex m_;
    std::vector<std::vector<std::string>> notices_;
};

// Records exception reports and their withdrawals.
class ReportHooks : public KEventHooks {
public:
    void OnDebugPrint(const char*) override {}
    // The activity ID alone is kept. Tests compare it with the cache's own to see that a failure
    // was reported, and later withdrawn, under the same ID.
    void OnException(ExceptionType, const KDException& e, const char*) override { reported.push_back(e.activityID); }
    void OnClearException(int activityId) override { cleared.push_back(activityId); }
    std::vector<int> reported, cleared;
};

// One disk's caches on a fake clock whose sleeps wait for the test.
class DirectoryCacheTest : public ::testing::Test, protected DiskCachesParts {
protected:
    DirectoryCacheTest() : DiskCachesParts(std::make_shared<KDFakeClock>()) {}

    // Leaves the cache unstarted, so that a test can set the online state or choose intervals
    // before its thread runs. The previous hooks are kept for TearDown to put back.
    void SetUp() override {
        Open(120, 0);
        provider.SetDirectory("", "root", {{"a", true}});
        provider.SetDirectory("/a", "a1", {{"b", true}, {"f", false, 3}});
        provider.SetDirectory("/a/b", "b1", {{"x", false, 1}});
        hooks = std::make_shared<ReportHooks>();
        previousHooks = SetEventHooks(hooks);
    }
    void TearDown() override {
        SetEventHooks(previousHooks);
        // The final pass of a shutdown may sleep before posting its notice. With sleeps still
        // waiting for the test, nobody would be left to move the clock and Shutdown would hang.
        clock->SetSleepMode(KDFakeClock::SleepMode::Advance);
        // Also reached by tests that never called Start and by one that has already shut this
        // cache down.
        cache.Shutdown();
    }

    // Swaps the scripted answer and then asks for the state at once, so that the check has met the
    // new answer before the test goes on.
    void SetOnline(bool online) {
        script->SetFallback([online](const HostCall&) {
            return online ? HostReply::Answer(200, "OK\n") : HostReply::Answer(503, "down");
        });
        onlineCheck.IsOnlineNow();
    }

    // Intervals are in seconds. The default flush interval is far longer than the time these tests
    // let pass, so the background thread starts no pass of its own and a test sees just the
    // flushes it asks for.
    void Start(int checkInterval = 120, int flushInterval = 100000) {
        cache.Init(&provider, &db, checkInterval, flushInterval);
    }

    // Reads the entry straight from the database, so that looking causes no listing or tag check.
    // The directory must have a row; -1 means that the row has no such entry.
    int64_t ModTimeIn(const char* dirPath, const char* name) {
        std::unique_ptr<DirectoryEntry> e(db.GetDatabaseDirectoryEntry(Row(dirPath)->cacheid, name, dirPath));
        return e ? e->modifiedTime : -1;
    }

    DirectoryCache& cache = dirs;
    std::shared_ptr<ReportHooks> hooks;
    std::shared_ptr<KEventHooks> previousHooks;
};

TEST_F(DirectoryCacheTest, IntervalsBelowFiveAreRaisedAndMinusOneTurnsOff) {
    // Each pair is the value given and the value read back, applied to both intervals alike. 4
    // becomes 5 and 5 stays; -2 also becomes 5, which shows that exactly -1 means off, not any
    // negative number.
    const int cases[][2] = {{3, 5}, {4, 5}, {0, 5}, {-2, 5}, {5, 5}, {120, 120}, {-1, -1}};
    for (const auto& c : cases) {
        cache.SetCacheCheckInterval(c[0], c[0]);
        EXPECT_EQ(cache.GetCheckInterval(), c[1]) << c[0];
        EXPECT_EQ(cache.GetFlushInterval(), c[1]) << c[0];
    }
}

TEST_F(DirectoryCacheTest, AMissingDirectoryIsNullAndStoresNothing) {
    Start();
    EXPECT_EQ(cache.GetCachedDirectoryListing("/nope"), nullptr);
    // A row left behind here would let a later look-up find a listing for a directory the bucket
    // does not have.
    EXPECT_EQ(Row("/nope"), nullptr);
    EXPECT_EQ(cache.GetCachedDirectoryEntry("/nope", "x"), nullptr);
}

TEST_F(DirectoryCacheTest, AListingWithinTheIntervalNeverAsksTheBucket) {
    Start();
    EXPECT_EQ(Names(cache.GetCachedDirectoryListing("/a")), (std::vector<std::string>{"/a/b", "/a/f"}));
    EXPECT_EQ(provider.listings, 1);
    // 119 s is one second short of the 120 s interval.
    clock->AdvanceMs(119000);
    EXPECT_EQ(Names(cache.GetCachedDirectoryListing("/a")), (std::vector<std::string>{"/a/b", "/a/f"}));
    // A single entry is answered from the same stored listing, so the counters below stay where
    // the first listing put them.
    std::unique_ptr<DirectoryEntry> f(cache.GetCachedDirectoryEntry("/a", "f"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 3);
    EXPECT_EQ(provider.listings, 1);
    EXPECT_EQ(provider.checks, 0);
}

TEST_F(DirectoryCacheTest, AnExpiredListingIsKeptWhileItsTagMatchesAndFetchedAnewOnceItChanged) {
    Start();
    Names(cache.GetCachedDirectoryListing("/a"));
    // 121 s is past the 120 s interval, so the next use has to ask. The tag is still a1, which
    // costs one check and no listing.
    clock->AdvanceMs(121000);
    Names(cache.GetCachedDirectoryListing("/a"));
    EXPECT_EQ(provider.checks, 1);
    EXPECT_EQ(provider.listings, 1);
    // The successful check restarts the interval; without this every later use would ask again.
    EXPECT_EQ(Row("/a")->lastcheck, clock->WallTime());

    clock->AdvanceMs(121000);
    // The bucket's tag is now a2 while the row holds a1, so this expiry ends in a second listing.
    provider.SetDirectory("/a", "a2", {{"g", false}});
    EXPECT_EQ(Names(cache.GetCachedDirectoryListing("/a")), (std::vector<std::string>{"/a/g"}));
    EXPECT_EQ(provider.listings, 2);
    EXPECT_EQ(std::string(Row("/a")->etag.GetString()), "a2");
}

TEST_F(DirectoryCacheTest, CheckIntervalMinusOneServesOldListingsWithoutAsking) {
    Start(-1, -1);
    Names(cache.GetCachedDirectoryListing("/a"));
    // A thousand days. The product is 86,400,000,000 ms, more than a 32-bit int holds, hence the
    // int64_t at its head.
    clock->AdvanceMs(int64_t{1000} * 86400 * 1000);
    Names(cache.GetCachedDirectoryListing("/a"));
    EXPECT_EQ(provider.checks, 0);
}

TEST_F(DirectoryCacheTest, AFailingCheckPassesOnAndLeavesTheRow) {
    Start();
    Names(cache.GetCachedDirectoryListing("/a"));
    clock->AdvanceMs(121000);
    // Taken after the clock has moved and before the failing call. If the failure renewed it, the
    // row would pass as checked for another interval although the bucket never answered.
    const int64_t lastcheck = Row("/a")->lastcheck;
    provider.FailChecks(xConnectFailed);
    EXPECT_EQ(ThrownBy([&] { cache.GetCachedDirectoryListing("/a"); }).code, xConnectFailed);
    ASSERT_NE(Row("/a"), nullptr);
    EXPECT_EQ(Row("/a")->lastcheck, lastcheck);
}

// The directory's lock is recursive: the bucket may call back for the same
// directory on the same thread.
TEST_F(DirectoryCacheTest, TheProviderMayCallBackForTheSameDirectory) {
    Start();
    int callbacks = 0;
    // The callback runs while the listing of the same path is being fetched under that directory's
    // lock. With a lock that was not recursive, the delete would wait for its own thread.
    provider.OnListing([&](const char* path) {
        ++callbacks;
        cache.DeleteCachedDirectory(path);
    });
    EXPECT_EQ(Names(cache.GetCachedDirectoryListing("/a")), (std::vector<std::string>{"/a/b", "/a/f"}));
    EXPECT_EQ(callbacks, 1);
    // The callback's delete came before the fetched listing was stored, so the row is there in the
    // end.
    EXPECT_NE(Row("/a"), nullptr);
}

TEST_F(DirectoryCacheTest, AListingHandedOverDirtyIsStoredDirty) {
    Start();
    // The flag on the list handed over has to reach the row, since flush passes pick directories
    // by the row's dirty flag.
    provider.SetListingDirty(true);
    Names(cache.GetCachedDirectoryListing("/a"));
    EXPECT_TRUE(Row("/a")->dirty);
}

TEST_F(DirectoryCacheTest, ModifyingAnEntryDirtiesTheDirectoryAndItsParent) {
    Start();
    Names(cache.GetCachedDirectoryListing("/a"));
    // Moves the clock away from the time /a was listed, so that a renewed time can be told from
    // the old one.
    clock->AdvanceMs(50000);
    DirectoryEntry added("/a/b/new", false, 7, 1234, 4096);
    // Just /a has been listed so far. The edit therefore has to bring in /a/b itself, which is why
    // x from the bucket appears next to the new entry below.
    cache.AddUpdateCachedDirectoryEntry("/a/b", &added);
    EXPECT_TRUE(Row("/a/b")->dirty);
    EXPECT_TRUE(Row("/a")->dirty);
    // The parent's entry for b takes the current time. That changes /a's own listing, so /a has to
    // be flushed as well.
    EXPECT_EQ(ModTimeIn("/a", "b"), clock->WallTime());
    EXPECT_EQ(Names(cache.GetCachedDirectoryListing("/a/b")), (std::vector<std::string>{"/a/b/new", "/a/b/x"}));

    cache.DeleteCachedDirectoryEntry("/a/b", "x");
    EXPECT_EQ(Names(cache.GetCachedDirectoryListing("/a/b")), (std::vector<std::string>{"/a/b/new"}));
}

TEST_F(DirectoryCacheTest, ModifyingAMissingDirectoryChangesNothing) {
    Start();
    DirectoryEntry added("/nope/x", false, 1, 1, 0);
    cache.AddUpdateCachedDirectoryEntry("/nope", &added);
    EXPECT_EQ(Row("/nope"), nullptr);
    // The empty path is the root, the parent of /nope. The edit stops before it gets that far, so
    // the root is not even loaded.
    EXPECT_EQ(Row(""), nullptr);
}

TEST_F(DirectoryCacheTest, ATopLevelDirectoryDirtiesTheRoot) {
    Start();
    DirectoryEntry added("/a/n", false, 1, 1, 0);
    cache.AddUpdateCachedDirectoryEntry("/a", &added);
    // The parent of /a is the root, whose path is the empty string and not "/".
    EXPECT_TRUE(Row("")->dirty);
    EXPECT_EQ(ModTimeIn("", "a"), clock->WallTime());
}

TEST_F(DirectoryCacheTest, NewDeletedAndRetaggedDirectories) {
    Start();
    cache.AddNewDirectory("/new", "n1");
    ASSERT_NE(Row("/new"), nullptr);
    EXPECT_FALSE(Row("/new")->dirty);
    // The new directory is stored as an empty, clean listing, so its first use is answered without
    // asking the bucket to list it.
    EXPECT_EQ(Names(cache.GetCachedDirectoryListing("/new")), std::vector<std::string>{});
    EXPECT_EQ(provider.listings, 0);

    clock->AdvanceMs(10000);
    cache.UpdateCachedDirectoryEtag("/new", "n2");
    EXPECT_EQ(std::string(Row("/new")->etag.GetString()), "n2");
    // Setting a tag counts as a check: the time moves on by the 10 s along with the tag.
    EXPECT_EQ(Row("/new")->lastcheck, clock->WallTime());

    cache.DeleteCachedDirectory("/new");
    EXPECT_EQ(Row("/new"), nullptr);
}

TEST_F(DirectoryCacheTest, WildcardCharactersInNamesAreLiteral) {
    Start();
    for (const char* special : {"*", "?", "["}) {
        const std::string d = std::string("/a") + special;
        for (const std::string& p : {d, d + "/x", std::string("/ab/x"), std::string("/a/x")})
            cache.AddNewDirectory(p.c_str(), "t");
        cache.DeleteCachedDirectoryAndSubdirectories(d.c_str());
        EXPECT_EQ(Row(d.c_str()), nullptr) << special;
        EXPECT_EQ(Row((d + "/x").c_str()), nullptr) << special;
        EXPECT_NE(Row("/ab/x"), nullptr) << special;
        EXPECT_NE(Row("/a/x"), nullptr) << special;

        // This time just a child has a row and /a* itself has none. The rename must still move the
        // child to /z/y, and must leave /a1/y, which "/a?/y" would match.
        cache.AddNewDirectory((d + "/y").c_str(), "t");
        cache.AddNewDirectory("/a1/y", "t");
        cache.RenamePath(d.c_str(), "/z", "z");
        EXPECT_NE(Row("/z/y"), nullptr) << special;
        EXPECT_NE(Row("/a1/y"), nullptr) << special;
        // Clears the target, so that the next character's /z/y can come from its own rename alone.
        cache.DeleteCachedDirectoryAndSubdirectories("/z");
    }
}

TEST_F(DirectoryCacheTest, RenameMovesTheListingAndEverythingBelowIt) {
    Start();
    Names(cache.GetCachedDirectoryListing("/a"));
    Names(cache.GetCachedDirectoryListing("/a/b"));
    // Two cached files take part: 4 bytes as /a/f, which should move with its directory, and 3
    // bytes as /c, which stands where the directory goes.
    CacheFileHandle file = files.GetWriteHandle();
    const int64_t id = file.CacheId();
    fputs("data", file.File());
    file.Keep("/a/f", "ft");
    // A cached file where the directory goes is displaced with its local file.
    file = files.GetWriteHandle();
    const int64_t inTheWay = file.CacheId();
    fputs("old", file.File());
    file.Keep("/c", "ct");
    clock->AdvanceMs(30000);

    cache.RenamePath("/a", "/c", "moved");
    EXPECT_EQ(Row("/a"), nullptr);
    ASSERT_NE(Row("/c"), nullptr);
    EXPECT_EQ(Row("/c")->type, CacheEntryTypeDirectory);
    EXPECT_EQ(std::string(Row("/c")->etag.GetString()), "moved");
    EXPECT_EQ(Row("/c")->lastcheck, clock->WallTime());
    EXPECT_NE(Row("/c/b"), nullptr);
    // The file keeps its cache ID through the rename. Local files are found by that ID, so the
    // cached copy stays usable under its new path.
    EXPECT_EQ(Row("/c/f")->cacheid, id);
    EXPECT_FALSE(std::filesystem::exists(files.GetPathForCachedFile(inTheWay).GetString()));
    // 4 + 3 = 7 bytes were cached before the rename. The displaced 3 are taken off the total and
    // the 4 of "data" remain.
    EXPECT_EQ(files.GetCurrentCacheSize(), 4);

    // A new directory where a file was cached takes the copy's place, file and all.
    cache.AddNewDirectory("/c/f", "d");
    EXPECT_EQ(Row("/c/f")->type, CacheEntryTypeDirectory);
    EXPECT_FALSE(std::filesystem::exists(files.GetPathForCachedFile(id).GetString()));
    EXPECT_EQ(files.GetCurrentCacheSize(), 0);
}

TEST_F(DirectoryCacheTest, ALongNameFailsTheStoredListingWithCode13) {
    Start();
    const std::string fits(1023 - 3, 'n');  // "/a/" + name: 1023 characters
    const std::string tooLong(1024 - 3, 'n');
    provider.SetDirectory("/a", "a1", {{fits, false}});
    Names(cache.GetCachedDirectoryListing("/a"));
    // The second call reads the listing back from the database, where a path of 1023 characters
    // still fits.
    EXPECT_EQ(Names(cache.GetCachedDirectoryListing("/a")), std::vector<std::string>{"/a/" + fits});

    DirectoryEntry entry(("/a/" + tooLong).c_str(), false, 1, 1, 0);
    // One character more, 1024 in all, is accepted by the edit. The exception comes when the
    // stored listing is next read.
    cache.AddUpdateCachedDirectoryEntry("/a", &entry);
    EXPECT_EQ(ThrownBy([&] { cache.GetCachedDirectoryListing("/a"); }).code, xInvalidFilename);
}

TEST_F(DirectoryCacheTest, AFlushPassWritesDirtyDirectoriesThenPostsAfterFiveSeconds) {
    Start();
    FlushObserver observer;
    cache.GetDirectoriesFlushedNotifier().AddObserver(&observer, 0);
    DirectoryEntry added("/a/b/n", false, 1, 1, 0);
    // Dirties /a/b and, through the renewed time of b, also /a. The root is untouched, hence two
    // paths and not three.
    cache.AddUpdateCachedDirectoryEntry("/a/b", &added);

    auto pass = std::async(std::launch::async, [&] { cache.FlushDirtyDirectories(); });
    ASSERT_TRUE(clock->WaitForSleepers(2));  // the pass's wait and the thread's poll
    // Both writes are done once the pass is asleep, while the notice is still outstanding.
    EXPECT_EQ(Sorted(provider.Flushed()), (std::vector<std::string>{"/a", "/a/b"}));
    EXPECT_TRUE(observer.Notices().empty());
    clock->AdvanceMs(5000);
    pass.get();

    const auto notices = observer.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(Sorted(notices[0]), (std::vector<std::string>{"/a", "/a/b"}));
    EXPECT_FALSE(Row("/a")->dirty);
    EXPECT_FALSE(Row("/a/b")->dirty);
    // rfind with position 0 tests for a prefix. The row must take over the tag its own flush
    // produced, or the next check would take that write for someone else's change.
    EXPECT_EQ(std::string(Row("/a/b")->etag.GetString()).rfind("flushed-", 0), 0u);
    // A pass without failures withdraws any earlier report under the cache's activity ID.
    EXPECT_EQ(hooks->cleared, std::vector<int>{cache.GetActivityId()});
    // The observer is a local of this test and the cache outlives it, so it has to be taken off
    // before it goes out of scope.
    cache.GetDirectoriesFlushedNotifier().RemoveObserver(&observer);
}

TEST_F(DirectoryCacheTest, AnOfflinePassStopsAndStillPostsAfterFiveSeconds) {
    Start();
    SetOnline(false);
    FlushObserver observer;
    cache.GetDirectoriesFlushedNotifier().AddObserver(&observer, 0);
    for (const char* d : {"/d1", "/d2", "/d3"}) {
        provider.SetDirectory(d, "t");
        cache.AddNewDirectory(d, "t");
        DirectoryEntry added((std::string(d) + "/x").c_str(), false, 1, 1, 0);
        cache.AddUpdateCachedDirectoryEntry(d, &added);
    }
    // The root gets dirty too; only its failures matter here.
    provider.FailFlushes([](const std::string& path) -> std::optional<KDExceptionCode> {
        if (path == "/d2") return xConnectFailed;
        return std::nullopt;
    });

    auto pass = std::async(std::launch::async, [&] { cache.FlushDirtyDirectories(); });
    ASSERT_TRUE(clock->WaitForSleepers(2));
    EXPECT_TRUE(observer.Notices().empty());
    clock->AdvanceMs(5000);
    pass.get();

    const auto notices = observer.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(std::find(notices[0].begin(), notices[0].end(), "/d2"), notices[0].end());
    // /d3 is not set up to fail. Its absence shows that the pass ended at /d2 and did not merely
    // skip it.
    EXPECT_EQ(std::find(notices[0].begin(), notices[0].end(), "/d3"), notices[0].end());
    ASSERT_NE(Row("/d2"), nullptr);
    ASSERT_NE(Row("/d3"), nullptr);
    EXPECT_TRUE(Row("/d2")->dirty);
    EXPECT_TRUE(Row("/d3")->dirty);
    EXPECT_TRUE(hooks->cleared.empty());
    // One report for the whole pass, and above no withdrawal, since the pass did not get through.
    EXPECT_EQ(hooks->reported, std::vector<int>{cache.GetActivityId()});
    cache.GetDirectoriesFlushedNotifier().RemoveObserver(&observer);
}

// Someone else rewrote the directory meanwhile: the cached listing goes, the
// directory is still written, and its next use lists it anew.
TEST_F(DirectoryCacheTest, AFlushOfADirectoryChangedElsewhereDropsTheCachedListing) {
    Start();
    DirectoryEntry added("/a/new", false, 1, 1, 0);
    cache.AddUpdateCachedDirectoryEntry("/a", &added);
    // The row still holds a1 from before the edit, so the flush finds a tag it does not know.
    provider.SetDirectory("/a", "elsewhere", {{"other", false}});
    // The pass's own sleep now moves the clock, which lets the call below run on this thread
    // without blocking.
    clock->SetSleepMode(KDFakeClock::SleepMode::Advance);
    cache.FlushDirtyDirectories();
    // The root is written too, because the edit renewed a's time in it.
    EXPECT_EQ(Sorted(provider.Flushed()), (std::vector<std::string>{"", "/a"}));
    EXPECT_EQ(Row("/a"), nullptr);
    EXPECT_EQ(Names(cache.GetCachedDirectoryListing("/a")), std::vector<std::string>{"/a/other"});
}

// Expiry re-checks listings by tag, it never re-lists. A change made behind
// the cache while the cache's own change waits for its flush shows only when
// it moved the tag away from the one the row holds (taken before the cache's
// change). A tag computed from the names alone can come back to that value
// when the change behind the cache undoes the cache's own: then the flush
// takes the row for current and expiry keeps it. Clearing always re-lists.
TEST_F(DirectoryCacheTest, AnEntryPutBackBehindTheCacheShowsAfterExpiryOnlyWhenTheTagMoved) {
    struct Case {
        const char* tagBehind;  // the directory's tag once the entry is back
        bool seenAfterExpiry;
    };
    // With "a-changed" the row's a1 no longer matches, so the flush drops the row and the look-up
    // lists /a anew, f included. With "a1" both sides agree, so the row without f stays and f
    // remains hidden.
    const Case cases[] = {{"a-changed", true}, {"a1", false}};
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tagBehind);
        provider.SetDirectory("/a", "a1", {{"b", true}, {"f", false, 3}});
        // Drops the previous round's row, so that the next line takes the listing and its tag a1
        // from the bucket again.
        cache.DeleteCachedDirectory("/a");
        Names(cache.GetCachedDirectoryListing("/a"));
        // The cache's own delete: the row stays dirty with the tag it had.
        cache.DeleteCachedDirectoryEntry("/a", "f");
        provider.SetDirectory("/a", "a-without-f", {{"b", true}});
        // Put back behind the cache before the flush.
        provider.SetDirectory("/a", c.tagBehind, {{"b", true}, {"f", false, 3}});

        auto pass = std::async(std::launch::async, [&] { cache.FlushDirtyDirectories(); });
        ASSERT_TRUE(clock->WaitForSleepers(2));  // the pass's wait and the thread's poll
        clock->AdvanceMs(5000);
        pass.get();
        cache.ExpireDirectoryCache();
        std::unique_ptr<DirectoryEntry> f(cache.GetCachedDirectoryEntry("/a", "f"));
        EXPECT_EQ(f != nullptr, c.seenAfterExpiry);

        cache.ClearDirectoryCache();
        f.reset(cache.GetCachedDirectoryEntry("/a", "f"));
        EXPECT_NE(f, nullptr);
    }
}

TEST_F(DirectoryCacheTest, AFailureWhileOnlineGoesOnWithTheNextDirectory) {
    Start();
    SetOnline(true);
    for (const char* d : {"/d1", "/d2"}) {
        provider.SetDirectory(d, "t");
        cache.AddNewDirectory(d, "t");
        // The directory has no entry x. Deleting it still marks the row dirty, which makes this a
        // short way to get something to flush.
        cache.DeleteCachedDirectoryEntry(d, "x");
    }
    provider.FailFlushes([](const std::string& path) -> std::optional<KDExceptionCode> {
        if (path == "/d1") return xConnectFailed;
        return std::nullopt;
    });
    clock->SetSleepMode(KDFakeClock::SleepMode::Advance);
    cache.FlushDirtyDirectories();
    ASSERT_NE(Row("/d1"), nullptr);
    EXPECT_TRUE(Row("/d1")->dirty);
    // While online, a failure is taken as that directory's own problem: /d1 keeps its flag for a
    // later pass and /d2 is still written.
    EXPECT_FALSE(Row("/d2")->dirty);
}

// A flush pass on its own thread, with the held call of the provider released
// on every way out, so a failing test never leaves the pass waiting.
class HeldFlushPass {
public:
    HeldFlushPass(DirectoryCache& cache, FakeDirectoryProvider& provider, KDFakeClock& clock)
        : provider_(provider),
          clock_(clock),
          pass_(std::async(std::launch::async, [&cache] { cache.FlushDirtyDirectories(); })) {}
    ~HeldFlushPass() {
        // The release has to come before the members go: the destructor of a future from
        // std::async waits for its task, and a pass stuck in the held call would never end.
        provider_.ReleaseHeld();
        // get() in Finish leaves the future invalid, so a pass already finished is not waited for
        // twice.
        if (pass_.valid()) Finish();
    }
    // Releases the held call and lets the pass post its notice.
    void Finish() {
        provider_.ReleaseHeld();
        // When the sleepers do not show up, the future stays valid and the destructor makes
        // another attempt.
        if (!clock_.WaitForSleepers(2)) return;  // the pass's wait and the thread's poll
        clock_.AdvanceMs(DirectoryCache::NoticeDelayMs);
        pass_.get();
    }

private:
    FakeDirectoryProvider& provider_;
    KDFakeClock& clock_;
    std::future<void> pass_;
};

// Real time a look-up may take while the flush waits for the network; a
// look-up that waits for the flush instead never finishes while it is held.
constexpr auto LookUpDeadline = std::chrono::seconds(5);

TEST_F(DirectoryCacheTest, LookUpsAndEditsOfADirectoryDoNotWaitForItsFlushOnTheNetwork) {
    using Call = FakeDirectoryProvider::Call;
    struct Case {
        const char* name;
        Call held;
        std::function<void()> touch;  // takes /a/b's directory lock
    };
    DirectoryEntry added("/a/b/new", false, 1, 1, 0);
    // The Check case holds the tag comparison that comes before the write, the Flush cases the
    // write itself. Neither may happen under the lock that look-ups and edits need.
    const Case cases[] = {
        {"listing", Call::Flush, [&] { DeleteDirectoryList(cache.GetCachedDirectoryListing("/a/b")); }},
        {"entry", Call::Flush, [&] { delete cache.GetCachedDirectoryEntry("/a/b", "x"); }},
        {"edit", Call::Flush, [&] { cache.AddUpdateCachedDirectoryEntry("/a/b", &added); }},
        {"edit during the check", Call::Check, [&] { cache.AddUpdateCachedDirectoryEntry("/a/b", &added); }},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryEntry dirtying("/a/b/d", false, 1, 1, 0);
        // Needed in every round, because the previous round's pass may have left /a/b clean and
        // then there would be no call to hold.
        cache.AddUpdateCachedDirectoryEntry("/a/b", &dirtying);
        provider.HoldNext(c.held, "/a/b");
        HeldFlushPass pass(cache, provider, *clock);
        ASSERT_TRUE(provider.WaitUntilHeld());
        // Runs on its own thread, so that a touch which does block can be timed instead of
        // stopping the test.
        auto touched = std::async(std::launch::async, c.touch);
        EXPECT_EQ(touched.wait_for(LookUpDeadline), std::future_status::ready);
        // Comes before touched.get(): had the touch been waiting for the flush, this is what lets
        // it go on and the test end.
        pass.Finish();
        touched.get();
    }
}

// What a flush finds after its write: the cache's own changes made while it
// was on the network keep the directory dirty for the next pass, which writes
// it again; without them the pass marks it clean.
TEST_F(DirectoryCacheTest, AChangeMadeWhileTheFlushIsOnTheNetworkIsFlushedByTheNextPass) {
    using Call = FakeDirectoryProvider::Call;
    struct Case {
        const char* name;
        Call held;
        const char* heldPath;
        bool changedElsewhere;  // the bucket has another tag for /a/b
        bool editMeanwhile;     // an entry of /a/b is added while the call is held
        bool dirtyAfterPass;
        bool keptAfterNextPass;
    };
    // In the last case the first pass writes /a/b and keeps it dirty because of the edit. The
    // second writes it again and then drops the row, so two writes and no row are expected.
    const Case cases[] = {
        {"nothing meanwhile", Call::Flush, "/a/b", false, false, false, true},
        {"edited meanwhile", Call::Flush, "/a/b", false, true, true, true},
        // The edit renews /a/b's time in /a without taking /a's lock.
        {"child edited meanwhile", Call::Flush, "/a", false, true, true, true},
        {"edited during the check", Call::Check, "/a/b", false, true, true, true},
        // Dropped only once a pass has written it after the change.
        {"changed elsewhere, edited during the check", Call::Check, "/a/b", true, true, true, false},
    };
    Start();
    auto flushesOf = [&](const char* path) {
        const auto flushed = provider.Flushed();
        return std::count(flushed.begin(), flushed.end(), path);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from the bucket's listings, without rows or flags left by the case
        // before.
        cache.ClearDirectoryCache();
        provider.SetDirectory("/a/b", "b1", {{"x", false, 1}});
        DirectoryEntry dirtying("/a/b/d", false, 1, 1, 0);
        cache.AddUpdateCachedDirectoryEntry("/a/b", &dirtying);
        // Comes after the edit, so the row holds the tag b1 while the bucket already has another.
        if (c.changedElsewhere) provider.SetDirectory("/a/b", "elsewhere", {{"x", false, 1}});
        // The provider's record of flushes grows over all cases, so counts are compared with this
        // starting value.
        const auto before = flushesOf(c.heldPath);

        provider.HoldNext(c.held, c.heldPath);
        {
            HeldFlushPass pass(cache, provider, *clock);
            ASSERT_TRUE(provider.WaitUntilHeld());
            DirectoryEntry added("/a/b/new", false, 1, 1, 0);
            if (c.editMeanwhile) cache.AddUpdateCachedDirectoryEntry("/a/b", &added);
            pass.Finish();
        }
        // An edit in the meantime does not make the same pass write again; that is left to the
        // next one.
        EXPECT_EQ(flushesOf(c.heldPath), before + 1);
        ASSERT_NE(Row(c.heldPath), nullptr);
        EXPECT_EQ(Row(c.heldPath)->dirty, c.dirtyAfterPass);
        if (c.editMeanwhile && !c.changedElsewhere) {
            // The entry added during the flush must survive the pass's own update of the row.
            std::unique_ptr<DirectoryEntry> kept(cache.GetCachedDirectoryEntry("/a/b", "new"));
            EXPECT_NE(kept, nullptr);
        }

        // Another dirty directory, so that the next pass always waits to post its notice.
        cache.AddNewDirectory("/other", "t");
        cache.DeleteCachedDirectoryEntry("/other", "x");
        // Finish joins the pass before the temporary is destroyed, so the pass is over by the next
        // line.
        HeldFlushPass(cache, provider, *clock).Finish();
        // A row left dirty brings a second write, before + 2. A clean one must not be written
        // again, so the count stays at before + 1.
        EXPECT_EQ(flushesOf(c.heldPath), before + (c.dirtyAfterPass ? 2 : 1));
        EXPECT_EQ(Row(c.heldPath) != nullptr, c.keptAfterNextPass);
        if (c.keptAfterNextPass) {
            EXPECT_FALSE(Row(c.heldPath)->dirty);
        }
    }
}

// Holds a directory through LockDirectory on a thread of its own (its locks
// belong to the thread that took them) until Drop.
class DirectoryHolder {
public:
    // The thread is the last member and so starts after the promises and futures its body uses are
    // built. The path is captured by value because the parameter ends with the constructor.
    DirectoryHolder(DirectoryCache& cache, std::string path)
        : acquired_(acquiredSignal_.get_future()), thread_([this, &cache, path] {
              // The hold lasts until the lambda ends, so it is given back on the same thread that
              // took it.
              const auto hold = cache.LockDirectory(path.c_str());
              acquiredSignal_.set_value();
              dropped_.wait();
          }) {}
    ~DirectoryHolder() {
        // Without the drop, join would wait for a thread that is itself waiting for the signal.
        Drop();
        thread_.join();
    }
    bool AcquiredWithin(std::chrono::milliseconds ms) { return acquired_.wait_for(ms) == std::future_status::ready; }
    void Drop() {
        // Setting a promise twice throws, and the destructor calls this again after a test has
        // already dropped.
        if (dropGiven_) return;
        dropGiven_ = true;
        dropSignal_.set_value();
    }

private:
    std::promise<void> acquiredSignal_;
    std::promise<void> dropSignal_;
    std::future<void> acquired_;
    std::shared_future<void> dropped_ = dropSignal_.get_future().share();
    bool dropGiven_ = false;
    std::thread thread_;
};

// A format rewriting a directory's pointer holds LockDirectory: the hold waits
// for a flush of the directory under way, and the next flush waits for the hold.
TEST_F(DirectoryCacheTest, LockDirectoryKeepsTheDirectorysFlushOut) {
    Start();
    DirectoryEntry dirtying("/a/b/d", false, 1, 1, 0);
    cache.AddUpdateCachedDirectoryEntry("/a/b", &dirtying);
    provider.HoldNext(FakeDirectoryProvider::Call::Flush, "/a/b");
    {
        // Declared before the pass so that it is destroyed after it. On an early exit the flush is
        // then released first, and the holder's thread can get its lock and be joined.
        std::optional<DirectoryHolder> holder;
        HeldFlushPass pass(cache, provider, *clock);
        ASSERT_TRUE(provider.WaitUntilHeld());
        holder.emplace(cache, "/a/b");
        // 200 ms of real time in which the hold must not be granted, since the flush of /a/b is
        // still on the network.
        EXPECT_FALSE(holder->AcquiredWithin(std::chrono::milliseconds(200)));
        pass.Finish();
        EXPECT_TRUE(holder->AcquiredWithin(std::chrono::seconds(30)));
        // The hold was granted after the flush had finished its update, so the holder finds the
        // row clean.
        EXPECT_FALSE(Row("/a/b")->dirty);
    }

    cache.AddUpdateCachedDirectoryEntry("/a/b", &dirtying);
    const int attempts = provider.flushAttempts;
    DirectoryHolder holder(cache, "/a/b");
    ASSERT_TRUE(holder.AcquiredWithin(std::chrono::seconds(30)));
    auto next = std::async(std::launch::async, [&] { cache.FlushDirtyDirectories(); });
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // The pass is stopped by the hold before it makes any write attempt, not between a write and
    // the update of the row.
    EXPECT_EQ(provider.flushAttempts, attempts);
    holder.Drop();
    ASSERT_TRUE(clock->WaitForSleepers(2));  // the pass's wait and the thread's poll
    clock->AdvanceMs(DirectoryCache::NoticeDelayMs);
    next.get();
    EXPECT_FALSE(Row("/a/b")->dirty);
}

TEST_F(DirectoryCacheTest, TheThreadFlushesOnlyWhileOnlineAndAfterTheInterval) {
    SetOnline(false);
    Start(120, 3);  // raised to 5
    provider.SetDirectory("/d", "t");
    cache.AddNewDirectory("/d", "t");
    cache.DeleteCachedDirectoryEntry("/d", "x");

    // 20 s is four times the raised interval, so it is the offline state and not the time that
    // keeps the thread from flushing.
    ASSERT_TRUE(clock->RunForMs(20000));
    EXPECT_EQ(provider.flushAttempts, 0);

    SetOnline(true);
    // 6 s is more than the 5 s interval, enough for a pass now that the check says online.
    ASSERT_TRUE(clock->RunForMs(6000));
    EXPECT_EQ(Sorted(provider.Flushed()), (std::vector<std::string>{"", "/d"}));
    ASSERT_NE(Row("/d"), nullptr);
    EXPECT_FALSE(Row("/d")->dirty);
}

TEST_F(DirectoryCacheTest, TheThreadWaitsMoreThanTheIntervalBetweenPasses) {
    SetOnline(true);
    Start(120, 5);
    // Dirty a directory at every second; count the passes by their flushes.
    for (int second = 1; second <= 5; ++second) {
        ASSERT_TRUE(clock->RunForMs(1000));
        cache.AddNewDirectory("/d", "t");
        cache.DeleteCachedDirectoryEntry("/d", "x");
    }
    EXPECT_EQ(provider.flushAttempts, 0);  // 5 s is not more than 5 s
    // The sixth second takes the wait past 5 s, and the pass starts.
    ASSERT_TRUE(clock->RunForMs(1000));
    EXPECT_GT(provider.flushAttempts, 0);
}

TEST_F(DirectoryCacheTest, ShutdownFlushesOnceMoreUnlessFlushingIsOff) {
    // With this interval no timed pass can come first, so a clean /d after Shutdown is the work of
    // the final pass.
    Start(120, 100000);
    provider.SetDirectory("/d", "t");
    provider.SetDirectory("/e", "t");
    cache.AddNewDirectory("/d", "t");
    cache.DeleteCachedDirectoryEntry("/d", "x");
    // The final pass sleeps before its notice, and this thread is inside Shutdown and could not
    // move the clock.
    clock->SetSleepMode(KDFakeClock::SleepMode::Advance);
    cache.Shutdown();
    ASSERT_NE(Row("/d"), nullptr);
    EXPECT_FALSE(Row("/d")->dirty);

    // A second cache on the same database with flushing off. Its shutdown must leave /e dirty, so
    // that the change is not lost to a later start.
    DirectoryCache off(clock, &onlineCheck);
    off.Init(&provider, &db, 120, -1);
    off.AddNewDirectory("/e", "t");
    off.DeleteCachedDirectoryEntry("/e", "x");
    off.Shutdown();
    ASSERT_NE(Row("/e"), nullptr);
    EXPECT_TRUE(Row("/e")->dirty);
}

TEST_F(DirectoryCacheTest, TheFinalPassEndsAtAnUnreachableBucketWithoutWaitingAndTheNextStartFlushes) {
    struct Case {
        KDExceptionCode failure;
        bool endsThePass;  // after the first attempt; otherwise every dirty directory is tried
    } cases[] = {{xConnectFailed, true}, {xOperationAborted, true}, {xHTTPBadResult, false}};
    // Each case uses a fresh cache, because the case ends by shutting it down. The fixture's own
    // is not started here.
    for (const Case& c : cases) {
        SCOPED_TRACE(KDExceptionCodeName(c.failure));
        DirectoryCache stopping(clock, &onlineCheck);
        stopping.Init(&provider, &db, 120, 100000);
        SetOnline(true);  // the check still says online: the stop alone ends the pass
        for (const char* d : {"/d1", "/d2"}) {
            provider.SetDirectory(d, "t");
            stopping.AddNewDirectory(d, "t");
            stopping.DeleteCachedDirectoryEntry(d, "x");
        }
        provider.FailFlushes([&c](const std::string&) -> std::optional<KDExceptionCode> { return c.failure; });
        // Counts the rows in the database, since directories other than /d1 and /d2 can be dirty
        // too, such as the root after their edits.
        const int dirty = OwnCacheEntryList(&db, db.GetDirtyCacheEntries(CacheEntryTypeDirectory))->Count();
        ASSERT_GE(dirty, 2);
        const int before = provider.flushAttempts;
        clock->SetSleepMode(KDFakeClock::SleepMode::Advance);
        clock->ClearSleeps();
        stopping.Shutdown();
        // A failed connection or an abort ends the pass after one attempt. A bad HTTP result shows
        // that the bucket can be reached, so each of the dirty directories gets its attempt.
        EXPECT_EQ(provider.flushAttempts - before, c.endsThePass ? 1 : dirty);
        const auto sleeps = clock->Sleeps();
        // With nothing written there is no notice to post, so the shutdown must not spend the five
        // seconds that come before one.
        EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), DirectoryCache::NoticeDelayMs), 0) << "nothing flushed";

        // The rows stay dirty in the database, and the next start's pass writes them.
        for (const char* d : {"/d1", "/d2"}) EXPECT_TRUE(Row(d)->dirty) << d;
        provider.FailFlushes(nullptr);
        DirectoryCache next(clock, &onlineCheck);
        next.Init(&provider, &db, 120, 100000);
        // This cache has edited nothing itself; it finds the directories through the dirty flags
        // stored in the database.
        next.FlushDirtyDirectories();
        for (const char* d : {"/d1", "/d2"}) EXPECT_FALSE(Row(d)->dirty) << d;
        next.Shutdown();
        // Back to sleeps that wait, so that the next case's thread does not run the clock forward
        // while its rows are being set up.
        clock->SetSleepMode(KDFakeClock::SleepMode::Block);
    }
}

TEST(DirectoryLockTest, OneLockPerPathHashHeldAcrossThreads) {
    DirectoryLockPool pool(5, 25);
    DirectoryLockTable table(UIntHash, UIntCompare);
    std::atomic<bool> acquired{false};
    std::thread waiter;
    {
        AutoDirectoryLock first(table, pool, "/x");
        // Would block here for good if the lock did not count repeated takes by one thread.
        AutoDirectoryLock again(table, pool, "/x");  // recursive on one thread
        waiter = std::thread([&] {
            AutoDirectoryLock second(table, pool, "/x");
            acquired = true;
        });
        // The table is keyed by the hash of the path, so this key finds the entry that the guards
        // above use.
        const uint32_t key = StringHash("/x", 0);
        // Waits until three users are counted: the two guards here and the waiter's. Without this,
        // the check of acquired could pass just because the other thread had not got to the lock
        // yet.
        for (;;) {
            // The bucket stays locked while the count is read, because the waiter's thread changes
            // the table at the same time.
            table.LockBucket(key);
            const int users = table.Lookup(key)->useCount;
            table.UnlockBucket(key);
            if (users == 3) break;
            std::this_thread::yield();
        }
        EXPECT_FALSE(acquired);
        // Taken while /x is still held. If both paths shared one lock, this thread would pass
        // anyway, but the use of /y must leave nothing behind in the counts below.
        AutoDirectoryLock other(table, pool, "/y");  // another directory is free
    }
    // Joined outside the block, after the guards have let go of /x; inside it the waiter could
    // never finish.
    waiter.join();
    EXPECT_TRUE(acquired);
    // The last user takes the entry out of the table and returns its lock to the pool, so nothing
    // stays behind for paths no longer in use.
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(pool.FreeCount(), pool.Total());
}

}  // namespace
