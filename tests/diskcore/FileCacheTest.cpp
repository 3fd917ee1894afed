/*
 * Runs the file cache on a real temporary folder and database, with a fake clock for ages and a
 * fake provider for tags. Store takes a write handle, which brings a row with an id and a file
 * named after it, writes, and binds both to a path with Keep; Read takes a read handle and gives
 * it back. The tests compare the state these share: rows, local files, open counts and the running
 * total of bytes. The folder has to be prepared and the database opened before StartCache; calling
 * that again on the same folder stands for a restart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "diskcore/CacheDB.h"
#include "diskcore/CacheEntryPtr.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/FileCache.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/disk/FakeDirectoryProvider.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

constexpr int64_t MiB = 1048576;

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Reads from the current position on without rewinding, so what comes back also shows where the
// handle stood when it was given.
std::string ReadAll(FILE* file) {
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    return out;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A disk's cache folder with its database and file cache, on a fake clock.
class FileCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        FileCache::PrepareCacheFolder(folder.c_str());
        db.Open((folder + "cache.db").c_str());
        StartCache(120, 0);
    }

    // The new object is made, the old one destroyed, and then Init runs on the same folder and
    // rows. The interval is in seconds, with -1 for no checks, and a limit of 0 means none.
    void StartCache(int checkInterval, int64_t limit) {
        cache = std::make_unique<FileCache>(clock);
        cache->Init(&provider, &db, folder.c_str(), checkInterval, limit);
    }

    // Stores content as the cached copy of path; returns its cache id.
    int64_t Store(const char* path, const std::string& content, const char* etag = "tag",
                  CacheEntryType type = CacheEntryTypeFile) {
        CacheFileHandle file = cache->GetWriteHandle();
        fwrite(content.data(), 1, content.size(), file.File());
        const int64_t id = file.CacheId();
        file.Keep(path, etag, type);
        return id;
    }

    // Gives nullopt on a miss, which is different from the empty string of an empty copy. The
    // handle goes back on return, so the open count does not change.
    std::optional<std::string> Read(const char* path, bool check = true) {
        CacheFileHandle file = cache->GetReadHandle(path, check, nullptr);
        if (!file) return std::nullopt;
        return ReadAll(file.File());
    }

    CacheEntryPtr Row(const char* path) { return OwnCacheEntry(&db, db.GetCacheEntry(path)); }
    std::string Local(int64_t id) { return cache->GetPathForCachedFile(id).GetString(); }

    // Destruction runs in reverse order: the cache goes before the database and provider it points
    // to, and the temporary folder goes last.
    KDTestTempDir dir;
    std::string folder = dir.Path() + "/bucket/";
    std::shared_ptr<KDFakeClock> clock = std::make_shared<KDFakeClock>();
    FakeDirectoryProvider provider;
    CacheDB db{clock};
    std::unique_ptr<FileCache> cache;
};

TEST_F(FileCacheTest, CacheFilesArePrivateAndNamedByCacheId) {
    EXPECT_EQ(ModeOf(dir.Path() + "/bucket"), 0700u);
    const int64_t id = Store("/a", "hello");
    EXPECT_EQ(Local(id), folder + "cf-" + std::to_string(id) + ".tmp");
    EXPECT_EQ(ModeOf(Local(id)), 0600u);
    EXPECT_EQ(Read("/a"), "hello");
}

TEST_F(FileCacheTest, AnExistingFolderLosesGroupAndOtherAccess) {
    const std::string other = dir.Path() + "/open/";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    FileCache::PrepareCacheFolder(other.c_str());
    EXPECT_EQ(ModeOf(dir.Path() + "/open"), 0700u);

    const std::string link = dir.Path() + "/link";
    ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
    EXPECT_EQ(ThrownBy([&] { FileCache::PrepareCacheFolder(link.c_str()); }).code, xInvalidDirectory);
    // A trailing slash makes the system follow a link to a directory, so both spellings are tried;
    // each has to be refused rather than lead to the folder behind it.
    EXPECT_EQ(ThrownBy([&] { FileCache::PrepareCacheFolder((link + "/").c_str()); }).code, xInvalidDirectory);
}

TEST_F(FileCacheTest, ANewCacheFileNeverWritesThroughALinkAtItsName) {
    const std::string target = dir.File("target");
    WriteFile(target, "precious");
    // The next row of a fresh database is id 1.
    ASSERT_EQ(::symlink(target.c_str(), (folder + "cf-1.tmp").c_str()), 0);
    const int64_t id = Store("/a", "new");
    // Guards the guess made above: with another id the link would sit at an unused name and the
    // test would prove nothing.
    ASSERT_EQ(id, 1);
    EXPECT_EQ(Read("/a"), "new");
    EXPECT_FALSE(std::filesystem::is_symlink(Local(id)));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

TEST_F(FileCacheTest, InitDropsIncomingFilesAndFilesNoRowNames) {
    const int64_t kept = Store("/kept", "12345");
    const int64_t queued = Store("0123456789abcdef0123456789abcdef", "abc", "", CacheEntryTypeQueuedData);
    // What a crash leaves of a write handle that was never given back.
    const int64_t incoming = db.AddIncomingFile("fedcba9876543210fedcba9876543210", clock->WallTime());
    WriteFile(Local(incoming), "partial");
    WriteFile(folder + "cf-999.tmp", "orphan");
    WriteFile(folder + "other.txt", "not ours");
    WriteFile(folder + "0.dir", "");

    StartCache(120, 0);

    EXPECT_TRUE(Exists(Local(kept)));
    EXPECT_TRUE(Exists(Local(queued)));
    EXPECT_FALSE(Exists(Local(incoming)));
    EXPECT_EQ(OwnCacheEntry(&db, db.GetCacheEntryByID(incoming)), nullptr);
    EXPECT_FALSE(Exists(folder + "cf-999.tmp"));
    EXPECT_TRUE(Exists(folder + "other.txt"));
    // Bound files of both kinds count; the legacy marker is only noted.
    EXPECT_EQ(cache->GetCurrentCacheSize(), 8);
    EXPECT_TRUE(cache->LegacyCacheFound());
    EXPECT_TRUE(Exists(folder + "0.dir"));
}

TEST(FileCacheSettings, MaxCacheSizeSettingIsComputedIn64Bits) {
    EXPECT_EQ(FileCache::MaxCacheBytesFromSetting(1000), 1048576000);
    // 5000 MiB is 5242880000 bytes, which does not fit in 32 bits. Zero and negative settings give
    // 0, no limit, and a product too large for 64 bits stops at INT64_MAX.
    EXPECT_EQ(FileCache::MaxCacheBytesFromSetting(5000), int64_t{5000} * 1048576);
    EXPECT_EQ(FileCache::MaxCacheBytesFromSetting(0), 0);
    EXPECT_EQ(FileCache::MaxCacheBytesFromSetting(-1), 0);
    EXPECT_EQ(FileCache::MaxCacheBytesFromSetting(INT64_MAX), INT64_MAX);
}

TEST_F(FileCacheTest, WillFitInCache) {
    struct Case {
        int64_t limit, current, bytes;
        bool fits;
    };
    const Case cases[] = {
        {0, 5000 * MiB, 5000 * MiB, true},  // no limit
        {100 * MiB, 0, 150 * MiB, true},    // larger than the whole limit
        {100 * MiB, 90 * MiB, 150 * MiB, true}, {100 * MiB, 60 * MiB, 40 * MiB, true},
        {100 * MiB, 60 * MiB, 41 * MiB, false}, {100 * MiB, 0, 100 * MiB, true},
    };
    // A file fits if held plus new bytes do not exceed the limit: 60 + 40 MiB fits in 100, 60 + 41
    // does not. A file larger than the whole limit is let through, since no eviction could make
    // room for it.
    for (const Case& c : cases) {
        StartCache(120, c.limit);
        cache->UpdateCurrentCacheSize(c.current);
        EXPECT_EQ(cache->WillFitInCache(c.bytes), c.fits) << c.limit << " " << c.current << " " << c.bytes;
    }
}

TEST_F(FileCacheTest, WithoutALimitNothingIsEvicted) {
    Store("/a", std::string(1000, 'a'));
    cache->CheckCacheSize(INT64_C(1) << 40);
    EXPECT_EQ(Read("/a"), std::string(1000, 'a'));
}

TEST_F(FileCacheTest, EvictionTakesTheOldestCopyThatIsNotOpen) {
    StartCache(120, 300);
    Store("/old", std::string(100, 'o'));
    clock->AdvanceMs(10000);
    Store("/middle", std::string(100, 'm'));
    clock->AdvanceMs(10000);
    Store("/new", std::string(100, 'n'));

    CacheFileHandle open = cache->GetReadHandle("/old", false, nullptr);
    ASSERT_TRUE(open);
    // 300 bytes are held under a limit of 300 and 100 more are wanted, so one copy has to go. /old
    // is the oldest but open, so /middle goes and 200 bytes stay.
    cache->CheckCacheSize(100);

    EXPECT_NE(Row("/old"), nullptr);
    EXPECT_EQ(Row("/middle"), nullptr);
    EXPECT_NE(Row("/new"), nullptr);
    EXPECT_EQ(cache->GetCurrentCacheSize(), 200);
    EXPECT_EQ(ReadAll(open.File()), std::string(100, 'o'));
}

TEST_F(FileCacheTest, EvictionStopsWhenEveryCopyIsOpenOrEmpty) {
    StartCache(120, 100);
    Store("/empty", "");
    Store("/a", std::string(100, 'a'));
    CacheFileHandle open = cache->GetReadHandle("/a", false, nullptr);
    // 50 bytes are wanted, but /a is open and /empty would free nothing. The search has to give up
    // here and leave the total over the target instead of looping.
    cache->CheckCacheSize(50);
    EXPECT_NE(Row("/a"), nullptr);
    EXPECT_NE(Row("/empty"), nullptr);
}

TEST_F(FileCacheTest, EvictionRepeatsPassesBeyondTwentyCandidates) {
    StartCache(120, 0);
    for (int i = 0; i < 30; ++i) {
        Store(("/f" + std::to_string(i)).c_str(), std::string(10, 'x'));
        clock->AdvanceMs(1000);
    }
    Store("/queued", std::string(10, 'q'), "", CacheEntryTypeQueuedData);
    cache->SetMaxCacheSize(35);  // 310 bytes held: 28 copies must go
    // 28 copies take 310 bytes down to 30; after 27 it would still be 40, above 35. What stays is
    // /f28, /f29 and the queued data, which counts in the total though it cannot be evicted.
    EXPECT_EQ(cache->GetCurrentCacheSize(), 30);
    EXPECT_NE(Row("/f29"), nullptr);
    EXPECT_NE(Row("/f28"), nullptr);
    EXPECT_EQ(Row("/f27"), nullptr);
    EXPECT_NE(Row("/queued"), nullptr);  // queued data is never evicted
}

TEST(FileCacheEviction, IsBetterEvictionCandidate) {
    struct Case {
        int64_t aSize, aCheck, bSize, bCheck, need;
        bool better;
    };
    const Case cases[] = {
        {10, 1, 10, 2, 100, true},    // older first
        {10, 2, 10, 1, 100, false},   //
        {20, 1, 10, 1, 100, true},    // same age: larger first
        {10, 1, 20, 1, 100, false},   //
        {500, 1, 10, 2, 100, false},  // more than twice the need never displaces less
        {500, 1, 300, 2, 100, true},  // both above twice the need: age decides
        {10, 1, 500, 2, 100, true},
    };
    // With a need of 100 the size border is 200. A 500-byte copy loses to a 10-byte one even when
    // older, but against 300 bytes both are over the border and age decides; size settles a tie in
    // age.
    for (const Case& c : cases) {
        CacheEntry a, b;
        a.size = c.aSize;
        a.lastcheck = c.aCheck;
        b.size = c.bSize;
        b.lastcheck = c.bCheck;
        EXPECT_EQ(FileCache::IsBetterEvictionCandidate(a, b, c.need), c.better)
            << c.aSize << "/" << c.aCheck << " vs " << c.bSize << "/" << c.bCheck;
    }
}

TEST_F(FileCacheTest, CheckedReadsAskTheBucketOnlyAfterTheInterval) {
    provider.SetObject("/a", "v1");
    Store("/a", "one", "v1");
    EXPECT_EQ(Read("/a"), "one");
    EXPECT_EQ(provider.checks, 0);

    clock->AdvanceMs(121000);
    EXPECT_EQ(Read("/a"), "one");  // unchanged: kept, check time renewed
    EXPECT_EQ(provider.checks, 1);
    EXPECT_EQ(Row("/a")->lastcheck, clock->WallTime());
    EXPECT_EQ(Read("/a"), "one");
    EXPECT_EQ(provider.checks, 1);

    clock->AdvanceMs(121000);
    provider.SetObject("/a", "v2");
    // Taken now because the next read removes the row, and the local file can then be found just
    // by its id.
    const int64_t id = Row("/a")->cacheid;
    EXPECT_EQ(Read("/a"), std::nullopt);
    EXPECT_EQ(Row("/a"), nullptr);
    EXPECT_FALSE(Exists(Local(id)));
    EXPECT_EQ(cache->GetCurrentCacheSize(), 0);
}

TEST_F(FileCacheTest, CheckIntervalMinusOneNeverAsks) {
    StartCache(-1, 0);
    Store("/a", "one", "v1");
    // Ten years in milliseconds is 315360000000; the first factor is 64 bits wide so that the
    // product does not overflow an int.
    clock->AdvanceMs(int64_t{10} * 365 * 86400 * 1000);
    EXPECT_EQ(Read("/a"), "one");
    EXPECT_EQ(provider.checks, 0);
}

TEST_F(FileCacheTest, AFailingBucketCheckPassesOnAndLeavesTheRow) {
    Store("/a", "one", "v1");
    clock->AdvanceMs(121000);
    const int64_t lastcheck = Row("/a")->lastcheck;
    provider.FailChecks(xConnectFailed);
    // The error reaches the reader instead of the stale copy being served or dropped: the row
    // keeps its old check time, so the next checked read asks again.
    EXPECT_EQ(ThrownBy([&] { Read("/a"); }).code, xConnectFailed);
    EXPECT_EQ(Row("/a")->lastcheck, lastcheck);
    EXPECT_EQ(cache->GetOpenCount(Row("/a")->cacheid), 0);
    provider.FailChecks(std::nullopt);
    EXPECT_EQ(Read("/a", false), "one");
}

TEST_F(FileCacheTest, AFileRemovedBehindTheCacheIsAMiss) {
    const int64_t id = Store("/a", "one");
    ASSERT_EQ(::unlink(Local(id).c_str()), 0);
    EXPECT_EQ(Read("/a"), std::nullopt);
    CStr local;
    // The path comes from the row without a look at the disk: the miss left the row in place.
    EXPECT_TRUE(cache->GetPathForCachedFile("/a", false, local));
    EXPECT_EQ(std::string(local.GetString()), Local(id));
    EXPECT_EQ(cache->GetOpenCount(id), 0);
}

TEST_F(FileCacheTest, AppendHandlesStartAtTheEnd) {
    Store("/a", "one");
    CStr etag;
    CacheFileHandle file = cache->GetAppendHandle("/a", false, &etag);
    ASSERT_TRUE(file);
    EXPECT_EQ(std::string(etag.GetString()), "tag");
    fputs("two", file.File());
    file.Keep("/a", "tag2");
    EXPECT_EQ(Read("/a"), "onetwo");
    EXPECT_EQ(cache->GetCurrentCacheSize(), 6);
}

TEST_F(FileCacheTest, AReadHandleGoesBackOnceWhereverItIsDropped) {
    const int64_t id = Store("/a", "one");
    {
        CacheFileHandle first = cache->GetReadHandle("/a", false, nullptr);
        EXPECT_EQ(first.CacheId(), id);
        EXPECT_EQ(cache->GetOpenCount(id), 1);
        // A move hands over the one count instead of adding another, and the emptied handle is
        // false with descriptor -1, so its end gives nothing back a second time.
        CacheFileHandle moved(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(first.Descriptor(), -1);
        EXPECT_EQ(cache->GetOpenCount(id), 1);
        CacheFileHandle second = cache->GetReadHandle("/a", false, nullptr);
        EXPECT_EQ(cache->GetOpenCount(id), 2);
        // The handle second held goes back as it is replaced.
        second = std::move(moved);
        EXPECT_EQ(cache->GetOpenCount(id), 1);
        EXPECT_EQ(ReadAll(second.File()), "one");
    }
    EXPECT_EQ(cache->GetOpenCount(id), 0);
    // Dropped, a read handle leaves the copy as it was.
    EXPECT_EQ(Read("/a"), "one");
    EXPECT_EQ(cache->GetCurrentCacheSize(), 3);
}

TEST_F(FileCacheTest, DiscardingAWriteHandleLeavesNothing) {
    Store("/a", "one");
    int64_t id = 0;
    {
        CacheFileHandle file = cache->GetWriteHandle();
        id = file.CacheId();
        fputs("discarded", file.File());
    }
    EXPECT_EQ(OwnCacheEntry(&db, db.GetCacheEntryByID(id)), nullptr);
    EXPECT_FALSE(Exists(Local(id)));
    EXPECT_EQ(cache->GetCurrentCacheSize(), 3);
}

TEST_F(FileCacheTest, BindingOverAnOldCopyDeletesIt) {
    const int64_t first = Store("/a", "first");
    const int64_t second = Store("/a", "second!");
    EXPECT_FALSE(Exists(Local(first)));
    EXPECT_EQ(Row("/a")->cacheid, second);
    EXPECT_EQ(Read("/a"), "second!");
    EXPECT_EQ(cache->GetCurrentCacheSize(), 7);
}

TEST_F(FileCacheTest, ReleasingAnUnknownOpenCountFails) {
    const auto thrown = ThrownBy([&] { cache->ReleaseOpenFile(42); });
    EXPECT_EQ(thrown.code, xAssertFailed);
    EXPECT_EQ(thrown.message, "NULL != ofp");
}

TEST_F(FileCacheTest, AWriteHandleThatCannotBeCreatedFailsAndIsDroppedAtTheNextInit) {
    FaultInjectingFileSystem faults(dir.Path());
    faults.FailNth(FileCall::kCreate, 1, ENOSPC, FaultInjectingFileSystem::kAlways);
    {
        ScopedFileSystemCalls installed(faults);
        const auto thrown = ThrownBy([&] { cache->GetWriteHandle(); });
        EXPECT_EQ(thrown.code, xFileOpenFailed);
        EXPECT_NE(thrown.message.find("cf-1.tmp"), std::string::npos) << thrown.message;
    }
    // The row is made before the file because the file name needs its id. So a failed create
    // leaves an incoming row behind, which the next Init clears.
    ASSERT_NE(OwnCacheEntry(&db, db.GetCacheEntryByID(1)), nullptr);
    StartCache(120, 0);
    EXPECT_EQ(OwnCacheEntry(&db, db.GetCacheEntryByID(1)), nullptr);
}

TEST_F(FileCacheTest, RemovingAndRenamingCopies) {
    const int64_t a = Store("/a", "aaa");
    const int64_t b = Store("/b", "bb");
    cache->RenameCachedFile("/a", "/b");
    EXPECT_FALSE(Exists(Local(b)));
    // The row moves to the new path and keeps its id, so the local file needs no renaming. The
    // displaced /b takes its 2 bytes out of the total of 5.
    EXPECT_EQ(Row("/b")->cacheid, a);
    EXPECT_EQ(Row("/a"), nullptr);
    EXPECT_EQ(Read("/b"), "aaa");
    EXPECT_EQ(cache->GetCurrentCacheSize(), 3);

    const std::string moved = dir.File("moved");
    cache->RemoveCachedFile("/b", moved.c_str());
    EXPECT_EQ(Row("/b"), nullptr);
    EXPECT_TRUE(Exists(moved));
    EXPECT_EQ(cache->GetCurrentCacheSize(), 0);
}

TEST_F(FileCacheTest, CopiesAreMadeInBlocksWithTheSourceTag) {
    std::string big;
    // A pattern of 26 letters does not line up with blocks whose size is a power of two, so a
    // block copied twice or to the wrong place changes the text.
    for (int i = 0; i < 10000; ++i) big += char('a' + i % 26);
    Store("/src", big, "srctag");
    // A null tag keeps the source's tag; a given one, as for /dst2, replaces it. A missing source,
    // as for /dst3, makes no row and no error.
    cache->CopyCachedFile("/src", "/dst", nullptr);
    EXPECT_EQ(Read("/dst"), big);
    EXPECT_EQ(std::string(Row("/dst")->etag.GetString()), "srctag");
    cache->CopyCachedFile("/src", "/dst2", "own");
    EXPECT_EQ(std::string(Row("/dst2")->etag.GetString()), "own");
    EXPECT_EQ(cache->GetCurrentCacheSize(), 30000);
    cache->CopyCachedFile("/missing", "/dst3", nullptr);
    EXPECT_EQ(Row("/dst3"), nullptr);
}

TEST_F(FileCacheTest, ClearingKeepsOpenHandlesReadable) {
    Store("/a", "aaa");
    Store("/b", "bb");
    CacheFileHandle open = cache->GetReadHandle("/a", false, nullptr);
    cache->ClearFileCache();
    EXPECT_EQ(Row("/a"), nullptr);
    EXPECT_EQ(Row("/b"), nullptr);
    EXPECT_EQ(cache->GetCurrentCacheSize(), 0);
    EXPECT_EQ(ReadAll(open.File()), "aaa");
}

TEST_F(FileCacheTest, ExpiringMakesTheNextCheckedReadAsk) {
    provider.SetObject("/a", "tag");
    provider.SetObject("/b", "tag");
    Store("/a", "a");
    Store("/b", "b");
    // A path expires just that copy, and the call without one expires the rest too. Nothing is
    // removed: the copies serve again as soon as the provider confirms the tag.
    cache->ExpireFileCache("/a");
    EXPECT_EQ(Read("/b"), "b");
    EXPECT_EQ(provider.checks, 0);
    EXPECT_EQ(Read("/a"), "a");
    EXPECT_EQ(provider.checks, 1);
    cache->ExpireFileCache();
    EXPECT_EQ(Read("/b"), "b");
    EXPECT_EQ(provider.checks, 2);
}

// Rows that another row pushes out of their path take their local files along.
TEST_F(FileCacheTest, DisplacedCopiesLoseTheirFiles) {
    const int64_t file = Store("/x", "12345");
    // Both changes go straight to the database, not through the cache, yet the cache's files and
    // total have to follow the rows that are pushed out.
    db.AddDirectoryList("/x", "dirtag", nullptr);
    EXPECT_FALSE(Exists(Local(file)));
    EXPECT_EQ(cache->GetCurrentCacheSize(), 0);

    const int64_t moved = Store("/d/f", "abc");
    const int64_t target = Store("/e/f", "target");
    db.RenamePath("/d", "/e");
    EXPECT_FALSE(Exists(Local(target)));
    EXPECT_TRUE(Exists(Local(moved)));
    EXPECT_EQ(cache->GetCurrentCacheSize(), 3);
}

TEST_F(FileCacheTest, WildcardCharactersInNamesAreLiteral) {
    for (const char* special : {"*", "?", "["}) {
        const std::string dirPath = std::string("/a") + special;
        Store((dirPath + "/x").c_str(), "in");
        Store("/ab/x", "out");
        Store("/a/x", "out");
        // Read as a pattern, /a* would also cover /a and /ab, and /a? would cover /ab; the [ would
        // open a set that has no end. The neighbours are stored anew in each pass.
        cache->RemoveCachedFilesUnderPath(dirPath.c_str());
        EXPECT_EQ(Row((dirPath + "/x").c_str()), nullptr) << special;
        EXPECT_NE(Row("/ab/x"), nullptr) << special;
        EXPECT_NE(Row("/a/x"), nullptr) << special;
    }
}

TEST_F(FileCacheTest, ACacheFolderThatDisappearsGivesMissesAndCreateFailures) {
    Store("/a", "one");
    std::filesystem::remove_all(dir.Path() + "/bucket");
    // A copy without its file is a miss, which the caller can answer with a download. A new file
    // has no such way out, so its failure is thrown.
    EXPECT_EQ(Read("/a", false), std::nullopt);
    EXPECT_EQ(ThrownBy([&] { cache->GetWriteHandle(); }).code, xFileOpenFailed);
}

}  // namespace
