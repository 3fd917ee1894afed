// Reads, entries and listings of the disk base that every format must give
// alike: cached and downloaded reads, noCache, access bits, callbacks that
// throw or cancel, damaged cache copies, concurrent readers, a cache folder
// that fails. Instantiated per format (DiskContract.h).
#include <unistd.h>

#include <thread>

#include "diskcore/DirectoryList.h"
#include "tests/diskcore/DiskContract.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

// A first read downloads and fills the cache; the two that follow must be answered from the copy.
// The line count taken after the download has to stand unchanged after both of them.
TEST_P(DiskReadTest, ACurrentCachedCopyIsReadWithoutStorageOrLogEvenWithNoCache) {
    Seed("/dir/f.txt", "hello, cache");
    ClearLog();
    EXPECT_EQ(Read("/dir/f.txt"), "hello, cache");
    if (Store()) {
        EXPECT_EQ(Requests("GET"), 1u);
    }
    ASSERT_TRUE(Row("/dir/f.txt"));
    const size_t lines = Logged().size();
    ClearLog();
    // noCache decides whether a download leaves a copy behind, not whether a copy already present
    // may be used, so true and false behave alike here.
    for (bool noCache : {false, true}) {
        SCOPED_TRACE(noCache);
        EXPECT_EQ(Read("/dir/f.txt", noCache), "hello, cache");
        if (Store()) {
            EXPECT_EQ(Requests(), 0u);
        }
        EXPECT_EQ(Logged().size(), lines);
    }
}

TEST_P(DiskReadTest, AnUncachedReadWithNoCacheLeavesNoEntryAndDownloadsAgain) {
    Seed("/f", "fresh bytes");
    ClearLog();
    EXPECT_EQ(Read("/f", true), "fresh bytes");
    EXPECT_FALSE(Row("/f"));
    EXPECT_EQ(RowsOfType(CacheEntryTypeIncoming), 0u);
    EXPECT_EQ(CacheFiles(), 0u);
    EXPECT_EQ(Read("/f", true), "fresh bytes");
    if (Store()) {
        EXPECT_EQ(Requests("GET"), 2u);
    }
    EXPECT_EQ(Logged().size(), 2u) << "one line per download";
}

TEST_P(DiskReadTest, BucketAccessBitsRefuseReadsOrChanges) {
    Seed("/f", "x");
    struct Case {
        int access;
        bool readWorks;
        bool writeWorks;
    };
    // Bit 1 allows reading and bit 2 allows changes, so 3 allows both: the value 1 refuses the
    // changes, 2 refuses the read and 3 refuses nothing.
    for (const Case& c : {Case{1, true, false}, Case{2, false, true}, Case{3, true, true}}) {
        SCOPED_TRACE(c.access);
        settings.bucketAccess.Set(c.access);
        ClearLog();
        // noCache keeps the pass with access 1 from leaving a copy, so the refusal with access 2
        // is tested on a file that would need a download.
        const auto read = ThrownBy([&] { Read("/f", true); });
        EXPECT_EQ(read.code, c.readWorks ? 0 : int(xAccessDenied));
        if (!c.readWorks) {
            EXPECT_EQ(read.message, "You do not have read access to this online disk");
            if (Store()) {
                EXPECT_EQ(Requests(), 0u);
            }
        }
        EXPECT_EQ(Disk().QuickAccessCheck(daRead), c.readWorks);
        EXPECT_EQ(Disk().QuickAccessCheck(daWrite), c.writeWorks);
        // With access 2 this makes the folder, and with access 3 it meets the one made before.
        // Code 0 in both cases shows that creating an existing folder is no error.
        const auto write = ThrownBy([&] { Disk().CreateDirectory("/made", 0); });
        EXPECT_EQ(write.code, c.writeWorks ? 0 : int(xAccessDenied));
        if (!c.writeWorks) {
            EXPECT_EQ(write.message, "You do not have write access to this online disk");
        }
        CStr attributes;
        attributes.SetKV("mtime", "5");
        EXPECT_EQ(ThrownBy([&] { Disk().SetFileAttributes("/f", attributes, 0); }).code,
                  c.writeWorks ? 0 : int(xAccessDenied));
    }
}

