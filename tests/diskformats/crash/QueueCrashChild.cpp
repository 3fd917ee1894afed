// The queue's crash child: runs the write-behind queue over the advanced disk
// on the local object store and writes the files of QueueCrashRig.h. The
// test arms one crash point (KD_CRASH_POINT) in its environment; unarmed, it
// prints "done" and ends with 0 after both rounds drained. It runs as a test
// binary of its own, so the tests' endpoint table keeps it on loopback.
// Usage: diskformats_crash_child CACHE_DIRECTORY BUCKET ACK_FILE
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "foundation/KDException.h"
#include "tests/diskformats/crash/QueueCrashRig.h"
#include "tests/support/disk/DiskTestData.h"

namespace {

void Acknowledge(int ack, int round, int i) {
    const std::string line = std::to_string(round) + " " + std::to_string(i) + "\n";
    if (write(ack, line.data(), line.size()) != ssize_t(line.size()) || fsync(ack) != 0) _exit(3);
}

bool Drain(KelvorDiskAsync& queue) {
    // Bounded: a queue that never drains fails the test instead of hanging it.
    for (int i = 0; i < 120000 && queue.QueuedOperationCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return queue.QueuedOperationCount() == 0;
}

int RunChild(const char* cacheDirectory, const char* bucket, const char* ackFile) {
    using namespace queuecrash;
    const int ack = open(ackFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (ack < 0) return 2;
    QueueRig rig(cacheDirectory, bucket);
    rig.queue->Start();
    for (int round = 1; round <= 2; ++round) {
        // Every write of a round is acknowledged before its first upload.
        rig.queue->PauseQueuedOperations();
        for (int i = 0; i < kFiles; ++i) {
            const std::string data = Content(round, i);
            StringSource source{data};
            CStr attributes = Attributes(i);
            rig.queue->WriteFile(Path(i).c_str(), int64_t(data.size()), StringSource::Get, &source, false, false,
                                 round == 2 ? &attributes : nullptr, nullptr, nullptr, 0, nullptr);
            Acknowledge(ack, round, i);
        }
        rig.queue->UnpauseQueuedOperations();
        if (!Drain(*rig.queue)) return 4;
    }
    close(ack);
    printf("\ndone\n");
    fflush(stdout);
    return 0;
}

std::vector<std::string> arguments;  // CACHE_DIRECTORY BUCKET ACK_FILE

TEST(QueueCrashChild, WritesBothRounds) {
    ASSERT_EQ(arguments.size(), 3u) << "usage: diskformats_crash_child CACHE_DIRECTORY BUCKET ACK_FILE";
    KelvorHTTP::GlobalInit();
    try {
        EXPECT_EQ(RunChild(arguments[0].c_str(), arguments[1].c_str(), arguments[2].c_str()), 0);
    } catch (const KDException& e) {
        FAIL() << e.code << " " << e.message.GetString();
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    arguments.assign(argv + 1, argv + argc);
    return RUN_ALL_TESTS();
}
