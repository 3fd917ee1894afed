#pragma once
// RestoreWriters: a few threads that write restored entries while the
// vault's worker thread fetches the chunks of the next ones. Each entry is
// one job; its finish step runs afterwards on the caller's thread, strictly
// in the order the jobs were submitted, so everything the finish steps do
// (counters, log lines, failures counted, chunk cache trims) happens in
// entry order whatever order the jobs end in.
//
// A job's failure is caught and handed to its finish step; a finish step's
// own exception is passed on to the caller of Submit, FinishReady or Drain,
// the step done and taken off the queue.
//
// Memory: at most kOutstanding jobs are submitted and not yet finished;
// Submit runs finish steps (waiting for their jobs) to stay below that. The
// limit is high enough that the files written meanwhile can be committed in
// large batches (RestoreCommits.h) before their finish steps wait for them.
//
// Lifetime: threads start with the first Submit. The destructor waits for
// every job that runs or is queued to end (their finish steps are dropped)
// and joins the threads. With no thread to be had, Submit runs the job
// itself.
//
// Thread safety: Submit, FinishReady, Drain, DrainQuietly and Outstanding
// belong to one thread; jobs run on the writer threads. One lock guards the
// queue and the results; jobs and finish steps run without it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/KThread.h"

class RestoreWriters {
public:
    static constexpr int kThreads = 6;
    static constexpr size_t kOutstanding = 4096;

    using Job = std::function<void()>;
    // The job's failure, or null.
    using Finish = std::function<void(std::exception_ptr failure)>;

    explicit RestoreWriters(int threads = kThreads);
    ~RestoreWriters();
    RestoreWriters(const RestoreWriters&) = delete;
    RestoreWriters& operator=(const RestoreWriters&) = delete;

    void Submit(Job job, Finish finish);
    // Finishes the jobs at the head of the order that have ended.
    void FinishReady();
    // Waits for the oldest job and finishes it (none: nothing happens).
    void FinishOne();
    // Waits for every job, finishing each in order.
    void Drain();
    // Drain for a run that is ending on another failure: finish steps run,
    // their exceptions are dropped.
    void DrainQuietly() noexcept;
    size_t Outstanding() const { return order_.size(); }
    // Writer threads alive.
    int ThreadCount() const;

private:
    struct Task {
        Job job;
        Finish finish;
        bool done = false;  // guarded by lock_
        std::exception_ptr failure;
    };

    void Worker();
    // Runs the finish step of the oldest task; wait: until its job ended.
    // False when it had not ended (and wait is off).
    bool FinishOldest(bool wait);

    const int threadsWanted_;
    mutable std::mutex lock_;                  // queue_, stopping_, every task's done and failure
    std::condition_variable changed_;          // a job queued or ended, or stopping
    std::deque<std::shared_ptr<Task>> queue_;  // submitted, not started
    std::deque<std::shared_ptr<Task>> order_;  // submitted, not finished; submission order (caller's)
    int running_ = 0;                          // jobs running
    bool stopping_ = false;                    // destructor: workers leave once the queue is empty
    std::vector<KThread> threads_;             // joined by the destructor
};