TEST_P(DiskReadTest, ACopyDeletedBehindTheCachesBackIsDownloadedAgain) {
    Seed("/gone", "content");
    Read("/gone");
    const std::string local = CacheFileOf("/gone");
    ASSERT_FALSE(local.empty());
    ASSERT_EQ(unlink(local.c_str()), 0);
    ClearLog();
    EXPECT_EQ(Read("/gone"), "content");
    if (Store()) {
        EXPECT_EQ(Requests("GET"), 1u);
    }
    EXPECT_TRUE(Row("/gone"));
}

// A data callback that fails on the first or the last block, on a download
// and on a cached copy: the failure reaches the caller, handles go back, a
// download keeps no copy and a cached copy stays.
TEST_P(DiskReadTest, ADataCallbackThatThrowsEndsTheReadCleanly) {
    const std::string body = SampleBytes(3 * 1048576 / 2);
    Seed("/cb", body);
    for (bool cached : {false, true}) {
        for (bool onLast : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "cached " << cached << " last " << onLast);
            if (cached) {
                Read("/cb");
            } else {
                Disk().GetFileCache()->RemoveCachedFile("/cb");
            }
            // Taken before the failing read, since the open count below is looked up by id; an
            // uncached pass has no row and does not use it.
            const int64_t cacheId = cached ? Row("/cb")->cacheid : 0;
            BlockHook hook;
            hook.onBlock = [&](BlockHook& h, int) {
                // The block is already in h.data when the hook runs, so the size reaches the
                // body's 1572864 bytes exactly on the last block. Without onLast the first call
                // throws.
                if (!onLast || h.data.size() == body.size()) KD_THROW_MSG(xFileWriteFailed, "consumer full");
            };
            EXPECT_EQ(ThrownBy([&] { Disk().ReadFile("/cb", BlockHook::Call, &hook, false, false, 0); }).code,
                      xFileWriteFailed);
            EXPECT_EQ(hook.data.size(), onLast ? body.size() : std::min<size_t>(body.size(), hook.data.size()));
            EXPECT_EQ(bool(Row("/cb")), cached);
            if (cached) {
                // A count left above zero would mark the copy as open for good, and eviction
                // passes over open copies.
                EXPECT_EQ(Disk().GetFileCache()->GetOpenCount(cacheId), 0);
            }
            EXPECT_EQ(RowsOfType(CacheEntryTypeIncoming), 0u);
            EXPECT_FALSE(Disk().IsActive());
        }
    }
}

TEST_P(DiskReadTest, ACancelBetweenTwoBlocksEndsTheReadWith37) {
    const std::string body = SampleBytes(3 * 1048576 / 2);
    Seed("/c", body);
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached);
        if (cached) Read("/c");
        BlockHook hook;
        hook.onBlock = [&](BlockHook& h, int) {
            // Called from inside the data callback, so the operation is certainly active. It takes
            // effect before the next block: hook.blocks stays at 1.
            if (h.blocks == 1) Disk().CancelActiveOperation(-1);
        };
        EXPECT_EQ(ThrownBy([&] { Disk().ReadFile("/c", BlockHook::Call, &hook, false, false, 0); }).code,
                  xOperationAborted);
        EXPECT_EQ(hook.blocks, 1);
        EXPECT_EQ(bool(Row("/c")), cached);
    }
}

TEST_P(DiskReadTest, ACacheFileCutShortDuringTheReadFailsAndDropsTheCopy) {
    const std::string body = SampleBytes(3 * 1048576 / 2);
    Seed("/short", body);
    Read("/short");
    const std::string local = CacheFileOf("/short");
    BlockHook hook;
    hook.onBlock = [&](BlockHook& h, int) {
        if (h.blocks == 1) {
            // Cuts 1572864 bytes to 1048576 once the first block is out, so the last 524288 are
            // missing. A failed ASSERT here leaves the lambda, not the test.
            ASSERT_EQ(truncate(local.c_str(), 1048576), 0);
        }
    };
    ClearLog();
    // The caller already holds a block, so the read fails instead of starting over with a
    // download; dropping the row is what lets the next read fetch good bytes.
    EXPECT_EQ(ThrownBy([&] { Disk().ReadFile("/short", BlockHook::Call, &hook, false, false, 0); }).code,
              xFileReadFailed);
    if (Store()) {
        EXPECT_EQ(Requests(), 0u);
    }
    EXPECT_FALSE(Row("/short")) << "the damaged copy is gone";
    EXPECT_EQ(Read("/short"), body) << "the next read downloads again";
}

