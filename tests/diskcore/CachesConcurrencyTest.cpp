// Eight threads reading, writing, evicting and flushing one disk's caches at
// once, on a clock that moves with every sleep (so copies keep expiring and
// the flush thread keeps passing). Meant for the ThreadSanitizer build too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "tests/diskcore/DiskCachesParts.h"

namespace {

constexpr int Threads = 8;
constexpr int Iterations = 150;
// Twelve files and four folders shared by eight threads keep the paths colliding, which is what
// the test needs: far more files would let the threads pass each other by.
constexpr int Files = 12;
constexpr int Directories = 4;

// The index wraps, so callers may pass sums beyond the range: 15 gives "/f3".
std::string FilePath(int i) { return "/f" + std::to_string(i % Files); }
std::string DirPath(int i) { return "/d" + std::to_string(i % Directories); }

// Collects messages from the workers so that the main thread can assert on them once, after the
// join. List hands out a copy taken under the lock, so the caller never reads the vector while a
// worker appends to it.
class Failures {
public:
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> lock(m_);
        list_.push_back(what);
    }
    std::vector<std::string> List() {
        std::lock_guard<std::mutex> lock(m_);
        return list_;
    }

private:
    std::mutex m_;
    std::vector<std::string> list_;
};

class CachesConcurrencyTest : public ::testing::Test, protected DiskCachesParts {
protected:
    CachesConcurrencyTest() : DiskCachesParts(KDFakeClock::AdvancingFrom(1700000000)) {}

    void SetUp() override {
        for (int i = 0; i < Files; ++i) provider.SetObject(FilePath(i), "tag");
        provider.SetDirectory("", "root");
        for (int i = 0; i < Directories; ++i) provider.SetDirectory(DirPath(i), "t", {{"x", false, 1}});
        Open(5, 1500);
        dirs.Init(&provider, &db, 5, 5);
    }

    // Fills a copy with one letter per thread, 100 to 300 bytes in steps of 50, so that Read can
    // recognise a mixture. Thread 1 at step 8 writes 250 times 'b' to "/f3", since 1 * 7 + 8 = 15
    // and 15 % 12 = 3.
    void Store(int t, int i) {
        const std::string content(100 + (i % 5) * 50, char('a' + t));
        CacheFileHandle file = files.GetWriteHandle();
        fwrite(content.data(), 1, content.size(), file.File());
        file.Keep(FilePath(t * 7 + i).c_str(), "tag");
    }

    void Read(int t, int i) {
        CacheFileHandle file = files.GetReadHandle(FilePath(t * 5 + i).c_str(), true, nullptr);
        // An empty handle is a normal outcome here, because other threads evict, rename and remove
        // the same paths; it is not counted as a failure.
        if (!file) return;
        std::string text;
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file.File())) > 0) text.append(buffer, n);
        file.Close();
        // A copy is written whole before it is bound: never torn or mixed.
        if (text.empty() || text.find_first_not_of(text[0]) != std::string::npos || (text.size() - 100) % 50 != 0)
            failures.Add("torn copy of " + FilePath(t * 5 + i));
    }

    // At equal i the eight threads take eight different cases, and each thread passes through all
    // of them in eight steps. Nothing keeps the threads in step, so the actual overlap varies from
    // run to run.
    void Step(int t, int i) {
        switch ((t + i) % 8) {
            case 0:
            case 1:
                Store(t, i);
                break;
            case 2:
                Read(t, i);
                break;
            case 3:
                files.CheckCacheSize(200);
                break;
            case 4: {
                // The name carries the thread number, so threads sharing a folder update different
                // entries in it.
                DirectoryEntry entry((DirPath(i) + "/n" + std::to_string(t)).c_str(), false, i, i, 0);
                dirs.AddUpdateCachedDirectoryEntry(DirPath(i).c_str(), &entry);
                break;
            }
            case 5:
                DeleteDirectoryList(dirs.GetCachedDirectoryListing(DirPath(t + i).c_str()));
                break;
            case 6:
                dirs.FlushDirtyDirectories();
                break;
            case 7:
                // Source and target always differ, as the offset of 1 or 2 is smaller than the
                // number of files.
                if (i % 3 == 0) files.RenameCachedFile(FilePath(i).c_str(), FilePath(i + 1).c_str());
                if (i % 3 == 1) files.CopyCachedFile(FilePath(i).c_str(), FilePath(i + 2).c_str(), nullptr);
                if (i % 3 == 2) files.RemoveCachedFile(FilePath(i).c_str());
                break;
        }
    }

    Failures failures;
};

TEST_F(CachesConcurrencyTest, EightThreadsReadWriteEvictAndFlushOneCache) {
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // worker runs.
        workers.emplace_back([this, t] {
            for (int i = 0; i < Iterations; ++i) {
                // An exception leaving a thread function would terminate the whole process, so it
                // is turned into a recorded failure and the worker goes on with its next step.
                try {
                    Step(t, i);
                } catch (const KDException& e) {
                    failures.Add(std::string(e.name.GetString()) + ": " + e.message.GetString());
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    // Comes after the join, when no worker can use the directory list any more, and before the
    // check below that no directory row is still dirty.
    dirs.Shutdown();
    EXPECT_EQ(failures.List(), std::vector<std::string>{});

    // Quiet again: the accounting matches the rows, every row has its file,
    // no file lacks a row, nothing is left open or dirty.
    EXPECT_EQ(files.GetCurrentCacheSize(), db.GetTotalSizeByType(CacheEntryTypeFile));
    files.CheckCacheSize(0);
    EXPECT_LE(files.GetCurrentCacheSize(), 1500);
    CacheEntryListPtr rows = OwnCacheEntryList(&db, db.GetCacheEntriesByType(CacheEntryTypeFile));
    size_t rowCount = 0;
    // No rows at all come back as a null list, as the last check of this test also expects.
    if (rows) {
        for (CacheEntry* row : rows->Walk()) {
            ++rowCount;
            const std::string local = files.GetPathForCachedFile(row->cacheid).GetString();
            std::error_code error;
            // With an error code, file_size returns -1 on failure instead of throwing, so a
            // missing file shows up as a size mismatch with the reason appended.
            EXPECT_EQ(int64_t(std::filesystem::file_size(local, error)), row->size) << local << error.message();
            EXPECT_EQ(files.GetOpenCount(row->cacheid), 0);
        }
    }
    // Counts from the folder's side. The loop above finds rows without a file; comparing the two
    // counts finds files without a row.
    size_t cacheFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("cf-", 0) == 0) ++cacheFiles;
    EXPECT_EQ(cacheFiles, rowCount);
    EXPECT_EQ(OwnCacheEntryList(&db, db.GetDirtyCacheEntries(CacheEntryTypeDirectory)), nullptr);
}

}  // namespace
