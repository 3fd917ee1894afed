// Where a queued write's data lives: small data in its database row, larger
// data in a cache file. Each size on either side of the limit must read back,
// survive a restart, upload, become the path's cached copy, be archived on a
// final failure and leave nothing behind when the store fails.
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "foundation/FileSystemCalls.h"
#include "tests/diskformats/QueueFixture.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/FaultInjectingFileSystem.h"

namespace {

using namespace queuetest;

constexpr int64_t kLimit = KelvorDiskAsync::InlineDataLimit;

// Bytes of every value, NULs included, so nothing is cut at a terminator.
std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = char((i * 31 + 7) % 256);
    return data;
}

class QueuedDataSizes : public QueueFixture, public ::testing::WithParamInterface<int64_t> {
protected:
    bool Inline() const { return GetParam() <= kLimit; }
    std::string Data() const { return Pattern(size_t(GetParam())); }

    // "cf-*.tmp" names in the cache folder.
    std::vector<std::string> LocalFiles() {
        std::vector<std::string> names;
        if (DIR* folder = opendir(cacheFolder.c_str())) {
            while (dirent* item = readdir(folder))
                if (strncmp(item->d_name, "cf-", 3) == 0) names.push_back(item->d_name);
            closedir(folder);
        }
        return names;
    }
    static std::string FileText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The queued data row of the only queued write.
    CacheEntryPtr QueuedData() {
        const auto rows = Rows();
        if (rows.size() != 1) return OwnCacheEntry(disk.GetCacheDB(), nullptr);
        return OwnCacheEntry(disk.GetCacheDB(), disk.GetCacheDB()->GetCacheEntry(rows[0].srcpath.GetString()));
    }
    void ExpectNothingLeft() {
        EXPECT_TRUE(Rows().empty());
        EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
        EXPECT_EQ(CacheEntries(CacheEntryTypeIncoming), 0u);
        EXPECT_TRUE(LocalFiles().empty());
    }
};

TEST_P(QueuedDataSizes, SmallDataLivesInItsRowLargerInAFile) {
    Put("/a.bin", Data());
    CacheEntryPtr data = QueuedData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->type, CacheEntryTypeQueuedData);
    EXPECT_EQ(data->inlineData, Inline());
    EXPECT_EQ(data->size, GetParam());
    EXPECT_EQ(LocalFiles().size(), Inline() ? 0u : 1u);
    EXPECT_EQ(disk.GetFileCache()->GetCurrentCacheSize(), GetParam());
    EXPECT_EQ(Read("/a.bin"), Data());
    // A restart reads the same rows back.
    Restart();
    EXPECT_EQ(Read("/a.bin"), Data());
    EXPECT_EQ(disk.GetFileCache()->GetCurrentCacheSize(), GetParam());
}

TEST_P(QueuedDataSizes, UploadedDataBecomesThePathsCachedCopy) {
    Put("/a.bin", Data());
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    const auto calls = disk.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, Data());
    EXPECT_EQ(store.GetObject("a.bin").data, Data());
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
    CacheEntryPtr copy = OwnCacheEntry(disk.GetCacheDB(), disk.GetCacheDB()->GetCacheEntry("/a.bin"));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->type, CacheEntryTypeFile);
    EXPECT_FALSE(copy->inlineData);
    EXPECT_EQ(copy->size, GetParam());
    EXPECT_EQ(FileText(disk.GetFileCache()->GetPathForCachedFile(copy->cacheid).GetString()), Data());
    EXPECT_EQ(LocalFiles().size(), 1u);
    EXPECT_EQ(disk.GetFileCache()->GetCurrentCacheSize(), GetParam());
}

// The upload's end hands the data from its key to the path's copy: a read at
// any moment of it finds the data.
TEST_P(QueuedDataSizes, ReadsWhileAnUploadEndsFindTheData) {
    Queue().Start();
    for (int round = 1; round <= 10; ++round) {
        const std::string path = "/r" + std::to_string(round);
        Put(path.c_str(), Data());
        std::atomic<bool> finished{false};
        std::string failure;
        std::thread reader([&] {
            while (!finished && failure.empty()) {
                try {
                    if (Read(path.c_str()) != Data()) failure = "other data";
                } catch (const KDException& e) {
                    failure = std::to_string(e.code) + " " + e.message.GetString();
                }
            }
        });
        const bool uploaded = RunUntilFinished(round);
        finished = true;
        reader.join();
        ASSERT_TRUE(uploaded);
        ASSERT_EQ(failure, "") << "round " << round;
    }
}