TEST_P(DiskReadTest, ConcurrentReadsOfOneUncachedFileAllGetItAndLeaveOneCopy) {
    const std::string body = SampleBytes(700000);
    Seed("/shared", body);
    Disk();
    constexpr int kReaders = 6;
    // Sized before the threads start and not resized later; thread i writes element i of both
    // vectors and no other, so they need no lock.
    std::vector<std::string> got(kReaders);
    std::vector<int> codes(kReaders, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&, i] { codes[size_t(i)] = ThrownBy([&] { got[size_t(i)] = Read("/shared"); }).code; });
    for (auto& reader : readers) reader.join();
    for (int i = 0; i < kReaders; ++i) {
        EXPECT_EQ(codes[size_t(i)], 0) << i;
        EXPECT_EQ(got[size_t(i)], body) << i;
    }
    EXPECT_TRUE(Row("/shared"));
    EXPECT_EQ(RowsOfType(CacheEntryTypeFile), 1u);
    EXPECT_EQ(RowsOfType(CacheEntryTypeIncoming), 0u);
    EXPECT_EQ(CacheFiles(), 1u) << "displaced copies are deleted";
    // Readers that miss at the same time may each download. Binding a copy displaces the one
    // before, so the total ends at 700000 bytes rather than a multiple of it.
    EXPECT_EQ(Disk().GetFileCache()->GetCurrentCacheSize(), int64_t(body.size()));
    EXPECT_FALSE(Disk().IsActive());
}

TEST_P(DiskReadTest, AnUnusableCacheFolderServesTheReadWithoutACopy) {
    Seed("/nocopy", SampleBytes(5000));
    Disk();
    FaultInjectingFileSystem fs(cacheFolder);
    // Creating files in the cache folder fails throughout the scope below. Disk() was called
    // before it, so that call does not meet the fault.
    fs.FailNth(FileCall::kCreate, 1, ENOSPC, FaultInjectingFileSystem::kAlways);
    {
        ScopedFileSystemCalls scope(fs);
        EXPECT_EQ(Read("/nocopy"), SampleBytes(5000));
    }
    EXPECT_TRUE(fs.Fired());
    EXPECT_FALSE(Row("/nocopy"));
    EXPECT_EQ(CacheFiles(), 0u);
    EXPECT_EQ(Disk().GetFileCache()->GetCurrentCacheSize(), 0);
    // The file cache keeps the failed incoming row until its next start drops it.
}

TEST_P(DiskReadTest, ACacheFolderThatFillsUpFailsTheReadWithoutAPartialCopy) {
    Seed("/full", SampleBytes(300000));
    Disk();
    FaultInjectingFileSystem fs(cacheFolder);
    // Creating the file works and the write fails after 100000 of 300000 bytes. Unlike a file that
    // cannot be created, this fails the read, and both the incoming row and the partial file must
    // go.
    fs.DiskFullAfter(100000);
    {
        ScopedFileSystemCalls scope(fs);
        EXPECT_EQ(ThrownBy([&] { Read("/full"); }).code, xFileWriteFailed);
    }
    EXPECT_FALSE(Row("/full"));
    EXPECT_EQ(RowsOfType(CacheEntryTypeIncoming), 0u);
    EXPECT_EQ(CacheFiles(), 0u);
    EXPECT_EQ(Disk().GetFileCache()->GetCurrentCacheSize(), 0);
}

TEST_P(DiskReadTest, AMissingDirectoryListsEmptyWithFoundFalse) {
    Seed("/here/f", "1");
    struct Case {
        const char* path;
        bool found;
        int count;
    };
    for (const Case& c : {Case{"/nowhere", false, 0}, Case{"/here", true, 1}, Case{"", true, 1}}) {
        SCOPED_TRACE(c.path);
        // Starts as the opposite of what is expected, so the test fails if the call leaves it
        // alone.
        bool found = !c.found;
        std::unique_ptr<DirectoryList> list(Disk().GetDirectoryListing(c.path, &found));
        ASSERT_TRUE(list);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(list->Count(), c.count);
        std::unique_ptr<DirectoryList> again(Disk().GetDirectoryListing(c.path, nullptr));
        EXPECT_EQ(again->Count(), c.count);
    }
    EXPECT_TRUE(Logged().empty());
}

}  // namespace
