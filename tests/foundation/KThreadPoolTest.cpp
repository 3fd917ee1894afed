/*
 * Tests how KThreadPool starts, wakes and ends its workers while the jobs themselves live in a
 * queue owned by the producer. Add stores a job and then signals the pool; a worker comes back
 * from WorkerWait, takes a job under the queue's lock, runs it and counts it, until WorkerWait
 * returns false and the worker leaves. Gates keep workers busy for as long as a test needs, which
 * makes the worker counts predictable. Eventually is used for states that other threads reach in
 * their own time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "RuntimeTestSupport.h"
#include "foundation/KThreadPool.h"
#include "tests/support/KDTestEventually.h"

namespace {

using Clock = std::chrono::steady_clock;

// A producer's own queue, as the pool's users keep one. It outlives the pool in
// these tests so that workers still busy after a timed-out shutdown stay valid.
struct WorkQueue {
    std::mutex lock;
    std::deque<std::function<void()>> jobs;
    std::atomic<int> done{0};
    std::atomic<int> workersLeft{0};

    // The raw pointer is the last argument of Init, and it must stay valid until the worker has
    // left.
    static void* Worker(void* raw) {
        auto* queue = static_cast<WorkQueue*>(raw);
        while (KThreadPool::WorkerWait()) {
            std::function<void()> job;
            {
                std::lock_guard<std::mutex> guard(queue->lock);
                // A wake-up is not tied to one particular job: another worker may have emptied the
                // queue already, so this one goes back to waiting.
                if (queue->jobs.empty()) continue;
                job = std::move(queue->jobs.front());
                queue->jobs.pop_front();
            }
            // Runs outside the lock; a job blocked at a gate would otherwise stop the other
            // workers and Add as well.
            job();
            ++queue->done;
        }
        ++queue->workersLeft;
        return nullptr;
    }

    // The job is stored before the signal. The other way round, a worker could wake, find the
    // queue empty and wait again, leaving the job behind. The lock is released first, so the woken
    // worker does not run straight into it.
    void Add(KThreadPool& pool, std::function<void()> job) {
        {
            std::lock_guard<std::mutex> guard(lock);
            jobs.push_back(std::move(job));
        }
        pool.WorkerSignal();
    }
};

// Blocks the jobs that wait on it until released.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> waiting{0};
    // The job keeps a pointer to this gate, so the gate must outlive it. waiting counts the jobs
    // that have started and does not go down again.
    std::function<void()> Job() {
        return [this] {
            ++waiting;
            while (!open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
};

}  // namespace

TEST(KThreadPool, GrowsOnlyWhenNoWorkerIsIdleAndBelowMaximum) {
    auto queue = std::make_shared<WorkQueue>();
    KThreadPool pool("GrowPool");
    // With a minimum of 0 no thread exists until the first signal.
    pool.Init(0, 10, WorkQueue::Worker, queue.get());
    EXPECT_EQ(pool.WorkerCount(), 0);

    Gate gate;
    queue->Add(pool, gate.Job());
    ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 1; }));
    EXPECT_EQ(pool.WorkerCount(), 1);  // one busy worker, none idle
    queue->Add(pool, gate.Job());
    ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 2; }));
    EXPECT_EQ(pool.WorkerCount(), 2);  // so the next signal started a second one

    gate.open = true;
    // Both workers must be idle again before the next job, or the signal could rightly start a
    // third one.
    ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 2; }));
    queue->Add(pool, [] {});
    ASSERT_TRUE(Eventually([&] { return queue->done.load() == 3; }));
    EXPECT_EQ(pool.WorkerCount(), 2);  // an idle worker took it: none started
    pool.Shutdown(0);
}

TEST(KThreadPool, BurstOfSignalsCountsAnIdleWorkerOnce) {
    auto queue = std::make_shared<WorkQueue>();
    KThreadPool pool("BurstPool");
    pool.Init(1, 8, WorkQueue::Worker, queue.get());
    ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 1; }));
    Gate gate;
    // The idle worker can answer for just one of the four signals, so three more must be started:
    // 1 + 3 = 4, below the maximum of 8. Counting it again for a later signal would leave a job
    // stuck behind the closed gate.
    for (int i = 0; i < 4; ++i) queue->Add(pool, gate.Job());  // faster than the idle worker wakes
    ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 4; }));
    EXPECT_EQ(pool.WorkerCount(), 4);
    gate.open = true;
    pool.Shutdown(0);
    EXPECT_EQ(queue->workersLeft.load(), 4);
}

TEST(KThreadPool, NeverGrowsPastTheMaximum) {
    auto queue = std::make_shared<WorkQueue>();
    KThreadPool pool("MaxPool");
    pool.Init(1, 2, WorkQueue::Worker, queue.get());
    Gate gate;
    for (int i = 0; i < 4; ++i) queue->Add(pool, gate.Job());
    // Two jobs occupy both workers; the other two stay queued until the gate opens.
    ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 2; }));
    EXPECT_EQ(pool.WorkerCount(), 2);
    gate.open = true;
    // Waits for all four jobs first, so the result does not depend on what Shutdown does with jobs
    // still queued.
    ASSERT_TRUE(Eventually([&] { return queue->done.load() == 4; }));
    pool.Shutdown(0);
    EXPECT_EQ(queue->workersLeft.load(), 2);
}

TEST(KThreadPool, ShutdownWithoutTimeoutWaitsForEveryWorker) {
    auto queue = std::make_shared<WorkQueue>();
    KThreadPool pool("WaitPool");
    pool.Init(3, 3, WorkQueue::Worker, queue.get());
    Gate gate;
    queue->Add(pool, gate.Job());
    ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 1; }));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate.open = true;
    });
    const auto start = Clock::now();
    pool.Shutdown(0);
    // The gate opens about 200 ms after the opener starts, slightly before the clock is read, so
    // the bound leaves some slack.
    EXPECT_GE(ElapsedMs(start), 150);
    EXPECT_EQ(queue->workersLeft.load(), 3);
    EXPECT_EQ(pool.WorkerCount(), 0);
    opener.join();
}

TEST(KThreadPool, ShutdownWithTimeoutReturnsAndDestroyingThePoolIsSafe) {
    auto queue = std::make_shared<WorkQueue>();
    auto pool = std::make_unique<KThreadPool>("TimeoutPool");
    pool->Init(2, 2, WorkQueue::Worker, queue.get());
    Gate gate;
    queue->Add(*pool, gate.Job());
    ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 1; }));

    const auto start = Clock::now();
    // The busy worker cannot leave while the gate is closed, so this call has to give up after its
    // 300 ms.
    pool->Shutdown(300);
    const long took = ElapsedMs(start);
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 2000);
    ASSERT_TRUE(Eventually([&] { return queue->workersLeft.load() == 1; }));  // the idle one left

    // Destroyed before the gate opens, so the worker calls WorkerWait when its pool object is gone
    // and must still be told to leave.
    pool.reset();  // the busy worker still has to come back to WorkerWait
    gate.open = true;
    ASSERT_TRUE(Eventually([&] { return queue->workersLeft.load() == 2; }));
    EXPECT_EQ(queue->done.load(), 1);
}

TEST(KThreadPool, DestroyingARunningPoolLetsIdleWorkersLeave) {
    auto queue = std::make_shared<WorkQueue>();
    {
        KThreadPool pool("DroppedPool");
        pool.Init(3, 3, WorkQueue::Worker, queue.get());
        // All three are inside WorkerWait when the pool is destroyed, so they have to be woken in
        // order to leave.
        ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 3; }));
    }
    ASSERT_TRUE(Eventually([&] { return queue->workersLeft.load() == 3; }));
}

namespace {
// A worker that ends without ever calling WorkerWait.
void* ReturnAtOnce(void*) { return nullptr; }
}  // namespace

TEST(KThreadPool, WorkerThatReturnsOnItsOwnIsCountedGone) {
    KThreadPool pool("ShortPool");
    pool.Init(2, 2, ReturnAtOnce, nullptr);
    ASSERT_TRUE(Eventually([&] { return pool.WorkerCount() == 0; }));
    // Must return although no worker is left to answer it.
    pool.Shutdown(0);
}

// The calling thread was not started by a pool; false makes a worker loop end at once.
TEST(KThreadPool, WorkerWaitOutsideAWorkerIsFalse) { EXPECT_FALSE(KThreadPool::WorkerWait()); }

TEST(KThreadPool, SignalAfterShutdownStartsNothing) {
    auto queue = std::make_shared<WorkQueue>();
    KThreadPool pool("StoppedPool");
    pool.Init(0, 4, WorkQueue::Worker, queue.get());
    pool.Shutdown(0);
    queue->Add(pool, [] {});
    // Something that must not happen cannot be polled for, so a short pause gives a wrongly
    // started worker time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pool.WorkerCount(), 0);
    EXPECT_EQ(queue->done.load(), 0);
}
