/*
 * Checks the job queue of AsyncDriveMapper against a scripted host, with no real mounts. Map and
 * Unmap queue jobs on the test's thread, and the mapper's worker passes them to the host, which
 * records them and can stall or throw for one chosen bucket. The two threads meet through the
 * host's atomics and its locked record, which is compared once the queue has drained or the mapper
 * is gone. The host is declared before the mapper in each test, because the worker may call it
 * until the mapper is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/KDException.h"
#include "manager/AsyncDriveMapper.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// Job targets are only compared, never used: fake bucket managers.
BucketManager* Bucket(int n) { return reinterpret_cast<BucketManager*>(static_cast<uintptr_t>(0x1000 * n)); }

// Records every job; a job of the held bucket waits until released, one of the
// throwing bucket throws.
class ScriptedHost : public IDriveMapHost {
public:
    void MapDrive(BucketManager* bucket) override { Run(bucket, 'm'); }
    void UnmapDrive(BucketManager* bucket) override { Run(bucket, 'u'); }

    // Returns a copy made under the lock, so the caller can compare it while the worker goes on
    // adding jobs.
    std::vector<std::pair<BucketManager*, char>> Ran() {
        std::lock_guard<std::mutex> guard(lock);
        return ran;
    }

    // Null, the initial value, selects no job, since the tests number their buckets from 1.
    std::atomic<BucketManager*> held{nullptr};
    std::atomic<BucketManager*> throwing{nullptr};
    std::atomic<bool> release{false};
    std::atomic<bool> heldStarted{false};
    std::atomic<int> concurrent{0};
    std::atomic<int> mostConcurrent{0};

private:
    // The record is made after the hold and before the throw: a held job is missing from the list
    // until it is released, while a throwing job still appears in it.
    void Run(BucketManager* bucket, char what) {
        // A second job that began while another was inside would see 2 here, and mostConcurrent
        // would keep that peak.
        const int now = ++concurrent;
        if (now > mostConcurrent) mostConcurrent = now;
        if (bucket == held.load()) {
            heldStarted = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            ran.emplace_back(bucket, what);
        }
        // Counted down before the throw, so a failing job does not look as if it were still
        // running.
        --concurrent;
        if (bucket == throwing.load()) KD_THROW_MSG(xDriveMapFailed, "scripted mount failure");
    }

    std::mutex lock;
    std::vector<std::pair<BucketManager*, char>> ran;
};

}  // namespace

TEST(AsyncDriveMapper, RunsAHundredJobsFirstInFirstOutOneAtATime) {
    ScriptedHost host;
    AsyncDriveMapper mapper(&host);
    std::vector<std::pair<BucketManager*, char>> expected;
    for (int n = 1; n <= 100; ++n) {
        // Every third job is an unmap, 33 of the 100, so the comparison covers the kind of each
        // job as well as its order.
        if (n % 3 == 0) {
            mapper.Unmap(Bucket(n));
            expected.emplace_back(Bucket(n), 'u');
        } else {
            mapper.Map(Bucket(n));
            expected.emplace_back(Bucket(n), 'm');
        }
    }
    EXPECT_TRUE(mapper.PauseAndDrain());
    mapper.UnpauseQueue();
    EXPECT_EQ(host.Ran(), expected);
    EXPECT_EQ(host.mostConcurrent.load(), 1);
}

TEST(AsyncDriveMapper, DrainOfAStoppedWorkerIsTrueAtOnce) {
    ScriptedHost host;
    AsyncDriveMapper mapper(&host);
    mapper.ShutdownAndWait();
    // No worker is left to empty the queue, so the drain must not wait for one.
    EXPECT_TRUE(mapper.PauseAndDrain());
    mapper.UnpauseQueue();
}

// A mount that hangs: the drain answers false at its deadline, and the lock
// the caller held around it is free again.
TEST(AsyncDriveMapper, DrainEndsAtItsDeadlineWhileAMountHangs) {
    ScriptedHost host;
    host.held = Bucket(1);
    auto clock = std::make_shared<KDFakeClock>();
    AsyncDriveMapper mapper(&host, clock);
    std::recursive_mutex managerLock;
    mapper.Map(Bucket(1));
    // Waits until the worker is inside the mount; only then is the drain sure to meet a running
    // job.
    ASSERT_TRUE(Eventually([&] { return host.heldStarted.load(); }));
    // -1 means no answer yet, 0 that the drain gave up, 1 that it finished.
    std::atomic<int> answer{-1};
    std::thread shutter([&] {
        std::lock_guard<std::recursive_mutex> guard(managerLock);
        mapper.Unmap(Bucket(1));
        answer = mapper.PauseAndDrain() ? 1 : 0;
        mapper.UnpauseQueue();
    });
    // Moves the clock past the limit until the drain, whenever it began, gives up.
    ASSERT_TRUE(Eventually([&] {
        clock->AdvanceMs(AsyncDriveMapper::kDrainSeconds * 1000 + 1);
        return answer.load() != -1;
    }));
    shutter.join();
    EXPECT_EQ(answer.load(), 0);
    // The lock is recursive, but this thread never held it, so try_lock succeeds only because the
    // other thread's guard has let go.
    EXPECT_TRUE(managerLock.try_lock());
    managerLock.unlock();
    // The held job loops until this is set, and the mapper is destroyed on leaving the test.
    host.release = true;
}

// After a drain that timed out, the shut-down bucket's queued jobs are
// dropped unrun; the running one is reported until it returns.
TEST(AsyncDriveMapper, ForgottenBucketsQueuedJobsNeverRun) {
    ScriptedHost host;
    host.held = Bucket(1);
    AsyncDriveMapper mapper(&host);
    mapper.Map(Bucket(1));
    ASSERT_TRUE(Eventually([&] { return host.heldStarted.load(); }));
    mapper.Unmap(Bucket(1));
    mapper.Map(Bucket(2));
    mapper.Unmap(Bucket(1));
    // Behind the running mount wait unmap 1, map 2 and unmap 1. Forgetting bucket 1 drops both of
    // its unmaps and leaves map 2, which the expected list below shows.
    EXPECT_TRUE(mapper.ForgetBucket(Bucket(1)));  // its first job still runs
    EXPECT_TRUE(mapper.RunsFor(Bucket(1)));
    host.release = true;
    EXPECT_TRUE(mapper.PauseAndDrain());
    mapper.UnpauseQueue();
    EXPECT_FALSE(mapper.RunsFor(Bucket(1)));
    EXPECT_FALSE(mapper.ForgetBucket(Bucket(1)));
    const std::vector<std::pair<BucketManager*, char>> expected{{Bucket(1), 'm'}, {Bucket(2), 'm'}};
    EXPECT_EQ(host.Ran(), expected);
}

TEST(AsyncDriveMapper, AJobThatThrowsIsReportedAndTheNextRuns) {
    ScriptedHost host;
    host.throwing = Bucket(1);
    AsyncDriveMapper mapper(&host);
    mapper.Map(Bucket(1));
    mapper.Map(Bucket(2));
    EXPECT_TRUE(mapper.PauseAndDrain());
    mapper.UnpauseQueue();
    const std::vector<std::pair<BucketManager*, char>> expected{{Bucket(1), 'm'}, {Bucket(2), 'm'}};
    EXPECT_EQ(host.Ran(), expected);
}

TEST(AsyncDriveMapper, DestroyingDeletesQueuedJobsUnrun) {
    ScriptedHost host;
    host.held = Bucket(1);
    {
        AsyncDriveMapper mapper(&host);
        mapper.Map(Bucket(1));
        ASSERT_TRUE(Eventually([&] { return host.heldStarted.load(); }));
        for (int n = 2; n <= 5; ++n) mapper.Map(Bucket(n));
        // Shutdown is requested before the release. In the other order the worker could finish job
        // 1 and start job 2 before it learned that it should stop.
        mapper.ShutdownAsyncThread();
        host.release = true;
    }
    const std::vector<std::pair<BucketManager*, char>> expected{{Bucket(1), 'm'}};
    EXPECT_EQ(host.Ran(), expected);
}
