#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "RuntimeTestSupport.h"
#include "foundation/KBackgroundWorker.h"
#include "foundation/KDException.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

// Shared by the jobs and the test: what ran, and how many jobs are alive.
struct Journal {
    std::mutex lock;
    std::vector<int> ran;
    std::atomic<int> alive{0};
    std::atomic<bool> holdFirst{false};  // the job with id 1 waits for release
    std::atomic<bool> release{false};
    std::atomic<bool> firstStarted{false};
    std::atomic<bool> firstUntilDrain{false};  // the job with id 1 runs until a drain waits for it
    int heldFrom = 1000;                       // jobs with this id and above wait for release

    void Ran(int id) {
        std::lock_guard<std::mutex> guard(lock);
        ran.push_back(id);
    }
    std::vector<int> Ran() {
        std::lock_guard<std::mutex> guard(lock);
        return ran;
    }
};

struct TestJob : KelvorListLinks<TestJob> {
    TestJob(Journal& j, int i, bool t = false) : journal(j), id(i), throws(t) { ++journal.alive; }
    ~TestJob() { --journal.alive; }
    Journal& journal;
    int id;
    bool throws;
};

class TestWorker : public KBackgroundWorker<TestJob> {
public:
    explicit TestWorker(std::shared_ptr<KDClock> clock = nullptr)
        : KBackgroundWorker<TestJob>("TestWorker", std::move(clock)) {}
    ~TestWorker() override { ShutdownAndWait(); }
    bool DrainIsWaiting() { return DrainWaiting(); }

protected:
    void DoWork(TestJob* job) override {
        if (job->id == 1 && job->journal.holdFirst) {
            job->journal.firstStarted = true;
            while (!job->journal.release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (job->id == 1 && job->journal.firstUntilDrain) {
            job->journal.firstStarted = true;
            while (!DrainWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (job->id >= job->journal.heldFrom) {
            while (!job->journal.release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        job->journal.Ran(job->id);
        if (job->throws) KD_THROW_MSG(xFailed, "job failed");
    }
};

}  // namespace

TEST(KBackgroundWorker, RunsJobsInArrivalOrderAndSurvivesFailingJobs) {
    Journal journal;
    TestWorker worker;
    ASSERT_EQ(worker.StartAsyncThread(false), 0);
    for (int id = 1; id <= 5; ++id) worker.AddJob(new TestJob(journal, id, id == 2));
    ASSERT_TRUE(Eventually([&] { return journal.Ran().size() == 5; }));
    EXPECT_EQ(journal.Ran(), (std::vector<int>{1, 2, 3, 4, 5}));
    ASSERT_TRUE(Eventually([&] { return journal.alive.load() == 0; }));  // each job deleted after running
}

TEST(KBackgroundWorker, PauseAndDrainRunsEverythingAndLeavesTheQueuePaused) {
    Journal journal;
    journal.holdFirst = true;
    TestWorker worker;
    ASSERT_EQ(worker.StartAsyncThread(false), 0);
    for (int id = 1; id <= 3; ++id) worker.AddJob(new TestJob(journal, id));
    ASSERT_TRUE(Eventually([&] { return journal.firstStarted.load(); }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        journal.release = true;
    });
    EXPECT_TRUE(worker.PauseAndDrain(60));
    EXPECT_EQ(journal.Ran(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(worker.JobQueueIsEmpty());
    releaser.join();

    // Still paused: another thread's AddJob waits until the caller unpauses.
    std::atomic<bool> added{false};
    std::thread producer([&] {
        worker.AddJob(new TestJob(journal, 4));
        added = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(added.load());
    worker.UnpauseQueue();
    producer.join();
    ASSERT_TRUE(Eventually([&] { return journal.Ran().size() == 4; }));
}

// The drain meets job 1 running, which ends once the drain waits; jobs 2 and 3
// then hold until the test lets them go, so they outlast the one-second limit
// however slow the machine is.
TEST(KBackgroundWorker, DrainIsFalseWhenTheJobsOutlastTheLimit) {
    Journal journal;
    journal.firstUntilDrain = true;
    journal.heldFrom = 2;
    TestWorker worker;
    ASSERT_EQ(worker.StartAsyncThread(false), 0);
    worker.AddJob(new TestJob(journal, 1));
    worker.AddJob(new TestJob(journal, 2));
    worker.AddJob(new TestJob(journal, 3));
    ASSERT_TRUE(Eventually([&] { return journal.firstStarted.load(); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(worker.PauseAndDrain(1));
    EXPECT_GE(ElapsedMs(start), 1000);
    EXPECT_EQ(journal.Ran(), (std::vector<int>{1}));
    journal.release = true;
    worker.UnpauseQueue();
    ASSERT_TRUE(Eventually([&] { return journal.Ran().size() == 3; }));
    EXPECT_EQ(journal.Ran(), (std::vector<int>{1, 2, 3}));
}

// One deadline covers the whole drain: a job that never ends by itself does
// not hold the caller beyond the limit read from the worker's clock.
TEST(KBackgroundWorker, DrainEndsAtItsDeadlineWhileAJobHangs) {
    Journal journal;
    journal.holdFirst = true;
    auto clock = std::make_shared<KDFakeClock>();
    TestWorker worker(clock);
    ASSERT_EQ(worker.StartAsyncThread(false), 0);
    worker.AddJob(new TestJob(journal, 1));
    worker.AddJob(new TestJob(journal, 2));
    ASSERT_TRUE(Eventually([&] { return journal.firstStarted.load(); }));
    std::atomic<int> answer{-1};
    std::thread drainer([&] { answer = worker.PauseAndDrain(60) ? 1 : 0; });
    ASSERT_TRUE(Eventually([&] { return worker.DrainIsWaiting(); }));
    clock->AdvanceMs(59'000);
    EXPECT_EQ(answer.load(), -1);  // still inside its limit
    clock->AdvanceMs(1'001);
    ASSERT_TRUE(Eventually([&] { return answer.load() != -1; }));
    drainer.join();
    EXPECT_EQ(answer.load(), 0);
    EXPECT_TRUE(journal.Ran().empty());  // the hung job still runs, job 2 waits
    journal.release = true;
    worker.UnpauseQueue();
    ASSERT_TRUE(Eventually([&] { return journal.Ran().size() == 2; }));
    EXPECT_EQ(journal.Ran(), (std::vector<int>{1, 2}));
}

TEST(KBackgroundWorker, DrainOfAStoppedWorkerIsTrueAtOnce) {
    TestWorker worker;
    EXPECT_TRUE(worker.PauseAndDrain(0));
    worker.UnpauseQueue();
}

TEST(KBackgroundWorker, DestroyingDeletesQueuedJobsWithoutRunningThem) {
    Journal journal;
    {
        TestWorker worker;  // never started
        for (int id = 1; id <= 3; ++id) worker.AddJob(new TestJob(journal, id));
        EXPECT_FALSE(worker.JobQueueIsEmpty());
        EXPECT_EQ(journal.alive.load(), 3);
    }
    EXPECT_EQ(journal.alive.load(), 0);
    EXPECT_TRUE(journal.Ran().empty());
}

TEST(KBackgroundWorker, AddJobAfterShutdownDeletesTheJob) {
    Journal journal;
    TestWorker worker;
    ASSERT_EQ(worker.StartAsyncThread(false), 0);
    worker.ShutdownAndWait();
    worker.AddJob(new TestJob(journal, 9));
    EXPECT_EQ(journal.alive.load(), 0);
    EXPECT_TRUE(worker.JobQueueIsEmpty());
    EXPECT_TRUE(journal.Ran().empty());
}

TEST(KBackgroundWorker, ShutdownEndsAPauseHeldByAnotherThread) {
    Journal journal;
    TestWorker worker;
    ASSERT_EQ(worker.StartAsyncThread(false), 0);
    worker.PauseQueue();
    std::atomic<bool> returned{false};
    std::thread producer([&] {
        worker.AddJob(new TestJob(journal, 1));  // waits for the pause, then sees the shutdown
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned.load());
    worker.ShutdownAndWait();
    producer.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(journal.alive.load(), 0);
}

TEST(KBackgroundWorker, PauseHolderMayAddJobsItself) {
    Journal journal;
    TestWorker worker;
    ASSERT_EQ(worker.StartAsyncThread(false), 0);
    worker.PauseQueue();
    worker.AddJob(new TestJob(journal, 1));  // same thread: does not wait for itself
    worker.UnpauseQueue();
    ASSERT_TRUE(Eventually([&] { return journal.Ran().size() == 1; }));
}
