// The write-behind queue killed (SIGKILL) at named steps of a write's life,
// as a process of its own (diskformats_crash_child) over the advanced disk on
// the local object store, then started again on the same cache folder.
// Every write acknowledged before the kill must read back at once (pending or
// from the bucket), nothing half-made may be left in the cache (no incoming
// row, no queued data without its row, no unnamed "cf-*.tmp"), and after
// the queue drained a disk with an empty cache must read every acknowledged
// write from the bucket with its attributes.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "diskcore/CacheEntryPtr.h"
#include "diskcore/DirectoryEntry.h"
#include "diskcore/DirectoryList.h"
#include "diskcore/FileCache.h"
#include "tests/diskformats/crash/QueueCrashRig.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestTempDir.h"
#include "tests/support/shared/SwiftFixture.h"

namespace {

using namespace queuecrash;

// A point and the passes of it that go by first: the child passes every
// point of a write kFiles times in each round.
struct CrashCase {
    const char* point;
    int skip;
    size_t acknowledged;      // writes acknowledged before the kill
    const char* suffix = "";  // tells cases of one point apart
    size_t strayContent = 0;  // content objects the kill leaves unreferenced
};

const CrashCase kCases[] = {
    {"copy", kFiles + 2, kFiles + 2},                 // copying the third overwrite (data kept in the database)
    {"synced", kFiles + 2, kFiles + 2},               // its data read, nothing stored
    {"insert", kFiles + 2, kFiles + 2},               // data and row stored, not yet returned
    {"copy", kFiles + 3, kFiles + 3, "LargeData"},    // copying the fourth overwrite (data kept in a file)
    {"synced", kFiles + 3, kFiles + 3, "LargeData"},  // its data and folder durable, nothing bound
    {"insert", kFiles + 3, kFiles + 3, "LargeData"},  // bound and queued, not yet returned
    // First overwrite: content stored. Its marker was never kept anywhere, so
    // that object stays for the consistency check ("/lost and found").
    {"contentput", kFiles, 2 * kFiles, "", 1},
    {"newpointer", kFiles, 2 * kFiles},       // its new pointer beside the old
    {"newpointer", 0, kFiles, "OfANewFile"},  // the first file's first pointer
    {"oldpointer", 0, 2 * kFiles},            // the old pointer gone
    {"writeout", kFiles - 1, 2 * kFiles},     // uploaded, database-kept data written out as the path's copy
    {"rebind", kFiles, 2 * kFiles},           // uploaded, data bound as the path's copy
    {"rowdelete", kFiles, 2 * kFiles},        // only its row left
};

bool AddName(FoundObjectType, const char* name, int64_t, int64_t, const char*, void* names) {
    static_cast<std::vector<std::string>*>(names)->emplace_back(name);
    return true;
}

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.point << c.suffix; }

void Collect(const char* data, int length, const HTTPDataReceivedContext& context) {
    static_cast<std::string*>(context.userData)->append(data, size_t(length));
}

std::string ReadBack(KelvorDiskAPI& disk, const std::string& path) {
    std::string out;
    disk.ReadFile(path.c_str(), Collect, &out, false, true, 0);
    return out;
}

