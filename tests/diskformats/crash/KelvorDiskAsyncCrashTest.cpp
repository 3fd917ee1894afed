// A child process queues writes and is killed (SIGKILL) at a named step of a
// write's life; the parent then opens the same cache folder as the next
// start would. Every write acknowledged before the kill must be queued with
// its content, no incoming (type 2) or unreferenced queued data (type 3) and
// no unnamed "cf-*.tmp" may be left, and the queue must drain. The store is
// in memory, so the steps on the bucket itself are not covered here. The
// forked child can hang on a lock a thread of the parent held at the fork
// (seen under AddressSanitizer): until the child is a process of its own,
// these run with the integration tests, which the sanitizer pass leaves out.
#include <dirent.h>

#include <fstream>
#include <iterator>
#include <set>

#include "tests/diskformats/QueueFixture.h"
#include "tests/support/KDTestFork.h"

namespace {

constexpr int kWrites = 5;

std::string Content(int i) { return "content of file " + std::to_string(i) + std::string(size_t(i) * 1000, 'z'); }

class QueueCrash : public QueueFixture, public ::testing::WithParamInterface<const char*> {
protected:
    // The child: a disk and queue of its own on crashFolder; each write that
    // returned is noted (fsynced) in the acknowledgement file.
    // The child: a disk and queue of its own on crashFolder; each write that
    // returned is noted (fsynced) in the acknowledgement file. The point is
    // armed after two writes (copy, bind, insert), or after all writes and
    // before the thread starts (the thread's points).
    int Child(bool threadPoint) {
        MemoryStorageRequest childStore;
        auto clock = std::make_shared<KDFakeClock>(KDFakeClock::SleepMode::Advance);
        TestFormatDisk childDisk(childStore, crashFolder, clock, &onlineCheck);
        childDisk.SetInitialConfiguration(&settings, nullptr, nullptr);
        KelvorDiskAsync queue(clock, &onlineCheck);
        queue.Load(&childDisk);
        for (int i = 0; i < kWrites; ++i) {
            if (!threadPoint && i == 2) setenv("KD_QUEUE_CRASH_POINT", GetParam(), 1);
            StringSource source{Content(i), 0};
            const std::string path = "/f" + std::to_string(i);
            queue.WriteFile(path.c_str(), int64_t(source.data.size()), StringSource::Get, &source, false, false,
                            nullptr, nullptr, nullptr, 0, nullptr);
            FILE* ack = fopen(ackFile.c_str(), "a");
            fprintf(ack, "%d\n", i);
            fflush(ack);
            fsync(fileno(ack));
            fclose(ack);
        }
        if (!threadPoint) return 1;
        setenv("KD_QUEUE_CRASH_POINT", GetParam(), 1);
        queue.Start();
        for (int i = 0; i < 5000 && queue.QueuedOperationCount() > 0; ++i) usleep(2000);
        return 1;
    }

    std::set<int> Acknowledged() {
        std::set<int> acked;
        std::ifstream in(ackFile);
        for (int i; in >> i;) acked.insert(i);
        return acked;
    }

    std::string crashFolder = dir.Path() + "/crash/";
    std::string ackFile = dir.Path() + "/acked";
};

TEST_P(QueueCrash, AcknowledgedWritesSurviveAKill) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot start threads in a child of a threaded process";
#endif
    const bool threadPoint = std::string(GetParam()) == "rebind" || std::string(GetParam()) == "rowdelete";
    int code = 0;
    {
        KDTestFork child([&] { return Child(threadPoint); });
        code = child.Wait();
    }
    EXPECT_EQ(code, 200 + SIGKILL);
    const std::set<int> acked = Acknowledged();
    EXPECT_EQ(acked.size(), threadPoint ? size_t(kWrites) : 2u);

    MemoryStorageRequest restartStore;
    TestFormatDisk restarted(restartStore, crashFolder, diskClock, &onlineCheck);
    restarted.SetInitialConfiguration(&settings, nullptr, nullptr);
    KelvorDiskAsync queue(queueClock, &onlineCheck);
    queue.Load(&restarted);
    CacheDB* db = restarted.GetCacheDB();

    // Nothing half-made is left behind.
    CacheEntryListPtr incoming = OwnCacheEntryList(db, db->GetCacheEntriesByType(CacheEntryTypeIncoming));
    EXPECT_FALSE(incoming && incoming->Count() > 0);
    std::set<std::string> keys, queuedPaths;
    {
        QueuedOperationList list;
        QueuedOperationPool pool(10, 25);
        db->GetQueuedOperations(list, pool);
        while (QueuedOperation* op = list.RemoveFirst()) {
            keys.insert(op->srcpath.GetString());
            queuedPaths.insert(op->path.GetString());
            pool.Release(op);
        }
    }
    std::set<std::string> localNames;
    CacheEntryListPtr data = OwnCacheEntryList(db, db->GetCacheEntriesByType(CacheEntryTypeQueuedData));
    if (data)
        for (KelvorListWalker walk(*data); CacheEntry* e = walk.Current(); walk.Advance()) {
            EXPECT_TRUE(keys.count(e->path.GetString())) << e->path.GetString();
            localNames.insert("cf-" + std::to_string(e->cacheid) + ".tmp");
        }
    CacheEntryListPtr bodies = OwnCacheEntryList(db, db->GetCacheEntriesByType(CacheEntryTypeFile));
    if (bodies)
        for (KelvorListWalker walk(*bodies); CacheEntry* e = walk.Current(); walk.Advance())
            localNames.insert("cf-" + std::to_string(e->cacheid) + ".tmp");
    if (DIR* folder = opendir(crashFolder.c_str())) {
        while (dirent* item = readdir(folder)) {
            const std::string name = item->d_name;
            if (name.rfind("cf-", 0) == 0) {
                EXPECT_TRUE(localNames.count(name)) << "orphan " << name;
            }
        }
        closedir(folder);
    }

    // Every acknowledged write reads back as written: from the queue, or
    // (uploaded to the child's store before the kill) from its cached copy.
    for (int i : acked) {
        const std::string path = "/f" + std::to_string(i);
        std::unique_ptr<DirectoryEntry> entry(queue.GetDirectoryEntry(path.c_str()));
        if (entry) {
            std::string out;
            queue.ReadFile(path.c_str(), Collect, &out, false, false, 0);
            EXPECT_EQ(out, Content(i)) << path;
        } else {
            CStr local;
            ASSERT_TRUE(restarted.GetFileCache()->GetPathForCachedFile(path.c_str(), false, local)) << path;
            std::ifstream in(local.GetString());
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), Content(i)) << path;
        }
    }

    // And the queue drains into the store.
    queue.Start();
    for (int i = 0; i < 20000 && queue.QueuedOperationCount() > 0; ++i) {
        if (!queueClock->WaitForSleepers(1)) break;
        queueClock->AdvanceMs(1000);
    }
    EXPECT_EQ(queue.QueuedOperationCount(), 0);
    for (int i : acked)
        if (queuedPaths.count("/f" + std::to_string(i))) {
            EXPECT_EQ(restartStore.GetObject("f" + std::to_string(i)).data, Content(i)) << i;
        }
    queue.Shutdown();
    diskClock->SetSleepMode(KDFakeClock::SleepMode::Advance);
}

INSTANTIATE_TEST_SUITE_P(Points, QueueCrash, ::testing::Values("copy", "bind", "insert", "rebind", "rowdelete"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
