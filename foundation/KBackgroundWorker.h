#pragma once
// KBackgroundWorker<T>: an AsyncThread that runs queued jobs one at a time, oldest
// first, with a pause and a drain wait.
//
// T is a record that sits on a KelvorList through slot 0 (derives from
// KelvorListLinks<T>). The worker owns every job handed to AddJob: it deletes a
// job after its DoWork, deletes the jobs still queued when it is destroyed, and
// deletes a job added after a shutdown without running it.
//
// Pause: PauseQueue/UnpauseQueue are a flag with a condition variable, not a
// lock, so any thread may end a pause (the shutdown does). A thread that holds
// the pause may pause again and add jobs; every PauseQueue is matched by one
// UnpauseQueue. Other threads' AddJob waits while the queue is paused.
//
// Lifetime: a subclass whose DoWork uses its own members calls ShutdownAndWait in
// its own destructor. ~KBackgroundWorker does it as well, then deletes the queue.
//
// Drain: PauseAndDrain waits until the worker is idle and the queue empty, with
// one deadline for the whole wait (a running job included), read from the
// worker's clock, so a job that hangs cannot hold the caller beyond its limit.
//
// Thread safety: AddJob, PauseQueue, UnpauseQueue, PauseAndDrain, JobQueueIsEmpty
// and ShutdownAsyncThread may be called from any thread. Lock order: pause lock,
// then the job list's lock; the work lock, then the drain lock. DoWork runs with
// the work lock held, so it must not call PauseAndDrain of its own worker (such a
// call returns false instead of waiting for itself).
// Failures: an exception thrown by DoWork is reported ("Background operation
// failed", above level 1; see ReportThreadFailure) and the next job runs.

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/AsyncThread.h"
#include "foundation/KDClock.h"
#include "foundation/KDException.h"
#include "foundation/KFastMutex.h"
#include "foundation/KSemaphore.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"
#include "foundation/StartThreadHelper.h"

template <class T>
class KBackgroundWorker : public AsyncThread {
public:
    // Empty queue, not paused; the owner starts the thread with StartAsyncThread.
    // clock: what a drain's deadline is read from (null: the system clock).
    explicit KBackgroundWorker(const char* name, std::shared_ptr<KDClock> clock = nullptr)
        : AsyncThread(name), m_clock(clock ? std::move(clock) : KDClock::System()) {}
    ~KBackgroundWorker() override {
        ShutdownAndWait();
        m_jobs.Clear(true);
    }

    // Queues the job (it will run after every job queued before it). The worker
    // owns the job from now on; after a shutdown the job is deleted at once.
    void AddJob(T* job) {
        std::unique_ptr<T> owned(job);
        if (ShutdownRequested()) return;
        PauseQueue();
        if (!ShutdownRequested()) {
            m_jobs.PutFront(owned.release());
            m_jobSemaphore.Post(1);
        }
        UnpauseQueue();
    }

    // Waits while another thread holds the pause, then holds it.
    void PauseQueue() {
        std::unique_lock<std::mutex> lock(m_pauseLock);
        const std::thread::id self = std::this_thread::get_id();
        m_pauseChanged.wait(lock, [&] { return !m_paused || m_pauseOwner == self; });
        m_paused = true;
        m_pauseOwner = self;
        ++m_pauseDepth;
    }

    // Ends one PauseQueue; the last one lets waiting AddJob calls through.
    void UnpauseQueue() {
        std::lock_guard<std::mutex> lock(m_pauseLock);
        if (m_pauseDepth > 0 && --m_pauseDepth > 0) return;
        ReleasePauseLocked();
    }

    // Pauses the queue and waits until the worker is idle and the queue empty:
    // without limit for seconds 0, else until that many seconds of the worker's
    // clock have passed since the call, a running job included. True when
    // drained (or the worker is not running), false when the time ran out. The
    // queue stays paused; the caller unpauses.
    bool PauseAndDrain(int seconds) {
        PauseQueue();
        if (!AsyncThreadRunning()) return true;
        if (m_workerThread.load() == std::this_thread::get_id()) return false;
        const int64_t deadline = m_clock->MonotonicMs() + int64_t(seconds) * 1000;
        std::unique_lock<std::mutex> drain(m_drainLock);
        ++m_drainsWaiting;
        auto idle = [&] { return (!m_working && JobQueueIsEmpty()) || ShutdownRequested(); };
        while (!idle()) {
            if (seconds > 0 && m_clock->MonotonicMs() > deadline) break;
            // Short real-time slices: the deadline is the clock's, which a test may move.
            m_drained.wait_for(drain, std::chrono::milliseconds(kDrainSliceMs));
        }
        --m_drainsWaiting;
        return !m_working && JobQueueIsEmpty();
    }