TEST_P(QueuedDataSizes, FinalFailureKeepsTheDataUnderFailedUploads) {
    settings.retryCount.Set(0);
    disk.FailAlways(ScriptedFailure{xFailed, 0});
    Put("/dir/kept.bin", Data());
    Queue().Start();
    ASSERT_TRUE(RunUntilFinished(1));
    const auto names = FailedUploads();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(FileText(serviceCache + "/FailedUploads/" + names[0]), Data());
    ExpectNothingLeft();
}

TEST_P(QueuedDataSizes, DatabaseFailureAtTheInsertLeavesNothing) {
    Queue();
    disk.GetCacheDB()->Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON queuedoperations BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_EQ(ThrownBy([&] { Put("/a.bin", Data()); }).code, xDatabaseFailure);
    ExpectNothingLeft();
    EXPECT_EQ(disk.GetFileCache()->GetCurrentCacheSize(), 0);
    disk.GetCacheDB()->Exec("DROP TRIGGER refuse");
    Put("/a.bin", Data());
    EXPECT_EQ(Read("/a.bin"), Data());
}

// Claims one byte more than it was asked for once the first piece is out.
struct OverlongSource {
    StringSource source;
    static bool Get(char* buffer, int* length, int maximum, void* user) {
        auto* s = static_cast<OverlongSource*>(user);
        StringSource::Get(buffer, length, maximum, &s->source);
        if (s->source.offset >= s->source.data.size()) *length = maximum + 1;
        return true;
    }
};

TEST_P(QueuedDataSizes, SourceShortOrLongOfItsSizeLeavesNothing) {
    if (GetParam() == 0) GTEST_SKIP() << "an empty write asks its source for nothing";
    const std::string shorter = Pattern(size_t(GetParam() - 1));
    StringSource source{shorter, 0};
    EXPECT_EQ(ThrownBy([&] {
                  Queue().WriteFile("/a.bin", GetParam(), StringSource::Get, &source, false, false, nullptr, nullptr,
                                    nullptr, 0, nullptr);
              }).code,
              xClientDisconnected);
    ExpectNothingLeft();
    OverlongSource longer{{Data(), 0}};
    EXPECT_EQ(ThrownBy([&] {
                  Queue().WriteFile("/a.bin", GetParam(), OverlongSource::Get, &longer, false, false, nullptr, nullptr,
                                    nullptr, 0, nullptr);
              }).code,
              xClientDisconnected);
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Sizes, QueuedDataSizes, ::testing::Values(0, 5, kLimit, kLimit + 1, 3 * 1048576 + 17),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                             return "Bytes" + std::to_string(info.param);
                         });

using QueuedDataTest = QueueFixture;

// The upload went through but the copy cannot be written out: the write is
// done, the path is simply not cached.
TEST_F(QueuedDataTest, FailedWriteOutOfInlineDataLeavesThePathUncached) {
    Put("/a.txt", "small");
    FaultInjectingFileSystem faults(cacheFolder);
    faults.FailNth(FileCall::kSync, 1, EIO);
    {
        ScopedFileSystemCalls scope(faults);
        Queue().Start();
        ASSERT_TRUE(RunUntilFinished(1));
    }
    EXPECT_TRUE(faults.Fired());
    EXPECT_EQ(store.GetObject("a.txt").data, "small");
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(CacheEntries(CacheEntryTypeQueuedData), 0u);
    EXPECT_EQ(CacheEntries(CacheEntryTypeFile), 0u);
    EXPECT_TRUE(FailedUploads().empty());
    EXPECT_EQ(disk.GetFileCache()->GetCurrentCacheSize(), 0);
    EXPECT_EQ(Read("/a.txt"), "small");
}

// Only the data file and the folder go through the file seam; small data
// needs neither.
TEST_F(QueuedDataTest, SmallWriteMakesNoFileAndNoSyncOutsideTheDatabase) {
    Queue();
    FaultInjectingFileSystem counted(cacheFolder);
    {
        ScopedFileSystemCalls scope(counted);
        Put("/small", Pattern(4096));
    }
    EXPECT_EQ(counted.CountAll(), 0u);
    {
        ScopedFileSystemCalls scope(counted);
        Put("/large", Pattern(size_t(kLimit) + 1));
    }
    EXPECT_EQ(counted.Count(FileCall::kSync), 2u);  // the data file, then the folder
}

}  // namespace
