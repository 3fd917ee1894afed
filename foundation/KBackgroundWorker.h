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
// Drain: PauseAndDrain waits for the job that is running, then for the rest of
// the queue within its limit. Once a drain waits, the worker starts no further
// job before the drain has taken its place, so the limit covers every job that
// was still queued (the worker would otherwise win the work lock again and again).
//
// Thread safety: AddJob, PauseQueue, UnpauseQueue, PauseAndDrain, JobQueueIsEmpty
// and ShutdownAsyncThread may be called from any thread. Lock order: pause lock,
// then the job list's lock; the work lock, then the drain lock. DoWork runs with
// the work lock held, so it must not call PauseAndDrain of its own worker (such a
// call returns false instead of waiting for itself).
// Failures: an exception thrown by DoWork is dropped and the next job runs.

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/AsyncThread.h"
#include "foundation/KDException.h"
#include "foundation/KFastMutex.h"
#include "foundation/KSemaphore.h"
#include "foundation/KelvorList.h"
#include "foundation/KelvorListLinks.h"

template <class T>
class KBackgroundWorker : public AsyncThread {
public:
    // Empty queue, not paused; the owner starts the thread with StartAsyncThread.
    explicit KBackgroundWorker(const char* name) : AsyncThread(name) {}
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

    // Pauses the queue and waits until the worker has run every queued job and
    // found the queue empty: without limit for seconds 0, else at most that many
    // seconds (monotonic). True when drained (or the worker is not running),
    // false when the time ran out. The queue stays paused; the caller unpauses.
    bool PauseAndDrain(int seconds) {
        PauseQueue();
        if (!AsyncThreadRunning()) return true;
        if (m_workerThread.load() == std::this_thread::get_id()) return false;
        {
            std::lock_guard<std::mutex> drain(m_drainLock);
            ++m_drainsArriving;
        }
        uint64_t seen;
        {
            std::lock_guard<std::mutex> work(m_workLock);  // a running job finishes first
            std::lock_guard<std::mutex> drain(m_drainLock);
            --m_drainsArriving;
            seen = m_emptySeen;
            m_jobSemaphore.Post(1);
        }
        m_drained.notify_all();  // the worker may go on
        std::unique_lock<std::mutex> drain(m_drainLock);
        auto drained = [&] { return m_emptySeen != seen || ShutdownRequested(); };
        if (seconds <= 0)
            m_drained.wait(drain, drained);
        else
            m_drained.wait_for(drain, std::chrono::seconds(seconds), drained);
        return m_emptySeen != seen || (JobQueueIsEmpty() && !m_working.load());
    }

    bool JobQueueIsEmpty() const { return m_jobs.Count() == 0; }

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

protected:
    // Runs one job on the worker thread; the worker deletes the job afterwards.
    virtual void DoWork(T* job) = 0;

    // True while a job's DoWork runs.
    bool IsWorking() const { return m_working.load(); }
    // True while a PauseAndDrain waits for the running job to end (a long
    // job may cut its work short).
    bool DrainWaiting() {
        std::lock_guard<std::mutex> drain(m_drainLock);
        return m_drainsArriving > 0;
    }

    void ExecuteAsyncThread() override {
        m_workerThread.store(std::this_thread::get_id());
        while (!ShutdownRequested()) {
            m_jobSemaphore.Wait();
            if (ShutdownRequested()) break;
            LetArrivingDrainsIn();
            std::lock_guard<std::mutex> work(m_workLock);
            std::unique_ptr<T> job(m_jobs.RemoveLast());
            if (!job) {
                NoteQueueEmpty();
                continue;
            }
            RunJob(job.get());
        }
        m_workerThread.store(std::thread::id());
    }

private:
    void RunJob(T* job) {
        m_working.store(true);
        try {
            DoWork(job);
        } catch (KDException& e) {
            (void)e.message;  // one job's failure does not stop the queue
        } catch (abi::__forced_unwind&) {
            m_working.store(false);
            throw;
        } catch (...) {
        }
        m_working.store(false);
    }

    // Waits until no drain waits for the work lock.
    void LetArrivingDrainsIn() {
        std::unique_lock<std::mutex> drain(m_drainLock);
        m_drained.wait(drain, [&] { return m_drainsArriving == 0 || ShutdownRequested(); });
    }

    void NoteQueueEmpty() {
        {
            std::lock_guard<std::mutex> drain(m_drainLock);
            ++m_emptySeen;
        }
        m_drained.notify_all();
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
    std::atomic<bool> m_working{false};             // a job's DoWork runs
    std::atomic<std::thread::id> m_workerThread{};  // the worker thread while the body runs
    std::mutex m_workLock;                          // held by the worker while it handles a wake-up
    std::mutex m_drainLock;                         // guards m_emptySeen and m_drainsArriving
    std::condition_variable m_drained;              // signalled when the worker finds the queue empty
                                                    // and when a drain has taken the work lock
    uint64_t m_emptySeen = 0;                       // times the worker found the queue empty
    int m_drainsArriving = 0;                       // drains waiting for the work lock
};