    bool JobQueueIsEmpty() const { return m_jobs.Count() == 0; }

    // Deletes, unrun, the queued jobs for which match answers true (the running
    // job is not queued any more); returns how many. match must not block.
    template <class Match>
    int RemoveQueuedJobs(Match match) {
        std::lock_guard<std::mutex> drain(m_drainLock);
        int removed = 0;
        for (T* job : m_jobs.RemovalWalk()) {
            if (!match(*job)) continue;
            m_jobs.Remove(job);
            std::unique_ptr<T> unrun(job);
            ++removed;
        }
        return removed;
    }

    // True when a job runs and match answers true for it.
    template <class Match>
    bool RunningJobMatches(Match match) {
        std::lock_guard<std::mutex> drain(m_drainLock);
        return m_current != nullptr && match(*m_current);
    }

    // Sets the stop request, ends a pause, wakes the worker and any drain wait.
    void ShutdownAsyncThread() override {
        AsyncThread::ShutdownAsyncThread();
        {
            std::lock_guard<std::mutex> lock(m_pauseLock);
            ReleasePauseLocked();
        }
        m_jobSemaphore.Post(1);
        { std::lock_guard<std::mutex> drain(m_drainLock); }
        m_drained.notify_all();
    }

    static constexpr int kDrainSliceMs = 20;  // how often a drain reads its clock

protected:
    // Runs one job on the worker thread; the worker deletes the job afterwards.
    virtual void DoWork(T* job) = 0;

    // True while a job's DoWork runs.
    bool IsWorking() const { return m_working.load(); }
    // True while a PauseAndDrain waits (a long job may cut its work short).
    bool DrainWaiting() {
        std::lock_guard<std::mutex> drain(m_drainLock);
        return m_drainsWaiting > 0;
    }

    void ExecuteAsyncThread() override {
        m_workerThread.store(std::this_thread::get_id());
        while (!ShutdownRequested()) {
            m_jobSemaphore.Wait();
            if (ShutdownRequested()) break;
            std::unique_ptr<T> job;
            {
                // Taking the job and marking busy is one step for a drain's check.
                std::lock_guard<std::mutex> drain(m_drainLock);
                job.reset(m_jobs.RemoveLast());
                m_working = job != nullptr;
                m_current = job.get();
            }
            if (job) RunJob(job.get());
            {
                std::lock_guard<std::mutex> drain(m_drainLock);
                job.reset();
                m_current = nullptr;
                m_working = false;
            }
            m_drained.notify_all();
        }
        m_workerThread.store(std::thread::id());
    }

private:
    void RunJob(T* job) {
        try {
            DoWork(job);
        } catch (abi::__forced_unwind&) {
            std::lock_guard<std::mutex> drain(m_drainLock);
            m_current = nullptr;
            m_working = false;
            throw;
        } catch (...) {
            // One job's failure does not stop the queue, nor passes unseen.
            try {
                ReportThreadFailure(GetAsyncThreadName().GetString(), "Background operation failed");
            } catch (...) {
            }
        }
    }

    void ReleasePauseLocked() {  // REQUIRES m_pauseLock
        m_paused = false;
        m_pauseDepth = 0;
        m_pauseOwner = std::thread::id();
        m_pauseChanged.notify_all();
    }

    KelvorList<T, KFastMutex, 0> m_jobs;            // new jobs at the front, the worker takes from the back
    KSemaphore m_jobSemaphore{0};                   // one post per queued job, plus posts that only wake
    std::mutex m_pauseLock;                         // guards the three pause fields below
    std::condition_variable m_pauseChanged;         // signalled when the pause ends
    bool m_paused = false;                          // the queue is paused
    std::thread::id m_pauseOwner;                   // the thread holding the pause
    int m_pauseDepth = 0;                           // PauseQueue calls of that thread not yet matched
    std::atomic<bool> m_working{false};             // a job is taken and not yet deleted (set under m_drainLock)
    std::atomic<std::thread::id> m_workerThread{};  // the worker thread while the body runs
    const std::shared_ptr<KDClock> m_clock;         // the drains' deadlines
    std::mutex m_drainLock;                         // guards m_drainsWaiting and the taking of a job
    std::condition_variable m_drained;              // signalled after each job and at shutdown
    int m_drainsWaiting = 0;                        // drains waiting
    T* m_current = nullptr;                         // the running job; under m_drainLock
};
