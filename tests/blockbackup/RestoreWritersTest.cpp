// The writer threads of a restore with jobs of the test's own: finish steps
// run in submission order whatever order the jobs end in, a failure reaches
// its own finish step only, a finish step's exception leaves the rest
// finishable, at most kOutstanding jobs wait, and no thread outlives the pool.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blockbackup/RestoreWriters.h"
#include "tests/support/KDTestEventually.h"
#include "tests/support/KDTestThreads.h"

namespace {

// Jobs that each wait until the test opens them, in any order.
class Gates {
public:
    // Counts itself as waiting and wakes Waiting before it blocks. The wait ends after 20 seconds
    // even if the gate stays shut, so a failing test ends instead of hanging.
    void Wait(int id) {
        std::unique_lock<std::mutex> lock(lock_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_.count(id) != 0; });
        --waiting_;
    }
    // An opened id is never removed, so a later Wait for it passes at once and a single Open(0)
    // releases every job behind gate 0. Everyone is woken because waiters for different ids and
    // Waiting share one condition variable.
    void Open(int id) {
        std::lock_guard<std::mutex> guard(lock_);
        open_.insert(id);
        changed_.notify_all();
    }
    // Returns true as soon as at least count jobs are held at the same moment, and false after 20
    // seconds. Jobs that have passed their gate no longer count.
    bool Waiting(int count) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::multiset<int> open_;
    int waiting_ = 0;
};

TEST(RestoreWritersTest, FinishStepsRunInSubmissionOrderWhateverOrderTheJobsEnd) {
    for (int threads : {0, 1, 4}) {
        SCOPED_TRACE(threads);
        Gates gates;
        std::vector<std::string> finished;
        {
            RestoreWriters writers(threads);
            const int jobs = 4;
            for (int i = 0; i < jobs; ++i)
                writers.Submit(
                    [&, i] {
                        // With zero threads there is no writer to hold, and a job waiting here
                        // could block the very thread that opens the gates.
                        if (threads > 0) gates.Wait(i);
                    },
                    [&, i](std::exception_ptr failure) {
                        // The vector has no lock of its own, so the test relies on finish steps
                        // never overlapping.
                        finished.push_back(std::to_string(i) + (failure ? "!" : ""));
                    });
            if (threads > 0) {
                // Makes sure each writer really holds a job before the gates open. With four
                // threads that is all four jobs, so job 3 can end while job 0 is still shut in.
                ASSERT_TRUE(gates.Waiting(threads));
                for (int i = jobs - 1; i >= 0; --i) gates.Open(i);  // the last ends first
            }
            writers.Drain();
            EXPECT_EQ(writers.Outstanding(), 0u);
        }
        EXPECT_EQ(finished, (std::vector<std::string>{"0", "1", "2", "3"}));
    }
}

TEST(RestoreWritersTest, FailureReachesOnlyItsOwnFinishStep) {
    for (int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        std::vector<std::string> finished;
        RestoreWriters writers(threads);
        for (int i = 0; i < 5; ++i)
            writers.Submit(
                [i] {
                    if (i == 2) throw std::runtime_error("bad block");
                },
                [&, i](std::exception_ptr failure) {
                    std::string text = std::to_string(i);
                    try {
                        // A job that went well passes a null pointer, which must not be rethrown.
                        // For job 2 the rethrow recovers the type and text of the exception the
                        // job threw.
                        if (failure) std::rethrow_exception(failure);
                    } catch (const std::runtime_error& e) {
                        text += std::string(":") + e.what();
                    }
                    finished.push_back(text);
                });
        writers.Drain();
        EXPECT_EQ(finished, (std::vector<std::string>{"0", "1", "2:bad block", "3", "4"}));
    }
}

TEST(RestoreWritersTest, ThrowingFinishStepLeavesTheRestToDrain) {
    std::vector<int> finished;
    RestoreWriters writers(2);
    for (int i = 0; i < 4; ++i)
        writers.Submit([] {},
                       [&, i](std::exception_ptr) {
                           finished.push_back(i);
                           // A step that throws still counts as finished: steps 0 and 1 are gone
                           // and two of the four remain outstanding. DrainQuietly then runs 2 and
                           // 3, and step 1 is not run again.
                           if (i == 1) throw std::runtime_error("run ends");
                       });
    EXPECT_THROW(writers.Drain(), std::runtime_error);
    EXPECT_EQ(writers.Outstanding(), 2u);
    writers.DrainQuietly();
    EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(writers.Outstanding(), 0u);
}

TEST(RestoreWritersTest, SubmitWaitsOnceOutstandingJobsReachTheLimit) {
    // The gates and the counter are declared before the pool and so destroyed after it; its jobs
    // and finish steps hold references to both.
    Gates gates;
    std::atomic<int> finished{0};
    RestoreWriters writers(RestoreWriters::kThreads);
    // Filling up to the limit must not block, since the gate is opened only further down. The
    // first kThreads jobs occupy the writers and the rest wait behind them.
    for (size_t i = 0; i < RestoreWriters::kOutstanding; ++i)
        writers.Submit([&] { gates.Wait(0); }, [&](std::exception_ptr) { ++finished; });
    EXPECT_EQ(writers.Outstanding(), RestoreWriters::kOutstanding);
    std::atomic<bool> submitted{false};
    // The job over the limit is submitted from another thread, because the call is expected to
    // block and this thread has to open the gate.
    std::thread late([&] {
        writers.Submit([] {}, [&](std::exception_ptr) { ++finished; });
        submitted = true;
    });
    ASSERT_TRUE(gates.Waiting(RestoreWriters::kThreads));
    EXPECT_FALSE(submitted.load());  // every writer is held: nothing could finish
    gates.Open(0);
    late.join();
    EXPECT_TRUE(submitted.load());
    // The late Submit could only get room by a job being finished, so at least one finish step has
    // run before any Drain.
    EXPECT_GE(finished.load(), 1);
    writers.Drain();
    EXPECT_EQ(finished.load(), static_cast<int>(RestoreWriters::kOutstanding) + 1);
}

TEST(RestoreWritersTest, EndOfThePoolWaitsForEveryJobAndLeavesNoThread) {
    // Taken before the pool and the opener exist, so both must be gone for the count to return to
    // it.
    const int before = ThreadBaseline();
    Gates gates;
    std::atomic<int> ran{0};
    std::atomic<int> finished{0};
    // Declared outside the block because it has to be joined after the pool has ended.
    std::thread opener;
    {
        RestoreWriters writers(RestoreWriters::kThreads);
        for (int i = 0; i < 6; ++i)
            writers.Submit(
                [&] {
                    gates.Wait(0);
                    ++ran;
                },
                [&](std::exception_ptr) { ++finished; });
        EXPECT_EQ(writers.ThreadCount(), RestoreWriters::kThreads);
        // The jobs are let go from another thread while the pool ends.
        opener = std::thread([&] {
            gates.Waiting(RestoreWriters::kThreads);
            gates.Open(0);
        });
    }
    opener.join();
    EXPECT_EQ(ran.load(), 6);       // no job is cut off
    EXPECT_EQ(finished.load(), 0);  // finish steps not drained are dropped
    // Polled, because a joined thread can stay listed under /proc/self/task for a moment longer.
    EXPECT_TRUE(Eventually([&] { return ProcSelfEntries("task") == before; }))
        << ProcSelfEntries("task") << " vs " << before;
}

}  // namespace