bool WaitDrained(KelvorDiskAsync& queue) {
    for (int i = 0; i < 120000 && queue.QueuedOperationCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return queue.QueuedOperationCount() == 0;
}

class QueueCrashTest : public SwiftTest, public ::testing::WithParamInterface<CrashCase> {
protected:
    // The newest acknowledged round of each file index, and the line count.
    std::map<int, int> Acknowledged(size_t& lines) {
        std::map<int, int> latest;
        std::ifstream in(ackFile_);
        lines = 0;
        for (int round, i; in >> round >> i; ++lines) latest[i] = std::max(latest[i], round);
        return latest;
    }

    // Queued rows, queued data and local files agree: nothing half-made.
    static void ExpectNothingHalfMade(KelvorDiskBase& disk) {
        CacheDB* db = disk.GetCacheDB();
        CacheEntryListPtr incoming = OwnCacheEntryList(db, db->GetCacheEntriesByType(CacheEntryTypeIncoming));
        EXPECT_FALSE(incoming && incoming->Count() > 0);
        std::set<std::string> keys;
        {
            QueuedOperationList list;
            QueuedOperationPool pool(10, 25);
            db->GetQueuedOperations(list, pool);
            while (QueuedOperation* op = list.RemoveFirst()) {
                keys.insert(op->srcpath.GetString());
                pool.Release(op);
            }
        }
        std::set<std::string> localNames;
        for (CacheEntryType type : {CacheEntryTypeQueuedData, CacheEntryTypeFile}) {
            CacheEntryListPtr rows = OwnCacheEntryList(db, db->GetCacheEntriesByType(type));
            if (!rows) continue;
            for (CacheEntry* e : rows->Walk()) {
                if (type == CacheEntryTypeQueuedData) {
                    EXPECT_TRUE(keys.count(e->path.GetString())) << e->path.GetString();
                }
                localNames.insert("cf-" + std::to_string(e->cacheid) + ".tmp");
            }
        }
        DIR* folder = opendir(disk.GetFileCache()->GetCacheFolder().GetString());
        ASSERT_TRUE(folder);
        while (dirent* item = readdir(folder)) {
            const std::string name = item->d_name;
            if (name.rfind("cf-", 0) == 0) {
                EXPECT_TRUE(localNames.count(name)) << "orphan " << name;
            }
        }
        closedir(folder);
    }

    KDTestTempDir dir_;
    std::string cacheDirectory_ = dir_.Path() + "/service/";
    std::string ackFile_ = dir_.File("acked");
};

TEST_P(QueueCrashTest, AcknowledgedWritesSurviveAKillAndDrainToTheBucket) {
    const CrashCase& c = GetParam();
    int code = 0;
    {
        KDTestProcess child({KD_CRASH_CHILD, cacheDirectory_, bucket_, ackFile_},
                            {{"KD_CRASH_POINT", std::string(c.point) + ":" + std::to_string(c.skip)}});
        bool done = false;
        try {
            while (!done) done = child.ReadLine(std::chrono::seconds(240)) == "done";
        } catch (const std::runtime_error&) {
            // Output ended: the child is gone.
        }
        EXPECT_FALSE(done) << "the point was never reached";
        code = child.Stop();
    }
    ASSERT_EQ(code, 128 + SIGKILL);
    size_t lines = 0;
    const std::map<int, int> acked = Acknowledged(lines);
    EXPECT_EQ(lines, c.acknowledged);
    ASSERT_EQ(acked.size(), size_t(kFiles));

    {
        QueueRig restarted(cacheDirectory_, bucket_);
        ExpectNothingHalfMade(*restarted.disk);
        // Before anything runs: every acknowledged write reads back, pending
        // or already on the bucket. A write not acknowledged may have landed.
        for (const auto& [i, round] : acked) {
            const std::string got = ReadBack(*restarted.queue, Path(i));
            if (round == 2 || got != Content(1, i)) {
                EXPECT_EQ(got, Content(2, i)) << Path(i);
            }
        }
        restarted.queue->Start();
        ASSERT_TRUE(WaitDrained(*restarted.queue));
        ExpectNothingHalfMade(*restarted.disk);
    }

    // The bucket, through a disk with an empty cache.
    QueueRig fresh(dir_.Path() + "/fresh/", bucket_);
    for (const auto& [i, round] : acked) {
        const std::string got = ReadBack(*fresh.disk, Path(i));
        if (round == 2 || got != Content(1, i)) {
            EXPECT_EQ(got, Content(2, i)) << Path(i);
        }
        if (got == Content(2, i)) {
            std::unique_ptr<DirectoryEntry> entry(fresh.disk->GetDirectoryEntry(Path(i).c_str()));
            ASSERT_TRUE(entry);
            const char* mode = entry->attributes.GetKV("mode");
            EXPECT_STREQ(mode, Attributes(i).GetKV("mode")) << Path(i);
        }
    }
    // Only the files: a kill between the new pointer and the end of the write
    // leaves no second pointer of the name to show as a copy.
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> list(fresh.disk->GetDirectoryListing("", nullptr),
                                                                  DeleteDirectoryList);
    ASSERT_TRUE(list);
    size_t files = 0;
    for (DirectoryEntry* entry : list->Walk()) {
        EXPECT_TRUE(std::regex_match(entry->path, std::regex("/f[0-9]+"))) << entry->path;
        ++files;
    }
    EXPECT_EQ(files, size_t(kFiles));
    std::vector<std::string> contents;
    request_.GetObjectListCB("FILES/", AddName, &contents, nullptr, 0, nullptr);
    EXPECT_EQ(contents.size(), size_t(kFiles) + c.strayContent);
}

INSTANTIATE_TEST_SUITE_P(Points, QueueCrashTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.point) + info.param.suffix; });

}  // namespace
